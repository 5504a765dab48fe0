#pragma once
// Copy extraction (share text -> metadata -> script) and media download records, with the rule
// that decides which browser headers a download may send.
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/assets.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

// The platform an extraction result names: never "auto", that is resolved by then.
enum class CopyResultPlatform { douyin, generic };
TAVIREL_LITERAL_TEXTS(CopyResultPlatform, "douyin", "generic")

struct CopyExtractRequest {
  std::string source_text;
  CopySourcePlatform source_platform = CopySourcePlatform::auto_;
  static const rec::Schema<CopyExtractRequest>& schema();
};

struct CopyExtractResponse {
  CopyResultPlatform source_platform = CopyResultPlatform::generic;
  std::string source_text;
  std::optional<std::string> share_url;
  std::optional<std::string> resolved_url;
  std::optional<std::string> aweme_id;
  std::optional<std::string> title;
  std::vector<std::string> hashtags;
  std::string extracted_text;
  CopyExtractStatus status = CopyExtractStatus::metadata_only;
  std::vector<std::string> warnings;
  static const rec::Schema<CopyExtractResponse>& schema();
};

struct CopyScriptExtractResponse {
  CopyResultPlatform source_platform = CopyResultPlatform::generic;
  std::optional<std::string> title;
  std::vector<std::string> hashtags;
  std::string script_text;
  CopyScriptExtractStatus status = CopyScriptExtractStatus::failed;
  std::optional<AssetRecord> media_asset;
  std::optional<AssetRecord> audio_asset;
  std::optional<TemporaryAssetRecord> media_temp_asset;
  std::optional<TemporaryAssetRecord> audio_temp_asset;
  std::optional<std::string> asr_engine;
  std::vector<std::string> warnings;
  Json diagnostics = Json::object();
  static const rec::Schema<CopyScriptExtractResponse>& schema();
};

struct CopyScriptCacheLookupResponse {
  bool hit = false;
  std::optional<CopyScriptExtractResponse> result;
  static const rec::Schema<CopyScriptCacheLookupResponse>& schema();
};

// Request headers for a media download, lower-case names.
using DownloadHeaders = rec::Map<std::string, std::string>;

struct MediaDownloadRequest {
  std::string media_url;
  CopySourcePlatform source_platform = CopySourcePlatform::generic;
  std::optional<std::string> source_title;
  std::optional<DownloadHeaders> download_headers;
  static const rec::Schema<MediaDownloadRequest>& schema();
};

struct MediaDownloadResponse {
  MediaDownloadStatus status = MediaDownloadStatus::downloaded;
  std::string media_url;
  std::string final_url;
  std::optional<std::string> content_type;
  AssetRecord asset;
  static const rec::Schema<MediaDownloadResponse>& schema();
};

struct TemporaryMediaDownloadResponse {
  MediaDownloadStatus status = MediaDownloadStatus::downloaded;
  std::string media_url;
  std::string final_url;
  std::optional<std::string> content_type;
  TemporaryAssetRecord temporary_asset;
  static const rec::Schema<TemporaryMediaDownloadResponse>& schema();
};

// Keeps at most the "referer" and "user-agent" headers of any input (names trimmed and
// lower-cased, a list value replaced by its first element, values trimmed and cut to
// MAX_DOWNLOAD_HEADER_VALUE_LENGTH characters). Blank values, and values holding control
// characters such as a line break, are dropped. Null when nothing is kept or the input is not
// an object. Never fails.
std::optional<DownloadHeaders> sanitize_download_headers(const Json& value);
// The same rule over headers a service already holds, so every caller's headers pass it.
std::optional<DownloadHeaders> sanitize_download_headers(const std::optional<DownloadHeaders>& headers);

}  // namespace tavirel_api

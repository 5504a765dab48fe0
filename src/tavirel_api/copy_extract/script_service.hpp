#pragma once
// The script extraction pipeline: a pasted share text to a spoken-word script. Cache look-up by
// the pasted text, share metadata, a second look-up by the metadata, download, audio, speech
// recognition, simplified Chinese, a status with warnings, timings and the cache store. After the
// metadata, failures of download, extraction and recognition become warnings.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/copy_extract/collaborators.hpp"
#include "tavirel_api/copy_extract/script_cache.hpp"
#include "tavirel_api/copy_extract/service.hpp"
#include "tavirel_api/models/copy_extract.hpp"

namespace tavirel_api {

// The transcriber and the engine name it is asked for: replaced together by a settings update.
struct ScriptAsrChoice {
  std::shared_ptr<ScriptTranscriber> transcriber;  // may be null
  std::string engine = "funasr";
};

struct CopyScriptExtractionParts {
  std::shared_ptr<CopyExtractService> copy_extractor;  // required
  std::shared_ptr<ScriptMediaDownloader> media_downloader;
  std::shared_ptr<ScriptMediaDownloader> fallback_media_downloader;
  std::shared_ptr<ScriptAudioExtractor> audio_extractor;
  std::shared_ptr<ScriptTranscriber> asr_transcriber;
  std::shared_ptr<CopyScriptExtractionCache> script_cache;  // null: no look-ups, no stores
  std::string asr_engine = "funasr";
  std::string language = "zh";
};

// "视频下载失败：" and the error's trimmed message.
std::string format_media_download_warning(const MediaDownloadError& error);

// The audio of downloaded media: itself when audio, extracted when video; otherwise none, with
// the reason added to `warnings`. Both script extractions use these.
std::optional<AssetRecord> prepare_script_audio(const AssetRecord& media, ScriptAudioExtractor* extractor,
                                                std::vector<std::string>& warnings);
std::optional<TemporaryAssetRecord> prepare_temporary_script_audio(const TemporaryAssetRecord& media,
                                                                   ScriptAudioExtractor* extractor,
                                                                   std::vector<std::string>& warnings);

class CopyScriptExtractionService {
 public:
  explicit CopyScriptExtractionService(CopyScriptExtractionParts parts);

  // Errors other than the handled download, extraction and recognition failures leave it
  // unchanged (AudioExtractionConfigurationError among them); nothing is cached then. A failed
  // cache store is logged and the finished response still returned.
  CopyScriptExtractResponse extract_script(const CopyExtractRequest& request) const;

  // The scoped keys of the cache for the platform and values; empty without a cache.
  std::vector<std::string> cache_keys(std::string_view source_platform, const OptionalTexts& values) const;
  std::vector<std::string> make_pre_metadata_cache_keys(const CopyExtractRequest& request) const;
  std::string cache_scope() const;

  // Swaps transcriber and engine in one step; a call under way keeps what it read.
  void set_asr(std::shared_ptr<ScriptTranscriber> transcriber, std::string engine);
  std::shared_ptr<const ScriptAsrChoice> asr() const { return asr_.load(); }
  const std::shared_ptr<CopyScriptExtractionCache>& script_cache() const { return script_cache_; }

 private:
  std::vector<std::string> cache_keys_for(const ScriptAsrChoice& asr, std::string_view source_platform,
                                          const OptionalTexts& values) const;
  std::vector<std::string> pre_metadata_keys_for(const ScriptAsrChoice& asr, const CopyExtractRequest& request) const;
  MediaDownloadResponse download_media(const CopyExtractResponse& metadata, const std::string& media_url) const;
  void store(const std::vector<std::string>& keys, const CopyScriptExtractResponse& response) const;

  std::shared_ptr<CopyExtractService> copy_extractor_;
  std::shared_ptr<ScriptMediaDownloader> media_downloader_;
  std::shared_ptr<ScriptMediaDownloader> fallback_media_downloader_;
  std::shared_ptr<ScriptAudioExtractor> audio_extractor_;
  std::shared_ptr<CopyScriptExtractionCache> script_cache_;
  std::string language_;
  std::atomic<std::shared_ptr<const ScriptAsrChoice>> asr_;
};

// Stores under every key; a failure is logged, never thrown: a finished extraction is worth more
// than its cache entry.
void store_in_script_cache(CopyScriptExtractionCache* cache, const std::vector<std::string>& keys,
                           const CopyScriptExtractResponse& response);

}  // namespace tavirel_api

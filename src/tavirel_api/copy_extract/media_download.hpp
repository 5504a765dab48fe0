#pragma once
// Turns a media link into an asset: a fetcher brings the bytes (in memory or already in a
// staging file, so large media never sit whole in memory), the type comes from the content type
// or the file name, and the asset service registers the result, permanent or temporary.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/models/copy_extract.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

// A failed download; the message is shown to the user.
class MediaDownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Content that is neither audio nor video. Test for it before MediaDownloadError.
class UnsupportedMediaError : public MediaDownloadError {
 public:
  using MediaDownloadError::MediaDownloadError;
};

inline constexpr std::string_view UNSUPPORTED_MEDIA_MESSAGE = "Resolved URL is not a direct audio or video media resource";
inline constexpr std::string_view MEDIA_DOWNLOAD_ERROR_PREFIX = "Could not download media: ";

// The body a fetcher brought: bytes in memory, or a staging file the asset service takes over.
class MediaContent {
 public:
  MediaContent() = default;
  MediaContent(std::string bytes) : body_(std::move(bytes)) {}  // NOLINT: implicit on purpose
  MediaContent(const char* bytes) : body_(std::string(bytes)) {}  // NOLINT
  MediaContent(StagedUpload file) : body_(std::move(file)) {}   // NOLINT
  bool in_file() const { return std::holds_alternative<StagedUpload>(body_); }
  std::uint64_t size() const;
  // The in-memory bytes; empty for a file.
  const std::string& bytes() const;
  // The staging file; throws std::logic_error for in-memory content.
  StagedUpload& file();
  // The whole body as bytes, reading a file (for small bodies and tests).
  std::string read_all() const;

 private:
  std::variant<std::string, StagedUpload> body_;
};

// What every fetcher returns. Move-only when it holds a file.
struct FetchedMedia {
  std::string final_url;  // where the content was read from, after redirects; may be empty
  MediaContent content;
  std::optional<std::string> content_type;  // as received
  std::optional<std::string> filename;      // offered by the source
};

// Makes a new staging file where the asset will end up (the permanent or the temporary store).
using MediaStaging = std::function<StagedUpload()>;

// Fetches `url` with the (sanitised) headers. A fetcher that streams asks `staging` for its file;
// one that returns bytes ignores it. Throws MediaDownloadError, or an input/output error
// (HttpDeliveryError, HttpReplyError, HttpStatusError, std::system_error) that the downloader
// reports as "Could not download media: <message>".
using MediaFetcher = std::function<FetchedMedia(const std::string& url, const std::optional<DownloadHeaders>& headers,
                                                const MediaStaging& staging)>;

// A loosely typed fetch result: "final_url" (else "url"), "content" (text), "content_type",
// "filename". A non-object gives std::invalid_argument.
FetchedMedia normalize_fetch_result(const Json& value);
inline FetchedMedia normalize_fetch_result(FetchedMedia value) { return value; }

// Extension (lower case, with dot) -> asset type: the ten audio and video extensions.
std::optional<AssetType> media_extension_type(std::string_view extension);
// Normalised content type -> extension, for the eleven known types.
std::optional<std::string> content_type_extension(std::string_view content_type);

// Text before the first ";", trimmed and lower-cased; none when that is empty.
std::optional<std::string> normalize_content_type(const std::optional<std::string>& content_type);
// "audio" or "video" by the content type's family, else by the name's extension; none otherwise.
std::optional<AssetType> infer_media_asset_type(std::string_view final_url, const std::optional<std::string>& filename,
                                                const std::optional<std::string>& content_type);
// The offered or URL file name when it has a media extension; else a safe label of the title
// (or the stem, or "media") with the content type's extension or ".bin".
std::string choose_original_filename(std::string_view final_url, const std::optional<std::string>& filename,
                                     const std::optional<std::string>& content_type,
                                     const std::optional<std::string>& source_title);
// The percent-decoded last segment of the URL's path; "media.bin" when empty or malformed.
std::string url_filename(std::string_view url);
// The first "filename=" part of a Content-Disposition value, unquoted and percent-decoded.
std::optional<std::string> filename_from_content_disposition(const std::optional<std::string>& value);

class MediaDownloader {
 public:
  // An empty fetcher means fetch_direct_media. `asset_service` may be null only for a subclass
  // that overrides both operations (a stand-in in tests).
  explicit MediaDownloader(std::shared_ptr<AssetService> asset_service, MediaFetcher fetcher = {});
  virtual ~MediaDownloader() = default;

  // Throws UnsupportedMediaError, MediaDownloadError; the asset service's errors pass unchanged.
  virtual MediaDownloadResponse download(const MediaDownloadRequest& request);
  virtual TemporaryMediaDownloadResponse download_temporary(const MediaDownloadRequest& request);

 private:
  struct Fetched {
    FetchedMedia media;
    std::optional<std::string> content_type;
    AssetType asset_type = AssetType::other;
    std::string filename;
  };
  Fetched fetch_media(const MediaDownloadRequest& request, const MediaStaging& staging);

  std::shared_ptr<AssetService> asset_service_;
  MediaFetcher fetcher_;
};

}  // namespace tavirel_api

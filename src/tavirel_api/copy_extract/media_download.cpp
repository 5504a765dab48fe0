/*
 * Turns a media link into a registered asset. fetch_media runs the fetcher and wraps input/output
 * failures as MediaDownloadError. It then normalises the content type, infers audio or video from
 * that type or from a file name, and picks the stored name. download and download_temporary differ
 * only in the staging call and the asset-service method they use, and they pass the body on as a
 * file or as bytes depending on how MediaContent holds it.
 */
#include "tavirel_api/copy_extract/media_download.hpp"

#include <array>
#include <exception>
#include <ios>
#include <system_error>
#include <utility>

#include "tavirel_api/copy_extract/media_fetchers.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/http_client.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/core/url.hpp"

namespace tavirel_api {
namespace {

// Keys are lower case with the dot, so callers lower-case an extension first; "clip.MP4" matches
// only after that.
constexpr std::array<std::pair<std::string_view, AssetType>, 10> MEDIA_EXTENSION_TYPES = {{
    {".wav", AssetType::audio},
    {".mp3", AssetType::audio},
    {".m4a", AssetType::audio},
    {".aac", AssetType::audio},
    {".flac", AssetType::audio},
    {".mp4", AssetType::video},
    {".mov", AssetType::video},
    {".avi", AssetType::video},
    {".mkv", AssetType::video},
    {".webm", AssetType::video},
}};

// Keys match only normalised types (lower case, no parameters); any other type ends up with
// ".bin".
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> CONTENT_TYPE_EXTENSIONS = {{
    {"audio/wav", ".wav"},
    {"audio/x-wav", ".wav"},
    {"audio/mpeg", ".mp3"},
    {"audio/mp4", ".m4a"},
    {"audio/aac", ".aac"},
    {"audio/flac", ".flac"},
    {"video/mp4", ".mp4"},
    {"video/quicktime", ".mov"},
    {"video/x-msvideo", ".avi"},
    {"video/x-matroska", ".mkv"},
    {"video/webm", ".webm"},
}};

// The extension of a name's last segment: from its last dot, when that dot is neither the
// segment's first nor its last character.
std::string name_extension(std::string_view name) {
  // For example, "clip.final.mp4" gives ".mp4", while ".hidden" (dot first) and "clip." (dot last)
  // give nothing.
  const std::string segment = url::last_path_segment(name);
  const std::size_t dot = segment.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == segment.size()) return {};
  return segment.substr(dot);
}

std::string name_stem(std::string_view name) {
  const std::string segment = url::last_path_segment(name);
  return segment.substr(0, segment.size() - name_extension(segment).size());
}

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string optional_json_text(const Json& value) { return value.is_string() ? value.get<std::string>() : json_text(value); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// MediaContent

std::uint64_t MediaContent::size() const {
  if (const auto* file = std::get_if<StagedUpload>(&body_)) return file->size();
  return std::get<std::string>(body_).size();
}

const std::string& MediaContent::bytes() const {
  // A function-local static keeps the returned reference valid for file-backed content.
  static const std::string none;
  if (const auto* text = std::get_if<std::string>(&body_)) return *text;
  return none;
}

StagedUpload& MediaContent::file() {
  if (auto* file = std::get_if<StagedUpload>(&body_)) return *file;
  throw std::logic_error("media content is held in memory");
}

std::string MediaContent::read_all() const {
  if (const auto* file = std::get_if<StagedUpload>(&body_)) return read_file(file->path());
  return std::get<std::string>(body_);
}

// ---------------------------------------------------------------------------------------------
// Module functions

FetchedMedia normalize_fetch_result(const Json& value) {
  // json_truthy decides whether "final_url" or "url" is used, so an empty "final_url" lets "url"
  // take over. "content_type" and "filename" only need to be present and non-null, so an empty
  // string is kept.
  if (!value.is_object()) throw std::invalid_argument("a fetch result must be an object");
  FetchedMedia media;
  auto non_empty_member = [&](const char* key) {
    const auto it = value.find(key);
    return it != value.end() && json_truthy(*it) ? &*it : nullptr;
  };
  if (const Json* final_url = non_empty_member("final_url")) {
    media.final_url = optional_json_text(*final_url);
  } else if (const Json* url = non_empty_member("url")) {
    media.final_url = optional_json_text(*url);
  }
  if (const Json* content = non_empty_member("content")) media.content = MediaContent(optional_json_text(*content));
  if (const auto it = value.find("content_type"); it != value.end() && !it->is_null())
    media.content_type = optional_json_text(*it);
  if (const auto it = value.find("filename"); it != value.end() && !it->is_null())
    media.filename = optional_json_text(*it);
  return media;
}

std::optional<AssetType> media_extension_type(std::string_view extension) {
  for (const auto& [key, type] : MEDIA_EXTENSION_TYPES)
    if (key == extension) return type;
  return std::nullopt;
}

std::optional<std::string> content_type_extension(std::string_view content_type) {
  for (const auto& [key, extension] : CONTENT_TYPE_EXTENSIONS)
    if (key == content_type) return std::string(extension);
  return std::nullopt;
}

std::optional<std::string> normalize_content_type(const std::optional<std::string>& content_type) {
  if (!content_type || content_type->empty()) return std::nullopt;
  // Cuts at the first ";" before trimming and lower-casing: " Video/MP4; codecs=avc1" gives
  // "video/mp4", while "; x" gives an empty string and so none.
  std::string value = text::lower(text::trim(std::string_view(*content_type).substr(0, content_type->find(';'))));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<AssetType> infer_media_asset_type(std::string_view final_url, const std::optional<std::string>& filename,
                                                const std::optional<std::string>& content_type) {
  // The family decides first, even for types missing from the tables: "audio/ogg" gives audio. The
  // name's extension decides only when there is no type or the family is another one, such as
  // "application/octet-stream".
  if (non_empty(content_type)) {
    const std::string family = text::lower(std::string_view(*content_type).substr(0, content_type->find('/')));
    if (family == "audio") return AssetType::audio;
    if (family == "video") return AssetType::video;
  }
  // A URL with no last segment yields "media.bin", and ".bin" is no media extension, so without a
  // helpful content type the result is none.
  const std::string candidate = non_empty(filename) ? *filename : url_filename(final_url);
  return media_extension_type(text::lower(name_extension(candidate)));
}

std::string choose_original_filename(std::string_view final_url, const std::optional<std::string>& filename,
                                     const std::optional<std::string>& content_type,
                                     const std::optional<std::string>& source_title) {
  const std::string candidate = non_empty(filename) ? *filename : url_filename(final_url);
  // A name with a known media extension is kept. Otherwise, with no offered name, a URL path
  // ".../v/abc", type "video/mp4" and title "My clip", the result is safe_label("My clip") plus
  // ".mp4". Without the title the base would be "abc".
  if (media_extension_type(text::lower(name_extension(candidate)))) return candidate;
  const std::string extension = content_type ? content_type_extension(*content_type).value_or(".bin") : ".bin";
  std::string base_source = non_empty(source_title) ? *source_title : name_stem(candidate);
  if (base_source.empty()) base_source = "media";
  return safe_label(base_source) + extension;
}

std::string url_filename(std::string_view url) {
  const auto parsed = url::try_parse(url);
  // Only the parsed path counts, so the query and fragment never reach the name.
  std::string name = parsed ? url::last_path_segment(url::unquote(parsed->path)) : std::string();
  return name.empty() ? "media.bin" : name;
}

std::optional<std::string> filename_from_content_disposition(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view rest = *value;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    const std::string part = text::trim(rest.substr(0, semicolon));
    const std::size_t equals = part.find('=');
    const std::string key = part.substr(0, equals);
    const std::string raw = equals == std::string::npos ? std::string() : part.substr(equals + 1);
    // The key is lower-cased but not trimmed, so "filename =x" and "filename*=" never match. For
    // 'attachment; filename="a%20b.mp3"' the second part matches, its quotes are stripped and the
    // result is "a b.mp3". A value made only of quotes gives an empty string.
    if (text::lower(key) == "filename" && !raw.empty()) {
      const std::string trimmed = text::trim(raw);
      const std::size_t first = trimmed.find_first_not_of('"');
      if (first == std::string::npos) return std::string();
      const std::size_t last = trimmed.find_last_not_of('"');
      return url::unquote(std::string_view(trimmed).substr(first, last - first + 1));
    }
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// MediaDownloader

MediaDownloader::MediaDownloader(std::shared_ptr<AssetService> asset_service, MediaFetcher fetcher)
    : asset_service_(std::move(asset_service)), fetcher_(std::move(fetcher)) {
  // An empty fetcher becomes fetch_direct_media with default options, so fetcher_ is never empty
  // after construction.
  if (!fetcher_) {
    fetcher_ = [](const std::string& url, const std::optional<DownloadHeaders>& headers, const MediaStaging& staging) {
      return fetch_direct_media(url, headers, staging);
    };
  }
}

MediaDownloader::Fetched MediaDownloader::fetch_media(const MediaDownloadRequest& request, const MediaStaging& staging) {
  const auto headers = sanitize_download_headers(request.download_headers);
  Fetched out;
  // std::throw_with_nested always throws, so a caught error never reaches the inference below; the
  // original error stays reachable as the nested exception.
  auto failed = [](const std::exception& error) {
    std::throw_with_nested(MediaDownloadError(std::string(MEDIA_DOWNLOAD_ERROR_PREFIX) + error.what()));
  };
  try {
    out.media = fetcher_(request.media_url, headers, staging);
  } catch (const MediaDownloadError&) {
    throw;
  } catch (const HttpDeliveryError& error) {
    failed(error);
  } catch (const HttpReplyError& error) {
    failed(error);
  } catch (const HttpStatusError& error) {
    failed(error);
  } catch (const FileNotFoundError& error) {
    failed(error);
  } catch (const std::system_error& error) {  // file errors, std::filesystem's included
    failed(error);
  }
  // Inference and naming use the normalised type, which is also the one returned; the raw type
  // stays only in out.media.
  out.content_type = normalize_content_type(out.media.content_type);
  const auto asset_type = infer_media_asset_type(out.media.final_url, out.media.filename, out.content_type);
  if (!asset_type) throw UnsupportedMediaError(std::string(UNSUPPORTED_MEDIA_MESSAGE));
  out.asset_type = *asset_type;
  out.filename = choose_original_filename(out.media.final_url, out.media.filename, out.content_type, request.source_title);
  return out;
}

MediaDownloadResponse MediaDownloader::download(const MediaDownloadRequest& request) {
  // The staging call targets the permanent store, so a streaming fetcher writes straight to where
  // the asset will live.
  Fetched fetched = fetch_media(request, [this] { return asset_service_->stage_upload(); });
  const NewAsset asset{fetched.filename, fetched.content_type, fetched.asset_type, std::nullopt, "zh"};
  MediaDownloadResponse response;
  response.media_url = request.media_url;
  response.final_url = fetched.media.final_url;
  response.content_type = fetched.content_type;
  // A staged body is moved in as a file and an in-memory body is passed as bytes; which one
  // arrives depends on the fetcher.
  response.asset = fetched.media.content.in_file()
                       ? asset_service_->create_asset(asset, std::move(fetched.media.content.file()))
                       : asset_service_->create_asset(asset, fetched.media.content.bytes());
  return response;
}

TemporaryMediaDownloadResponse MediaDownloader::download_temporary(const MediaDownloadRequest& request) {
  Fetched fetched = fetch_media(request, [this] { return asset_service_->stage_temporary_upload(); });
  const NewTemporaryAsset asset{fetched.filename, fetched.content_type, fetched.asset_type};
  TemporaryMediaDownloadResponse response;
  response.media_url = request.media_url;
  response.final_url = fetched.media.final_url;
  response.content_type = fetched.content_type;
  response.temporary_asset = fetched.media.content.in_file()
                                 ? asset_service_->create_temporary_asset(asset, std::move(fetched.media.content.file()))
                                 : asset_service_->create_temporary_asset(asset, fetched.media.content.bytes());
  return response;
}

}  // namespace tavirel_api

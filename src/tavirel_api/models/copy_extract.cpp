/*
 * Validates copy-extract and media-download requests and cleans the headers a download may send.
 * Header cleaning keeps only allowed names, turns each value into text, trims it, clips it to a
 * maximum length and drops it if it still holds a control character; repeated names keep the last
 * value. The JSON overload does this work, and the typed overload writes its headers to JSON and
 * runs the same path. The MediaDownloadRequest schema applies it in a before hook on the raw JSON,
 * so unusable headers become null before the field is read.
 */
#include "tavirel_api/models/copy_extract.hpp"

#include <algorithm>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

std::string media_url_must_be_http_url(std::string value) {
  std::string url = text::trim(value);
  if (url.empty()) throw rec::RuleError("media_url must not be blank");
  // Case-sensitive on purpose: only these two lower-case schemes reach the downloader.
  if (!text::starts_with(url, "http://") && !text::starts_with(url, "https://"))
    throw rec::RuleError("media_url must be an http or https URL");
  return url;
}

// The text a header value stands for when it is not text already.
std::string header_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Booleans and null get fixed spellings: true gives "True", null gives "None".
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  // Unsigned is tested before signed because is_number_integer also holds for unsigned values;
  // reading one above the int64 range as signed would wrap it.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return format_float(value.get<double>());
  // Arrays and objects fall through to their compact JSON text.
  return dump_compact(value);
}

// A value with a control character (CR, LF, NUL, ...) could split or end the header line it is
// put in; such a value is never sent.
bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // Tab (0x09) is the one character below 0x20 that is allowed; DEL (0x7f) is also refused, so
    // "a\r\nb" is dropped.
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool is_safe_header_name(std::string_view name) {
  // An exact match, so the name must already be lower-cased and trimmed before it gets here.
  return std::find(SAFE_DOWNLOAD_HEADER_NAMES.begin(), SAFE_DOWNLOAD_HEADER_NAMES.end(), name) !=
         SAFE_DOWNLOAD_HEADER_NAMES.end();
}

void keep_header(DownloadHeaders& out, std::string name, std::string value) {
  // A repeated name replaces the earlier value but keeps its first position; "Referer" and
  // "referer" both lower to one entry holding the last value seen.
  for (auto& entry : out.entries) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  out.entries.emplace_back(std::move(name), std::move(value));
}

}  // namespace

std::optional<DownloadHeaders> sanitize_download_headers(const Json& value) {
  // Anything but an object (null, an array, a string) gives no headers.
  if (!value.is_object()) return std::nullopt;
  DownloadHeaders out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // " User-Agent " becomes "user-agent" before the allow-list check.
    std::string name = text::lower(text::trim(it.key()));
    if (!is_safe_header_name(name)) continue;
    const Json& raw = it.value();
    std::string v;
    // For an array only the first element is used: ["a", "b"] gives "a"; an empty array gives an
    // empty value, which is then skipped.
    if (raw.is_array()) v = raw.empty() ? std::string() : header_value_text(raw.front());
    else v = header_value_text(raw);
    v = text::trim(v);
    if (v.empty()) continue;
    // Clipping comes after the empty check and before the control check, so a control character
    // beyond the limit is cut away and does not drop the value.
    v = text::slice(v, 0, static_cast<std::int64_t>(MAX_DOWNLOAD_HEADER_VALUE_LENGTH));
    if (has_control_character(v)) continue;
    keep_header(out, std::move(name), std::move(v));
  }
  // When nothing survives, the result is no headers at all rather than an empty set.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<DownloadHeaders> sanitize_download_headers(const std::optional<DownloadHeaders>& headers) {
  if (!headers) return std::nullopt;
  // Headers built in code go out through the JSON form so they pass the same filter as request
  // input.
  return sanitize_download_headers(rec::write_value(*headers, rec::WriteOptions{}));
}

const rec::Schema<CopyExtractRequest>& CopyExtractRequest::schema() {
  static const auto s = rec::Schema<CopyExtractRequest>("CopyExtractRequest", [](auto& s) {
    s.field("source_text", &CopyExtractRequest::source_text).required().min_len(1).rule(
        rec::trim_require("source_text must not be blank"));
    // source_platform is optional here and required in the response.
    s.field("source_platform", &CopyExtractRequest::source_platform);
  });
  return s;
}

const rec::Schema<CopyExtractResponse>& CopyExtractResponse::schema() {
  static const auto s = rec::Schema<CopyExtractResponse>("CopyExtractResponse", [](auto& s) {
    s.field("source_platform", &CopyExtractResponse::source_platform).required();
    s.field("source_text", &CopyExtractResponse::source_text).required();
    // share_url, resolved_url, aweme_id, title and hashtags are optional; extracted_text and
    // status are required.
    s.field("share_url", &CopyExtractResponse::share_url);
    s.field("resolved_url", &CopyExtractResponse::resolved_url);
    s.field("aweme_id", &CopyExtractResponse::aweme_id);
    s.field("title", &CopyExtractResponse::title);
    s.field("hashtags", &CopyExtractResponse::hashtags);
    s.field("extracted_text", &CopyExtractResponse::extracted_text).required();
    s.field("status", &CopyExtractResponse::status).required();
    s.field("warnings", &CopyExtractResponse::warnings);
  });
  return s;
}

const rec::Schema<CopyScriptExtractResponse>& CopyScriptExtractResponse::schema() {
  static const auto s = rec::Schema<CopyScriptExtractResponse>("CopyScriptExtractResponse", [](auto& s) {
    s.field("source_platform", &CopyScriptExtractResponse::source_platform).required();
    s.field("title", &CopyScriptExtractResponse::title);
    s.field("hashtags", &CopyScriptExtractResponse::hashtags);
    s.field("script_text", &CopyScriptExtractResponse::script_text).required();
    s.field("status", &CopyScriptExtractResponse::status).required();
    // Stored and temporary media and audio assets are all optional, so a response may carry either
    // kind, both or neither.
    s.field("media_asset", &CopyScriptExtractResponse::media_asset);
    s.field("audio_asset", &CopyScriptExtractResponse::audio_asset);
    s.field("media_temp_asset", &CopyScriptExtractResponse::media_temp_asset);
    s.field("audio_temp_asset", &CopyScriptExtractResponse::audio_temp_asset);
    s.field("asr_engine", &CopyScriptExtractResponse::asr_engine);
    s.field("warnings", &CopyScriptExtractResponse::warnings);
    s.field("diagnostics", &CopyScriptExtractResponse::diagnostics);
  });
  return s;
}

const rec::Schema<CopyScriptCacheLookupResponse>& CopyScriptCacheLookupResponse::schema() {
  static const auto s = rec::Schema<CopyScriptCacheLookupResponse>("CopyScriptCacheLookupResponse", [](auto& s) {
    s.field("hit", &CopyScriptCacheLookupResponse::hit).required();
    // result is optional; only hit is required.
    s.field("result", &CopyScriptCacheLookupResponse::result);
  });
  return s;
}

const rec::Schema<MediaDownloadRequest>& MediaDownloadRequest::schema() {
  static const auto s = rec::Schema<MediaDownloadRequest>("MediaDownloadRequest", [](auto& s) {
    // The custom rule both checks and rewrites the URL, storing its trimmed form.
    s.field("media_url", &MediaDownloadRequest::media_url).required().min_len(1).rule(media_url_must_be_http_url);
    s.field("source_platform", &MediaDownloadRequest::source_platform);
    s.field("source_title", &MediaDownloadRequest::source_title).rule(rec::trim_or_null());
    // Runs on the raw JSON before the field is read: unusable or empty headers become null, and
    // kept ones are rewritten in their cleaned form.
    s.field("download_headers", &MediaDownloadRequest::download_headers).before([](const Json& raw) -> Json {
      const auto headers = sanitize_download_headers(raw);
      return headers ? rec::write_value(*headers, rec::WriteOptions{}) : Json(nullptr);
    });
  });
  return s;
}

const rec::Schema<MediaDownloadResponse>& MediaDownloadResponse::schema() {
  static const auto s = rec::Schema<MediaDownloadResponse>("MediaDownloadResponse", [](auto& s) {
    s.field("status", &MediaDownloadResponse::status).required();
    s.field("media_url", &MediaDownloadResponse::media_url).required();
    s.field("final_url", &MediaDownloadResponse::final_url).required();
    s.field("content_type", &MediaDownloadResponse::content_type);
    s.field("asset", &MediaDownloadResponse::asset).required();
  });
  return s;
}

const rec::Schema<TemporaryMediaDownloadResponse>& TemporaryMediaDownloadResponse::schema() {
  static const auto s = rec::Schema<TemporaryMediaDownloadResponse>("TemporaryMediaDownloadResponse", [](auto& s) {
    s.field("status", &TemporaryMediaDownloadResponse::status).required();
    s.field("media_url", &TemporaryMediaDownloadResponse::media_url).required();
    s.field("final_url", &TemporaryMediaDownloadResponse::final_url).required();
    // content_type is optional, while both the requested and the final URL are required.
    s.field("content_type", &TemporaryMediaDownloadResponse::content_type);
    // Same fields as MediaDownloadResponse, with a temporary asset under temporary_asset in place
    // of a stored one.
    s.field("temporary_asset", &TemporaryMediaDownloadResponse::temporary_asset).required();
  });
  return s;
}

}  // namespace tavirel_api

/*
 * Builds Response values for handlers by filling a default Response, whose content type starts as
 * application/json and status as 200. error_response nests its detail under a "detail" key, and
 * download_response layers a charset and a Content-Disposition header over file_response.
 */
#include "tavirel_api/http/response.hpp"

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/message.hpp"

namespace tavirel_api::http {

Response json_response(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = dump_compact(value);
  return r;
}

Response text_response(std::string text, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  r.content_type = std::move(content_type);
  return r;
}

Response empty_response(int status) {
  Response r;
  r.status = status;
  // Clears the application/json default so a bodiless answer carries no media type.
  r.content_type.clear();
  return r;
}

Response file_response(std::filesystem::path path, std::string content_type) {
  Response r;
  r.file = std::move(path);
  r.content_type = std::move(content_type);
  return r;
}

Response error_response(int status, const Json& detail) {
  return json_response(Json{{"detail", detail}}, status);
}

std::string attachment_disposition(const std::string& filename) {
  const std::string quoted = percent_encode(filename, "/", false);
  // A name that percent_encode returns unchanged uses the plain quoted form; any change selects
  // the filename* form carrying the encoded text.
  if (quoted == filename) return "attachment; filename=\"" + filename + "\"";
  return "attachment; filename*=utf-8''" + quoted;
}

Response download_response(std::filesystem::path path, std::string media_type, const std::string& filename) {
  // "text/csv" becomes "text/csv; charset=utf-8", while "text/html; charset=latin1" is kept as
  // given.
  if (text::starts_with(media_type, "text/") && media_type.find("charset") == std::string::npos)
    media_type += "; charset=utf-8";
  Response r = file_response(std::move(path), std::move(media_type));
  r.headers.emplace_back("Content-Disposition", attachment_disposition(filename));
  return r;
}

}  // namespace tavirel_api::http

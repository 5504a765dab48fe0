#pragma once
// What a handler answers: a status, a body or a file, its media type and extra headers.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"

namespace tavirel_api::http {

// How a later answer is handed back: once, from any thread.
using Deliver = std::function<void(struct Response)>;

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::filesystem::path> file;  // sent from disk when set
  // Set when the answer comes later: the handler has handed the work elsewhere, and this is
  // called once with the function that delivers the answer; no request thread waits for it.
  std::function<void(Deliver)> later;
};

Response json_response(const Json& value, int status = 200);
Response text_response(std::string text, int status = 200, std::string content_type = "text/plain; charset=utf-8");
Response empty_response(int status = 204);
Response file_response(std::filesystem::path path, std::string content_type = {});
Response error_response(int status, const Json& detail);
// The Content-Disposition a browser saves a download under: the plain form when the name needs
// no quoting, otherwise the RFC 5987 form with the UTF-8 bytes percent-encoded.
std::string attachment_disposition(const std::string& filename);
// A file sent as a download named `filename`; a text media type gets "; charset=utf-8".
Response download_response(std::filesystem::path path, std::string media_type, const std::string& filename);
template <rec::Record R>
Response record_response(const R& record, int status = 200) {
  return json_response(rec::to_json(record), status);
}
template <class T>
Response list_response(const std::vector<T>& records, int status = 200) {
  return json_response(rec::to_json_list(records), status);
}

}  // namespace tavirel_api::http

/*
 * Implements Request's lookups and its three body sources: a string set directly, a BodyReader
 * that streams bytes, or a MultipartReader that hands over parts. The streamed_ flag is shared by
 * body() and read_multipart(), so whichever starts a reader first consumes it and the other cannot
 * start it again. body() caches what it read in body_, and read_multipart() parses from that cache
 * when it is present.
 */
#include "tavirel_api/http/request.hpp"

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/errors.hpp"
#include "tavirel_api/http/message.hpp"

namespace tavirel_api::http {

Request::Request(std::string method, std::string path) : method_(std::move(method)), path_(std::move(path)) {}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers_)
    if (header_name_equals(key, name)) return value;
  return std::nullopt;
}

std::optional<std::string> Request::query(std::string_view name) const {
  // With a repeated parameter the last one counts.
  auto range = query_.equal_range(std::string(name));
  if (range.first == range.second) return std::nullopt;
  return std::prev(range.second)->second;
}

std::optional<std::string> Request::path_param(std::string_view name) const {
  auto it = path_params_.find(std::string(name));
  if (it == path_params_.end()) return std::nullopt;
  return it->second;
}

bool Request::is_multipart() const {
  auto ct = header("Content-Type");
  return ct && text::starts_with(text::ascii_lower(*ct), "multipart/form-data");
}

const std::string& Request::body() {
  if (body_) return *body_;
  std::string data;
  // A reader already consumed by read_multipart, or no source at all, leaves body_ cached as an
  // empty string instead of throwing.
  if (body_reader_ && !streamed_) {
    streamed_ = true;
    bool too_large = false;
    const bool ok = body_reader_([&](const char* d, std::size_t n) {
      // The limit is checked before appending, so the buffer never holds more than MAX_BODY_BYTES;
      // returning false stops the reader.
      if (data.size() + n > MAX_BODY_BYTES) {
        too_large = true;
        return false;
      }
      data.append(d, n);
      return true;
    });
    // too_large is tested first because stopping for size also makes the reader return false,
    // which would otherwise surface as a read error.
    if (too_large) throw HttpError(413, "Request body too large");
    if (!ok) throw BodyReadError("There was an error parsing the body");
  }
  body_ = std::move(data);
  return *body_;
}

void Request::read_multipart(const PartStart& on_part) {
  const BodyReadError broken("There was an error parsing the body");
  // A supplied multipart reader takes priority over body_ and body_reader_, and refuses to run a
  // second time.
  if (multipart_reader_) {
    if (streamed_) throw broken;
    streamed_ = true;
    if (!multipart_reader_(on_part)) throw broken;
    return;
  }
  const auto boundary = multipart_boundary(header("Content-Type").value_or(""));
  if (!boundary) throw broken;
  MultipartParser parser(*boundary, on_part);
  const auto feed = [&parser](const char* d, std::size_t n) { return parser.feed(d, n); };
  if (body_) {
    // feed's result is ignored here; a failed or stopped parser is caught by finish() below.
    feed(body_->data(), body_->size());
  } else if (body_reader_ && !streamed_) {
    streamed_ = true;
    if (!body_reader_(feed)) throw broken;
  } else {
    throw broken;
  }
  // finish() is true only after the closing boundary, so a truncated body or a sink that said stop
  // both throw here.
  if (!parser.finish()) throw broken;
}

void Request::set_body(std::string body) { body_ = std::move(body); }

void Request::set_body_reader(BodyReader reader, MultipartReader multipart) {
  body_reader_ = std::move(reader);
  multipart_reader_ = std::move(multipart);
}

void Request::set_headers(std::multimap<std::string, std::string> headers) { headers_ = std::move(headers); }
void Request::set_query(std::multimap<std::string, std::string> query) { query_ = std::move(query); }

}  // namespace tavirel_api::http

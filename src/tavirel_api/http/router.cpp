#include "tavirel_api/http/router.hpp"

#include <algorithm>

#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/message.hpp"

namespace tavirel_api::http {

HttpError::HttpError(int status, Json detail)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
      status_(status),
      detail_(std::move(detail)) {}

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
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string quoted;
  for (unsigned char c : filename) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-' || c == '~' || c == '/';
    if (plain) {
      quoted.push_back(static_cast<char>(c));
    } else {
      quoted.push_back('%');
      quoted.push_back(HEX[c >> 4]);
      quoted.push_back(HEX[c & 0x0F]);
    }
  }
  if (quoted == filename) return "attachment; filename=\"" + filename + "\"";
  return "attachment; filename*=utf-8''" + quoted;
}

Response download_response(std::filesystem::path path, std::string media_type, const std::string& filename) {
  if (text::starts_with(media_type, "text/") && media_type.find("charset") == std::string::npos)
    media_type += "; charset=utf-8";
  Response r = file_response(std::move(path), std::move(media_type));
  r.headers.emplace_back("Content-Disposition", attachment_disposition(filename));
  return r;
}

// ---------------------------------------------------------------------------------------------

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
  if (body_reader_ && !streamed_) {
    streamed_ = true;
    bool too_large = false;
    const bool ok = body_reader_([&](const char* d, std::size_t n) {
      if (data.size() + n > MAX_BODY_BYTES) {
        too_large = true;
        return false;
      }
      data.append(d, n);
      return true;
    });
    if (too_large) throw HttpError(413, "Request body too large");
    if (!ok) throw BodyReadError("There was an error parsing the body");
  }
  body_ = std::move(data);
  return *body_;
}

void Request::read_multipart(const PartStart& on_part) {
  const BodyReadError broken("There was an error parsing the body");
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
    feed(body_->data(), body_->size());
  } else if (body_reader_ && !streamed_) {
    streamed_ = true;
    if (!body_reader_(feed)) throw broken;
  } else {
    throw broken;
  }
  if (!parser.finish()) throw broken;
}

void Request::set_body(std::string body) { body_ = std::move(body); }

void Request::set_body_reader(BodyReader reader, MultipartReader multipart) {
  body_reader_ = std::move(reader);
  multipart_reader_ = std::move(multipart);
}

void Request::set_headers(std::multimap<std::string, std::string> headers) { headers_ = std::move(headers); }
void Request::set_query(std::multimap<std::string, std::string> query) { query_ = std::move(query); }

// ---------------------------------------------------------------------------------------------

namespace {
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}
}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler) {
  Route r;
  r.method = std::move(method);
  for (auto part : split_path(pattern)) r.segments.emplace_back(part);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& route, const std::vector<std::string_view>& parts,
                   std::map<std::string, std::string>* params) {
  if (route.segments.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& seg = route.segments[i];
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      if (parts[i].empty()) return false;
      if (params) (*params)[seg.substr(1, seg.size() - 2)] = std::string(parts[i]);
    } else if (seg != parts[i]) {
      return false;
    }
  }
  return true;
}

Response Router::dispatch(Request& request) const {
  const auto parts = split_path(request.path());
  const Route* partial = nullptr;
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!match(route, parts, &params)) continue;
    const bool same_method =
        route.method == request.method() || (route.method == "GET" && request.method() == "HEAD");
    if (!same_method) {
      if (!partial) partial = &route;
      continue;
    }
    request.set_path_params(std::move(params));
    try {
      return route.handler(request);
    } catch (const rec::ValidationError& e) {
      return json_response(Json{{"detail", rec::failures_to_json(e.failures())}}, 422);
    } catch (const HttpError& e) {
      return error_response(e.status(), e.detail());
    } catch (const BodyReadError& e) {
      return error_response(400, "There was an error parsing the body");
    }
    // Anything else reaches the server, which answers 500.
  }
  if (partial) {
    // The methods of the first route that matched the path.
    std::string allow;
    for (const auto& route : routes_) {
      if (!match(route, parts, nullptr)) continue;
      if (!allow.empty()) allow += ", ";
      allow += route.method;
      if (route.method == "GET") allow += ", HEAD";
      break;
    }
    Response r = error_response(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", allow);
    return r;
  }
  return error_response(404, "Not Found");
}

// ---------------------------------------------------------------------------------------------

std::string Checks::path(std::string_view name) { return request_.path_param(name).value_or(std::string()); }

std::optional<std::int64_t> Checks::query_int(std::string_view name, std::optional<std::int64_t> fallback,
                                              std::optional<std::int64_t> ge, std::optional<std::int64_t> le) {
  auto raw = request_.query(name);
  if (!raw) return fallback;
  const rec::Path root = rec::root("query");
  const rec::Path path = root.child(name);
  std::int64_t value = 0;
  if (!rec::read_value(Json(*raw), value, path, failures_)) return fallback;
  rec::Limits limits;
  if (ge) limits.ge = *ge;
  if (le) limits.le = *le;
  if (!rec::check_number_limits(static_cast<double>(value), Json(*raw), limits, path, failures_)) return fallback;
  return value;
}

std::optional<Json> Checks::body_json() {
  const std::string& body = request_.body();
  const rec::Path root = rec::root("body");
  if (body.empty()) {
    rec::add_failure(failures_, "missing", root, "Field required", nullptr);
    return std::nullopt;
  }
  // Only JSON content types are parsed; other bodies stay text and fail the record check.
  auto ct = request_.header("Content-Type");
  bool is_json = true;
  if (ct && !text::trim(*ct).empty()) {
    std::string type = text::ascii_lower(text::trim(ct->substr(0, ct->find(';'))));
    is_json = type == "application/json" || (text::starts_with(type, "application/") && text::ends_with(type, "+json"));
  }
  if (!is_json) {
    rec::add_failure(failures_, "model_attributes_type", root,
                     "Input should be a valid dictionary or object to extract fields from",
                     text::sanitize_utf8(body));
    return std::nullopt;
  }
  if (!text::is_valid_utf8(body)) throw BodyReadError("There was an error parsing the body");
  try {
    return parse_json(body);
  } catch (const nlohmann::json::parse_error& e) {
    // Position as a character index, the way the caller counts.
    std::size_t byte = e.byte > 0 ? e.byte - 1 : 0;
    if (byte > body.size()) byte = body.size();
    std::size_t pos = text::cp_index(body, byte);
    std::string what = e.what();
    auto colon = what.rfind(": ");
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    rec::Failure f{"json_invalid", Json::array({"body", pos}), "JSON decode error", Json::object(),
                   Json{{"error", reason}}};
    failures_.push_back(std::move(f));
    return std::nullopt;
  }
}

Json Checks::body_object() {
  auto json = body_json();
  if (!json) return Json::object();
  Json out;
  if (!rec::read_value(*json, out, rec::root("body"), failures_)) return Json::object();
  return out;
}

void Checks::done() {
  if (!failures_.empty()) throw rec::ValidationError(std::move(failures_));
}

}  // namespace tavirel_api::http

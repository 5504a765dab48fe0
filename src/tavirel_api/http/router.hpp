#pragma once
// Routing and request checks: the framework behaviour every route relies on.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/http/multipart.hpp"

namespace tavirel_api::http {

// A body other than an upload form is read whole into memory: no larger than this (413 beyond).
inline constexpr std::uint64_t MAX_BODY_BYTES = 16ull << 20;
// An upload form streams to disk part by part: no larger than this (413 beyond).
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 8ull << 30;

// An error a handler turns into an answer: `status` with {"detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail);
  int status() const { return status_; }
  const Json& detail() const { return detail_; }

 private:
  int status_;
  Json detail_;
};

// The body could not be read at all (answered 400).
class BodyReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::filesystem::path> file;  // sent from disk when set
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

class Request {
 public:
  // Hands the body to the sink piece by piece; false when it breaks off or the sink said stop.
  using BodyReader = std::function<bool(const std::function<bool(const char*, std::size_t)>&)>;
  // Hands a multipart body part by part; false when it breaks off.
  using MultipartReader = std::function<bool(const PartStart&)>;

  Request(std::string method, std::string path);

  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query(std::string_view name) const;
  const std::map<std::string, std::string>& path_params() const { return path_params_; }
  std::optional<std::string> path_param(std::string_view name) const;

  bool is_multipart() const;
  // The whole body (read once). Throws BodyReadError when it can't be read, and HttpError 413
  // when a streamed body passes MAX_BODY_BYTES.
  const std::string& body();
  // Streams a multipart body part by part. Throws BodyReadError when it breaks off or is malformed.
  void read_multipart(const PartStart& on_part);

  // For tests and the server glue.
  void set_path_params(std::map<std::string, std::string> params) { path_params_ = std::move(params); }
  void set_body(std::string body);
  // A body that streams in. Multipart bodies are parsed from it unless `multipart` is given.
  void set_body_reader(BodyReader reader, MultipartReader multipart = {});
  void set_headers(std::multimap<std::string, std::string> headers);
  void set_query(std::multimap<std::string, std::string> query);

 private:
  std::string method_, path_;
  std::multimap<std::string, std::string> headers_, query_;
  std::map<std::string, std::string> path_params_;
  std::optional<std::string> body_;
  BodyReader body_reader_;
  MultipartReader multipart_reader_;
  bool streamed_ = false;  // the body reader has been used
};

using Handler = std::function<Response(Request&)>;

// First full match of path and method in registration order wins; a path that matches only
// with other methods answers 405, anything else 404.
class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler);
  void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h) { add("POST", std::move(pattern), std::move(h)); }
  void put(std::string pattern, Handler h) { add("PUT", std::move(pattern), std::move(h)); }
  void patch(std::string pattern, Handler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void del(std::string pattern, Handler h) { add("DELETE", std::move(pattern), std::move(h)); }

  // Runs the matching handler and turns every error into its answer.
  Response dispatch(Request& request) const;
  std::size_t size() const { return routes_.size(); }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a parameter
    Handler handler;
  };
  static bool match(const Route& route, const std::vector<std::string_view>& parts,
                    std::map<std::string, std::string>* params);
  std::vector<Route> routes_;
};

// Collects the failures of path, query and body checks, so one 422 answer lists them all
// before the handler does anything.
class Checks {
 public:
  explicit Checks(Request& request) : request_(request) {}

  std::string path(std::string_view name);
  template <rec::Enumeration E>
  E path_enum(std::string_view name) {
    return parse_param<E>("path", name, request_.path_param(name)).value_or(E{});
  }

  std::optional<std::string> query_text(std::string_view name) { return request_.query(name); }
  std::string query_text(std::string_view name, std::string fallback) {
    return request_.query(name).value_or(std::move(fallback));
  }
  std::optional<std::int64_t> query_int(std::string_view name, std::optional<std::int64_t> fallback,
                                        std::optional<std::int64_t> ge = {}, std::optional<std::int64_t> le = {});
  template <rec::Enumeration E>
  std::optional<E> query_enum(std::string_view name) {
    return parse_param<E>("query", name, request_.query(name));
  }

  // The JSON body checked as record R (required).
  template <rec::Record R>
  R body() {
    auto json = body_json();
    if (!json) return R{};
    R out{};
    if (!R::schema().read(*json, out, rec::root("body"), failures_)) return R{};
    return out;
  }
  // "Any JSON object" bodies.
  Json body_object();

  // Throws rec::ValidationError (answered 422) when anything failed.
  void done();
  rec::Failures& failures() { return failures_; }

 private:
  std::optional<Json> body_json();
  template <class T>
  std::optional<T> parse_param(std::string_view source, std::string_view name, const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    const rec::Path root = rec::root(source);
    const rec::Path path = root.child(name);
    T value{};
    if (!rec::read_value(Json(*raw), value, path, failures_)) return std::nullopt;
    return value;
  }

  Request& request_;
  rec::Failures failures_;
};

}  // namespace tavirel_api::http

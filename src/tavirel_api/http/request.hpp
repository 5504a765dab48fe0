#pragma once
// A request as a handler sees it: method, path, headers, query, path parameters and the body,
// read whole or streamed.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/http/multipart.hpp"

namespace tavirel_api::http {

// A body other than an upload form is read whole into memory: no larger than this (413 beyond).
inline constexpr std::uint64_t MAX_BODY_BYTES = 16ull << 20;
// An upload form streams to disk part by part: no larger than this (413 beyond).
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 8ull << 30;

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

}  // namespace tavirel_api::http

#pragma once
// The render client's HTTP client for the Duix engine: GET and JSON POST, each answered by a
// JSON object. An engine that can't be reached (or answers with an error status) is
// DuixAvatarUnavailableError; an answer that is no JSON object is DuixAvatarExecutionError.
#include <cstdint>
#include <string>

#include "tavirel_api/avatar/duix.hpp"
#include "tavirel_api/core/http_client.hpp"
#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

class DuixJsonClient {
 public:
  virtual ~DuixJsonClient() = default;
  virtual Json get_json(const std::string& url, std::int64_t timeout_seconds) = 0;
  virtual Json post_json(const std::string& url, const Json& payload, std::int64_t timeout_seconds) = 0;
};

// A connection of its own per call; `timeout_seconds` bounds connecting and each wait for data.
// Failures after the request went out (a reply time-out, a broken reply) and a body that is not
// UTF-8 are not converted: they reach the caller as the transport's own errors.
class UrllibJsonClient final : public DuixJsonClient {
 public:
  explicit UrllibJsonClient(HttpTransport transport = {}) : transport_(std::move(transport)) {}
  Json get_json(const std::string& url, std::int64_t timeout_seconds) override;
  // The body is the payload with ", " and ": " separators and non-ASCII as UTF-8.
  Json post_json(const std::string& url, const Json& payload, std::int64_t timeout_seconds) override;

 private:
  Json send(const HttpRequest& request);
  HttpTransport transport_;
};

// A reply body that is not valid UTF-8.
class DuixReplyDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavirel_api

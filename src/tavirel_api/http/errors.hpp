#pragma once
// The errors by which a handler refuses a request: an answer of its own, or an unreadable body.
#include <stdexcept>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::http {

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

}  // namespace tavirel_api::http

/*
 * what() is a string detail as is, or any other detail as JSON text.
 */
#include "tavirel_api/http/errors.hpp"

namespace tavirel_api::http {

HttpError::HttpError(int status, Json detail)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
      status_(status),
      detail_(std::move(detail)) {}

}  // namespace tavirel_api::http

/*
 * The first answer in list order whose matcher accepts the error wins. Its fixed detail, or else
 * the error's text, becomes the HttpError detail.
 */
#include "tavirel_api/app/error_answers.hpp"

namespace tavirel_api {

std::optional<http::HttpError> answer_for(const std::exception& error, std::span<const ErrorAnswer> answers) {
  for (const ErrorAnswer& a : answers)
    if (a.matches(error)) return http::HttpError(a.status, a.detail ? Json(a.detail) : Json(error.what()));
  return std::nullopt;
}

}  // namespace tavirel_api

#pragma once
// How route handlers answer the errors of the services they call: each route lists the kinds
// of error it answers, in order, with a status and a fixed detail or the error's own text. The
// kinds that a job's stages raise are answered the same way everywhere, from one table.
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "tavirel_api/http/errors.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"

namespace tavirel_api {

struct ErrorAnswer {
  bool (*matches)(const std::exception& error);
  int status;
  const char* detail;  // null: the error's own text
};

// An answer for errors of class E (and the classes derived from it).
template <class E>
constexpr ErrorAnswer answer(int status, const char* detail = nullptr) {
  return ErrorAnswer{[](const std::exception& error) { return dynamic_cast<const E*>(&error) != nullptr; }, status,
                     detail};
}

// The errors of a stage that ran for a job: an input or prerequisite the job lacks (400), a
// provider that is not configured (503), any other engine or program that is unavailable (424),
// a stage that ran and failed (502).
inline constexpr ErrorAnswer STAGE_ERROR_ANSWERS[] = {
    answer<RunnerUnavailableError>(400),
    answer<ProviderConfigurationError>(503),
    answer<StageUnavailableError>(424),
    answer<StageExecutionError>(502),
};

// The first answer whose kind matches, as the HttpError to throw; none when no answer names it.
std::optional<http::HttpError> answer_for(const std::exception& error, std::span<const ErrorAnswer> answers);

// Runs `call`; an error that one of `answers` names leaves as its HTTP answer, any other
// error leaves unchanged.
template <class F>
auto answering(std::span<const ErrorAnswer> answers, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    if (auto http_error = answer_for(e, answers)) throw *http_error;
    throw;
  }
}

template <class F>
auto answering(std::initializer_list<ErrorAnswer> answers, F&& call) -> decltype(call()) {
  return answering(std::span<const ErrorAnswer>(answers.begin(), answers.size()), std::forward<F>(call));
}

// The route's own answers first, then `more` (such as STAGE_ERROR_ANSWERS).
template <class F>
auto answering(std::initializer_list<ErrorAnswer> answers, std::span<const ErrorAnswer> more, F&& call)
    -> decltype(call()) {
  return answering(std::span<const ErrorAnswer>(answers.begin(), answers.size()),
                   [&] { return answering(more, std::forward<F>(call)); });
}

}  // namespace tavirel_api

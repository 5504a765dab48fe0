#pragma once
// The families of engine and provider errors a job start tells apart. Each voice engine's
// unavailable and execution errors derive from the two voice bases, and each AI provider's
// configuration and request errors from the two provider bases, so the runner and the start
// route catch a whole family in one place whatever engine or provider ran.
#include <stdexcept>

namespace tavirel_api {

// A voice engine's model, repository or environment is not installed (the user can fix it).
class VoiceEngineUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A voice engine's worker or runner failed or left no usable output.
class VoiceEngineExecutionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The chosen AI provider is not configured.
class ProviderConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request to an AI provider failed or its reply can't be used.
class ProviderRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavirel_api

#pragma once
// The errors of a job's stages. Every stage error is one of two kinds: the stage's engine,
// program or prerequisite is unavailable (the user can install or configure something), or
// the stage ran and failed. Each engine and provider has its own classes under these, so a
// runner, a service or a route can tell a whole kind apart whatever engine ran.
#include <exception>
#include <stdexcept>
#include <string>

namespace tavirel_api {

class StageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stage's engine, program or a prerequisite is unavailable.
class StageUnavailableError : public StageError {
 public:
  using StageError::StageError;
};

// The stage ran and failed, or left nothing usable.
class StageExecutionError : public StageError {
 public:
  using StageError::StageError;
};

// A voice engine's model, repository or environment is not installed.
class VoiceEngineUnavailableError : public StageUnavailableError {
 public:
  using StageUnavailableError::StageUnavailableError;
};

// A voice engine's worker or runner failed or left no usable output.
class VoiceEngineExecutionError : public StageExecutionError {
 public:
  using StageExecutionError::StageExecutionError;
};

// The chosen AI provider is not configured.
class ProviderConfigurationError : public StageUnavailableError {
 public:
  using StageUnavailableError::StageUnavailableError;
};

// A request to an AI provider failed or its reply can't be used.
class ProviderRequestError : public StageExecutionError {
 public:
  using StageExecutionError::StageExecutionError;
};

// FFmpeg is not configured or missing: the user repairs it in the settings.
class PreviewConfigurationError : public StageUnavailableError {
 public:
  using StageUnavailableError::StageUnavailableError;
};

// An input of the preview is missing, FFmpeg failed, or it left no output.
class PreviewGenerationError : public StageExecutionError {
 public:
  using StageExecutionError::StageExecutionError;
};

// The digital-human engine can't be reached or started, or an input file of the render is missing.
class DuixAvatarUnavailableError : public StageUnavailableError {
 public:
  using StageUnavailableError::StageUnavailableError;
};

// The engine's reply is unusable, or the render failed, timed out or left no usable video.
class DuixAvatarExecutionError : public StageExecutionError {
 public:
  using StageExecutionError::StageExecutionError;
};

// FFmpeg is not configured or its program is missing.
class FinalVideoConfigurationError : public StageUnavailableError {
 public:
  using StageUnavailableError::StageUnavailableError;
};

// A missing source, an FFmpeg failure, or FFmpeg leaving no output.
class FinalVideoCompositionError : public StageExecutionError {
 public:
  using StageExecutionError::StageExecutionError;
};

// A job input or a stage prerequisite is missing, or the avatar or final-video engine failed
// (then its error is the cause and its message this one's).
class RunnerUnavailableError : public StageUnavailableError {
 public:
  explicit RunnerUnavailableError(const std::string& message, std::exception_ptr cause = nullptr)
      : StageUnavailableError(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A job document lacks a member a stage or a writer needs; names the member.
class JobPayloadKeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

}  // namespace tavirel_api

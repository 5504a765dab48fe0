#pragma once
// What every job stage works from: the job's identity, folders and payload, and the one
// channel through which it reports progress. Also the voice adapters' common interface.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

struct VoiceGenerationResult;

// (progress in percent, status message, optional line for the job log)
using ProgressReporter =
    std::function<void(int progress, const std::string& message, const std::optional<std::string>& log_message)>;

// Built once per run; immutable, so stages can't change what the next stage sees.
struct RunnerContext {
  const std::string job_id;
  const std::filesystem::path job_dir;
  const std::filesystem::path artifact_dir;
  // The parsed job.json, shared rather than copied.
  const std::shared_ptr<const Json> job_payload;
  const ProgressReporter progress_reporter;

  const Json& payload() const { return *job_payload; }
  // Calls the reporter when there is one; values pass through untouched.
  void report_progress(int progress, const std::string& message,
                       const std::optional<std::string>& log_message = std::nullopt) const {
    if (progress_reporter) progress_reporter(progress, message, log_message);
  }
};

// An engine adapter that runs a whole stage from the context and returns its report data; the
// voice adapters offer synthesize() instead.
class EngineAdapter {
 public:
  virtual ~EngineAdapter() = default;
  virtual std::string runner_name() const = 0;
  virtual Json run(const RunnerContext& context) = 0;
};

// A voice engine adapter: speaks `text` into the context's artifact folder.
class VoiceAdapter {
 public:
  virtual ~VoiceAdapter() = default;
  virtual VoiceGenerationResult synthesize(const RunnerContext& context, const std::string& text) = 0;
};

}  // namespace tavirel_api

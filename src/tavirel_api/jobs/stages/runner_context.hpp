#pragma once
// What every job stage works from: the job's identity, folders and document, and the one
// channel through which it reports progress.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/jobs/stages/job_document.hpp"

namespace tavirel_api {

// (progress in percent, status message, optional line for the job log)
using ProgressReporter =
    std::function<void(int progress, const std::string& message, const std::optional<std::string>& log_message)>;

// Built once per run; immutable, so stages can't change what the next stage sees.
struct RunnerContext {
  // Types the document once; throws rec::InternalValidationError for one that can't be typed.
  RunnerContext(std::string job_id, std::filesystem::path job_dir, std::filesystem::path artifact_dir,
                std::shared_ptr<const Json> job_payload, ProgressReporter progress_reporter = {});
  // The job's id and artifact folder as its document names them (JobPayloadKeyError when it
  // names none).
  RunnerContext(std::filesystem::path job_dir, std::shared_ptr<const Json> job_payload,
                ProgressReporter progress_reporter);

  // The parsed job.json as read, shared rather than copied.
  const std::shared_ptr<const Json> job_payload;
  // The same document, typed by its mode.
  const std::shared_ptr<const JobDocument> job;
  const std::string job_id;
  const std::filesystem::path job_dir;
  const std::filesystem::path artifact_dir;
  const ProgressReporter progress_reporter;

  const Json& payload() const { return *job_payload; }
  // The document of a script job; JobPayloadKeyError when the job is of another mode.
  const ScriptJobDocument& script_job() const;
  const AvatarVideoJobDocument& avatar_video_job() const;
  const FinalVideoJobDocument& final_video_job() const;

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

}  // namespace tavirel_api

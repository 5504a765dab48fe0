#pragma once
// The stage runner of workflow runs: on a pool thread it turns a run's workspace snapshot into the
// voice, avatar-video, final-video and cover jobs and runs them one after another, each under its
// named resource, writing progress checkpoints and stopping at fixed points when the run is being
// cancelled. It also asks the digital-human runtime to start its engine ahead of the avatar stage.
#include <memory>
#include <optional>
#include <string>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/models/final_video.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/models/workflows.hpp"
#include "tavirel_api/workflows/workflow_resources.hpp"

namespace tavirel_api {

struct Settings;
class JobService;
class DuixRuntimeProvisioner;
class WorkflowRunService;

// What the stage runner asks of the job service. Each operation works on the calling thread.
class WorkflowJobs {
 public:
  virtual ~WorkflowJobs() = default;
  virtual JobRecord create_job(const CreateJobRequest& request) = 0;
  virtual JobRecord create_video_job(const CreateVideoJobRequest& request) = 0;
  virtual JobRecord create_final_video_job(const CreateFinalVideoJobRequest& request) = 0;
  // Composes the cover while it creates the job.
  virtual JobRecord create_cover_job(const CreateCoverJobRequest& request) = 0;
  // Runs the job to its end (never a dry run); a failing stage throws its error.
  virtual void start_job(const std::string& job_id) = 0;
};

// The job service itself.
std::shared_ptr<WorkflowJobs> workflow_jobs_of(std::shared_ptr<JobService> jobs);

// Starts the digital-human engine in the background. `settings` (may be null) gives the host's
// memory figures and the low-resource thresholds.
class WorkflowPrewarmer {
 public:
  virtual ~WorkflowPrewarmer() = default;
  // True when a prewarm was started; false when one is already under way.
  virtual bool prewarm(const std::string& reason) = 0;
  virtual std::shared_ptr<const Settings> settings() const = 0;
};

// The runtime provisioner as prewarmer; none for none.
std::shared_ptr<WorkflowPrewarmer> workflow_prewarmer_of(std::shared_ptr<DuixRuntimeProvisioner> provisioner);

// The voice, avatar-video, final-video and cover requests of a run, built from its snapshot.
// Pure: they read the snapshot and the run and keep nothing.
namespace workflow_requests {

// The member `name` when it is an object, else an empty object.
Json section(const Json& workspace, const std::string& name);
// Trimmed text when the value is non-blank text; none for anything else (nothing is converted).
std::optional<std::string> string_of(const Json* value);
// Numbers (and booleans, as 1.0 and 0.0) as a double; `fallback` for anything else.
double number_of(const Json* value, double fallback);
std::optional<double> optional_number_of(const Json* value);
// A number above 1 is a percentage; then limited to 0..1 (NaN gives 1.0).
double volume_of(const Json* value, double fallback);

// The script to speak: rewritten_text, source_text or copy_source_text, the first non-blank.
std::string script_text(const Json& workspace);
CreateJobRequest voice_request(const WorkflowRunRecord& run, const Json& workspace, const std::string& script_text);
CreateVideoJobRequest video_request(const WorkflowRunRecord& run, const Json& workspace,
                                    const std::string& voice_job_id);
CreateFinalVideoJobRequest final_video_request(const WorkflowRunRecord& run, const Json& workspace,
                                               const std::string& video_job_id, const std::string& script_text);
CreateCoverJobRequest cover_request(const WorkflowRunRecord& run, const Json& workspace,
                                    const std::string& video_job_id);

}  // namespace workflow_requests

class WorkflowAutoRunner {
 public:
  // A null governor gets one of the default sizes; a null prewarmer means no prewarm.
  WorkflowAutoRunner(std::shared_ptr<WorkflowRunService> workflows, std::shared_ptr<WorkflowJobs> jobs,
                     std::shared_ptr<WorkflowResourceGovernor> resource_governor = nullptr,
                     std::shared_ptr<WorkflowPrewarmer> duix_prewarmer = nullptr);

  // Runs the run (in status "running") through its four stages. Throws WorkflowRunCancelledError
  // when it stops on a cancel; every other error passes unchanged.
  void operator()(const WorkflowRunRecord& run) const;

  const std::shared_ptr<WorkflowResourceGovernor>& resource_governor() const { return governor_; }
  // Whether the host is large enough to start the engine while the voice is made.
  bool should_preheat_duix_during_voice() const;

 private:
  using StageJobIds = rec::Map<std::string, std::string>;

  void update(const std::string& workflow_id, WorkflowStage stage, int progress, const StageJobIds& stage_job_ids,
              const std::optional<std::string>& error = std::nullopt) const;
  void start_job_with_resource(const std::string& workflow_id, WorkflowStage stage, int progress,
                               const StageJobIds& stage_job_ids, const WorkflowResourceName& resource,
                               const std::string& waiting_message, const std::string& job_id) const;
  // The cancellation check and the checkpoint that follows it, as one compare-and-set write: a
  // run still "running" gets the checkpoint; a run being cancelled stops here, unwritten, with
  // WorkflowRunCancelledError carrying its cancel text.
  void checkpoint_unless_cancelling(const std::string& workflow_id, WorkflowStage stage, int progress,
                                    const StageJobIds& stage_job_ids,
                                    const std::optional<std::string>& error = std::nullopt) const;
  bool trigger_duix_prewarm(const std::string& reason) const;

  std::shared_ptr<WorkflowRunService> workflows_;
  std::shared_ptr<WorkflowJobs> jobs_;
  std::shared_ptr<WorkflowResourceGovernor> governor_;
  std::shared_ptr<WorkflowPrewarmer> prewarmer_;
};

}  // namespace tavirel_api

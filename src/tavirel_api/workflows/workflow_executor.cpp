/*
 * Drives a workflow run through four stages (voice, avatar video, final video, cover) by building
 * each stage's job request from the run's workspace snapshot and creating the job through
 * WorkflowJobs. The first three jobs are started while a named resource from the governor is held;
 * the cover job is created under the ffmpeg resource. Between steps it writes checkpoints to the
 * store by swapping on the run's status: a cancel that arrives mid-run is raised as
 * WorkflowRunCancelledError at the next checkpoint, and a run already in a final status is left
 * untouched. Stage job ids collect in an ordered map sent with each checkpoint. Adapters wrap
 * JobService and the duix provisioner, and prewarming is optional.
 */
#include "tavirel_api/workflows/workflow_executor.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/job_service.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"
#include "tavirel_api/workflows/workflows.hpp"

namespace tavirel_api {

namespace {

class JobServiceWorkflowJobs final : public WorkflowJobs {
 public:
  explicit JobServiceWorkflowJobs(std::shared_ptr<JobService> jobs) : jobs_(std::move(jobs)) {}
  JobRecord create_job(const CreateJobRequest& request) override { return jobs_->create_job(request); }
  JobRecord create_video_job(const CreateVideoJobRequest& request) override {
    return jobs_->create_video_job(request);
  }
  JobRecord create_final_video_job(const CreateFinalVideoJobRequest& request) override {
    return jobs_->create_final_video_job(request);
  }
  JobRecord create_cover_job(const CreateCoverJobRequest& request) override {
    return jobs_->create_cover_job(request);
  }
  // Workflow jobs are always real runs, never dry runs.
  void start_job(const std::string& job_id) override { jobs_->start_job(job_id, /*dry_run=*/false); }

 private:
  std::shared_ptr<JobService> jobs_;
};

class ProvisionerPrewarmer final : public WorkflowPrewarmer {
 public:
  explicit ProvisionerPrewarmer(std::shared_ptr<DuixRuntimeProvisioner> provisioner)
      : provisioner_(std::move(provisioner)) {}
  bool prewarm(const std::string& reason) override { return provisioner_->prewarm(reason); }
  std::shared_ptr<const Settings> settings() const override {
    // Aliases the provisioner, which owns its settings for its whole life.
    return std::shared_ptr<const Settings>(provisioner_, &provisioner_->settings());
  }

 private:
  std::shared_ptr<DuixRuntimeProvisioner> provisioner_;
};

const Json* member(const Json& object, const char* name) {
  // Non-objects give nullptr, so callers can look up members of any value without checking its
  // type first.
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A member that is "empty" (missing, null, false, 0, "", [] or {}) stands for `fallback`.
Json or_if_empty(const Json* value, Json fallback) {
  // Returns a copy, so the request body owns its values.
  if (!value || !json_truthy(*value)) return fallback;
  return *value;
}

void put_if(Json& object, const char* name, const std::optional<std::string>& value) {
  // An absent value leaves the key out, so the request parser sees it missing rather than null.
  if (value) object[name] = *value;
}

// int() of a float: truncated toward zero; NaN and the infinities can't be.
std::int64_t truncated(double value) {
  if (std::isnan(value)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(value)) throw std::invalid_argument("cannot convert float infinity to integer");
  // Traces: 3.9 gives 3, -2.5 gives -2 and 1e19 gives the int64 maximum, because casting a double
  // outside the int64 range is undefined.
  const double t = std::trunc(value);
  // Far outside any index the record takes: its own check refuses it.
  if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::shared_ptr<WorkflowJobs> workflow_jobs_of(std::shared_ptr<JobService> jobs) {
  return std::make_shared<JobServiceWorkflowJobs>(std::move(jobs));
}

std::shared_ptr<WorkflowPrewarmer> workflow_prewarmer_of(std::shared_ptr<DuixRuntimeProvisioner> provisioner) {
  // A null prewarmer tells the runner not to prewarm at all.
  if (!provisioner) return nullptr;
  return std::make_shared<ProvisionerPrewarmer>(std::move(provisioner));
}

// ---------------------------------------------------------------------------------------------
// Requests

namespace workflow_requests {

Json section(const Json& workspace, const std::string& name) {
  const Json* value = member(workspace, name.c_str());
  // A missing section or one that is not an object reads as empty, so every lookup in it finds
  // nothing.
  return value && value->is_object() ? *value : Json::object();
}

std::optional<std::string> string_of(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  // Trimmed, so a whitespace-only string counts as absent.
  std::string trimmed = text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<double> optional_number_of(const Json* value) {
  if (!value) return std::nullopt;
  // Booleans count as 1 and 0; strings, even numeric ones, and null give nullopt.
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  return std::nullopt;
}

double number_of(const Json* value, double fallback) { return optional_number_of(value).value_or(fallback); }

double volume_of(const Json* value, double fallback) {
  double n = number_of(value, fallback);
  // Values above 1 are read as percents: 80 gives 0.8 and 150 gives 1.5, clamped to 1.0, while 1.5
  // gives 0.015; values from 0 to 1 stay as they are, and negatives clamp to 0.
  if (n > 1.0) n /= 100.0;
  // Written as comparisons so that NaN comes out as full volume.
  n = n < 1.0 ? n : 1.0;
  n = n > 0.0 ? n : 0.0;
  return n;
}

std::string script_text(const Json& workspace) {
  const Json script = section(workspace, "script");
  // The first non-empty text wins, so a rewrite takes precedence over the source.
  for (const char* name : {"rewritten_text", "source_text", "copy_source_text"})
    if (auto text = string_of(member(script, name))) return *text;
  throw std::invalid_argument("Workflow requires script.source_text or script.rewritten_text");
}

CreateJobRequest voice_request(const WorkflowRunRecord& run, const Json& workspace, const std::string& script_text) {
  const Json voice = section(workspace, "voice");
  const auto selected = string_of(member(voice, "selected_voice_id"));
  if (!selected) throw std::invalid_argument("Workflow requires voice.selected_voice_id");
  // Defaults: engine index_tts1, emotion natural, speed 1.0, precision fp16; rewriting is off
  // because the text is already chosen.
  Json body{{"project_id", run.project_id},
            {"script_text", script_text},
            {"rewrite_enabled", false},
            {"voice_engine", string_of(member(voice, "engine")).value_or("index_tts1")},
            {"reference_voice_item_id", *selected},
            {"voice_emotion", string_of(member(voice, "emotion")).value_or("natural")},
            {"voice_speed", number_of(member(voice, "speed"), 1.0)},
            {"voice_precision", string_of(member(voice, "precision")).value_or("fp16")}};
  return rec::parse<CreateJobRequest>(body);
}

CreateVideoJobRequest video_request(const WorkflowRunRecord& run, const Json& workspace,
                                    const std::string& voice_job_id) {
  const Json avatar = section(workspace, "avatar");
  const auto selected = string_of(member(avatar, "selected_avatar_id"));
  if (!selected) throw std::invalid_argument("Workflow requires avatar.selected_avatar_id");
  Json body{{"project_id", run.project_id},
            {"source_job_id", voice_job_id},
            {"avatar_item_id", *selected},
            {"avatar_engine", "duix"}};
  return rec::parse<CreateVideoJobRequest>(body);
}

CreateFinalVideoJobRequest final_video_request(const WorkflowRunRecord& run, const Json& workspace,
                                               const std::string& video_job_id, const std::string& script_text) {
  const Json final_video = section(workspace, "final_video");
  Json body{{"project_id", run.project_id},
            {"source_video_job_id", video_job_id},
            {"source_video_artifact_name", "generated_video.mp4"},
            {"script_text", script_text}};
  put_if(body, "background_music_asset_id", string_of(member(final_video, "background_music_asset_id")));
  // Defaults are full voice volume and 0.2 for music, both through volume_of: voice_volume 80
  // becomes 0.8.
  body["voice_volume"] = volume_of(member(final_video, "voice_volume"), 1.0);
  body["bgm_volume"] = volume_of(member(final_video, "bgm_volume"), 0.2);
  // Empty subtitle, effects and pip values become {}, and empty titles become null, so the parser
  // always sees these keys.
  body["subtitle"] = or_if_empty(member(final_video, "subtitle"), Json::object());
  body["subtitle_effects"] = or_if_empty(member(final_video, "subtitle_effects"), Json::object());
  body["title"] = or_if_empty(member(final_video, "title"), nullptr);
  body["top_subtitle"] = or_if_empty(member(final_video, "top_subtitle"), nullptr);
  body["pip"] = or_if_empty(member(final_video, "pip"), Json::object());
  return rec::parse<CreateFinalVideoJobRequest>(body);
}

CreateCoverJobRequest cover_request(const WorkflowRunRecord& run, const Json& workspace,
                                    const std::string& video_job_id) {
  const Json cover = section(workspace, "cover");
  auto main_title = string_of(member(cover, "main_title"));
  // Title falls back from cover.main_title to script.rewrite_work_title, then to a fixed default
  // text.
  if (!main_title) main_title = string_of(member(section(workspace, "script"), "rewrite_work_title"));
  Json body{{"project_id", run.project_id}, {"main_title", main_title.value_or("Tavirel 视频封面")}};
  put_if(body, "sub_title", string_of(member(cover, "sub_title")));
  body["source_video_job_id"] = video_job_id;
  body["source_video_artifact_name"] = "generated_video.mp4";
  // A missing index gives frame 0, 2.7 gives 2 and true gives 1.
  body["source_frame_index"] = truncated(number_of(member(cover, "selected_index"), 0.0));
  return rec::parse<CreateCoverJobRequest>(body);
}

}  // namespace workflow_requests

// ---------------------------------------------------------------------------------------------
// The runner

namespace {

// Stored as the run's error text while a stage waits for the gpu_heavy resource.
constexpr const char* GPU_WAITING_MESSAGE = "等待 GPU 资源";

// Sets a stage's job, keeping the map's order (a new stage goes last).
void set_stage_job(rec::Map<std::string, std::string>& map, const std::string& stage, const std::string& job_id) {
  for (auto& [key, value] : map.entries)
    if (key == stage) {
      value = job_id;
      return;
    }
  // A stage seen for the first time goes last; one already present keeps its place.
  map.entries.emplace_back(stage, job_id);
}
// Stored as the run's error text while a stage waits for the ffmpeg resource.
constexpr const char* FFMPEG_WAITING_MESSAGE = "等待 FFmpeg 资源";

}  // namespace

WorkflowAutoRunner::WorkflowAutoRunner(std::shared_ptr<WorkflowRunService> workflows,
                                       std::shared_ptr<WorkflowJobs> jobs,
                                       std::shared_ptr<WorkflowResourceGovernor> resource_governor,
                                       std::shared_ptr<WorkflowPrewarmer> duix_prewarmer)
    : workflows_(std::move(workflows)),
      jobs_(std::move(jobs)),
      governor_(resource_governor ? std::move(resource_governor) : std::make_shared<WorkflowResourceGovernor>()),
      prewarmer_(std::move(duix_prewarmer)) {}

namespace {

WorkflowRunUpdate running_update(WorkflowStage stage, int progress,
                                 const rec::Map<std::string, std::string>& stage_job_ids,
                                 const std::optional<std::string>& error) {
  WorkflowRunUpdate change;
  change.status = WorkflowRunStatus::running;
  change.current_stage = stage;
  change.progress = progress;
  change.stage_job_ids = stage_job_ids;
  change.error = error;
  return change;
}

}  // namespace

void WorkflowAutoRunner::update(const std::string& workflow_id, WorkflowStage stage, int progress,
                                const StageJobIds& stage_job_ids, const std::optional<std::string>& error) const {
  const Store& store = *workflows_->store();
  WorkflowRunUpdate change = running_update(stage, progress, stage_job_ids, error);
  // The snapshot is neither rewritten nor read back: the index needs only the run's summary.
  constexpr auto summary = Store::RunReadBack::without_snapshot;
  // Writes only over a running run; a missing run is ignored silently.
  auto swap = store.swap_workflow_run(workflow_id, {WorkflowRunStatus::running}, change, summary);
  if (!swap.run) return;
  if (!swap.applied) {
    // A final status stays as it is.
    if (swap.run->status != WorkflowRunStatus::cancelling) return;
    // A cancel came in since the last check: the checkpoint keeps it and its text, and the next
    // check (or the scheduler, after the last stage) ends the run cancelled.
    change.status = WorkflowRunStatus::cancelling;
    change.error = swap.run->error;
    // Conditioned on cancelling, so a run that reached a final status between the two swaps is
    // left alone; unlike a checkpoint, this never throws on a cancel.
    swap = store.swap_workflow_run(workflow_id, {WorkflowRunStatus::cancelling}, change, summary);
    if (!swap.applied) return;
  }
  // Indexed only after a swap that took effect.
  workflows_->index(*swap.run);
}

void WorkflowAutoRunner::checkpoint_unless_cancelling(const std::string& workflow_id, WorkflowStage stage,
                                                      int progress, const StageJobIds& stage_job_ids,
                                                      const std::optional<std::string>& error) const {
  const WorkflowRunUpdate change = running_update(stage, progress, stage_job_ids, error);
  // One store call where a read and a write were: inside a resource's scope it holds the
  // resource up for every run waiting on it.
  auto swap = workflows_->store()->swap_workflow_run(workflow_id, {WorkflowRunStatus::running}, change,
                                                     Store::RunReadBack::without_snapshot);
  // A run deleted mid-flight stops the runner.
  if (!swap.run) throw WorkflowRunNotFoundError(workflow_id);
  if (!swap.applied) {
    const WorkflowRunRecord& run = *swap.run;
    if (run.status == WorkflowRunStatus::cancelling || run.status == WorkflowRunStatus::cancelled)
      throw WorkflowRunCancelledError(run.error && !run.error->empty() ? *run.error : WORKFLOW_CANCELLED_MESSAGE);
    return;  // a final status stays as it is
  }
  workflows_->index(*swap.run);
}

void WorkflowAutoRunner::start_job_with_resource(const std::string& workflow_id, WorkflowStage stage, int progress,
                                                 const StageJobIds& stage_job_ids,
                                                 const WorkflowResourceName& resource,
                                                 const std::string& waiting_message,
                                                 const std::string& job_id) const {
  // The waiting message is recorded before blocking, so the run shows why it stalls; update
  // tolerates a cancel here.
  update(workflow_id, stage, progress, stage_job_ids, waiting_message);
  const auto held = governor_->acquire(resource);
  // A cancel that arrived during the wait throws here, leaving the created job unstarted.
  checkpoint_unless_cancelling(workflow_id, stage, progress, stage_job_ids);
  // Started while the resource is held; held releases it when this returns.
  jobs_->start_job(job_id);
}

bool WorkflowAutoRunner::trigger_duix_prewarm(const std::string& reason) const {
  if (!prewarmer_) return false;
  try {
    return prewarmer_->prewarm(reason);
  } catch (...) {
    // A prewarm only saves time later; its failure never touches the run.
    return false;
  }
}

// Skips preheating when GPU or system memory is known, positive and at or below its low-resource
// threshold: 6000 MB of GPU memory with a threshold of 8000 gives false, while an unknown or zero
// total does not block.
bool WorkflowAutoRunner::should_preheat_duix_during_voice() const {
  if (!prewarmer_) return false;
  const auto settings = prewarmer_->settings();
  if (!settings) return false;
  const auto as_number = [](const std::optional<std::int64_t>& v) -> std::optional<double> {
    if (!v) return std::nullopt;
    return static_cast<double>(*v);
  };
  const auto gpu_total = as_number(settings->primary_gpu_memory_total_mb);
  const auto system_total = as_number(settings->system_memory_total_mb);
  const double gpu_threshold = static_cast<double>(settings->duix_low_resource_gpu_memory_mb);
  const double system_threshold = static_cast<double>(settings->duix_low_resource_system_memory_mb);
  if (gpu_total && *gpu_total > 0 && *gpu_total <= gpu_threshold) return false;
  if (system_total && *system_total > 0 && *system_total <= system_threshold) return false;
  return true;
}

void WorkflowAutoRunner::operator()(const WorkflowRunRecord& run) const {
  namespace rq = workflow_requests;
  const std::string& id = run.workflow_id;
  const Json& workspace = run.workspace_snapshot;
  const std::string script = rq::script_text(workspace);
  // Seeded from the run, so ids that were already stored are kept and overwritten per stage.
  StageJobIds stage_job_ids = run.stage_job_ids;

  // Voice
  checkpoint_unless_cancelling(id, WorkflowStage::voice, 12, stage_job_ids);
  // The prewarm runs only when memory allows; otherwise it waits until the video stage.
  const bool prewarmed_during_voice =
      should_preheat_duix_during_voice() && trigger_duix_prewarm("workflow-voice-overlap");
  // The job is created before the resource wait; only its start waits for the resource.
  const JobRecord voice_job = jobs_->create_job(rq::voice_request(run, workspace, script));
  set_stage_job(stage_job_ids, "voice", voice_job.job_id);
  start_job_with_resource(id, WorkflowStage::voice, 25, stage_job_ids, "gpu_heavy", GPU_WAITING_MESSAGE,
                          voice_job.job_id);

  // Avatar video
  checkpoint_unless_cancelling(id, WorkflowStage::video, 35, stage_job_ids);
  if (!prewarmed_during_voice) trigger_duix_prewarm("workflow-video");
  const JobRecord video_job = jobs_->create_video_job(rq::video_request(run, workspace, voice_job.job_id));
  set_stage_job(stage_job_ids, "video", video_job.job_id);
  start_job_with_resource(id, WorkflowStage::video, 55, stage_job_ids, "gpu_heavy", GPU_WAITING_MESSAGE,
                          video_job.job_id);

  // Final video
  checkpoint_unless_cancelling(id, WorkflowStage::final, 65, stage_job_ids);
  const JobRecord final_job =
      jobs_->create_final_video_job(rq::final_video_request(run, workspace, video_job.job_id, script));
  set_stage_job(stage_job_ids, "final", final_job.job_id);
  start_job_with_resource(id, WorkflowStage::final, 82, stage_job_ids, "ffmpeg", FFMPEG_WAITING_MESSAGE,
                          final_job.job_id);

  // Cover: composed while the job is created, so it is not started after.
  checkpoint_unless_cancelling(id, WorkflowStage::cover, 90, stage_job_ids, std::string(FFMPEG_WAITING_MESSAGE));
  std::string cover_job_id;
  {
    const auto held = governor_->acquire("ffmpeg");
    checkpoint_unless_cancelling(id, WorkflowStage::cover, 90, stage_job_ids);
    cover_job_id = jobs_->create_cover_job(rq::cover_request(run, workspace, video_job.job_id)).job_id;
  }
  set_stage_job(stage_job_ids, "cover", cover_job_id);
  // The closing write uses update rather than a checkpoint, so a late cancel is kept as cancelling
  // instead of being thrown.
  update(id, WorkflowStage::cover, 95, stage_job_ids);
}

}  // namespace tavirel_api

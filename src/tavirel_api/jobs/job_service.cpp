// The job service's construction, reads and life cycle (start, cancel, delete, recovery).
#include "tavirel_api/jobs/job_service.hpp"

#include <algorithm>
#include <system_error>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/config/release_privacy.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/parallel.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/artifacts.hpp"
#include "tavirel_api/jobs/errors.hpp"
#include "tavirel_api/jobs/runner.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"
#include "tavirel_api/jobs/status_files.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"
#include "tavirel_api/voice/voice_engine.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// A stage error was reported by its stage (a "failed" status written), or names a missing
// stage input; anything else left the run without a word.
bool is_reported_run_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StageError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

fs::path resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

// An engine's request file and the prepared reference clip of a run that never finished.
void remove_run_work_files(const fs::path& artifact_dir) {
  std::vector<fs::path> files{artifact_dir / REFERENCE_PROMPT_NAME};
  for (VoiceEngine engine : {VoiceEngine::index_tts2, VoiceEngine::index_tts1, VoiceEngine::cosyvoice3})
    files.push_back(artifact_dir / voice_engine_traits(engine).request_name);
  for (const fs::path& file : files) {
    std::error_code ec;
    fs::remove(file, ec);  // gone already, or not ours to remove: nothing to do
  }
}

}  // namespace

JobService::JobService(std::shared_ptr<const Settings> settings, std::shared_ptr<Store> store, JobServiceParts parts)
    : store_(std::move(store)),
      voice_adapter_(std::move(parts.runner.voice_adapter)),
      subtitle_builder_(std::move(parts.runner.subtitle_builder)),
      preview_builder_(std::move(parts.runner.preview_builder)),
      final_video_composer_(std::move(parts.runner.final_video_composer)),
      voice_workers_(std::move(parts.runner.voice_workers)),
      preview_frame_extractor_(std::move(parts.preview_frame_extractor)),
      cover_image_composer_(std::move(parts.cover_image_composer)) {
  rewriter_.set(std::move(parts.runner.rewriter));
  avatar_adapter_.set(std::move(parts.runner.avatar_adapter));
  project_service_.set(parts.project_service ? std::move(parts.project_service)
                                             : std::make_shared<ProjectService>(settings));
  settings_.set(std::move(settings));
}

// ---------------------------------------------------------------------------------------------
// Reads

std::vector<JobRecord> JobService::list_jobs() const {
  std::vector<JobRecord> jobs = store_->list_jobs();
  for_each_chunk(jobs.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) jobs[i] = with_live_status(std::move(jobs[i]));
  });
  return jobs;
}

void JobService::list_jobs_in_batches(const std::function<void(std::size_t bound)>& start,
                                      const std::function<void(std::vector<JobRecord>)>& batch) const {
  // A few megabytes of requests at a time: lists of huge scripts never sit in memory twice.
  constexpr std::size_t BATCH_BYTES = 4u << 20;
  start(store_->job_list_text_bytes());
  store_->list_jobs_in_batches(BATCH_BYTES, [&](std::vector<JobRecord> jobs) {
    for_each_chunk(jobs.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) jobs[i] = with_live_status(std::move(jobs[i]));
    });
    batch(std::move(jobs));
  });
}

JobRecord JobService::get_job(const std::string& job_id) const {
  auto row = store_->get_job(job_id);
  if (!row) throw JobNotFoundError(job_id);
  return with_live_status(std::move(*row));
}

JobRecord JobService::with_live_status(JobRecord job) const {
  const auto status = read_status_record(status_path(job.job_dir));
  // Rows written before start and finish times were kept lack them; a finished job shows them.
  const bool finished = job.status == JobStatus::failed || job.status == JobStatus::succeeded;
  if (finished && !(job.started_at && job.finished_at)) {
    if (!job.started_at) job.started_at = job.created_at;
    if (!job.finished_at) job.finished_at = status ? status->updated_at : job.updated_at;
  }
  if (status) {
    job.progress = static_cast<int>(std::clamp<std::int64_t>(status->progress, 0, 100));
    job.status_message = status->message;
  } else {
    job.progress = default_progress_for_status(job.status);
    job.status_message.reset();
  }
  return job;
}

JobStatusRecord JobService::read_status(const std::string& job_id) const {
  const JobRecord job = get_job(job_id);
  return read_status_record_strict(status_path(job.job_dir));
}

JobLogRecord JobService::read_log(const std::string& job_id) const {
  const JobRecord job = get_job(job_id);
  const fs::path path = run_log_path(job.job_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return JobLogRecord{""};
  std::string log = text::normalize_line_ends(text::sanitize_utf8(read_file(path)));
  if (settings()->release_privacy) log = sanitize_release_text(log);
  return JobLogRecord{std::move(log)};
}

std::vector<ArtifactRecord> JobService::list_artifacts(const std::string& job_id) const {
  return list_artifact_files(get_job(job_id));
}

// ---------------------------------------------------------------------------------------------
// Status changes

std::optional<std::string> JobService::output_type_for_job(const JobRecord& job) {
  const fs::path artifact_dir(job.artifact_dir);
  const fs::path type_dir = artifact_dir.parent_path();
  if (type_dir.parent_path().filename() != "outputs") return std::nullopt;
  return type_dir.filename().string();
}

void JobService::record_project_job(const JobRecord& job, const std::string& output_type) {
  if (!job.project_id || job.project_id->empty()) return;
  project_service()->record_job(*job.project_id, job, output_type);
}

void JobService::update_job_status(const std::string& job_id, JobStatus status,
                                   const std::optional<std::string>& error) {
  store_->update_job_status(job_id, status, error);
  const auto row = store_->get_job(job_id);
  if (!row || !row->project_id || row->project_id->empty()) return;
  const auto output_type = output_type_for_job(*row);
  if (!output_type) return;
  project_service()->record_job(*row->project_id, *row, *output_type);
}

void JobService::mark_interrupted_jobs_failed(const std::string& message, bool held) {
  const auto settings = this->settings();
  for (const auto& job : store_->list_jobs()) {
    if (job.status != JobStatus::running) continue;
    // A run of this server still holds it: that run records its own end.
    if (!held && running_.contains(job.job_id)) continue;
    record_interruption(job, message);
    // What the killed run left for its engine: its request files and prepared reference clip.
    if (!settings->debug_artifacts) remove_run_work_files(job.artifact_dir);
  }
}

void JobService::record_interruption(const JobRecord& job, const std::string& message) noexcept {
  // Each write on its own: a folder that is gone must not keep the row "running".
  try {
    update_job_status(job.job_id, JobStatus::failed, message);
  } catch (const std::exception& e) {
    log_error("job " + job.job_id + " could not be marked failed: " + e.what());
  }
  try {
    const auto last = read_status_record(status_path(job.job_dir));
    write_service_status(job.job_dir, "failed", last ? last->progress : 0, message, DateTime::now_utc(), message);
    append_service_log(job.job_dir, "Job interrupted error=" + message);
  } catch (const std::exception& e) {
    log_error("job " + job.job_id + " status could not be written: " + e.what());
  }
}

void JobService::interrupt_runs() { interrupting_.store(true); }

// ---------------------------------------------------------------------------------------------
// Start

JobService::StartedJob JobService::begin_job(const std::string& job_id, bool dry_run) {
  RunningJobs::Claim claim = running_.try_claim(get_job(job_id).job_id);
  if (!claim) throw JobAlreadyRunningError();
  // Read again under the claim: a delete that ended meanwhile has removed the job.
  const JobRecord job = get_job(job_id);
  update_job_status(job.job_id, JobStatus::running);
  return StartedJob(std::move(claim), job, dry_run);
}

JobStatusRecord JobService::run_started(StartedJob& started) {
  const JobRecord& job = started.job();
  if (interrupting()) {
    record_interruption(job, JOBS_INTERRUPTED_MESSAGE);
    throw JobsInterruptedError(JOBS_INTERRUPTED_MESSAGE);
  }
  const LocalRunner runner(settings(),
                           RunnerCollaborators{rewriter_.get(), voice_adapter_, avatar_adapter_.get(), subtitle_builder_,
                                               preview_builder_, final_video_composer_, voice_workers_});
  JobStatusRecord record;
  try {
    record = runner.run(job.job_dir, started.dry_run());
  } catch (...) {
    // A run cut short by the server's stop ends as a restart would have ended it.
    if (interrupting()) {
      record_interruption(job, JOBS_INTERRUPTED_MESSAGE);
      throw JobsInterruptedError(JOBS_INTERRUPTED_MESSAGE);
    }
    const std::exception_ptr error = std::current_exception();
    const std::string text = error_text(error);
    if (!is_reported_run_failure(error)) record_unexpected_failure(job, text);
    update_job_status(job.job_id, JobStatus::failed, text);
    throw;
  }
  update_job_status(job.job_id, record.status, record.error);
  return record;
}

JobStatusRecord JobService::start_job(const std::string& job_id, bool dry_run) {
  StartedJob started = begin_job(job_id, dry_run);
  return run_started(started);
}

void JobService::record_unexpected_failure(const JobRecord& job, const std::string& error) noexcept {
  // Best effort: the folder may be what failed, and the caller's error must not be masked.
  try {
    const auto last = read_status_record(status_path(job.job_dir));
    write_runner_status(job.job_dir, JobStatus::failed, last ? last->progress : 0, "Job failed", error);
    append_runner_log(job.job_dir, "Job failed error=" + error);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------------------------
// Cancel and delete

JobRecord JobService::cancel_queued_job(const std::string& job_id) {
  RunningJobs::Claim claim = running_.try_claim(get_job(job_id).job_id);
  // Read again under the claim: a run that ended meanwhile has changed the row.
  const JobRecord job = get_job(job_id);
  if (!claim || job.status != JobStatus::queued) throw JobNotCancellableError("Only queued jobs can be cancelled");
  const DateTime cancelled_at = DateTime::now_utc();
  store_->update_job_status(job.job_id, JobStatus::failed, std::string(JOB_CANCELLED_MESSAGE));
  write_service_status(job.job_dir, "failed", 0, JOB_CANCELLED_MESSAGE, cancelled_at,
                       std::string(JOB_CANCELLED_MESSAGE));
  append_service_log(job.job_dir, "Job cancelled by user");
  return get_job(job.job_id);
}

void ensure_job_delete_path_is_safe(const Settings& settings, const fs::path& path) {
  for (const fs::path& root : {settings.jobs_dir, settings.outputs_dir, settings.projects_dir})
    if (lies_below(resolved(root), path)) return;
  throw JobNotDeletableError("Unsafe job delete path: " + path.string());
}

void JobService::delete_job(const std::string& job_id) {
  RunningJobs::Claim claim = running_.try_claim(get_job(job_id).job_id);
  const JobRecord job = get_job(job_id);
  if (!claim || job.status == JobStatus::running) throw JobNotDeletableError("Running jobs cannot be deleted");

  // Longest resolved path first, so a folder nested in the other goes before its parent; each
  // path once. Both are checked before anything changes.
  std::vector<fs::path> paths{resolved(job.artifact_dir), resolved(job.job_dir)};
  std::stable_sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return text::length(a.native()) > text::length(b.native());
  });
  if (paths[0] == paths[1]) paths.pop_back();
  const auto settings = this->settings();
  for (const auto& path : paths) ensure_job_delete_path_is_safe(*settings, path);

  if (job.project_id && !job.project_id->empty()) project_service()->delete_job_record(*job.project_id, job.job_id);
  for (const auto& path : paths) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) fs::remove_all(path);
  }
  if (!store_->delete_job(job.job_id)) throw JobNotFoundError(job.job_id);
}

}  // namespace tavirel_api

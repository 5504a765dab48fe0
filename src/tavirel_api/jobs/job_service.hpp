#pragma once
// The job service: the one owner of job rows and job folders. It creates the four kinds of job
// (script to preview, avatar video, final video, cover), starts them on the calling thread,
// reads their live status, log and artifacts, takes frames of their videos, cancels queued
// ones and deletes finished ones.
//
// A job's state is split: the row (status, error, times) and the job folder's "status.json"
// (live progress and message). Reads join the two. This server runs a job at most once at a
// time; cancellation and deletion wait for no run and refuse a job that is running here.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavirel_api/core/slot.hpp"
#include "tavirel_api/final_video/preview.hpp"
#include "tavirel_api/jobs/job_document.hpp"
#include "tavirel_api/jobs/job_locks.hpp"
#include "tavirel_api/jobs/runner.hpp"
#include "tavirel_api/jobs/stages/avatar_stage.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/jobs/stages/subtitle_stage.hpp"
#include "tavirel_api/jobs/stages/text_generator.hpp"
#include "tavirel_api/models/artifacts.hpp"
#include "tavirel_api/models/final_video.hpp"
#include "tavirel_api/models/jobs.hpp"

namespace tavirel_api {

struct Settings;
class Store;
class ProjectService;

// Collaborators beyond settings and store; an empty one gets its default where it is needed
// (the project service once, here; the others per call, see jobs/defaults).
struct JobServiceParts {
  RunnerCollaborators runner;  // handed to every run
  std::shared_ptr<FrameExtractor> preview_frame_extractor;
  std::shared_ptr<CoverComposer> cover_image_composer;
  std::shared_ptr<ProjectService> project_service;
};

// A frame image read while its job's frames were held still.
struct FrameImage {
  std::string file_name;
  std::string bytes;
};

inline constexpr const char* JOB_CANCELLED_MESSAGE = "用户已取消排队任务";
inline constexpr const char* JOBS_INTERRUPTED_MESSAGE = "API 重启导致任务中断，请重新提交";

class JobService {
 public:
  // Creates nothing on disk and touches no row.
  JobService(std::shared_ptr<const Settings> settings, std::shared_ptr<Store> store, JobServiceParts parts = {});

  // ---- creation
  JobRecord create_job(const CreateJobRequest& request);
  JobRecord create_final_video_job(const CreateFinalVideoJobRequest& request);
  JobRecord create_video_job(const CreateVideoJobRequest& request);
  // Renders the cover at once; the job comes back succeeded, or the render's error is thrown
  // after the job was marked failed with it.
  JobRecord create_cover_job(const CreateCoverJobRequest& request);

  // ---- reads: rows with their live progress and status message
  std::vector<JobRecord> list_jobs() const;  // newest created first
  // The same, a batch at a time (see Store::list_jobs_in_batches), with `bound` first: a bound
  // for the bytes of the list's answer.
  void list_jobs_in_batches(const std::function<void(std::size_t bound)>& start,
                            const std::function<void(std::vector<JobRecord>)>& batch) const;
  JobRecord get_job(const std::string& job_id) const;
  JobStatusRecord read_status(const std::string& job_id) const;
  JobLogRecord read_log(const std::string& job_id) const;
  std::vector<ArtifactRecord> list_artifacts(const std::string& job_id) const;

  // ---- life cycle
  // Fails every job left running that no run of this server holds: its row, status document
  // and project entries read "failed" with `message`, and its engine work files go.
  // With `held`, also the jobs a run of this server holds (it will never record its end: the
  // process is going).
  void mark_interrupted_jobs_failed(const std::string& message, bool held = false);

  // A job's run, begun: the job is claimed by this server and marked running; its pipeline runs
  // when it is handed to run_started, on whatever thread that is.
  class StartedJob {
   public:
    StartedJob(RunningJobs::Claim claim, JobRecord job, bool dry_run)
        : claim_(std::move(claim)), job_(std::move(job)), dry_run_(dry_run) {}
    const JobRecord& job() const { return job_; }
    bool dry_run() const { return dry_run_; }

   private:
    RunningJobs::Claim claim_;
    JobRecord job_;
    bool dry_run_;
  };
  // JobNotFoundError, also when the job is deleted while it is claimed; JobAlreadyRunningError.
  StartedJob begin_job(const std::string& job_id, bool dry_run = true);
  // Runs the begun job's pipeline (or a dry run) to its end on this thread. Every error of the
  // run marks the job failed with the error's text before it is thrown on; once runs are
  // interrupted, the job fails as interrupted and JobsInterruptedError is thrown.
  JobStatusRecord run_started(StartedJob& started);
  JobStatusRecord start_job(const std::string& job_id, bool dry_run = true);
  // The server stops: runs that end from now on (and begun ones not yet run) fail as
  // interrupted by the stop, as they would have by a restart.
  void interrupt_runs();
  bool interrupting() const { return interrupting_.load(); }
  JobRecord cancel_queued_job(const std::string& job_id);
  void delete_job(const std::string& job_id);

  // ---- frames of a job's video; extractions of one job run one at a time
  VideoPreviewFrameResult create_video_preview_frame(
      const std::string& job_id, const std::string& artifact_name = DEFAULT_SOURCE_VIDEO_ARTIFACT_NAME);
  std::vector<VideoPreviewFrameResult> create_video_cover_frames(
      const std::string& job_id, const std::string& artifact_name = DEFAULT_SOURCE_VIDEO_ARTIFACT_NAME,
      std::int64_t count = 4, const std::optional<std::string>& refresh_nonce = std::nullopt);
  // Extracts and reads the file before another request can replace it.
  FrameImage read_video_preview_frame(const std::string& job_id, const std::string& artifact_name);
  // None when `frame_index` lies outside the four cover frames.
  std::optional<FrameImage> read_video_cover_frame(const std::string& job_id, const std::string& artifact_name,
                                                   std::int64_t frame_index,
                                                   const std::optional<std::string>& refresh_nonce);

  // ---- collaborators a settings change replaces
  std::shared_ptr<const Settings> settings() const { return settings_.get(); }
  void set_settings(std::shared_ptr<const Settings> settings) { settings_.set(std::move(settings)); }
  std::shared_ptr<ProjectService> project_service() const { return project_service_.get(); }
  void set_project_service(std::shared_ptr<ProjectService> service) { project_service_.set(std::move(service)); }
  std::shared_ptr<TextGenerator> rewriter() const { return rewriter_.get(); }
  void set_rewriter(std::shared_ptr<TextGenerator> rewriter) { rewriter_.set(std::move(rewriter)); }
  std::shared_ptr<AvatarAdapter> avatar_adapter() const { return avatar_adapter_.get(); }
  void set_avatar_adapter(std::shared_ptr<AvatarAdapter> adapter) { avatar_adapter_.set(std::move(adapter)); }
  std::shared_ptr<FrameExtractor> preview_frame_extractor() const { return preview_frame_extractor_; }

  // The output type a project job was created with ("voice", "video", "final", "cover"), read
  // from its artifact folder "<project>/outputs/<type>/<job_id>"; none for a job of no project.
  static std::optional<std::string> output_type_for_job(const JobRecord& job);

 private:
  JobRecord new_job_record(Json request_payload, const std::string& output_type,
                           const std::optional<std::string>& project_id = std::nullopt,
                           JobStatus status = JobStatus::queued);
  void record_project_job(const JobRecord& job, const std::string& output_type);
  // The new job's document, its queued status and first log line, its row and its project index.
  // A creation that fails on the way removes what it made (discard_new_job) and throws on.
  void enter_queued_job(const JobRecord& job, const std::function<JobDocument()>& document,
                        const std::string& status_message, const std::string& log_message,
                        const std::string& output_type);
  void discard_new_job(const JobRecord& job) noexcept;
  // The job a final video or cover is taken from: SourceVideoJobNotFoundError when there is none.
  JobRecord get_source_video_job(const std::string& job_id) const;
  // The row's new status, then the job's entries in its project's indexes.
  void update_job_status(const std::string& job_id, JobStatus status,
                         const std::optional<std::string>& error = std::nullopt);
  // The row with its live progress and message, and the start and finish times older rows lack.
  JobRecord with_live_status(JobRecord job) const;
  // After a run failed with an error no stage reports: "failed" in the status document too.
  void record_unexpected_failure(const JobRecord& job, const std::string& error) noexcept;
  // The job failed with `message` in its row, status document, log and project entries.
  void record_interruption(const JobRecord& job, const std::string& message) noexcept;

  void hydrate_voice_reference(Json& request_payload) const;
  SourceSubtitleTimeline resolve_source_subtitle_timeline(const JobRecord& source_job) const;
  Json resolve_final_video_pip_settings(const CreateFinalVideoJobRequest& request) const;

  std::shared_ptr<FrameExtractor> frame_extractor() const;
  // The caller holds the job's frame lock.
  std::vector<VideoPreviewFrameResult> extract_cover_frames(const JobRecord& job, const std::string& artifact_name,
                                                            std::int64_t count,
                                                            const std::optional<std::string>& refresh_nonce);

  Slot<const Settings> settings_;
  std::shared_ptr<Store> store_;
  Slot<TextGenerator> rewriter_;
  std::shared_ptr<VoiceAdapter> voice_adapter_;
  Slot<AvatarAdapter> avatar_adapter_;
  std::shared_ptr<SubtitleBuilder> subtitle_builder_;
  std::shared_ptr<PreviewBuilder> preview_builder_;
  std::shared_ptr<FinalVideoComposer> final_video_composer_;
  std::shared_ptr<VoiceWorkerPool> voice_workers_;
  std::shared_ptr<FrameExtractor> preview_frame_extractor_;
  std::shared_ptr<CoverComposer> cover_image_composer_;
  Slot<ProjectService> project_service_;
  RunningJobs running_;
  std::atomic<bool> interrupting_{false};
  KeyedMutex frame_locks_;
};

// ---------------------------------------------------------------------------------------------
// Module functions

// The first of "prompt_text", "transcript_text" and "reference_prompt_text" of a metadata object
// that holds a non-blank text, trimmed.
std::optional<std::string> voice_prompt_text_from_metadata(const Json& metadata);

// A temporary asset's resolved file and the type folder it was found in, trying the types in
// order; none for an unsafe id or no file.
std::optional<std::pair<std::filesystem::path, std::string>> find_temporary_asset(
    const std::filesystem::path& jobs_dir, const std::string& temp_asset_id,
    std::initializer_list<const char*> allowed_asset_types);

// Passes when the (resolved) path lies strictly inside the jobs, outputs or projects folder;
// otherwise JobNotDeletableError "Unsafe job delete path: <path>".
void ensure_job_delete_path_is_safe(const Settings& settings, const std::filesystem::path& path);

// A name of exactly one file directly in a folder: not empty, ".", ".." or a path.
bool is_single_file_name(const std::string& name);

}  // namespace tavirel_api

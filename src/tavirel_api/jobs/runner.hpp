#pragma once
// The job pipeline runner: carries one job folder through its pipeline on the calling thread.
// It reads "job.json", builds the context every stage receives, and either performs a dry run
// or runs the stages of the job's mode, writing "status.json" and the run log as it goes. It
// never touches the job's row: the job service does, from what `run` returns or throws.
#include <filesystem>
#include <memory>
#include <string>

#include "tavirel_api/core/record.hpp"
#include "tavirel_api/jobs/stages/avatar_stage.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"
#include "tavirel_api/jobs/stages/preview_stage.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/jobs/stages/subtitle_stage.hpp"
#include "tavirel_api/jobs/stages/text_generator.hpp"
#include "tavirel_api/jobs/stages/voice_stage.hpp"
#include "tavirel_api/models/jobs.hpp"

namespace tavirel_api {

struct Settings;
class VoiceWorkerPool;

// Body of POST /api/jobs/{job_id}/start: only an explicit false runs the pipeline.
struct StartJobRequest {
  bool dry_run = true;
  static const rec::Schema<StartJobRequest>& schema();
};

// A stage whose collaborator is empty builds the standard one for that call (jobs/defaults).
struct RunnerCollaborators {
  std::shared_ptr<TextGenerator> rewriter;
  std::shared_ptr<VoiceAdapter> voice_adapter;
  std::shared_ptr<AvatarAdapter> avatar_adapter;
  std::shared_ptr<SubtitleBuilder> subtitle_builder;
  std::shared_ptr<PreviewBuilder> preview_builder;
  std::shared_ptr<FinalVideoComposer> final_video_composer;
  // The engines' long-lived workers, shared by the voice adapters the runner builds.
  std::shared_ptr<VoiceWorkerPool> voice_workers;
};

class LocalRunner {
 public:
  LocalRunner(std::shared_ptr<const Settings> settings, RunnerCollaborators collaborators = {});

  // The status record of the run's last write. A stage that meets its engine's expected error
  // writes "failed" first, then throws; every other error leaves the last "running" write.
  JobStatusRecord run(const std::filesystem::path& job_dir, bool dry_run = true) const;

 private:
  struct Run;  // one run's context and writers

  JobStatusRecord run_dry(const Run& run) const;
  JobStatusRecord run_pipeline(const Run& run) const;
  std::string run_rewrite_stage(const Run& run) const;
  JobStatusRecord run_audio_stage(const Run& run, const std::string& text_for_voice) const;
  VoiceGenerationResult synthesize_voice(const Run& run, VoiceEngine engine, const std::string& text) const;
  SubtitleGenerationResult run_subtitle_stage(const Run& run, const std::string& text_for_voice,
                                              const VoiceGenerationResult& voice_result) const;
  PreviewGenerationResult run_preview_stage(const Run& run, const VoiceGenerationResult& voice_result,
                                            const SubtitleGenerationResult& subtitle_result) const;
  JobStatusRecord run_avatar_video_stage(const Run& run) const;
  JobStatusRecord run_final_video_stage(const Run& run) const;

  std::shared_ptr<const Settings> settings_;
  RunnerCollaborators collaborators_;
};

// The voice file an avatar render speaks from a voice job's artifact folder: the lip-sync copy,
// else the full voice; RunnerUnavailableError when neither exists.
std::filesystem::path resolve_source_audio_path(const std::filesystem::path& source_artifact_dir);

}  // namespace tavirel_api

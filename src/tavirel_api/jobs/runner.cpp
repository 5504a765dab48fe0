/*
 * Runs one job folder to its end on the calling thread. run reads the job document once and builds
 * a RunnerContext whose reporter writes "running" status and log lines; it then takes the dry run
 * or the pipeline. The pipeline picks by document kind: final video, avatar video, or the script
 * path of rewrite, audio, optional subtitle and optional preview. Each stage writes its own
 * progress, and on the collaborator errors it knows it records "failed" through Run::failed before
 * rethrowing; avatar and final video errors leave as RunnerUnavailableError with the original
 * nested. A collaborator left empty in RunnerCollaborators is made from the defaults on each call.
 */
#include "tavirel_api/jobs/runner.hpp"

#include <system_error>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/defaults.hpp"
#include "tavirel_api/jobs/errors.hpp"
#include "tavirel_api/jobs/manifest.hpp"
#include "tavirel_api/jobs/payload.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"
#include "tavirel_api/jobs/status_files.hpp"
#include "tavirel_api/models/artifacts.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

const rec::Schema<StartJobRequest>& StartJobRequest::schema() {
  using R = StartJobRequest;
  // Only dry_run is mapped, so a start request carries no other option to the run.
  static const auto s = rec::Schema<R>("StartJobRequest", [](auto& s) { s.field("dry_run", &R::dry_run); });
  return s;
}

// Binds the context to its job folder so every stage writes status and log lines to the same place
// through these helpers.
struct LocalRunner::Run {
  RunnerContext context;

  JobStatusRecord status(JobStatus status, std::int64_t progress, const std::string& message,
                         const std::optional<std::string>& error = std::nullopt) const {
    // The written record is returned so a stage's last status call is also the run's answer.
    return write_runner_status(context.job_dir, status, progress, message, error);
  }
  void log(std::string_view message) const { append_runner_log(context.job_dir, message); }
  // The log line and the "failed" status a stage writes before its error leaves it.
  void failed(const std::string& log_prefix, std::int64_t progress, const std::string& message,
              const std::exception& error) const {
    // The log line comes first, then the status carries the error text as its error; the caller
    // still has to rethrow.
    log(log_prefix + error.what());
    status(JobStatus::failed, progress, message, std::string(error.what()));
  }
};

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// What a dry run plans: the document's pipeline as written, null when it has none.
Json planned_pipeline(const JobDocument& job) {
  // Document kinds whose pipeline is optional give null when it is absent; the requires check is
  // decided at compile time per alternative, and the others serialize their pipeline as it is.
  return std::visit(
      [](const auto& document) -> Json {
        if constexpr (requires { document.pipeline.has_value(); })
          return document.pipeline ? rec::to_json(*document.pipeline) : Json(nullptr);
        else
          return rec::to_json(document.pipeline);
      },
      job);
}

}  // namespace

LocalRunner::LocalRunner(std::shared_ptr<const Settings> settings, RunnerCollaborators collaborators)
    : settings_(std::move(settings)), collaborators_(std::move(collaborators)) {}

JobStatusRecord LocalRunner::run(const fs::path& job_dir, bool dry_run) const {
  // The reporter copies job_dir, so it stays valid as long as the context holds it; each report
  // rewrites the running status, and a log line is appended only for a non-empty message.
  ProgressReporter reporter = [job_dir](int progress, const std::string& message,
                                        const std::optional<std::string>& log_message) {
    write_runner_status(job_dir, JobStatus::running, progress, message);
    if (log_message && !log_message->empty()) append_runner_log(job_dir, *log_message);
  };
  // The request is read once and shared as const, so every stage sees the same document for the
  // whole run.
  const Run run{RunnerContext{job_dir, std::make_shared<const Json>(read_json_file(job_dir / JOB_DOCUMENT_NAME)),
                              std::move(reporter)}};
  // The artifact folder is made before either path runs, so no stage has to create it;
  // create_directories leaves an existing folder as it is.
  fs::create_directories(run.context.artifact_dir);
  return dry_run ? run_dry(run) : run_pipeline(run);
}

JobStatusRecord LocalRunner::run_dry(const Run& run) const {
  const RunnerContext& context = run.context;
  run.log("Runner started dry_run=True");
  run.status(JobStatus::running, 20, "Dry-run started");
  const fs::path result_path = context.artifact_dir / "dry_run_result.txt";
  // The dry run's only artifact is this fixed text, and the report lists it as the single output.
  payload::write_text_file(result_path, "Tavirel dry-run completed.\n");
  Json report = Json::object();
  report["job_id"] = context.job_id;
  report["dry_run"] = true;
  // The dry run runs no stage; it only records the pipeline the document would have run.
  report["planned_pipeline"] = planned_pipeline(*context.job);
  report["outputs"] = Json::array({artifact_entry(result_path, "text")});
  report["updated_at"] = utc_now_iso();
  payload::write_document(context.artifact_dir / "runner_report.json", report);
  run.log("Dry-run artifact written");
  return run.status(JobStatus::succeeded, 100, "Dry-run completed");
}

JobStatusRecord LocalRunner::run_pipeline(const Run& run) const {
  if (std::holds_alternative<FinalVideoJobDocument>(*run.context.job)) return run_final_video_stage(run);
  if (std::holds_alternative<AvatarVideoJobDocument>(*run.context.job)) return run_avatar_video_stage(run);
  // Any other mode runs the stages of a script job.
  const ScriptJobDocument& job = run.context.script_job();
  std::string text_for_voice;
  // Rewriting runs when the pipeline is absent or asks for it; otherwise the submitted script text
  // is voiced as is, and a missing inputs or script_text throws through require.
  if (!job.pipeline || job.pipeline->rewrite_enabled) {
    text_for_voice = run_rewrite_stage(run);
  } else {
    text_for_voice = require(require(job.inputs, "inputs").script_text, "inputs.script_text");
    run.log("Rewrite stage skipped");
  }
  return run_audio_stage(run, text_for_voice);
}

// ---------------------------------------------------------------------------------------------
// Script to preview

std::string LocalRunner::run_rewrite_stage(const Run& run) const {
  const RunnerContext& context = run.context;
  const ScriptJobDocument& job = context.script_job();
  const std::string script = require(require(job.inputs, "inputs").script_text, "inputs.script_text");
  const std::string voice_engine = require(job.pipeline, "pipeline").voice_engine.text;
  // The log names the provider from settings, while the report below records the provider the
  // result returns.
  run.log("Rewrite stage started provider=" + std::string(rec::to_text(settings_->rewrite_provider)));
  run.status(JobStatus::running, 20, "Rewrite started");

  RewriteResponse result;
  // Only provider configuration and request errors write "failed" here; any other error leaves the
  // status at "running" 20 for the caller's failure handling.
  try {
    auto rewriter = collaborators_.rewriter ? collaborators_.rewriter : make_default_rewriter(settings_);
    result = rewriter->rewrite_script(script);
  } catch (const ProviderConfigurationError& e) {
    run.failed("Rewrite stage failed error=", 20, "Rewrite failed", e);
    throw;
  } catch (const ProviderRequestError& e) {
    run.failed("Rewrite stage failed error=", 20, "Rewrite failed", e);
    throw;
  }

  const fs::path rewritten_path = context.artifact_dir / "rewritten_script.txt";
  payload::write_text_file(rewritten_path, result.rewritten_text);
  Json report = Json::object();
  report["job_id"] = context.job_id;
  report["stage"] = "rewrite";
  report["provider"] = std::string(rec::to_text(result.provider));
  report["request_id"] = optional_text(result.request_id);
  report["session_id"] = optional_text(result.session_id);
  report["usage"] = result.usage;
  // Both lengths are measured with text::length on the result's texts.
  report["source_length"] = text::length(result.source_text);
  report["rewritten_length"] = text::length(result.rewritten_text);
  report["artifacts"] = Json::array({artifact_entry(rewritten_path, "text")});
  // The voice engine's text is recorded as the next stage the rewrite feeds.
  report["planned_next_stage"] = voice_engine;
  report["updated_at"] = utc_now_iso();
  payload::write_document(context.artifact_dir / "rewrite_report.json", report);
  run.log("Rewrite artifact written");
  return result.rewritten_text;
}

JobStatusRecord LocalRunner::run_audio_stage(const Run& run, const std::string& text_for_voice) const {
  // Progress runs 30 at audio start, 70 once audio is done, 80 for subtitles, 90 for the preview
  // and 100 at the end; an audio failure is recorded at 60.
  const ScriptJobPipeline& pipeline = require(run.context.script_job().pipeline, "pipeline");
  run.log("Audio stage started engine=" + pipeline.voice_engine.text);
  run.status(JobStatus::running, 30, "Audio synthesis started");

  VoiceGenerationResult voice_result;
  try {
    voice_result = synthesize_voice(run, pipeline.voice_engine.engine, text_for_voice);
  } catch (const VoiceEngineUnavailableError& e) {
    run.failed("Audio stage failed error=", 60, "Audio failed", e);
    throw;
  } catch (const VoiceEngineExecutionError& e) {
    run.failed("Audio stage failed error=", 60, "Audio failed", e);
    throw;
  }
  run.status(JobStatus::running, 70, "Audio synthesis completed");
  run.log("Audio artifact written path=" + voice_result.audio_path);

  std::optional<SubtitleGenerationResult> subtitle_result;
  if (pipeline.subtitle_enabled) {
    subtitle_result = run_subtitle_stage(run, text_for_voice, voice_result);
  } else {
    run.log("Subtitle stage skipped");
  }

  if (pipeline.preview_enabled) {
    // A preview without subtitles is refused only here, after audio is already written, and this
    // stage writes no "failed" status for it.
    if (!subtitle_result) throw RunnerUnavailableError("Preview stage requires subtitle output");
    const PreviewGenerationResult preview_result = run_preview_stage(run, voice_result, *subtitle_result);
    // The manifest is written only when the preview ran, and only after it, since it lists the
    // preview's files.
    const fs::path manifest_path =
        PreviewManifestWriter().write(run.context, voice_result, *subtitle_result, preview_result);
    run.log("Manifest artifact written path=" + manifest_path.string());
  } else {
    run.log("Preview stage skipped");
  }
  return run.status(JobStatus::succeeded, 100, "Pipeline completed");
}

VoiceGenerationResult LocalRunner::synthesize_voice(const Run& run, VoiceEngine engine, const std::string& text) const {
  // An injected voice adapter takes precedence and never sees the engine; the default is built per
  // call from the pipeline's engine and the shared worker pool.
  if (collaborators_.voice_adapter) return collaborators_.voice_adapter->synthesize(run.context, text);
  return make_default_voice_adapter(settings_, engine, collaborators_.voice_workers)->synthesize(run.context, text);
}

SubtitleGenerationResult LocalRunner::run_subtitle_stage(const Run& run, const std::string& text_for_voice,
                                                         const VoiceGenerationResult& voice_result) const {
  run.log("Subtitle stage started");
  run.status(JobStatus::running, 80, "Subtitle started");
  // Errors from the subtitle builder are not caught here, so this stage writes no "failed" status
  // for them.
  auto builder =
      collaborators_.subtitle_builder ? collaborators_.subtitle_builder : make_default_subtitle_builder(settings_);
  SubtitleGenerationResult result = builder->build(run.context, text_for_voice, voice_result);
  run.log("Subtitle artifact written path=" + result.subtitle_path().string());
  return result;
}

PreviewGenerationResult LocalRunner::run_preview_stage(const Run& run, const VoiceGenerationResult& voice_result,
                                                       const SubtitleGenerationResult& subtitle_result) const {
  run.log("Preview stage started");
  run.status(JobStatus::running, 90, "Preview started");
  PreviewGenerationResult result;
  try {
    auto builder =
        collaborators_.preview_builder ? collaborators_.preview_builder : make_default_preview_builder(settings_);
    // The preview is built from the audio file and the subtitle file the builder reports, with the
    // voice's duration when it has one.
    result = builder->build(run.context, voice_result.audio_path, subtitle_result.subtitle_path(),
                            voice_result.duration_seconds);
  } catch (const PreviewConfigurationError& e) {
    run.failed("Preview stage failed error=", 90, "Preview failed", e);
    throw;
  } catch (const PreviewGenerationError& e) {
    run.failed("Preview stage failed error=", 90, "Preview failed", e);
    throw;
  }
  run.log("Preview artifact written path=" + result.preview_path.string());
  return result;
}

// ---------------------------------------------------------------------------------------------
// Avatar video

fs::path resolve_source_audio_path(const fs::path& source_artifact_dir) {
  // The lip audio is tried first, then the plain voice file; with neither, the run stops before
  // anything is rendered.
  for (const char* name : {"generated_voice_lip16k.wav", "generated_voice.wav"}) {
    const fs::path candidate = source_artifact_dir / name;
    if (path_exists(candidate)) return candidate;
  }
  throw RunnerUnavailableError("Source audio artifact does not exist: " + source_artifact_dir.string());
}

JobStatusRecord LocalRunner::run_avatar_video_stage(const Run& run) const {
  const RunnerContext& context = run.context;
  const AvatarVideoJobDocument& job = context.avatar_video_job();
  const std::string engine = require(require(job.pipeline, "pipeline").avatar_engine, "pipeline.avatar_engine");
  const AvatarVideoJobInputs& inputs = require(job.inputs, "inputs");
  // Only the engine named "duix" renders through the avatar adapter; every other engine passes its
  // source through as a copy.
  const bool duix = engine == "duix";

  // The source media, resolved before anything is written.
  std::optional<fs::path> source_audio;
  std::optional<fs::path> source_preview;
  // A source artifact folder takes precedence over an uploaded audio asset; with it, duix needs
  // audio and other engines need "preview.mp4" or else "generated_video.mp4".
  if (inputs.source_artifact_dir && !inputs.source_artifact_dir->empty()) {
    const fs::path dir = *inputs.source_artifact_dir;
    if (duix) {
      source_audio = resolve_source_audio_path(dir);
    } else {
      for (const char* name : {"preview.mp4", "generated_video.mp4"}) {
        if (path_exists(dir / name)) {
          source_preview = dir / name;
          break;
        }
      }
      if (!source_preview)
        throw RunnerUnavailableError("Source video preview artifact does not exist: " + dir.string());
    }
  } else if (inputs.source_audio_asset_path && !inputs.source_audio_asset_path->empty()) {
    const fs::path path = *inputs.source_audio_asset_path;
    if (!path_exists(path)) throw RunnerUnavailableError("Source audio asset file does not exist: " + path.string());
    source_audio = path;
  }

  run.log("Video stage started engine=" + engine);
  run.status(JobStatus::running, 25, "Video render started");
  fs::path output_path = context.artifact_dir / "generated_video.mp4";
  Json render_report = nullptr;
  if (duix) {
    // Duix without any source audio fails after the running status at 25 was written, with no
    // "failed" status from this stage.
    if (!source_audio) throw RunnerUnavailableError("Duix video render requires source audio");
    const fs::path avatar_video_path = require(inputs.avatar_asset_path, "inputs.avatar_asset_path");
    DuixAvatarRenderResult result;
    try {
      auto adapter =
          collaborators_.avatar_adapter ? collaborators_.avatar_adapter : make_default_avatar_adapter(settings_);
      result = adapter->render(context, *source_audio, avatar_video_path);
    } catch (const DuixAvatarUnavailableError& e) {
      run.failed("Video stage failed error=", 40, "Video render failed", e);
      // The adapter error is kept as the nested exception while the stage reports a
      // RunnerUnavailableError with the same text.
      throw RunnerUnavailableError(e.what(), std::current_exception());
    } catch (const DuixAvatarExecutionError& e) {
      run.failed("Video stage failed error=", 40, "Video render failed", e);
      throw RunnerUnavailableError(e.what(), std::current_exception());
    }
    // The adapter chooses where the video lands, so the artifact path comes from its result, not
    // from the default name.
    output_path = result.video_path;
    render_report = result.report;
  } else if (source_preview || source_audio) {
    // Engines other than the digital human pass their source through.
    fs::copy_file(source_preview ? *source_preview : *source_audio, output_path, fs::copy_options::overwrite_existing);
  }

  Json report = Json::object();
  report["job_id"] = context.job_id;
  report["stage"] = "video";
  report["mode"] = "avatar_video_preview";
  report["engine"] = engine;
  report["source_job_id"] = optional_text(inputs.source_job_id);
  report["source_preview_path"] = source_preview ? Json(source_preview->string()) : Json(nullptr);
  report["source_audio_asset_id"] = optional_text(inputs.source_audio_asset_id);
  report["source_audio_asset_path"] = source_audio ? Json(source_audio->string()) : Json(nullptr);
  report["avatar_item_id"] = require(inputs.avatar_item_id, "inputs.avatar_item_id");
  report["avatar_asset_path"] = require(inputs.avatar_asset_path, "inputs.avatar_asset_path");
  // job.pipeline is known to be present here because require on it already passed when the engine
  // was read.
  report["adapter"] = require(job.pipeline->preview_adapter, "pipeline.preview_adapter");
  // The render report is kept only for duix; for other engines it stays null.
  report["duix"] = duix ? render_report : Json(nullptr);
  report["artifacts"] = Json::array({artifact_entry(output_path, "video")});
  report["updated_at"] = utc_now_iso();
  const fs::path report_path = context.artifact_dir / "video_render_report.json";
  payload::write_document(report_path, report);

  // The 85 status is immediately followed by the final 100, so a reader polling between the two
  // may see either.
  run.status(JobStatus::running, 85, "Video render completed");
  run.log("Video artifact written path=" + output_path.string());
  run.log("Video report written path=" + report_path.string());
  return run.status(JobStatus::succeeded, 100, "Video render completed");
}

// ---------------------------------------------------------------------------------------------
// Final video

JobStatusRecord LocalRunner::run_final_video_stage(const Run& run) const {
  run.log("Final video stage started composer=ffmpeg");
  run.status(JobStatus::running, 20, "Final video composition started");
  FinalVideoCompositionResult result;
  try {
    // The default composer also receives the rewriter collaborator as given, which may be empty.
    auto composer = collaborators_.final_video_composer
                        ? collaborators_.final_video_composer
                        : make_default_final_video_composer(settings_, collaborators_.rewriter);
    result = composer->build(run.context);
  } catch (const FinalVideoConfigurationError& e) {
    run.failed("Final video stage failed error=", 50, "Final video composition failed", e);
    // As in the avatar stage, the composer's error leaves as RunnerUnavailableError with the
    // original nested, after "failed" at 50 was written.
    throw RunnerUnavailableError(e.what(), std::current_exception());
  } catch (const FinalVideoCompositionError& e) {
    run.failed("Final video stage failed error=", 50, "Final video composition failed", e);
    throw RunnerUnavailableError(e.what(), std::current_exception());
  }
  run.log("Final video artifact written path=" + result.video_path.string());
  run.log("Final manifest written path=" + result.manifest_path.string());
  return run.status(JobStatus::succeeded, 100, "Final video composition completed");
}

}  // namespace tavirel_api

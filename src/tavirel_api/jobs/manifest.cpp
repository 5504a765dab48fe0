/*
 * Builds the "manifest.json" of a script-to-preview run from the results its stages return.
 * manifest_artifact turns one produced path into an entry and adds a size only when something
 * exists there. PreviewManifestWriter::write gathers the job's submitted inputs and pipeline, the
 * voice engine, the media shape, every artifact and report, and a fixed list of stages into one
 * document in the artifact folder. The writer runs no stage; its only look at a file is the
 * existence check that decides whether a size is recorded.
 */
#include "tavirel_api/jobs/manifest.hpp"

#include <system_error>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/final_video/preview.hpp"
#include "tavirel_api/jobs/payload.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/jobs/stages/subtitle_stage.hpp"
#include "tavirel_api/models/artifacts.hpp"
#include "tavirel_api/models/jobs.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

Json manifest_artifact(const fs::path& path, const char* artifact_type) {
  // A path with nothing at it passes no size, so artifact_size is only ever asked about a path
  // that exists; the entry is still made, with name, type and path.
  const std::optional<std::int64_t> size = path_exists(path) ? std::optional(artifact_size(path)) : std::nullopt;
  return artifact_entry(path, artifact_type, size, ArtifactEntryOrder::name_type_path);
}

fs::path PreviewManifestWriter::write(const RunnerContext& context, const VoiceGenerationResult& voice_result,
                                      const SubtitleGenerationResult& subtitle_result,
                                      const PreviewGenerationResult& preview_result) const {
  const fs::path manifest_path = context.artifact_dir / "manifest.json";
  const ScriptJobDocument& job = context.script_job();

  Json document = Json::object();
  document["job_id"] = context.job_id;
  document["mode"] = job.mode;
  // A document stored without inputs or pipeline gets an empty object here rather than null, so a
  // reader can always look inside these two members.
  document["inputs"] = job.inputs ? rec::to_json(*job.inputs) : Json::object();
  document["pipeline"] = job.pipeline ? rec::to_json(*job.pipeline) : Json::object();
  document["voice"] = Json{
      {"engine", voice_result.model_key}, {"provider", voice_result.provider}, {"model_id", voice_result.model_id}};
  // The duration is null when the voice result carries none; the preview's width, height and
  // format are fixed values written as they stand, not read from the preview file.
  document["media"] =
      Json{{"duration_seconds", voice_result.duration_seconds ? Json(*voice_result.duration_seconds) : Json(nullptr)},
           {"preview", Json{{"width", 1280}, {"height", 720}, {"format", "mp4"}}}};

  Json artifacts = Json::object();
  // The plain voice file and the lip audio are both typed "audio"; the timeline and the three
  // reports are typed "metadata".
  artifacts["audio"] = manifest_artifact(voice_result.audio_path, "audio");
  artifacts["lip_audio"] = manifest_artifact(voice_result.lip_audio_path, "audio");
  artifacts["subtitle_srt"] = manifest_artifact(subtitle_result.srt_path, "subtitle");
  artifacts["subtitle_ass"] = manifest_artifact(subtitle_result.ass_path, "subtitle");
  artifacts["subtitle_timeline"] = manifest_artifact(subtitle_result.timeline_path, "metadata");
  artifacts["preview"] = manifest_artifact(preview_result.preview_path, "video");
  Json reports = Json::object();
  reports["voice"] = manifest_artifact(voice_result.report_path, "metadata");
  reports["subtitle"] = manifest_artifact(subtitle_result.report_path, "metadata");
  reports["preview"] = manifest_artifact(preview_result.report_path, "metadata");
  artifacts["reports"] = std::move(reports);
  document["artifacts"] = std::move(artifacts);

  Json stages = Json::array();
  // Every stage is written as succeeded because the runner calls write only after the preview
  // stage has returned a result.
  for (const char* stage : {"audio", "subtitle", "preview"})
    stages.push_back(Json{{"name", stage}, {"status", "succeeded"}});
  document["stages"] = std::move(stages);
  document["updated_at"] = utc_now_iso();

  // The manifest is written through write_file_atomic, so a reader sees the old manifest or the
  // new one whole, never a partial file.
  payload::write_document(manifest_path, document);
  return manifest_path;
}

}  // namespace tavirel_api

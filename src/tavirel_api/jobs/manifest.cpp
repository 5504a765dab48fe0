#include "tavirel_api/jobs/manifest.hpp"

#include <system_error>

#include "tavirel_api/adapters/base.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/jobs/payload.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/preview.hpp"
#include "tavirel_api/subtitles/subtitles.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

Json manifest_artifact(const fs::path& path, const char* artifact_type) {
  Json record = Json::object();
  record["name"] = path.filename().string();
  record["type"] = artifact_type;
  record["path"] = path.string();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    const auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    record["size_bytes"] = static_cast<std::int64_t>(ec ? 0 : size);
  }
  return record;
}

fs::path PreviewManifestWriter::write(const RunnerContext& context, const VoiceGenerationResult& voice_result,
                                      const SubtitleGenerationResult& subtitle_result,
                                      const PreviewGenerationResult& preview_result) const {
  const fs::path manifest_path = context.artifact_dir / "manifest.json";
  const Json& job = context.payload();
  const Json* mode = payload::find(job, {"mode"});
  const Json* inputs = payload::find(job, {"inputs"});
  const Json* pipeline = payload::find(job, {"pipeline"});

  Json document = Json::object();
  document["job_id"] = context.job_id;
  document["mode"] = mode ? *mode : Json("script_to_preview");
  document["inputs"] = inputs ? *inputs : Json::object();
  document["pipeline"] = pipeline ? *pipeline : Json::object();
  document["voice"] = Json{
      {"engine", voice_result.model_key}, {"provider", voice_result.provider}, {"model_id", voice_result.model_id}};
  document["media"] =
      Json{{"duration_seconds", voice_result.duration_seconds ? Json(*voice_result.duration_seconds) : Json(nullptr)},
           {"preview", Json{{"width", 1280}, {"height", 720}, {"format", "mp4"}}}};

  Json artifacts = Json::object();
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
  for (const char* stage : {"audio", "subtitle", "preview"})
    stages.push_back(Json{{"name", stage}, {"status", "succeeded"}});
  document["stages"] = std::move(stages);
  document["updated_at"] = utc_now_iso();

  payload::write_document(manifest_path, document);
  return manifest_path;
}

}  // namespace tavirel_api

#include "tavirel_api/jobs/job_document.hpp"

#include "tavirel_api/jobs/payload.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// The members every document shares, in their order around the mode's own.
Json document_head(const JobRecord& job, const char* mode) {
  Json document = Json::object();
  document["job_id"] = job.job_id;
  document["mode"] = mode;
  return document;
}

Json outputs_of(const JobRecord& job) { return Json{{"artifact_dir", job.artifact_dir}}; }

bool non_empty_text(const Json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// Where a final video or a cover was taken from: a video job's artifact, or a temporary upload.
template <class Request>
void add_video_source(Json& inputs, const Request& request, const JobRecord* source_job) {
  if (source_job) {
    inputs["source_video_job_id"] = source_job->job_id;
    inputs["source_video_artifact_name"] =
        request.source_video_artifact_name ? Json(*request.source_video_artifact_name) : Json(nullptr);
  }
  if (request.source_temp_asset_id && !request.source_temp_asset_id->empty())
    inputs["source_temp_asset_id"] = *request.source_temp_asset_id;
}

}  // namespace

Json script_job_document(const JobRecord& job) {
  const Json& request = job.request;
  const Json& script_text = payload::require(request, {"script_text"});
  const Json& rewrite_enabled = payload::require(request, {"rewrite_enabled"});
  const Json& voice_engine = payload::require(request, {"voice_engine"});
  const Json* reference_audio = payload::find(request, {"reference_audio_path"});
  const Json* voice_item = payload::find(request, {"reference_voice_item_id"});
  const Json* prompt_text = payload::find(request, {"voice_prompt_text"});

  Json inputs = Json::object();
  inputs["script_text"] = script_text;
  inputs["reference_audio"] = reference_audio ? *reference_audio : Json(nullptr);
  if (non_empty_text(voice_item)) inputs["reference_voice_item_id"] = *voice_item;
  if (non_empty_text(prompt_text)) inputs["reference_prompt_text"] = *prompt_text;

  Json pipeline = Json::object();
  pipeline["rewrite_enabled"] = rewrite_enabled;
  pipeline["voice_engine"] = voice_engine;
  pipeline["subtitle_enabled"] = true;
  pipeline["preview_enabled"] = true;

  const Json* precision = payload::find(request, {"voice_precision"});
  const Json precision_value = precision ? *precision : Json("fp16");
  Json params = Json::object();
  params["mode"] = "zero_shot";
  params["model_name"] = voice_engine;
  const Json* emotion = payload::find(request, {"voice_emotion"});
  params["emotion"] = emotion ? *emotion : Json("natural");
  const Json* speed = payload::find(request, {"voice_speed"});
  params["speed"] = speed ? *speed : Json(1.0);
  params["precision"] = precision_value;
  params["fp16"] = precision_value == "fp16";
  if (non_empty_text(prompt_text)) params["prompt_text"] = *prompt_text;

  Json document = document_head(job, MODE_SCRIPT_TO_PREVIEW);
  document["inputs"] = std::move(inputs);
  document["pipeline"] = std::move(pipeline);
  document["voice"] = Json{{"engine", voice_engine}, {"params", std::move(params)}};
  document["outputs"] = outputs_of(job);
  return document;
}

Json video_job_document(const JobRecord& job, const JobRecord* source_job, const AssetRecord* source_audio_asset,
                        const LibraryItemRow& avatar_item, const AssetRecord& avatar_asset) {
  const Json& engine = payload::require(job.request, {"avatar_engine"});

  Json inputs = Json::object();
  inputs["avatar_item_id"] = avatar_item.item_id;
  inputs["avatar_asset_id"] = avatar_asset.asset_id;
  inputs["avatar_asset_path"] = avatar_asset.path;
  if (source_job) {
    inputs["source_job_id"] = source_job->job_id;
    inputs["source_artifact_dir"] = source_job->artifact_dir;
  }
  if (source_audio_asset) {
    inputs["source_audio_asset_id"] = source_audio_asset->asset_id;
    inputs["source_audio_asset_path"] = source_audio_asset->path;
  }

  Json pipeline = Json::object();
  pipeline["avatar_enabled"] = true;
  pipeline["avatar_engine"] = engine;
  pipeline["preview_adapter"] = engine;

  Json avatar = Json::object();
  avatar["engine"] = engine;
  avatar["item_id"] = avatar_item.item_id;
  avatar["name"] = avatar_item.name;
  avatar["asset_id"] = avatar_asset.asset_id;
  avatar["asset_type"] = std::string(rec::to_text(avatar_asset.asset_type));
  avatar["asset_path"] = avatar_asset.path;
  avatar["metadata"] = avatar_item.metadata;

  Json document = document_head(job, MODE_AVATAR_VIDEO_PREVIEW);
  document["inputs"] = std::move(inputs);
  document["pipeline"] = std::move(pipeline);
  document["avatar"] = std::move(avatar);
  document["outputs"] = outputs_of(job);
  return document;
}

Json final_video_job_document(const JobRecord& job, const CreateFinalVideoJobRequest& request,
                              const JobRecord* source_job, const fs::path& source_video_path,
                              const AssetRecord* background_music_asset, const Json* pip_settings,
                              const SourceSubtitleTimeline& timeline) {
  const Json pip = pip_settings ? *pip_settings : rec::to_json(request.pip);
  const Json* tracks = payload::find(pip, {"tracks"});
  const bool pip_enabled = payload::flag(pip, {"enabled"}, false) && tracks && payload::truthy(*tracks);

  Json inputs = Json::object();
  inputs["source_video_path"] = source_video_path.string();
  inputs["script_text"] = request.script_text.value_or("");
  inputs["subtitle"] = rec::to_json(request.subtitle);
  inputs["subtitle_effects"] = rec::to_json(request.subtitle_effects, rec::WriteOptions{.exclude_none = true});
  inputs["title"] = request.title ? rec::to_json(*request.title) : Json(nullptr);
  inputs["top_subtitle"] = request.top_subtitle ? rec::to_json(*request.top_subtitle) : Json(nullptr);
  inputs["voice_volume"] = request.voice_volume;
  inputs["bgm_volume"] = request.bgm_volume;
  inputs["pip"] = pip;
  inputs["source_audio_job_id"] = timeline.job_id ? Json(*timeline.job_id) : Json(nullptr);
  inputs["source_subtitle_timeline_path"] = timeline.path ? Json(timeline.path->string()) : Json(nullptr);
  add_video_source(inputs, request, source_job);
  if (background_music_asset) {
    inputs["background_music_asset_id"] = background_music_asset->asset_id;
    inputs["background_music_path"] = background_music_asset->path;
    inputs["background_music_name"] = background_music_asset->original_name;
  }

  Json pipeline = Json::object();
  pipeline["subtitle_enabled"] = request.subtitle.enabled;
  pipeline["background_music_enabled"] = background_music_asset != nullptr;
  pipeline["pip_enabled"] = pip_enabled;
  pipeline["composer"] = "ffmpeg";

  Json document = document_head(job, MODE_FINAL_VIDEO_COMPOSE);
  document["inputs"] = std::move(inputs);
  document["pipeline"] = std::move(pipeline);
  document["outputs"] = outputs_of(job);
  return document;
}

Json cover_job_document(const JobRecord& job, const CreateCoverJobRequest& request, const JobRecord* source_job,
                        const fs::path& source_image_path) {
  Json inputs = Json::object();
  inputs["source_image_path"] = source_image_path.string();
  inputs["main_title"] = request.main_title;
  inputs["sub_title"] = request.sub_title.value_or("");
  inputs["source_frame_index"] = request.source_frame_index;
  add_video_source(inputs, request, source_job);

  Json document = document_head(job, MODE_COVER_COMPOSE);
  document["inputs"] = std::move(inputs);
  document["pipeline"] = Json{{"cover_enabled", true}, {"composer", "ffmpeg"}};
  document["outputs"] = outputs_of(job);
  return document;
}

void write_job_document(const JobRecord& job, const Json& document) {
  payload::write_document(fs::path(job.job_dir) / "job.json", document);
}

}  // namespace tavirel_api

/*
 * Builds the typed job document for script, avatar-video, final-video and cover jobs from a job
 * record plus the records the caller has already resolved, and writes one to the job's folder.
 * Each builder copies the job id, fills the inputs section and most fill a pipeline section, then
 * sets the outputs to the job's artifact folder. The script builder reads everything from the
 * stored request JSON: required keys throw, and optional ones fall back to defaults. The other
 * builders take typed requests and pointers, and a null pointer leaves the matching fields at
 * their defaults. One shared helper records the source video the same way for final-video and
 * cover jobs.
 */
#include "tavirel_api/jobs/job_document.hpp"

#include "tavirel_api/jobs/payload.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// Every document's outputs section carries only the job's artifact folder.
JobOutputs outputs_of(const JobRecord& job) { return JobOutputs{job.artifact_dir}; }

std::optional<std::string> non_empty_text(const Json* value) {
  // A missing key, a non-string value and "" all give no value, so an empty form field never
  // reaches a document as an empty string.
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
  return std::nullopt;
}

// Where a final video or a cover was taken from: a video job's artifact, or a temporary upload.
template <class Inputs, class Request>
void add_video_source(Inputs& inputs, const Request& request, const JobRecord* source_job) {
  // The job fields are set only when a source job was resolved. A missing artifact name is stored
  // as JSON null, so the key is present but null.
  if (source_job) {
    inputs.source_video_job_id = source_job->job_id;
    inputs.source_video_artifact_name =
        rec::AnyJson{request.source_video_artifact_name ? Json(*request.source_video_artifact_name) : Json(nullptr)};
  }
  // This is checked independently of the source job, so both may be recorded. An empty id counts
  // as none.
  if (request.source_temp_asset_id && !request.source_temp_asset_id->empty())
    inputs.source_temp_asset_id = *request.source_temp_asset_id;
}

}  // namespace

ScriptJobDocument script_job_document(const JobRecord& job) {
  const Json& request = job.request;
  // All three required keys are read before anything is built, so a missing one throws before a
  // partial document exists.
  const Json& script_text = payload::require(request, {"script_text"});
  const Json& rewrite_enabled = payload::require(request, {"rewrite_enabled"});
  const StoredVoiceEngine voice_engine(json_text(payload::require(request, {"voice_engine"})));
  const Json* reference_audio = payload::find(request, {"reference_audio_path"});
  const std::optional<std::string> prompt_text = non_empty_text(payload::find(request, {"voice_prompt_text"}));

  ScriptJobDocument document;
  document.job_id = job.job_id;
  ScriptJobInputs& inputs = document.inputs.emplace();
  inputs.script_text = json_text(script_text);
  // Kept as raw JSON, whatever its type; JSON null when the key is absent.
  inputs.reference_audio.value = reference_audio ? *reference_audio : Json(nullptr);
  inputs.reference_voice_item_id = non_empty_text(payload::find(request, {"reference_voice_item_id"}));
  inputs.reference_prompt_text = prompt_text;

  ScriptJobPipeline& pipeline = document.pipeline.emplace();
  pipeline.rewrite_enabled = json_truthy(rewrite_enabled);
  pipeline.voice_engine = voice_engine;

  const Json* precision = payload::find(request, {"voice_precision"});
  // With no voice_precision key, the precision is "fp16".
  const Json precision_value = precision ? *precision : Json("fp16");
  const Json* emotion = payload::find(request, {"voice_emotion"});
  const Json* speed = payload::find(request, {"voice_speed"});
  ScriptJobVoice& voice = document.voice.emplace();
  voice.engine = voice_engine.text;
  // The mode is fixed. The model name repeats the engine text that also fills
  // pipeline.voice_engine.
  voice.params["mode"] = "zero_shot";
  voice.params["model_name"] = voice_engine.text;
  // Present values are copied as they are, without a type check. Absent ones default to "natural"
  // and 1.0.
  voice.params["emotion"] = emotion ? *emotion : Json("natural");
  voice.params["speed"] = speed ? *speed : Json(1.0);
  voice.params["precision"] = precision_value;
  // True only when the precision equals the JSON string "fp16". For example, "fp32" gives false.
  voice.params["fp16"] = precision_value == "fp16";
  // The key exists only when the prompt text is non-empty.
  if (prompt_text) voice.params["prompt_text"] = *prompt_text;

  document.outputs = outputs_of(job);
  return document;
}

AvatarVideoJobDocument video_job_document(const JobRecord& job, const JobRecord* source_job,
                                          const AssetRecord* source_audio_asset, const LibraryItemRow& avatar_item,
                                          const AssetRecord& avatar_asset) {
  // This single required string fills pipeline.avatar_engine, pipeline.preview_adapter and
  // avatar.engine.
  const std::string engine = json_text(payload::require(job.request, {"avatar_engine"}));

  AvatarVideoJobDocument document;
  document.job_id = job.job_id;
  AvatarVideoJobInputs& inputs = document.inputs.emplace();
  inputs.avatar_item_id = avatar_item.item_id;
  inputs.avatar_asset_id = avatar_asset.asset_id;
  inputs.avatar_asset_path = avatar_asset.path;
  // Each source is copied only if given. The header expects exactly one of the two.
  if (source_job) {
    inputs.source_job_id = source_job->job_id;
    inputs.source_artifact_dir = source_job->artifact_dir;
  }
  if (source_audio_asset) {
    inputs.source_audio_asset_id = source_audio_asset->asset_id;
    inputs.source_audio_asset_path = source_audio_asset->path;
  }

  AvatarVideoJobPipeline& pipeline = document.pipeline.emplace();
  pipeline.avatar_engine = engine;
  pipeline.preview_adapter = engine;

  AvatarVideoJobAvatar& avatar = document.avatar;
  avatar.engine = engine;
  avatar.item_id = avatar_item.item_id;
  avatar.name = avatar_item.name;
  avatar.asset_id = avatar_asset.asset_id;
  // Stored as the text form of the asset type.
  avatar.asset_type = std::string(rec::to_text(avatar_asset.asset_type));
  avatar.asset_path = avatar_asset.path;
  avatar.metadata.value = avatar_item.metadata;

  document.outputs = outputs_of(job);
  return document;
}

FinalVideoJobDocument final_video_job_document(const JobRecord& job, const CreateFinalVideoJobRequest& request,
                                               const JobRecord* source_job, const fs::path& source_video_path,
                                               const AssetRecord* background_music_asset, const Json* pip_settings,
                                               const SourceSubtitleTimeline& timeline) {
  // Resolved settings win over the request's own pip. The value is copied, so the enabled flag and
  // tracks below are read from the same JSON that is stored in inputs.pip.
  const Json pip = pip_settings ? *pip_settings : rec::to_json(request.pip);
  const Json* tracks = payload::find(pip, {"tracks"});
  const Json* pip_on = payload::find(pip, {"enabled"});

  FinalVideoJobDocument document;
  document.job_id = job.job_id;
  FinalVideoJobInputs& inputs = document.inputs;
  inputs.source_video_path = source_video_path.string();
  inputs.script_text = request.script_text.value_or("");
  inputs.subtitle = rec::to_json(request.subtitle);
  // Unlike the subtitle above, unset effect fields are left out of the JSON rather than written as
  // null.
  inputs.subtitle_effects = rec::to_json(request.subtitle_effects, rec::WriteOptions{.exclude_none = true});
  // The title and top subtitle are JSON null when the request has none.
  inputs.title.value = request.title ? rec::to_json(*request.title) : Json(nullptr);
  inputs.top_subtitle.value = request.top_subtitle ? rec::to_json(*request.top_subtitle) : Json(nullptr);
  inputs.voice_volume = request.voice_volume;
  inputs.bgm_volume = request.bgm_volume;
  inputs.pip = pip;
  inputs.source_audio_job_id = timeline.job_id;
  // The timeline path is written only when a timeline file was found.
  if (timeline.path) inputs.source_subtitle_timeline_path = timeline.path->string();
  add_video_source(inputs, request, source_job);
  if (background_music_asset) {
    inputs.background_music_asset_id = background_music_asset->asset_id;
    inputs.background_music_path = background_music_asset->path;
    inputs.background_music_name = rec::AnyJson{background_music_asset->original_name};
  }

  FinalVideoJobPipeline& pipeline = document.pipeline;
  pipeline.subtitle_enabled = request.subtitle.enabled;
  // On exactly when a music asset was resolved, whatever volume was requested.
  pipeline.background_music_enabled = background_music_asset != nullptr;
  // A missing "enabled" or "tracks" key turns picture-in-picture off. Both must be truthy.
  pipeline.pip_enabled = pip_on && json_truthy(*pip_on) && tracks && json_truthy(*tracks);

  document.outputs = outputs_of(job);
  return document;
}

CoverJobDocument cover_job_document(const JobRecord& job, const CreateCoverJobRequest& request,
                                    const JobRecord* source_job, const fs::path& source_image_path) {
  CoverJobDocument document;
  document.job_id = job.job_id;
  CoverJobInputs& inputs = document.inputs;
  inputs.source_image_path = source_image_path.string();
  inputs.main_title = request.main_title;
  // An absent subtitle becomes "".
  inputs.sub_title = request.sub_title.value_or("");
  inputs.source_frame_index = request.source_frame_index;
  add_video_source(inputs, request, source_job);
  document.outputs = outputs_of(job);
  return document;
}

void write_job_document(const JobRecord& job, const JobDocument& document) {
  // Writes into the job's job_dir, not its artifact folder.
  write_job_document(fs::path(job.job_dir), document);
}

}  // namespace tavirel_api

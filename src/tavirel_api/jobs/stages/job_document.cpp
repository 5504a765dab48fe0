/*
 * Defines the field schemas that map each mode's job.json onto its typed record, plus the entry
 * points that pick a record by mode, serialize it, fetch its two required members and write it
 * back. Each schema is a function-local static, built on its first call and shared by reference
 * after that. Hooks passed to before() reshape a raw value before the field reads it: text fields
 * take any value's text form, switches take its truth, and some object fields turn a falsy value
 * into an empty object. The accessors reach whichever alternative the variant holds through
 * std::visit.
 */
#include "tavirel_api/jobs/stages/job_document.hpp"

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"

namespace tavirel_api {

namespace {

// How the stages take the members of a document they did not check when it was written.
// Null stays null, so an absent value is never the text "None".
Json as_text(const Json& value) { return value.is_null() ? value : Json(json_text(value)); }
// Replaces the value with its truth per json_truthy, so a bool field accepts a number, string or
// null instead of failing its type check.
Json as_truth(const Json& value) { return json_truthy(value); }
// A value json_truthy calls false becomes {}; a true one passes unchanged, even when it is not an
// object.
Json empty_as_object(const Json& value) { return json_truthy(value) ? value : Json::object(); }

// Registers a field with as_text applied first and returns the field builder by reference, so
// callers can chain modifiers such as omit_when_absent onto it.
template <class R, class F>
auto& text_field(rec::Schema<R>& s, const char* name, F member) {
  return s.field(name, member).before(as_text);
}

}  // namespace

// Keeps the name verbatim in text, and write_value returns that text, so an unrecognized name
// survives a write-back unchanged while engine selects UNKNOWN_VOICE_ENGINE_FALLBACK.
StoredVoiceEngine::StoredVoiceEngine(std::string name) : text(std::move(name)) {
  engine = rec::from_text<VoiceEngine>(text).value_or(UNKNOWN_VOICE_ENGINE_FALLBACK);
}

// Never reports a failure: any JSON value is taken through json_text, so an odd engine value
// cannot fail the document; path and failures go unused.
bool read_value(const Json& in, StoredVoiceEngine& out, const rec::Path&, rec::Failures&) {
  out = StoredVoiceEngine(json_text(in));
  return true;
}

const rec::Schema<JobOutputs>& JobOutputs::schema() {
  using R = JobOutputs;
  // Built once on first call; function-local static initialization is thread-safe, and every later
  // call returns the same object.
  static const auto s =
      rec::Schema<R>("JobOutputs", [](auto& s) { text_field(s, "artifact_dir", &R::artifact_dir); });
  return s;
}

const rec::Schema<ScriptJobInputs>& ScriptJobInputs::schema() {
  using R = ScriptJobInputs;
  static const auto s = rec::Schema<R>("ScriptJobInputs", [](auto& s) {
    text_field(s, "script_text", &R::script_text);
    s.field("reference_audio", &R::reference_audio);
    // Only these two carry omit_when_absent; reference_audio, an AnyJson, carries no such
    // modifier.
    s.field("reference_voice_item_id", &R::reference_voice_item_id).omit_when_absent();
    s.field("reference_prompt_text", &R::reference_prompt_text).omit_when_absent();
  });
  return s;
}

const rec::Schema<ScriptJobPipeline>& ScriptJobPipeline::schema() {
  using R = ScriptJobPipeline;
  static const auto s = rec::Schema<R>("ScriptJobPipeline", [](auto& s) {
    s.field("rewrite_enabled", &R::rewrite_enabled).before(as_truth);
    // No hook is needed here: StoredVoiceEngine's own read_value accepts any value.
    s.field("voice_engine", &R::voice_engine);
    s.field("subtitle_enabled", &R::subtitle_enabled).before(as_truth);
    s.field("preview_enabled", &R::preview_enabled).before(as_truth);
  });
  return s;
}

const rec::Schema<ScriptJobVoice>& ScriptJobVoice::schema() {
  using R = ScriptJobVoice;
  static const auto s = rec::Schema<R>("ScriptJobVoice", [](auto& s) {
    text_field(s, "engine", &R::engine);
    // Object passed through to the engine's runner, so a falsy params member reaches it as {}.
    s.field("params", &R::params).before(empty_as_object);
  });
  return s;
}

const rec::Schema<ScriptJobDocument>& ScriptJobDocument::schema() {
  using R = ScriptJobDocument;
  static const auto s = rec::Schema<R>("ScriptJobDocument", [](auto& s) {
    text_field(s, "job_id", &R::job_id);
    text_field(s, "mode", &R::mode);
    s.field("inputs", &R::inputs);
    s.field("pipeline", &R::pipeline);
    // A falsy voice member is handed to the optional as null rather than parsed as a
    // ScriptJobVoice record.
    s.field("voice", &R::voice).before([](const Json& v) { return json_truthy(v) ? v : Json(nullptr); });
    s.field("outputs", &R::outputs);
  });
  return s;
}

const rec::Schema<AvatarVideoJobInputs>& AvatarVideoJobInputs::schema() {
  using R = AvatarVideoJobInputs;
  static const auto s = rec::Schema<R>("AvatarVideoJobInputs", [](auto& s) {
    text_field(s, "avatar_item_id", &R::avatar_item_id);
    text_field(s, "avatar_asset_id", &R::avatar_asset_id);
    text_field(s, "avatar_asset_path", &R::avatar_asset_path);
    // The source fields chain omit_when_absent after as_text, which is what text_field's returned
    // reference allows.
    text_field(s, "source_job_id", &R::source_job_id).omit_when_absent();
    text_field(s, "source_artifact_dir", &R::source_artifact_dir).omit_when_absent();
    text_field(s, "source_audio_asset_id", &R::source_audio_asset_id).omit_when_absent();
    text_field(s, "source_audio_asset_path", &R::source_audio_asset_path).omit_when_absent();
  });
  return s;
}

const rec::Schema<AvatarVideoJobPipeline>& AvatarVideoJobPipeline::schema() {
  using R = AvatarVideoJobPipeline;
  static const auto s = rec::Schema<R>("AvatarVideoJobPipeline", [](auto& s) {
    s.field("avatar_enabled", &R::avatar_enabled).before(as_truth);
    text_field(s, "avatar_engine", &R::avatar_engine);
    text_field(s, "preview_adapter", &R::preview_adapter);
  });
  return s;
}

const rec::Schema<AvatarVideoJobAvatar>& AvatarVideoJobAvatar::schema() {
  using R = AvatarVideoJobAvatar;
  static const auto s = rec::Schema<R>("AvatarVideoJobAvatar", [](auto& s) {
    text_field(s, "engine", &R::engine);
    text_field(s, "item_id", &R::item_id);
    text_field(s, "name", &R::name);
    text_field(s, "asset_id", &R::asset_id);
    text_field(s, "asset_type", &R::asset_type);
    text_field(s, "asset_path", &R::asset_path);
    s.field("metadata", &R::metadata);
  });
  return s;
}

const rec::Schema<AvatarVideoJobDocument>& AvatarVideoJobDocument::schema() {
  using R = AvatarVideoJobDocument;
  static const auto s = rec::Schema<R>("AvatarVideoJobDocument", [](auto& s) {
    text_field(s, "job_id", &R::job_id);
    text_field(s, "mode", &R::mode);
    s.field("inputs", &R::inputs);
    s.field("pipeline", &R::pipeline);
    s.field("avatar", &R::avatar);
    s.field("outputs", &R::outputs);
  });
  return s;
}

const rec::Schema<FinalVideoJobInputs>& FinalVideoJobInputs::schema() {
  using R = FinalVideoJobInputs;
  static const auto s = rec::Schema<R>("FinalVideoJobInputs", [](auto& s) {
    text_field(s, "source_video_path", &R::source_video_path);
    text_field(s, "script_text", &R::script_text);
    // subtitle, subtitle_effects and pip become {} when falsy; title and top_subtitle have no hook
    // and are kept as they stand.
    s.field("subtitle", &R::subtitle).before(empty_as_object);
    s.field("subtitle_effects", &R::subtitle_effects).before(empty_as_object);
    s.field("title", &R::title);
    s.field("top_subtitle", &R::top_subtitle);
    // The volumes have no hook, so a value that cannot be taken as a double fails the parse with
    // an error naming the member.
    s.field("voice_volume", &R::voice_volume);
    s.field("bgm_volume", &R::bgm_volume);
    s.field("pip", &R::pip).before(empty_as_object);
    // Unlike the text fields above, these optional strings are registered without as_text, so
    // their values are not turned into text first.
    s.field("source_audio_job_id", &R::source_audio_job_id);
    s.field("source_subtitle_timeline_path", &R::source_subtitle_timeline_path);
    s.field("source_video_job_id", &R::source_video_job_id).omit_when_absent();
    s.field("source_video_artifact_name", &R::source_video_artifact_name).omit_when_absent();
    s.field("source_temp_asset_id", &R::source_temp_asset_id).omit_when_absent();
    s.field("background_music_asset_id", &R::background_music_asset_id).omit_when_absent();
    s.field("background_music_path", &R::background_music_path).omit_when_absent();
    s.field("background_music_name", &R::background_music_name).omit_when_absent();
  });
  return s;
}

const rec::Schema<FinalVideoJobPipeline>& FinalVideoJobPipeline::schema() {
  using R = FinalVideoJobPipeline;
  static const auto s = rec::Schema<R>("FinalVideoJobPipeline", [](auto& s) {
    s.field("subtitle_enabled", &R::subtitle_enabled).before(as_truth);
    s.field("background_music_enabled", &R::background_music_enabled).before(as_truth);
    s.field("pip_enabled", &R::pip_enabled).before(as_truth);
    text_field(s, "composer", &R::composer);
  });
  return s;
}

const rec::Schema<FinalVideoJobDocument>& FinalVideoJobDocument::schema() {
  using R = FinalVideoJobDocument;
  static const auto s = rec::Schema<R>("FinalVideoJobDocument", [](auto& s) {
    text_field(s, "job_id", &R::job_id);
    text_field(s, "mode", &R::mode);
    s.field("inputs", &R::inputs);
    s.field("pipeline", &R::pipeline);
    s.field("outputs", &R::outputs);
  });
  return s;
}

const rec::Schema<CoverJobInputs>& CoverJobInputs::schema() {
  using R = CoverJobInputs;
  static const auto s = rec::Schema<R>("CoverJobInputs", [](auto& s) {
    text_field(s, "source_image_path", &R::source_image_path);
    text_field(s, "main_title", &R::main_title);
    text_field(s, "sub_title", &R::sub_title);
    // Registered without a hook, so the index must already be readable as a 64-bit integer.
    s.field("source_frame_index", &R::source_frame_index);
    s.field("source_video_job_id", &R::source_video_job_id).omit_when_absent();
    s.field("source_video_artifact_name", &R::source_video_artifact_name).omit_when_absent();
    s.field("source_temp_asset_id", &R::source_temp_asset_id).omit_when_absent();
  });
  return s;
}

const rec::Schema<CoverJobPipeline>& CoverJobPipeline::schema() {
  using R = CoverJobPipeline;
  static const auto s = rec::Schema<R>("CoverJobPipeline", [](auto& s) {
    s.field("cover_enabled", &R::cover_enabled).before(as_truth);
    text_field(s, "composer", &R::composer);
  });
  return s;
}

const rec::Schema<CoverJobDocument>& CoverJobDocument::schema() {
  using R = CoverJobDocument;
  static const auto s = rec::Schema<R>("CoverJobDocument", [](auto& s) {
    text_field(s, "job_id", &R::job_id);
    text_field(s, "mode", &R::mode);
    s.field("inputs", &R::inputs);
    s.field("pipeline", &R::pipeline);
    s.field("outputs", &R::outputs);
  });
  return s;
}

JobDocument parse_job_document(const Json& document) {
  // mode is looked up only in an object; a missing mode, a non-string mode or text that from_text
  // does not know all leave nullopt. For example, {"mode": 3} parses as a script document.
  const auto mode_member = document.is_object() ? document.find("mode") : document.end();
  const std::optional<JobMode> mode =
      document.is_object() && mode_member != document.end() && mode_member->is_string()
          ? rec::from_text<JobMode>(mode_member->get_ref<const std::string&>())
          : std::nullopt;
  // Every JobMode value has a case; script_to_preview and the nullopt default both break out to
  // the script schema below.
  switch (mode.value_or(JobMode::script_to_preview)) {
    case JobMode::avatar_video_preview:
      return rec::parse_stored<AvatarVideoJobDocument>(document);
    case JobMode::final_video_compose:
      return rec::parse_stored<FinalVideoJobDocument>(document);
    case JobMode::cover_compose:
      return rec::parse_stored<CoverJobDocument>(document);
    case JobMode::script_to_preview:
      break;
  }
  return rec::parse_stored<ScriptJobDocument>(document);
}

Json job_document_json(const JobDocument& document) {
  // Serializes whichever record the variant holds through its own schema, in the key order of that
  // schema's fields.
  return std::visit([](const auto& d) { return rec::to_json(d); }, document);
}

const std::string& job_document_id(const JobDocument& document) {
  // The returned reference points into the document, so it stays valid only while the document
  // lives; an absent job_id throws JobPayloadKeyError.
  return std::visit([](const auto& d) -> const std::string& { return require(d.job_id, "job_id"); }, document);
}

const std::string& job_document_artifact_dir(const JobDocument& document) {
  // The dotted name "outputs.artifact_dir" is what appears in the missing-member message.
  return std::visit(
      [](const auto& d) -> const std::string& { return require(d.outputs.artifact_dir, "outputs.artifact_dir"); },
      document);
}

void throw_missing_job_member(std::string_view name) {
  // With name "job_id", the message reads "job.json has no job_id".
  throw JobPayloadKeyError("job.json has no " + std::string(name));
}

void write_job_document(const std::filesystem::path& job_dir, const JobDocument& document) {
  // Serializes through job_document_json and writes the indented text with write_file_atomic to
  // job_dir/job.json, replacing any earlier file.
  write_file_atomic(job_dir / JOB_DOCUMENT_NAME, dump_indented(job_document_json(document)));
}

}  // namespace tavirel_api

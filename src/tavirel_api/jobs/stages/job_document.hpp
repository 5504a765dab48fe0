#pragma once
// The job document "job.json" as typed records, one per mode: the job service writes it once
// when a job is created, a run reads it once when it starts, and the stages read its fields.
//
// Reading follows how the stages have always taken these files: members they take "as text"
// accept any value in its text form, switches take any value's truth, and a member a stage
// needs is checked by that stage (`require`), so a document that lacks it fails the run with
// "job.json has no <member>".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

inline constexpr std::string_view JOB_DOCUMENT_NAME = "job.json";

enum class JobMode { script_to_preview, avatar_video_preview, final_video_compose, cover_compose };
TAVIREL_ENUM_TEXTS(JobMode, "script_to_preview", "avatar_video_preview", "final_video_compose", "cover_compose")

// A voice engine as a job document names it: the text as written, and the engine it selects
// (VOICE_ENGINE_FALLBACKS: an absent name selects the default engine, a name this server does
// not know selects the fallback engine).
struct StoredVoiceEngine {
  std::string text{rec::to_text(DEFAULT_VOICE_ENGINE)};
  VoiceEngine engine = DEFAULT_VOICE_ENGINE;

  StoredVoiceEngine() = default;
  explicit StoredVoiceEngine(VoiceEngine chosen) : text(rec::to_text(chosen)), engine(chosen) {}
  explicit StoredVoiceEngine(std::string name);
  bool operator==(const StoredVoiceEngine&) const = default;
};
bool read_value(const Json& in, StoredVoiceEngine& out, const rec::Path& path, rec::Failures& f);
inline Json write_value(const StoredVoiceEngine& v, const rec::WriteOptions&) { return v.text; }

struct JobOutputs {
  std::optional<std::string> artifact_dir;
  static const rec::Schema<JobOutputs>& schema();
};

// ---- script_to_preview

struct ScriptJobInputs {
  std::optional<std::string> script_text;
  rec::AnyJson reference_audio;                        // a path as given, or null
  std::optional<std::string> reference_voice_item_id;  // left out when none
  std::optional<std::string> reference_prompt_text;    // left out when none
  static const rec::Schema<ScriptJobInputs>& schema();
};

struct ScriptJobPipeline {
  bool rewrite_enabled = true;
  StoredVoiceEngine voice_engine;
  bool subtitle_enabled = true;
  bool preview_enabled = true;
  static const rec::Schema<ScriptJobPipeline>& schema();
};

struct ScriptJobVoice {
  std::string engine;
  // The engine's parameters, handed on to its runner as they are (defaults fill the gaps).
  Json params = Json::object();
  static const rec::Schema<ScriptJobVoice>& schema();
};

struct ScriptJobDocument {
  std::optional<std::string> job_id;
  std::string mode{rec::to_text(JobMode::script_to_preview)};
  std::optional<ScriptJobInputs> inputs;
  std::optional<ScriptJobPipeline> pipeline;
  std::optional<ScriptJobVoice> voice;
  JobOutputs outputs;
  static const rec::Schema<ScriptJobDocument>& schema();
};

// ---- avatar_video_preview

struct AvatarVideoJobInputs {
  std::optional<std::string> avatar_item_id;
  std::string avatar_asset_id;
  std::optional<std::string> avatar_asset_path;
  std::optional<std::string> source_job_id;            // with a source job
  std::optional<std::string> source_artifact_dir;      // with a source job
  std::optional<std::string> source_audio_asset_id;    // with a source audio asset
  std::optional<std::string> source_audio_asset_path;  // with a source audio asset
  static const rec::Schema<AvatarVideoJobInputs>& schema();
};

struct AvatarVideoJobPipeline {
  bool avatar_enabled = true;
  std::optional<std::string> avatar_engine;
  std::optional<std::string> preview_adapter;
  static const rec::Schema<AvatarVideoJobPipeline>& schema();
};

struct AvatarVideoJobAvatar {
  std::string engine;
  std::string item_id;
  std::string name;
  std::string asset_id;
  std::string asset_type;
  std::string asset_path;
  rec::AnyJson metadata{Json::object()};
  static const rec::Schema<AvatarVideoJobAvatar>& schema();
};

struct AvatarVideoJobDocument {
  std::optional<std::string> job_id;
  std::string mode{rec::to_text(JobMode::avatar_video_preview)};
  std::optional<AvatarVideoJobInputs> inputs;
  std::optional<AvatarVideoJobPipeline> pipeline;
  AvatarVideoJobAvatar avatar;
  JobOutputs outputs;
  static const rec::Schema<AvatarVideoJobDocument>& schema();
};

// ---- final_video_compose

// The composer's settings objects stay as written: subtitle, title and top subtitle with every
// field, subtitle effects without its empty ones, picture-in-picture as resolved at creation.
struct FinalVideoJobInputs {
  std::string source_video_path;
  std::string script_text;
  Json subtitle = Json::object();
  Json subtitle_effects = Json::object();
  rec::AnyJson title;
  rec::AnyJson top_subtitle;
  double voice_volume = 1.0;
  double bgm_volume = 0.0;
  Json pip = Json::object();
  std::optional<std::string> source_audio_job_id;
  std::optional<std::string> source_subtitle_timeline_path;
  std::optional<std::string> source_video_job_id;          // with a source job
  std::optional<rec::AnyJson> source_video_artifact_name;  // with a source job; may be null
  std::optional<std::string> source_temp_asset_id;         // when given
  std::optional<std::string> background_music_asset_id;    // with background music
  std::optional<std::string> background_music_path;        // with background music
  std::optional<rec::AnyJson> background_music_name;  // with background music; may be null
  static const rec::Schema<FinalVideoJobInputs>& schema();
};

struct FinalVideoJobPipeline {
  bool subtitle_enabled = true;
  bool background_music_enabled = false;
  bool pip_enabled = false;
  std::string composer = "ffmpeg";
  static const rec::Schema<FinalVideoJobPipeline>& schema();
};

struct FinalVideoJobDocument {
  std::optional<std::string> job_id;
  std::string mode{rec::to_text(JobMode::final_video_compose)};
  FinalVideoJobInputs inputs;
  FinalVideoJobPipeline pipeline;
  JobOutputs outputs;
  static const rec::Schema<FinalVideoJobDocument>& schema();
};

// ---- cover_compose

struct CoverJobInputs {
  std::string source_image_path;
  std::string main_title;
  std::string sub_title;
  std::int64_t source_frame_index = 0;
  std::optional<std::string> source_video_job_id;                    // with a source job
  std::optional<rec::AnyJson> source_video_artifact_name;  // with a source job; may be null
  std::optional<std::string> source_temp_asset_id;                   // when given
  static const rec::Schema<CoverJobInputs>& schema();
};

struct CoverJobPipeline {
  bool cover_enabled = true;
  std::string composer = "ffmpeg";
  static const rec::Schema<CoverJobPipeline>& schema();
};

struct CoverJobDocument {
  std::optional<std::string> job_id;
  std::string mode{rec::to_text(JobMode::cover_compose)};
  CoverJobInputs inputs;
  CoverJobPipeline pipeline;
  JobOutputs outputs;
  static const rec::Schema<CoverJobDocument>& schema();
};

// ---- one document of any mode

// A run dispatches on the mode: a document of a mode this server does not know runs as a
// script job, the way it always has.
using JobDocument = std::variant<ScriptJobDocument, AvatarVideoJobDocument, FinalVideoJobDocument, CoverJobDocument>;

// Types the parsed "job.json" by its mode. Throws rec::InternalValidationError naming the
// member when a member can't be taken as its type.
JobDocument parse_job_document(const Json& document);
// The document's own key order, as written.
Json job_document_json(const JobDocument& document);
// The two members every run needs; JobPayloadKeyError when absent.
const std::string& job_document_id(const JobDocument& document);
const std::string& job_document_artifact_dir(const JobDocument& document);

// JobPayloadKeyError "job.json has no <member>" when the optional member is absent.
template <class T>
const T& require(const std::optional<T>& member, std::string_view name);
[[noreturn]] void throw_missing_job_member(std::string_view name);

template <class T>
const T& require(const std::optional<T>& member, std::string_view name) {
  if (!member) throw_missing_job_member(name);
  return *member;
}

// Replaces "<job_dir>/job.json" with the document.
void write_job_document(const std::filesystem::path& job_dir, const JobDocument& document);

}  // namespace tavirel_api

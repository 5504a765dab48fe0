#pragma once
// Jobs: the voice and avatar-video creation requests, the speech stage's result, the job as
// stored and answered, its status document and its log.
#include <cstdint>
#include <optional>
#include <string>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

// Script to speech and subtitle preview. Blank optional texts read as null.
struct CreateJobRequest {
  std::optional<std::string> project_id;
  std::string script_text;
  bool rewrite_enabled = true;
  VoiceEngine voice_engine = DEFAULT_VOICE_ENGINE;
  std::optional<std::string> reference_voice_item_id;
  std::optional<std::string> reference_audio_path;
  std::optional<std::string> voice_prompt_text;
  VoiceEmotion voice_emotion = VoiceEmotion::natural;
  double voice_speed = 1.0;
  VoicePrecision voice_precision = VoicePrecision::fp16;
  static const rec::Schema<CreateJobRequest>& schema();
};

// Digital-human video from exactly one source: a voice job or an uploaded audio asset.
// Blank texts are refused here (not turned into null).
struct CreateVideoJobRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_audio_asset_id;
  std::string avatar_item_id;
  AvatarEngine avatar_engine = AvatarEngine::duix;
  static const rec::Schema<CreateVideoJobRequest>& schema();
};

// What a voice engine adapter hands on after speaking; internal, never sent over HTTP.
struct VoiceGenerationResult {
  std::string provider;
  std::string model_key;
  std::string model_id;
  std::string text;
  std::string audio_path;
  std::string lip_audio_path;
  std::string report_path;
  std::optional<double> duration_seconds;
  static const rec::Schema<VoiceGenerationResult>& schema();
};

// `progress` and `status_message` are not stored with the row; the job service overlays them
// from the status document.
struct JobRecord {
  std::string job_id;
  std::optional<std::string> project_id;
  JobStatus status = JobStatus::queued;
  Json request = Json::object();
  std::string job_dir;
  std::string artifact_dir;
  std::optional<std::string> error;
  int progress = 0;
  std::optional<std::string> status_message;
  DateTime created_at;
  DateTime updated_at;
  std::optional<DateTime> started_at;
  std::optional<DateTime> finished_at;
  static const rec::Schema<JobRecord>& schema();
};

// The content of a job's "status.json". `progress` is unbounded here: a document is read back
// as it stands.
struct JobStatusRecord {
  JobStatus status = JobStatus::queued;
  std::int64_t progress = 0;
  std::string message;
  std::optional<std::string> error;
  DateTime updated_at;
  static const rec::Schema<JobStatusRecord>& schema();
};

struct JobLogRecord {
  std::string log;
  static const rec::Schema<JobLogRecord>& schema();
};

// A creation request as `JobRecord.request` keeps it: every field that is not null, nested
// records included (values inside free JSON objects are kept as given).
template <rec::Record R>
Json job_request_json(const R& request) {
  return rec::to_json(request, rec::WriteOptions{.exclude_none = true});
}

}  // namespace tavirel_api

/*
 * Registers the JSON schemas of the job records, with the checks applied to incoming creation
 * requests. The creation requests carry field rules (trimming, non-blank, bounds), and the video
 * request also has a rule over the whole record. The stored and internal records mostly just mark
 * their fields required. Each schema is built once, in a function-local static on the first call.
 */
#include "tavirel_api/models/jobs.hpp"

namespace tavirel_api {

const rec::Schema<CreateJobRequest>& CreateJobRequest::schema() {
  using R = CreateJobRequest;
  static const auto s = rec::Schema<R>("CreateJobRequest", [](auto& s) {
    s.field("project_id", &R::project_id).rule(rec::trim_or_null());
    // A script of only spaces, such as "   ", meets min_len(1) but is refused by the trim_require
    // rule with the message given.
    s.field("script_text", &R::script_text).required().min_len(1).rule(
        rec::trim_require("script_text must not be blank"));
    s.field("rewrite_enabled", &R::rewrite_enabled);
    s.field("voice_engine", &R::voice_engine);
    s.field("reference_voice_item_id", &R::reference_voice_item_id).rule(rec::trim_or_null());
    s.field("reference_audio_path", &R::reference_audio_path).rule(rec::trim_or_null());
    s.field("voice_prompt_text", &R::voice_prompt_text).rule(rec::trim_or_null());
    s.field("voice_emotion", &R::voice_emotion);
    // gt(0) refuses a speed of 0 or below. No upper bound is set, so 0.5 and 3.0 both pass.
    s.field("voice_speed", &R::voice_speed).gt(0);
    s.field("voice_precision", &R::voice_precision);
  });
  return s;
}

const rec::Schema<CreateVideoJobRequest>& CreateVideoJobRequest::schema() {
  using R = CreateVideoJobRequest;
  static const auto s = rec::Schema<R>("CreateVideoJobRequest", [](auto& s) {
    // One rule object is shared by all four text fields, so each refuses a blank value with the
    // same message.
    const auto not_blank = rec::trim_require("value must not be blank");
    s.field("project_id", &R::project_id).rule(not_blank);
    s.field("source_job_id", &R::source_job_id).rule(not_blank);
    s.field("source_audio_asset_id", &R::source_audio_asset_id).rule(not_blank);
    s.field("avatar_item_id", &R::avatar_item_id).required().min_len(1).rule(not_blank);
    s.field("avatar_engine", &R::avatar_engine);
    s.record_rule([](R& r) {
      // Counts a value as given only when it is present and non-empty. A string of spaces counts
      // here and is left to not_blank on the field itself.
      const auto given = [](const std::optional<std::string>& v) { return v && !v->empty(); };
      // The two bools add as ints: both sources give 2 and neither gives 0, and either case
      // throws.
      if (given(r.source_job_id) + given(r.source_audio_asset_id) != 1)
        throw rec::RuleError("exactly one of source_job_id or source_audio_asset_id is required");
    });
  });
  return s;
}

const rec::Schema<VoiceGenerationResult>& VoiceGenerationResult::schema() {
  using R = VoiceGenerationResult;
  static const auto s = rec::Schema<R>("VoiceGenerationResult", [](auto& s) {
    s.field("provider", &R::provider).required();
    s.field("model_key", &R::model_key).required();
    s.field("model_id", &R::model_id).required();
    s.field("text", &R::text).required();
    s.field("audio_path", &R::audio_path).required();
    s.field("lip_audio_path", &R::lip_audio_path).required();
    s.field("report_path", &R::report_path).required();
    s.field("duration_seconds", &R::duration_seconds);
  });
  return s;
}

const rec::Schema<JobRecord>& JobRecord::schema() {
  using R = JobRecord;
  static const auto s = rec::Schema<R>("JobRecord", [](auto& s) {
    s.field("job_id", &R::job_id).required();
    s.field("project_id", &R::project_id);
    s.field("status", &R::status).required();
    s.field("request", &R::request).required();
    s.field("job_dir", &R::job_dir).required();
    s.field("artifact_dir", &R::artifact_dir).required();
    s.field("error", &R::error);
    // progress is bounded to 0..100 here, while JobStatusRecord's progress is not. A status value
    // of 120 copied over unchanged would fail this bound.
    s.field("progress", &R::progress).ge(0).le(100);
    s.field("status_message", &R::status_message);
    s.field("created_at", &R::created_at).required();
    s.field("updated_at", &R::updated_at).required();
    s.field("started_at", &R::started_at);
    s.field("finished_at", &R::finished_at);
  });
  return s;
}

const rec::Schema<JobStatusRecord>& JobStatusRecord::schema() {
  using R = JobStatusRecord;
  static const auto s = rec::Schema<R>("JobStatusRecord", [](auto& s) {
    s.field("status", &R::status).required();
    s.field("progress", &R::progress).required();
    s.field("message", &R::message).required();
    s.field("error", &R::error);
    s.field("updated_at", &R::updated_at).required();
  });
  return s;
}

const rec::Schema<JobLogRecord>& JobLogRecord::schema() {
  using R = JobLogRecord;
  static const auto s = rec::Schema<R>("JobLogRecord", [](auto& s) { s.field("log", &R::log).required(); });
  return s;
}

}  // namespace tavirel_api

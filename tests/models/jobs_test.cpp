// Job requests and records, artifact and frame records.
#include <gtest/gtest.h>

#include "support/record_cases.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/models/artifacts.hpp"
#include "tavirel_api/models/jobs.hpp"

using namespace tavirel_api;

namespace {

using tavirel_test::expect_single_failure;
using tavirel_test::FailCase;
using tavirel_test::failures_of;

Json job_row(const Json& changes = Json::object()) {
  Json row = {{"job_id", "20240501T080000Z-0123456789ab"},
              {"status", "queued"},
              {"request", {{"script_text", "hi"}}},
              {"job_dir", "/data/jobs/j"},
              {"artifact_dir", "/data/jobs/j/artifacts"},
              {"created_at", "2024-05-01T08:00:00+00:00"},
              {"updated_at", "2024-05-01T08:00:00+00:00"}};
  row.update(changes);
  return row;
}

}  // namespace

// Each FailCase gives the parser to run, the JSON body, and the failure's type, location and
// message. An empty string refuses with string_too_short, but a string that is only whitespace
// (including U+3000) refuses with value_error, so the length rule and the blank rule never both
// report. Both 0 and -1 give greater_than, so voice_speed must be strictly above zero. An explicit
// null voice_precision is refused as enum rather than taking the default.
TEST(JobRequests, RefusedInputsAndTheirMessages) {
  const auto job = &failures_of<CreateJobRequest>;
  const auto video = &failures_of<CreateVideoJobRequest>;
  // The video rule on the whole record needs exactly one of the two sources. Having both or
  // neither is reported at ["body"] alone, with no field after it.
  const FailCase cases[] = {
      {job, R"({"script_text":" \t\u3000 "})", "value_error", R"(["body","script_text"])",
       "Value error, script_text must not be blank"},
      {job, R"({"script_text":""})", "string_too_short", R"(["body","script_text"])", ""},
      {job, R"({})", "missing", R"(["body","script_text"])", "Field required"},
      {job, R"({"script_text":"a","voice_speed":0})", "greater_than", R"(["body","voice_speed"])", ""},
      {job, R"({"script_text":"a","voice_speed":-1})", "greater_than", R"(["body","voice_speed"])", ""},
      {job, R"({"script_text":"a","voice_engine":"index_tts3"})", "enum", R"(["body","voice_engine"])",
       "Input should be 'cosyvoice3', 'index_tts1' or 'index_tts2'"},
      {job, R"({"script_text":"a","voice_precision":null})", "enum", R"(["body","voice_precision"])", ""},
      {video, R"({"source_job_id":"j1","source_audio_asset_id":"a1","avatar_item_id":"av"})", "value_error",
       R"(["body"])", "Value error, exactly one of source_job_id or source_audio_asset_id is required"},
      {video, R"({"avatar_item_id":"av"})", "value_error", R"(["body"])",
       "Value error, exactly one of source_job_id or source_audio_asset_id is required"},
      // A blank source fails its own rule only; the record rule never runs on top of it.
      {video, R"({"source_job_id":"  ","avatar_item_id":"av"})", "value_error", R"(["body","source_job_id"])",
       "Value error, value must not be blank"},
      {video, R"({"project_id":" ","source_job_id":"j1","avatar_item_id":"av"})", "value_error",
       R"(["body","project_id"])", "Value error, value must not be blank"},
      {video, R"({"source_job_id":"j1","avatar_item_id":"\n"})", "value_error", R"(["body","avatar_item_id"])",
       "Value error, value must not be blank"},
      {video, R"({"source_job_id":"j1","avatar_item_id":""})", "string_too_short", R"(["body","avatar_item_id"])",
       ""},
      {video, R"({"source_job_id":"j1"})", "missing", R"(["body","avatar_item_id"])", "Field required"},
      {video, R"({"source_job_id":"j1","avatar_item_id":"av","avatar_engine":"wav2lip"})", "enum",
       R"(["body","avatar_engine"])", "Input should be 'duix'"},
  };
  for (const auto& c : cases) expect_single_failure(c);
}

// A rule failure's written form has keys in the order type, loc, msg, input, ctx. The input is the
// raw untrimmed value, and ctx.error is an empty object.
TEST(JobRequests, RuleFailureCarriesErrorContext) {
  const auto f = failures_of<CreateJobRequest>(parse_json(R"({"script_text":"  "})"));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].to_json().dump(),
            R"({"type":"value_error","loc":["body","script_text"],"msg":"Value error, script_text must not be blank",)"
            R"("input":"  ","ctx":{"error":{}}})");
}

// Only the ends of script_text are trimmed, so the inner double space survives. Optional text that
// trims to nothing (U+3000, spaces) becomes nullopt instead of being refused. The unknown "extra"
// key is ignored. A voice_speed of 0.01 passes because the bound is only "greater than zero".
TEST(JobRequests, CreateJobTrimsAndDefaults) {
  const auto r = rec::parse<CreateJobRequest>(parse_json(
      R"({"script_text":"  hello  world \n","project_id":"\u3000","reference_audio_path":"   ",)"
      R"("voice_prompt_text":" prompt ","reference_voice_item_id":" v1 ","voice_speed":0.01,"extra":1})"));
  EXPECT_EQ(r.script_text, "hello  world");
  EXPECT_EQ(r.project_id, std::nullopt);
  EXPECT_EQ(r.reference_audio_path, std::nullopt);
  EXPECT_EQ(r.voice_prompt_text, "prompt");
  EXPECT_EQ(r.reference_voice_item_id, "v1");
  EXPECT_DOUBLE_EQ(r.voice_speed, 0.01);
  EXPECT_TRUE(r.rewrite_enabled);
  EXPECT_EQ(r.voice_engine, VoiceEngine::index_tts1);
  EXPECT_EQ(r.voice_emotion, VoiceEmotion::natural);
  EXPECT_EQ(r.voice_precision, VoicePrecision::fp16);
  // The JSON integer 5 is accepted and read as the double 5.0.
  EXPECT_EQ(rec::parse<CreateJobRequest>(parse_json(R"({"script_text":"a","voice_speed":5})")).voice_speed, 5.0);
}

// job_request_json drops optional fields that are null, so script_text comes first. rec::to_json
// below writes the same record with project_id and the other nulls in place.
TEST(JobRequests, StoredRequestLeavesOutNullFields) {
  const auto minimal = rec::parse<CreateJobRequest>(parse_json(R"({"script_text":"hi"})"));
  EXPECT_EQ(dump_compact(job_request_json(minimal)),
            R"({"script_text":"hi","rewrite_enabled":true,"voice_engine":"index_tts1","voice_emotion":"natural",)"
            R"("voice_speed":1.0,"voice_precision":"fp16"})");
  // The full written form keeps every field, nulls included, in declared order.
  EXPECT_EQ(dump_compact(rec::to_json(minimal)),
            R"({"project_id":null,"script_text":"hi","rewrite_enabled":true,"voice_engine":"index_tts1",)"
            R"("reference_voice_item_id":null,"reference_audio_path":null,"voice_prompt_text":null,)"
            R"("voice_emotion":"natural","voice_speed":1.0,"voice_precision":"fp16"})");
}

// Surrounding spaces on the ids are trimmed. An explicit null source_job_id counts as absent, so
// by_audio still meets the exactly-one rule.
TEST(JobRequests, CreateVideoJobAcceptsExactlyOneTrimmedSource) {
  const auto by_job = rec::parse<CreateVideoJobRequest>(
      parse_json(R"({"source_job_id":" j1 ","avatar_item_id":" av ","project_id":"p"})"));
  EXPECT_EQ(by_job.source_job_id, "j1");
  EXPECT_EQ(by_job.source_audio_asset_id, std::nullopt);
  EXPECT_EQ(by_job.avatar_item_id, "av");
  EXPECT_EQ(by_job.avatar_engine, AvatarEngine::duix);

  const auto by_audio = rec::parse<CreateVideoJobRequest>(
      parse_json(R"({"source_job_id":null,"source_audio_asset_id":"a1","avatar_item_id":"av"})"));
  EXPECT_EQ(by_audio.source_audio_asset_id, "a1");
  // Null project_id and source_job_id are left out, and the default avatar_engine is written.
  EXPECT_EQ(dump_compact(job_request_json(by_audio)),
            R"({"source_audio_asset_id":"a1","avatar_item_id":"av","avatar_engine":"duix"})");
}

// A row without progress or status_message reads as 0 and nullopt. rec::checked accepts progress
// from 0 to 100 inclusive and throws InternalValidationError for -1 and 101. This shows a bad
// value set in code is treated as an internal error, not a request failure.
TEST(JobRecords, ProgressBoundsWhenBuiltInCode) {
  JobRecord job = rec::parse<JobRecord>(job_row());
  EXPECT_EQ(job.progress, 0);
  EXPECT_EQ(job.status_message, std::nullopt);
  for (int ok : {0, 100}) {
    job.progress = ok;
    EXPECT_NO_THROW(rec::checked(job)) << ok;
  }
  for (int bad : {-1, 101}) {
    job.progress = bad;
    EXPECT_THROW(rec::checked(job), rec::InternalValidationError) << bad;
  }
}

// parse_stored turns any check failure in stored data into InternalValidationError. This covers an
// out-of-range progress and a status outside the accepted set, while the unchanged row passes.
TEST(JobRecords, StoredDataThatFailsItsChecksIsInternal) {
  EXPECT_THROW(rec::parse_stored<JobRecord>(job_row({{"progress", 101}})), rec::InternalValidationError);
  EXPECT_THROW(rec::parse_stored<JobRecord>(job_row({{"status", "cancelled"}})), rec::InternalValidationError);
  EXPECT_NO_THROW(rec::parse_stored<JobRecord>(job_row()));
}

// The written form follows the declared field order and keeps every null. A +00:00 offset is
// written as Z, and the ".5" fraction is padded to six digits (.500000).
TEST(JobRecords, WrittenFormKeepsOrderNullsAndUtcMarker) {
  const auto job = rec::parse<JobRecord>(job_row({{"started_at", "2024-05-01T08:00:01.5+00:00"}}));
  EXPECT_EQ(dump_compact(rec::to_json(job)),
            R"({"job_id":"20240501T080000Z-0123456789ab","project_id":null,"status":"queued",)"
            R"("request":{"script_text":"hi"},"job_dir":"/data/jobs/j","artifact_dir":"/data/jobs/j/artifacts",)"
            R"("error":null,"progress":0,"status_message":null,"created_at":"2024-05-01T08:00:00Z",)"
            R"("updated_at":"2024-05-01T08:00:00Z","started_at":"2024-05-01T08:00:01.500000Z","finished_at":null})");
}

// A request given as an array fails with dict_type at ["body","request"]. The "body" first element
// comes from failures_of; try_parse with no prefix gives a location that starts at the field.
TEST(JobRecords, RequestMustBeAnObject) {
  const FailCase cases[] = {
      {&failures_of<JobRecord>, R"({"job_id":"j","status":"queued","request":[],"job_dir":"d","artifact_dir":"a",)"
                                R"("created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00Z"})",
       "dict_type", R"(["body","request"])", ""},
  };
  for (const auto& c : cases) expect_single_failure(c);
}

// JobStatusRecord puts no bound on progress: 250 is read and written back unchanged, unlike
// JobRecord. The absent error is written as null. A default JobLogRecord writes an empty log
// string.
TEST(JobStatusDocuments, ProgressIsReadAsItStands) {
  const auto doc = rec::parse_stored<JobStatusRecord>(
      parse_json(R"({"status":"running","progress":250,"message":"Job queued","updated_at":"2024-05-01T08:00:00Z"})"));
  EXPECT_EQ(doc.progress, 250);
  EXPECT_EQ(dump_compact(rec::to_json(doc)),
            R"({"status":"running","progress":250,"message":"Job queued","error":null,)"
            R"("updated_at":"2024-05-01T08:00:00Z"})");
  EXPECT_EQ(dump_compact(rec::to_json(JobLogRecord{})), R"({"log":""})");
}

TEST(VoiceResults, DurationIsOptional) {
  const auto r = rec::parse<VoiceGenerationResult>(parse_json(
      R"({"provider":"index_tts2","model_key":"index_tts2","model_id":"m","text":"t","audio_path":"a.wav",)"
      R"("lip_audio_path":"l.wav","report_path":"r.json"})"));
  EXPECT_EQ(r.duration_seconds, std::nullopt);
  // An absent duration_seconds is written as null, and back() shows it is the last field.
  EXPECT_EQ(rec::to_json(r).back(), nullptr);
}

TEST(Artifacts, TypeFromSuffixIgnoringCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"generated_video.mp4", "video"}, {"CLIP.MP4", "video"},      {"take.Mov", "video"},
      {"voice.WAV", "audio"},           {"a.mp3", "audio"},         {"a.m4a", "audio"},
      {"sub.SRT", "subtitle"},          {"sub.ass", "subtitle"},    {"manifest.JSON", "metadata"},
      {"cover.jpeg", "image"},          {"cover.JPG", "image"},     {"frame.PNG", "image"},
      {"notes.txt", "text"},            {"readme.md", "file"},      {"noext", "file"},
      {".json", "file"},                {"name.", "file"},          {"clip.tar.gz", "file"},
      {"clip.mp4.part", "file"},        {"视频.mp4", "video"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(artifact_type_for_name(name), type) << name;
}

// A failure inside a list gives its location with the element index and then the field (frames, 1,
// width). A float width such as 1.5 is refused as int_from_float rather than truncated.
TEST(FrameRecords, NestedFailureLocationAndWrittenForm) {
  const FailCase cases[] = {
      {&failures_of<VideoCoverFramesResponse>,
       R"({"job_id":"j","artifact_name":"generated_video.mp4","frames":[)"
       R"({"index":0,"frame_url":"/u","width":1,"height":2},{"index":1,"frame_url":"/u","width":"wide","height":2}]})",
       "int_parsing", R"(["body","frames",1,"width"])", ""},
      {&failures_of<VideoCoverFramesResponse>, R"({"job_id":"j","artifact_name":"a"})", "missing",
       R"(["body","frames"])", "Field required"},
      {&failures_of<VideoPreviewFrameResponse>,
       R"({"job_id":"j","artifact_name":"a","frame_url":"/u","width":1.5,"height":2})", "int_from_float",
       R"(["body","width"])", ""},
  };
  for (const auto& c : cases) expect_single_failure(c);

  // A response built in code goes through rec::checked before it is written. The nested frame
  // keeps the order index, frame_url, width, height.
  VideoCoverFramesResponse r{"j", "generated_video.mp4", {{0, "/api/video-cover-frames/j/content?frame_index=0", 1080, 1920}}};
  EXPECT_EQ(dump_compact(rec::to_json(rec::checked(r))),
            R"({"job_id":"j","artifact_name":"generated_video.mp4","frames":[{"index":0,)"
            R"("frame_url":"/api/video-cover-frames/j/content?frame_index=0","width":1080,"height":1920}]})");
  EXPECT_EQ(dump_compact(rec::to_json(ArtifactRecord{"a.wav", "audio", "/x/a.wav", 12})),
            R"({"name":"a.wav","type":"audio","path":"/x/a.wav","size_bytes":12})");
}

// The files of a job: its status document and run log, its job document, its artifact listing,
// and the small rules they are read by.
#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/parallel.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/artifacts.hpp"
#include "tavirel_api/jobs/defaults.hpp"
#include "tavirel_api/jobs/errors.hpp"
#include "tavirel_api/jobs/job_document.hpp"
#include "tavirel_api/jobs/job_locks.hpp"
#include "tavirel_api/jobs/job_service.hpp"
#include "tavirel_api/jobs/payload.hpp"
#include "tavirel_api/jobs/status_files.hpp"

using namespace tavirel_api;
using tavirel_test::read_text;
using tavirel_test::TempDir;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

using tavirel_test::keys_of;

// Tests how a job's files are written and read. Status documents come from two writers sharing one
// layout. Reads come in two kinds: a tolerant one that yields nothing, and a strict one that
// throws. Run-log lines are time-stamped. Job documents are built for script, avatar, final-video
// and cover jobs and are parsed back leniently. The artifact listing is sorted, typed and filtered
// to deliverables. The per-job claims, keyed locks and chunked parallel loops that guard them are
// tested too. A helper gives each test a job whose job and artifact folders, with logs, already
// exist in a temporary folder.
JobRecord job_in(const TempDir& tmp, Json request = Json::object()) {
  JobRecord job;
  job.job_id = "20240501T093015Z-3f2a9c0d1e4b";
  job.request = std::move(request);
  job.job_dir = (tmp / "jobs" / job.job_id).string();
  job.artifact_dir = (tmp / "outputs" / job.job_id).string();
  job.created_at = job.updated_at = DateTime::now_utc();
  fs::create_directories(fs::path(job.job_dir) / "logs");
  fs::create_directories(job.artifact_dir);
  return job;
}

}  // namespace

TEST(JobStatusFiles, BothWritersShareTheLayoutAndDifferInTheTimeForm) {
  TempDir tmp;
  const fs::path dir = tmp / "job";
  fs::create_directories(dir);
  // A time on a whole second, given in microseconds, so the service writer's seconds-only form can
  // be compared exactly.
  const DateTime whole_second(1714555815LL * 1000000, 0);

  write_service_status(dir, "failed", 0, "用户已取消排队任务", whole_second, std::string("用户已取消排队任务"));
  const std::string service = read_text(dir / "status.json");
  // The exact text: two-space indent, keys in this order, a +00:00 offset, and no newline at the
  // end.
  EXPECT_EQ(service,
            "{\n  \"status\": \"failed\",\n  \"progress\": 0,\n  \"message\": \"用户已取消排队任务\",\n"
            "  \"error\": \"用户已取消排队任务\",\n  \"updated_at\": \"2024-05-01T09:30:15+00:00\"\n}");

  const JobStatusRecord written = write_runner_status(dir, JobStatus::running, 40, "Audio synthesis started");
  const Json runner = Json::parse(read_text(dir / "status.json"));
  // The runner's writer keeps the same five keys in the same order, writing a null error where the
  // service gave text.
  EXPECT_EQ(keys_of(runner), (std::vector<std::string>{"status", "progress", "message", "error", "updated_at"}));
  EXPECT_TRUE(runner["error"].is_null());
  // The runner stamps its time with Z, unlike the service's +00:00.
  EXPECT_TRUE(runner["updated_at"].get<std::string>().ends_with("Z"));
  EXPECT_FALSE(read_text(dir / "status.json").ends_with("\n"));
  EXPECT_EQ(read_status_record(dir / "status.json")->progress, written.progress);

  // The service's writer writes any status text; the records refuse it.
  write_service_status(dir, "cancelled", 5, "m", whole_second);
  EXPECT_EQ(Json::parse(read_text(dir / "status.json"))["status"], "cancelled");
  EXPECT_FALSE(read_status_record(dir / "status.json"));
  EXPECT_THROW(read_status_record_strict(dir / "status.json"), rec::InternalValidationError);
}

TEST(JobStatusFiles, TolerantReadGivesNothingForEveryBadDocument) {
  TempDir tmp;
  const fs::path path = tmp / "status.json";
  // A missing file gives nothing when read tolerantly, while the strict read names the missing
  // document with its own error type.
  EXPECT_FALSE(read_status_record(path));
  EXPECT_THROW(read_status_record_strict(path), StatusDocumentMissingError);
  // Empty text, cut-off JSON, an array, a document without a message, and one whose message holds
  // a malformed byte. Each must give nothing tolerantly and throw strictly.
  for (const char* bad :
       {"", "{", "[]", "{\"status\":\"queued\",\"progress\":1,\"updated_at\":\"2024-05-01T00:00:00Z\"}",
        "{\"status\":\"queued\",\"progress\":1,\"message\":\"\xff\",\"updated_at\":\"2024-05-01T00:00:00Z\"}"}) {
    write_text(path, bad);
    EXPECT_FALSE(read_status_record(path)) << bad;
    EXPECT_ANY_THROW(read_status_record_strict(path)) << bad;
  }
  // A byte-order mark and an unbounded progress are read as they stand.
  write_text(path,
             "\xEF\xBB\xBF{\"status\":\"running\",\"progress\":150,\"message\":\"M\",\"updated_at\":\"2024-05-01T00:00:"
             "00+00:00\"}");
  // Progress is not clamped to 0–100, and a leading byte-order mark doesn't stop parsing.
  EXPECT_EQ(read_status_record(path)->progress, 150);
  EXPECT_EQ(read_status_record_strict(path).message, "M");
}

TEST(JobStatusFiles, StatusWritesAreAtomicForConcurrentReaders) {
  TempDir tmp;
  const fs::path dir = tmp / "job";
  fs::create_directories(dir);
  write_runner_status(dir, JobStatus::running, 0, "start");
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  // Reads as fast as it can while the writes below run. Any read that sees a partly written file
  // counts as unreadable.
  std::thread reader([&] {
    while (!stop) {
      if (!read_status_record(dir / "status.json")) ++unreadable;
    }
  });
  const std::string long_message(4000, 'x');
  // 4000-character messages make each write large enough that a non-atomic replace would expose a
  // half-written file.
  for (int i = 0; i < 100; ++i) write_runner_status(dir, JobStatus::running, i % 100, long_message);
  stop = true;
  reader.join();
  EXPECT_EQ(unreadable, 0);
}

TEST(JobRunLog, LinesAreStampedAndOnlyTheRunnerCreatesTheFolder) {
  TempDir tmp;
  const fs::path dir = tmp / "job";
  fs::create_directories(dir);
  // The service appender won't create the logs folder. It throws, and the folder still doesn't
  // exist afterwards.
  EXPECT_THROW(append_service_log(dir, "Job created"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir / "logs"));
  append_runner_log(dir, "Runner started dry_run=True");
  // An embedded newline is written as it stands, so one entry can span two lines of the file.
  append_service_log(dir, "two\nlines");
  const std::string log = read_text(dir / "logs" / "run.log");
  const auto first_end = log.find('\n');
  const std::string first = log.substr(0, first_end);
  EXPECT_TRUE(first.ends_with("+00:00 Runner started dry_run=True") ||
              first.find("+00:00 Runner started") != std::string::npos)
      << first;
  EXPECT_TRUE(log.ends_with(" two\nlines\n"));
  // Each line starts with a time stamp up to its first blank, and that stamp parses as a time.
  EXPECT_TRUE(DateTime::parse(first.substr(0, first.find(' '))));
}

// A request with only script text, written and read back as job.json.
TEST(JobDocuments, ScriptJobFromAPlainRequest) {
  TempDir tmp;
  CreateJobRequest request;
  request.script_text = "你好，世界";
  JobRecord job = job_in(tmp, job_request_json(request));
  write_job_document(job, script_job_document(job));
  const std::string text = read_text(fs::path(job.job_dir) / "job.json");
  EXPECT_TRUE(text.ends_with("}"));
  EXPECT_NE(text.find("\"script_text\": \"你好，世界\""), std::string::npos);
  const Json doc = Json::parse(text);
  // Keys keep their written order and are not sorted.
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"job_id", "mode", "inputs", "pipeline", "voice", "outputs"}));
  EXPECT_EQ(doc["mode"], "script_to_preview");
  EXPECT_EQ(doc["inputs"], (Json{{"script_text", "你好，世界"}, {"reference_audio", nullptr}}));
  EXPECT_EQ(doc["pipeline"], (Json{{"rewrite_enabled", true},
                                   {"voice_engine", "index_tts1"},
                                   {"subtitle_enabled", true},
                                   {"preview_enabled", true}}));
  // Comparing the compact dump checks the key order and that speed stays the floating value 1.0.
  EXPECT_EQ(
      doc["voice"].dump(),
      R"({"engine":"index_tts1","params":{"mode":"zero_shot","model_name":"index_tts1","emotion":"natural","speed":1.0,"precision":"fp16","fp16":true}})");
  EXPECT_EQ(doc["outputs"], (Json{{"artifact_dir", job.artifact_dir}}));
  // The file itself is indented, with the float still spelled 1.0 and not 1.
  EXPECT_NE(text.find("\"speed\": 1.0"), std::string::npos);

  request.voice_precision = VoicePrecision::fp32;
  request.voice_prompt_text = "参考文本";
  request.reference_voice_item_id = "item-1";
  job.request = job_request_json(request);
  const Json with_prompt = rec::to_json(script_job_document(job));
  EXPECT_EQ(with_prompt["voice"]["params"]["precision"], "fp32");
  // Choosing fp32 turns the fp16 flag off. A prompt text appears both in the voice parameters and
  // in the inputs.
  EXPECT_EQ(with_prompt["voice"]["params"]["fp16"], false);
  EXPECT_EQ(with_prompt["voice"]["params"]["prompt_text"], "参考文本");
  EXPECT_EQ(with_prompt["inputs"]["reference_prompt_text"], "参考文本");
  EXPECT_EQ(with_prompt["inputs"]["reference_voice_item_id"], "item-1");

  job.request.erase("voice_engine");
  // A stored request without a voice engine can't be turned into a job document.
  EXPECT_THROW(script_job_document(job), JobPayloadKeyError);
}

TEST(JobDocuments, AvatarJobNamesExactlyItsSource) {
  TempDir tmp;
  JobRecord job = job_in(tmp, Json{{"avatar_item_id", "item"}, {"avatar_engine", "duix"}});
  JobRecord source = job_in(tmp);
  source.job_id = "source-job";
  AssetRecord avatar;
  avatar.asset_id = "avatar-asset";
  avatar.asset_type = AssetType::video;
  avatar.path = "/data/assets/video/a.mp4";
  LibraryItemRow item;
  item.item_id = "item";
  item.name = "主播";
  item.metadata = Json::object();

  // With a source job and no audio asset, the inputs name the source job and its artifact folder
  // after the avatar fields.
  const Json from_job = rec::to_json(video_job_document(job, &source, nullptr, item, avatar));
  EXPECT_EQ(keys_of(from_job["inputs"]),
            (std::vector<std::string>{"avatar_item_id", "avatar_asset_id", "avatar_asset_path", "source_job_id",
                                      "source_artifact_dir"}));
  EXPECT_EQ(from_job["pipeline"],
            (Json{{"avatar_enabled", true}, {"avatar_engine", "duix"}, {"preview_adapter", "duix"}}));
  EXPECT_EQ(from_job["avatar"]["asset_type"], "video");
  EXPECT_EQ(from_job["avatar"]["metadata"], Json::object());
  EXPECT_EQ(keys_of(from_job), (std::vector<std::string>{"job_id", "mode", "inputs", "pipeline", "avatar", "outputs"}));

  AssetRecord audio;
  audio.asset_id = "audio-asset";
  audio.path = "/data/assets/audio/v.wav";
  const Json from_audio = rec::to_json(video_job_document(job, nullptr, &audio, item, avatar));
  // With an audio asset instead, the source job keys are left out and the asset's path is named.
  EXPECT_FALSE(from_audio["inputs"].contains("source_job_id"));
  EXPECT_EQ(from_audio["inputs"]["source_audio_asset_path"], "/data/assets/audio/v.wav");
}

TEST(JobDocuments, FinalVideoSwitchesFollowTheirInputs) {
  TempDir tmp;
  JobRecord job = job_in(tmp);
  CreateFinalVideoJobRequest request;
  request.source_temp_asset_id = "temp-abc";
  // Enabled, but with no tracks the document must turn picture-in-picture off.
  request.pip.enabled = true;  // but no tracks
  const Json doc = rec::to_json(final_video_job_document(job, request, nullptr, "/tmp/v.mp4", nullptr, nullptr, {}));
  EXPECT_EQ(doc["pipeline"], (Json{{"subtitle_enabled", true},
                                   {"background_music_enabled", false},
                                   {"pip_enabled", false},
                                   {"composer", "ffmpeg"}}));
  EXPECT_EQ(doc["inputs"]["script_text"], "");
  EXPECT_TRUE(doc["inputs"]["title"].is_null());
  EXPECT_TRUE(doc["inputs"]["source_audio_job_id"].is_null());
  EXPECT_TRUE(doc["inputs"]["source_subtitle_timeline_path"].is_null());
  EXPECT_EQ(doc["inputs"]["source_temp_asset_id"], "temp-abc");
  EXPECT_FALSE(doc["inputs"].contains("source_video_job_id"));
  EXPECT_FALSE(doc["inputs"].contains("background_music_path"));
  // Even an unset subtitle style field is written, as null.
  EXPECT_TRUE(doc["inputs"]["subtitle"]["style"]["font_source"].is_null());  // every field of the layer

  JobRecord source = job_in(tmp);
  AssetRecord music;
  music.asset_id = "bgm";
  music.path = "/m.mp3";
  music.original_name = "歌.mp3";
  const Json pip = Json{{"enabled", true}, {"tracks", Json::array({Json{{"id", "t"}}})}};
  // A source job, a music asset, a picture-in-picture block with a track, and a subtitle timeline
  // from another job together turn every optional switch on.
  const Json with_all = rec::to_json(final_video_job_document(job, CreateFinalVideoJobRequest{}, &source, "/v.mp4", &music, &pip,
                                                              SourceSubtitleTimeline{"voice-job", fs::path("/t.json")}));
  EXPECT_EQ(with_all["pipeline"]["pip_enabled"], true);
  EXPECT_EQ(with_all["pipeline"]["background_music_enabled"], true);
  EXPECT_EQ(with_all["inputs"]["source_audio_job_id"], "voice-job");
  const auto input_keys = keys_of(with_all["inputs"]);
  // The video source and music keys come last among the inputs, in this order.
  EXPECT_EQ(std::vector<std::string>(input_keys.end() - 5, input_keys.end()),
            (std::vector<std::string>{"source_video_job_id", "source_video_artifact_name", "background_music_asset_id",
                                      "background_music_path", "background_music_name"}));
}

TEST(JobDocuments, CoverPipelineIsFixed) {
  TempDir tmp;
  JobRecord job = job_in(tmp);
  CreateCoverJobRequest request;
  request.main_title = "标题";
  request.source_temp_asset_id = "temp-x";
  const Json doc = rec::to_json(cover_job_document(job, request, nullptr, "/i.png"));
  // The cover pipeline is the same whatever the request says.
  EXPECT_EQ(doc["pipeline"].dump(), R"({"cover_enabled":true,"composer":"ffmpeg"})");
  EXPECT_EQ(doc["inputs"], (Json{{"source_image_path", "/i.png"},
                                 {"main_title", "标题"},
                                 {"sub_title", ""},
                                 {"source_frame_index", 0},
                                 {"source_temp_asset_id", "temp-x"}}));
}

TEST(JobArtifacts, ListingOrderTypesAndDeliveryFilters) {
  TempDir tmp;
  JobRecord job = job_in(tmp, Json{{"voice_engine", "index_tts1"}});
  const fs::path dir = job.artifact_dir;
  for (const char* name :
       {"c.txt", "B.JSON", "a.PNG", "clip.tar.gz", ".json", "name.", "noext", "subtitle.srt", "manifest.json"})
    write_text(dir / name, "12345");
  fs::create_directories(dir / "sub");
  write_text(dir / "sub" / "inner.mp4", "x");

  std::vector<std::string> names, types;
  // Only files directly in the folder are listed; the subfolder's video doesn't appear.
  for (const auto& a : list_artifact_files(job)) {
    names.push_back(a.name);
    types.push_back(a.type);
    EXPECT_EQ(a.size_bytes, 5);
    EXPECT_EQ(a.path, (dir / a.name).string());
  }
  // Sorted by name without regard to case: a.PNG comes before B.JSON, which comes before c.txt.
  EXPECT_EQ(names, (std::vector<std::string>{".json", "a.PNG", "B.JSON", "c.txt", "clip.tar.gz", "manifest.json",
                                             "name.", "noext", "subtitle.srt"}));
  // The type follows the last extension, also without regard to case. A leading-dot name, a
  // trailing dot, no extension and .gz all count as plain files.
  EXPECT_EQ(types, (std::vector<std::string>{"file", "image", "metadata", "text", "file", "metadata", "file", "file",
                                             "subtitle"}));

  // Once the voice exists only the deliverables are listed.
  write_text(dir / "generated_voice.wav", "w");
  write_text(dir / "preview.mp4", "p");
  write_text(dir / "final_subtitled_video.mp4", "f");
  names.clear();
  for (const auto& a : list_artifact_files(job)) names.push_back(a.name);
  // The voice's presence switches the listing to deliverables. The final subtitled video isn't one
  // for this job, even though it exists.
  EXPECT_EQ(names, (std::vector<std::string>{"generated_voice.wav", "preview.mp4"}));

  job.request = Json{{"source_temp_asset_id", "temp-1"}};
  names.clear();
  for (const auto& a : list_artifact_files(job)) names.push_back(a.name);
  // A request with a temporary source asset is a final-video job, so only its final video is
  // listed.
  EXPECT_EQ(names, (std::vector<std::string>{"final_subtitled_video.mp4"}));

  job.artifact_dir = (tmp / "missing").string();
  // A missing artifact folder lists nothing rather than throwing.
  EXPECT_TRUE(list_artifact_files(job).empty());
}

TEST(JobDocuments, StoredVoiceEngineNamesItsEngine) {
  EXPECT_EQ(StoredVoiceEngine().engine, VoiceEngine::index_tts1);
  EXPECT_EQ(StoredVoiceEngine("index_tts2").engine, VoiceEngine::index_tts2);
  EXPECT_EQ(StoredVoiceEngine("index_tts1").engine, VoiceEngine::index_tts1);
  // Any other name, another spelling included, speaks through CosyVoice3 and keeps its text.
  for (const char* other : {"cosyvoice3", "IndexTTS2", ""}) {
    // Any text but the two exact IndexTTS names, case changes and the empty string included, maps
    // to CosyVoice3 and keeps its original text.
    EXPECT_EQ(StoredVoiceEngine(other).engine, VoiceEngine::cosyvoice3) << other;
    EXPECT_EQ(StoredVoiceEngine(other).text, other);
  }
}

TEST(JobDocuments, ReadAsTheStagesTakeThem) {
  // A stored document with loosely typed values: a numeric id, 0 for a switch, a string for
  // another switch, and a null voice.
  const Json stored = Json{{"job_id", 7},
                           {"pipeline", {{"rewrite_enabled", 0}, {"voice_engine", "IndexTTS2"}, {"preview_enabled", "x"}}},
                           {"voice", nullptr},
                           {"outputs", {{"artifact_dir", "/a"}}}};
  const auto document = std::get<ScriptJobDocument>(parse_job_document(stored));
  // A numeric job id is read as its text.
  EXPECT_EQ(document.job_id, "7");
  EXPECT_FALSE(document.pipeline->rewrite_enabled);
  EXPECT_TRUE(document.pipeline->subtitle_enabled);  // absent
  EXPECT_TRUE(document.pipeline->preview_enabled);   // any set value
  EXPECT_EQ(document.pipeline->voice_engine.engine, VoiceEngine::cosyvoice3);
  EXPECT_FALSE(document.voice);
  EXPECT_FALSE(document.inputs);
  // Reading an absent section through require throws an error naming job.json and the section.
  try {
    require(document.inputs, "inputs");
    FAIL();
  } catch (const JobPayloadKeyError& e) {
    EXPECT_STREQ(e.what(), "job.json has no inputs");
  }
  // A mode this server does not know runs as a script job.
  EXPECT_TRUE(std::holds_alternative<ScriptJobDocument>(parse_job_document(Json{{"mode", "future"}})));
  EXPECT_TRUE(std::holds_alternative<CoverJobDocument>(parse_job_document(Json{{"mode", "cover_compose"}})));
}

TEST(JobOutputType, ReadFromTheArtifactFolder) {
  JobRecord job;
  // Only a folder under a project's outputs yields a type, the segment that follows "outputs". The
  // match is case-sensitive, and a job directly under the top outputs folder has none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/data/projects/p/outputs/video/J", "video"},
      {"/data/outputs/J", std::nullopt},
      {"/data/projects/p/Outputs/video/J", std::nullopt},
  };
  for (const auto& [dir, expected] : cases) {
    job.artifact_dir = dir;
    EXPECT_EQ(JobService::output_type_for_job(job), expected) << dir;
  }
}

TEST(JobLocks, ClaimsAreExclusiveAndReleasedWithTheirOwner) {
  RunningJobs running;
  {
    // A claim holds the job id until the claim object is destroyed. A second claim on the same id
    // fails, while other ids stay free.
    auto claim = running.try_claim("a");
    EXPECT_TRUE(claim);
    EXPECT_FALSE(running.try_claim("a"));
    EXPECT_TRUE(running.try_claim("b"));
    EXPECT_TRUE(running.contains("a"));
  }
  // Leaving the scope released the claim, so the id can be claimed again.
  EXPECT_FALSE(running.contains("a"));
  EXPECT_TRUE(running.try_claim("a"));

  KeyedMutex locks;
  int inside = 0, most = 0;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      const auto held = locks.lock("job");
      {
        std::lock_guard g(m);
        most = std::max(most, ++inside);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard g(m);
      --inside;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
}

TEST(JobChunks, EveryIndexOnceAndTheFirstErrorThrown) {
  // Covers zero, one, and counts that are not multiples of any likely chunk size. Every index must
  // be visited exactly once.
  for (const std::size_t count : {0u, 1u, 249u, 5000u, 10001u}) {
    std::vector<std::atomic<int>> seen(count);
    for_each_chunk(count, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& n) { return n == 1; })) << count;
  }
  // An exception thrown inside a chunk, here the one ending at 5000, comes back out of
  // for_each_chunk to the caller.
  EXPECT_THROW(for_each_chunk(5000,
                              [](std::size_t, std::size_t end) {
                                if (end == 5000) throw std::runtime_error("last chunk failed");
                              }),
               std::runtime_error);
}

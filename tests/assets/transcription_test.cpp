// Background transcription of voice references: what the task writes for each kind of report
// and failure, that it never leaves an asset "transcribing" when something breaks, and that the
// threaded runner contains every error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/assets/voice_reference_transcription.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::TempDir;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

using tavirel_test::settings_in;

// A clip processor that names a clip only when told to (as a trimmed upload would).
class FakeClipProcessor : public VoiceReferenceClipProcessor {
 public:
  // When true, the processor writes a clip beside the upload and reports it as trimmed. When
  // false, it reports the clip as skipped, so transcription falls back to the uploaded file.
  bool with_clip = true;
  Json prepare(const fs::path& path, const std::string& id) override {
    Json doc{{"duration_seconds", 12.0}};
    if (with_clip) {
      const fs::path clip = path.parent_path() / (id + ".reference.wav");
      write_text(clip, "clip");
      doc["voice_reference"] = {{"status", "trimmed"}, {"reference_audio_path", clip.string()}};
    } else {
      doc["voice_reference"] = {{"status", "skipped"}, {"reason", "ffmpeg is not configured"}};
    }
    return doc;
  }
};

class NoProbe : public VideoMetadataProbe {
 public:
  Json probe(const fs::path&) override { return Json::object(); }
};

// Records each call's path and language, so tests can check which file and which normalised
// language reached the recogniser.
class FakeTranscriber : public VoiceReferenceTranscriber {
 public:
  std::function<Json()> behaviour = [] { return Json{{"transcript_text", "hello"}}; };
  std::vector<std::pair<fs::path, std::string>> calls;
  Json transcribe(const fs::path& audio_path, const std::string& language) override {
    calls.emplace_back(audio_path, language);
    return behaviour();
  }
};

// The queued runner holds each task until run_all. Tests can therefore inspect the "transcribing"
// state, or change the transcriber or delete the asset, before the task runs.
class TranscriptionTest : public ::testing::Test {
 protected:
  TranscriptionTest() : settings(settings_in(dir.path())), store(std::make_shared<Store>(settings->database_path)) {
    store->init();
    service = std::make_shared<AssetService>(
        settings, store, AssetServiceParts{processor, std::make_shared<NoProbe>(), transcriber, runner});
  }

  AssetRecord upload(std::string language = "zh", std::string name = "voice.wav",
                     std::optional<std::string> usage = "voice_reference") {
    return service->create_asset({name, std::nullopt, std::nullopt, std::move(usage), std::move(language)}, "RIFF");
  }

  // Reads the row back from the store, because the task writes its result there and not into the
  // record the upload returned.
  Json stored_metadata(const std::string& id) { return store->get_asset(id)->metadata; }

  TempDir dir;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Store> store;
  std::shared_ptr<FakeClipProcessor> processor = std::make_shared<FakeClipProcessor>();
  std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
  std::shared_ptr<tavirel_test::QueuedTasks> runner = std::make_shared<tavirel_test::QueuedTasks>();
  std::shared_ptr<AssetService> service;
};

}  // namespace

// None of the first three uploads may queue a task: one has the wrong usage, one is a video and
// one has no usage.
TEST_F(TranscriptionTest, OnlyVoiceReferenceAudioStartsATask) {
  upload("zh", "voice.wav", "background");
  upload("zh", "clip.mp4", "voice_reference");
  upload("zh", "voice.wav", std::nullopt);
  EXPECT_TRUE(runner->tasks.empty());
  upload();
  EXPECT_EQ(runner->tasks.size(), 1u);
}

// On success the transcript is trimmed and copied into prompt_text. The report's language replaces
// the upload's. Engine, segments and warnings are stored under asr_ keys, and every key written at
// upload stays as it was.
TEST_F(TranscriptionTest, SuccessStoresTheTrimmedTranscriptAndKeepsEveryOtherKey) {
  transcriber->behaviour = [] {
    return Json{{"transcript_text", "  你好，世界  "},
                {"engine", "funasr"},
                {"language", "zh"},
                {"segments", {{{"start_seconds", 0.0}, {"end_seconds", 1.0}, {"text", "你好"}}}},
                {"warnings", {"low volume"}}};
  };
  const AssetRecord asset = upload(" EN ");
  const Json before = asset.metadata;
  runner->run_all();
  const Json after = stored_metadata(asset.asset_id);
  EXPECT_EQ(after["asr_status"], "succeeded");
  EXPECT_EQ(after["transcript_text"], "你好，世界");
  EXPECT_EQ(after["prompt_text"], "你好，世界");
  EXPECT_EQ(after["asr_engine"], "funasr");
  EXPECT_EQ(after["asr_language"], "zh");
  EXPECT_EQ(after["asr_segments"].size(), 1u);
  EXPECT_EQ(after["asr_warnings"], Json::array({"low volume"}));
  EXPECT_TRUE(after.contains("asr_completed_at"));
  EXPECT_FALSE(after.contains("asr_error"));
  for (const char* kept : {"duration_seconds", "voice_reference", "asr_started_at"})
    EXPECT_EQ(after[kept], before[kept]) << kept;
  // The clip was transcribed, with the normalised language.
  ASSERT_EQ(transcriber->calls.size(), 1u);
  // The recogniser gets the trimmed clip, not the upload.
  EXPECT_EQ(transcriber->calls[0].first, before["voice_reference"]["reference_audio_path"].get<std::string>());
  EXPECT_EQ(transcriber->calls[0].second, "en");
}

// A missing or empty engine becomes "unknown". A missing or null language falls back to the
// upload's normalised one, so "  " gives "zh". Missing or null segments and warnings become empty
// arrays.
TEST_F(TranscriptionTest, ReportDefaults) {
  struct Case {
    Json report;
    std::string upload_language;
    std::string engine, language;
    Json segments, warnings;
  };
  const std::vector<Case> cases = {
      {Json{{"transcript_text", "hi"}}, " EN ", "unknown", "en", Json::array(), Json::array()},
      {Json{{"transcript_text", "hi"}, {"engine", ""}, {"language", nullptr}, {"segments", nullptr}}, "  ", "unknown",
       "zh", Json::array(), Json::array()},
      {Json{{"transcript_text", "hi"}, {"engine", "whisper"}, {"warnings", {"w"}}}, "zh", "whisper", "zh",
       Json::array(), Json::array({"w"})},
  };
  for (const auto& c : cases) {
    // Captures c by reference. This works because run_all finishes inside the same iteration.
    transcriber->behaviour = [&] { return c.report; };
    const AssetRecord asset = upload(c.upload_language);
    runner->run_all();
    const Json m = stored_metadata(asset.asset_id);
    EXPECT_EQ(m["asr_status"], "succeeded");
    EXPECT_EQ(m["asr_engine"], c.engine);
    EXPECT_EQ(m["asr_language"], c.language);
    EXPECT_EQ(m["asr_segments"], c.segments);
    EXPECT_EQ(m["asr_warnings"], c.warnings);
  }
}

// A thrown message is recorded verbatim. A missing, whitespace-only or null transcript gives one
// fixed error. Either way asr_completed_at is set, asr_started_at is kept and no success key is
// written.
TEST_F(TranscriptionTest, FailuresAreRecorded) {
  struct Case {
    std::function<Json()> behaviour;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[]() -> Json { throw std::runtime_error("FunASR runner failed: no output"); }, "FunASR runner failed: no output"},
      {[] { return Json{{"engine", "funasr"}}; }, "ASR transcriber returned an empty transcript"},
      {[] { return Json{{"transcript_text", " \n "}}; }, "ASR transcriber returned an empty transcript"},
      {[] { return Json{{"transcript_text", nullptr}}; }, "ASR transcriber returned an empty transcript"},
  };
  for (const auto& c : cases) {
    transcriber->behaviour = c.behaviour;
    const AssetRecord asset = upload(" EN ");
    runner->run_all();
    const Json m = stored_metadata(asset.asset_id);
    EXPECT_EQ(m["asr_status"], "failed");
    EXPECT_EQ(m["asr_error"], c.error);
    EXPECT_EQ(m["asr_language"], "en");  // the upload's, unchanged
    EXPECT_TRUE(m.contains("asr_completed_at"));
    EXPECT_EQ(m["asr_started_at"], asset.metadata["asr_started_at"]);
    for (const char* absent : {"transcript_text", "prompt_text", "asr_engine", "asr_segments", "asr_warnings"})
      EXPECT_FALSE(m.contains(absent)) << absent;
  }
}

TEST_F(TranscriptionTest, WithoutTranscriberOrClip) {
  // With no transcriber the task fails with a fixed message rather than staying "transcribing".
  service->set_voice_reference_transcriber(nullptr);
  const AssetRecord none = upload();
  runner->run_all();
  EXPECT_EQ(stored_metadata(none.asset_id)["asr_error"], "Voice reference ASR transcriber is not configured");

  // No clip made: the uploaded file itself is transcribed, by the transcriber current at run time.
  processor->with_clip = false;
  const AssetRecord unclipped = upload();
  auto later = std::make_shared<FakeTranscriber>();
  // The transcriber is swapped after the upload but before run_all. The call landing on later
  // shows the task reads the transcriber when it runs.
  service->set_voice_reference_transcriber(later);
  runner->run_all();
  ASSERT_EQ(later->calls.size(), 1u);
  EXPECT_EQ(later->calls[0].first, unclipped.path);
  EXPECT_EQ(stored_metadata(unclipped.asset_id)["asr_status"], "succeeded");
}

// Deleted before the run, the task never calls the recogniser. Deleted during the run, the task
// must not recreate the row when it writes its result.
TEST_F(TranscriptionTest, DeletedAssetsAreLeftAlone) {
  const AssetRecord before_start = upload();
  ASSERT_TRUE(service->delete_asset(before_start.asset_id));
  runner->run_all();  // nothing to read, nothing written
  EXPECT_TRUE(transcriber->calls.empty());

  const AssetRecord during = upload();
  transcriber->behaviour = [&] {
    service->delete_asset(during.asset_id);
    return Json{{"transcript_text", "hi"}};
  };
  runner->run_all();
  EXPECT_FALSE(store->get_asset(during.asset_id));
}

TEST_F(TranscriptionTest, ErrorsOutsideTheTranscriberEndFailedNotTranscribing) {
  // A report that is not an object.
  transcriber->behaviour = [] { return Json::array({"not", "a", "report"}); };
  const AssetRecord odd = upload();
  runner->run_all();
  EXPECT_EQ(stored_metadata(odd.asset_id)["asr_status"], "failed");

  // A runner that cannot start the task.
  class RefusingRunner : public TaskRunner {
   public:
    // Refuses every task by throwing, which stands for a runner that cannot start work.
    void submit(std::function<void()>) override { throw std::runtime_error("no threads left"); }
  };
  auto refusing = std::make_shared<AssetService>(
      settings, store,
      AssetServiceParts{processor, std::make_shared<NoProbe>(), transcriber, std::make_shared<RefusingRunner>()});
  const AssetRecord refused =
      refusing->create_asset({"v.wav", std::nullopt, std::nullopt, "voice_reference"}, "RIFF");
  // The upload still returns "transcribing", but the refusal is then written to the stored row as
  // a failure carrying the thrown message.
  EXPECT_EQ(refused.metadata["asr_status"], "transcribing");  // the answer of the upload
  const Json stored = stored_metadata(refused.asset_id);
  EXPECT_EQ(stored["asr_status"], "failed");
  EXPECT_EQ(stored["asr_error"], "no threads left");
}

TEST_F(TranscriptionTest, ABrokenStoreNeverEndsTheProcess) {
  const AssetRecord asset = upload();
  // The database disappears under the task: reads and writes fail, and the task only logs.
  fs::remove(settings->database_path);
  // Replacing the database file with a directory makes every store call in the task fail. run_all
  // must still not throw.
  fs::create_directories(settings->database_path);
  EXPECT_NO_THROW(runner->run_all());
}

TEST_F(TranscriptionTest, AStoppingServerStartsNoRecogniserAndLeavesNothingTranscribing) {
  const AssetRecord asset = upload();
  // With the stopping flag set, the task skips the recogniser and marks the asset failed with an
  // interruption message.
  runner->stopping = true;
  runner->run_all();
  EXPECT_TRUE(transcriber->calls.empty());
  const Json m = stored_metadata(asset.asset_id);
  EXPECT_EQ(m["asr_status"], "failed");
  EXPECT_EQ(m["asr_error"], "Voice reference transcription was interrupted: the server stopped");
}

TEST_F(TranscriptionTest, TheServiceWaitsForItsOwnTasks) {
  // A recogniser that takes a while: the service must not go away under it.
  std::atomic<bool> finished{false};
  transcriber->behaviour = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
    return Json{{"transcript_text", "hello"}};
  };
  auto threaded = std::make_shared<AssetService>(
      settings, store, AssetServiceParts{processor, std::make_shared<NoProbe>(), transcriber, nullptr});
  const AssetRecord asset = threaded->create_asset({"v.wav", std::nullopt, std::nullopt, "voice_reference"}, "RIFF");
  // Waits, up to about two seconds, until the recogniser has started, so the service is released
  // while the 200 ms call is still in flight.
  for (int i = 0; i < 2000 && transcriber->calls.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Drops the test's reference. finished being true afterwards shows that destruction waited for
  // the running task.
  threaded.reset();
  EXPECT_TRUE(finished);
  const Json m = stored_metadata(asset.asset_id);
  EXPECT_EQ(m["asr_status"], "succeeded");
  EXPECT_EQ(m["transcript_text"], "hello");
}

TEST(VoiceReferenceAsrTranscriber, PassesPathAndLanguageToTheAdapter) {
  struct Adapter {
    std::vector<std::string> seen;
    Json transcribe_asset(const fs::path& audio_path, const std::string& language, bool word_timestamps = true) {
      seen.push_back(audio_path.string() + "|" + language + "|" + (word_timestamps ? "words" : "-"));
      return Json{{"transcript_text", "ok"}};
    }
  };
  auto adapter = std::make_shared<Adapter>();
  VoiceReferenceAsrTranscriber transcriber(adapter);
  // The transcriber passes the path and language through unchanged, and word timestamps reach the
  // adapter as true.
  EXPECT_EQ(transcriber.transcribe("/a.wav", "en")["transcript_text"], "ok");
  EXPECT_EQ(adapter->seen, std::vector<std::string>{"/a.wav|en|words"});
}

// Speech segment providers: the generated voice transcribed for subtitle timing.
#include <gtest/gtest.h>

#include "support/runtime_layout.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/speech/asr.hpp"
#include "tavirel_api/subtitles/speech_segments.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using tavirel_test::RuntimeLayout;
using tavirel_test::TempDir;

namespace {

class SpeechSegmentsTest : public ::testing::Test {
 protected:
  SpeechSegmentsTest() {
    layout_.install_asr_engine("funasr_asr");
    layout_.install_asr_engine("whisper_asr");
    voice_.audio_path = (tmp_ / "generated_voice.wav").string();
    tavirel_test::write_text(voice_.audio_path, "RIFF");
  }
  void report(const std::string& json) { tavirel_test::write_text(voice_.audio_path + ".standin.json", json); }

  TempDir tmp_;
  RuntimeLayout layout_{tmp_.path()};
  VoiceGenerationResult voice_;
};

TEST_F(SpeechSegmentsTest, BothProvidersReturnTheReportsSegmentObjects) {
  const Json segments = FunAsrTimestampSegmentProvider(layout_.settings())(voice_, "script");
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0]["text"], "你好，世界。");
  EXPECT_EQ(segments[0]["words"][0]["text"], "你");
  EXPECT_EQ(WhisperGeneratedAudioSegmentProvider(layout_.settings())(voice_, "ignored"), segments);

  report(R"({"report": {"transcript_text": "a", "segments": [{"text": "a"}, "stray", 3, {"text": "b"}]}})");
  EXPECT_EQ(FunAsrTimestampSegmentProvider(layout_.settings())(voice_), (Json{{{"text", "a"}}, {{"text", "b"}}}));
  for (const std::string& none : {std::string(R"({"report": {"transcript_text": "a"}})"),
                                  std::string(R"({"report": {"segments": null}})"),
                                  std::string(R"({"report": {"segments": []}})")}) {
    report(none);
    EXPECT_EQ(WhisperGeneratedAudioSegmentProvider(layout_.settings())(voice_), Json::array()) << none;
  }
}

TEST_F(SpeechSegmentsTest, RequestsAndFailures) {
  // FunASR always asks in Chinese; Whisper in the provider's language with its defaults.
  std::vector<std::string> command;
  const ProcessRunner capture = [&](const std::vector<std::string>& c, const ProcessOptions&) {
    command = c;
    return ProcessResult{1, "", "stopped here", 0};
  };
  EXPECT_THROW(FunAsrTimestampSegmentProvider(layout_.settings(), capture, 14)(voice_), FunAsrExecutionError);
  const Json request = read_json_file(command.back());
  EXPECT_EQ(request["language"], "zh");
  EXPECT_EQ(request["audio_path"], voice_.audio_path);

  WhisperGeneratedAudioSegmentProvider(layout_.settings(), "en")(voice_);
  bool found = false;
  for (const auto& entry : fs::directory_iterator(layout_.settings()->outputs_dir / "asr")) {
    if (entry.path().filename().string().rfind("whisper_request_", 0) != 0) continue;
    const Json whisper = read_json_file(entry.path());
    EXPECT_EQ(whisper["language"], "en");
    EXPECT_EQ(whisper["word_timestamps"], true);
    EXPECT_EQ(whisper["beam_size"], 5);
    found = true;
  }
  EXPECT_TRUE(found);

  // A deleted voice WAV: FunASR refuses before any recognition; Whisper leaves it to its runner.
  fs::remove(voice_.audio_path);
  try {
    FunAsrTimestampSegmentProvider(layout_.settings())(voice_);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Voice audio file does not exist: " + voice_.audio_path);
  }
  EXPECT_THROW(WhisperGeneratedAudioSegmentProvider(layout_.settings())(voice_), WhisperAsrExecutionError);

  report(R"({"mode": "fail"})");
  tavirel_test::write_text(voice_.audio_path, "RIFF");
  EXPECT_THROW(FunAsrTimestampSegmentProvider(layout_.settings())(voice_), FunAsrExecutionError);
}

TEST_F(SpeechSegmentsTest, TheAlignmentModeChoosesTheProvider) {
  for (const auto& [mode, kind] : std::vector<std::pair<std::string, std::string>>{
           {"whisper", "whisper"}, {"funasr", "funasr"}, {"funasr_fa", "funasr"}, {"duration", "none"}}) {
    layout_.set("TAVIREL_SUBTITLE_ALIGNMENT_MODE", mode);
    const auto settings = layout_.settings();
    const auto builder = make_default_subtitle_builder(*settings, speech_segment_provider_factories(settings));
    EXPECT_EQ(builder->has_speech_segment_provider(), kind != "none") << mode;
    EXPECT_EQ(builder->max_chars_per_cue(), kind == "funasr" ? FUNASR_MAX_CHARS_PER_CUE : 28) << mode;
  }
  const auto factories = speech_segment_provider_factories(layout_.settings());
  const SpeechSegmentProvider funasr = factories.funasr(FUNASR_MAX_CHARS_PER_CUE);
  ASSERT_TRUE(funasr.target<FunAsrTimestampSegmentProvider>());
  EXPECT_EQ(funasr.target<FunAsrTimestampSegmentProvider>()->max_chars_per_cue(), FUNASR_MAX_CHARS_PER_CUE);
  EXPECT_EQ(funasr(voice_, "script").size(), 1u);
  EXPECT_EQ(factories.whisper()(voice_, "script").size(), 1u);
}

}  // namespace

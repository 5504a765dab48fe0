/*
 * Exercises BasicSubtitleBuilder end to end: each build writes subtitle.srt, subtitle.ass,
 * subtitle_timeline.json and subtitle_report.json into the context's artifact directory and
 * returns their paths. Timing comes from a voice report's cues when usable, otherwise from the
 * speech segment provider, otherwise from the voice duration. Provider failures become warnings,
 * while malformed segments and report indexes raise. Display cues in SRT and ASS may move to the
 * edges of silences found in the WAV, whereas timeline cues keep unsnapped times and punctuation.
 * The last test checks how make_default_subtitle_builder picks a provider factory from the
 * alignment mode.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include "subtitles/test_audio.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/subtitles/alignment.hpp"
#include "tavirel_api/subtitles/builder.hpp"
#include "tavirel_api/subtitles/cue_plan.hpp"

namespace {

using tavirel_test::keys_of;

namespace fs = std::filesystem;
namespace sub = tavirel_api::subtitles;
using tavirel_api::BasicSubtitleBuilder;
using tavirel_api::Json;
using tavirel_api::SubtitleGenerationResult;
using tavirel_api::VoiceGenerationResult;

// The script has 15 characters including both marks, split into sentences of 7 and 8.
const std::string kScript = "今天天气很好。我们出去走走吧！";

// Each entry is a whole word under "text". The segment's own text is empty, and its span covers
// its words.
Json word_segment(const std::vector<std::string>& words, double start, double step) {
  Json list = Json::array();
  for (std::size_t i = 0; i < words.size(); ++i)
    list.push_back({{"text", words[i]},
                    {"start", start + step * static_cast<double>(i)},
                    {"end", start + step * static_cast<double>(i + 1)}});
  return {{"text", ""}, {"start", start}, {"end", start + step * static_cast<double>(words.size())}, {"words", list}};
}

// One voice for every test: 1.4 s of tone, a 0.4 s pause, 1.6 s of tone.
class SubtitleStage : public ::testing::Test {
 protected:
  // The WAV is made once per suite and shared, while each test still gets a fresh dir_ for its
  // artifacts.
  static void SetUpTestSuite() {
    voice_dir_ = new tavirel_test::TempDir();
    subtitles_test::tone_and_silence_wav(voice_path(), {{1.4, true}, {0.4, false}, {1.6, true}});
  }
  static void TearDownTestSuite() {
    delete voice_dir_;
    voice_dir_ = nullptr;
  }
  static fs::path voice_path() { return *voice_dir_ / "generated_voice.wav"; }

  tavirel_api::RunnerContext context() const {
    // Artifacts go two levels below the test directory, which is where every read helper below
    // looks.
    return {"job-42", dir_.path(), dir_ / "artifacts" / "nested", std::make_shared<const Json>(Json::object()),
            nullptr};
  }
  VoiceGenerationResult voice(std::string report_path = "") const {
    VoiceGenerationResult v;
    v.audio_path = voice_path().string();
    // 3.4 s matches the WAV: 1.4 + 0.4 + 1.6.
    v.duration_seconds = 3.4;
    v.report_path = std::move(report_path);
    return v;
  }
  Json timeline() const {
    return Json::parse(tavirel_test::read_text(dir_ / "artifacts" / "nested" / "subtitle_timeline.json"));
  }
  Json report() const {
    return Json::parse(tavirel_test::read_text(dir_ / "artifacts" / "nested" / "subtitle_report.json"));
  }
  std::string srt() const { return tavirel_test::read_text(dir_ / "artifacts" / "nested" / "subtitle.srt"); }
  std::string ass() const { return tavirel_test::read_text(dir_ / "artifacts" / "nested" / "subtitle.ass"); }

  // Static, so the shared WAV outlives every fixture instance; it is reset to null once the suite
  // ends.
  static inline tavirel_test::TempDir* voice_dir_ = nullptr;
  tavirel_test::TempDir dir_;
};

TEST_F(SubtitleStage, VoiceDurationTimingWritesTheFourFiles) {
  BasicSubtitleBuilder builder;
  const SubtitleGenerationResult result = builder.build(context(), kScript, voice());
  const fs::path artifacts = dir_ / "artifacts" / "nested";
  EXPECT_EQ(result.srt_path, artifacts / "subtitle.srt");
  EXPECT_EQ(result.ass_path, artifacts / "subtitle.ass");
  EXPECT_EQ(result.subtitle_path(), result.ass_path);
  EXPECT_EQ(result.timeline_path, artifacts / "subtitle_timeline.json");
  EXPECT_EQ(result.report_path, artifacts / "subtitle_report.json");
  EXPECT_EQ(result.cue_count, 2);
  EXPECT_EQ(result.duration_seconds, 3.4);

  // Display cues share 3.4 s by length (7 and 8 characters), then move into the pause.
  EXPECT_EQ(srt(),
            "1\n00:00:00,000 --> 00:00:01,400\n今天天气很好\n\n2\n00:00:01,800 --> 00:00:03,400\n我们出去走走吧\n");
  const std::string ass_text = ass();
  // Only the header start and the events block are fixed; the style lines between them are not
  // checked.
  EXPECT_TRUE(ass_text.starts_with("[Script Info]\nScriptType: v4.00+\n"));
  EXPECT_TRUE(
      ass_text.ends_with("[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                         "Dialogue: 0,0:00:00.00,0:00:01.40,Default,,0,0,60,,今天天气很好\n"
                         "Dialogue: 0,0:00:01.80,0:00:03.40,Default,,0,0,60,,我们出去走走吧\n"));

  const Json t = timeline();
  // The expected lists fix the exact key order of both files.
  EXPECT_EQ(keys_of(t),
            (std::vector<std::string>{"job_id", "stage", "source", "duration_seconds", "cue_count", "cues",
                                      "updated_at", "source_audio", "source_text_length", "segmentation", "alignment",
                                      "alignment_words", "silence_intervals", "alignment_warnings"}));
  EXPECT_EQ(t["job_id"], "job-42");
  EXPECT_EQ(t["stage"], "subtitle");
  EXPECT_EQ(t["source"], "voice_duration");
  EXPECT_EQ(t["duration_seconds"], 3.4);
  EXPECT_EQ(t["cue_count"], 2);
  // Timeline cues keep their punctuation and are not snapped.
  EXPECT_EQ(t["cues"], Json::parse(R"([
      {"index": 1, "start_seconds": 0.0, "end_seconds": 1.5866666666666667, "text": "今天天气很好。"},
      {"index": 2, "start_seconds": 1.5866666666666667, "end_seconds": 3.4, "text": "我们出去走走吧！"}])"));
  EXPECT_EQ(t["source_audio"], voice_path().string());
  EXPECT_EQ(t["source_text_length"], 15);
  // 28 is the cue length a default-constructed builder uses.
  EXPECT_EQ(t["segmentation"], Json::parse(R"({"mode": "semantic_punctuation", "max_chars_per_cue": 28})"));
  // Without a provider, no segments or words are counted.
  EXPECT_EQ(t["alignment"], Json::parse(R"({"mode": "estimated_duration", "segment_count": 0, "word_count": 0})"));
  EXPECT_EQ(t["alignment_words"], Json::array());
  // The one pause of the shared WAV, found from the audio file itself.
  EXPECT_EQ(t["silence_intervals"], Json::parse(R"([{"start_seconds": 1.4, "end_seconds": 1.8}])"));
  EXPECT_EQ(t["alignment_warnings"], Json::array());

  const Json r = report();
  EXPECT_EQ(keys_of(r),
            (std::vector<std::string>{"job_id", "stage", "formats", "source_audio", "source_text_length",
                                      "duration_seconds", "cue_count", "display_cue_count", "timing_source",
                                      "display_timing_source", "segmentation", "alignment", "alignment_words",
                                      "silence_intervals", "alignment_warnings", "artifacts", "updated_at"}));
  EXPECT_EQ(r["formats"], Json::parse(R"(["srt", "ass"])"));
  EXPECT_EQ(r["cue_count"], 2);
  EXPECT_EQ(r["display_cue_count"], 2);
  EXPECT_EQ(r["timing_source"], "voice_duration");
  EXPECT_EQ(r["display_timing_source"], "voice_duration");
  EXPECT_EQ(
      r["artifacts"],
      (Json::array({{{"name", "subtitle.srt"}, {"path", (artifacts / "subtitle.srt").string()}, {"type", "subtitle"}},
                    {{"name", "subtitle.ass"}, {"path", (artifacts / "subtitle.ass").string()}, {"type", "subtitle"}},
                    {{"name", "subtitle_timeline.json"},
                     {"path", (artifacts / "subtitle_timeline.json").string()},
                     {"type", "metadata"}}})));
  EXPECT_TRUE(r["updated_at"].get<std::string>().ends_with("+00:00"));
  const std::string raw = tavirel_test::read_text(result.report_path);
  // The report is pretty-printed with two-space indentation and has no trailing newline.
  EXPECT_NE(raw.back(), '\n');
  EXPECT_NE(raw.find("\n  \"stage\": \"subtitle\","), std::string::npos);

  // A second build overwrites the files.
  builder.build(context(), "一句话。", voice());
  // One sentence gives one cue, which shows the earlier files were replaced.
  EXPECT_EQ(timeline()["cue_count"], 1);
}

TEST_F(SubtitleStage, SpeechAlignmentFromTheProvider) {
  int calls = 0;
  const auto provider = [&](const VoiceGenerationResult& v, const std::string& text) {
    ++calls;
    EXPECT_EQ(v.audio_path, voice_path().string());
    EXPECT_EQ(text, kScript);
    // Words run 0.1–0.5, 0.5–0.9 and 0.9–1.3, then start at 1.85, 2.2, 2.55 and 2.9, ending at
    // 3.25.
    return Json::array(
        {word_segment({"今天", "天气", "很好"}, 0.1, 0.4), word_segment({"我们", "出去", "走走", "吧"}, 1.85, 0.35)});
  };
  const auto result = BasicSubtitleBuilder(28, provider).build(context(), kScript, voice());
  EXPECT_EQ(calls, 1);
  // Display cue one keeps its 0.1 start but ends at the pause start 1.4. Cue two starts at the
  // pause end 1.8 and keeps the last word's end, 3.25.
  EXPECT_EQ(srt(),
            "1\n00:00:00,100 --> 00:00:01,400\n今天天气很好\n\n2\n00:00:01,800 --> 00:00:03,250\n我们出去走走吧\n");
  const Json t = timeline();
  EXPECT_EQ(t["source"], "speech_alignment");
  EXPECT_EQ(t["cues"][0]["start_seconds"], 0.1);
  // The timeline keeps the last word's end, 0.1 + 3 × 0.4 = 1.3, compared within rounding.
  EXPECT_DOUBLE_EQ(t["cues"][0]["end_seconds"].get<double>(), 1.3);
  EXPECT_EQ(t["cues"][1]["start_seconds"], 1.85);
  EXPECT_EQ(t["alignment"], Json::parse(R"({"mode": "word_timestamps", "segment_count": 2, "word_count": 7})"));
  ASSERT_EQ(t["alignment_words"].size(), 7u);
  EXPECT_EQ(t["alignment_words"][0], Json::parse(R"({"text": "今天", "start_seconds": 0.1, "end_seconds": 0.5})"));
  EXPECT_EQ(report()["timing_source"], "speech_alignment");
  EXPECT_EQ(report()["display_timing_source"], "speech_alignment");
  // With speech alignment, the result duration is the last cue's end, 3.25, not the 3.4 s voice.
  EXPECT_EQ(result.duration_seconds, t["cues"][1]["end_seconds"].get<double>());
}

TEST_F(SubtitleStage, VoiceReportCuesSkipRecognitionAndSnapping) {
  // Both report times, 1.45 and 1.75, lie inside the pause.
  tavirel_test::write_text(dir_ / "report.json", R"({"cues": [
      {"index": 1, "start_seconds": 0.0, "end_seconds": 1.45, "text": "今天天气很好。"},
      {"index": 2, "start_seconds": 1.75, "end_seconds": 3.4, "text": "我们出去走走吧！"}]})");
  int calls = 0;
  const auto provider = [&](const VoiceGenerationResult&, const std::string&) {
    ++calls;
    return Json::array();
  };
  BasicSubtitleBuilder(14, provider).build(context(), kScript, voice((dir_ / "report.json").string()));
  EXPECT_EQ(calls, 0);
  // Report cue times appear unchanged rather than snapped to 1.4 and 1.8; only the display text
  // loses its punctuation.
  EXPECT_EQ(srt(),
            "1\n00:00:00,000 --> 00:00:01,450\n今天天气很好\n\n2\n00:00:01,750 --> 00:00:03,400\n我们出去走走吧\n");
  const Json r = report();
  EXPECT_EQ(r["timing_source"], "voice_report_cues");
  EXPECT_EQ(r["display_timing_source"], "voice_report_cues");
  EXPECT_EQ(r["alignment_warnings"], Json::array());
  // The provider is never consulted, so the alignment block stays at its estimated form.
  EXPECT_EQ(r["alignment"]["mode"], "estimated_duration");
  EXPECT_EQ(r["segmentation"]["max_chars_per_cue"], 14);
  EXPECT_EQ(r["silence_intervals"], Json::parse(R"([{"start_seconds": 1.4, "end_seconds": 1.8}])"));
  EXPECT_EQ(timeline()["cues"][1]["text"], "我们出去走走吧！");

  // A report whose times are not finite numbers is refused: the next source times the cues.
  tavirel_test::write_text(dir_ / "report.json",
                           R"({"cues": [{"start_seconds": "nan", "end_seconds": 1, "text": "a"}]})");
  BasicSubtitleBuilder(28, provider).build(context(), kScript, voice((dir_ / "report.json").string()));
  // With the report refused, the provider is called once. It returns nothing, so voice duration
  // times the cues.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(report()["timing_source"], "voice_duration");
}

TEST_F(SubtitleStage, ProviderFailuresBecomeWarnings) {
  struct Case {
    std::string name;
    tavirel_api::SpeechSegmentProvider provider;
    Json warnings;
    Json alignment;
  };
  const Json none = Json::parse(R"({"mode": "estimated_duration", "segment_count": 0, "word_count": 0})");
  // Per failure: a thrown exception's message is appended to the warning, and an empty array and
  // null both count as no usable segments. A non-array result is named by its type. Unalignable
  // text gives no warning but still records segment_timestamps with both segments counted, while
  // the cues fall back.
  const Case cases[] = {
      {"throws", [](const VoiceGenerationResult&, const std::string&) -> Json { throw std::runtime_error("boom"); },
       Json::array({"Speech alignment unavailable; fell back to voice duration: boom"}), none},
      {"empty", [](const VoiceGenerationResult&, const std::string&) { return Json::array(); },
       Json::array({"Speech alignment returned no usable timestamp segments; fell back to voice duration."}), none},
      {"null", [](const VoiceGenerationResult&, const std::string&) { return Json(); },
       Json::array({"Speech alignment returned no usable timestamp segments; fell back to voice duration."}), none},
      {"not a list",
       [](const VoiceGenerationResult&, const std::string&) {
         return Json{{"text", "a"}};
       },
       Json::array({"Speech alignment unavailable; fell back to voice duration: speech segment provider returned "
                    "object, not a list"}),
       none},
      {"unalignable",
       [](const VoiceGenerationResult&, const std::string&) {
         return Json::parse(R"([{"text": "完全不同", "start": 0, "end": 3}, {"text": "", "start": 3, "end": 3.3}])");
       },
       Json::array(), Json::parse(R"({"mode": "segment_timestamps", "segment_count": 2, "word_count": 0})")},
      // Times outside the 3.4 s voice can't time it: a word end of 1e300 ms is 1e297 s.
      {"a word past the end",
       [](const VoiceGenerationResult&, const std::string&) {
         return Json::parse(R"([{"text": "今天天气很好", "start": 0, "end": 1.2,
                                 "words": [{"text": "今天", "start": 0, "end": 1e297}]}])");
       },
       Json::array({"Speech alignment unavailable; fell back to voice duration: Speech segment time lies outside the "
                    "voice: 1e+297"}),
       none},
      {"a start before it",
       [](const VoiceGenerationResult&, const std::string&) {
         return Json::parse(R"([{"text": "今天天气很好", "start": -2, "end": 1.2}])");
       },
       Json::array({"Speech alignment unavailable; fell back to voice duration: Speech segment time lies outside the "
                    "voice: -2"}),
       none},
  };
  for (const auto& c : cases) {
    BasicSubtitleBuilder(28, c.provider).build(context(), kScript, voice());
    const Json r = report();
    EXPECT_EQ(r["alignment_warnings"], c.warnings) << c.name;
    EXPECT_EQ(r["alignment"], c.alignment) << c.name;
    EXPECT_EQ(r["alignment_words"], Json::array()) << c.name;
    EXPECT_EQ(r["timing_source"], "voice_duration") << c.name;
    EXPECT_EQ(r["display_timing_source"], "voice_duration") << c.name;
    EXPECT_EQ(timeline()["alignment_warnings"], c.warnings) << c.name;
    const Json t = timeline();
    // Whatever the provider returns, no cue ends past the 3.4 s voice.
    for (const Json& cue : t["cues"]) EXPECT_LE(cue["end_seconds"].get<double>(), 3.4) << c.name;
  }
}

TEST_F(SubtitleStage, BadInputs) {
  // Empty script, no audio file, no duration: one "Tavirel" cue over the estimated duration.
  VoiceGenerationResult v = voice();
  v.audio_path = (dir_ / "missing.wav").string();
  v.duration_seconds.reset();
  // "  " counts as 2 characters of source text though it is blank. With neither file nor duration,
  // the single cue gets 1.2 s.
  auto result = BasicSubtitleBuilder().build(context(), "  ", v);
  EXPECT_EQ(srt(), "1\n00:00:00,000 --> 00:00:01,200\nTavirel\n");
  EXPECT_EQ(result.cue_count, 1);
  EXPECT_EQ(result.duration_seconds, 1.2);
  EXPECT_EQ(report()["silence_intervals"], Json::array());
  EXPECT_EQ(report()["source_text_length"], 2);

  // A WAV that is not 16-bit PCM gives no pauses; the cues stay as timed.
  const fs::path float_wav = dir_ / "float.wav";
  // Same tone pattern, stored as 32-bit float samples.
  subtitles_test::tone_and_silence_wav(float_wav, {{1.4, true}, {0.4, false}, {1.6, true}}, "pcm_f32le");
  v = voice();
  v.audio_path = float_wav.string();
  BasicSubtitleBuilder().build(context(), kScript, v);
  EXPECT_EQ(report()["silence_intervals"], Json::array());
  // The boundary stays at 1.587, where the length split put it.
  EXPECT_NE(srt().find("00:00:01,587 --> 00:00:03,400"), std::string::npos);

  // Malformed or empty voice reports fall back to the next timing source.
  for (const char* content : {"", "{", R"({"cues": []})", R"({"cues": [{"text": "a"}]})"}) {
    tavirel_test::write_text(dir_ / "report.json", content);
    BasicSubtitleBuilder().build(context(), kScript, voice((dir_ / "report.json").string()));
    EXPECT_EQ(report()["timing_source"], "voice_duration") << content;
  }
  // A cue number that is not a whole number stops the stage.
  tavirel_test::write_text(dir_ / "report.json",
                           R"({"cues": [{"start_seconds": 0, "end_seconds": 1, "text": "a", "index": "one"}]})");
  // Unlike the malformed reports above, a bad index raises VoiceReportError out of build.
  EXPECT_THROW(BasicSubtitleBuilder().build(context(), kScript, voice((dir_ / "report.json").string())),
               sub::VoiceReportError);
  // Segments that are not objects, or times that are not numbers, stop it too.
  const auto bad_segments = [](const VoiceGenerationResult&, const std::string&) { return Json::array({"text"}); };
  // A string inside the segment list raises SpeechSegmentError out of build, whereas a result that
  // is not a list at all became a warning.
  EXPECT_THROW(BasicSubtitleBuilder(28, bad_segments).build(context(), kScript, voice()), sub::SpeechSegmentError);
}

TEST(DefaultSubtitleBuilder, FollowsTheAlignmentMode) {
  tavirel_test::TempDir root;
  std::vector<std::string> built;
  const tavirel_api::SpeechSegmentProviderFactories factories{
      [&] {
        built.push_back("whisper");
        return tavirel_api::SpeechSegmentProvider(
            [](const VoiceGenerationResult&, const std::string&) { return Json(); });
      },
      [&](int max_chars) {
        built.push_back("funasr " + std::to_string(max_chars));
        return tavirel_api::SpeechSegmentProvider(
            [](const VoiceGenerationResult&, const std::string&) { return Json(); });
      }};
  struct Case {
    std::string mode;
    int max_chars;
    bool provider;
    std::vector<std::string> built;
  };
  // funasr and funasr_fa both use the second factory and cap cues at 14 characters. Duration mode
  // builds no provider and keeps 28.
  const Case cases[] = {{"whisper", 28, true, {"whisper"}},
                        {"funasr", 14, true, {"funasr 14"}},
                        {"funasr_fa", 14, true, {"funasr 14"}},
                        {"duration", 28, false, {}}};
  for (const auto& c : cases) {
    built.clear();
    const auto settings = tavirel_test::settings_in(root.path(), {{"TAVIREL_SUBTITLE_ALIGNMENT_MODE", c.mode}});
    // The mode reads back as the same text it was set from.
    ASSERT_EQ(tavirel_api::rec::to_text(settings->subtitle_alignment_mode), c.mode);
    const auto builder = tavirel_api::make_default_subtitle_builder(*settings, factories);
    EXPECT_EQ(builder->max_chars_per_cue(), c.max_chars) << c.mode;
    EXPECT_EQ(builder->has_speech_segment_provider(), c.provider) << c.mode;
    EXPECT_EQ(built, c.built) << c.mode;
  }
  const auto settings = tavirel_test::settings_in(root.path(), {{"TAVIREL_SUBTITLE_ALIGNMENT_MODE", "whisper"}});
  // Empty factories leave the builder without a provider, even in whisper mode.
  EXPECT_FALSE(tavirel_api::make_default_subtitle_builder(*settings, {})->has_speech_segment_provider());
}

}  // namespace

// Where the final video's cues come from, and their clean-up for display.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavirel_api/final_video/final_cues.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = tavirel_api::final_video;
using tavirel_api::FinalVideoCompositionError;
using tavirel_api::Json;
using tavirel_api::SubtitleCue;
using tavirel_test::TempDir;
using Cues = std::vector<SubtitleCue>;

// Builds an expected cue with the fifth field left empty, so it equals a resolver cue only when
// the resolver also leaves that field empty.
SubtitleCue cue(int index, double start, double end, std::string text) {
  return {index, start, end, std::move(text), std::nullopt};
}

// Writes timeline JSON text with a fixed job_id and the given cues, then copies each top-level key
// of `extra` into it; a key already present is overwritten.
std::string timeline(const Json& cues, const Json& extra = Json::object()) {
  Json document{{"job_id", "voice-1"}, {"cues", cues}};
  for (const auto& [key, value] : extra.items()) document[key] = value;
  return document.dump();
}

// The timeline path names no file, so the script is spread over the duration passed in; the last
// cue ends at exactly that 12.0 s, and max_lines 2 keeps the one-line splitting out of it.
TEST(FinalCueSource, ScriptOverTheDurationWithoutATimeline) {
  const Json inputs{{"script_text", "第一句话。第二句话。"},
                    {"subtitle", {{"layout", {{"max_lines", 2}}}}},
                    {"source_subtitle_timeline_path", "/no/such/timeline.json"}};
  const fv::FinalSubtitleCues resolved = fv::resolve_final_subtitle_cues(inputs, 12.0, 1080);
  EXPECT_EQ(resolved.source, "video_duration");
  EXPECT_FALSE(resolved.source_timeline_path);
  ASSERT_FALSE(resolved.cues.empty());
  EXPECT_DOUBLE_EQ(resolved.cues.back().end_seconds, 12.0);

  // An empty script still yields one cue, and a one-line layout leaves it alone.
  const fv::FinalSubtitleCues empty =
      fv::resolve_final_subtitle_cues(Json{{"script_text", ""}, {"subtitle", Json::object()}}, 5.0, 1080);
  // With no script text a single fallback cue still covers the whole 5.0 s, numbered 1.
  EXPECT_EQ(empty.cues, Cues{cue(1, 0.0, 5.0, "Tavirel")});
  EXPECT_EQ(empty.source, "video_duration");

  // A subtitle block with no layout counts as one line, so the comma cuts the script into two cues
  // and the source name gets the punctuation suffix.
  const fv::FinalSubtitleCues cut =
      fv::resolve_final_subtitle_cues(Json{{"script_text", "你好，世界"}, {"subtitle", Json::object()}}, 4.0, 1080);
  EXPECT_EQ(cut.source, "video_duration_one_line_punctuation");
  EXPECT_EQ(cut.cues.size(), 2u);
}

TEST(FinalCueSource, TimelineCuesKeepTheirTimesAndFeedTheAlignment) {
  TempDir dir;
  const fs::path path = dir / "subtitle_timeline.json";
  // One 3 s cue plus two alignment words; the second word's start is the string "2.0", which must
  // still be read as a number.
  tavirel_test::write_text(
      path, timeline(Json::array({{{"index", 1}, {"start_seconds", 0.0}, {"end_seconds", 3.0}, {"text", "今天天气很好，我们出去"}}}),
                     {{"alignment_words", Json::array({{{"text", "今天天气很好"}, {"start_seconds", 0.0}, {"end_seconds", 1.5}},
                                                        {{"text", "我们出去"}, {"start_seconds", "2.0"}, {"end_seconds", 3.0}}})}}));
  const Json inputs{{"source_subtitle_timeline_path", path.string()}, {"subtitle", Json::object()}};
  // The 99.0 s duration plays no part once a timeline is used; the one-line layout cuts the cue at
  // the word boundary, so the second cue starts at the word's 2.0 s.
  const fv::FinalSubtitleCues resolved = fv::resolve_final_subtitle_cues(inputs, 99.0, 1080);
  EXPECT_EQ(resolved.source, "source_subtitle_timeline_one_line_token_alignment");
  EXPECT_EQ(resolved.source_timeline_path, path);
  ASSERT_EQ(resolved.cues.size(), 2u);
  EXPECT_DOUBLE_EQ(resolved.cues[1].start_seconds, 2.0);

  // Two lines: the timeline's cues as they are.
  const Json two{{"source_subtitle_timeline_path", path.string()}, {"subtitle", {{"layout", {{"max_lines", 2}}}}}};
  const fv::FinalSubtitleCues kept = fv::resolve_final_subtitle_cues(two, 99.0, 1080);
  EXPECT_EQ(kept.source, "source_subtitle_timeline");
  EXPECT_EQ(kept.cues, Cues{cue(1, 0.0, 3.0, "今天天气很好，我们出去")});

  // An AI template is not a one-line layout either.
  const Json ai{{"source_subtitle_timeline_path", path.string()},
                {"subtitle", Json::object()},
                {"subtitle_effects", {{"enabled", true}, {"template_id", "ai_stage"}}}};
  EXPECT_EQ(fv::resolve_final_subtitle_cues(ai, 99.0, 1080).source, "source_subtitle_timeline");
}

TEST(FinalCueSource, WithoutWordsTheTimelineIsCutAtPunctuationThenForOverflow) {
  TempDir dir;
  const fs::path path = dir / "t.json";
  // No alignment_words key, so the one-line cut falls back to the comma in the text.
  tavirel_test::write_text(path, timeline(Json::array(
                                     {{{"start_seconds", 0.0}, {"end_seconds", 2.0}, {"text", "你好，世界"}}})));
  EXPECT_EQ(fv::resolve_final_subtitle_cues({{"source_subtitle_timeline_path", path.string()}, {"subtitle", Json::object()}},
                                            9.0, 1080)
                .source,
            "source_subtitle_timeline_one_line_punctuation");
  // Thirty characters with no punctuation do not fit one line at width 1080, so the cue is cut for
  // overflow into at least two cues.
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "长";
  tavirel_test::write_text(path, timeline(Json::array({{{"start_seconds", 0.0}, {"end_seconds", 6.0}, {"text", long_text}}})));
  const fv::FinalSubtitleCues cut =
      fv::resolve_final_subtitle_cues({{"source_subtitle_timeline_path", path.string()}, {"subtitle", Json::object()}}, 9.0, 1080);
  EXPECT_EQ(cut.source, "source_subtitle_timeline_one_line_overflow");
  EXPECT_GE(cut.cues.size(), 2u);
}

TEST(FinalCueSource, UnusableTimelinesFailTheBuildWithoutFallingBackToTheScript) {
  TempDir dir;
  const fs::path path = dir / "bad.json";
  // Each content must be refused: text that is not JSON, a cue lacking start_seconds behind a byte
  // prefix, an empty cue list, blank text, a start that is not a number, a bad alignment word,
  // bytes that are not text, and cues that are not an array.
  const std::vector<std::string> bad{
      "{not json",
      "\xEF\xBB\xBF" + timeline(Json::array({{{"text", "有字"}, {"end_seconds", 1}}})),
      timeline(Json::array()),
      timeline(Json::array({{{"text", "  "}}})),
      timeline(Json::array({{{"text", "字"}, {"start_seconds", "soon"}}})),
      timeline(Json::array({{{"text", "字"}, {"end_seconds", 2}}}),
               {{"alignment_words", Json::array({{{"text", "字"}, {"start_seconds", "x"}, {"end_seconds", 1}}})}}),
      "\xff\xfe",
      R"({"cues": "none"})",
  };
  for (const std::string& content : bad) {
    tavirel_test::write_text(path, content);
    try {
      // script_text is present, so the throw shows that a bad timeline is never replaced by the
      // script.
      fv::resolve_final_subtitle_cues({{"source_subtitle_timeline_path", path.string()}, {"script_text", "稿子"}}, 5.0,
                                      1080);
      ADD_FAILURE() << "no error for " << content;
    } catch (const FinalVideoCompositionError& e) {
      EXPECT_EQ(e.what(), "Source subtitle timeline cannot be used: " + path.string());
      // rethrow_if_nested throws the stored cause, so this passes only if the cause was nested
      // into the error.
      EXPECT_THROW(std::rethrow_if_nested(e), std::exception);
    }
  }
  // A folder at the path cannot be read either.
  fs::create_directories(dir / "folder.json");
  // A directory at the path fails the same way, even with no subtitle block in the inputs.
  EXPECT_THROW(fv::resolve_final_subtitle_cues({{"source_subtitle_timeline_path", (dir / "folder.json").string()}}, 5.0,
                                               1080),
               FinalVideoCompositionError);
}

// Reading tolerates bad entries: a non-object, blank text and a zero-length word are dropped, and
// string times are parsed, leaving one segment from 0.1 to 1.0 whose text joins the two kept
// words.
TEST(FinalCueSource, AlignmentWordsAndSilencesAreReadLeniently) {
  TempDir dir;
  const fs::path path = dir / "t.json";
  tavirel_test::write_text(
      path,
      timeline(Json::array({{{"text", "x"}}}),
               {{"alignment_words", Json::array({{{"text", "你好"}, {"start_seconds", 0.1}, {"end_seconds", 0.5}},
                                                 {{"text", " "}, {"start_seconds", 0.5}, {"end_seconds", 0.6}},
                                                 "not an object",
                                                 {{"text", "停"}, {"start_seconds", 0.6}, {"end_seconds", 0.6}},
                                                 {{"text", "世界"}, {"start_seconds", "0.6"}, {"end_seconds", 1.0}}})},
                {"silence_intervals", Json::array({{{"start_seconds", 2.0}, {"end_seconds", 2.5}},
                                                   {{"start_seconds", 3.0}, {"end_seconds", 3.0}},
                                                   {{"end_seconds", 0.4}}})}}));
  const Json segments = fv::load_source_alignment_segments(path);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0]["start_seconds"], 0.1);
  EXPECT_EQ(segments[0]["end_seconds"], 1.0);
  EXPECT_EQ(segments[0]["text"], "你好世界");
  EXPECT_EQ(segments[0]["words"].size(), 2u);
  // The dump shows "0.6" turned into the number 0.6 and the keys in the order text, start_seconds,
  // end_seconds.
  EXPECT_EQ(segments[0]["words"][1].dump(), R"({"text":"世界","start_seconds":0.6,"end_seconds":1.0})");
  // The zero-length silence at 3.0 is dropped, and the entry with no start_seconds is read as
  // starting at 0.0.
  EXPECT_EQ(fv::load_source_silence_intervals(path),
            (std::vector<tavirel_api::subtitles::SilenceInterval>{{2.0, 2.5}, {0.0, 0.4}}));

  // With only a blank word the segments come back null, and with no silence_intervals key the list
  // is empty.
  tavirel_test::write_text(path, timeline(Json::array({{{"text", "x"}}}),
                                          {{"alignment_words", Json::array({{{"text", " "}, {"end_seconds", 1}}})}}));
  EXPECT_TRUE(fv::load_source_alignment_segments(path).is_null());
  EXPECT_TRUE(fv::load_source_silence_intervals(path).empty());
}

// Punctuation, quotes included, is removed from the text; the cue holding only punctuation is
// dropped, and the survivors are renumbered from 1 (5 becomes 1, 8 becomes 2).
TEST(FinalDisplayCues, PunctuationOnlyCuesGoAndTheRestAreRenumbered) {
  EXPECT_EQ(fv::final_display_cues({cue(3, 0.0, 1.0, "。！"), cue(5, 1.0, 2.0, "你好，世界。"), cue(8, 2.0, 3.0, "“再见”")}),
            (Cues{cue(1, 1.0, 2.0, "你好世界"), cue(2, 2.0, 3.0, "再见")}));
}

// The earlier cue's end is cut back to the later cue's start, 1.5, while the later cue keeps its
// own times.
TEST(FinalDisplayCues, OverlapsAreCutBackToTheLaterCue) {
  EXPECT_EQ(fv::remove_overlapping_final_display_cues({cue(1, 0.0, 2.0, "a"), cue(2, 1.5, 3.0, "b")}),
            (Cues{cue(1, 0.0, 1.5, "a"), cue(2, 1.5, 3.0, "b")}));
  EXPECT_EQ(fv::remove_overlapping_final_display_cues({cue(1, 0.0, 2.0, "a"), cue(2, 1.95, 3.0, "b")}),
            (Cues{cue(1, 0.0, 1.95, "a"), cue(2, 1.95, 3.0, "b")}));
  // Cutting cue a back to 1.05 leaves only 0.05 s, so it is dropped and b becomes cue 1; in the
  // 1.95 case above, 0.95 s remained and a stayed.
  EXPECT_EQ(fv::remove_overlapping_final_display_cues({cue(1, 1.0, 2.0, "a"), cue(2, 1.05, 3.0, "b")}),
            (Cues{cue(1, 1.05, 3.0, "b")}));
  // A zero-length cue and a blank one are dropped, the text " b " is trimmed, and the two cues
  // left are numbered 1 and 2.
  EXPECT_EQ(fv::remove_overlapping_final_display_cues(
                {cue(1, 1.0, 1.0, "a"), cue(2, 1.0, 2.0, " b "), cue(3, 2.0, 3.0, "  "), cue(4, 2.0, 3.0, "c")}),
            (Cues{cue(1, 1.0, 2.0, "b"), cue(2, 2.0, 3.0, "c")}));
}

}  // namespace

/*
 * Tests the subtitle cue stage: the cue record, boundary normalisation, merging of short cues with
 * their text joining, cues timed by text length, cue plans built from a script or from chunks, and
 * cues read from a voice report file. A cue plan carries cues plus a timing_source string. The
 * tests expect "speech_alignment" when segment texts line up with the script, "voice_duration"
 * otherwise, and "voice_report_cues" for cues read from a report. Most cases set cue numbers or
 * sources on purpose, so the checks also prove that each step renumbers its output from 1 and
 * clears the source index.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/subtitles/builder.hpp"
#include "tavirel_api/subtitles/cue_plan.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace {

namespace sub = tavirel_api::subtitles;
using tavirel_api::Json;
using tavirel_api::SubtitleCue;
using Cues = std::vector<SubtitleCue>;

// Builds a cue with one CJK character of text and no source index unless told otherwise.
SubtitleCue cue(int index, double start, double end, std::string text = "字",
                std::optional<int> source = std::nullopt) {
  return {index, start, end, std::move(text), source};
}

// Times and texts, in order, of a cue list.
std::vector<std::tuple<double, double, std::string>> spans(const Cues& cues) {
  std::vector<std::tuple<double, double, std::string>> out;
  for (const auto& c : cues) out.emplace_back(c.start_seconds, c.end_seconds, c.text);
  return out;
}

// Checks that every cue has been renumbered 1, 2, 3, … in list order and carries no source cue
// index.
void expect_numbered(const Cues& cues) {
  for (std::size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(cues[i].index, static_cast<int>(i + 1));
    EXPECT_FALSE(cues[i].source_cue_index);
  }
}

// A cue keeps an end earlier than its start as given. Equality also compares the source index. For
// a generation result, subtitle_path() gives the ASS path rather than the SRT path.
TEST(CueRecord, AcceptsAnyTimesAndComparesAllFields) {
  const SubtitleCue backwards = cue(1, 2.0, 1.0);
  EXPECT_EQ(backwards.end_seconds, 1.0);
  EXPECT_NE(cue(1, 0, 1, "a", 3), cue(1, 0, 1, "a"));
  tavirel_api::SubtitleGenerationResult result{"a.srt", "a.ass", "t.json", "r.json", 1, 2.0};
  EXPECT_EQ(result.subtitle_path(), result.ass_path);
}

TEST(NormalizeCueBoundaries, Cases) {
  using Span = std::vector<std::pair<double, double>>;
  struct Case {
    Span in, out;
  };
  // Worked cases. {0,2} and {1,3} overlap, so both meet at the midpoint 1.5. For {0,0.05} and
  // {0.02,1.0} the midpoint 0.035 is clamped so the left cue reaches 0.08. Cues that end at or
  // before their start are dropped even when alone. Backwards cues are dropped before overlaps are
  // parted, which leaves {0,1} and {0.5,2} meeting at 0.75. In the last case the midpoint 1.00025
  // is rounded to 1.0.
  const Case cases[] = {
      {{{0, 2.0}, {1.0, 3.0}}, {{0, 1.5}, {1.5, 3.0}}},
      {{{0, 0.05}, {0.02, 1.0}}, {{0, 0.08}, {0.08, 1.0}}},  // the clamp lengthens the left cue
      {{{0, 0.1}, {0.02, 0.13}}, {{0, 0.1}, {0.02, 0.13}}},  // too short to part: the overlap stays
      {{{0, 0.05}}, {{0, 0.05}}},                            // a lone short cue survives
      {{{0, 0.05}, {1.0, 2.0}}, {{1.0, 2.0}}},               // in a list it is dropped
      {{{0, 0.05}, {1.0, 1.0}}, {}},
      {{{1.0, 1.0}}, {}},
      {{{2.0, 1.0}, {0, 1.0}, {0.5, 2.0}}, {{0, 0.75}, {0.75, 2.0}}},
      // Only moved boundaries are rounded (half to even at the third decimal).
      {{{0.1234, 1.2}, {1.0, 2.0001}}, {{0.1234, 1.1}, {1.1, 2.0001}}},
      {{{0, 1.0005}, {1.0, 2.0}}, {{0, 1.0}, {1.0, 2.0}}},
  };
  for (const auto& c : cases) {
    Cues in;
    // Every input cue gets number 7 and source 9, so expect_numbered below shows the output is
    // renumbered rather than copied.
    for (auto [s, e] : c.in) in.push_back(cue(7, s, e, "x", 9));
    const Cues out = sub::normalize_subtitle_cue_boundaries(in);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_DOUBLE_EQ(out[i].start_seconds, c.out[i].first);
      EXPECT_DOUBLE_EQ(out[i].end_seconds, c.out[i].second);
    }
    expect_numbered(out);
  }
}

TEST(MergeShortCues, Cases) {
  struct Case {
    std::string name;
    Cues in;
    std::vector<std::tuple<double, double, std::string>> out;
  };
  // A cue under 1.0 s is short. A short last cue joins the one before it, and a short first cue
  // joins the next. A short middle cue joins the next one when the previous text ends a sentence,
  // and the previous one when that text ends in a comma. Joined cues span from the first start to
  // the last end, gaps included. Merging repeats, so three cues can become one. Latin texts join
  // with a space, CJK texts with none.
  const Case cases[] = {
      {"short last joins the one before",
       {cue(1, 0, 2, "第一句。"), cue(2, 2, 2.5, "第二")},
       {{0, 2.5, "第一句。第二"}}},
      {"short first joins the next", {cue(1, 0, 0.4, "甲。"), cue(2, 0.4, 3, "乙")}, {{0, 3, "甲。乙"}}},
      {"after a sentence end, joins the next",
       {cue(1, 0, 2, "一。"), cue(2, 2, 2.6, "二"), cue(3, 2.6, 5, "三")},
       {{0, 2, "一。"}, {2, 5, "二三"}}},
      {"after a pause, joins the one before",
       {cue(1, 0, 2, "一，"), cue(2, 2, 2.6, "二"), cue(3, 2.6, 5, "三")},
       {{0, 2.6, "一，二"}, {2.6, 5, "三"}}},
      {"exactly the minimum is not short",
       {cue(1, 0, 1.0, "甲"), cue(2, 1.0, 2.0, "乙")},
       {{0, 1, "甲"}, {1, 2, "乙"}}},
      {"a long, marked short cue stays",
       {cue(1, 0, 0.9, "一二三四五六七，"), cue(2, 0.9, 3, "乙")},
       {{0, 0.9, "一二三四五六七，"}, {0.9, 3, "乙"}}},
      {"without the mark it merges",
       {cue(1, 0, 0.9, "一二三四五六七八"), cue(2, 0.9, 3, "乙")},
       {{0, 3, "一二三四五六七八乙"}}},
      {"too brief to stay", {cue(1, 0, 0.7, "一二三四五六七，"), cue(2, 0.7, 3, "乙")}, {{0, 3, "一二三四五六七，乙"}}},
      {"merged cues merge again", {cue(1, 0, 0.3, "a"), cue(2, 0.3, 0.6, "b"), cue(3, 0.6, 3, "c")}, {{0, 3, "a b c"}}},
      {"gaps become part of the merged cue", {cue(1, 0, 0.3, "a"), cue(2, 1.0, 1.3, "b")}, {{0, 1.3, "a b"}}},
  };
  for (const auto& c : cases) {
    const Cues out = sub::merge_short_duration_cues(c.in);
    EXPECT_EQ(spans(out), c.out) << c.name;
    expect_numbered(out);
  }
  // Fewer than two cues come back as they are, numbers and all.
  const Cues single{cue(5, 0, 0.1, "a", 2)};
  // With fewer than two cues, the input is returned unchanged, including its number 5 and source
  // 2.
  EXPECT_EQ(sub::merge_short_duration_cues(single), single);
  EXPECT_TRUE(sub::merge_short_duration_cues({}).empty());
  // Two back-to-back 0.3 s cues become one of 0.6 s.
  EXPECT_EQ(spans(sub::merge_short_duration_cues({cue(1, 0, 0.3, "甲"), cue(2, 0.3, 0.6, "乙")})),
            (std::vector<std::tuple<double, double, std::string>>{{0, 0.6, "甲乙"}}));
}

// Each side is trimmed, and each line is trimmed on its own. A blank side adds nothing. A space
// goes between two Latin words but not next to CJK text.
TEST(MergeShortCues, TextJoinAndPunctuationTests) {
  EXPECT_EQ(sub::join_subtitle_text("hello", "world"), "hello world");
  EXPECT_EQ(sub::join_subtitle_text("你好", "world"), "你好world");
  EXPECT_EQ(sub::join_subtitle_text("hello", "   "), "hello");
  EXPECT_EQ(sub::join_subtitle_text("  ", " world "), "world");
  EXPECT_EQ(sub::join_subtitle_text(" a \n b ", "c"), "a\nb c");
  // Trailing spaces are ignored before the last mark is checked. Sentence ends such as 。 and ?
  // count, a comma does not, and blank text is false.
  EXPECT_TRUE(sub::ends_with_strong_punctuation("好。  "));
  EXPECT_TRUE(sub::ends_with_strong_punctuation("ok?"));
  EXPECT_FALSE(sub::ends_with_strong_punctuation("好，"));
  EXPECT_FALSE(sub::ends_with_strong_punctuation(" "));
  // A short cue is kept only when it lasts at least 0.75 s and its trimmed text ends in a mark. An
  // eight-character text counting the comma passes; a six-character one at 0.8 s does not.
  EXPECT_TRUE(sub::should_keep_short_subtitle_cue(cue(1, 0, 0.75, " 一二三四五六七， ")));
  EXPECT_FALSE(sub::should_keep_short_subtitle_cue(cue(1, 0, 0.74, "一二三四五六七，")));
  EXPECT_FALSE(sub::should_keep_short_subtitle_cue(cue(1, 0, 0.8, "一二三四五，")));
}

TEST(WeightedDurationCues, SharesTheDurationByLength) {
  EXPECT_TRUE(sub::build_weighted_duration_cues({}, 3.0).empty());
  // Each chunk gets a share of the duration in proportion to its length. Weights 2 and 4 out of 6
  // over 3.0 s give 1.0 s and 2.0 s.
  EXPECT_EQ(spans(sub::build_weighted_duration_cues({"一二", "三四五六"}, 3.0)),
            (std::vector<std::tuple<double, double, std::string>>{{0, 1.0, "一二"}, {1.0, 3.0, "三四五六"}}));
  // A missing, zero or negative duration does not divide by zero; this single chunk is timed 0 to
  // 1.2 s instead.
  for (std::optional<double> missing :
       {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-2.0)})
    EXPECT_EQ(spans(sub::build_weighted_duration_cues({"Tavirel"}, missing)),
              (std::vector<std::tuple<double, double, std::string>>{{0, 1.2, "Tavirel"}}));
  // Spaces count toward the weight; an empty chunk weighs 1 and keeps its cue.
  const Cues cues = sub::build_weighted_duration_cues({" 一二三 ", "", "四"}, 7.0);
  EXPECT_EQ(spans(cues), (std::vector<std::tuple<double, double, std::string>>{
                             {0, 5.0, "一二三"}, {5.0, 6.0, ""}, {6.0, 7.0, "四"}}));
  const Cues many = sub::build_weighted_duration_cues({"一", "二三", "四五六", "七八九十", "十一"}, 10.0 / 3.0);
  // Each cue starts exactly where the last one ended, and the final end equals the duration
  // exactly, even with a duration of 10/3 s.
  for (std::size_t i = 1; i < many.size(); ++i) EXPECT_EQ(many[i].start_seconds, many[i - 1].end_seconds);
  EXPECT_EQ(many.back().end_seconds, 10.0 / 3.0);
}

TEST(CuePlans, FallBackToTheProductNameAndTheDuration) {
  // With empty or blank text and no duration, both builders fall back to one cue with the fallback
  // name, timed 0 to 1.2 s. Text made only of 。 still yields one timeline chunk holding that text.
  for (const std::string text : {"", "   ", "。。。"}) {
    const auto display = sub::build_subtitle_cue_plan(text, std::nullopt);
    const auto timeline = sub::build_semantic_subtitle_segments(text, std::nullopt);
    EXPECT_EQ(display.timing_source, "voice_duration");
    EXPECT_EQ(timeline.timing_source, "voice_duration");
    ASSERT_EQ(timeline.cues.size(), 1u);
    if (text != "。。。") {
      EXPECT_EQ(spans(display.cues), (std::vector<std::tuple<double, double, std::string>>{{0, 1.2, "Tavirel"}}));
      EXPECT_EQ(spans(timeline.cues), (std::vector<std::tuple<double, double, std::string>>{{0, 1.2, "Tavirel"}}));
    } else {
      EXPECT_EQ(timeline.cues[0].text, "。。。");  // the script split still gives a chunk
    }
  }
  // Chunks that are all blank give one fallback-name cue spanning the whole 3.0 s.
  const auto blank_chunks = sub::build_subtitle_cue_plan_from_chunks({" ", "", "\n"}, 3.0);
  EXPECT_EQ(spans(blank_chunks.cues), (std::vector<std::tuple<double, double, std::string>>{{0, 3.0, "Tavirel"}}));
  EXPECT_EQ(sub::build_subtitle_cues("", std::nullopt).at(0).text, "Tavirel");

  // No segments, an empty list and unalignable segments all time by duration.
  const std::string script = "第一句话。第二句话。";
  // Null segments, an empty array, and segments whose text does not match the script all fall back
  // to duration timing.
  for (const Json& segments :
       {Json(), Json::array(), Json::parse(R"([{"text":"完全不同的内容呀呀呀呀","start":0,"end":5}])")}) {
    EXPECT_EQ(sub::build_subtitle_cue_plan(script, 4.0, 28, segments).timing_source, "voice_duration");
    EXPECT_EQ(sub::build_semantic_subtitle_segments(script, 4.0, segments).timing_source, "voice_duration");
  }
}

TEST(CuePlans, AlignedCuesAreNormalisedAndMerged) {
  const Json segments = Json::parse(R"([
    {"text": "第一句话", "start": 0.0, "end": 1.5},
    {"text": "第二", "start": 1.4, "end": 1.9},
    {"text": "第三句话说完了", "start": 2.0, "end": 4.0}])");
  const std::vector<std::string> chunks{"第一句话，", "第二，", "第三句话说完了。"};
  // The first two segments overlap from 1.4 to 1.5. Normalising puts their boundary at 1.45, which
  // leaves "第二，" only 0.45 s long. Because the text before it ends in a comma, it joins the
  // previous cue, giving 0 to 1.9.
  const auto merged = sub::build_subtitle_cue_plan_from_chunks(chunks, 4.0, segments);
  EXPECT_EQ(merged.timing_source, "speech_alignment");
  EXPECT_EQ(spans(merged.cues), (std::vector<std::tuple<double, double, std::string>>{{0.0, 1.9, "第一句话，第二，"},
                                                                                      {2.0, 4.0, "第三句话说完了。"}}));
  // Passing false skips merging but still applies normalisation, hence the 1.45 boundary.
  const auto unmerged = sub::build_subtitle_cue_plan_from_chunks(chunks, 4.0, segments, false);
  EXPECT_EQ(spans(unmerged.cues),
            (std::vector<std::tuple<double, double, std::string>>{
                {0.0, 1.45, "第一句话，"}, {1.45, 1.9, "第二，"}, {2.0, 4.0, "第三句话说完了。"}}));
  // Semantic segments built from the whole script get the same spans as the unmerged plan, so they
  // are normalised but not merged.
  const auto timeline = sub::build_semantic_subtitle_segments("第一句话，第二，第三句话说完了。", 4.0, segments);
  EXPECT_EQ(timeline.timing_source, "speech_alignment");
  EXPECT_EQ(spans(timeline.cues), spans(unmerged.cues));
}

class VoiceReport : public ::testing::Test {
 protected:
  // Writes the report and points the voice result at it with spaces around the path. Every load
  // therefore also checks that the path is trimmed before it is opened.
  std::optional<sub::CuePlan> load(const std::string& content) {
    tavirel_test::write_text(dir_ / "report.json", content);
    tavirel_api::VoiceGenerationResult voice;
    voice.report_path = "  " + (dir_ / "report.json").string() + " ";
    return sub::load_voice_report_cues(voice);
  }
  tavirel_test::TempDir dir_;
};

TEST_F(VoiceReport, AcceptedReports) {
  // The leading UTF-8 byte-order mark is skipped. String times are converted and rounded to three
  // decimals: "0.0625" becomes 0.062 and 1.23456 becomes 1.235. Text is trimmed, and the number 42
  // becomes "42". The cue numbers 7, "3" and 0 are all replaced by 1, 2 and 3.
  const auto plan = load(
      "\xEF\xBB\xBF"
      R"({"cues": [
      {"index": 7, "start_seconds": "0.0625", "end_seconds": 1.23456, "text": "  第一句。 "},
      {"index": "3", "start_seconds": 1.23456, "end_seconds": 2.5, "text": "第二句"},
      {"index": 0, "start_seconds": 2.5, "end_seconds": 3, "text": 42}]})");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->timing_source, "voice_report_cues");
  EXPECT_EQ(spans(plan->cues), (std::vector<std::tuple<double, double, std::string>>{
                                   {0.062, 1.235, "第一句。"}, {1.235, 2.5, "第二句"}, {2.5, 3.0, "42"}}));
  expect_numbered(plan->cues);
}

TEST_F(VoiceReport, RefusedReportsGiveNothing) {
  // A report is refused for any of these reasons: it does not parse; the top level is not an
  // object; "cues" is missing, empty or not an array; an entry is not an object; text is blank; a
  // time is missing, null, non-numeric or not finite; a cue has zero length; a start is negative;
  // or a cue starts before the previous one ends (0.99 < 1).
  const char* refused[] = {
      "",
      "not json",
      "[]",
      R"({"cues": {}})",
      R"({"cues": []})",
      R"({"timing_source": "x"})",
      R"({"cues": ["text"]})",
      R"({"cues": [{"start_seconds": 0, "end_seconds": 1, "text": "  "}]})",
      R"({"cues": [{"end_seconds": 1, "text": "a"}]})",
      R"({"cues": [{"start_seconds": null, "end_seconds": 1, "text": "a"}]})",
      R"({"cues": [{"start_seconds": "soon", "end_seconds": 1, "text": "a"}]})",
      R"({"cues": [{"start_seconds": 1, "end_seconds": 1, "text": "a"}]})",
      R"({"cues": [{"start_seconds": -0.5, "end_seconds": 1, "text": "a"}]})",
      R"({"cues": [{"start_seconds": 0, "end_seconds": 1, "text": "a"}, {"start_seconds": 0.99, "end_seconds": 2, "text": "b"}]})",
      // Times that are not finite numbers are refused like any other that does not convert.
      R"({"cues": [{"start_seconds": "nan", "end_seconds": 1, "text": "a"}]})",
      R"({"cues": [{"start_seconds": 0, "end_seconds": "inf", "text": "a"}]})",
      R"({"cues": [{"start_seconds": 0, "end_seconds": NaN, "text": "a"}]})",
      // A bad cue before a bad index: the report is refused before the index is read.
      R"({"cues": [{"start_seconds": 0, "end_seconds": 0, "text": "a", "index": "x"}]})",
  };
  for (const char* content : refused) EXPECT_FALSE(load(content)) << content;

  // A result with no report path, a path to a missing file and a path to a folder all give no plan
  // rather than an error.
  tavirel_api::VoiceGenerationResult voice;
  EXPECT_FALSE(sub::load_voice_report_cues(voice));
  voice.report_path = (dir_ / "missing.json").string();
  EXPECT_FALSE(sub::load_voice_report_cues(voice));
  voice.report_path = dir_.path().string();  // a folder
  EXPECT_FALSE(sub::load_voice_report_cues(voice));
}

// Unlike a refused report, text that is not valid UTF-8 and an index that is not a number raise
// VoiceReportError. An index of 2.7 or an empty string is still accepted.
TEST_F(VoiceReport, UndecodableTextAndBadIndexesRaise) {
  EXPECT_THROW(load("{\"cues\": [{\"start_seconds\": 0, \"end_seconds\": 1, \"text\": \"\xff\"}]}"),
               sub::VoiceReportError);
  for (const char* index : {"\"x\"", "\"1.5\"", "[1]", "{\"a\": 1}"})
    EXPECT_THROW(
        load(std::string(R"({"cues": [{"start_seconds": 0, "end_seconds": 1, "text": "a", "index": )") + index + "}]}"),
        sub::VoiceReportError)
        << index;
  EXPECT_TRUE(load(R"({"cues": [{"start_seconds": 0, "end_seconds": 1, "text": "a", "index": 2.7}]})"));
  EXPECT_TRUE(load(R"({"cues": [{"start_seconds": 0, "end_seconds": 1, "text": "a", "index": ""}]})"));
}

}  // namespace

/*
 * Checks the subtitle alignment helpers in the order data flows through them. alignment_text
 * normalises text for matching. word_alignment_items and normalize_speech_segments turn a
 * recognition result into segments that carry both times and cumulative character offsets, and the
 * time_at_* look-ups map an offset back to a time. The exact, fuzzy and proportional builders turn
 * script chunks into cues, and build_speech_aligned_cues must agree with whichever builder the
 * input suits. Three linear scans serve as a reference for the look-ups on random segment lists.
 */
#include <gtest/gtest.h>

#include <random>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitles/alignment.hpp"

namespace {

namespace sub = tavirel_api::subtitles;
using tavirel_api::Json;
using tavirel_api::SubtitleCue;
using Times = std::vector<std::pair<double, double>>;

// A nullopt result flattens to an empty list, so a failed build can be compared like any other.
Times times(const std::optional<std::vector<SubtitleCue>>& cues) {
  Times out;
  if (cues)
    for (const auto& c : *cues) out.emplace_back(c.start_seconds, c.end_seconds);
  return out;
}

// Word-timed segments: one word per character of `text`, each lasting `step` seconds.
Json word_segment(const std::u32string& text, double start, double step) {
  Json words = Json::array();
  for (std::size_t i = 0; i < text.size(); ++i)
    words.push_back({{"word", tavirel_api::text::encode_utf8(std::u32string(1, text[i]))},
                     {"start", start + step * static_cast<double>(i)},
                     {"end", start + step * static_cast<double>(i + 1)}});
  // Example: word_segment(U"ab", 1.0, 0.2) gives word "a" at 1.0–1.2 and word "b" at 1.2–1.4,
  // while the segment itself claims 0–0. The timings a test sees therefore come from the words.
  return {{"text", "ignored when words are usable"}, {"start", 0}, {"end", 0}, {"words", words}};
}

TEST(AlignmentText, DropsBlanksAndMarksAndLowerCases) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  // Kept: an ASCII dot between letters, the ellipsis, and opening brackets such as 《, 「 and （.
  // Dropped: closing brackets, both curly quotes, Chinese commas and stops, and the ideographic
  // space. Lower-casing is full Unicode, so İ becomes i plus a combining dot and Σ becomes σ.
  const Case cases[] = {
      {" Hello, World! ", U"helloworld"},
      {"你好，世界。", U"你好世界"},
      {"A.B", U"a.b"},
      {"《书名》", U"《书名"},
      {"“引号”", U"引号"},
      {"", U""},
      {"，。！", U""},
      {"İ\u3000Σ…", U"i\u0307σ…"},
      {"「（括号）」", U"「（括号"},
  };
  for (const auto& c : cases) EXPECT_EQ(sub::alignment_text(c.in), c.out) << c.in;
}

TEST(SpeechSegments, WordItems) {
  // Word items come only from a "words" array; a missing key, null, an object or a string all give
  // none.
  for (const char* absent :
       {R"({"text": "a"})", R"({"words": null})", R"({"words": {"text": "a"}})", R"({"words": "ab"})"})
    EXPECT_TRUE(sub::word_alignment_items(Json::parse(absent)).empty()) << absent;

  // Tracing the seven entries: spaces are trimmed from "你好", and the bare string is skipped. For
  // "Hi", "text" wins over "word", a zero start_seconds falls back to "start" 0.4, and the string
  // "0.9" is read as a number. "零" keeps start 0.0. "等" is dropped for ending where it starts.
  // "，。" is dropped for empty alignment text before its start is parsed. A non-string "text" falls
  // back to "word", and a true start reads as 1.0.
  const auto items = sub::word_alignment_items(Json::parse(R"({"words": [
      {"word": " 你好 ", "start": 1, "end": 1.5},
      "not a map",
      {"text": "Hi", "word": "ignored", "start_seconds": 0, "start": 0.4, "end_seconds": "0.9"},
      {"text": "零", "start_seconds": 0, "end": 0.2},
      {"text": "等", "start": 2, "end": 2},
      {"text": "，。", "start": "never read", "end": 3},
      {"text": 0, "word": "词", "start": true, "end": 1.5}]})"));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].text, "你好");
  EXPECT_EQ(items[0].start_seconds, 1.0);
  EXPECT_EQ(items[0].end_seconds, 1.5);
  EXPECT_EQ(items[0].alignment_text, U"你好");
  EXPECT_EQ(items[1].text, "Hi");
  EXPECT_EQ(items[1].alignment_text, U"hi");
  EXPECT_EQ(items[1].start_seconds, 0.4);  // zero counts as missing
  EXPECT_EQ(items[1].end_seconds, 0.9);
  EXPECT_EQ(items[2].start_seconds, 0.0);
  EXPECT_EQ(items[3].text, "词");
  EXPECT_EQ(items[3].start_seconds, 1.0);
}

// Tracing: "你好，" keeps 0–1 and offsets 0–2. "。" normalises to nothing and is dropped. "世界" reads
// the _seconds keys and takes offsets 2–4. "反" ends before it starts and is dropped. "有词" has only
// an empty word, so its own text and times stand. "用词" has the usable word "ab", which replaces
// its text and gives 6–6.5. Offsets count only kept alignment text.
TEST(SpeechSegments, NormalisationTilesTheTranscript) {
  const auto segments = sub::normalize_speech_segments(Json::parse(R"([
      {"text": "你好，", "start": 0, "end": 1},
      {"text": "。", "start": 1, "end": 1.2},
      {"text": "世界", "start_seconds": 1, "end_seconds": 2},
      {"text": "反", "start": 3, "end": 2.5},
      {"text": "有词", "start": 4, "end": 5, "words": [{"word": "，", "start": 4, "end": 4.5}]},
      {"text": "用词", "start": 6, "end": 7, "words": [{"word": "ab", "start": 6, "end": 6.5}]}])"));
  ASSERT_EQ(segments.size(), 4u);
  const std::vector<std::tuple<double, double, std::size_t, std::size_t, std::u32string>> expected{
      {0.0, 1.0, 0, 2, U"你好"}, {1.0, 2.0, 2, 4, U"世界"}, {4.0, 5.0, 4, 6, U"有词"}, {6.0, 6.5, 6, 8, U"ab"}};
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    EXPECT_EQ(std::make_tuple(s.start_seconds, s.end_seconds, s.start_offset, s.end_offset, s.alignment_text),
              expected[i]);
  }
  EXPECT_TRUE(sub::normalize_speech_segments(Json::array()).empty());
  // Segments that are all empty or reversed leave nothing rather than raising.
  EXPECT_TRUE(
      sub::normalize_speech_segments(Json::parse(R"([{"text": ""}, {"text": "a", "start": 2, "end": 1}])")).empty());
}

TEST(SpeechSegments, MalformedInputRaises) {
  // A segment that is not an object raises here, unlike a bad entry in a word list, which is
  // skipped.
  EXPECT_THROW(sub::normalize_speech_segments(Json::parse(R"(["text"])")), sub::SpeechSegmentError);
  // Numeric strings such as "0.9" are accepted, but non-numeric text, arrays and non-finite values
  // such as "nan" and "inf" raise, in segments and words alike.
  for (const char* bad :
       {R"([{"text": "a", "start": "soon", "end": 1}])", R"([{"text": "a", "start": 0, "end": [1]}])",
        R"([{"text": "a", "start": "nan", "end": 1}])", R"([{"words": [{"word": "a", "start": 0, "end": "inf"}]}])"})
    EXPECT_THROW(sub::normalize_speech_segments(Json::parse(bad)), sub::SpeechSegmentError) << bad;
}

TEST(SpeechSegments, OffsetsToTimes) {
  // Segment "ab" spans 0–1 s over offsets 0–2, and segment "cdef" spans 1.5–2.5 s over offsets
  // 2–6.
  const std::vector<sub::NormalizedSegment> segments{{0.0, 1.0, 0, 2, U"ab"}, {1.5, 2.5, 2, 6, U"cdef"}};
  // The start look-up returns the start of the first segment whose end offset exceeds the offset,
  // so the shared boundary 2 belongs to the later segment (1.5). Offsets at or below 0 give the
  // first start, and offsets at or past 6 give the last end.
  const std::pair<double, double> start_cases[] = {{-3, 0.0},  {0, 0.0}, {1, 0.0}, {2, 1.5},
                                                   {5.5, 1.5}, {6, 2.5}, {10, 2.5}};
  for (auto [offset, t] : start_cases) EXPECT_EQ(sub::time_at_alignment_start_offset(offset, segments), t) << offset;
  // The end look-up returns the end of the segment with start < offset ≤ end, so boundary 2
  // belongs to the earlier segment (1.0).
  const std::pair<double, double> end_cases[] = {{0, 0.0}, {1, 1.0}, {2, 1.0}, {3, 2.5}, {6, 2.5}, {7, 2.5}};
  for (auto [offset, t] : end_cases) EXPECT_EQ(sub::time_at_alignment_end_offset(offset, segments), t) << offset;
  // Inside a segment the time is interpolated: offset 2.5 gives 1.5 + 1.0 × (0.5 / 4) = 1.625.
  const std::pair<double, double> mid_cases[] = {{1, 0.5}, {2, 1.0}, {2.5, 1.625}, {3, 1.75}, {6.5, 2.5}, {-1, 0.0}};
  for (auto [offset, t] : mid_cases) EXPECT_DOUBLE_EQ(sub::time_at_alignment_offset(offset, segments), t) << offset;
}

// The look-ups as plain scans in list order, to check the bisecting ones against.
double scan_start(double offset, const std::vector<sub::NormalizedSegment>& segments) {
  if (offset <= 0) return segments.front().start_seconds;
  for (const auto& s : segments)
    if (static_cast<double>(s.end_offset) > offset) return s.start_seconds;
  return segments.back().end_seconds;
}
double scan_end(double offset, const std::vector<sub::NormalizedSegment>& segments) {
  if (offset <= 0) return segments.front().start_seconds;
  for (const auto& s : segments) {
    if (static_cast<double>(s.start_offset) < offset && offset <= static_cast<double>(s.end_offset))
      return s.end_seconds;
    // Reached only when the offsets leave a gap before this segment; the offset then takes this
    // segment's start time.
    if (offset <= static_cast<double>(s.start_offset)) return s.start_seconds;
  }
  return segments.back().end_seconds;
}
double scan_mid(double offset, const std::vector<sub::NormalizedSegment>& segments) {
  if (offset <= 0) return segments.front().start_seconds;
  for (const auto& s : segments) {
    const double a = static_cast<double>(s.start_offset), b = static_cast<double>(s.end_offset);
    if (offset <= a) return s.start_seconds;
    // max(b - a, 1.0) keeps a zero-width segment from dividing by zero.
    if (offset <= b) return s.start_seconds + (s.end_seconds - s.start_seconds) * ((offset - a) / std::max(b - a, 1.0));
  }
  return segments.back().end_seconds;
}

TEST(SpeechSegments, LookUpsMatchPlainScans) {
  // The fixed seed keeps all 200 random rounds reproducible.
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<sub::NormalizedSegment> segments;
    std::size_t offset = 0;
    const int count = 1 + static_cast<int>(rng() % 12);
    // Offsets are contiguous with widths 1–4, while start times are random, so the look-ups must
    // locate segments by offset alone.
    for (int i = 0; i < count; ++i) {
      const std::size_t width = 1 + rng() % 4;
      const double start = static_cast<double>(rng() % 100) / 10;  // times need not ascend
      segments.push_back({start, start + 0.1 + static_cast<double>(rng() % 10) / 10, offset, offset + width,
                          std::u32string(width, U'字')});
      offset += width;
    }
    // Probes step by 0.25 from -1 to one past the last offset, hitting boundaries, interiors and
    // both out-of-range sides.
    for (double probe = -1.0; probe <= static_cast<double>(offset) + 1.0; probe += 0.25) {
      EXPECT_EQ(sub::time_at_alignment_start_offset(probe, segments), scan_start(probe, segments)) << probe;
      EXPECT_EQ(sub::time_at_alignment_end_offset(probe, segments), scan_end(probe, segments)) << probe;
      EXPECT_EQ(sub::time_at_alignment_offset(probe, segments), scan_mid(probe, segments)) << probe;
    }
  }
}

TEST(SpeechAlignedCues, ExactAlignmentSnapsToWords) {
  // Transcript: "今天天气很好我们出去走走吧" word by word, 0.2 s each, after an extra word "嗯".
  Json segments = Json::array({Json{{"text", "嗯"}, {"start", 0.0}, {"end", 0.5}},
                               word_segment(U"今天天气很好", 1.0, 0.2), word_segment(U"我们出去走走吧", 2.5, 0.2)});
  // "We们…" normalises to "we们出去走走吧", which matches no run of the transcript, so the exact builder
  // gives no result at all rather than partial cues.
  const std::vector<std::string> chunks{"今天，天气很好！", "We们出去走走吧。"};
  EXPECT_FALSE(sub::build_exact_token_aligned_cues(chunks, sub::normalize_speech_segments(segments)));
  // Outer spaces, the inner space and punctuation vanish in normalisation, so these match the
  // transcript exactly, and the leading "嗯" segment is passed over.
  const std::vector<std::string> matching{" 今天，天气很好！ ", "我们 出去走走吧。"};
  const auto cues = sub::build_speech_aligned_cues(matching, segments);
  ASSERT_TRUE(cues);
  // Each cue spans its first to last word: 1.0 + 0.2 × 6 = 2.2 and 2.5 + 0.2 × 7 = 3.9.
  EXPECT_EQ(times(cues), (Times{{1.0, 1.0 + 0.2 * 6}, {2.5, 2.5 + 0.2 * 7}}));
  // Cue text loses its outer spaces but keeps its punctuation; indexes count from 1.
  EXPECT_EQ((*cues)[0].text, "今天，天气很好！");
  EXPECT_EQ((*cues)[1].index, 2);
  EXPECT_EQ(times(sub::build_exact_token_aligned_cues(matching, sub::normalize_speech_segments(segments))),
            times(cues));
  // With no chunks the exact builder succeeds with an empty list, whereas the combined builder
  // gives no result.
  EXPECT_TRUE(sub::build_exact_token_aligned_cues({}, sub::normalize_speech_segments(segments))->empty());
  EXPECT_FALSE(sub::build_speech_aligned_cues({}, segments));
}

TEST(SpeechAlignedCues, FuzzyAlignmentToleratesMisrecognition) {
  const Json segments =
      Json::array({word_segment(U"今天天汽很好", 0.0, 0.25), word_segment(U"咱们出去走走吧", 2.0, 0.25)});
  const std::vector<std::string> chunks{"今天天气很好，", "我们出去走走吧。"};
  const auto normalized = sub::normalize_speech_segments(segments);
  EXPECT_FALSE(sub::build_exact_token_aligned_cues(chunks, normalized));
  const auto fuzzy = sub::build_fuzzy_token_aligned_cues(chunks, normalized);
  // Cue one covers all six 0.25 s words, 0.0 to 1.5. Cue two starts at 们, its first matching word,
  // 2.0 + 0.25 = 2.25, and ends after seven words at 3.75.
  EXPECT_EQ(times(fuzzy), (Times{{0.0, 1.5}, {2.25, 3.75}}));
  EXPECT_EQ(times(sub::build_speech_aligned_cues(chunks, segments)), times(fuzzy));
  // Coverage exactly at the limit passes; below it fails.
  const Json half = Json::array({word_segment(U"甲乙丙丁", 0.0, 0.5)});
  const auto half_norm = sub::normalize_speech_segments(half);
  // Two of four characters match, a coverage of 0.5, so a minimum of 0.5 passes and 0.51 fails.
  EXPECT_TRUE(sub::build_fuzzy_token_aligned_cues({"甲乙戊己"}, half_norm, 0.5));
  EXPECT_FALSE(sub::build_fuzzy_token_aligned_cues({"甲乙戊己"}, half_norm, 0.51));
  // A chunk of marks alone has nothing to match, and that fails the whole build.
  EXPECT_FALSE(sub::build_fuzzy_token_aligned_cues({"甲乙丙丁", "，。"}, half_norm));
}

TEST(SpeechAlignedCues, ProportionalAlignmentScalesOffsets) {
  // Segment timestamps only; the recognised text differs everywhere from the script.
  const Json segments = Json::parse(R"([{"text": "子丑寅卯", "start": 0.5, "end": 2.5},
                                        {"text": "辰巳午未", "start": 3.0, "end": 5.0}])");
  // Script lengths 3 and 5 map onto the 8 transcript characters. Cue one ends at offset 3,
  // interpolated as 0.5 + 2.0 × 3/4 = 2.0. Cue two's start offset 3 lies in the first segment,
  // giving 0.5.
  const auto cues = sub::build_speech_aligned_cues({"一二三", "四五六七八"}, segments);
  // The second cue starts with the segment holding its first scaled offset; the overlap is left
  // to boundary normalisation.
  EXPECT_EQ(times(cues), (Times{{0.5, 2.0}, {0.5, 5.0}}));
  const auto norm = sub::normalize_speech_segments(segments);
  // Length ratios 0.75 and 1.35 pass; just outside them nothing is timed.
  EXPECT_TRUE(sub::build_proportional_aligned_cues(
      {"一二三四五六七八九十壹贰"},
      sub::normalize_speech_segments(Json::parse(R"([{"text": "子丑寅卯辰巳午未申", "start": 0, "end": 1}])"))));
  EXPECT_FALSE(sub::build_proportional_aligned_cues({"一二三四五六七八九十壹贰参"}, norm));
  EXPECT_TRUE(sub::build_proportional_aligned_cues(
      {"一二三四五六七八九十壹贰参肆伍陆柒捌玖拾"},
      sub::normalize_speech_segments(Json::parse(
          R"([{"text": "子丑寅卯辰巳午未申酉戌亥甲乙丙丁戊己庚辛壬癸天地人大小", "start": 0, "end": 1}])"))));
  EXPECT_FALSE(sub::build_proportional_aligned_cues({"一二三四五"}, norm));
  // A chunk of marks covers no transcript characters: its end falls before its start.
  EXPECT_FALSE(sub::build_speech_aligned_cues({"一二三四", "，。", "五六七八"}, segments));
}

TEST(SpeechAlignedCues, SegmentsWithoutWordsGiveSharedTimes) {
  const Json segments = Json::parse(R"([{"text": "第一句第二句", "start": 1.0, "end": 3.0}])");
  // Without words both chunks fall inside the one segment and take its full 1.0–3.0 span.
  const auto cues = sub::build_speech_aligned_cues({"第一句", "第二句"}, segments);
  EXPECT_EQ(times(cues), (Times{{1.0, 3.0}, {1.0, 3.0}}));
  // The empty segment normalises away and the other starts where it ends, so no segment is left to
  // time against.
  EXPECT_FALSE(sub::build_speech_aligned_cues({"第一句"}, Json::parse(R"([{"text": "", "start": 0, "end": 1},
                                                                          {"text": "第一句", "start": 2, "end": 2}])")));
}

}  // namespace

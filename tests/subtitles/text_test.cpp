/*
 * Table-driven checks of the subtitle text helpers: the budgeted script splitter and its tail
 * merge, the text-unit weights and the duration fallback built on them, the clause splitter for
 * the semantic timeline, and the two punctuation strippers. Each case calls the helper on a
 * literal and compares the exact result. Streaming `c.text` into each EXPECT puts the failing
 * input into the failure message.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitles/cues.hpp"
#include "tavirel_api/subtitles/text_splitting.hpp"

namespace {

namespace sub = tavirel_api::subtitles;
using Chunks = std::vector<std::string>;

// Budgets count characters: cjk28 fills a budget of 28 exactly and stays whole, while cjk50 is cut
// after its first 28 characters. In the English case, the second chunk " this is a fairly long
// Engli" is exactly 28 characters, so words are cut mid-word once no clause break fits. With
// budget 10, the clauses "我们今天要去公园，" and "然后去超市买东西，" are 9 characters each. A 5-character "最后回家。"
// joins the chunk before it, while a 7-character "最后回家做饭。" stays on its own.
TEST(SplitScriptText, Cases) {
  struct Case {
    std::string text;
    int budget;
    Chunks expected;
  };
  const std::string cjk28 = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八";
  const std::string cjk50 = cjk28 + "九十一二三四五六七八九十一二三四五六七八九十一二";
  const Case cases[] = {
      {"", 28, {}},
      {" \t\r\n\u3000 ", 28, {}},
      {"第一行\n\n第二行", 28, {"第一行 第二行"}},
      {"Hello there. Go.", 28, {"Hello there. Go."}},
      {"Hello there! Go!", 28, {"Hello there!Go!"}},
      {"今天天气很好。走吧。", 28, {"今天天气很好。走吧。"}},
      {"你好。“世界”。再见", 28, {"你好。", "“世界”。再见"}},
      {"好。」对", 28, {"好。」对"}},
      {"第一句话说得很长很长。第二句话也说得很长很长！", 28, {"第一句话说得很长很长。", "第二句话也说得很长很长！"}},
      {cjk28, 28, {cjk28}},
      {cjk50, 28, {cjk28, "九十一二三四五六七八九十一二三四五六七八九十一二"}},
      {"Hello, world, this is a fairly long English sentence that needs splitting into parts, ok.",
       28,
       {"Hello, world,", " this is a fairly long Engli", "sh sentence that needs split", "ting into parts, ok."}},
      {"。。。", 28, {"。。。"}},
      {"一二三四五六七八九十一二三四五六七八九十",
       0,
       {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十", "一", "二", "三", "四", "五", "六", "七",
        "八九十"}},
      // Clauses pack up to the budget; the short last one joins the chunk before it.
      {"我们今天要去公园，然后去超市买东西，最后回家。", 10, {"我们今天要去公园，", "然后去超市买东西，最后回家。"}},
      {"我们今天要去公园，然后去超市买东西，最后回家做饭。",
       10,
       {"我们今天要去公园，", "然后去超市买东西，", "最后回家做饭。"}},
  };
  // A budget of 0 still yields chunks: one character each, with the short end merged into "八九十".
  for (const auto& c : cases) EXPECT_EQ(sub::split_script_text(c.text, c.budget), c.expected) << c.text;
}

TEST(SplitScriptText, TailMergeAndMeasures) {
  // The pairs fix the merge threshold: a 6-character tail stays separate and a 5-character tail
  // joins its neighbour; a single chunk is left as it is.
  EXPECT_EQ(sub::merge_short_tail({U"一"}), (std::vector<std::u32string>{U"一"}));
  EXPECT_EQ(sub::merge_short_tail({U"一二", U"三四五六七八"}), (std::vector<std::u32string>{U"一二", U"三四五六七八"}));
  EXPECT_EQ(sub::merge_short_tail({U"一二", U"三四五六七"}), (std::vector<std::u32string>{U"一二三四五六七"}));

  // The ASCII pairs fit 0.55 units per letter and 0.35 per space. "a b" is 2 × 0.55 + 0.35 = 1.45,
  // and "hello world" is 10 × 0.55 + 0.35 = 5.85. A CJK character counts 1.0, and the ideographic
  // space counts 0.35 like an ASCII space.
  EXPECT_EQ(sub::text_units(""), 0.0);
  EXPECT_DOUBLE_EQ(sub::text_units("a b"), 1.45);
  EXPECT_EQ(sub::text_units("你好"), 2.0);
  EXPECT_EQ(sub::text_units("\u3000"), 0.35);
  EXPECT_EQ(sub::text_units("七个中文字符串"), 7.0);
  EXPECT_DOUBLE_EQ(sub::text_units("hello world"), 5.85);

  // Absent, zero and negative durations with no chunks all fall back to 1.2 seconds.
  EXPECT_DOUBLE_EQ(sub::resolve_duration(std::nullopt, {}), 1.2);
  EXPECT_DOUBLE_EQ(sub::resolve_duration(0.0, {}), 1.2);
  EXPECT_DOUBLE_EQ(sub::resolve_duration(-3.0, {}), 1.2);
  // The two chunks hold 12 + 16 = 28 CJK units, giving 28 / 6 seconds.
  EXPECT_DOUBLE_EQ(
      sub::resolve_duration(std::nullopt, {"一二三四五六七八九十一二", "一二三四五六七八九十一二三四五六"}),
      28.0 / 6.0);
  // A positive duration is returned as given, whatever the text.
  EXPECT_DOUBLE_EQ(sub::resolve_duration(12.0, {"一"}), 12.0);
  // Three one-letter chunks give 3 × 1.2 = 3.6 seconds, more than their letter units alone would
  // give.
  EXPECT_DOUBLE_EQ(sub::resolve_duration(std::nullopt, {"a", "b", "c"}), 3.6);
}

// Every clause mark, commas included, ends a segment, yet "Hello there. Go." stays whole while
// "Hello, world!" splits. An opening quote or bracket stays at the end of the segment before it. A
// leading opening quote is dropped, and a trailing one with nothing after it is discarded. Runs of
// punctuation alone yield nothing, and a long clause without punctuation is never cut.
TEST(SplitSemanticTimelineText, Cases) {
  struct Case {
    std::string text;
    Chunks expected;
  };
  const Case cases[] = {
      {"", {}},
      {" \n\t ", {}},
      {"第一句，第二句。", {"第一句，", "第二句。"}},
      {"Hello, world! How are you?", {"Hello,", "world!", "How are you?"}},
      {"Hello there. Go.", {"Hello there. Go."}},
      {"他说：“今天很好。”然后走了。", {"他说：", "今天很好。”", "然后走了。"}},
      {"他说“你好”", {"他说“", "你好”"}},
      {"“你好”", {"你好”"}},
      {"你好。“", {"你好。"}},
      {"好的」，走", {"好的」，", "走"}},
      {"（注：这里）好", {"（注：", "这里）好"}},
      {"。。。", {}},
      {"，，，好", {"好"}},
      {"好。……", {"好。", "……"}},
      {"一二三\n四五六。七", {"一二三 四五六。", "七"}},
      {"这是一个没有标点而且非常非常长的分句它不会被切开", {"这是一个没有标点而且非常非常长的分句它不会被切开"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sub::split_semantic_timeline_text(c.text), c.expected) << c.text;
}

TEST(StripSubtitleText, LineEndAndDisplayPunctuation) {
  // Each line is trimmed. \r\n, U+2028, U+2029 and \x1c all become \n, and the empty line between
  // lines survives. Input made only of separators gives an empty string.
  EXPECT_EQ(sub::strip_subtitle_line_end_punctuation("  第一行。 \r\n\n  第二行！  "), "第一行。\n\n第二行！");
  EXPECT_EQ(sub::strip_subtitle_line_end_punctuation(""), "");
  EXPECT_EQ(sub::strip_subtitle_line_end_punctuation("\n\r\n\u2028"), "");
  EXPECT_EQ(sub::strip_subtitle_line_end_punctuation("a\u2029b\x1c"
                                                     "c"),
            "a\nb\nc");

  // Quotes, commas, brackets, apostrophes and the blank line are removed, while the decimal point
  // in 3.14 and the periods of "e.g." stay.
  EXPECT_EQ(sub::strip_subtitle_display_punctuation("“你好，世界！”\n\n（测试）don't 3.14"), "你好世界\n测试dont 3.14");
  // Removing the dash leaves both spaces around it, so inner spaces are not collapsed, though the
  // outer ones are trimmed.
  EXPECT_EQ(sub::strip_subtitle_display_punctuation("  a — b  "), "a  b");
  EXPECT_EQ(sub::strip_subtitle_display_punctuation("e.g. <tag> [x]"), "e.g. tag x");
  EXPECT_EQ(sub::strip_subtitle_display_punctuation("。，"), "");
  // Runs of whitespace, including U+3000, collapse to one space, and the ends are trimmed.
  EXPECT_EQ(sub::normalize_display_text("\u3000 a \n\t b  "), "a b");
}

}  // namespace

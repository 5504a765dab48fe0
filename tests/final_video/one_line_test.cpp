// One-line subtitles: cutting at punctuation, timing phrases from recognised words, and cutting
// cues wider than the line between words.
#include <gtest/gtest.h>

#include "tavirel_api/final_video/one_line_overflow.hpp"
#include "tavirel_api/final_video/one_line_punctuation.hpp"

namespace {

namespace fv = tavirel_api::final_video;
using tavirel_api::Json;
using tavirel_api::SubtitleCue;
using Cues = std::vector<SubtitleCue>;
using Texts = std::vector<std::string>;

// Builds a cue with its last field empty, so comparisons cover index, times and text.
SubtitleCue cue(int index, double start, double end, std::string text) {
  return {index, start, end, std::move(text), std::nullopt};
}

// ONE_LINE uses every subtitle default, which the tests treat as a fixed one-line layout.
// TWO_LINES sets max_lines 2, which turns the one-line steps off.
const Json ONE_LINE{{"subtitle", Json::object()}};
const Json TWO_LINES{{"subtitle", {{"layout", {{"max_lines", 2}}}}}};

// ---------------------------------------------------------------------------------------------
// Punctuation

TEST(OneLinePunctuation, CutsAfterRunsOfBoundaryMarks) {
  // Each case pairs a text with its expected pieces. A cut follows a run of boundary marks, and
  // closing quotes join the run unless a space breaks it. Brackets alone and the enumeration comma
  // do not cut. ASCII comma and colon cut even inside numbers, an ASCII full stop followed by a
  // space does not cut, and blank text gives no pieces.
  const std::vector<std::pair<std::string, Texts>> cases{
      {"他说“你好”。", {"他说“", "你好”。"}},
      {"他说：“走吧。”然后离开", {"他说：“", "走吧。”", "然后离开"}},
      {"你好。」再见", {"你好。」", "再见"}},
      {"真的吗？！好", {"真的吗？！", "好"}},
      {"你好。 」再见", {"你好。", "」再见"}},
      {"（注意）你好", {"（注意）你好"}},
      {"你好！（笑）", {"你好！", "（笑）"}},
      {"1,000", {"1,", "000"}},
      {"12:30", {"12:", "30"}},
      {"Hi, there", {"Hi,", "there"}},
      {"Hello. World", {"Hello. World"}},
      {"第一、第二", {"第一、第二"}},
      {"，你好", {"，", "你好"}},
      {" \t\n ", {}},
  };
  for (const auto& [text, chunks] : cases) EXPECT_EQ(fv::split_one_line_punctuation_text(text), chunks) << text;
}

TEST(OneLinePunctuation, CutCuesShareTheirTimeByTextUnits) {
  // Time is shared by text units. "你好，世界。再见" weighs 3, 3 and 2 units over 3 s, so the cuts fall at
  // 10 + 3·3/8 = 11.125 and 11.125 + 1.125 = 12.25. "OK，" weighs 2.1 against 2 for "好的". Output is
  // renumbered from 1 across all cues.
  const Cues split = fv::split_cues_by_one_line_punctuation(
      {cue(4, 10.0, 13.0, "你好，世界。再见"), cue(7, 2.0, 4.0, "OK，好的"), cue(9, 5.0, 5.0, "甲，乙，丙"),
       cue(12, 20.0, 21.0, "不动")});
  ASSERT_EQ(split.size(), 9u);
  EXPECT_EQ(split[0], cue(1, 10.0, 11.125, "你好，"));
  EXPECT_EQ(split[1], cue(2, 11.125, 12.25, "世界。"));
  EXPECT_EQ(split[2], cue(3, 12.25, 13.0, "再见"));
  EXPECT_EQ(split[3], cue(4, 2.0, 2.0 + 2.0 * 2.1 / 4.1, "OK，"));
  EXPECT_EQ(split[4], cue(5, 2.0 + 2.0 * 2.1 / 4.1, 4.0, "好的"));
  // A cue without time: every part but the last sits at the start.
  EXPECT_EQ(split[5], cue(6, 5.0, 5.0, "甲，"));
  EXPECT_EQ(split[7], cue(8, 5.0, 5.0, "丙"));
  // A cue that does not split keeps text and times and takes its new position.
  EXPECT_EQ(split[7 - 0].index, 8);
  EXPECT_EQ(fv::split_cues_by_one_line_punctuation({cue(12, 20.0, 21.0, "不动")}), Cues{cue(1, 20.0, 21.0, "不动")});
  // A part lighter than one unit weighs 1.
  const Cues light = fv::split_cues_by_one_line_punctuation({cue(1, 0.0, 2.0, "?好")});
  EXPECT_EQ(light[0].end_seconds, 1.0);
}

TEST(OneLinePunctuation, ShortCueMergeJoinsAcrossStrongEnds) {
  // "短，" lasts 0.5 s and "好" 0.4 s. Each is joined to the following cue, and the joined cue keeps
  // the first one's index and spans both times. A lone short cue has nothing to join and comes
  // back unchanged.
  const Cues merged = fv::merge_short_one_line_punctuation_cues(
      {cue(1, 0.0, 0.5, "短，"), cue(2, 0.5, 2.0, "然后。"), cue(3, 2.0, 2.4, "好"), cue(4, 2.4, 4.0, "再说")});
  EXPECT_EQ(merged, (Cues{cue(1, 0.0, 2.0, "短，然后。"), cue(3, 2.0, 4.0, "好再说")}));
  EXPECT_EQ(fv::merge_short_one_line_punctuation_cues({cue(1, 0.0, 0.1, "一")}), Cues{cue(1, 0.0, 0.1, "一")});
}

TEST(OneLinePunctuation, SpeechMatchUsesMatchingBlocksAgainstTheScript) {
  // Builds recognised speech as one segment holding the given text.
  const auto speech = [](const std::string& text) { return Json::array({{{"text", text}}}); };
  EXPECT_TRUE(fv::chunks_match_speech_alignment({"abxcd"}, speech("abcd")));  // 4 / 5 = 0.8, inclusive
  EXPECT_FALSE(fv::chunks_match_speech_alignment({"abcd"}, speech("bcda")));  // 3 / 4
  EXPECT_TRUE(fv::chunks_match_speech_alignment({"今天天气", "很好。"}, speech("今天天气真好")));
  // Speech that is only punctuation or null, an empty chunk list and empty speech all give false.
  EXPECT_FALSE(fv::chunks_match_speech_alignment({"你好"}, Json::array({{{"text", "。！"}}, {{"text", nullptr}}})));
  EXPECT_FALSE(fv::chunks_match_speech_alignment({}, speech("abc")));
  EXPECT_FALSE(fv::chunks_match_speech_alignment({"abc"}, Json::array()));
}

// Builds one recognised segment of 0–3 s whose text joins five timed words. The 1.6–2.0 s gap lies
// between "很好" and "我们".
Json word_segments() {
  Json words = Json::array();
  const std::vector<std::tuple<const char*, double, double>> timed{
      {"今天", 0.0, 0.5}, {"天气", 0.5, 1.0}, {"很好", 1.0, 1.6}, {"我们", 2.0, 2.4}, {"出去", 2.4, 3.0}};
  std::string text;
  for (const auto& [word, start, end] : timed) {
    words.push_back({{"text", word}, {"start_seconds", start}, {"end_seconds", end}});
    text += word;
  }
  return Json::array({{{"start_seconds", 0.0}, {"end_seconds", 3.0}, {"text", text}, {"words", words}}});
}

TEST(OneLinePunctuation, SegmentationTimesPhrasesFromWordsOrCutsCues) {
  const Cues cues{cue(1, 0.0, 3.0, "今天天气很好，我们出去")};
  // Two lines: nothing happens, whatever the speech.
  EXPECT_EQ(fv::apply_one_line_punctuation_segmentation(TWO_LINES, cues, word_segments()),
            (std::pair<Cues, fv::SegmentationLabel>{cues, std::nullopt}));

  // With word timings, the second phrase starts at 2.0, the start of "我们", and the label is
  // "token_alignment".
  const auto [aligned, label] = fv::apply_one_line_punctuation_segmentation(ONE_LINE, cues, word_segments());
  EXPECT_EQ(label, "token_alignment");
  ASSERT_EQ(aligned.size(), 2u);
  EXPECT_EQ(aligned[0].text, "今天天气很好，");
  EXPECT_EQ(aligned[1].text, "我们出去");
  EXPECT_DOUBLE_EQ(aligned[1].start_seconds, 2.0);

  // Without speech the same cut is made from punctuation alone and labelled "punctuation".
  const auto [cut, cut_label] = fv::apply_one_line_punctuation_segmentation(ONE_LINE, cues);
  EXPECT_EQ(cut_label, "punctuation");
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].text, "今天天气很好，");

  // Nothing to cut and no silences: no label; a renumbering alone counts as a change.
  const Cues whole{cue(1, 0.0, 1.0, "一句话"), cue(2, 1.0, 2.0, "又一句")};
  EXPECT_EQ(fv::apply_one_line_punctuation_segmentation(ONE_LINE, whole).second, std::nullopt);
  const Cues gapped{cue(1, 0.0, 1.0, "一句话"), cue(4, 1.0, 2.0, "又一句")};
  EXPECT_EQ(fv::apply_one_line_punctuation_segmentation(ONE_LINE, gapped).second, "punctuation");

  // Silences move the boundary into the pause.
  const auto [snapped, snapped_label] = fv::apply_one_line_punctuation_segmentation(
      ONE_LINE, whole, Json(), std::vector<tavirel_api::subtitles::SilenceInterval>{{0.8, 1.3}});
  EXPECT_EQ(snapped_label, "punctuation");
  EXPECT_DOUBLE_EQ(snapped[0].end_seconds, 0.8);
  EXPECT_DOUBLE_EQ(snapped[1].start_seconds, 1.3);
}

TEST(OneLinePunctuation, ScriptPhrasesAreAlignedOnlyWhenTheyMatchTheSpeech) {
  const Cues cues{cue(1, 0.0, 3.0, "完全不同的字幕")};
  // The script's phrases are used only when they match the recognised words. Otherwise, or with no
  // words at all, the cue text stays as the single chunk.
  const Json matching{{"script_text", "今天天气很好，我们出去。"}};
  EXPECT_EQ(fv::one_line_punctuation_chunks_from_inputs(matching, cues, word_segments()),
            (Texts{"今天天气很好，", "我们出去。"}));
  const Json other{{"script_text", "别的稿子"}};
  EXPECT_EQ(fv::one_line_punctuation_chunks_from_inputs(other, cues, word_segments()), Texts{"完全不同的字幕"});
  EXPECT_EQ(fv::one_line_punctuation_chunks_from_inputs(matching, cues), Texts{"完全不同的字幕"});
}

// ---------------------------------------------------------------------------------------------
// Overflow

TEST(OneLineOverflow, CapacityComesFromWidthRatioAndDesignSize) {
  // Capacity scales with frame width: 1080 gives 19.8 units and 720 gives 13.2, the same share per
  // pixel. A 5000 px font bottoms out at 1.0.
  EXPECT_DOUBLE_EQ(fv::one_line_safe_units(ONE_LINE, 1080), 19.8);
  EXPECT_DOUBLE_EQ(fv::one_line_safe_units(ONE_LINE, 720), 13.2);
  EXPECT_DOUBLE_EQ(fv::one_line_safe_units(Json{{"subtitle", {{"style", {{"size_px", 5000}}}}}}, 1080), 1.0);
}

TEST(OneLineOverflow, TwentyCharactersOverflowNineteenDoNot) {
  std::string nineteen, twenty;
  for (int i = 0; i < 19; ++i) nineteen += "字";
  twenty = nineteen + "字";
  // Nineteen full-width characters fit within 19.8 units and come back untouched with no label.
  // Twenty do not, and the cut pieces are renumbered from 1.
  const Cues cues{cue(1, 0.0, 2.0, nineteen)};
  EXPECT_EQ(fv::apply_one_line_overflow_segmentation(ONE_LINE, cues, 1080),
            (std::pair<Cues, std::optional<std::string>>{cues, std::nullopt}));
  const auto [cut, label] = fv::apply_one_line_overflow_segmentation(ONE_LINE, {cue(3, 0.0, 2.0, twenty)}, 1080);
  EXPECT_EQ(label, "overflow");
  EXPECT_GE(cut.size(), 2u);
  EXPECT_EQ(cut.front().index, 1);
  // Not a fixed one-line layout: unchanged.
  const Json scaled{{"subtitle", {{"layout", {{"auto_scale", true}}}}}};
  EXPECT_EQ(fv::apply_one_line_overflow_segmentation(scaled, {cue(3, 0.0, 2.0, twenty)}, 1080).second, std::nullopt);
}

TEST(OneLineOverflow, WordsArePackedAndParticlesMoveBack) {
  // Words are packed greedily into pieces of at most 8 units.
  EXPECT_EQ(fv::split_overflow_tokens("今天我们来聊一聊人工智能的发展历史", 8),
            (Texts{"今天我们来聊一聊", "人工智能的发展", "历史"}));
  // A particle at the start of a piece moves back to the piece before when it fits: capacity 4
  // leaves room for "你吃饭了", 3 does not. A part emptied this way disappears, so the three-part case
  // ends with two.
  EXPECT_EQ(fv::rebalance_overflow_parts({"你吃饭", "了吗"}, 4), (Texts{"你吃饭了", "吗"}));
  EXPECT_EQ(fv::rebalance_overflow_parts({"你吃饭", "了吗"}, 3), (Texts{"你吃饭", "了吗"}));
  EXPECT_EQ(fv::rebalance_overflow_parts({"你吃饭", "了吗好好", "的"}, 4), (Texts{"你吃饭了", "吗好好的"}));
  // Character cutting fills each piece up to capacity. In "abc defg" with 2 units, the space rides
  // along with "abc".
  EXPECT_EQ(fv::split_overflow_by_char_units("人工智能的发展历史", 4), (Texts{"人工智能", "的发展历", "史"}));
  EXPECT_EQ(fv::split_overflow_by_char_units("abc defg", 2), (Texts{"abc ", "def", "g"}));
  // Latin words cut by words lose the space between them.
  const Texts latin = fv::split_one_line_overflow_text("hello world again", 4);
  for (const std::string& piece : latin) EXPECT_EQ(piece.find(' '), std::string::npos) << piece;
  // Below one unit of capacity every character stands alone.
  EXPECT_EQ(fv::split_one_line_overflow_text("人工", 0.5), (Texts{"人", "工"}));
}

TEST(OneLineOverflow, PiecesShareTheCueTimeToTheMillisecond) {
  const Texts pieces{"今天我们来聊一聊", "人工智能的发展", "历史"};
  // The pieces weigh 8, 7 and 2 of 17 units, so the cuts fall at 8/17 ≈ 0.471 s and 15/17 ≈ 0.882
  // s. Times are rounded to milliseconds, so 1.23456 becomes 1.235 and the midpoint to 3.0 becomes
  // 2.117.
  EXPECT_EQ(fv::allocate_cue_parts(cue(9, 0.0, 1.0, "x"), pieces),
            (Cues{cue(1, 0.0, 0.471, pieces[0]), cue(2, 0.471, 0.882, pieces[1]), cue(3, 0.882, 1.0, pieces[2])}));
  EXPECT_EQ(fv::allocate_cue_parts(cue(1, 1.23456, 3.0, "x"), {"一二三四", "五六七八"}),
            (Cues{cue(1, 1.235, 2.117, "一二三四"), cue(2, 2.117, 3.0, "五六七八")}));
}

// The minimum span could push the earlier pieces past the cue's end and leave the last piece no
// time, so its words were never shown. Such a cue is shared by weight alone.
TEST(OneLineOverflow, EveryPieceKeepsTimeWhenTheMinimumWouldStarveTheLast) {
  // A 0.35 s floor for the first two pieces would already pass 0.5 s, so each equal piece gets
  // 0.167 s. In the 5–6 s cue the floor plus "乙乙乙乙乙"'s 5/7 s would exceed 1 s, so that cue is also
  // shared by weight, 1:5:1.
  EXPECT_EQ(fv::allocate_cue_parts(cue(1, 0.0, 0.5, "x"), {"甲", "乙", "丙"}),
            (Cues{cue(1, 0.0, 0.167, "甲"), cue(2, 0.167, 0.333, "乙"), cue(3, 0.333, 0.5, "丙")}));
  const Cues weighted = fv::allocate_cue_parts(cue(1, 5.0, 6.0, "x"), {"甲", "乙乙乙乙乙", "丙"});
  EXPECT_EQ(weighted, (Cues{cue(1, 5.0, 5.143, "甲"), cue(2, 5.143, 5.857, "乙乙乙乙乙"), cue(3, 5.857, 6.0, "丙")}));
  for (const SubtitleCue& piece : weighted) EXPECT_GT(piece.end_seconds, piece.start_seconds);
  // Other cues keep the minimum.
  const Cues kept = fv::allocate_cue_parts(cue(1, 0.0, 2.0, "x"), {"甲", "乙乙乙乙乙", "丙丙丙丙"});
  EXPECT_EQ(kept, (Cues{cue(1, 0.0, 0.35, "甲"), cue(2, 0.35, 1.35, "乙乙乙乙乙"), cue(3, 1.35, 2.0, "丙丙丙丙")}));
}

}  // namespace

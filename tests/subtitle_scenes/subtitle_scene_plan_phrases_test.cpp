// Phrase render cues: phrase timelines, the center-tail split and effect copies.
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

#include "tavirel_api/core/numbers.hpp"

using tavirel_api::Json;
using tavirel_api::round_to;
using tavirel_api::SubtitleCue;
using namespace tavirel_api::subtitle_scenes;
using Texts = std::vector<std::string>;
using Ranges = std::vector<std::pair<double, double>>;

namespace {

SubtitleCue cue(int index, double start, double end, std::string text) {
  return {.index = index, .start_seconds = start, .end_seconds = end, .text = std::move(text)};
}

// Rounds both ends to three decimals so expected ranges such as 2.333 compare exactly with
// computed floating-point values.
Ranges rounded(const Ranges& ranges) {
  Ranges out;
  for (auto [a, b] : ranges) out.emplace_back(round_to(a, 3), round_to(b, 3));
  return out;
}

// Phrases built here differ only in character count, so the expected timings follow from the
// counts alone.
std::string cjk(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "字";
  return s;
}

// In hold_first_response with two phrases the first range spans the whole cue and the second
// starts where sequential timing would put it: 4 of 6 characters of the 2.0 s cue is 1.333 s, so
// 2.333 to 3.0. With 4, 2 and 1 characters the boundaries are 1 + 2·4/7 = 2.143 and 2.143 + 2·2/7
// = 2.714.
TEST(PhraseTimelineRanges, HoldFirstResponseWithTwoPhrases) {
  EXPECT_EQ(rounded(phrase_timeline_ranges({cjk(4), cjk(2)}, 1.0, 3.0, "hold_first_response")),
            (Ranges{{1.0, 3.0}, {2.333, 3.0}}));
  // Three phrases are timed one after another even in that mode.
  EXPECT_EQ(rounded(phrase_timeline_ranges({cjk(4), cjk(2), cjk(1)}, 1.0, 3.0, "hold_first_response")),
            (Ranges{{1.0, 2.143}, {2.143, 2.714}, {2.714, 3.0}}));
}

// With 20 and 1 characters over one second the one-character phrase gets 0.112 s, more than 1/21
// of the cue, because of the short-phrase floor checked in WeightedPhraseDurations.
TEST(PhraseTimelineRanges, SequentialWithTheShortPhraseFloor) {
  EXPECT_EQ(rounded(phrase_timeline_ranges({cjk(20), cjk(1)}, 0.0, 1.0, "sequential")),
            (Ranges{{0.0, 0.888}, {0.888, 1.0}}));
  // An unknown mode is sequential.
  EXPECT_EQ(phrase_timeline_ranges({cjk(20), cjk(1)}, 0.0, 1.0, "zigzag"),
            phrase_timeline_ranges({cjk(20), cjk(1)}, 0.0, 1.0, "sequential"));
  // The last range always ends exactly at the cue's end.
  const Ranges ranges = phrase_timeline_ranges({cjk(3), cjk(7), cjk(5)}, 0.1, 0.7, "sequential");
  // Exact equality, not rounding: the final end is the cue end itself rather than a sum of
  // durations.
  EXPECT_EQ(ranges.back().second, 0.7);
  // Neighbouring ranges share a boundary, so no gap opens between phrases.
  EXPECT_EQ(ranges[1].first, ranges[0].second);
}

// A zero-length cue gives every phrase the range 2.0 to 2.0.
TEST(PhraseTimelineRanges, DegenerateCues) {
  for (const auto& [a, b] : phrase_timeline_ranges({cjk(1), cjk(1)}, 2.0, 2.0, "sequential")) {
    EXPECT_EQ(a, 2.0);
    EXPECT_EQ(b, 2.0);
  }
  // An end before the start is neither rejected nor reordered: the first range still runs
  // backwards.
  const Ranges backwards = phrase_timeline_ranges({cjk(1), cjk(1)}, 3.0, 2.0, "sequential");
  EXPECT_LT(backwards[0].second, backwards[0].first);
}

// The expected values correspond to weights 0.25, 0.1 and 0.1 (sum 0.45) scaled to the 0.3 s
// total, so the single characters are lifted to the floor first and the rescaling then keeps the
// sum exact.
TEST(WeightedPhraseDurations, FloorIsAppliedBeforeRescaling) {
  const std::vector<double> d = weighted_phrase_durations({cjk(10), cjk(1), cjk(1)}, 0.3);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_NEAR(d[0], 0.3 * 0.25 / 0.45, 1e-12);
  EXPECT_NEAR(d[1], 0.3 * 0.1 / 0.45, 1e-12);
  EXPECT_NEAR(d[0] + d[1] + d[2], 0.3, 1e-12);
  // A negative total still yields a positive 0.001 s duration for the single phrase, and no
  // phrases yield no durations.
  EXPECT_EQ(weighted_phrase_durations({"x"}, -1.0), std::vector<double>{0.001});
  EXPECT_TRUE(weighted_phrase_durations({}, 1.0).empty());
}

// Ties go to the earliest cut: for a, b, c the cut after the first token wins; four equal tokens
// split two and two; a single token has no cut and gives no parts.
TEST(BalancedTokenSplit, EarliestOfEqualScoresWins) {
  EXPECT_EQ(balanced_token_split({"a", "b", "c"}), (Texts{"a", "bc"}));
  EXPECT_EQ(balanced_token_split({"这个", "方法", "真的"}), (Texts{"这个", "方法真的"}));
  EXPECT_EQ(balanced_token_split({"a", "b", "c", "d"}), (Texts{"ab", "cd"}));
  EXPECT_TRUE(balanced_token_split({"a"}).empty());
}

// The tail is joined into one part and the tokens before it are split in two as
// balanced_token_split does, so 这个 方法 真的 gives 这个 and 方法真的.
TEST(CenterTail, LongestFittingTailOfAtMostThreeTokens) {
  // Tokens of 2, 2, 2, 2 and 1 units: a tail of exactly 5.0 units fits.
  EXPECT_EQ(split_center_tail_from_text("我们 今天 学习 做饭 吧", 5.0), (Texts{"我们", "今天", "学习做饭吧"}));
  // Five tokens of 2 units: the three-token tail (6.0) is too wide, the two-token tail fits.
  EXPECT_EQ(split_center_tail_from_text("这个 方法 真的 非常 好用", 5.0), (Texts{"这个", "方法真的", "非常好用"}));
  // Fewer than three tokens.
  EXPECT_TRUE(split_center_tail_from_text("你好 世界", 5.0).empty());
  // With a 1.5 limit even a single two-unit token is too wide, so no split is made.
  EXPECT_TRUE(split_center_tail_from_text("这个 方法 真的 非常 好用", 1.5).empty());
}

// Only center_tail.enabled is set, so every other center-tail setting takes the value used when it
// is absent.
Json center_tail_recipe(bool enabled) {
  return Json{{"segmentation", {{"center_tail", {{"enabled", enabled}}}}}};
}

// Only a two-part input is re-split into three; a disabled flag or a single phrase is returned as
// given.
TEST(RecipeCenterTailParts, AppliesOnlyToTwoWidePhrases) {
  const std::string text = "我们 今天 学习 做饭 吧";
  const Texts two{"我们今天", "学习做饭吧"};
  EXPECT_EQ(recipe_center_tail_parts(two, text, center_tail_recipe(true)), (Texts{"我们", "今天", "学习做饭吧"}));
  EXPECT_EQ(recipe_center_tail_parts(two, text, center_tail_recipe(false)), two);
  EXPECT_EQ(recipe_center_tail_parts({"我们今天学习做饭吧"}, text, center_tail_recipe(true)), Texts{"我们今天学习做饭吧"});
  Json narrow = center_tail_recipe(true);
  narrow["segmentation"]["center_tail"]["min_total_units"] = 10.2;  // the text measures 10.12
  EXPECT_EQ(recipe_center_tail_parts(two, text, narrow), two);
  // A numeric string is accepted, and a threshold equal to the measured 10.12 still applies the
  // split, so the comparison is inclusive.
  narrow["segmentation"]["center_tail"]["min_total_units"] = "10.12";
  EXPECT_EQ(recipe_center_tail_parts(two, text, narrow).size(), 3u);
}

TEST(CopyEffectToPhrase, KeepsOnlyTheTermsOfThePhrase) {
  const Json effect{{"index", 1}, {"effect_id", "pop"}, {"highlight_terms", {"sale", "today", 7, "", nullptr, "sale"}},
                    {"intensity", "high"}};
  EffectMap map;
  copy_effect_to_phrase(map, 1, "big sale", effect);
  copy_effect_to_phrase(map, 2, "starts today 7", effect);
  copy_effect_to_phrase(map, 3, "nothing here", effect);
  // Matching is case-sensitive: "Sale" contains none of the terms, so phrase 4 gets no entry, like
  // phrase 3, the null effect and the effect without terms.
  copy_effect_to_phrase(map, 4, "Sale", effect);
  copy_effect_to_phrase(map, 5, "sale", nullptr);
  copy_effect_to_phrase(map, 6, "sale", Json{{"index", 1}});
  ASSERT_EQ(map.size(), 2u);
  // Kept terms keep their order and duplicates, and the other fields are copied unchanged.
  EXPECT_EQ(map[1].dump(), R"({"index":1,"effect_id":"pop","highlight_terms":["sale","sale"],"intensity":"high"})");
  // The number 7 is kept as the string "7" because the phrase contains it, while "" and null are
  // dropped.
  EXPECT_EQ(map[2]["highlight_terms"], (Json{"today", "7"}));
  // The source effect is left with all six terms.
  EXPECT_EQ(effect["highlight_terms"].size(), 6u);
}

// Enables the phrase timeline in the given mode; phrase segmentation and timing run only with this
// setting.
Json phrase_template(const char* mode = "sequential") {
  return Json{{"template_recipe", {{"timing", {{"phrase_timeline", {{"enabled", true}, {"mode", mode}}}}}}}};
}

// With no phrase_timeline or with enabled false, cues and effects pass unchanged; with it on and
// no cues, even a non-empty effect map comes back empty.
TEST(TemplateRenderCues, WithoutPhraseTimelineTheInputsPass) {
  const std::vector<SubtitleCue> cues{cue(4, 0.0, 1.0, "你好，世界。")};
  const EffectMap effects{{4, Json{{"index", 4}}}};
  for (const Json& config : {Json::object(), Json{{"template_recipe", {{"timing", {{"phrase_timeline", {{"enabled", false}}}}}}}}}) {
    const auto [render, map] = template_render_cues_and_effects(cues, effects, config);
    EXPECT_EQ(render, cues);
    EXPECT_EQ(map, effects);
  }
  const auto [empty, empty_map] = template_render_cues_and_effects({}, effects, phrase_template());
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty_map.empty());
}

TEST(TemplateRenderCues, PhraseCuesAreNumberedAndTimed) {
  const std::vector<SubtitleCue> cues{cue(7, 1.0, 3.0, "一二三四，五六"), cue(8, 3.0, 3.5, "好"),
                                      cue(9, 4.0, 6.0, "大家好，再见")};
  const EffectMap effects{{7, Json{{"index", 7}, {"highlight_terms", {"五六"}}}},
                          {8, Json{{"index", 8}, {"highlight_terms", {"好"}}}},
                          {9, Json{{"index", 9}}}};
  // Cues split at the comma; 大家好 and 再见 have 3 and 2 characters over 2.0 s, so the second phrase
  // starts at 4.0 + 1.2 = 5.2. Render cues are renumbered from 1 and keep their source index.
  const auto [render, map] = template_render_cues_and_effects(cues, effects, phrase_template("hold_first_response"));
  ASSERT_EQ(render.size(), 5u);
  const std::vector<SubtitleCue> expected{
      {.index = 1, .start_seconds = 1.0, .end_seconds = 3.0, .text = "一二三四", .source_cue_index = 7},
      {.index = 2, .start_seconds = 2.333, .end_seconds = 3.0, .text = "五六", .source_cue_index = 7},
      {.index = 3, .start_seconds = 3.0, .end_seconds = 3.5, .text = "好", .source_cue_index = 8},
      {.index = 4, .start_seconds = 4.0, .end_seconds = 6.0, .text = "大家好", .source_cue_index = 9},
      {.index = 5, .start_seconds = 5.2, .end_seconds = 6.0, .text = "再见", .source_cue_index = 9},
  };
  EXPECT_EQ(render, expected);
  // Effects follow phrases: cue 7's term 五六 lands only on phrase 2, cue 8's single phrase takes
  // index 3 with its effect's own index 8, and cue 9's effect, having no highlight terms, is
  // dropped.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(2)["highlight_terms"], (Json{"五六"}));
  EXPECT_EQ(map.at(3)["index"], 8);
}

TEST(TemplateRenderCues, WholeCueKeepsItsOwnTextAndExactTimes) {
  // Segmentation normalises the blanks, but a cue kept whole keeps its own text and times.
  const std::vector<SubtitleCue> cues{cue(3, 0.12345, 0.98765, " 好  的 ")};
  // The times are not rounded to three decimals the way split phrases are.
  const auto [render, map] = template_render_cues_and_effects(cues, {}, phrase_template());
  ASSERT_EQ(render.size(), 1u);
  EXPECT_EQ(render[0], (SubtitleCue{.index = 1, .start_seconds = 0.12345, .end_seconds = 0.98765, .text = " 好  的 ",
                                    .source_cue_index = 3}));
}

// Even in hold_first_response mode the three center-tail parts are timed one after another, ending
// exactly at the cue end.
TEST(TemplateRenderCues, CenterTailGivesThreeSequentialPhrases) {
  Json config = phrase_template("hold_first_response");
  config["template_recipe"]["segmentation"] = {{"center_tail", {{"enabled", true}}}};
  const auto [render, map] = template_render_cues_and_effects({cue(1, 0.0, 3.0, "我们 今天 学习 做饭 吧")}, {}, config);
  ASSERT_EQ(render.size(), 3u);
  EXPECT_EQ(render[0].text, "我们");
  EXPECT_EQ(render[2].text, "学习做饭吧");
  EXPECT_EQ(render[1].start_seconds, render[0].end_seconds);
  EXPECT_EQ(render[2].end_seconds, 3.0);
}

}  // namespace

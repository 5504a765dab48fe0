/*
 * Checks the readers and per-field sanitisers that turn loosely typed model JSON into plan values:
 * string lists, cue indexes, clamped policy numbers, variant, motion, intensity, importance and
 * highlight terms, and the lookup that decides whether an effect needs terms. Each test feeds raw
 * Json values of several types and asserts the normalised result. Sanitisers given a Warnings list
 * append one message per correction, and the tests compare those messages in order. The cases also
 * act as a specification of which strings count as numbers and where defaults apply.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_plan.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
namespace fx = tavirel_api::subtitle_effects;
using Texts = std::vector<std::string>;

// Timing is fixed at 0 to 1 seconds because only the index and text matter to the sanitisers
// tested here.
SubtitleCue cue(int index, std::string text) { return SubtitleCue{index, 0.0, 1.0, std::move(text)}; }

TEST(EffectPlanReaders, StringList) {
  // Empty strings are dropped but whitespace-only ones are kept. Non-strings are rendered in repr
  // notation, so 3 becomes "3" and null becomes "None".
  EXPECT_EQ(fx::string_list(Json::parse(R"(["a", "", " ", 3, null])")), (Texts{"a", " ", "3", "None"}));
  // Duplicates survive. Floats, booleans and nested lists also use repr spelling: 1.0, True and
  // ['x'].
  EXPECT_EQ(fx::string_list(Json::parse(R"([1.0, true, ["x"], "a", "a"])")), (Texts{"1.0", "True", "['x']", "a", "a"}));
  // A value that is not a list, even a comma-separated string, yields an empty list rather than
  // being split.
  EXPECT_TRUE(fx::string_list("a, b").empty());
  EXPECT_TRUE(fx::string_list(Json::object()).empty());
  EXPECT_TRUE(fx::string_list(nullptr).empty());
}

TEST(EffectPlanReaders, IndexConversion) {
  // An empty expected means the number is valid but does not fit in int64. decimal is the exact
  // text that warnings use either way.
  struct Case {
    Json value;
    std::optional<std::int64_t> expected;
    std::string decimal;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Strings are trimmed, including the ideographic space U+3000, and may carry a sign and leading
  // zeros. Floats truncate toward zero, so -0.5 gives 0. Booleans map to 1 and 0.
  const Case converted[] = {
      {3, 3, "3"},
      {"3", 3, "3"},
      {" 3 ", 3, "3"},
      {"\u30003\t", 3, "3"},
      {"+7", 7, "7"},
      {"-007", -7, "-7"},
      {"-0", 0, "0"},
      {3.9, 3, "3"},
      {-0.5, 0, "0"},
      {true, 1, "1"},
      {false, 0, "0"},
      // Beyond 64 bits: no cue has it, but warnings still name it exactly.
      {Json(std::numeric_limits<std::uint64_t>::max()), std::nullopt, "18446744073709551615"},
      {1e30, std::nullopt, "1000000000000000019884624838656"},
      {"-99999999999999999999999", std::nullopt, "-99999999999999999999999"},
  };
  for (const Case& c : converted) {
    const auto index = fx::convert_cue_index(c.value);
    ASSERT_TRUE(index) << c.value.dump();
    EXPECT_EQ(index->value, c.expected) << c.value.dump();
    EXPECT_EQ(index->decimal, c.decimal) << c.value.dump();
  }
  // Rejected inputs are decimal strings such as "3.0", underscores, full-width digits, empty or
  // non-numeric text, containers, null and non-finite doubles.
  for (const Json& bad : {Json("3.0"), Json(nullptr), Json::array({3}), Json::object(), Json("twelve"), Json(""),
                          Json("1_0"), Json("３"), Json(inf), Json(std::nan(""))})
    EXPECT_FALSE(fx::convert_cue_index(bad)) << bad.dump();
}

TEST(EffectPlanReaders, CueIndexValue) {
  // Unlike convert_cue_index, this reader turns an absent or unconvertible index, and an entry
  // that is not an object, into 0. "2.5" therefore reads as 0, while the float 2.9 truncates to 2.
  const std::pair<Json, std::int64_t> cases[] = {
      {{{"index", "3"}}, 3}, {{{"index", " 4 "}}, 4}, {{{"index", 2.9}}, 2},    {{{"index", "2.5"}}, 0},
      {Json::object(), 0},   {{{"index", true}}, 1},  {{{"index", nullptr}}, 0}, {{{"index", "x"}}, 0},
      {"not a map", 0},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(fx::cue_index_value(entry), expected) << entry.dump();
}

TEST(EffectPlanReaders, PolicyValues) {
  // The arguments are value, default, minimum and maximum. Numeric strings are parsed and then
  // clamped, so "0.5" clamps to the 0.35 maximum, 0.01 rises to the 0.05 minimum, and "0.2" passes
  // unchanged.
  EXPECT_DOUBLE_EQ(fx::float_policy_value("0.5", 0.35, 0.05, 0.35), 0.35);
  EXPECT_DOUBLE_EQ(fx::float_policy_value("abc", 0.35, 0.05, 0.35), 0.35);
  EXPECT_DOUBLE_EQ(fx::float_policy_value(0.01, 0.35, 0.05, 0.35), 0.05);
  EXPECT_DOUBLE_EQ(fx::float_policy_value("0.2", 0.35, 0.05, 0.35), 0.2);
  EXPECT_DOUBLE_EQ(fx::float_policy_value(true, 0.35, 0.05, 0.35), 0.35);
  EXPECT_DOUBLE_EQ(fx::float_policy_value(nullptr, 0.9, 0.05, 0.35), 0.35);  // the default is clamped too
  // NaN and containers are treated like unreadable text and give the default.
  EXPECT_DOUBLE_EQ(fx::float_policy_value(std::nan(""), 0.3, 0.05, 0.35), 0.3);
  EXPECT_DOUBLE_EQ(fx::float_policy_value(Json::array(), 0.3, 0.05, 0.35), 0.3);

  // The integer form clamps the same way: 7 gives the maximum 4 and 0 gives the minimum 1. The
  // text "2.5" is not an integer, so the default 2 applies, while the float 3.9 truncates to 3 and
  // " 3 " is trimmed to 3.
  EXPECT_EQ(fx::int_policy_value(7, 2, 1, 4), 4);
  EXPECT_EQ(fx::int_policy_value("2.5", 2, 1, 4), 2);
  EXPECT_EQ(fx::int_policy_value(3.9, 2, 1, 4), 3);
  EXPECT_EQ(fx::int_policy_value(0, 2, 1, 4), 1);
  EXPECT_EQ(fx::int_policy_value(" 3 ", 2, 1, 4), 3);
  EXPECT_EQ(fx::int_policy_value(nullptr, 2, 1, 4), 2);
}

TEST(EffectPlanFields, VariantAndMotion) {
  // The arguments are value, allowed set, warnings and cue index. An empty allowed set means the
  // module-wide set, so "pulse" passes. An absent value falls back silently. A wrongly cased "Pop"
  // counts as a correction and warns even though the result equals the fallback.
  fx::Warnings warnings;
  EXPECT_EQ(fx::sanitize_motion("Pop", {}, &warnings, 4), "pop");
  EXPECT_EQ(fx::sanitize_motion("pulse", {}, &warnings, 4), "pulse");
  EXPECT_EQ(fx::sanitize_motion(nullptr, {}, &warnings, 4), "pop");
  EXPECT_EQ(fx::sanitize_variant(nullptr, {}, &warnings, 4), "keyword_highlight");
  EXPECT_EQ(fx::sanitize_variant("karaoke", {"normal", "impact"}, &warnings, 5), "keyword_highlight");
  EXPECT_EQ(fx::sanitize_variant("impact", {"normal", "impact"}, &warnings, 5), "impact");
  // A non-string value is quoted in the warning in repr form, as ['a'].
  EXPECT_EQ(fx::sanitize_variant(Json::array({"a"}), {}, &warnings, 6), "keyword_highlight");
  // Without a warnings list or a cue index nothing is reported.
  EXPECT_EQ(fx::sanitize_variant("bogus"), "keyword_highlight");
  EXPECT_EQ(fx::sanitize_variant("bogus", {}, &warnings), "keyword_highlight");
  // The fallback is returned even when the narrower allowed set lacks it, and then it warns.
  EXPECT_EQ(fx::sanitize_motion(nullptr, {"none"}, &warnings, 7), "pop");
  EXPECT_EQ(warnings, (Texts{"motion corrected for cue 4: Pop", "variant corrected for cue 5: karaoke",
                             "variant corrected for cue 6: ['a']", "motion corrected for cue 7: pop"}));
}

TEST(EffectPlanFields, IntensityAndImportance) {
  // Intensity must match exactly, so "HIGH" and " low" fall back to medium. Importance is trimmed
  // (U+3000 included) and lowercased first. Non-strings give medium for both.
  EXPECT_EQ(fx::sanitize_intensity("HIGH"), "medium");
  EXPECT_EQ(fx::sanitize_intensity("low"), "low");
  EXPECT_EQ(fx::sanitize_intensity(" low"), "medium");
  EXPECT_EQ(fx::sanitize_intensity(nullptr), "medium");
  EXPECT_EQ(fx::sanitize_importance(" HIGH\u3000"), "high");
  EXPECT_EQ(fx::sanitize_importance("Low"), "low");
  EXPECT_EQ(fx::sanitize_importance("urgent"), "medium");
  EXPECT_EQ(fx::sanitize_importance(0), "medium");
  EXPECT_EQ(fx::sanitize_importance(Json::array({"high"})), "medium");
}

TEST(EffectPlanFields, HighlightTerms) {
  fx::Warnings warnings;
  const SubtitleCue future = cue(4, "未来会改变你");
  // Terms are trimmed and deduplicated and must occur in the cue text. Empty and null entries
  // vanish silently, and only a non-empty term absent from the text produces a warning.
  EXPECT_EQ(fx::sanitize_highlight_terms({{"highlight_terms", {"未来", "未来", " 改变\u3000", "x", "", nullptr, 0}}},
                                         future, warnings),
            (Texts{"未来", "改变"}));
  EXPECT_EQ(warnings, (Texts{"ignored missing highlight term for cue 4: x"}));

  warnings.clear();
  const SubtitleCue many = cue(2, "一二三四五六七");
  // At most 4 terms are kept. The fifth term and the missing "x" are cut by that limit without any
  // warning.
  EXPECT_EQ(fx::sanitize_highlight_terms({{"highlight_terms", {"一", "二", "三", "四", "五", "x"}}}, many, warnings),
            (Texts{"一", "二", "三", "四"}));
  EXPECT_TRUE(warnings.empty());
  // A bare string is not a list, so no terms are read from it.
  EXPECT_TRUE(fx::sanitize_highlight_terms({{"highlight_terms", "未来"}}, future, warnings).empty());
  EXPECT_TRUE(fx::sanitize_highlight_terms(Json::object(), future, warnings).empty());
  // A number is stringified before matching, so 5 matches the digit in the text.
  EXPECT_EQ(fx::sanitize_highlight_terms({{"highlight_terms", {5}}}, cue(1, "第5步"), warnings), (Texts{"5"}));
  EXPECT_TRUE(warnings.empty());
}

TEST(EffectPlanFields, EffectsThatNeedTerms) {
  const Json library = fx::subtitle_effect_by_id();
  // The contract's rule for an effect is consulted before the library entry. The inline_replace
  // rule makes word_stagger_reveal need terms, which an empty rule set does not. The non-object
  // rule for fade_in is ignored, and an effect unknown to both gives false.
  const Json rules = {{"word_stagger_reveal", {{"placement", "inline_replace"}}}, {"fade_in", "not a map"}};
  EXPECT_TRUE(fx::effect_requires_highlight_terms("word_stagger_reveal", rules, library));
  EXPECT_FALSE(fx::effect_requires_highlight_terms("word_stagger_reveal", Json::object(), library));
  EXPECT_TRUE(fx::effect_requires_highlight_terms("keyword_hold", rules, library));
  EXPECT_TRUE(fx::effect_requires_highlight_terms("underline_sweep", rules, library));
  EXPECT_FALSE(fx::effect_requires_highlight_terms("fade_in", rules, library));
  EXPECT_FALSE(fx::effect_requires_highlight_terms("no_such_effect", rules, library));
  // With these direct arguments the first object's placement decides. inline_support needs terms
  // even with an empty second object, while line does not, even when the second object says
  // inline_replace.
  EXPECT_TRUE(fx::framework_effect_definition_requires_highlight({{"placement", "inline_support"}}, Json::object()));
  EXPECT_FALSE(fx::framework_effect_definition_requires_highlight(
      {{"placement", "line"}}, {{"placement", "inline_replace"}, {"constraints", {{"requires_exact_text", false}}}}));
}

}  // namespace

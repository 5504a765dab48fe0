/*
 * Runs sanitize_subtitle_effect_plan end to end on the three paths it picks by template. The
 * variant path is taken without a framework contract. The framework path is taken when an
 * html_canvas template's contract declares effect_library_template_framework. The keyword-only
 * path is taken when that contract's ai_director_mode is keyword_only. Each case builds a model
 * answer, the video's cues and a selected template, then compares the sanitised plan with the
 * ordered warnings. Helpers such as near-miss term recovery, short-cue term inference and local
 * effect choice for keyword marks are also checked directly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "tavirel_api/subtitle_effects/subtitle_effect_sanitizers.hpp"
#include "tavirel_api/subtitle_effects/value_reads.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
namespace fx = tavirel_api::subtitle_effects;
using Texts = std::vector<std::string>;
using Cues = std::vector<SubtitleCue>;

constexpr const char* kFramework = "effect_library_template_framework";

// Cue i+1 spans i to i+1 seconds, so indexes start at 1.
Cues make_cues(const Texts& texts) {
  Cues cues;
  for (std::size_t i = 0; i < texts.size(); ++i)
    cues.push_back(SubtitleCue{static_cast<int>(i + 1), 1.0 * i, 1.0 * i + 1, texts[i]});
  return cues;
}

Cues numbered_cues(int count) {
  Texts texts;
  // Every text contains 未来, so that term matches any of these cues.
  for (int i = 1; i <= count; ++i) texts.push_back("第" + std::to_string(i) + "句未来会改变你");
  return make_cues(texts);
}

Json framework_contract(Json effects, Json rules = Json::object(), Json policy = Json::object(),
                        const std::string& mode = "full_director") {
  // The caller supplies effects, per-effect rules, director policy and mode. allowed_ai always
  // caps terms at 4 and also lists variants and motions, which the framework path never copies
  // into its output.
  return {{"version", 1},
          {"allowed_ai",
           {{"variants", {"normal", "keyword_highlight", "impact"}},
            {"motions", {"none", "pop"}},
            {"intensities", {"low", "medium", "high"}},
            {"max_highlight_terms", 4},
            {"effects", std::move(effects)}}},
          {"architecture", kFramework},
          {"ai_director_mode", mode},
          {"effect_rules", std::move(rules)},
          {"director_policy", std::move(policy)}};
}

// Contracts by template id; an id not given fails the test when asked for.
fx::TemplateContractLookup contracts(std::map<std::string, Json> by_id) {
  // Any id absent from the map fails the test, so each case also proves which template contracts
  // the sanitiser reads.
  return [by_id = std::move(by_id)](const std::string& id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      ADD_FAILURE() << "contract asked for " << id;
      return Json::object();
    }
    return it->second;
  };
}

// The html_canvas renderer is what makes the sanitiser look up the template's contract.
Json canvas(const std::string& id) { return {{"template_id", id}, {"renderer", "html_canvas"}}; }

Json answer(Json cues, const std::string& template_id = "t") {
  return {{"version", 1}, {"template_id", template_id}, {"cues", std::move(cues)}};
}

// ---- the entry point and the variant path

TEST(VariantPlan, EmptyAnswer) {
  // An answer without template_id is corrected to the selected template with a warning, and with
  // no cues the plan holds an empty list.
  const auto result =
      fx::sanitize_subtitle_effect_plan(Json::object(), numbered_cues(3), {{"template_id", "viral_yellow_pop"}}, {});
  EXPECT_EQ(result.plan.dump(), R"({"version":1,"template_id":"viral_yellow_pop","cues":[]})");
  EXPECT_EQ(result.warnings, (Texts{"template_id corrected to selected template"}));

  // With no selected template id, the answer's own template_id is kept without a warning.
  const auto plain = fx::sanitize_subtitle_effect_plan(answer(Json::array(), "plain"), numbered_cues(3),
                                                       Json::object(), {});
  EXPECT_EQ(plain.plan["template_id"], "plain");
  EXPECT_TRUE(plain.warnings.empty());
  // A cues value that is not a list yields no cues and no warning.
  for (const Json& cues_value : {Json(nullptr), Json("cues"), Json::object()}) {
    const auto none = fx::sanitize_subtitle_effect_plan(answer(cues_value, "plain"), numbered_cues(3), Json(), {});
    EXPECT_EQ(none.plan["cues"], Json::array());
    EXPECT_TRUE(none.warnings.empty());
  }
}

TEST(VariantPlan, CueIndexes) {
  const Cues cues = numbered_cues(12);
  // An empty warning means the entry is kept and its index is written back as the integer 3, or 1
  // for true. Rejected indexes warn once each, and an out-of-range number appears in exact
  // decimal.
  const std::pair<Json, std::string> cases[] = {
      {"3", ""},       {3.9, ""},    {" 3 ", ""},
      {true, ""},      {"3.0", "ignored cue with invalid index"},
      {nullptr, "ignored cue with invalid index"},
      {Json::array({3}), "ignored cue with invalid index"},
      {99, "ignored unknown cue index: 99"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "ignored unknown cue index: 18446744073709551615"},
  };
  for (const auto& [index, warning] : cases) {
    const auto result = fx::sanitize_subtitle_effect_plan(
        answer({{{"index", index}, {"variant", "normal"}}}, "plain"), cues, Json::object(), {});
    if (warning.empty()) {
      ASSERT_EQ(result.plan["cues"].size(), 1u) << index.dump();
      EXPECT_EQ(result.plan["cues"][0]["index"], index.is_boolean() ? 1 : 3);
      EXPECT_TRUE(result.warnings.empty());
    } else {
      EXPECT_EQ(result.plan["cues"], Json::array()) << index.dump();
      EXPECT_EQ(result.warnings, Texts{warning});
    }
  }
  // Entries that are not objects, "x" and 5 here, are dropped silently. Only the object without an
  // index warns.
  const auto missing = fx::sanitize_subtitle_effect_plan(answer({{{"variant", "normal"}}, "x", 5}, "plain"), cues,
                                                         Json::object(), {});
  EXPECT_EQ(missing.warnings, Texts{"ignored cue with invalid index"});
}

TEST(VariantPlan, OrderAndRepeats) {
  // Order and repeated indexes are kept as answered. An entry with no variant gets
  // keyword_highlight with empty terms, pop and medium, and karaoke is corrected rather than
  // dropped.
  const auto result = fx::sanitize_subtitle_effect_plan(
      answer(Json::parse(R"([{"index": 5, "variant": "impact"}, {"index": 2}, {"index": 1, "variant": "normal"},
                             {"index": 2, "variant": "karaoke"}, {"index": 3, "variant": "quote_card"}])"),
             "plain"),
      numbered_cues(6), Json::object(), {});
  std::vector<int> indexes;
  for (const Json& c : result.plan["cues"]) indexes.push_back(c["index"].get<int>());
  EXPECT_EQ(indexes, (std::vector<int>{5, 2, 1, 2, 3}));
  EXPECT_EQ(result.plan["cues"][1].dump(),
            R"({"index":2,"variant":"keyword_highlight","highlight_terms":[],"motion":"pop","intensity":"medium"})");
}

TEST(VariantPlan, KeywordHighlightNeedsTerms) {
  const Cues cues = make_cues({"未来会改变你", "今天很开心", "明天见"});
  // The first entry asks for keyword_highlight by name with only a missing term and is dropped.
  // Entry 2, with no variant and the same missing term, is kept with an empty term list. Unknown
  // keys such as x and color never reach the output.
  const Json raw = answer(Json::parse(R"([
      {"index": 1, "variant": "keyword_highlight", "highlight_terms": ["不在"]},
      {"index": 2, "highlight_terms": ["不在"]},
      {"index": 3, "variant": "Keyword_Highlight", "highlight_terms": [], "motion": "Pop", "x": 1, "color": "red"},
      {"index": 1, "variant": "keyword_highlight", "highlight_terms": ["未来", "改变"], "intensity": "high"}])"),
                          "plain");
  const auto result = fx::sanitize_subtitle_effect_plan(raw, cues, Json::object(), {});
  EXPECT_EQ(result.plan["cues"].dump(),
            R"([{"index":2,"variant":"keyword_highlight","highlight_terms":[],"motion":"pop","intensity":"medium"},)"
            R"({"index":3,"variant":"keyword_highlight","highlight_terms":[],"motion":"pop","intensity":"medium"},)"
            R"({"index":1,"variant":"keyword_highlight","highlight_terms":["未来","改变"],"motion":"pop","intensity":"high"}])");
  EXPECT_EQ(result.warnings, (Texts{"ignored missing highlight term for cue 1: 不在",
                                    "ignored missing highlight term for cue 2: 不在",
                                    "variant corrected for cue 3: Keyword_Highlight",
                                    "motion corrected for cue 3: Pop"}));
}

TEST(VariantPlan, CanvasContractChoices) {
  const Cues cues = numbered_cues(3);
  // This contract rejects karaoke but accepts pulse. The corrected variant is keyword_highlight
  // even though the contract's list lacks it.
  const Json legacy = {{"allowed_ai", {{"variants", {"normal", "impact"}}, {"motions", {"none", "pulse"}}}}};
  const auto narrow = fx::sanitize_subtitle_effect_plan(
      answer({{{"index", 1}, {"variant", "karaoke"}, {"motion", "pulse"}}}, "canvas_numbered_steps"), cues,
      canvas("canvas_numbered_steps"), contracts({{"canvas_numbered_steps", legacy}}));
  EXPECT_EQ(narrow.plan["cues"][0]["variant"], "keyword_highlight");
  EXPECT_EQ(narrow.plan["cues"][0]["motion"], "pulse");
  EXPECT_EQ(narrow.warnings, Texts{"variant corrected for cue 1: karaoke"});

  // A canvas contract without allowed_ai falls back to the module sets.
  const auto wide = fx::sanitize_subtitle_effect_plan(
      answer({{{"index", 1}, {"variant", "quote_card"}, {"motion", "fade_up"}}}, "canvas_x"), cues, canvas("canvas_x"),
      contracts({{"canvas_x", {{"allowed_ai", "none"}}}}));
  EXPECT_EQ(wide.plan["cues"][0]["variant"], "quote_card");
  EXPECT_EQ(wide.plan["cues"][0]["motion"], "fade_up");
  EXPECT_TRUE(wide.warnings.empty());
}

// ---- the framework path

fx::SanitizedEffectPlan framework(const Json& cues_answer, const Cues& cues, Json contract,
                                  const std::string& template_id = "ai_t") {
  // Only the contract of the given template id is available to the sanitiser.
  return fx::sanitize_subtitle_effect_plan(answer(cues_answer, template_id), cues, canvas(template_id),
                                           contracts({{template_id, std::move(contract)}}));
}

TEST(FrameworkPlan, AllowedEffects) {
  const Cues cues = numbered_cues(10);
  // An empty allowed-effects list drops every entry, with one warning each.
  const auto none = framework({{{"index", 1}, {"effect_id", "fade_in"}}}, cues, framework_contract(Json::array()));
  EXPECT_EQ(none.plan["cues"], Json::array());
  EXPECT_EQ(none.warnings, Texts{"ignored cue 1: unsupported effect_id fade_in"});

  // effect_id is trimmed but not case-folded, and a missing or non-string id is reported as
  // <empty>. Intensity HIGH falls back to medium as in the field sanitiser, and plain fade_in
  // keeps an empty term list.
  const auto result =
      framework(Json::parse(R"([{"index": 1, "effect_id": " fade_in\u3000", "intensity": "HIGH"},
                                {"index": 2, "effect_id": "Fade_In"}, {"index": 3}, {"index": 4, "effect_id": 0}])"),
                cues, framework_contract({"fade_in"}));
  EXPECT_EQ(result.plan.dump(), R"({"version":1,"template_id":"ai_t","cues":[)"
                                R"({"index":1,"effect_id":"fade_in","highlight_terms":[],"intensity":"medium"}]})");
  EXPECT_EQ(result.warnings,
            (Texts{"ignored cue 2: unsupported effect_id Fade_In", "ignored cue 3: unsupported effect_id <empty>",
                   "ignored cue 4: unsupported effect_id <empty>"}));
}

TEST(FrameworkPlan, TemplateIdMismatchWarnsTwice) {
  // On the framework path a mismatched template_id is reported twice, so warning checks must
  // expect both.
  const auto result = fx::sanitize_subtitle_effect_plan(answer(Json::array(), "other"), numbered_cues(2),
                                                        canvas("ai_t"), contracts({{"ai_t", framework_contract({})}}));
  EXPECT_EQ(result.warnings,
            (Texts{"template_id corrected to selected template", "template_id corrected to selected template"}));
}

TEST(FrameworkPlan, VisualFields) {
  // Visual-looking keys are reported per cue in byte order, so the leading space and capitals sort
  // first, and this comes before the effect check. reason and variant are dropped silently, and
  // width and zIndex do not count as visual. The kept cue has exactly index, effect_id,
  // highlight_terms and intensity.
  const auto result = framework(
      Json::parse(R"([{"index": 1, "effect_id": "fade_in", "x": 1, "Color": "red", "reason": "r", "variant": "v"},
                      {"index": 2, "effect_id": "nope", "textColor": 1, "keyframes": 2, "Opacity": 3, "width": 4,
                       "zIndex": 5, " Font_Size ": 6}])"),
      numbered_cues(10), framework_contract({"fade_in"}));
  EXPECT_EQ(result.warnings, (Texts{"ignored visual fields for cue 1: Color, x",
                                    "ignored visual fields for cue 2:  Font_Size , Opacity, keyframes, textColor",
                                    "ignored cue 2: unsupported effect_id nope"}));
  EXPECT_EQ(result.plan["cues"][0].size(), 4u);
  // The check ignores case and matches inside camelCase names.
  EXPECT_TRUE(fx::looks_like_visual_field("BACKGROUND"));
  EXPECT_TRUE(fx::looks_like_visual_field("myStyleName"));
  EXPECT_FALSE(fx::looks_like_visual_field("width"));
  EXPECT_FALSE(fx::looks_like_visual_field("zIndex"));
}

TEST(FrameworkPlan, NearMissRecovery) {
  // The arguments are cue text, answered term and character limit. The result is the longest run
  // of the term, with blanks removed, that occurs in the text; between runs of equal length the
  // earlier one wins, so 开心快乐 gives 开心. A limit of 1, a one-character term, or no common run gives
  // an empty string.
  EXPECT_EQ(fx::recover_near_miss_highlight_term("你可以改变命", "改变命运", 4), "改变命");
  EXPECT_EQ(fx::recover_near_miss_highlight_term("开心又快乐", "开心快乐", 4), "开心");
  EXPECT_EQ(fx::recover_near_miss_highlight_term("我们改变吧", "改 变", 4), "改变");
  EXPECT_EQ(fx::recover_near_miss_highlight_term("我们改变吧", "改\u3000变了", 99), "改变");
  EXPECT_EQ(fx::recover_near_miss_highlight_term("你可以改变命", "改变命运", 1), "");
  EXPECT_EQ(fx::recover_near_miss_highlight_term("你可以改变命", "改", 4), "");
  EXPECT_EQ(fx::recover_near_miss_highlight_term("abc", "xyz", 4), "");
  // A long answer term costs no more than the cue text allows.
  EXPECT_EQ(fx::recover_near_miss_highlight_term("短句改变", std::string(30000, 'x') + "改变", 99), "改变");
}

TEST(FrameworkPlan, HighlightTermRules) {
  const Cues cues = make_cues({"你可以改变命", "今天真的很开心呀", "好的！", "一二三四五六七八九十", "开心又快乐"});
  // preserve_all_effects keeps density trimming out of the way, so only term rules decide what
  // survives. The duplicate 改变命 on cue 1 is dropped after the recovered one.
  const Json contract = framework_contract({"inline_keyword_pop", "keyword_pulse", "fade_in", "color_sweep"},
                                           Json::object(), {{"preserve_all_effects", true}});
  // On cue 2, inline_keyword_pop recovers 开心呀今天 as 开心呀, rejects the overlong 真的很开心, warns on x,
  // keeps 今天, then cuts the rest silently at its term limit. keyword_pulse keeps a single term.
  // Cue 3 has no terms, so 好的 is inferred from its short text. Cue 4's ten-character text allows
  // no inference, and cue 5's inline mark has only missing terms, so both are dropped. fade_in on
  // cue 5 needs no terms.
  const auto result = framework(Json::parse(R"([
      {"index": 1, "effect_id": "inline_keyword_pop", "highlight_terms": ["改变命运", "改变命"]},
      {"index": 2, "effect_id": "inline_keyword_pop", "highlight_terms": ["开心呀今天", "真的很开心", "x", "今天", "很开", "开心"]},
      {"index": 2, "effect_id": "keyword_pulse", "highlight_terms": ["不在", "今天", "开心"]},
      {"index": 3, "effect_id": "color_sweep"},
      {"index": 4, "effect_id": "color_sweep", "highlight_terms": []},
      {"index": 5, "effect_id": "fade_in"},
      {"index": 5, "effect_id": "inline_keyword_pop", "highlight_terms": ["不在", "x"]}])"),
                                cues, contract);
  EXPECT_EQ(result.plan["cues"].dump(),
            R"([{"index":1,"effect_id":"inline_keyword_pop","highlight_terms":["改变命"],"intensity":"medium"},)"
            R"({"index":2,"effect_id":"inline_keyword_pop","highlight_terms":["开心呀","今天"],"intensity":"medium"},)"
            R"({"index":2,"effect_id":"keyword_pulse","highlight_terms":["今天"],"intensity":"medium"},)"
            R"({"index":3,"effect_id":"color_sweep","highlight_terms":["好的"],"intensity":"medium"},)"
            R"({"index":5,"effect_id":"fade_in","highlight_terms":[],"intensity":"medium"}])");
  EXPECT_EQ(result.warnings, (Texts{
                                 "recovered highlight term for cue 1: 改变命运 -> 改变命",
                                 "recovered highlight term for cue 2: 开心呀今天 -> 开心呀",
                                 "ignored overlong highlight term for cue 2: 真的很开心",
                                 "ignored missing highlight term for cue 2: x",
                                 "ignored missing highlight term for cue 2: 不在",
                                 "ignored cue 4: no highlight terms matched",
                                 "ignored missing highlight term for cue 5: 不在",
                                 "ignored missing highlight term for cue 5: x",
                                 "ignored cue 5: no highlight terms matched",
                             }));
}

TEST(FrameworkPlan, TermLimitsFromRulesAndDefinitions) {
  const SubtitleCue cue{1, 0.0, 1.0, "甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳午未"};
  fx::Warnings warnings;
  const Json terms = {{"highlight_terms", {"甲乙", "丙丁", "戊己", "庚辛", "壬癸", "子丑寅卯辰巳午未"}}};
  // max_terms 0 in the rule falls through to the definition (1 term).
  const Json definition = {{"placement", "inline_replace"}, {"constraints", {{"max_terms", 1}}}};
  EXPECT_EQ(fx::sanitize_framework_highlight_terms(terms, cue, {{"max_terms", 0}}, definition, warnings),
            (Texts{"甲乙"}));
  // Neither: 4 terms of at most 99 characters.
  EXPECT_EQ(fx::sanitize_framework_highlight_terms(terms, cue, Json::object(), Json::object(), warnings),
            (Texts{"甲乙", "丙丁", "戊己", "庚辛"}));
  // "9" is parsed as a term count and 2.5 reads as a two-character limit. All five two-character
  // terms pass, and the eight-character one is rejected with a warning.
  EXPECT_EQ(fx::sanitize_framework_highlight_terms(terms, cue, {{"max_terms", "9"}, {"max_term_chars", 2.5}},
                                                   Json::object(), warnings),
            (Texts{"甲乙", "丙丁", "戊己", "庚辛", "壬癸"}));
  EXPECT_EQ(warnings, (Texts{"ignored overlong highlight term for cue 1: 子丑寅卯辰巳午未"}));

  // An allowed effect the library lacks takes placement and limits from its rule alone.
  const Cues cues = make_cues({"好的", "这是一句很长的字幕文本"});
  const Json contract =
      framework_contract({"custom_pop"}, {{"custom_pop", {{"placement", "inline_replace"}, {"max_term_chars", 4}}}});
  const auto result = framework(Json::parse(R"([{"index": 1, "effect_id": "custom_pop"},
                                                {"index": 2, "effect_id": "custom_pop"}])"),
                                cues, contract);
  // Cue 1's two-character text gives an inferred term under the rule's four-character limit. Cue
  // 2's longer text does not, so that entry is dropped.
  EXPECT_EQ(result.plan["cues"].size(), 1u);
  EXPECT_EQ(result.plan["cues"][0]["highlight_terms"], Json::array({"好的"}));
  EXPECT_EQ(result.warnings, Texts{"ignored cue 2: no highlight terms matched"});
}

TEST(FrameworkPlan, ShortCueInference) {
  // The arguments are cue, term limit and character limit. Trailing punctuation is stripped and
  // outer blanks trimmed. Text longer than the character limit, punctuation alone, or a zero limit
  // gives nothing.
  EXPECT_EQ(fx::infer_framework_highlight_terms_from_short_cue({1, 0, 1, "好的！"}, 1, 4), Texts{"好的"});
  // Joined across blanks the text no longer occurs in the line: nothing the renderer could place.
  EXPECT_TRUE(fx::infer_framework_highlight_terms_from_short_cue({1, 0, 1, " 真 的\u3000好，"}, 1, 4).empty());
  EXPECT_TRUE(fx::infer_framework_highlight_terms_from_short_cue({1, 0, 1, "好 运"}, 1, 4).empty());
  EXPECT_EQ(fx::infer_framework_highlight_terms_from_short_cue({1, 0, 1, " 好运 "}, 1, 4), Texts{"好运"});
  EXPECT_TRUE(fx::infer_framework_highlight_terms_from_short_cue({1, 0, 1, "一二三四五"}, 1, 4).empty());
  EXPECT_TRUE(fx::infer_framework_highlight_terms_from_short_cue({1, 0, 1, "！？"}, 1, 4).empty());
  EXPECT_TRUE(fx::infer_framework_highlight_terms_from_short_cue({1, 0, 1, "好的"}, 0, 4).empty());
  EXPECT_TRUE(fx::infer_framework_highlight_terms_from_short_cue({1, 0, 1, "好的"}, 1, 0).empty());

  // Through the sanitiser such a cue is dropped like one whose terms all failed.
  const auto result = framework(Json::parse(R"([{"index": 1, "effect_id": "inline_keyword_pop"},
                                                {"index": 2, "effect_id": "inline_keyword_pop"}])"),
                                make_cues({"好 运", "好运！"}),
                                framework_contract({"inline_keyword_pop"}, Json::object(), {{"preserve_all_effects", true}}));
  EXPECT_EQ(result.plan["cues"].dump(),
            R"([{"index":2,"effect_id":"inline_keyword_pop","highlight_terms":["好运"],"intensity":"medium"}])");
  EXPECT_EQ(result.warnings, Texts{"ignored cue 1: no highlight terms matched"});
}

TEST(FrameworkPlan, DensityOverAllCuesOfTheVideo) {
  // Six effect cues over ten exceed the density cap of ceil(10 x 0.35) = 4, so the plan keeps four
  // and warns once. max_per_effect_id 4 stops the per-effect limit from cutting the three of each
  // effect first.
  const Cues cues = numbered_cues(10);
  Json raw = Json::array();
  for (int i = 1; i <= 6; ++i) raw.push_back({{"index", i}, {"effect_id", i % 2 ? "fade_in" : "typewriter"}});
  const auto result = framework(raw, cues, framework_contract({"fade_in", "typewriter"}, Json::object(),
                                                              {{"max_per_effect_id", 4}}));
  EXPECT_EQ(result.plan["cues"].size(), 4u);
  EXPECT_EQ(result.warnings, Texts{"trimmed effect cues to 4 of 6 for template ai_t"});
}

// ---- the keyword-only path

const std::string kRoseBrown = "ai_framework_rose_brown_v1";

fx::SanitizedEffectPlan keyword_only(const Json& cues_answer, const Cues& cues, const Json& effects,
                                     const std::string& template_id = "ai_k", Json rules = Json::object(),
                                     Json policy = {{"preserve_all_effects", true}}) {
  // By default preserve_all_effects is set, so trimming does not interfere with the per-mark rules
  // under test.
  return framework(cues_answer, cues, framework_contract(effects, std::move(rules), std::move(policy), "keyword_only"),
                   template_id);
}

TEST(KeywordOnlyPlan, AnswerCues) {
  const Cues cues = numbered_cues(20);
  const Json effects = {"inline_keyword_pop", "word_stagger_reveal"};
  for (const Json& missing : {Json(nullptr), Json("cues"), Json::object()}) {
    // A cues value that is not a list yields an empty plan and no warnings.
    const auto result = keyword_only(missing, cues, effects);
    EXPECT_EQ(result.plan.dump(), R"({"version":1,"template_id":"ai_k","cues":[]})");
    EXPECT_TRUE(result.warnings.empty());
  }
  const double inf = std::numeric_limits<double>::infinity();
  Json raw = Json::array();
  // Four spellings of index 3 are accepted. The text "3.0", null, "abc", infinity and the unknown
  // 99 are rejected, and the non-object entry is dropped silently. Each kept mark becomes
  // inline_keyword_pop with intensity medium.
  for (const Json& index : {Json(3), Json("3"), Json(3.7), Json(" 3 ")})
    raw.push_back({{"index", index}, {"highlight_terms", {"未来"}}});
  for (const Json& index : {Json("3.0"), Json(nullptr), Json("abc"), Json(inf), Json(99)})
    raw.push_back({{"index", index}, {"highlight_terms", {"未来"}}});
  raw.push_back("not a map");
  const auto result = keyword_only(raw, cues, effects);
  ASSERT_EQ(result.plan["cues"].size(), 4u);
  for (const Json& entry : result.plan["cues"])
    EXPECT_EQ(entry.dump(),
              R"({"index":3,"effect_id":"inline_keyword_pop","highlight_terms":["未来"],"intensity":"medium"})");
  EXPECT_EQ(result.warnings, (Texts{"ignored cue with invalid index", "ignored cue with invalid index",
                                    "ignored cue with invalid index", "ignored cue with invalid index",
                                    "ignored unknown cue index: 99"}));
}

TEST(KeywordOnlyPlan, IgnoredEffectFields) {
  // Fields the model should not send are named in one sorted warning, except the null variant. The
  // effect is then chosen locally, whatever effect_id the answer gave.
  const auto result = keyword_only(Json::parse(R"([{"index": 5, "effect_id": "keyword_hold", "variant": null,
                                                     "motion": "pop", "highlight_terms": ["未来", "x"]}])"),
                                   numbered_cues(6), {"inline_keyword_pop", "keyword_hold"});
  EXPECT_EQ(result.plan["cues"][0]["effect_id"], "inline_keyword_pop");
  EXPECT_EQ(result.warnings, (Texts{"ignored keyword-only effect fields for cue 5: effect_id, motion",
                                    "ignored missing highlight term for cue 5: x"}));
}

TEST(KeywordOnlyPlan, MarksWithoutTerms) {
  const Cues cues = make_cues({"一二三四五六七八九十一二三四", "一二三四五六七八九十一二三四五", "今天，我们 一起！"});
  const Json effects = {"inline_keyword_pop", "word_stagger_reveal"};
  // Cue 1 has fourteen characters and gets word_stagger_reveal without a usable term, and its two
  // marks yield a single entry. Cue 2 has fifteen characters and is dropped silently. HIGH
  // importance still leaves intensity at medium.
  const auto result = keyword_only(Json::parse(R"([
      {"index": 1, "highlight_terms": ["不在"], "importance": "low"},
      {"index": 1, "importance": "medium"},
      {"index": 2, "importance": "high"},
      {"index": 3, "importance": "HIGH", "highlight_terms": ["我们"]}])"),
                                   cues, effects);
  EXPECT_EQ(result.plan["cues"].dump(),
            R"([{"index":1,"effect_id":"word_stagger_reveal","highlight_terms":[],"intensity":"medium"},)"
            R"({"index":3,"effect_id":"inline_keyword_pop","highlight_terms":["我们"],"intensity":"medium"}])");
  EXPECT_EQ(result.warnings, Texts{"ignored missing highlight term for cue 1: 不在"});

  // A template allowing neither effect gets nothing from any answer.
  const auto nothing = keyword_only(Json::parse(R"([{"index": 3, "highlight_terms": ["我们"], "importance": "high"}])"),
                                    cues, {"keyword_hold", "fade_in"});
  EXPECT_EQ(nothing.plan["cues"], Json::array());
  EXPECT_TRUE(nothing.warnings.empty());
}

TEST(KeywordOnlyPlan, RoseBrownRules) {
  const SubtitleCue cue{1, 0.0, 1.0, "改变命运。"};
  // For the rose-brown template a high mark gets keyword_hold when the first term is at most five
  // characters and the cue is shorter than seven, whatever the third argument. A medium mark gives
  // word_stagger_reveal at 0 and inline_keyword_pop at 1.
  const fx::TextSet all{"keyword_hold", "word_stagger_reveal", "inline_keyword_pop"};
  const auto mark = [](const std::string& importance, Json terms) {
    return Json{{"index", 1}, {"highlight_terms", std::move(terms)}, {"importance", importance}};
  };
  EXPECT_EQ(fx::local_effect_id_for_keyword_mark(mark("medium", {"改变"}), cue, 0, kRoseBrown, all),
            "word_stagger_reveal");
  EXPECT_EQ(fx::local_effect_id_for_keyword_mark(mark("medium", {"改变"}), cue, 1, kRoseBrown, all),
            "inline_keyword_pop");
  EXPECT_EQ(fx::local_effect_id_for_keyword_mark(mark("high", {"改变"}), cue, 0, kRoseBrown, all), "keyword_hold");
  EXPECT_EQ(fx::local_effect_id_for_keyword_mark(mark("high", {"改变"}), cue, 3, kRoseBrown, all), "keyword_hold");
  // Other templates never use the rose-brown rules.
  EXPECT_EQ(fx::local_effect_id_for_keyword_mark(mark("high", {"改变"}), cue, 0, "ai_k", all), "inline_keyword_pop");
  // Bounds: a first term of 6 characters, or a cue of 7, takes the general rules.
  EXPECT_EQ(fx::local_effect_id_for_keyword_mark(mark("high", {"一二三四五六"}), cue, 2, kRoseBrown, all),
            "inline_keyword_pop");
  EXPECT_EQ(fx::local_effect_id_for_keyword_mark(mark("high", {"一二三四五"}), cue, 2, kRoseBrown, all),
            "keyword_hold");
  const SubtitleCue seven{1, 0.0, 1.0, "一二三四五六七"};
  EXPECT_EQ(fx::local_effect_id_for_keyword_mark(mark("high", {"一二"}), seven, 2, kRoseBrown, all),
            "inline_keyword_pop");
  const SubtitleCue fifteen{1, 0.0, 1.0, "一二三四五六七八九十一二三四五"};
  // Without terms, the fifteen-character cue gets no effect, shown as an empty string. The
  // fourteen-character cue with punctuation and a blank gets word_stagger_reveal under the general
  // rules.
  EXPECT_EQ(fx::local_effect_id_for_keyword_mark(mark("medium", Json::array()), fifteen, 0, kRoseBrown, all), "");
  const SubtitleCue fourteen{1, 0.0, 1.0, "一二三四五，六七八九十 一二三四！"};
  EXPECT_EQ(fx::local_effect_id_for_keyword_mark(mark("medium", Json::array()), fourteen, 5, "ai_k", all),
            "word_stagger_reveal");
}

TEST(KeywordOnlyPlan, LocalEffectThatNeedsTerms) {
  const Cues cues = make_cues({"今天很开心", "明天见"});
  // This rule makes word_stagger_reveal need terms. Cue 2's termless high mark picks that effect
  // and is dropped with a warning instead of being kept empty.
  const Json rules = {{"word_stagger_reveal", {{"placement", "inline_replace"}}}};
  const auto result = keyword_only(Json::parse(R"([{"index": 2, "importance": "high"},
                                                   {"index": 1, "highlight_terms": ["开心"], "importance": "low"}])"),
                                   cues, {"word_stagger_reveal", "inline_keyword_pop"}, "ai_k", rules);
  EXPECT_EQ(result.plan["cues"].size(), 1u);
  EXPECT_EQ(result.warnings, Texts{"ignored cue 2: local effect word_stagger_reveal requires highlight terms"});
}

TEST(KeywordOnlyPlan, LimitsWithoutPreservePolicy) {
  const Cues cues = numbered_cues(10);
  Json raw = Json::array();
  for (int i = 1; i <= 4; ++i) raw.push_back({{"index", i}, {"highlight_terms", {"未来"}}, {"importance", "high"}});
  // Without preserve_all_effects the per-effect limit applies at its default of 2, so the third
  // and fourth inline_keyword_pop marks are trimmed. Four of ten cues stays within the density
  // cap.
  const auto result = keyword_only(raw, cues, {"inline_keyword_pop"}, "ai_k", Json::object(), Json::object());
  EXPECT_EQ(result.plan["cues"].size(), 2u);
  EXPECT_EQ(result.warnings, (Texts{"trimmed repeated effect cue 3: inline_keyword_pop for template ai_k",
                                    "trimmed repeated effect cue 4: inline_keyword_pop for template ai_k"}));
}

TEST(ValueReads, MembersAndFallbacks) {
  // member returns null for a missing key and for a non-object. text_or gives the fallback for
  // numbers and empty lists but renders a non-empty list.
  const Json map = {{"a", 0}, {"b", "x"}, {"c", Json::array()}};
  EXPECT_EQ(fx::member(map, "b"), "x");
  EXPECT_TRUE(fx::member(map, "missing").is_null());
  EXPECT_TRUE(fx::member(Json::array({1}), "a").is_null());
  EXPECT_EQ(fx::text_or(map["a"], "d"), "d");
  EXPECT_EQ(fx::text_or(map["c"], "d"), "d");
  EXPECT_EQ(fx::text_or(map["b"], "d"), "x");
  // Lists keep the repr notation, unlike core's json_text.
  EXPECT_EQ(fx::text_or(Json::array({1, "a"}), "d"), "[1, 'a']");
}

}  // namespace

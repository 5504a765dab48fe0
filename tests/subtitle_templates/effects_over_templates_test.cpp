// The director's pieces over the real template registry's contracts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/test_support.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_director.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_plan.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_prompts.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_sanitizers.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
namespace fx = tavirel_api::subtitle_effects;
namespace tpl = tavirel_api::subtitle_templates;
using Texts = std::vector<std::string>;

// Cue i gets index i + 1 and runs from i to i + 0.9 seconds, so indices in the canned answers
// match positions in the list.
std::vector<SubtitleCue> cues(const Texts& texts) {
  std::vector<SubtitleCue> out;
  for (std::size_t i = 0; i < texts.size(); ++i)
    out.push_back({static_cast<int>(i + 1), 1.0 * i, 1.0 * i + 0.9, texts[i]});
  return out;
}

// For each registry template the prompt's form follows its contract: a keyword_only mode gets the
// keyword annotator prompt, a contract with an architecture lists the effect library, and any
// other lists the allowed variants.
TEST(SubtitleEffectsWithTemplates, PromptFormOfEveryTemplate) {
  const auto timed = cues({"改变命运。", "今天很开心", "第一步，先做计划"});
  for (const std::string& id : tpl::canvas_subtitle_template_ids()) {
    const Json definition = tpl::canvas_subtitle_template(id);
    const Json contract = tpl::canvas_subtitle_template_contract(id);
    const std::string prompt = fx::build_subtitle_effect_director_prompt("原文", timed, definition, tpl::canvas_template_contracts());
    if (contract.value("ai_director_mode", "") == "keyword_only") {
      EXPECT_TRUE(prompt.starts_with("你是 Tavirel 的字幕关键词标注器。")) << id;
    } else if (contract.contains("architecture")) {
      EXPECT_NE(prompt.find("\n可用效果库：[{"), std::string::npos) << id;
    } else {
      EXPECT_NE(prompt.find("variant 只能使用模板契约 allowed_ai.variants 中的值："), std::string::npos) << id;
    }
  }
}

TEST(SubtitleEffectsWithTemplates, KeywordOnlyTemplate) {
  const auto timed = cues({"改变命运。", "今天很开心", "一二三四五六七八九十一二三四五", "我们一起努力"});
  // Cue 3 gives no terms, cue 4 no importance, and cue 1 an effect_id that a keyword-only template
  // does not accept from the answer.
  const Json answer = Json::parse(R"({"version": 1, "template_id": "ai_framework_rose_brown_v1", "cues": [
      {"index": 2, "highlight_terms": ["开心"], "importance": "medium"},
      {"index": 1, "highlight_terms": ["改变"], "importance": "high", "effect_id": "fade_in"},
      {"index": 3, "importance": "high"},
      {"index": 4, "highlight_terms": ["一起"]}]})");
  const auto result =
      fx::sanitize_subtitle_effect_plan(answer, timed, tpl::canvas_subtitle_template("ai_framework_rose_brown_v1"),
                                        tpl::canvas_template_contracts());
  // The dump also checks key order. Entries keep the answer's order (2, 1, 4), cue 3 is dropped
  // for lack of terms, effect ids come from the sanitizer rather than the answer, and each
  // intensity comes out as medium.
  EXPECT_EQ(result.plan.dump(),
            R"({"version":1,"template_id":"ai_framework_rose_brown_v1","cues":[)"
            R"({"index":2,"effect_id":"word_stagger_reveal","highlight_terms":["开心"],"intensity":"medium"},)"
            R"({"index":1,"effect_id":"keyword_hold","highlight_terms":["改变"],"intensity":"medium"},)"
            R"({"index":4,"effect_id":"inline_keyword_pop","highlight_terms":["一起"],"intensity":"medium"}]})");
  EXPECT_EQ(result.warnings, Texts{"ignored keyword-only effect fields for cue 1: effect_id"});
}

// Twenty cues against six requested uses of one strong effect on cues 1 to 6.
TEST(SubtitleEffectsWithTemplates, FrameworkTemplateWithStrongEffects) {
  Texts texts;
  for (int i = 1; i <= 20; ++i) texts.push_back("这句话第" + std::to_string(i) + "个结论");
  const auto timed = cues(texts);
  Json raw = Json::array();
  for (int i = 1; i <= 6; ++i) raw.push_back({{"index", i}, {"effect_id", "quote_emphasis"}});
  const Json answer = {{"template_id", "ai_framework_quote_finish_v1"}, {"cues", raw}};
  const auto result =
      fx::sanitize_subtitle_effect_plan(answer, timed, tpl::canvas_subtitle_template("ai_framework_quote_finish_v1"),
                                        tpl::canvas_template_contracts());
  std::vector<int> kept;
  for (const Json& entry : result.plan["cues"]) kept.push_back(entry["index"].get<int>());
  EXPECT_EQ(kept, (std::vector<int>{1, 3}));  // cooldown keeps 1, 3, 5; two uses of one effect at most
  // Only the last warning is checked; it names cue 5, the one trimmed by the per-effect limit.
  EXPECT_EQ(result.warnings.back(),
            "trimmed repeated effect cue 5: quote_emphasis for template ai_framework_quote_finish_v1");
}

// Stands in for the model: generate_text returns the stored answer whatever the prompt, and
// rewrite_script throws if called.
struct CannedGenerator : tavirel_api::TextGenerator {
  std::string answer;
  tavirel_api::RewriteResponse rewrite_script(const std::string&,
                                              std::optional<tavirel_api::RewriteProvider>) const override {
    throw std::logic_error("not used");
  }
  std::string generate_text(const std::string&, std::optional<tavirel_api::RewriteProvider>,
                            const std::string&) const override {
    return answer;
  }
};

// Runs the director end to end over the registry contracts with the canned answer.
TEST(SubtitleEffectsWithTemplates, DirectorWithRegistryContracts) {
  tavirel_test::TempDir dir;
  auto generator = std::make_shared<CannedGenerator>();
  generator->answer = R"({"template_id": "ai_framework_quote_finish_v1",
                          "cues": [{"index": 2, "effect_id": "underline_sweep", "highlight_terms": ["结论"]}]})";
  const fx::SubtitleEffectDirector director(tavirel_test::settings_in(dir.path()), generator,
                                            tpl::canvas_template_contracts());
  const Json definition = tpl::canvas_subtitle_template("ai_framework_quote_finish_v1");
  const Json result = director.generate(Json::object(), cues({"开场", "这是结论"}), definition, std::nullopt);
  // An allowed effect on a cue whose text holds the term survives as given, with intensity medium
  // added.
  EXPECT_EQ(result["plan"]["cues"].dump(),
            R"([{"index":2,"effect_id":"underline_sweep","highlight_terms":["结论"],"intensity":"medium"}])");
  EXPECT_EQ(result["warnings"], Json::array());
  // An empty object as first argument is prompted as an empty source text.
  EXPECT_EQ(result["prompt"], fx::build_subtitle_effect_director_prompt("", cues({"开场", "这是结论"}), definition,
                                                                  tpl::canvas_template_contracts()));
}

// A number that is not finite, or an integer beyond 64 bits, is no setting: every policy and
// position reader keeps its default, as for a value that does not convert at all. Finite numbers
// in range are still clamped (the float readers below see 1e30 as finite).
TEST(SubtitleEffectsWithTemplates, NumbersBeyondRangeKeepTheirDefaults) {
  // Cases split by whether the value is finite as a double; values beyond 64-bit integers are
  // finite but still out of integer range.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    bool finite;  // as a floating-point number
  };
  const Case cases[] = {
      {std::nan(""), false},
      {inf, false},
      {-inf, false},
      {"nan", false},
      {" -Infinity ", false},
      {"1e400", false},
      {1e30, true},
      {-1e30, true},
      {std::numeric_limits<std::uint64_t>::max(), true},
      {"99999999999999999999", true},
      {"-9223372036854775809", true},
  };
  const std::vector<std::string> allowed = {"fade_in", "keyword_hold"};
  for (const auto& [value, finite] : cases) {
    SCOPED_TRACE(value.dump());
    // Integer reader with default 2 and bounds 1 to 4: every case returns the default instead of a
    // clamped bound.
    EXPECT_EQ(fx::int_policy_value(value, 2, 1, 4), 2);
    const Json policy = tpl::director_policy_contract(
        Json{{"director_policy",
              {{"max_effect_ratio", value},
               {"max_per_effect_id", value},
               {"strong_effect_cooldown_cues", value},
               {"max_consecutive_strong_effects", value}}}},
        allowed);
    // The three integer policy fields keep their defaults 2, 1 and 1.
    EXPECT_EQ(policy.at("max_per_effect_id"), 2);
    EXPECT_EQ(policy.at("strong_effect_cooldown_cues"), 1);
    EXPECT_EQ(policy.at("max_consecutive_strong_effects"), 1);
    const Json contract = tpl::template_contract(
        Json{{"stack_group", {{"start_slot", value}}}, {"positions", {Json{{"x", value}, {"y_offset", value}}}}}, "t");
    // start_slot keeps its default 1 for every case.
    EXPECT_EQ(contract.at("scene_policy").at("start_slot"), 1);
    // Finite values pass through the float readers' clamping, so only non-finite ones are checked
    // below.
    if (finite) continue;
    // Float reader with default 0.2 and bounds 0.05 to 0.35 returns the default.
    EXPECT_EQ(fx::float_policy_value(value, 0.2, 0.05, 0.35), 0.2);
    // A non-finite max_effect_ratio comes out as 0.35 in the policy.
    EXPECT_EQ(policy.at("max_effect_ratio"), 0.35);
    // Non-finite positions keep their defaults: x 0.5 and y_offset 0.0.
    EXPECT_EQ(contract.at("slots")[0].at("x"), 0.5);
    EXPECT_EQ(contract.at("slots")[0].at("y_offset"), 0.0);
  }
}

}  // namespace

/*
 * Pins the exact director prompt that asks the model for an effect plan, in three forms. The
 * variant and motion form is for ordinary templates. The effect_id form is for html_canvas
 * templates whose contract declares effect_library_template_framework. The keyword-only form
 * applies when that contract's ai_director_mode is keyword_only. Expected prompts are built from
 * shared fragments so whole strings can be compared, which also fixes the Python-style
 * serialisation of cues and contracts. Contracts come from a lookup callback, and no_contracts
 * fails the test if the builder asks for one.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_effects/subtitle_effect_prompts.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
namespace fx = tavirel_api::subtitle_effects;
using Cues = std::vector<SubtitleCue>;

// Fragments of the expected variant-form prompt, joined in order in VariantFormOfAssTemplates. Any
// wording change in the builder must be mirrored here.
const std::string kIntro =
    "你是 Tavirel 的短视频特效字幕导演。你只能给已有字幕做结构化特效标注，不能改写字幕文本，不能修改时间轴，不能输出 "
    "ASS/SRT/Markdown。请只返回一个 JSON 对象。";
const std::string kV1 = "variant 只能使用 normal、keyword_highlight、quote_card、numbered_point、karaoke、impact。";
const std::string kV2 = "motion 只能使用 none、fade、fade_up、pop、pulse、slide_up、impact。";
const std::string kV3 =
    R"({"version":1,"template_id":"模板ID","cues":[{"index":1,"variant":"keyword_highlight","highlight_terms":["关键词"],"motion":"pop","intensity":"medium"}]}。)";
const std::string kTerms =
    "highlight_terms 必须逐字出现在对应字幕 text 中，每句最多 4 个。不要给每一句都加重特效，强特效字幕比例控制在 ";
const std::string kD1 =
    " 条字幕，优先混合不同类型的入场、强调和辅助效果。只返回被选中的 cues，不要为普通铺垫句、过渡句、信息不强的句子输出 "
    "cue。如果没有值得强调的字幕，可以返回空 cues。";

// Returns the same contract whatever template id is asked for.
fx::TemplateContractLookup contracts(Json contract) {
  return [contract = std::move(contract)](const std::string&) { return contract; };
}

// Used where the selected template has no html_canvas renderer, to prove that no contract is
// looked up.
fx::TemplateContractLookup no_contracts() {
  return [](const std::string& id) {
    ADD_FAILURE() << "contract asked for " << id;
    return Json::object();
  };
}

// Cue i starts at i-1 seconds and ends at i-0.5 seconds, and every text is distinct.
Cues numbered_cues(int count) {
  Cues cues;
  for (int i = 1; i <= count; ++i) cues.push_back({i, i - 1.0, i - 0.5, "第" + std::to_string(i) + "句"});
  return cues;
}

// layout_policy is a string here, so FrameworkForm can check that a non-object policy is printed
// as {}.
Json framework_contract(Json allowed_effects, Json policy, const std::string& mode = "full_director") {
  return {{"version", 1},
          {"template_id", "ai_t"},
          {"cue_roles", {{"hook", "开头"}}},
          {"layout_policy", "not a map"},
          {"allowed_ai", {{"variants", {"normal"}}, {"intensities", {"low", "high"}}, {"effects", allowed_effects}}},
          {"architecture", "effect_library_template_framework"},
          {"ai_director_mode", mode},
          {"effect_rules", {{"fade_in", {{"best_for", "规则"}}}}},
          {"style_frame", {{"tone", "calm"}}},
          {"framework_profile", {{"tone", "calm"}}},
          {"director_policy", std::move(policy)}};
}

TEST(DirectorPrompt, VariantFormOfAssTemplates) {
  // The start 1.2345 is printed as 1.234. The text containing an apostrophe is double-quoted as
  // Python repr would do, and the newline and U+3000 are escaped.
  const Cues cues = {{1, 0.0, 1.52, "第一句"}, {2, 1.2345, 2.0, "it's 好"}, {3, 2.0, 3.25, "换\n行\u3000"}};
  const std::string prompt = fx::build_subtitle_effect_director_prompt("原文\n两行", cues,
                                                                      {{"template_id", "viral_yellow_pop"},
                                                                       {"director_prompt", "  黄色爆点  "}},
                                                                      no_contracts());
  // The cue cap is the ceiling of cue count times the 35% default density: 3 x 0.35 = 1.05 gives
  // 2. The per-effect default is 2. director_prompt is trimmed, and the script keeps its newline.
  const std::string expected =
      kIntro + "\n输出格式：" + kV3 + "\n" + kV1 + kV2 + kTerms + "35% 以内。" +
      "本次共有 3 条字幕，最多只能选择 2 条字幕加特效。模板密度上限为 35%。同一种 effect_id 最多使用 2" + kD1 +
      "\n模板ID：viral_yellow_pop\n\n\n模板风格：黄色爆点\n原始文案：原文\n两行\n字幕列表：" +
      "[{'index': 1, 'start_seconds': 0.0, 'end_seconds': 1.52, 'text': '第一句'}, "
      "{'index': 2, 'start_seconds': 1.234, 'end_seconds': 2.0, 'text': \"it's 好\"}, "
      "{'index': 3, 'start_seconds': 2.0, 'end_seconds': 3.25, 'text': '换\\n行\\u3000'}]";
  EXPECT_EQ(prompt, expected);
}

TEST(DirectorPrompt, NoCuesAndDefaults) {
  // With no template_id the prompt names canvas_plain, and zero cues give a cap of 0 with an empty
  // cue list.
  const std::string prompt = fx::build_subtitle_effect_director_prompt("", {}, Json::object(), no_contracts());
  EXPECT_NE(prompt.find("本次共有 0 条字幕，最多只能选择 0 条字幕加特效。"), std::string::npos);
  EXPECT_NE(prompt.find("\n模板ID：canvas_plain\n"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("\n模板风格：\n原始文案：\n字幕列表：[]"));
}

TEST(DirectorPrompt, SelectableCues) {
  // Each pair is a cue count and its cap, always the ceiling of count x 0.35. For example, 10
  // gives 3.5, which becomes 4, and 21 gives 7.35, which becomes 8.
  const std::pair<int, int> cases[] = {{1, 1}, {3, 2}, {10, 4}, {20, 7}, {21, 8}};
  for (const auto& [count, most] : cases) {
    const std::string prompt =
        fx::build_subtitle_effect_director_prompt("", numbered_cues(count), Json::object(), no_contracts());
    EXPECT_NE(prompt.find("本次共有 " + std::to_string(count) + " 条字幕，最多只能选择 " + std::to_string(most) + " 条"),
              std::string::npos)
        << count;
  }
}

TEST(DirectorPrompt, LegacyCanvasTemplate) {
  // An html_canvas template whose contract is not a framework states its allowed values from
  // allowed_ai. It embeds the contract as JSON with spaces after separators and adds the hint
  // specific to canvas_numbered_steps.
  const Json contract = {{"version", 1},
                         {"template_id", "canvas_numbered_steps"},
                         {"allowed_ai", {{"variants", {"normal", "impact"}}, {"motions", {"none", "pop", "pulse"}}}}};
  const std::string prompt = fx::build_subtitle_effect_director_prompt(
      "稿", numbered_cues(2), {{"template_id", "canvas_numbered_steps"}, {"renderer", "html_canvas"}},
      contracts(contract));
  EXPECT_NE(prompt.find("\nvariant 只能使用模板契约 allowed_ai.variants 中的值：normal、impact。motion "
                        "只能使用模板契约 allowed_ai.motions 中的值：none、pop、pulse。highlight_terms"),
            std::string::npos);
  EXPECT_NE(prompt.find("highlight_terms。\n模板契约：{\"version\": 1, \"template_id\": \"canvas_numbered_steps\", "
                        "\"allowed_ai\": {\"variants\": [\"normal\", \"impact\"], \"motions\": [\"none\", \"pop\", "
                        "\"pulse\"]}}\n数字清单模板建议：优先选择步骤词"),
            std::string::npos);
  EXPECT_NE(prompt.find("使用 pulse。如果字幕 text 中包含第一、第二、第三、一、二、三等原文短词，可优先作为 "
                        "highlight_terms。\n模板风格："),
            std::string::npos);

  // An empty contract falls back to the variants normal, keyword_highlight and impact and the
  // motions none and pop, and is printed as {}.
  const std::string defaults = fx::build_subtitle_effect_director_prompt(
      "", numbered_cues(2), {{"template_id", "canvas_x"}, {"renderer", "html_canvas"}}, contracts(Json::object()));
  EXPECT_NE(defaults.find("中的值：normal、keyword_highlight、impact。motion 只能使用模板契约 allowed_ai.motions "
                          "中的值：none、pop。"),
            std::string::npos);
  EXPECT_NE(defaults.find("模板契约：{}\n\n模板风格："), std::string::npos);
}

TEST(DirectorPrompt, FrameworkForm) {
  // 20 cues at a ratio of 0.18 give a cap of ceil(3.6) = 4. The unknown effect nope is listed as
  // allowed but has no entry in the effect library section.
  const Json contract = framework_contract({"keyword_hold", "fade_in", "nope"}, {{"max_effect_ratio", 0.18}});
  const std::string prompt = fx::build_subtitle_effect_director_prompt(
      "稿", numbered_cues(20), {{"template_id", "ai_t"}, {"renderer", "html_canvas"}}, contracts(contract));
  EXPECT_NE(prompt.find(
                R"(输出格式：{"version":1,"template_id":"模板ID","cues":[{"index":1,"effect_id":"keyword_hold","highlight_terms":["关键词"],"intensity":"medium"}]}。)"
                "\neffect_id 只能使用模板契约 allowed_ai.effects 中的值：keyword_hold、fade_in、nope。不能输出 "
                "variant，不能输出 motion。highlight_terms"),
            std::string::npos);
  EXPECT_NE(prompt.find("比例控制在 18% 以内。本次共有 20 条字幕，最多只能选择 4 条字幕加特效。模板密度上限为 "
                        "18%。同一种 effect_id 最多使用 2 条字幕"),
            std::string::npos);
  // The framework summary uses a fixed key order and prints absent or non-object policies as {}.
  // It takes intensities from allowed_ai and omits version and ai_director_mode.
  const std::string framework_json =
      R"({"template_id": "ai_t", "architecture": "effect_library_template_framework", "style_frame": {"tone": "calm"}, )"
      R"("cue_roles": {"hook": "开头"}, "layout_policy": {}, "order_policy": {}, "emphasis_policy": {}, )"
      R"("overflow_policy": {}, "framework_profile": {"tone": "calm"}, "director_policy": {"max_effect_ratio": 0.18}, )"
      R"("allowed_effects": ["keyword_hold", "fade_in", "nope"], "intensities": ["low", "high"]})";
  EXPECT_NE(prompt.find("highlight_terms。\n模板框架：" + framework_json + "\n可用效果库：[{\"effect_id\": "
                                                                          "\"keyword_hold\", \"name\": \"关键词独立停留\""),
            std::string::npos);
  // The contract's effect_rules entry replaces best_for in fade_in's library record.
  EXPECT_NE(prompt.find(R"({"effect_id": "fade_in", "name": "淡入", "category": "entrance", "placement": "line", )"
                        R"("best_for": "规则", )"),
            std::string::npos);
  EXPECT_EQ(prompt.find("\"effect_id\": \"nope\""), std::string::npos);

  // With no allowed effects, the format example uses the placeholder effect_id, the allowed-values
  // sentence has no list, and the library section is [].
  const std::string empty = fx::build_subtitle_effect_director_prompt(
      "", numbered_cues(1), {{"template_id", "ai_t"}, {"renderer", "html_canvas"}},
      contracts(framework_contract(Json::array(), Json::object())));
  EXPECT_NE(empty.find(R"("effect_id":"effect_id","highlight_terms")"), std::string::npos);
  EXPECT_NE(empty.find("\neffect_id 只能使用模板契约 allowed_ai.effects 中的值。不能输出 variant"), std::string::npos);
  EXPECT_NE(empty.find("\"intensities\": [\"low\", \"high\"]}\n可用效果库：[]\n\n模板风格："), std::string::npos);
}

TEST(DirectorPrompt, FrameworkPolicyNumbers) {
  // max_per_effect_id clamps to 1..4: 9 gives 4 and 0 gives 1. Unreadable text gives the default
  // 2, and the string "3" is parsed.
  const std::pair<Json, std::string> cases[] = {
      {9, "最多使用 4 条"}, {0, "最多使用 1 条"}, {"abc", "最多使用 2 条"}, {"3", "最多使用 3 条"}};
  for (const auto& [value, expected] : cases) {
    const std::string prompt = fx::build_subtitle_effect_director_prompt(
        "", numbered_cues(3), {{"template_id", "ai_t"}, {"renderer", "html_canvas"}},
        contracts(framework_contract({"fade_in"}, {{"max_per_effect_id", value}})));
    EXPECT_NE(prompt.find(expected), std::string::npos) << value.dump();
  }
  // max_effect_ratio clamps to 5%..35% and is printed as a whole percent, so 0.125 appears as 12%.
  const std::pair<Json, std::string> ratios[] = {{0.9, "上限为 35%"}, {0.01, "上限为 5%"}, {0.125, "上限为 12%"},
                                                 {"x", "上限为 35%"}};
  for (const auto& [value, expected] : ratios) {
    const std::string prompt = fx::build_subtitle_effect_director_prompt(
        "", numbered_cues(3), {{"template_id", "ai_t"}, {"renderer", "html_canvas"}},
        contracts(framework_contract({"fade_in"}, {{"max_effect_ratio", value}})));
    EXPECT_NE(prompt.find(expected), std::string::npos) << value.dump();
  }
}

TEST(DirectorPrompt, KeywordOnlyForm) {
  // Cue 2's text holds quotes and a newline, and cue 3's text is empty. Both must be escaped or
  // kept as is in the JSON listing.
  const Cues cues = {{1, 0.0, 1.0, "第一句"}, {2, 1.0, 2.0, "说\"好\"\n吧"}, {3, 2.0, 3.0, ""}};
  const std::string prompt = fx::build_subtitle_effect_director_prompt(
      "稿", cues, {{"template_id", "ai_k"}, {"renderer", "html_canvas"}, {"director_prompt", "风格"}},
      contracts(framework_contract({"inline_keyword_pop"}, Json::object(), "keyword_only")));
  // The keyword-only form replaces the whole prompt. The script and director_prompt are unused,
  // only cue_roles and the four policies are shown, and cues are listed as indented JSON carrying
  // only index and text.
  const std::string expected =
      "你是 Tavirel 的字幕关键词标注器。\n"
      "任务：从字幕列表中选出适合强调的字幕，并标注原文关键词。\n"
      "强调偏好：情绪词、结论词、转折词、短钩子、人生感悟词。\n"
      "要求：\n"
      "1. 只返回 JSON 对象，不要解释。\n"
      "2. 只能使用字幕 text 中真实存在的词。\n"
      "3. highlight_terms 每条最多 2 个，每个词建议 1-5 个汉字。\n"
      "4. importance 只能是 low、medium、high。\n"
      "5. 不要为普通铺垫句、过渡句输出。\n"
      "6. 不要输出动效、颜色、坐标、样式、effect_id、variant、motion。\n"
      R"(输出格式：{"version":1,"template_id":"模板ID","cues":[{"index":1,"highlight_terms":["关键词"],"importance":"high"}]})"
      "\ntemplate_id：ai_k\n"
      R"(模板策略：{"cue_roles": {"hook": "开头"}, "layout_policy": {}, "order_policy": {}, "emphasis_policy": {}, )"
      R"("overflow_policy": {}})"
      "\n字幕列表：\n"
      "[\n"
      "  {\n"
      "    \"index\": 1,\n"
      "    \"text\": \"第一句\"\n"
      "  },\n"
      "  {\n"
      "    \"index\": 2,\n"
      "    \"text\": \"说\\\"好\\\"\\n吧\"\n"
      "  },\n"
      "  {\n"
      "    \"index\": 3,\n"
      "    \"text\": \"\"\n"
      "  }\n"
      "]";
  EXPECT_EQ(prompt, expected);
  // The keyword-only builder can be called directly. With no cues the listing is [].
  EXPECT_TRUE(fx::build_keyword_only_director_prompt("ai_k", {}).ends_with("\n字幕列表：\n[]"));
}

TEST(DirectorPrompt, TemplateHints) {
  // Each listed id has a hint sentence ending in the full-width stop. Any other id, including a
  // different casing of a listed one, gets an empty string.
  for (const char* id : {"canvas_social_pop_stack", "canvas_hook_flash_stack", "canvas_quote_punch_stack",
                         "canvas_dialogue_barrage", "canvas_numbered_steps", "canvas_emotion_burst"})
    EXPECT_TRUE(fx::template_specific_director_rule(id).ends_with("。")) << id;
  EXPECT_EQ(fx::template_specific_director_rule("canvas_plain"), "");
  EXPECT_EQ(fx::template_specific_director_rule("CANVAS_EMOTION_BURST"), "");
}

}  // namespace

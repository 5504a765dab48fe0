/*
 * Builds the Chinese director prompt that asks the language model for an effect plan.
 * build_subtitle_effect_director_prompt reads the template definition, and only for "html_canvas"
 * templates it asks the contract lookup. The contract's architecture then picks the framework form
 * or the legacy canvas form; other renderers keep the variant form. A framework contract in
 * "keyword_only" mode returns early through build_keyword_only_director_prompt. Every other form
 * shares one fixed layout: intro, schema, rules, density limits, template data, the script and the
 * cue rows. The density numbers come from max_effect_cues with the ratio and per-effect limit
 * clamped from the director policy.
 */
#include "tavirel_api/subtitle_effects/subtitle_effect_prompts.hpp"

#include <cmath>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_effects/value_reads.hpp"

namespace tavirel_api::subtitle_effects {
namespace {

// This is the same text the sanitiser compares against. Prompt and sanitiser must pick the same
// form for one contract.
constexpr std::string_view kFrameworkArchitecture = "effect_library_template_framework";

constexpr std::string_view kIntro =
    "你是 Tavirel 的短视频特效字幕导演。你只能给已有字幕做结构化特效标注，不能改写字幕文本，不能修改时间轴，"
    "不能输出 ASS/SRT/Markdown。请只返回一个 JSON 对象。";
// This sentence is left open: the percentage and "% 以内。" are appended right after it when the
// prompt is assembled.
constexpr std::string_view kTermsRule =
    "highlight_terms 必须逐字出现在对应字幕 text 中，每句最多 4 个。不要给每一句都加重特效，强特效字幕比例控制在 ";

// Variant form of templates that are not drawn on the canvas.
constexpr std::string_view kVariantRule = "variant 只能使用 normal、keyword_highlight、quote_card、numbered_point、karaoke、impact。";
constexpr std::string_view kMotionRule = "motion 只能使用 none、fade、fade_up、pop、pulse、slide_up、impact。";
// The example ends in a full stop because the rules follow on the next line.
constexpr std::string_view kVariantSchema =
    R"({"version":1,"template_id":"模板ID","cues":[{"index":1,"variant":"keyword_highlight","highlight_terms":["关键词"],"motion":"pop","intensity":"medium"}]}。)";

// Variant form of canvas templates.
constexpr std::string_view kContractVariantRule = "variant 只能使用模板契约 allowed_ai.variants 中的值：";
constexpr std::string_view kContractMotionRule = "motion 只能使用模板契约 allowed_ai.motions 中的值：";
constexpr std::string_view kCanvasRendererRule =
    "渲染器：html_canvas。模板引擎会根据 template_id 决定布局、动效和层级，你不能输出坐标、颜色、字号、CSS、Canvas "
    "指令，也不能输出逐帧动画参数。不要输出坐标或任何视觉实现细节，不要输出逐帧动画参数。你只负责判断哪些字幕需要强调、"
    "强调哪些原文关键词、使用哪种结构化 variant。AI 只能根据模板契约选择 variant、motion、intensity 和 "
    "highlight_terms。";

// Framework form.
constexpr std::string_view kEffectRule = "effect_id 只能使用模板契约 allowed_ai.effects 中的值：";
// Used instead of kEffectRule when the contract allows no effects, so no empty list is printed.
constexpr std::string_view kNoEffectRule = "effect_id 只能使用模板契约 allowed_ai.effects 中的值。";
constexpr std::string_view kNoMotionRule = "不能输出 variant，不能输出 motion。";
// Head and tail enclose the example effect id, which is the first allowed effect.
constexpr std::string_view kEffectSchemaHead = R"({"version":1,"template_id":"模板ID","cues":[{"index":1,"effect_id":")";
constexpr std::string_view kEffectSchemaTail = R"(","highlight_terms":["关键词"],"intensity":"medium"}]}。)";
constexpr std::string_view kFrameworkRendererRule =
    "渲染器：html_canvas。模板引擎会根据 template_id 决定布局、动效和层级，你不能输出坐标、颜色、字号、CSS、Canvas "
    "指令，也不能输出逐帧动画参数。不要输出坐标或任何视觉实现细节，不要输出逐帧动画参数。禁止输出字段：x、y、position、"
    "style、color、font_size、css、keyframes。你只负责判断哪些字幕需要强调、强调哪些原文关键词、使用哪种结构化 "
    "effect_id。AI 只能根据模板契约选择 effect_id、intensity 和 highlight_terms。";

// Continues the density sentence right after the per-effect-id limit number.
constexpr std::string_view kDensityTail =
    " 条字幕，优先混合不同类型的入场、强调和辅助效果。只返回被选中的 cues，不要为普通铺垫句、过渡句、信息不强的句子输出 "
    "cue。如果没有值得强调的字幕，可以返回空 cues。";

// Each line is written followed by a newline, in this order, before the template id, policies and
// cue list.
constexpr std::string_view kKeywordOnlyLines[] = {
    "你是 Tavirel 的字幕关键词标注器。",
    "任务：从字幕列表中选出适合强调的字幕，并标注原文关键词。",
    "强调偏好：情绪词、结论词、转折词、短钩子、人生感悟词。",
    "要求：",
    "1. 只返回 JSON 对象，不要解释。",
    "2. 只能使用字幕 text 中真实存在的词。",
    "3. highlight_terms 每条最多 2 个，每个词建议 1-5 个汉字。",
    "4. importance 只能是 low、medium、high。",
    "5. 不要为普通铺垫句、过渡句输出。",
    "6. 不要输出动效、颜色、坐标、样式、effect_id、variant、motion。",
    R"(输出格式：{"version":1,"template_id":"模板ID","cues":[{"index":1,"highlight_terms":["关键词"],"importance":"high"}]})",
};

struct TemplateRule {
  std::string_view template_id;
  std::string_view text;
};

// Looked up by exact template id. Any other template gets no extra hint.
constexpr TemplateRule kTemplateRules[] = {
    {"canvas_social_pop_stack",
     "平台叠层模板建议：优先选择 25%-35% 的字幕做 keyword_highlight。结论词使用 impact，持续记忆点使用 pulse，"
     "动作或转场词使用 slide_up。每个 highlight_terms 尽量选择 1-4 个汉字的原文短词，避免整句高亮。中心短句可以用 "
     "impact，左右叠层句优先使用 pulse 或 slide_up。"},
    {"canvas_hook_flash_stack",
     "开场钩子闪字幕建议：优先处理开头 3-5 句，选择能让用户停留的结果词、反差词、承诺词。强钩子用 impact，高记忆词用 "
     "pulse，过渡动作词用 slide_up。每个 highlight_terms 尽量 1-3 个汉字，不要整句高亮。"},
    {"canvas_quote_punch_stack",
     "金句冲击模板建议：优先选择结论词、反问词、价值判断词和转折词。强观点用 impact，核心金句词用 "
     "pulse，铺垫句少用强特效。整体节奏克制，强特效比例不要超过 30%。"},
    {"canvas_dialogue_barrage",
     "弹幕对话模板建议：优先选择评论感短句、口语反应词、态度词和问答词。轻强调使用 pop 或 slide_up，强态度词使用 "
     "impact，持续梗词使用 pulse。每个 highlight_terms 尽量 1-4 个汉字，强特效比例不要超过 30%。"},
    {"canvas_numbered_steps",
     "数字清单模板建议：优先选择步骤词、数字词、顺序词、动作词和方法关键词。只有字幕 text "
     "明确包含第一、第二、第三、步骤、方法、要点、清单这类清单信号时，才使用高强度步骤强调。如果当前文案不是清单结构，"
     "只选择少量真实关键词做 keyword_highlight，不要强行使用 impact，也不要把普通短句当作步骤词。步骤开头或核心方法词使用 "
     "slide_up，重点结论使用 impact，重复记忆点使用 pulse。如果字幕 text "
     "中包含第一、第二、第三、一、二、三等原文短词，可优先作为 highlight_terms。"},
    {"canvas_emotion_burst",
     "情绪爆点模板建议：优先选择情绪爆点词、反转词、悬念词、共鸣词和强结论词。爆点词优先使用 impact，高记忆词使用 "
     "pulse，普通过渡词不要加重特效。强特效比例控制在 25%-35%，避免整句高亮。"},
};

const Json& map_or_empty(const Json& value) {
  // A static empty object, so a reference to it stays valid after the call returns.
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::int64_t max_effect_cues(std::size_t cue_count, double ratio) {
  // With zero cues no cue is selectable. Otherwise at least one is. Example: 10 cues at 0.25 gives
  // ceil(2.5) = 3, and 3 cues at 0.05 gives ceil(0.15) = 1.
  if (cue_count == 0) return 0;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(static_cast<double>(cue_count) * ratio)));
}

}  // namespace

std::string director_cue_rows(const std::vector<SubtitleCue>& cues) {
  Json rows = Json::array();
  for (const SubtitleCue& cue : cues) {
    Json row = Json::object();
    row["index"] = cue.index;
    // Timings are rounded to three decimals to keep the rows short.
    row["start_seconds"] = round_to(cue.start_seconds, 3);
    row["end_seconds"] = round_to(cue.end_seconds, 3);
    row["text"] = cue.text;
    rows.push_back(std::move(row));
  }
  return value_text(rows);
}

std::string template_specific_director_rule(std::string_view template_id) {
  for (const TemplateRule& rule : kTemplateRules)
    if (rule.template_id == template_id) return std::string(rule.text);
  return {};
}

std::string build_keyword_only_director_prompt(std::string_view template_id, const std::vector<SubtitleCue>& cues,
                                               const Json& cue_roles, const Json& layout_policy,
                                               const Json& order_policy, const Json& emphasis_policy,
                                               const Json& overflow_policy) {
  Json rows = Json::array();
  // Keyword-only rows carry only index and text, with no timings.
  for (const SubtitleCue& cue : cues) rows.push_back(Json{{"index", cue.index}, {"text", cue.text}});
  const Json template_policy = {{"cue_roles", map_or_empty(cue_roles)},
                                {"layout_policy", map_or_empty(layout_policy)},
                                {"order_policy", map_or_empty(order_policy)},
                                {"emphasis_policy", map_or_empty(emphasis_policy)},
                                {"overflow_policy", map_or_empty(overflow_policy)}};
  std::string prompt;
  for (std::string_view line : kKeywordOnlyLines) {
    prompt += line;
    prompt += '\n';
  }
  prompt += "template_id：";
  prompt += template_id;
  prompt += "\n模板策略：" + dump_one_line(template_policy);
  prompt += "\n字幕列表：\n" + dump_indented(rows);
  return prompt;
}

std::string build_subtitle_effect_director_prompt(std::string_view script_text, const std::vector<SubtitleCue>& cues,
                                                  const Json& template_definition,
                                                  const TemplateContractLookup& contracts) {
  const std::string cue_rows = director_cue_rows(cues);
  // Falls back to "canvas_plain" when the definition names no template.
  const std::string template_id = text_or(member(template_definition, "template_id"), "canvas_plain");
  const std::string renderer = text_or(member(template_definition, "renderer"), "ass");
  const std::string style_prompt = text::trim(text_or(member(template_definition, "director_prompt"), ""));

  // These defaults hold for the variant and legacy canvas forms. Only a framework contract
  // overrides them.
  double max_effect_ratio = 0.35;
  std::int64_t max_per_effect_id = 2;
  std::int64_t selectable = max_effect_cues(cues.size(), max_effect_ratio);
  std::string renderer_rule;
  std::string variant_rule(kVariantRule);
  std::string motion_rule(kMotionRule);
  std::string output_schema(kVariantSchema);

  if (renderer == "html_canvas") {
    // The contract is requested only here, for canvas templates, and held by value.
    const Json contract = contracts(template_id);
    const Json& allowed_ai = map_or_empty(member(contract, "allowed_ai"));
    if (text_or(member(contract, "architecture"), "") == kFrameworkArchitecture) {
      const std::vector<std::string> allowed_effects = string_list(member(allowed_ai, "effects"));
      const std::string mode = text_or(member(contract, "ai_director_mode"), "full_director");
      const Json& effect_rules = map_or_empty(member(contract, "effect_rules"));
      const Json& cue_roles = map_or_empty(member(contract, "cue_roles"));
      const Json& layout_policy = map_or_empty(member(contract, "layout_policy"));
      const Json& order_policy = map_or_empty(member(contract, "order_policy"));
      const Json& emphasis_policy = map_or_empty(member(contract, "emphasis_policy"));
      const Json& overflow_policy = map_or_empty(member(contract, "overflow_policy"));
      const Json& style_frame = map_or_empty(member(contract, "style_frame"));
      const Json& framework_profile = map_or_empty(member(contract, "framework_profile"));
      const Json& director_policy = map_or_empty(member(contract, "director_policy"));
      // The policy can only lower the density. Example: 0.5 becomes 0.35, and 0.01 becomes 0.05.
      max_effect_ratio = float_policy_value(member(director_policy, "max_effect_ratio"), 0.35, 0.05, 0.35);
      max_per_effect_id = int_policy_value(member(director_policy, "max_per_effect_id"), 2, 1, 4);
      // Recomputed because the ratio may have changed above.
      selectable = max_effect_cues(cues.size(), max_effect_ratio);
      // Only the exact mode "keyword_only" switches forms. Any other mode, or none, gives the full
      // framework prompt.
      if (mode == "keyword_only")
        return build_keyword_only_director_prompt(template_id, cues, cue_roles, layout_policy, order_policy,
                                                  emphasis_policy, overflow_policy);

      const Json effect_catalog = subtitle_effect_prompt_catalog(allowed_effects, effect_rules);
      std::vector<std::string> intensities = string_list(member(allowed_ai, "intensities"));
      // An empty or missing intensity list is shown to the model as all three levels.
      if (intensities.empty()) intensities = {"low", "medium", "high"};
      // The model sees a rebuilt contract with only these fields, each non-map policy already read
      // as {}. The architecture is always written.
      Json ai_template_contract = Json::object();
      ai_template_contract["template_id"] = template_id;
      ai_template_contract["architecture"] = kFrameworkArchitecture;
      ai_template_contract["style_frame"] = style_frame;
      ai_template_contract["cue_roles"] = cue_roles;
      ai_template_contract["layout_policy"] = layout_policy;
      ai_template_contract["order_policy"] = order_policy;
      ai_template_contract["emphasis_policy"] = emphasis_policy;
      ai_template_contract["overflow_policy"] = overflow_policy;
      ai_template_contract["framework_profile"] = framework_profile;
      ai_template_contract["director_policy"] = director_policy;
      ai_template_contract["allowed_effects"] = text_array(allowed_effects);
      ai_template_contract["intensities"] = text_array(intensities);

      // Without allowed effects, the schema shows the placeholder "effect_id".
      const std::string example_effect_id = allowed_effects.empty() ? "effect_id" : allowed_effects.front();
      variant_rule = allowed_effects.empty() ? std::string(kNoEffectRule)
                                             : std::string(kEffectRule) + join(allowed_effects, "、") + "。";
      // The motion slot carries the ban on variant and motion, so the shared layout below needs no
      // branch.
      motion_rule = kNoMotionRule;
      output_schema = std::string(kEffectSchemaHead) + example_effect_id + std::string(kEffectSchemaTail);
      // The renderer rule carries the rebuilt contract and the effect catalogue on their own
      // lines.
      renderer_rule = std::string(kFrameworkRendererRule) + "\n模板框架：" + dump_one_line(ai_template_contract) +
                      "\n可用效果库：" + dump_one_line(effect_catalog);
    } else {
      std::vector<std::string> variants = string_list(member(allowed_ai, "variants"));
      // Fallbacks for a contract whose allowed_ai names no variants or motions.
      if (variants.empty()) variants = {"normal", "keyword_highlight", "impact"};
      std::vector<std::string> motions = string_list(member(allowed_ai, "motions"));
      if (motions.empty()) motions = {"none", "pop"};
      variant_rule = std::string(kContractVariantRule) + join(variants, "、") + "。";
      motion_rule = std::string(kContractMotionRule) + join(motions, "、") + "。";
      // The legacy form dumps the whole contract as returned.
      renderer_rule = std::string(kCanvasRendererRule) + "\n模板契约：" + dump_one_line(contract);
    }
  }

  const std::string template_rule = template_specific_director_rule(template_id);
  // Rounded half to even: a ratio of 0.125 prints as 12, and 0.35 prints as 35.
  const std::string percent = std::to_string(static_cast<std::int64_t>(round_half_even(max_effect_ratio * 100.0)));
  const std::string density_rule = "本次共有 " + std::to_string(cues.size()) + " 条字幕，最多只能选择 " +
                                   std::to_string(selectable) + " 条字幕加特效。模板密度上限为 " + percent +
                                   "%。同一种 effect_id 最多使用 " + std::to_string(max_per_effect_id) +
                                   std::string(kDensityTail);

  // One allocation for the whole prompt: the literals between the parts take well under 256 bytes.
  std::string prompt;
  // Sized from every variable part so that the appends below do not reallocate.
  prompt.reserve(kIntro.size() + output_schema.size() + variant_rule.size() + motion_rule.size() + kTermsRule.size() +
                 percent.size() + density_rule.size() + 2 * template_id.size() + renderer_rule.size() +
                 template_rule.size() + style_prompt.size() + script_text.size() + cue_rows.size() + 256);
  prompt += kIntro;
  prompt += "\n输出格式：";
  prompt += output_schema;
  prompt += '\n';
  // The variant rule, motion rule and terms rule follow one another on a single line with no
  // separators.
  prompt += variant_rule;
  prompt += motion_rule;
  prompt += kTermsRule;
  prompt += percent;
  prompt += "% 以内。";
  prompt += density_rule;
  prompt += "\n模板ID：";
  prompt += template_id;
  prompt += '\n';
  prompt += renderer_rule;
  prompt += '\n';
  // An empty template rule leaves a blank line here.
  prompt += template_rule;
  prompt += "\n模板风格：";
  prompt += style_prompt;
  prompt += "\n原始文案：";
  // The script is inserted unchanged.
  prompt += script_text;
  prompt += "\n字幕列表：";
  prompt += cue_rows;
  return prompt;
}

}  // namespace tavirel_api::subtitle_effects

/*
 * Builds the step-list subtitle template by passing one Json argument set to
 * derive_ai_framework_template. The text is light blue #E0F2FE with a dark #06243A stroke, and
 * yellow #FACC15 is the first highlight colour. Unlike the larger argument sets, it gives no
 * template_recipe, cue_roles, or layout, order, emphasis or overflow policies. It supplies only
 * style, highlight spans, effect rules, director policy, position limits and a line-hold layer.
 */
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

// Each of the five allowed_effects has an effect_rules entry with a placement, and
// step_badge_reveal and line_hold_bridge are the strong ids. framework_line_hold enables only
// line_hold_bridge. It uses hold_after_seconds 0.42, a y offset of -0.048, size scale 0.9 and
// opacity 0.94. It reveals with a 16 px slide-up over 160 ms and exits with a 120 ms fade.
Json arguments() {
  return Json::object({
    {"template_id", "ai_framework_step_list_v1"},
    {"name", "AI 框架 v1：步骤清单字幕"},
    {"director_prompt",
        "步骤清单字幕框架。适合第一、第二、第三、方法、要点、原则等结构化文案；整体保持蓝白清爽、序号词黄重点、必要时上一句短暂停留承接下一句。只给真正的步骤词和方法词加结构效果，非清单文案不要硬套步骤。"},
    {"style_frame", Json::object({
      {"tone", "step_list"},
      {"primary_fill", "#E0F2FE"},
      {"secondary_fill", "#FACC15"},
      {"stroke", "#06243A"},
      {"layout", "lower_third_center"},
      {"rhythm", "numbered_steps_with_light_hold"},
      {"best_for", Json::array({"步骤清单", "方法讲解", "第一第二第三", "要点拆解", "原则归纳"})},
      {"avoid_for", Json::array({"情绪散文", "无序号短句", "强悬念开场", "连续大字冲击"})},
    })},
    {"base_style", Json::object({{"fill", "#E0F2FE"}, {"stroke", "#06243A"}, {"stroke_width_scale", 0.86}})},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FACC15", "#FFFFFF"})},
      {"font_scale", 1.12},
      {"pop_scale", 1.08},
      {"pop_duration_ms", 150},
    })},
    {"effect_rules", Json::object({
      {"fade_in", Json::object({
        {"placement", "line"},
        {"max_chars", 22},
        {"best_for", "普通步骤说明、过渡句、需要稳定阅读的清单内容。"},
        {"avoid_for", "序号词、核心动作词、总结词。"},
      })},
      {"step_badge_reveal", Json::object({
        {"placement", "line"},
        {"max_chars", 18},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "第一、第二、第三、步骤、方法、要点等清单标记词。"},
        {"avoid_for", "没有结构词的普通口播句、情绪钩子句。"},
      })},
      {"inline_keyword_pop", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "步骤中的核心动作词、方法词、结果词。"},
        {"avoid_for", "整句高亮、多个相邻长词、普通连接词。"},
      })},
      {"underline_sweep", Json::object({
        {"placement", "inline_support"},
        {"max_terms", 1},
        {"max_term_chars", 6},
        {"best_for", "步骤结论、方法关键词、最后总结短语。"},
        {"avoid_for", "多行字幕、连续重复使用、过短语气词。"},
      })},
      {"line_hold_bridge", Json::object({
        {"placement", "line"},
        {"max_chars", 14},
        {"best_for", "需要和下一条形成并列或递进关系的短步骤句。"},
        {"avoid_for", "长句、密集快节奏段、连续多句停留。"},
      })},
    })},
    {"allowed_effects", Json::array({"fade_in", "step_badge_reveal", "inline_keyword_pop", "underline_sweep", "line_hold_bridge"})},
    {"director_policy", Json::object({
      {"max_effect_ratio", 0.3},
      {"max_per_effect_id", 2},
      {"strong_effect_cooldown_cues", 1},
      {"max_consecutive_strong_effects", 1},
      {"strong_effect_ids", Json::array({"step_badge_reveal", "line_hold_bridge"})},
    })},
    {"overrides", Json::object({
      {"position_base_y", 0.7},
      {"position_bottom_limit", 0.84},
      {"framework_line_hold", Json::object({
        {"enabled_effects", Json::array({"line_hold_bridge"})},
        {"hold_after_seconds", 0.42},
        {"position_y_offset", -0.048},
        {"size_scale", 0.9},
        {"opacity", 0.94},
        {"reveal", Json::object({{"type", "slide_up"}, {"from_y_px", 16}, {"duration_ms", 160}})},
        {"exit", Json::object({{"type", "fade"}, {"duration_ms", 120}})},
      })},
    })},
  });
}

}  // namespace

// Entry point: returns derive_ai_framework_template's result for arguments() unchanged.
Json ai_framework_step_list_v1() { return derive_ai_framework_template(arguments()); }

}  // namespace tavirel_api::subtitle_templates

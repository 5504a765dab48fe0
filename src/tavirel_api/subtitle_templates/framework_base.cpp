/*
 * Builds the base JSON template for framework-style AI subtitle templates and hands it out either
 * unchanged or reshaped by framework_template_variant using arguments parsed through
 * FrameworkTemplateArgs::from_json. social_caption_base constructs a brand-new Json object on
 * every call, so the two public functions share no state and each caller gets its own independent
 * copy. The object describes one centered lower-third slot with a fade reveal, plus policy blocks
 * (recipe, cue roles, layout, order, emphasis, overflow), effect rules and two framework layers: a
 * stage keyword hold and a line hold.
 */
#include "tavirel_api/subtitle_templates/framework_base.hpp"

#include "tavirel_api/subtitle_templates/ai_templates.hpp"
#include "tavirel_api/subtitle_templates/subtitle_template_framework.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

// Returns a fresh object each time instead of a cached one, so derive_ai_framework_template can
// feed it to framework_template_variant without any copy being shared between calls.
Json social_caption_base() {
  // Entries that must agree are kept in step by hand. allowed_effects names exactly the three keys
  // of effect_rules. positions, slot_roles and the reveals key slot_0 each describe the single
  // slot. max_lines is 2 in both template_recipe.layout and overflow_policy, but these are
  // separate entries, so editing one leaves the other unchanged. stack_group is present as an
  // explicit null rather than missing.
  return Json::object({
    {"template_id", "ai_framework_social_caption"},
    {"name", "AI 框架模板：口播重点字幕"},
    {"renderer", "html_canvas"},
    {"architecture", "effect_library_template_framework"},
    {"director_prompt",
        "这是基于字幕效果库的口播重点字幕框架。AI 只能选择模板允许的 effect_id，并标注 cue index、highlight_terms、motion 和 intensity；不能输出坐标、颜色、字号或 CSS。"},
    {"style_frame", Json::object({
      {"tone", "social_caption"},
      {"primary_fill", "#FACC15"},
      {"secondary_fill", "#FFFFFF"},
      {"stroke", "#000000"},
      {"layout", "lower_third_center"},
      {"rhythm", "selective_keyword_emphasis"},
      {"best_for", Json::array({"口播重点", "结果词", "情绪词", "数字词", "短结论"})},
      {"avoid_for", Json::array({"连续长句", "密集信息段", "每句都动", "整句强特效"})},
    })},
    {"template_recipe", Json::object({
      {"version", 1},
      {"slot_families", Json::array({"center"})},
      {"segmentation", Json::object({{"mode", "cue"}, {"prefer_jieba", false}, {"keep_punctuation_breaks", false}})},
      {"layout", Json::object({{"mode", "single_center"}, {"max_lines", 2}})},
      {"timing", Json::object({{"mode", "source_timeline"}, {"preserve_order", true}})},
    })},
    {"cue_roles", Json::object({
      {"primary", "center_cue"},
      {"secondary", "stagger_pair"},
      {"keyword", "inline_keyword"},
      {"fallback", "center_cue"},
    })},
    {"layout_policy", Json::object({{"single_cue", "center"}, {"paired_cue", "stack_or_split"}, {"overflow", "balanced_split"}})},
    {"order_policy", Json::object({
      {"single_cue_order", "chronological"},
      {"paired_cue_order", "left_to_right"},
      {"stack_pair_order", "top_then_bottom"},
    })},
    {"emphasis_policy", Json::object({
      {"hide_duplicate_keyword", false},
      {"prefer_keyword_hold_for_short_terms", true},
      {"prefer_inline_keyword_for_normal_terms", true},
    })},
    {"overflow_policy", Json::object({
      {"max_lines", 2},
      {"prefer_center_fallback", true},
      {"prefer_balanced_split", true},
      {"use_jieba_balance_split", false},
    })},
    {"stack_group", nullptr},
    {"slot_roles", Json::array({"lower_third_line"})},
    {"positions", Json::array({Json::object({{"x", 0.5}, {"y_offset", 0.0}, {"align", "center"}})})},
    {"position_base_y", 0.78},
    {"position_bottom_limit", 0.78},
    {"reveals", Json::object({
      {"slot_0", Json::object({{"type", "fade"}, {"duration_ms", 160}})},
      {"default", Json::object({{"type", "fade"}, {"duration_ms", 160}})},
    })},
    {"base_style", Json::object({{"fill", "#FACC15"}, {"stroke", "#000000"}, {"stroke_width_scale", 1.0}})},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FFFFFF", "#FACC15"})},
      {"font_scale", 1.16},
      {"pop_scale", 1.12},
      {"pop_duration_ms", 180},
    })},
    {"effect_rules", Json::object({
      {"char_stagger_reveal", Json::object({
        {"placement", "line"},
        {"max_chars", 12},
        {"best_for", "开头钩子和短金句。"},
        {"avoid_for", "长句和连续快节奏字幕。"},
      })},
      {"inline_keyword_pop", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 2},
        {"max_term_chars", 4},
        {"best_for", "结果词、情绪词、数字词。"},
        {"avoid_for", "整句高亮和舞台大字。"},
      })},
      {"underline_sweep", Json::object({
        {"placement", "inline_support"},
        {"max_terms", 1},
        {"best_for", "结论短语和轻强调。"},
        {"avoid_for", "多行字幕。"},
      })},
    })},
    {"allowed_effects", Json::array({"char_stagger_reveal", "inline_keyword_pop", "underline_sweep"})},
    {"keyword_layer", Json::object({
      {"enabled_variants", Json::array()},
      {"position_mode", "inline_replace"},
      {"suppress_text_highlight", false},
    })},
    {"framework_keyword_layer", Json::object({
      {"enabled_effects", Json::array({"keyword_hold"})},
      {"position_mode", "stage"},
      {"position", Json::object({{"x", 0.5}, {"y", 0.58}, {"align", "center"}})},
      {"fill", "#FFFFFF"},
      {"size_scale", 1.42},
      {"stroke_width_scale", 1.22},
      {"min_size_add_px", 14},
      {"lifecycle", Json::object({{"hold_scope", "time"}, {"hold_after_seconds", 0.42}})},
      {"reveal", Json::object({{"type", "pop_fade"}, {"duration_ms", 180}, {"scale", 1.14}})},
      {"exit", Json::object({{"type", "fade"}, {"duration_ms", 120}})},
    })},
    {"framework_line_hold", Json::object({
      {"enabled_effects", Json::array({"line_hold_bridge"})},
      {"hold_after_seconds", 0.56},
      {"position_y_offset", -0.055},
      {"size_scale", 0.9},
      {"opacity", 0.94},
      {"reveal", Json::object({{"type", "slide_up"}, {"from_y_px", 18}, {"duration_ms", 170}})},
      {"exit", Json::object({{"type", "fade"}, {"duration_ms", 120}})},
    })},
  });
}

}  // namespace

// Exposes the base as is; because social_caption_base builds a new object per call, mutating the
// returned value never affects later calls.
Json ai_framework_social_caption() { return social_caption_base(); }

Json derive_ai_framework_template(Json arguments) {
  // arguments is taken by value and moved into from_json, so a caller passing a temporary avoids a
  // copy; the base is rebuilt here, so the variant works on its own instance.
  return framework_template_variant(social_caption_base(), FrameworkTemplateArgs::from_json(std::move(arguments)));
}

}  // namespace tavirel_api::subtitle_templates

/*
 * Builds the replica-2 subtitle template by passing one nested Json argument set to
 * derive_ai_framework_template. The template shows a single centered line. Its two slot families,
 * center_yellow and center_white, differ only in fill (#FFE41A versus #FFFFFF). They share the
 * same position, stroke, shadow, glow and 160 ms fade. Two one-slot formula variants name those
 * families, so the formula cycle changes colour without moving the text. The AI side is limited to
 * keyword choice through ai_director_mode keyword_only and the allowed_effects fade_in and
 * inline_keyword_pop.
 */
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

// Lives in an unnamed namespace, so each template unit can define its own arguments() without a
// link clash. Several values repeat across sections and must be changed together. The slot y
// 0.7254431407 also appears as overrides.position_base_y. max_lines 1 is set in both
// template_recipe.layout and overflow_policy. The 160 ms fade appears in each formula slot, each
// family slot and overrides.reveals.default.
Json arguments() {
  // Formula variants P1-1-1 and P1-1-2 each hold one slot, so slot_count 1 matches their one-entry
  // slot_families lists. They refer to center_yellow and center_white by the same keys used in
  // layout.slots, effects and the top-level slot_families. Renaming a family therefore means
  // editing all four places. Both slots sit at x 0.5028622663 and y 0.7254431407, and
  // overrides.position_bottom_limit is 0.88, a larger value than that y. highlight_spans.colors
  // reuses the two fills. strong_effect_ids is empty, so no effect id here is listed as strong.
  // stack_group is null and background_box is disabled.
  return Json::object({
    {"template_id", "ai_framework_replica_2_v1"},
    {"name", "AI 框架 v1：复刻2"},
    {"director_prompt", "复刻2字幕框架。源模板以文悦新青年体的大号居中单句为主，黄字与白字公式交替出现；AI 只需要选择少量句内关键词，颜色、字体、坐标、字号、公式轮换全部由本地模板规则决定。"},
    {"style_frame", Json::object({
      {"tone", "replica_2"},
      {"primary_fill", "#FFE41A"},
      {"secondary_fill", "#FFFFFF"},
      {"stroke", "#000000"},
      {"layout", "lower_third_center_large_formula"},
      {"rhythm", "single_center_phrase_formula_alternation"},
      {"best_for", Json::array({"人生感悟", "情绪独白", "玄学口播", "短句钩子", "祝福收束"})},
      {"avoid_for", Json::array({"步骤清单", "密集知识解释", "需要多行同时展示的模板"})},
    })},
    {"template_recipe", Json::object({
      {"version", 1},
      {"slot_families", Json::array({"center_yellow", "center_white"})},
      {"segmentation", Json::object({{"mode", "phrase_first"}, {"prefer_jieba", true}, {"keep_punctuation_breaks", true}})},
      {"layout", Json::object({
        {"mode", "single_center_formula_cycle"},
        {"max_lines", 1},
        {"formula_variants", Json::array({
          Json::object({
            {"name", "P1-1-1"},
            {"slot_count", 1},
            {"slot_families", Json::array({"center_yellow"})},
            {"slots", Json::object({
              {"center_yellow", Json::object({
                {"recipe_name", "P1-1-1.json:0"},
                {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 160}})},
              })},
            })},
          }),
          Json::object({
            {"name", "P1-1-2"},
            {"slot_count", 1},
            {"slot_families", Json::array({"center_white"})},
            {"slots", Json::object({
              {"center_white", Json::object({
                {"recipe_name", "P1-1-2.json:0"},
                {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 160}})},
              })},
            })},
          }),
        })},
        {"slots", Json::object({
          {"center_yellow", Json::object({
            {"legacy_slot_role", "replica_2_center_yellow"},
            {"position", Json::object({{"x", 0.5028622663}, {"y", 0.7254431407}, {"align", "center"}})},
            {"style", Json::object({
              {"fill", "#FFE41A"},
              {"stroke", "#000000"},
              {"size_scale", 1.0},
              {"shadow_color", "rgba(0,0,0,0.28)"},
              {"shadow_blur_px", 3.0},
              {"shadow_offset_x_px", 2},
              {"shadow_offset_y_px", 2},
              {"outer_glow_color", "#FFFFFF"},
              {"outer_glow_width_px", 7.0},
              {"outer_glow_alpha", 1.0},
            })},
            {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 160}})},
          })},
          {"center_white", Json::object({
            {"legacy_slot_role", "replica_2_center_white"},
            {"position", Json::object({{"x", 0.5028622663}, {"y", 0.7254431407}, {"align", "center"}})},
            {"style", Json::object({
              {"fill", "#FFFFFF"},
              {"stroke", "#000000"},
              {"size_scale", 1.0},
              {"shadow_color", "rgba(0,0,0,0.28)"},
              {"shadow_blur_px", 3.0},
              {"shadow_offset_x_px", 2},
              {"shadow_offset_y_px", 2},
              {"outer_glow_color", "#FFFFFF"},
              {"outer_glow_width_px", 7.0},
              {"outer_glow_alpha", 1.0},
            })},
            {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 160}})},
          })},
        })},
      })},
      {"timing", Json::object({
        {"mode", "source_timeline"},
        {"preserve_order", true},
        {"phrase_timeline", Json::object({
          {"enabled", true},
          {"mode", "sequential"},
          {"duration_mode", "weighted_text_units"},
          {"copy_highlight_terms", true},
        })},
      })},
      {"effects", Json::object({
        {"center_yellow", Json::object({{"effect_id", "fade_in"}})},
        {"center_white", Json::object({{"effect_id", "fade_in"}})},
      })},
    })},
    {"cue_roles", Json::object({
      {"primary", "center_formula_yellow"},
      {"secondary", "center_formula_white"},
      {"keyword", "inline_keyword"},
      {"fallback", "center_formula"},
    })},
    {"layout_policy", Json::object({
      {"single_cue", "center_formula_cycle"},
      {"paired_cue", "chronological_single_center"},
      {"overflow", "safe_area_scale"},
    })},
    {"order_policy", Json::object({
      {"single_cue_order", "formula_cycle"},
      {"paired_cue_order", "chronological"},
      {"stack_pair_order", "disabled"},
    })},
    {"emphasis_policy", Json::object({
      {"hide_duplicate_keyword", false},
      {"prefer_keyword_hold_for_short_terms", false},
      {"prefer_inline_keyword_for_normal_terms", true},
    })},
    {"overflow_policy", Json::object({
      {"max_lines", 1},
      {"prefer_center_fallback", true},
      {"prefer_balanced_split", false},
      {"use_jieba_balance_split", false},
    })},
    {"base_style", Json::object({
      {"font", "WenYue-XinQingNianTi-W8, Microsoft YaHei, sans-serif"},
      {"fill", "#FFE41A"},
      {"stroke", "#000000"},
      {"stroke_width_scale", 1.25},
      {"size_scale", 1.0},
      {"shadow_color", "rgba(0,0,0,0.28)"},
      {"shadow_blur_px", 3.0},
      {"shadow_offset_x_px", 2},
      {"shadow_offset_y_px", 2},
      {"outer_glow_color", "#FFFFFF"},
      {"outer_glow_width_px", 7.0},
      {"outer_glow_alpha", 1.0},
    })},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FFFFFF", "#FFE41A"})},
      {"font_scale", 1.08},
      {"pop_scale", 1.05},
      {"pop_duration_ms", 150},
    })},
    {"director_policy", Json::object({
      {"preserve_all_effects", true},
      {"max_effect_ratio", 0.18},
      {"max_per_effect_id", 2},
      {"strong_effect_cooldown_cues", 1},
      {"max_consecutive_strong_effects", 1},
      {"strong_effect_ids", Json::array()},
    })},
    {"effect_rules", Json::object({
      {"fade_in", Json::object({{"max_chars", 18}, {"best_for", "复刻2默认单句公式字幕，保持三方模板克制淡入。"}, {"avoid_for", "需要明显多层动效或上下错开的段落。"}})},
      {"inline_keyword_pop", Json::object({
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "短结果词、福气好运类词、强情绪词；只做轻微原位强调。"},
        {"avoid_for", "整句高亮、长词、连续多句都强调。"},
      })},
    })},
    {"allowed_effects", Json::array({"fade_in", "inline_keyword_pop"})},
    {"ai_director_mode", "keyword_only"},
    {"overrides", Json::object({
      {"reveals", Json::object({{"default", Json::object({{"type", "fade"}, {"duration_ms", 160}})}})},
      {"font_faces", Json::array({
        Json::object({
          {"family", "WenYue-XinQingNianTi-W8"},
          {"display_name", "文悦新青年体"},
          {"source", "assets/fonts/WenYue-XinQingNianTi-W8.otf"},
          {"weight", "800"},
          {"style", "normal"},
        }),
      })},
      {"stack_group", nullptr},
      {"position_base_y", 0.7254431407},
      {"position_bottom_limit", 0.88},
      {"background_box", Json::object({{"enabled", false}})},
    })},
  });
}

}  // namespace

// Public entry point: passes arguments() to derive_ai_framework_template and returns its result
// unchanged, with no catch, so any exception from that call reaches the caller. Changes to this
// template's look or policy belong in arguments(). Each allowed effect there has a matching
// effect_rules entry: fade_in is capped at 18 characters, and inline_keyword_pop at one term of up
// to four characters.
Json ai_framework_replica_2_v1() { return derive_ai_framework_template(arguments()); }

}  // namespace tavirel_api::subtitle_templates

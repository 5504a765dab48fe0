/*
 * Builds the replica-1 AI framework template. Unlike the other framework templates, it carries a
 * template_recipe that describes three text slots, segmentation, grouping and timing, along with
 * cue-role, layout, order, emphasis and overflow policies. The recipe's effects map ties each slot
 * to one allowed effect: upper_white to slide_up, lower_yellow to animate_bounce_in_up and
 * center_white to fade_in, and animate_bounce_in_up is the only strong effect. ai_director_mode is
 * keyword_only. Overrides register a font face whose family is the first name listed in
 * base_style.font, and the finished object passes through derive_ai_framework_template like the
 * others.
 */
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

// Returns a new object on every call. Slot names recur in slot_families, primary_pair,
// fallback_slot, the formula_variants, the slots map, grouping and the effects map, so a renamed
// slot has to be renamed at each of them. The same holds for effect ids shared by effects,
// allowed_effects, effect_rules and strong_effect_ids.
Json arguments() {
  // formula_variants holds three entries: P1-2-2 and P1-2-1 fill upper_white and lower_yellow with
  // slot_count 2, and P1-1-1 fills only center_white with slot_count 1. This matches grouping,
  // where single_formula is center_white and pair_formula is primary_pair. Reveals are set both
  // per variant and in the slots map, with different durations: lower_yellow's bounceInUp is 514
  // ms in P1-2-2 but 360 ms in the slot entry, while center_white uses 426 ms in both. center_tail
  // uses min_total_units 9 and max_units 5. layout.max_lines is 2, but overflow_policy.max_lines
  // is 1.
  return Json::object({
    {"template_id", "ai_framework_replica_1_v1"},
    {"name", "AI 框架 v1：复刻1"},
    {"director_prompt", "复刻1字幕框架。源模板是双语公式字幕，但 Tavirel 当前只渲染中文字幕层；请只从字幕中选择真正的强调词，具体颜色、坐标、动画由本地模板规则决定。"},
    {"style_frame", Json::object({
      {"tone", "replica_1"},
      {"primary_fill", "#FEFEFA"},
      {"secondary_fill", "#FEF7A9"},
      {"stroke", "#000000"},
      {"layout", "upper_right_white_and_lower_left_yellow_formula"},
      {"rhythm", "two_slot_staggered_phrase_with_occasional_center_pause"},
      {"best_for", Json::array({"人生感悟", "情绪独白", "短句钩子", "祝福收束", "玄学口播"})},
      {"avoid_for", Json::array({"长篇知识解释", "步骤清单", "每条字幕都需要同一行显示的严肃字幕"})},
    })},
    {"template_recipe", Json::object({
      {"version", 1},
      {"slot_families", Json::array({"upper_white", "lower_yellow", "center_white"})},
      {"segmentation", Json::object({
        {"mode", "phrase_first"},
        {"prefer_jieba", true},
        {"keep_punctuation_breaks", true},
        {"center_tail", Json::object({{"enabled", true}, {"min_total_units", 9}, {"max_units", 5}})},
      })},
      {"layout", Json::object({
        {"mode", "formula_triplet"},
        {"max_lines", 2},
        {"primary_pair", Json::array({"upper_white", "lower_yellow"})},
        {"fallback_slot", "center_white"},
        {"formula_variants", Json::array({
          Json::object({
            {"name", "P1-2-2"},
            {"slot_count", 2},
            {"slots", Json::object({
              {"upper_white", Json::object({
                {"recipe_name", "P1-2-2.json:0"},
                {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 407}})},
              })},
              {"lower_yellow", Json::object({
                {"recipe_name", "P1-2-2.json:1"},
                {"reveal", Json::object({
                  {"type", "animate_css"},
                  {"name", "bounceInUp"},
                  {"family", "bounce"},
                  {"duration_ms", 514},
                })},
              })},
            })},
          }),
          Json::object({
            {"name", "P1-2-1"},
            {"slot_count", 2},
            {"slots", Json::object({
              {"upper_white", Json::object({
                {"recipe_name", "P1-2-1.json:1"},
                {"reveal", Json::object({{"type", "slide_up"}, {"from_y_px", 24}, {"duration_ms", 404}})},
              })},
              {"lower_yellow", Json::object({
                {"recipe_name", "P1-2-1.json:0"},
                {"reveal", Json::object({{"type", "fade"}, {"variant", "ii"}, {"duration_ms", 404}})},
              })},
            })},
          }),
          Json::object({
            {"name", "P1-1-1"},
            {"slot_count", 1},
            {"slot_families", Json::array({"center_white"})},
            {"slots", Json::object({
              {"center_white", Json::object({
                {"recipe_name", "P1-1-1.json:0"},
                {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 426}})},
              })},
            })},
          }),
        })},
        {"slots", Json::object({
          {"upper_white", Json::object({
            {"legacy_slot_role", "replica_upper_white"},
            {"position", Json::object({{"x", 0.6427}, {"y_offset", -0.045}, {"align", "left"}})},
            {"style", Json::object({
              {"fill", "#FEFEFA"},
              {"stroke", "#000000"},
              {"size_scale", 1.08},
              {"shadow_color", "rgba(0,0,0,0.96)"},
              {"shadow_blur_px", 5},
              {"shadow_offset_x_px", 2},
              {"shadow_offset_y_px", 3},
            })},
            {"reveal", Json::object({{"type", "slide_up"}, {"from_y_px", 24}, {"duration_ms", 180}})},
          })},
          {"lower_yellow", Json::object({
            {"legacy_slot_role", "replica_lower_yellow"},
            {"position", Json::object({{"x", 0.4349}, {"y_offset", 0.065}, {"align", "right"}})},
            {"style", Json::object({
              {"fill", "#FEF7A9"},
              {"stroke", "#000000"},
              {"size_scale", 1.02},
              {"shadow_color", "rgba(0,0,0,0.96)"},
              {"shadow_blur_px", 5},
              {"shadow_offset_x_px", 2},
              {"shadow_offset_y_px", 3},
            })},
            {"reveal", Json::object({
              {"type", "animate_css"},
              {"name", "bounceInUp"},
              {"family", "bounce"},
              {"duration_ms", 360},
            })},
          })},
          {"center_white", Json::object({
            {"legacy_slot_role", "replica_center_white"},
            {"position", Json::object({{"x", 0.5025}, {"y", 0.7337}, {"align", "center"}})},
            {"style", Json::object({
              {"fill", "#FEFEFA"},
              {"stroke", "#000000"},
              {"size_scale", 0.98},
              {"shadow_color", "rgba(0,0,0,0.96)"},
              {"shadow_blur_px", 5},
              {"shadow_offset_x_px", 2},
              {"shadow_offset_y_px", 3},
            })},
            {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 426}})},
          })},
        })},
      })},
      {"grouping", Json::object({{"mode", "source_cue"}, {"single_formula", "center_white"}, {"pair_formula", "primary_pair"}})},
      {"timing", Json::object({
        {"mode", "source_timeline"},
        {"preserve_order", true},
        {"phrase_timeline", Json::object({
          {"enabled", true},
          {"mode", "hold_first_response"},
          {"duration_mode", "weighted_text_units"},
          {"copy_highlight_terms", true},
        })},
      })},
      {"effects", Json::object({
        {"upper_white", Json::object({{"effect_id", "slide_up"}})},
        {"lower_yellow", Json::object({{"effect_id", "animate_bounce_in_up"}})},
        {"center_white", Json::object({{"effect_id", "fade_in"}})},
      })},
    })},
    {"cue_roles", Json::object({
      {"primary", "upper_white_phrase"},
      {"secondary", "lower_yellow_emphasis"},
      {"keyword", "inline_keyword"},
      {"fallback", "center_white_pause"},
    })},
    {"layout_policy", Json::object({
      {"single_cue", "formula_slot_cycle"},
      {"paired_cue", "upper_white_hold_lower_yellow_response"},
      {"overflow", "safe_area_scale"},
    })},
    {"order_policy", Json::object({
      {"single_cue_order", "formula_cycle"},
      {"paired_cue_order", "upper_white_first"},
      {"stack_pair_order", "top_then_bottom"},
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
      {"font", "MaoKenWangYanBoSong-B, Microsoft YaHei, sans-serif"},
      {"fill", "#FEFEFA"},
      {"stroke", "#000000"},
      {"stroke_width_scale", 1.0},
      {"shadow_color", "rgba(0,0,0,0.94)"},
      {"shadow_blur_px", 5},
      {"shadow_offset_x_px", 2},
      {"shadow_offset_y_px", 3},
    })},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FEF7A9", "#FEFEFA"})},
      {"font_scale", 1.18},
      {"pop_scale", 1.1},
      {"pop_duration_ms", 180},
    })},
    {"director_policy", Json::object({
      {"preserve_all_effects", true},
      {"max_effect_ratio", 0.28},
      {"max_per_effect_id", 2},
      {"strong_effect_cooldown_cues", 1},
      {"max_consecutive_strong_effects", 1},
      {"strong_effect_ids", Json::array({"animate_bounce_in_up"})},
    })},
    {"effect_rules", Json::object({
      {"fade_in", Json::object({{"max_chars", 18}, {"best_for", "居中呼吸点、普通承接短句。"}, {"avoid_for", "强强调词、需要下槽黄色强调的短语。"}})},
      {"slide_up", Json::object({{"max_chars", 12}, {"best_for", "上方白字铺垫句，模拟三方模板的上滑和渐显入场。"}, {"avoid_for", "下方强调词、连续超长字幕。"}})},
      {"inline_keyword_pop", Json::object({
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "句内少量核心词，保持原位轻微突出。"},
        {"avoid_for", "整句高亮、长词、多关键词堆叠。"},
      })},
      {"animate_bounce_in_up", Json::object({
        {"max_chars", 10},
        {"best_for", "下方黄色强调词、结果词、祝福词，模拟三方模板弹跳 III。"},
        {"avoid_for", "解释性长句、连续多句强弹跳。"},
      })},
    })},
    {"allowed_effects", Json::array({"fade_in", "slide_up", "inline_keyword_pop", "animate_bounce_in_up"})},
    {"ai_director_mode", "keyword_only"},
    {"overrides", Json::object({
      {"reveals", Json::object({{"default", Json::object({{"type", "fade"}, {"duration_ms", 180}})}})},
      {"font_faces", Json::array({
        Json::object({
          {"family", "MaoKenWangYanBoSong-B"},
          {"display_name", "猫啃烟波宋"},
          {"source", "assets/fonts/MaoKenWangYanBoSong-B.ttf"},
          {"weight", "700"},
          {"style", "normal"},
        }),
      })},
      {"stack_group", Json::object({{"start_slot", 0}, {"size", 2}, {"cycle_size", 2}, {"layout_slot", "replica_1_formula_pair"}})},
      {"position_base_y", 0.74},
      {"position_bottom_limit", 0.86},
      {"background_box", Json::object({{"enabled", false}})},
    })},
  });
}

}  // namespace

// Returns derive_ai_framework_template applied to a new arguments() object. The stack_group
// override uses size 2 and cycle_size 2 starting at slot 0, which lines up with the two-slot
// primary pair.
Json ai_framework_replica_1_v1() { return derive_ai_framework_template(arguments()); }

}  // namespace tavirel_api::subtitle_templates

/*
 * Builds the rose-brown emotional subtitle template from one Json argument set passed to
 * derive_ai_framework_template. Layout runs on a ten-slot cycle in overrides. The positions,
 * slot_roles and reveals slot_0 to slot_9 are parallel by index. Slots 7 and 8 form a two-slot
 * stack_group holding an upper-left line and a lower-right line. A separate framework keyword
 * layer draws keyword_hold terms as a large centered word at y 0.52. The recipe, layout and
 * overflow settings allow up to two lines and favour jieba-balanced splits.
 */
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

// The main rule is index alignment: positions, slot_roles and the slot_N reveals each have ten
// entries, matching stack_group.cycle_size 10. Adding or removing a slot means editing all three
// together. Worked count: slots 0 to 6 carry rose_center, seven of ten, which equals
// template_recipe.layout.center_ratio 0.7. Slots 7, 8 and 9 carry stagger roles, three of ten,
// which equals stagger_ratio 0.3. Slot 9 has a stagger role but keeps the centered position, and
// its word_stagger reveal duplicates slot 1's.
Json arguments() {
  // stack_group start_slot 7 with size 2 covers slots 7 and 8, the only off-centre positions. Slot
  // 7 is x 0.34, left-aligned, with y_offset -0.03; slot 8 is x 0.86, right-aligned, with y_offset
  // 0.05. Their animate.css reveals, fadeInLeft and fadeInRight, pair with those sides, matching
  // the upper_left_first pair order. framework_keyword_layer enables only keyword_hold, which is
  // also in allowed_effects and strong_effect_ids. Its fill #F2B79B equals
  // style_frame.secondary_fill, and its zoomInUp 280 ms reveal equals slot 3's reveal.
  return Json::object({
    {"template_id", "ai_framework_rose_brown_v1"},
    {"name", "AI 框架 v1：玫瑰褐字幕"},
    {"director_prompt",
        "玫瑰褐情绪字幕框架。适合人生感悟、情绪独白、温柔但有重量的短句；版式以中下区域居中短句为主，约七成字幕保持左右居中，约三成可使用上下两行错开节奏。关键词使用玫瑰褐到桃金色，放大并带深褐描边和柔和阴影；白色副字保持克制。只给真正的情绪词、人生感悟词、结论词和短钩子加特效，不要让每句都跳动。"},
    {"style_frame", Json::object({
      {"tone", "rose_brown"},
      {"primary_fill", "#FFFFFF"},
      {"secondary_fill", "#F2B79B"},
      {"stroke", "#4B1F1A"},
      {"layout", "lower_middle_center_and_staggered_pair"},
      {"rhythm", "mostly_centered_with_soft_staggered_emphasis"},
      {"best_for", Json::array({"人生感悟", "情绪独白", "温柔金句", "短钩子", "结论词"})},
      {"avoid_for", Json::array({"硬核知识解释", "步骤清单", "高频爆闪", "连续大幅旋转", "每句都动"})},
    })},
    {"template_recipe", Json::object({
      {"version", 1},
      {"slot_families", Json::array({"center", "stagger_upper_left", "stagger_lower_right"})},
      {"segmentation", Json::object({{"mode", "phrase_first"}, {"prefer_jieba", true}, {"keep_punctuation_breaks", true}})},
      {"layout", Json::object({
        {"mode", "mostly_center_with_stagger_pair"},
        {"max_lines", 2},
        {"center_ratio", 0.7},
        {"stagger_ratio", 0.3},
      })},
      {"timing", Json::object({
        {"mode", "source_timeline"},
        {"preserve_order", true},
        {"stack_pair_order", "upper_left_first"},
      })},
    })},
    {"cue_roles", Json::object({
      {"primary", "center_cue"},
      {"secondary", "stagger_pair"},
      {"keyword", "detached_keyword"},
      {"fallback", "center_cue"},
    })},
    {"layout_policy", Json::object({
      {"single_cue", "center"},
      {"paired_cue", "split_left_right"},
      {"overflow", "balanced_split_with_jieba"},
    })},
    {"order_policy", Json::object({
      {"single_cue_order", "chronological"},
      {"paired_cue_order", "upper_left_first"},
      {"stack_pair_order", "top_then_bottom"},
    })},
    {"emphasis_policy", Json::object({
      {"hide_duplicate_keyword", true},
      {"prefer_keyword_hold_for_short_terms", true},
      {"prefer_inline_keyword_for_normal_terms", true},
    })},
    {"overflow_policy", Json::object({
      {"max_lines", 2},
      {"prefer_center_fallback", true},
      {"prefer_balanced_split", true},
      {"use_jieba_balance_split", true},
    })},
    {"base_style", Json::object({
      {"fill", "#FFFFFF"},
      {"stroke", "#4B1F1A"},
      {"stroke_width_scale", 1.08},
      {"shadow_color", "rgba(75,31,26,0.58)"},
      {"shadow_blur_px", 8},
      {"shadow_offset_x_px", 3},
      {"shadow_offset_y_px", 3},
    })},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FFE1D2", "#F2B79B", "#FFFFFF"})},
      {"font_scale", 1.26},
      {"pop_scale", 1.14},
      {"pop_duration_ms", 190},
      {"sweep_duration_ms", 420},
    })},
    {"director_policy", Json::object({
      {"preserve_all_effects", true},
      {"max_effect_ratio", 0.3},
      {"max_per_effect_id", 2},
      {"strong_effect_cooldown_cues", 1},
      {"max_consecutive_strong_effects", 1},
      {"strong_effect_ids", Json::array({"word_stagger_reveal", "keyword_hold", "animate_zoom_in_up"})},
    })},
    {"effect_rules", Json::object({
      {"word_stagger_reveal", Json::object({
        {"max_chars", 14},
        {"best_for", "人生感悟短句、温柔钩子、需要按短语缓慢出现的情绪句。"},
        {"avoid_for", "快节奏密集字幕、超长解释句、连续多句重复使用。"},
      })},
      {"inline_keyword_pop", Json::object({
        {"max_terms", 2},
        {"max_term_chars", 5},
        {"best_for", "人生、圆满、福气、追求、顺、心等核心情绪词或结论词。"},
        {"avoid_for", "整句高亮、普通连接词、超过 5 字的长词。"},
      })},
      {"keyword_hold", Json::object({
        {"max_terms", 1},
        {"max_term_chars", 5},
        {"best_for", "核心人生感悟词、短结论词、适合独立放大停留的关键词。"},
        {"avoid_for", "长词、普通连接词、连续多句独立大字。"},
      })},
      {"animate_fade_in_left", Json::object({{"max_chars", 14}, {"best_for", "上下错开版式中的左上短句，或温柔开场句。"}, {"avoid_for", "多行长句、连续三句都从左入场。"}})},
      {"animate_zoom_in_up", Json::object({
        {"max_chars", 10},
        {"best_for", "短钩子、短金句、需要像截图大字一样轻微放大的核心句。"},
        {"avoid_for", "长解释句、连续使用、信息密集段。"},
      })},
    })},
    {"allowed_effects", Json::array({
      "word_stagger_reveal",
      "inline_keyword_pop",
      "keyword_hold",
      "animate_fade_in_left",
      "animate_zoom_in_up",
    })},
    {"ai_director_mode", "keyword_only"},
    {"overrides", Json::object({
      {"stack_group", Json::object({{"start_slot", 7}, {"size", 2}, {"cycle_size", 10}, {"layout_slot", "rose_brown_stagger_pair"}})},
      {"position_base_y", 0.62},
      {"position_bottom_limit", 0.82},
      {"background_box", Json::object({{"enabled", false}})},
      {"positions", Json::array({
        Json::object({{"x", 0.5}, {"y_offset", 0.0}, {"align", "center"}}),
        Json::object({{"x", 0.5}, {"y_offset", 0.0}, {"align", "center"}}),
        Json::object({{"x", 0.5}, {"y_offset", 0.0}, {"align", "center"}}),
        Json::object({{"x", 0.5}, {"y_offset", 0.0}, {"align", "center"}}),
        Json::object({{"x", 0.5}, {"y_offset", 0.0}, {"align", "center"}}),
        Json::object({{"x", 0.5}, {"y_offset", 0.0}, {"align", "center"}}),
        Json::object({{"x", 0.5}, {"y_offset", 0.0}, {"align", "center"}}),
        Json::object({{"x", 0.34}, {"y_offset", -0.03}, {"align", "left"}}),
        Json::object({{"x", 0.86}, {"y_offset", 0.05}, {"align", "right"}}),
        Json::object({{"x", 0.5}, {"y_offset", 0.0}, {"align", "center"}}),
      })},
      {"slot_roles", Json::array({
        "rose_center",
        "rose_center",
        "rose_center",
        "rose_center",
        "rose_center",
        "rose_center",
        "rose_center",
        "rose_stagger_upper",
        "rose_stagger_lower",
        "rose_stagger_return",
      })},
      {"reveals", Json::object({
        {"slot_0", Json::object({{"type", "animate_css"}, {"name", "fadeInLeft"}, {"family", "fade"}, {"duration_ms", 260}})},
        {"slot_1", Json::object({
          {"type", "word_stagger"},
          {"word_delay_ms", 150},
          {"duration_ms", 180},
          {"word_from_y_px", 12},
          {"word_scale_peak", 1.06},
        })},
        {"slot_2", Json::object({{"type", "fade"}, {"duration_ms", 170}})},
        {"slot_3", Json::object({{"type", "animate_css"}, {"name", "zoomInUp"}, {"family", "zoom"}, {"duration_ms", 280}})},
        {"slot_4", Json::object({{"type", "fade"}, {"duration_ms", 170}})},
        {"slot_5", Json::object({{"type", "animate_css"}, {"name", "fadeInRight"}, {"family", "fade"}, {"duration_ms", 260}})},
        {"slot_6", Json::object({{"type", "fade"}, {"duration_ms", 170}})},
        {"slot_7", Json::object({{"type", "animate_css"}, {"name", "fadeInLeft"}, {"family", "fade"}, {"duration_ms", 260}})},
        {"slot_8", Json::object({{"type", "animate_css"}, {"name", "fadeInRight"}, {"family", "fade"}, {"duration_ms", 260}})},
        {"slot_9", Json::object({
          {"type", "word_stagger"},
          {"word_delay_ms", 150},
          {"duration_ms", 180},
          {"word_from_y_px", 12},
          {"word_scale_peak", 1.06},
        })},
        {"default", Json::object({{"type", "fade"}, {"duration_ms", 170}})},
      })},
      {"framework_keyword_layer", Json::object({
        {"enabled_effects", Json::array({"keyword_hold"})},
        {"position_mode", "stage"},
        {"remove_highlight_from_base_text", true},
        {"position", Json::object({{"x", 0.5}, {"y", 0.52}, {"align", "center"}})},
        {"fill", "#F2B79B"},
        {"size_scale", 1.44},
        {"stroke_width_scale", 1.22},
        {"min_size_add_px", 12},
        {"shadow_color", "rgba(75,31,26,0.62)"},
        {"shadow_blur_px", 10},
        {"shadow_offset_x_px", 3},
        {"shadow_offset_y_px", 3},
        {"lifecycle", Json::object({{"hold_scope", "time"}, {"hold_after_seconds", 0.36}})},
        {"reveal", Json::object({{"type", "animate_css"}, {"name", "zoomInUp"}, {"family", "zoom"}, {"duration_ms", 280}})},
        {"exit", Json::object({{"type", "fade"}, {"duration_ms", 110}})},
      })},
    })},
  });
}

}  // namespace

// Entry point: returns derive_ai_framework_template's result for arguments() unchanged. The
// director policy it carries caps the effect ratio at 0.3 and allows two uses per effect id, with
// word_stagger_reveal, keyword_hold and animate_zoom_in_up listed as strong. Each of the five
// allowed_effects has an effect_rules entry. Character caps run from 10 for animate_zoom_in_up to
// 14 for word_stagger_reveal and animate_fade_in_left. inline_keyword_pop allows two terms and
// keyword_hold allows one, each at most five characters.
Json ai_framework_rose_brown_v1() { return derive_ai_framework_template(arguments()); }

}  // namespace tavirel_api::subtitle_templates

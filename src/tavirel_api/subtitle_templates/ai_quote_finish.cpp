/*
 * Supplies the quote-finish AI framework template: a constexpr table is built into JSON and run
 * through derive_ai_framework_template on each call. It pairs a plain fade_in for ordinary lines
 * with quote_emphasis as the single strong effect. inline_keyword_pop and underline_sweep handle
 * terms inside a line.
 */
#include "tavirel_api/core/json_table.hpp"
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

using namespace json_table;

// base_style repeats style_frame's primary_fill and stroke, and the first highlight colour repeats
// secondary_fill, so changing the palette means editing those values together. fade_in allows 22
// chars, while the strong quote_emphasis is held to 16. The four names in allowed_effects match
// the four effect_rules keys.
constexpr Node ARGUMENTS[] = {
  obj(),
    val("template_id", "ai_framework_quote_finish_v1"),
    val("name", "AI 框架 v1：金句收束字幕"),
    val("director_prompt", "金句收束字幕框架。适合结尾祝福、价值判断、短金句和收束句；整体保持白黄对比、结尾句冲击，其余句克制淡入。不要把普通铺垫句当成金句，不要连续使用冲击效果。"),
    obj("style_frame"),
      val("tone", "quote_finish"),
      val("primary_fill", "#FFFFFF"),
      val("secondary_fill", "#FACC15"),
      val("stroke", "#100A1F"),
      val("layout", "lower_third_center"),
      val("rhythm", "calm_setup_then_quote_impact"),
      arr("best_for"), item("结尾祝福"), item("价值判断"), item("短金句"), item("收束句"), item("强结论"), end(),
      arr("avoid_for"), item("普通铺垫句"), item("长解释句"), item("连续多句强冲击"), item("信息密集段"), end(),
    end(),
    obj("base_style"), val("fill", "#FFFFFF"), val("stroke", "#100A1F"), val("stroke_width_scale", 0.98), end(),
    obj("highlight_spans"),
      arr("colors"), item("#FACC15"), item("#FFFFFF"), end(),
      val("font_scale", 1.16),
      val("pop_scale", 1.12),
      val("pop_duration_ms", 170),
    end(),
    obj("effect_rules"),
      obj("fade_in"),
        val("placement", "line"),
        val("max_chars", 22),
        val("best_for", "铺垫句、过渡句、普通叙述句。"),
        val("avoid_for", "真正的收束金句和强结论。"),
      end(),
      obj("quote_emphasis"),
        val("placement", "line"),
        val("max_chars", 16),
        val("best_for", "结尾祝福、价值判断、短金句、强结论。"),
        val("avoid_for", "普通解释句、长铺垫句、连续多句重复使用。"),
      end(),
      obj("inline_keyword_pop"),
        val("placement", "inline_replace"),
        val("max_terms", 1),
        val("max_term_chars", 4),
        val("best_for", "金句中的核心词、结果词、祝福词。"),
        val("avoid_for", "整句高亮、普通连接词、多个相邻长词。"),
      end(),
      obj("underline_sweep"),
        val("placement", "inline_support"),
        val("max_terms", 1),
        val("max_term_chars", 6),
        val("best_for", "价值判断词、结论短语、祝福收束短语。"),
        val("avoid_for", "多行字幕、连续重复使用、过短语气词。"),
      end(),
    end(),
    arr("allowed_effects"),
      item("fade_in"),
      item("quote_emphasis"),
      item("inline_keyword_pop"),
      item("underline_sweep"),
    end(),
    obj("director_policy"),
      val("max_effect_ratio", 0.2),
      val("strong_effect_cooldown_cues", 1),
      val("max_consecutive_strong_effects", 1),
      arr("strong_effect_ids"), item("quote_emphasis"), end(),
    end(),
    obj("overrides"), val("position_base_y", 0.72), val("position_bottom_limit", 0.84), end(),
  end(),
};

}  // namespace

// Builds ARGUMENTS into Json on every call and returns the derived template.
Json ai_framework_quote_finish_v1() { return derive_ai_framework_template(json_table::build(ARGUMENTS)); }

}  // namespace tavirel_api::subtitle_templates

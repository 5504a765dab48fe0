/*
 * Defines the phrase-focus AI framework template as a constexpr table and converts it to JSON on
 * demand via json_table::build and derive_ai_framework_template. The table offers two line-level
 * reveals (char_stagger_reveal and typewriter) and three in-line effects, and director_policy
 * marks only char_stagger_reveal as strong. The highlight colours list secondary_fill first and
 * primary_fill second, the reverse of the order in the style frame.
 */
#include "tavirel_api/core/json_table.hpp"
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

using namespace json_table;

// Openers and end( ) markers must stay paired for the nesting to hold. inline_keyword_pop is the
// only in-line effect here that allows two terms (max_terms 2), while color_sweep and
// underline_sweep allow one each. Term lengths are capped at 4 chars for the replacing effects and
// at 6 for underline_sweep. The line effects are capped at 10 chars for char_stagger_reveal and 12
// for typewriter.
constexpr Node ARGUMENTS[] = {
  obj(),
    val("template_id", "ai_framework_phrase_focus_v1"),
    val("name", "AI 框架 v1：短语重点字幕"),
    val("director_prompt", "短语重点字幕框架。适合口播开头、转折句、结果词和短结论；整体保持黄白强对比、下三分之一居中、少量关键词原位弹出或扫光。只允许选择少数真正有信息增益的短语，不要把普通连接句做成强效果。"),
    obj("style_frame"),
      val("tone", "phrase_focus"),
      val("primary_fill", "#FACC15"),
      val("secondary_fill", "#FFFFFF"),
      val("stroke", "#050505"),
      val("layout", "lower_third_center"),
      val("rhythm", "hook_phrase_then_selective_keyword"),
      arr("best_for"), item("开头钩子"), item("转折句"), item("结果词"), item("短结论"), item("好运福气类短词"), end(),
      arr("avoid_for"), item("长解释句"), item("连续密集信息"), item("每句都弹"), item("整句大面积高亮"), end(),
    end(),
    obj("base_style"), val("fill", "#FACC15"), val("stroke", "#050505"), val("stroke_width_scale", 1.02), end(),
    obj("highlight_spans"),
      arr("colors"), item("#FFFFFF"), item("#FACC15"), end(),
      val("font_scale", 1.18),
      val("pop_scale", 1.14),
      val("pop_duration_ms", 170),
    end(),
    obj("effect_rules"),
      obj("char_stagger_reveal"),
        val("placement", "line"),
        val("max_chars", 10),
        val("best_for", "开头短钩子、强停留短句、4-10 字的结果句。"),
        val("avoid_for", "长句、解释句、连续多句重复使用。"),
      end(),
      obj("typewriter"),
        val("placement", "line"),
        val("max_chars", 12),
        val("best_for", "悬念开头、短钩子、需要一字一字吊节奏的口播开场。"),
        val("avoid_for", "长解释句、快节奏密集字幕、连续多句重复使用。"),
      end(),
      obj("inline_keyword_pop"),
        val("placement", "inline_replace"),
        val("max_terms", 2),
        val("max_term_chars", 4),
        val("best_for", "结果词、反差词、数字词、好运福气类短词。"),
        val("avoid_for", "整句高亮、普通连接词、超过 4 字的长词。"),
      end(),
      obj("color_sweep"),
        val("placement", "inline_replace"),
        val("max_terms", 1),
        val("max_term_chars", 4),
        val("best_for", "需要轻微吸睛但不打断阅读的核心短词。"),
        val("avoid_for", "连续多句扫光、长词、无意义语气词。"),
      end(),
      obj("underline_sweep"),
        val("placement", "inline_support"),
        val("max_terms", 1),
        val("max_term_chars", 6),
        val("best_for", "结论短语、轻强调词、需要稳定阅读的重点。"),
        val("avoid_for", "多行字幕、连续重复使用、过短语气词。"),
      end(),
    end(),
    arr("allowed_effects"),
      item("char_stagger_reveal"),
      item("typewriter"),
      item("inline_keyword_pop"),
      item("color_sweep"),
      item("underline_sweep"),
    end(),
    obj("director_policy"),
      val("max_effect_ratio", 0.2),
      val("strong_effect_cooldown_cues", 1),
      val("max_consecutive_strong_effects", 1),
      arr("strong_effect_ids"), item("char_stagger_reveal"), end(),
    end(),
    obj("overrides"), val("position_base_y", 0.72), val("position_bottom_limit", 0.84), end(),
  end(),
};

}  // namespace

// Builds the table into Json on each call and returns the result of derive_ai_framework_template.
Json ai_framework_phrase_focus_v1() { return derive_ai_framework_template(json_table::build(ARGUMENTS)); }

}  // namespace tavirel_api::subtitle_templates

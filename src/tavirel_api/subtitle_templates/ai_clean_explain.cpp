/*
 * Declares the clean-explain AI framework template as a constant flat table and turns it into a
 * JSON object on request. The table holds a style frame, a base style, highlight spans, per-effect
 * rules, the allowed effect list, a director policy and position overrides. json_table::build
 * assembles the nested object from the table, and derive_ai_framework_template turns that object
 * into the returned template. The table is constexpr and read only, so every call starts from the
 * same data.
 */
#include "tavirel_api/core/json_table.hpp"
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

using namespace json_table;

// Flat constexpr description of the template. obj( ) and arr( ) open a nested object or array, val
// and item add entries to it, and each opener is closed by its own end( ), so adding or removing a
// block means keeping those pairs balanced. The five names in allowed_effects match the five keys
// under effect_rules one for one. strong_effect_ids is deliberately an empty array here, while the
// other v1 framework tables name at least one strong effect.
constexpr Node ARGUMENTS[] = {
  obj(),
    val("template_id", "ai_framework_clean_explain_v1"),
    val("name", "AI 框架 v1：清爽解释字幕"),
    val("director_prompt", "清爽解释字幕框架。适合知识说明、观点解释、因果关系和步骤说明；整体保持浅蓝白字、稳定下三分之一、少量术语扫光或下划线。优先保证可读性，不使用强跳动，不做舞台大字。"),
    obj("style_frame"),
      val("tone", "clean_explain"),
      val("primary_fill", "#E0F2FE"),
      val("secondary_fill", "#FACC15"),
      val("stroke", "#06243A"),
      val("layout", "lower_third_center"),
      val("rhythm", "steady_explain_with_light_terms"),
      arr("best_for"), item("知识说明"), item("观点解释"), item("因果关系"), item("步骤说明"), item("术语短句"), end(),
      arr("avoid_for"), item("强情绪爆点"), item("连续跳动"), item("整句放大"), item("过度花哨"), end(),
    end(),
    obj("base_style"), val("fill", "#E0F2FE"), val("stroke", "#06243A"), val("stroke_width_scale", 0.84), end(),
    obj("highlight_spans"),
      arr("colors"), item("#FACC15"), item("#FFFFFF"), end(),
      val("font_scale", 1.08),
      val("pop_scale", 1.06),
      val("pop_duration_ms", 150),
    end(),
    obj("effect_rules"),
      obj("fade_in"),
        val("placement", "line"),
        val("max_chars", 22),
        val("best_for", "普通解释句、过渡句、需要稳定阅读的字幕。"),
        val("avoid_for", "需要明显强调的结论词和术语。"),
      end(),
      obj("slide_up"),
        val("placement", "line"),
        val("max_chars", 18),
        val("best_for", "新观点、新段落开始、轻微转场句。"),
        val("avoid_for", "连续短句高频重复使用。"),
      end(),
      obj("word_stagger_reveal"),
        val("placement", "line"),
        val("max_chars", 16),
        val("best_for", "自然中文短语、术语解释和轻节奏观点句。"),
        val("avoid_for", "强情绪钩子、超长句、快节奏密集字幕。"),
      end(),
      obj("color_sweep"),
        val("placement", "inline_replace"),
        val("max_terms", 1),
        val("max_term_chars", 4),
        val("best_for", "术语短词、关键因果词、知识关键词。"),
        val("avoid_for", "爆点词、整句扫光、连续重复使用。"),
      end(),
      obj("underline_sweep"),
        val("placement", "inline_support"),
        val("max_terms", 1),
        val("max_term_chars", 6),
        val("best_for", "术语、关键因果词、结论短语。"),
        val("avoid_for", "多行字幕、整句高亮、连续重复使用。"),
      end(),
    end(),
    arr("allowed_effects"),
      item("fade_in"),
      item("slide_up"),
      item("word_stagger_reveal"),
      item("color_sweep"),
      item("underline_sweep"),
    end(),
    obj("director_policy"),
      val("max_effect_ratio", 0.2),
      val("strong_effect_cooldown_cues", 1),
      val("max_consecutive_strong_effects", 1),
      arr("strong_effect_ids"), end(),
    end(),
    obj("overrides"), val("position_base_y", 0.7), val("position_bottom_limit", 0.84), end(),
  end(),
};

}  // namespace

// Builds a fresh Json from ARGUMENTS on each call, passes it to derive_ai_framework_template and
// returns that call's result directly.
Json ai_framework_clean_explain_v1() { return derive_ai_framework_template(json_table::build(ARGUMENTS)); }

}  // namespace tavirel_api::subtitle_templates

/*
 * Builds the viral-focus template from a compile-time json_table rather than nested Json::object
 * calls. The text is yellow #FACC15 with a black stroke, and keyword pops use white or yellow. On
 * each call json_table::build turns the table into Json, which is handed to
 * derive_ai_framework_template. The table defines six allowed effects, each with an effect_rules
 * entry, and sets no director_policy or overrides.
 */
#include "tavirel_api/core/json_table.hpp"
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

using namespace json_table;

// The flat table nests by order. obj() with no name opens the root, each named obj(...) or
// arr(...) opens a child, and each end() closes the most recently opened one. Adding or removing
// an entry must therefore keep the opens and end() calls balanced. item() appends array elements
// and val() sets object fields.
constexpr Node ARGUMENTS[] = {
  obj(),
    val("template_id", "ai_framework_viral_focus"),
    val("name", "AI 模板：爆款重点字幕"),
    val("director_prompt", "爆款短视频口播重点字幕。适合开头钩子、强结论、结果词、情绪词和数字词；整体保持黄字黑边、关键词白黄跳动、少量下划线扫过。不要连续三句使用强效果，不要给长句整句加效果，不要让画面同时出现多个大动作。"),
    obj("style_frame"),
      val("tone", "viral_focus"),
      val("primary_fill", "#FACC15"),
      val("secondary_fill", "#FFFFFF"),
      val("stroke", "#000000"),
      val("layout", "lower_third_center"),
      val("rhythm", "hook_then_selective_emphasis"),
      arr("best_for"), item("开头钩子"), item("强结论"), item("结果词"), item("情绪词"), item("数字词"), end(),
      arr("avoid_for"), item("连续长句"), item("平铺说明"), item("密集信息段"), item("每句都动"), end(),
    end(),
    obj("base_style"), val("fill", "#FACC15"), val("stroke", "#000000"), val("stroke_width_scale", 1.04), end(),
    obj("highlight_spans"),
      arr("colors"), item("#FFFFFF"), item("#FACC15"), end(),
      val("font_scale", 1.2),
      val("pop_scale", 1.16),
      val("pop_duration_ms", 180),
    end(),
    obj("effect_rules"),
      obj("char_stagger_reveal"),
        val("placement", "line"),
        val("max_chars", 10),
        val("best_for", "开头钩子、短金句、强停留句。"),
        val("avoid_for", "长句、连续快节奏字幕、解释性平铺内容。"),
      end(),
      obj("inline_keyword_pop"),
        val("placement", "inline_replace"),
        val("max_terms", 2),
        val("max_term_chars", 4),
        val("best_for", "结果词、情绪词、数字词、反差词。"),
        val("avoid_for", "整句高亮、普通连接词、多个相邻长词。"),
      end(),
      obj("line_hold_bridge"),
        val("placement", "line"),
        val("max_chars", 14),
        val("best_for", "上一句和下一句形成承接、对照、补充时，让上一句短暂停留。"),
        val("avoid_for", "连续多句重复使用、长解释句、快速口播密集段。"),
      end(),
      obj("color_sweep"),
        val("placement", "inline_replace"),
        val("max_terms", 1),
        val("max_term_chars", 4),
        val("best_for", "爆点词、结果词、反差词、需要扫光但不放大的关键词。"),
        val("avoid_for", "整句扫光、连续多句重复使用、长解释词。"),
      end(),
      obj("keyword_hold"),
        val("placement", "detached_keyword"),
        val("max_terms", 1),
        val("max_term_chars", 4),
        val("best_for", "核心记忆点、结果词、反差词，适合与下一句形成短暂停留承接。"),
        val("avoid_for", "长词、普通连接词、连续多句重复使用、画面已有独立大字层时继续叠加。"),
      end(),
      obj("underline_sweep"),
        val("placement", "inline_support"),
        val("max_terms", 1),
        val("max_term_chars", 6),
        val("best_for", "结论短语、轻强调、需要稳一点的重点句。"),
        val("avoid_for", "多行字幕、过短语气词、连续三句重复使用。"),
      end(),
    end(),
    arr("allowed_effects"),
      item("char_stagger_reveal"),
      item("inline_keyword_pop"),
      item("line_hold_bridge"),
      item("color_sweep"),
      item("keyword_hold"),
      item("underline_sweep"),
    end(),
  end(),
};

}  // namespace

// Entry point: builds the table into Json on each call and returns the derived template unchanged.
Json ai_framework_viral_focus() { return derive_ai_framework_template(json_table::build(ARGUMENTS)); }

}  // namespace tavirel_api::subtitle_templates

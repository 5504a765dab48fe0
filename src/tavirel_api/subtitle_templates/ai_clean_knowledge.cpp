/*
 * Holds the clean-knowledge AI template as a constant table and exposes it as a JSON object
 * through json_table::build and derive_ai_framework_template. Its shape follows the other
 * framework tables: a style frame, a base style, highlight spans, six effect rules and the allowed
 * effect list. It carries no director_policy and no overrides block, so neither key is present in
 * the object handed on.
 */
#include "tavirel_api/core/json_table.hpp"
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

using namespace json_table;

// Each obj( ) or arr( ) opener is closed by an end( ), and the entries written between them become
// its members. The six names in allowed_effects match the six keys under effect_rules one for one,
// so an effect added to one list is kept in the other as well. The line effects step down in
// max_chars: fade_in allows 22, slide_up 18, word_stagger_reveal 16 and typewriter 14.
constexpr Node ARGUMENTS[] = {
  obj(),
    val("template_id", "ai_framework_clean_knowledge"),
    val("name", "AI 模板：知识清爽字幕"),
    val("director_prompt", "知识解释型字幕。适合术语、定义、因果关系、步骤说明和轻结论；整体保持清爽、稳定、易读，优先淡入、轻上滑、短术语打字机和少量下划线。不要使用爆款强跳动，不要连续制造大动作，不要让解释性长句分散注意力。"),
    obj("style_frame"),
      val("tone", "clean_knowledge"),
      val("primary_fill", "#E0F2FE"),
      val("secondary_fill", "#FACC15"),
      val("stroke", "#082F49"),
      val("layout", "lower_third_center"),
      val("rhythm", "calm_explanation_selective_terms"),
      arr("best_for"), item("知识解释"), item("术语"), item("定义"), item("因果关系"), item("步骤说明"), end(),
      arr("avoid_for"), item("爆点词"), item("强情绪"), item("频繁跳动"), item("整句放大"), end(),
    end(),
    obj("base_style"), val("fill", "#E0F2FE"), val("stroke", "#082F49"), val("stroke_width_scale", 0.82), end(),
    obj("highlight_spans"),
      arr("colors"), item("#FACC15"), item("#FFFFFF"), end(),
      val("font_scale", 1.1),
      val("pop_scale", 1.08),
      val("pop_duration_ms", 160),
    end(),
    obj("effect_rules"),
      obj("fade_in"),
        val("placement", "line"),
        val("max_chars", 22),
        val("best_for", "普通解释句、过渡句、需要稳定阅读的字幕。"),
        val("avoid_for", "需要强调的术语和结论短语。"),
      end(),
      obj("slide_up"),
        val("placement", "line"),
        val("max_chars", 18),
        val("best_for", "新观点、新段落开始、轻微转场句。"),
        val("avoid_for", "连续快节奏短句。"),
      end(),
      obj("typewriter"),
        val("placement", "line"),
        val("max_chars", 14),
        val("best_for", "知识解释中的短术语、定义词、需要慢一点出现的概念。"),
        val("avoid_for", "爆点词、强情绪词、长解释句。"),
      end(),
      obj("word_stagger_reveal"),
        val("placement", "line"),
        val("max_chars", 16),
        val("best_for", "知识解释里的自然中文短语、术语短句和轻节奏观点句。"),
        val("avoid_for", "爆点词、强情绪词、需要逐字制造悬念的短钩子。"),
      end(),
      obj("color_sweep"),
        val("placement", "inline_replace"),
        val("max_terms", 1),
        val("max_term_chars", 4),
        val("best_for", "术语短词、关键因果词、需要轻扫光的知识关键词。"),
        val("avoid_for", "整句扫光、爆点词、连续重复使用。"),
      end(),
      obj("underline_sweep"),
        val("placement", "inline_support"),
        val("max_terms", 1),
        val("max_term_chars", 6),
        val("best_for", "术语、关键因果词、结论短语。"),
        val("avoid_for", "整句高亮、多行字幕、连续重复使用。"),
      end(),
    end(),
    arr("allowed_effects"),
      item("fade_in"),
      item("slide_up"),
      item("typewriter"),
      item("word_stagger_reveal"),
      item("color_sweep"),
      item("underline_sweep"),
    end(),
  end(),
};

}  // namespace

// Rebuilds the JSON from ARGUMENTS on every call and returns the result of
// derive_ai_framework_template.
Json ai_framework_clean_knowledge() { return derive_ai_framework_template(json_table::build(ARGUMENTS)); }

}  // namespace tavirel_api::subtitle_templates

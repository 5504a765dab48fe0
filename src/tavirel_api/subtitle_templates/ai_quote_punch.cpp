/*
 * Holds the quote-punch AI template table and returns it as JSON through json_table::build and
 * derive_ai_framework_template. Its six effects are two line-level ones (quote_emphasis and
 * line_hold_bridge), in-line replacement effects, underline support and a detached keyword_hold.
 * Like the clean-knowledge table it has no director_policy and no overrides, so no strong-effect
 * list or position values are passed on from here.
 */
#include "tavirel_api/core/json_table.hpp"
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

using namespace json_table;

// Opener and end( ) pairs define the nesting, and the six allowed_effects names match the six
// effect_rules keys. pop_duration_ms is 200 here, against 150 to 170 in the other tables. The
// highlight colours start with secondary_fill, and base_style repeats primary_fill and stroke from
// style_frame. line_hold_bridge allows 14 chars, two fewer than quote_emphasis.
constexpr Node ARGUMENTS[] = {
  obj(),
    val("template_id", "ai_framework_quote_punch"),
    val("name", "AI 模板：金句冲击字幕"),
    val("director_prompt", "金句冲击型字幕。适合结论金句、价值判断词、祝福收束短句、反问或转折后的核心观点；整体保持米白字、深棕描边、暖金重点，少量整行冲击，结尾祝福可用下划线扫过。不要把普通铺垫句当成金句，不要连续使用整行冲击，不要让长解释句强行放大。"),
    obj("style_frame"),
      val("tone", "quote_punch"),
      val("primary_fill", "#F8FAFC"),
      val("secondary_fill", "#FACC15"),
      val("stroke", "#3B1600"),
      val("layout", "lower_third_center"),
      val("rhythm", "setup_then_quote_punch"),
      arr("best_for"), item("结论金句"), item("价值判断词"), item("祝福收束短句"), item("反问收束"), item("转折后的核心观点"), end(),
      arr("avoid_for"), item("普通铺垫句"), item("解释性长句"), item("连续整行冲击"), item("每句都动"), end(),
    end(),
    obj("base_style"), val("fill", "#F8FAFC"), val("stroke", "#3B1600"), val("stroke_width_scale", 1.0), end(),
    obj("highlight_spans"),
      arr("colors"), item("#FACC15"), item("#FFFFFF"), end(),
      val("font_scale", 1.16),
      val("pop_scale", 1.14),
      val("pop_duration_ms", 200),
    end(),
    obj("effect_rules"),
      obj("quote_emphasis"),
        val("placement", "line"),
        val("max_chars", 16),
        val("best_for", "金句、结论短句、价值判断词、祝福收束短句。"),
        val("avoid_for", "普通铺垫句、解释性长句、连续三句重复使用。"),
      end(),
      obj("inline_keyword_pop"),
        val("placement", "inline_replace"),
        val("max_terms", 1),
        val("max_term_chars", 4),
        val("best_for", "价值判断词、结果词、祝福关键词。"),
        val("avoid_for", "整句高亮、普通连接词、多个相邻长词。"),
      end(),
      obj("line_hold_bridge"),
        val("placement", "line"),
        val("max_chars", 14),
        val("best_for", "金句前的铺垫句、转折句，与下一句形成观点递进时短暂停留。"),
        val("avoid_for", "连续整段使用、长解释句、没有递进关系的普通句。"),
      end(),
      obj("color_sweep"),
        val("placement", "inline_replace"),
        val("max_terms", 1),
        val("max_term_chars", 4),
        val("best_for", "金句里的价值判断词、祝福关键词、结论短词。"),
        val("avoid_for", "整句扫光、普通铺垫词、连续重复使用。"),
      end(),
      obj("keyword_hold"),
        val("placement", "detached_keyword"),
        val("max_terms", 1),
        val("max_term_chars", 4),
        val("best_for", "金句核心词、祝福关键词、价值判断词，适合独立停留强化记忆。"),
        val("avoid_for", "普通铺垫词、长解释词、连续多句重复使用。"),
      end(),
      obj("underline_sweep"),
        val("placement", "inline_support"),
        val("max_terms", 1),
        val("max_term_chars", 6),
        val("best_for", "结论短语、祝福收束、需要稳一点的核心词。"),
        val("avoid_for", "多行字幕、过短语气词、连续重复使用。"),
      end(),
    end(),
    arr("allowed_effects"),
      item("quote_emphasis"),
      item("inline_keyword_pop"),
      item("line_hold_bridge"),
      item("color_sweep"),
      item("keyword_hold"),
      item("underline_sweep"),
    end(),
  end(),
};

}  // namespace

// Builds ARGUMENTS into Json on each call and returns the result of derive_ai_framework_template.
Json ai_framework_quote_punch() { return derive_ai_framework_template(json_table::build(ARGUMENTS)); }

}  // namespace tavirel_api::subtitle_templates

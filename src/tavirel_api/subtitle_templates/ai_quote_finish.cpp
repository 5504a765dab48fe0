#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

const char* const ARGUMENTS = R"json({
  "template_id": "ai_framework_quote_finish_v1",
  "name": "AI 框架 v1：金句收束字幕",
  "director_prompt": "金句收束字幕框架。适合结尾祝福、价值判断、短金句和收束句；整体保持白黄对比、结尾句冲击，其余句克制淡入。不要把普通铺垫句当成金句，不要连续使用冲击效果。",
  "style_frame": {
    "tone": "quote_finish", "primary_fill": "#FFFFFF", "secondary_fill": "#FACC15", "stroke": "#100A1F",
    "layout": "lower_third_center", "rhythm": "calm_setup_then_quote_impact",
    "best_for": ["结尾祝福", "价值判断", "短金句", "收束句", "强结论"],
    "avoid_for": ["普通铺垫句", "长解释句", "连续多句强冲击", "信息密集段"]
  },
  "base_style": {"fill": "#FFFFFF", "stroke": "#100A1F", "stroke_width_scale": 0.98},
  "highlight_spans": {"colors": ["#FACC15", "#FFFFFF"], "font_scale": 1.16, "pop_scale": 1.12, "pop_duration_ms": 170},
  "effect_rules": {
    "fade_in": {"placement": "line", "max_chars": 22, "best_for": "铺垫句、过渡句、普通叙述句。", "avoid_for": "真正的收束金句和强结论。"},
    "quote_emphasis": {"placement": "line", "max_chars": 16, "best_for": "结尾祝福、价值判断、短金句、强结论。", "avoid_for": "普通解释句、长铺垫句、连续多句重复使用。"},
    "inline_keyword_pop": {"placement": "inline_replace", "max_terms": 1, "max_term_chars": 4, "best_for": "金句中的核心词、结果词、祝福词。", "avoid_for": "整句高亮、普通连接词、多个相邻长词。"},
    "underline_sweep": {"placement": "inline_support", "max_terms": 1, "max_term_chars": 6, "best_for": "价值判断词、结论短语、祝福收束短语。", "avoid_for": "多行字幕、连续重复使用、过短语气词。"}
  },
  "allowed_effects": ["fade_in", "quote_emphasis", "inline_keyword_pop", "underline_sweep"],
  "director_policy": {
    "max_effect_ratio": 0.2, "strong_effect_cooldown_cues": 1, "max_consecutive_strong_effects": 1,
    "strong_effect_ids": ["quote_emphasis"]
  },
  "overrides": {"position_base_y": 0.72, "position_bottom_limit": 0.84}
})json";

}  // namespace

const Json& ai_framework_quote_finish_v1() {
  static const Json template_ = derive_ai_framework_template(parse_json(ARGUMENTS));
  return template_;
}

}  // namespace tavirel_api::subtitle_templates

#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

Json arguments() {
  return Json::object({
    {"template_id", "ai_framework_quote_finish_v1"},
    {"name", "AI 框架 v1：金句收束字幕"},
    {"director_prompt", "金句收束字幕框架。适合结尾祝福、价值判断、短金句和收束句；整体保持白黄对比、结尾句冲击，其余句克制淡入。不要把普通铺垫句当成金句，不要连续使用冲击效果。"},
    {"style_frame", Json::object({
      {"tone", "quote_finish"},
      {"primary_fill", "#FFFFFF"},
      {"secondary_fill", "#FACC15"},
      {"stroke", "#100A1F"},
      {"layout", "lower_third_center"},
      {"rhythm", "calm_setup_then_quote_impact"},
      {"best_for", Json::array({"结尾祝福", "价值判断", "短金句", "收束句", "强结论"})},
      {"avoid_for", Json::array({"普通铺垫句", "长解释句", "连续多句强冲击", "信息密集段"})},
    })},
    {"base_style", Json::object({{"fill", "#FFFFFF"}, {"stroke", "#100A1F"}, {"stroke_width_scale", 0.98}})},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FACC15", "#FFFFFF"})},
      {"font_scale", 1.16},
      {"pop_scale", 1.12},
      {"pop_duration_ms", 170},
    })},
    {"effect_rules", Json::object({
      {"fade_in", Json::object({
        {"placement", "line"},
        {"max_chars", 22},
        {"best_for", "铺垫句、过渡句、普通叙述句。"},
        {"avoid_for", "真正的收束金句和强结论。"},
      })},
      {"quote_emphasis", Json::object({
        {"placement", "line"},
        {"max_chars", 16},
        {"best_for", "结尾祝福、价值判断、短金句、强结论。"},
        {"avoid_for", "普通解释句、长铺垫句、连续多句重复使用。"},
      })},
      {"inline_keyword_pop", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "金句中的核心词、结果词、祝福词。"},
        {"avoid_for", "整句高亮、普通连接词、多个相邻长词。"},
      })},
      {"underline_sweep", Json::object({
        {"placement", "inline_support"},
        {"max_terms", 1},
        {"max_term_chars", 6},
        {"best_for", "价值判断词、结论短语、祝福收束短语。"},
        {"avoid_for", "多行字幕、连续重复使用、过短语气词。"},
      })},
    })},
    {"allowed_effects", Json::array({"fade_in", "quote_emphasis", "inline_keyword_pop", "underline_sweep"})},
    {"director_policy", Json::object({
      {"max_effect_ratio", 0.2},
      {"strong_effect_cooldown_cues", 1},
      {"max_consecutive_strong_effects", 1},
      {"strong_effect_ids", Json::array({"quote_emphasis"})},
    })},
    {"overrides", Json::object({{"position_base_y", 0.72}, {"position_bottom_limit", 0.84}})},
  });
}

}  // namespace

Json ai_framework_quote_finish_v1() { return derive_ai_framework_template(arguments()); }

}  // namespace tavirel_api::subtitle_templates

#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

Json arguments() {
  return Json::object({
    {"template_id", "ai_framework_clean_explain_v1"},
    {"name", "AI 框架 v1：清爽解释字幕"},
    {"director_prompt", "清爽解释字幕框架。适合知识说明、观点解释、因果关系和步骤说明；整体保持浅蓝白字、稳定下三分之一、少量术语扫光或下划线。优先保证可读性，不使用强跳动，不做舞台大字。"},
    {"style_frame", Json::object({
      {"tone", "clean_explain"},
      {"primary_fill", "#E0F2FE"},
      {"secondary_fill", "#FACC15"},
      {"stroke", "#06243A"},
      {"layout", "lower_third_center"},
      {"rhythm", "steady_explain_with_light_terms"},
      {"best_for", Json::array({"知识说明", "观点解释", "因果关系", "步骤说明", "术语短句"})},
      {"avoid_for", Json::array({"强情绪爆点", "连续跳动", "整句放大", "过度花哨"})},
    })},
    {"base_style", Json::object({{"fill", "#E0F2FE"}, {"stroke", "#06243A"}, {"stroke_width_scale", 0.84}})},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FACC15", "#FFFFFF"})},
      {"font_scale", 1.08},
      {"pop_scale", 1.06},
      {"pop_duration_ms", 150},
    })},
    {"effect_rules", Json::object({
      {"fade_in", Json::object({
        {"placement", "line"},
        {"max_chars", 22},
        {"best_for", "普通解释句、过渡句、需要稳定阅读的字幕。"},
        {"avoid_for", "需要明显强调的结论词和术语。"},
      })},
      {"slide_up", Json::object({
        {"placement", "line"},
        {"max_chars", 18},
        {"best_for", "新观点、新段落开始、轻微转场句。"},
        {"avoid_for", "连续短句高频重复使用。"},
      })},
      {"word_stagger_reveal", Json::object({
        {"placement", "line"},
        {"max_chars", 16},
        {"best_for", "自然中文短语、术语解释和轻节奏观点句。"},
        {"avoid_for", "强情绪钩子、超长句、快节奏密集字幕。"},
      })},
      {"color_sweep", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "术语短词、关键因果词、知识关键词。"},
        {"avoid_for", "爆点词、整句扫光、连续重复使用。"},
      })},
      {"underline_sweep", Json::object({
        {"placement", "inline_support"},
        {"max_terms", 1},
        {"max_term_chars", 6},
        {"best_for", "术语、关键因果词、结论短语。"},
        {"avoid_for", "多行字幕、整句高亮、连续重复使用。"},
      })},
    })},
    {"allowed_effects", Json::array({"fade_in", "slide_up", "word_stagger_reveal", "color_sweep", "underline_sweep"})},
    {"director_policy", Json::object({
      {"max_effect_ratio", 0.2},
      {"strong_effect_cooldown_cues", 1},
      {"max_consecutive_strong_effects", 1},
      {"strong_effect_ids", Json::array()},
    })},
    {"overrides", Json::object({{"position_base_y", 0.7}, {"position_bottom_limit", 0.84}})},
  });
}

}  // namespace

Json ai_framework_clean_explain_v1() { return derive_ai_framework_template(arguments()); }

}  // namespace tavirel_api::subtitle_templates

#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

Json arguments() {
  return Json::object({
    {"template_id", "ai_framework_phrase_focus_v1"},
    {"name", "AI 框架 v1：短语重点字幕"},
    {"director_prompt",
        "短语重点字幕框架。适合口播开头、转折句、结果词和短结论；整体保持黄白强对比、下三分之一居中、少量关键词原位弹出或扫光。只允许选择少数真正有信息增益的短语，不要把普通连接句做成强效果。"},
    {"style_frame", Json::object({
      {"tone", "phrase_focus"},
      {"primary_fill", "#FACC15"},
      {"secondary_fill", "#FFFFFF"},
      {"stroke", "#050505"},
      {"layout", "lower_third_center"},
      {"rhythm", "hook_phrase_then_selective_keyword"},
      {"best_for", Json::array({"开头钩子", "转折句", "结果词", "短结论", "好运福气类短词"})},
      {"avoid_for", Json::array({"长解释句", "连续密集信息", "每句都弹", "整句大面积高亮"})},
    })},
    {"base_style", Json::object({{"fill", "#FACC15"}, {"stroke", "#050505"}, {"stroke_width_scale", 1.02}})},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FFFFFF", "#FACC15"})},
      {"font_scale", 1.18},
      {"pop_scale", 1.14},
      {"pop_duration_ms", 170},
    })},
    {"effect_rules", Json::object({
      {"char_stagger_reveal", Json::object({
        {"placement", "line"},
        {"max_chars", 10},
        {"best_for", "开头短钩子、强停留短句、4-10 字的结果句。"},
        {"avoid_for", "长句、解释句、连续多句重复使用。"},
      })},
      {"typewriter", Json::object({
        {"placement", "line"},
        {"max_chars", 12},
        {"best_for", "悬念开头、短钩子、需要一字一字吊节奏的口播开场。"},
        {"avoid_for", "长解释句、快节奏密集字幕、连续多句重复使用。"},
      })},
      {"inline_keyword_pop", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 2},
        {"max_term_chars", 4},
        {"best_for", "结果词、反差词、数字词、好运福气类短词。"},
        {"avoid_for", "整句高亮、普通连接词、超过 4 字的长词。"},
      })},
      {"color_sweep", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "需要轻微吸睛但不打断阅读的核心短词。"},
        {"avoid_for", "连续多句扫光、长词、无意义语气词。"},
      })},
      {"underline_sweep", Json::object({
        {"placement", "inline_support"},
        {"max_terms", 1},
        {"max_term_chars", 6},
        {"best_for", "结论短语、轻强调词、需要稳定阅读的重点。"},
        {"avoid_for", "多行字幕、连续重复使用、过短语气词。"},
      })},
    })},
    {"allowed_effects", Json::array({"char_stagger_reveal", "typewriter", "inline_keyword_pop", "color_sweep", "underline_sweep"})},
    {"director_policy", Json::object({
      {"max_effect_ratio", 0.2},
      {"strong_effect_cooldown_cues", 1},
      {"max_consecutive_strong_effects", 1},
      {"strong_effect_ids", Json::array({"char_stagger_reveal"})},
    })},
    {"overrides", Json::object({{"position_base_y", 0.72}, {"position_bottom_limit", 0.84}})},
  });
}

}  // namespace

Json ai_framework_phrase_focus_v1() { return derive_ai_framework_template(arguments()); }

}  // namespace tavirel_api::subtitle_templates

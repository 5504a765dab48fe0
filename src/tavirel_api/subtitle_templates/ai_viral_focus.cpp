#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

Json arguments() {
  return Json::object({
    {"template_id", "ai_framework_viral_focus"},
    {"name", "AI 模板：爆款重点字幕"},
    {"director_prompt",
        "爆款短视频口播重点字幕。适合开头钩子、强结论、结果词、情绪词和数字词；整体保持黄字黑边、关键词白黄跳动、少量下划线扫过。不要连续三句使用强效果，不要给长句整句加效果，不要让画面同时出现多个大动作。"},
    {"style_frame", Json::object({
      {"tone", "viral_focus"},
      {"primary_fill", "#FACC15"},
      {"secondary_fill", "#FFFFFF"},
      {"stroke", "#000000"},
      {"layout", "lower_third_center"},
      {"rhythm", "hook_then_selective_emphasis"},
      {"best_for", Json::array({"开头钩子", "强结论", "结果词", "情绪词", "数字词"})},
      {"avoid_for", Json::array({"连续长句", "平铺说明", "密集信息段", "每句都动"})},
    })},
    {"base_style", Json::object({{"fill", "#FACC15"}, {"stroke", "#000000"}, {"stroke_width_scale", 1.04}})},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FFFFFF", "#FACC15"})},
      {"font_scale", 1.2},
      {"pop_scale", 1.16},
      {"pop_duration_ms", 180},
    })},
    {"effect_rules", Json::object({
      {"char_stagger_reveal", Json::object({
        {"placement", "line"},
        {"max_chars", 10},
        {"best_for", "开头钩子、短金句、强停留句。"},
        {"avoid_for", "长句、连续快节奏字幕、解释性平铺内容。"},
      })},
      {"inline_keyword_pop", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 2},
        {"max_term_chars", 4},
        {"best_for", "结果词、情绪词、数字词、反差词。"},
        {"avoid_for", "整句高亮、普通连接词、多个相邻长词。"},
      })},
      {"line_hold_bridge", Json::object({
        {"placement", "line"},
        {"max_chars", 14},
        {"best_for", "上一句和下一句形成承接、对照、补充时，让上一句短暂停留。"},
        {"avoid_for", "连续多句重复使用、长解释句、快速口播密集段。"},
      })},
      {"color_sweep", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "爆点词、结果词、反差词、需要扫光但不放大的关键词。"},
        {"avoid_for", "整句扫光、连续多句重复使用、长解释词。"},
      })},
      {"keyword_hold", Json::object({
        {"placement", "detached_keyword"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "核心记忆点、结果词、反差词，适合与下一句形成短暂停留承接。"},
        {"avoid_for", "长词、普通连接词、连续多句重复使用、画面已有独立大字层时继续叠加。"},
      })},
      {"underline_sweep", Json::object({
        {"placement", "inline_support"},
        {"max_terms", 1},
        {"max_term_chars", 6},
        {"best_for", "结论短语、轻强调、需要稳一点的重点句。"},
        {"avoid_for", "多行字幕、过短语气词、连续三句重复使用。"},
      })},
    })},
    {"allowed_effects", Json::array({
      "char_stagger_reveal",
      "inline_keyword_pop",
      "line_hold_bridge",
      "color_sweep",
      "keyword_hold",
      "underline_sweep",
    })},
  });
}

}  // namespace

Json ai_framework_viral_focus() { return derive_ai_framework_template(arguments()); }

}  // namespace tavirel_api::subtitle_templates

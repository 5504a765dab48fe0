#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

Json arguments() {
  return Json::object({
    {"template_id", "ai_framework_clean_knowledge"},
    {"name", "AI 模板：知识清爽字幕"},
    {"director_prompt",
        "知识解释型字幕。适合术语、定义、因果关系、步骤说明和轻结论；整体保持清爽、稳定、易读，优先淡入、轻上滑、短术语打字机和少量下划线。不要使用爆款强跳动，不要连续制造大动作，不要让解释性长句分散注意力。"},
    {"style_frame", Json::object({
      {"tone", "clean_knowledge"},
      {"primary_fill", "#E0F2FE"},
      {"secondary_fill", "#FACC15"},
      {"stroke", "#082F49"},
      {"layout", "lower_third_center"},
      {"rhythm", "calm_explanation_selective_terms"},
      {"best_for", Json::array({"知识解释", "术语", "定义", "因果关系", "步骤说明"})},
      {"avoid_for", Json::array({"爆点词", "强情绪", "频繁跳动", "整句放大"})},
    })},
    {"base_style", Json::object({{"fill", "#E0F2FE"}, {"stroke", "#082F49"}, {"stroke_width_scale", 0.82}})},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FACC15", "#FFFFFF"})},
      {"font_scale", 1.1},
      {"pop_scale", 1.08},
      {"pop_duration_ms", 160},
    })},
    {"effect_rules", Json::object({
      {"fade_in", Json::object({
        {"placement", "line"},
        {"max_chars", 22},
        {"best_for", "普通解释句、过渡句、需要稳定阅读的字幕。"},
        {"avoid_for", "需要强调的术语和结论短语。"},
      })},
      {"slide_up", Json::object({
        {"placement", "line"},
        {"max_chars", 18},
        {"best_for", "新观点、新段落开始、轻微转场句。"},
        {"avoid_for", "连续快节奏短句。"},
      })},
      {"typewriter", Json::object({
        {"placement", "line"},
        {"max_chars", 14},
        {"best_for", "知识解释中的短术语、定义词、需要慢一点出现的概念。"},
        {"avoid_for", "爆点词、强情绪词、长解释句。"},
      })},
      {"word_stagger_reveal", Json::object({
        {"placement", "line"},
        {"max_chars", 16},
        {"best_for", "知识解释里的自然中文短语、术语短句和轻节奏观点句。"},
        {"avoid_for", "爆点词、强情绪词、需要逐字制造悬念的短钩子。"},
      })},
      {"color_sweep", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "术语短词、关键因果词、需要轻扫光的知识关键词。"},
        {"avoid_for", "整句扫光、爆点词、连续重复使用。"},
      })},
      {"underline_sweep", Json::object({
        {"placement", "inline_support"},
        {"max_terms", 1},
        {"max_term_chars", 6},
        {"best_for", "术语、关键因果词、结论短语。"},
        {"avoid_for", "整句高亮、多行字幕、连续重复使用。"},
      })},
    })},
    {"allowed_effects", Json::array({"fade_in", "slide_up", "typewriter", "word_stagger_reveal", "color_sweep", "underline_sweep"})},
  });
}

}  // namespace

Json ai_framework_clean_knowledge() { return derive_ai_framework_template(arguments()); }

}  // namespace tavirel_api::subtitle_templates

#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

Json arguments() {
  return Json::object({
    {"template_id", "ai_framework_quote_punch"},
    {"name", "AI 模板：金句冲击字幕"},
    {"director_prompt",
        "金句冲击型字幕。适合结论金句、价值判断词、祝福收束短句、反问或转折后的核心观点；整体保持米白字、深棕描边、暖金重点，少量整行冲击，结尾祝福可用下划线扫过。不要把普通铺垫句当成金句，不要连续使用整行冲击，不要让长解释句强行放大。"},
    {"style_frame", Json::object({
      {"tone", "quote_punch"},
      {"primary_fill", "#F8FAFC"},
      {"secondary_fill", "#FACC15"},
      {"stroke", "#3B1600"},
      {"layout", "lower_third_center"},
      {"rhythm", "setup_then_quote_punch"},
      {"best_for", Json::array({"结论金句", "价值判断词", "祝福收束短句", "反问收束", "转折后的核心观点"})},
      {"avoid_for", Json::array({"普通铺垫句", "解释性长句", "连续整行冲击", "每句都动"})},
    })},
    {"base_style", Json::object({{"fill", "#F8FAFC"}, {"stroke", "#3B1600"}, {"stroke_width_scale", 1.0}})},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FACC15", "#FFFFFF"})},
      {"font_scale", 1.16},
      {"pop_scale", 1.14},
      {"pop_duration_ms", 200},
    })},
    {"effect_rules", Json::object({
      {"quote_emphasis", Json::object({
        {"placement", "line"},
        {"max_chars", 16},
        {"best_for", "金句、结论短句、价值判断词、祝福收束短句。"},
        {"avoid_for", "普通铺垫句、解释性长句、连续三句重复使用。"},
      })},
      {"inline_keyword_pop", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "价值判断词、结果词、祝福关键词。"},
        {"avoid_for", "整句高亮、普通连接词、多个相邻长词。"},
      })},
      {"line_hold_bridge", Json::object({
        {"placement", "line"},
        {"max_chars", 14},
        {"best_for", "金句前的铺垫句、转折句，与下一句形成观点递进时短暂停留。"},
        {"avoid_for", "连续整段使用、长解释句、没有递进关系的普通句。"},
      })},
      {"color_sweep", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "金句里的价值判断词、祝福关键词、结论短词。"},
        {"avoid_for", "整句扫光、普通铺垫词、连续重复使用。"},
      })},
      {"keyword_hold", Json::object({
        {"placement", "detached_keyword"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "金句核心词、祝福关键词、价值判断词，适合独立停留强化记忆。"},
        {"avoid_for", "普通铺垫词、长解释词、连续多句重复使用。"},
      })},
      {"underline_sweep", Json::object({
        {"placement", "inline_support"},
        {"max_terms", 1},
        {"max_term_chars", 6},
        {"best_for", "结论短语、祝福收束、需要稳一点的核心词。"},
        {"avoid_for", "多行字幕、过短语气词、连续重复使用。"},
      })},
    })},
    {"allowed_effects", Json::array({
      "quote_emphasis",
      "inline_keyword_pop",
      "line_hold_bridge",
      "color_sweep",
      "keyword_hold",
      "underline_sweep",
    })},
  });
}

}  // namespace

Json ai_framework_quote_punch() { return derive_ai_framework_template(arguments()); }

}  // namespace tavirel_api::subtitle_templates

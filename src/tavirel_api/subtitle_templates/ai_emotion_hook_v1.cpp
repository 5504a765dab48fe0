/*
 * Builds the emotion-hook AI framework template directly with Json::object and Json::array calls
 * rather than a constant table, then passes it through derive_ai_framework_template. Besides the
 * style frame, highlight spans and effect rules, it sets a max_per_effect_id cap of 2 in
 * director_policy. It also adds an overrides.framework_keyword_layer that configures a separate
 * keyword layer with its own position, fill, size scaling, lifetime, reveal and exit. The name
 * keyword_hold appears in effect_rules, allowed_effects, strong_effect_ids and the layer's
 * enabled_effects, so renaming it means changing all four places.
 */
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

// Creates the whole argument object anew on each call; nothing is cached between calls.
Json arguments() {
  // Nested initializer lists become keys and values. char_stagger_reveal and keyword_hold are the
  // two strong effects, and keyword_hold alone uses placement detached_keyword. The keyword
  // layer's lifecycle sets hold_scope to time with hold_after_seconds 0.36. Its reveal is a 180 ms
  // pop_fade at scale 1.14, and its exit is a 120 ms fade.
  return Json::object({
    {"template_id", "ai_framework_emotion_hook_v1"},
    {"name", "AI 框架 v1：情绪钩子字幕"},
    {"director_prompt",
        "情绪钩子字幕框架。适合开场悬念、情绪词、反差词和好运福气类短词；整体保持白字深描边、橙黄关键词点亮、少量逐字出现。只在真正能制造停顿和注意力的短句上使用强效果，不要把解释句做得很跳。"},
    {"style_frame", Json::object({
      {"tone", "emotion_hook"},
      {"primary_fill", "#FFFFFF"},
      {"secondary_fill", "#F97316"},
      {"stroke", "#120707"},
      {"layout", "lower_third_center"},
      {"rhythm", "short_hook_then_keyword_pulse"},
      {"best_for", Json::array({"开头悬念", "情绪词", "反差词", "好运福气类短词", "强停顿短句"})},
      {"avoid_for", Json::array({"长解释句", "步骤清单", "连续多句大动作", "信息密集段"})},
    })},
    {"base_style", Json::object({{"fill", "#FFFFFF"}, {"stroke", "#120707"}, {"stroke_width_scale", 1.04}})},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#F97316", "#FACC15"})},
      {"font_scale", 1.2},
      {"pop_scale", 1.16},
      {"pop_duration_ms", 170},
    })},
    {"effect_rules", Json::object({
      {"char_stagger_reveal", Json::object({
        {"placement", "line"},
        {"max_chars", 10},
        {"best_for", "开场悬念、短钩子、需要一个字一个字抓注意力的短句。"},
        {"avoid_for", "长解释句、连续多句重复使用、信息密集段。"},
      })},
      {"keyword_pulse", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "情绪词、反差词、好运福气类关键词。"},
        {"avoid_for", "普通连接词、长词、连续多句重复脉冲。"},
      })},
      {"inline_keyword_pop", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "短结果词、反转词、口播里的关键判断词。"},
        {"avoid_for", "整句高亮、多个相邻关键词、长解释短语。"},
      })},
      {"color_sweep", Json::object({
        {"placement", "inline_replace"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "轻吸睛关键词、情绪段里的核心短词。"},
        {"avoid_for", "连续扫光、整句扫光、过短语气词。"},
      })},
      {"keyword_hold", Json::object({
        {"placement", "detached_keyword"},
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "需要从句子里抽出来短暂停留的核心情绪词或结果词。"},
        {"avoid_for", "长词、普通名词、连续多句独立大字。"},
      })},
    })},
    {"allowed_effects", Json::array({"char_stagger_reveal", "keyword_pulse", "inline_keyword_pop", "color_sweep", "keyword_hold"})},
    {"director_policy", Json::object({
      {"max_effect_ratio", 0.25},
      {"max_per_effect_id", 2},
      {"strong_effect_cooldown_cues", 1},
      {"max_consecutive_strong_effects", 1},
      {"strong_effect_ids", Json::array({"char_stagger_reveal", "keyword_hold"})},
    })},
    {"overrides", Json::object({
      {"position_base_y", 0.72},
      {"position_bottom_limit", 0.84},
      {"framework_keyword_layer", Json::object({
        {"enabled_effects", Json::array({"keyword_hold"})},
        {"position_mode", "stage"},
        {"position", Json::object({{"x", 0.5}, {"y", 0.56}, {"align", "center"}})},
        {"fill", "#F97316"},
        {"size_scale", 1.38},
        {"stroke_width_scale", 1.18},
        {"min_size_add_px", 12},
        {"lifecycle", Json::object({{"hold_scope", "time"}, {"hold_after_seconds", 0.36}})},
        {"reveal", Json::object({{"type", "pop_fade"}, {"duration_ms", 180}, {"scale", 1.14}})},
        {"exit", Json::object({{"type", "fade"}, {"duration_ms", 120}})},
      })},
    })},
  });
}

}  // namespace

// Returns derive_ai_framework_template applied to a freshly built arguments() object.
Json ai_framework_emotion_hook_v1() { return derive_ai_framework_template(arguments()); }

}  // namespace tavirel_api::subtitle_templates

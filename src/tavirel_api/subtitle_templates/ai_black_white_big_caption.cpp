/*
 * Assembles the black-and-white big-caption AI framework template in code. style_pieces holds
 * reusable style fragments. arguments holds the rest of the template, where each slot style is
 * split into its own fields and a list of piece names. build merges the named pieces into every
 * slot intent and into base_style, removes the name lists, and passes the bundle to
 * derive_ai_framework_template. The piece white_gradient_serif is named by slots but only exists
 * after build adds it, so arguments is meant to be composed through build. Each call of
 * ai_framework_black_white_big_caption_v1 repeats the whole build.
 */
#include <initializer_list>

#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

// Style pieces the slot styles and the base style are composed of.
Json style_pieces() {
  // white_gradient_serif_own is never named by a slot; it only feeds the derived
  // white_gradient_serif piece. Within every list of pieces named together, and between those
  // pieces and the slot's own fields, no field name repeats, so the order of the lists changes no
  // value here.
  return Json::object({
    {"common_black_white_shadow", Json::object({
      {"shadow_color", "rgba(27,20,19,1)"},
      {"shadow_blur_px", 2.4},
      {"shadow_offset_x_px", 2},
      {"shadow_offset_y_px", 3},
    })},
    {"common_dark_red_glow", Json::object({{"outer_glow_color", "#FF0000"}, {"outer_glow_width_px", 1.0}, {"outer_glow_alpha", 0.55}})},
    {"common_white_glow", Json::object({{"outer_glow_color", "#FFFFFF"}, {"outer_glow_width_px", 3.6}, {"outer_glow_alpha", 0.98}})},
    {"common_serif_face", Json::object({{"font_style", "italic"}})},
    {"white_gradient_serif_own", Json::object({
      {"font_weight", 700},
      {"letter_spacing_px", 18},
      {"fill_type", "linear_gradient"},
      {"fill_gradient", Json::object({
        {"direction", "vertical"},
        {"stops", Json::array({
          Json::object({{"offset", 0.0}, {"color", "#FFFFFF"}}),
          Json::object({{"offset", 0.58}, {"color", "#FFFFFF"}}),
          Json::object({{"offset", 1.0}, {"color", "#9CA3AF"}}),
        })},
      })},
    })},
  });
}

// Everything but the styles, which are composed below: the "style" of each slot intent holds the
// slot's own fields and "pieces" names the pieces that follow them.
Json arguments() {
  // The recipe's five slot_families cycle, so plan_slots given this recipe maps six phrases to
  // upper_white, lower_white, upper_yellow, middle_white, lower_white_large, upper_white.
  // upper_white_large and center_white appear only in formula variants and as the fallback slot.
  // Each formula variant's slot_count equals its family count, and the counts run 2, 2, 3, 3, 1,
  // like stack_group's size_pattern. Every family used has an entry under layout slots and under
  // effects. All pattern elements lie in 1..4, so stack_group_settings keeps all five.
  return Json::object({
    {"template_id", "ai_framework_black_white_big_caption_v1"},
    {"name", "黑白大字幕"},
    {"director_prompt",
        "黑白大字幕框架。源模板以猫啃烟波宋大字、黑描边、强阴影和少量淡黄强调为主，主要使用双行上下公式和三行阶梯公式。AI 只选择少量句内关键词，颜色、字体、公式、坐标、动画全部由本地模板规则决定。"},
    {"style_frame", Json::object({
      {"tone", "black_white_big_caption"},
      {"primary_fill", "#FFFFFF"},
      {"secondary_fill", "#FFF9A5"},
      {"stroke", "#000000"},
      {"layout", "lower_middle_two_three_line_black_white_formula"},
      {"rhythm", "two_line_and_three_line_formula_cycle"},
      {"best_for", Json::array({"人生感悟", "情绪独白", "玄学口播", "短句钩子", "收束金句"})},
      {"avoid_for", Json::array({"步骤清单", "密集知识解释", "需要每句严格单行居中的字幕"})},
    })},
    {"template_recipe", Json::object({
      {"version", 1},
      {"slot_families", Json::array({"upper_white", "lower_white", "upper_yellow", "middle_white", "lower_white_large"})},
      {"segmentation", Json::object({
        {"mode", "phrase_first"},
        {"prefer_jieba", true},
        {"keep_punctuation_breaks", true},
        {"center_tail", Json::object({{"enabled", true}, {"min_total_units", 10}, {"max_units", 5}})},
      })},
      {"layout", Json::object({
        {"mode", "two_three_line_formula_cycle"},
        {"max_lines", 3},
        {"primary_pair", Json::array({"upper_white", "lower_white"})},
        {"fallback_slot", "center_white"},
        {"formula_variants", Json::array({
          Json::object({
            {"name", "P1-2-2"},
            {"slot_count", 2},
            {"slot_families", Json::array({"upper_white", "lower_white"})},
            {"slots", Json::object({
              {"upper_white", Json::object({
                {"recipe_name", "P1-2-2.json:0"},
                {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 220}})},
              })},
              {"lower_white", Json::object({
                {"recipe_name", "P1-2-2.json:1"},
                {"reveal", Json::object({
                  {"type", "animate_css"},
                  {"name", "bounceInUp"},
                  {"family", "bounce"},
                  {"duration_ms", 520},
                })},
              })},
            })},
          }),
          Json::object({
            {"name", "P1-2-1"},
            {"slot_count", 2},
            {"slot_families", Json::array({"upper_yellow", "lower_white"})},
            {"slots", Json::object({
              {"upper_yellow", Json::object({
                {"recipe_name", "P1-2-1.json:1"},
                {"reveal", Json::object({{"type", "slide_up"}, {"from_y_px", 22}, {"duration_ms", 400}})},
              })},
              {"lower_white", Json::object({
                {"recipe_name", "P1-2-1.json:0"},
                {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 400}})},
              })},
            })},
          }),
          Json::object({
            {"name", "P1-3-5"},
            {"slot_count", 3},
            {"slot_families", Json::array({"upper_white_large", "middle_white", "lower_white"})},
            {"slots", Json::object({
              {"upper_white_large", Json::object({
                {"recipe_name", "P1-3-5.json:1"},
                {"reveal", Json::object({
                  {"type", "animate_css"},
                  {"name", "bounceInUp"},
                  {"family", "bounce"},
                  {"duration_ms", 1000},
                })},
              })},
              {"middle_white", Json::object({
                {"recipe_name", "P1-3-5.json:0"},
                {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 260}})},
              })},
              {"lower_white", Json::object({
                {"recipe_name", "P1-3-5.json:2"},
                {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 220}})},
              })},
            })},
          }),
          Json::object({
            {"name", "P1-3-2"},
            {"slot_count", 3},
            {"slot_families", Json::array({"upper_yellow", "middle_white", "lower_white_large"})},
            {"slots", Json::object({
              {"upper_yellow", Json::object({
                {"recipe_name", "P1-3-2.json:1"},
                {"reveal", Json::object({
                  {"type", "animate_css"},
                  {"name", "bounceInUp"},
                  {"family", "bounce"},
                  {"duration_ms", 1000},
                })},
              })},
              {"middle_white", Json::object({
                {"recipe_name", "P1-3-2.json:0"},
                {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 260}})},
              })},
              {"lower_white_large", Json::object({
                {"recipe_name", "P1-3-2.json:2"},
                {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 220}})},
              })},
            })},
          }),
          Json::object({
            {"name", "P1-1-1"},
            {"slot_count", 1},
            {"slot_families", Json::array({"center_white"})},
            {"slots", Json::object({
              {"center_white", Json::object({
                {"recipe_name", "P1-1-1.json:0"},
                {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 260}})},
              })},
            })},
          }),
        })},
        {"slots", Json::object({
          {"upper_white", Json::object({
            {"legacy_slot_role", "black_white_upper"},
            {"position", Json::object({{"x", 0.4653114884}, {"y", 0.6700884501}, {"align", "center"}})},
            {"style", Json::object({
              {"fill", "#FFFFFF"},
              {"stroke", "#000000"},
              {"stroke_width_scale", 0.24},
              {"size_scale", 1.0},
            })},
            {"pieces", Json::array({"common_serif_face", "common_black_white_shadow", "common_dark_red_glow"})},
            {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 220}})},
          })},
          {"lower_white", Json::object({
            {"legacy_slot_role", "black_white_lower"},
            {"position", Json::object({{"x", 0.4758950127}, {"y", 0.7386874994}, {"align", "center"}})},
            {"style", Json::object({
              {"fill", "#FFFFFF"},
              {"stroke", "#000000"},
              {"stroke_width_scale", 0.79},
              {"size_scale", 1.0},
            })},
            {"pieces", Json::array({"white_gradient_serif", "common_black_white_shadow", "common_white_glow"})},
            {"reveal", Json::object({
              {"type", "animate_css"},
              {"name", "bounceInUp"},
              {"family", "bounce"},
              {"duration_ms", 520},
            })},
          })},
          {"upper_yellow", Json::object({
            {"legacy_slot_role", "black_white_yellow_upper"},
            {"position", Json::object({{"x", 0.4653114884}, {"y", 0.6700884501}, {"align", "center"}})},
            {"style", Json::object({
              {"fill", "#FFF9A5"},
              {"stroke", "#000000"},
              {"stroke_width_scale", 0.24},
              {"size_scale", 1.0},
              {"font_weight", 700},
            })},
            {"pieces", Json::array({"common_serif_face", "common_black_white_shadow", "common_dark_red_glow"})},
            {"reveal", Json::object({{"type", "slide_up"}, {"from_y_px", 22}, {"duration_ms", 400}})},
          })},
          {"upper_white_large", Json::object({
            {"legacy_slot_role", "black_white_upper_large"},
            {"position", Json::object({{"x", 0.4909420437}, {"y", 0.6314411799}, {"align", "center"}})},
            {"style", Json::object({
              {"fill", "#FFFFFF"},
              {"stroke", "#000000"},
              {"stroke_width_scale", 0.79},
              {"size_scale", 1.14},
            })},
            {"pieces", Json::array({"white_gradient_serif", "common_black_white_shadow", "common_white_glow"})},
            {"reveal", Json::object({
              {"type", "animate_css"},
              {"name", "bounceInUp"},
              {"family", "bounce"},
              {"duration_ms", 1000},
            })},
          })},
          {"middle_white", Json::object({
            {"legacy_slot_role", "black_white_middle"},
            {"position", Json::object({{"x", 0.4326766685}, {"y", 0.7049716949}, {"align", "center"}})},
            {"style", Json::object({
              {"fill", "#FFFFFF"},
              {"stroke", "#000000"},
              {"stroke_width_scale", 0.24},
              {"size_scale", 0.98},
            })},
            {"pieces", Json::array({"common_serif_face", "common_black_white_shadow", "common_dark_red_glow"})},
            {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 260}})},
          })},
          {"lower_white_large", Json::object({
            {"legacy_slot_role", "black_white_lower_large"},
            {"position", Json::object({{"x", 0.4229335078}, {"y", 0.7765297572}, {"align", "center"}})},
            {"style", Json::object({
              {"fill", "#FFFFFF"},
              {"stroke", "#000000"},
              {"stroke_width_scale", 0.79},
              {"size_scale", 1.2},
            })},
            {"pieces", Json::array({"white_gradient_serif", "common_black_white_shadow", "common_white_glow"})},
            {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 220}})},
          })},
          {"center_white", Json::object({
            {"legacy_slot_role", "black_white_center"},
            {"position", Json::object({{"x", 0.5028622663}, {"y", 0.7254431407}, {"align", "center"}})},
            {"style", Json::object({
              {"fill", "#FFFFFF"},
              {"stroke", "#000000"},
              {"stroke_width_scale", 0.79},
              {"size_scale", 1.04},
            })},
            {"pieces", Json::array({"common_black_white_shadow", "common_white_glow"})},
            {"reveal", Json::object({{"type", "fade"}, {"duration_ms", 260}})},
          })},
        })},
      })},
      {"grouping", Json::object({
        {"mode", "stack_pattern"},
        {"single_formula", "center_white"},
        {"pair_formula", "primary_pair"},
      })},
      {"timing", Json::object({
        {"mode", "source_timeline"},
        {"preserve_order", true},
        {"phrase_timeline", Json::object({
          {"enabled", true},
          {"mode", "hold_first_response"},
          {"duration_mode", "weighted_text_units"},
          {"copy_highlight_terms", true},
        })},
        {"scene_lifecycle", Json::object({{"allow_scene_overlap", false}})},
      })},
      {"effects", Json::object({
        {"upper_white", Json::object({{"effect_id", "fade_in"}})},
        {"lower_white", Json::object({{"effect_id", "animate_bounce_in_up"}})},
        {"upper_yellow", Json::object({{"effect_id", "slide_up"}})},
        {"upper_white_large", Json::object({{"effect_id", "animate_bounce_in_up"}})},
        {"middle_white", Json::object({{"effect_id", "fade_in"}})},
        {"lower_white_large", Json::object({{"effect_id", "fade_in"}})},
        {"center_white", Json::object({{"effect_id", "fade_in"}})},
      })},
    })},
    {"cue_roles", Json::object({
      {"primary", "upper_white_phrase"},
      {"secondary", "lower_white_response"},
      {"keyword", "inline_keyword"},
      {"fallback", "center_white_pause"},
    })},
    {"layout_policy", Json::object({
      {"single_cue", "formula_slot_cycle"},
      {"paired_cue", "upper_hold_lower_response"},
      {"overflow", "safe_area_scale"},
    })},
    {"order_policy", Json::object({
      {"single_cue_order", "formula_cycle"},
      {"paired_cue_order", "upper_first"},
      {"stack_pair_order", "top_then_bottom"},
    })},
    {"emphasis_policy", Json::object({
      {"hide_duplicate_keyword", false},
      {"prefer_keyword_hold_for_short_terms", false},
      {"prefer_inline_keyword_for_normal_terms", true},
    })},
    {"overflow_policy", Json::object({
      {"max_lines", 1},
      {"prefer_center_fallback", true},
      {"prefer_balanced_split", false},
      {"use_jieba_balance_split", false},
    })},
    {"base_style", Json::object({
      {"font", "MaoKenWangYanBoSong-B, Microsoft YaHei, sans-serif"},
      {"fill", "#FFFFFF"},
      {"stroke", "#000000"},
      {"stroke_width_scale", 0.24},
    })},
    {"base_style_pieces", Json::array({"common_black_white_shadow", "common_dark_red_glow"})},
    {"highlight_spans", Json::object({
      {"colors", Json::array({"#FFF9A5", "#FFFFFF"})},
      {"font_scale", 1.12},
      {"pop_scale", 1.08},
      {"pop_duration_ms", 180},
    })},
    {"director_policy", Json::object({
      {"preserve_all_effects", true},
      {"max_effect_ratio", 0.24},
      {"max_per_effect_id", 2},
      {"strong_effect_cooldown_cues", 1},
      {"max_consecutive_strong_effects", 1},
      {"strong_effect_ids", Json::array({"animate_bounce_in_up"})},
    })},
    {"effect_rules", Json::object({
      {"fade_in", Json::object({{"max_chars", 18}, {"best_for", "黑白大字幕普通上句、三行中间句或收束单句。"}, {"avoid_for", "需要明显下方弹入的强调短语。"}})},
      {"slide_up", Json::object({{"max_chars", 12}, {"best_for", "淡黄色上方强调句，模拟源码 P1-2-1 的上滑强调。"}, {"avoid_for", "长解释句、连续多句都上滑。"}})},
      {"inline_keyword_pop", Json::object({
        {"max_terms", 1},
        {"max_term_chars", 4},
        {"best_for", "少量核心词原位轻强调。"},
        {"avoid_for", "整句高亮、长词、多关键词堆叠。"},
      })},
      {"animate_bounce_in_up", Json::object({
        {"max_chars", 10},
        {"best_for", "双行下句、三行上句等源码里带 opening 动画的短语。"},
        {"avoid_for", "普通解释性长句、连续多句强弹跳。"},
      })},
    })},
    {"allowed_effects", Json::array({"fade_in", "slide_up", "inline_keyword_pop", "animate_bounce_in_up"})},
    {"ai_director_mode", "keyword_only"},
    {"overrides", Json::object({
      {"reveals", Json::object({{"default", Json::object({{"type", "fade"}, {"duration_ms", 220}})}})},
      {"font_faces", Json::array({
        Json::object({
          {"family", "MaoKenWangYanBoSong-B"},
          {"display_name", "猫啃烟波宋"},
          {"source", "assets/fonts/MaoKenWangYanBoSong-B.ttf"},
          {"weight", "700"},
          {"style", "normal"},
        }),
      })},
      {"stack_group", Json::object({
        {"start_slot", 0},
        {"size", 2},
        {"cycle_size", 4},
        {"size_pattern", Json::array({2, 2, 3, 3, 1})},
        {"layout_slot", "black_white_big_caption_formula"},
      })},
      {"position_base_y", 0.72},
      {"position_bottom_limit", 0.86},
      {"background_box", Json::object({{"enabled", false}})},
    })},
  });
}

// Copies every field of `piece` into `style` and overwrites a field of the same name, so the last
// piece to name a field decides its value.
void append_fields(Json& style, const Json& piece) {
  for (const auto& [field, value] : piece.items()) style[field] = value;
}

// `own` followed by the named pieces, as one flat map.
Json composed_style(const Json& own, const Json& piece_names, const Json& pieces) {
  // Own fields come first, so a piece that repeated one of them would replace it. Example:
  // upper_yellow starts from its five own fields and gains font_style, four shadow fields and
  // three red-glow fields, thirteen in all.
  Json style = own;
  // A name that is not a string, or that is not among `pieces`, makes get or at throw, so a
  // misspelt piece name stops the build.
  for (const auto& name : piece_names) append_fields(style, pieces.at(name.get<std::string>()));
  return style;
}

// The derived piece has to be in `pieces` before any slot is composed, because lower_white,
// upper_white_large and lower_white_large name white_gradient_serif.
Json build() {
  // A fresh set for each build, so the derived piece added below exists only for this call.
  Json pieces = style_pieces();
  // The gradient serif is the serif face with its own fields added.
  Json white_gradient_serif = pieces.at("common_serif_face");
  // Adds font_weight, letter_spacing_px, fill_type and fill_gradient after font_style, giving a
  // five-field piece.
  append_fields(white_gradient_serif, pieces.at("white_gradient_serif_own"));
  // Stored under the name the slots use, next to the _own piece it was made from.
  pieces["white_gradient_serif"] = std::move(white_gradient_serif);

  // A fresh bundle on each call, edited in place below.
  Json bundle = arguments();
  // Visits all seven slot intents. Each is composed from its own fields alone, so the key order
  // that items() yields does not change the result.
  for (auto& [family, intent] : bundle["template_recipe"]["layout"]["slots"].items()) {
    // composed_style copies the old style before it returns, so the assignment can replace the key
    // it was read from.
    intent["style"] = composed_style(intent.at("style"), intent.at("pieces"), pieces);
    // Dropped once merged, so the bundle passed on carries full styles and no piece names.
    intent.erase("pieces");
  }
  // The base style ends with eleven fields: its own four, the four shadow fields and the three
  // red-glow fields.
  bundle["base_style"] = composed_style(bundle.at("base_style"), bundle.at("base_style_pieces"), pieces);
  // Removed for the same reason as the per-slot piece lists.
  bundle.erase("base_style_pieces");
  // The bundle is moved into the derivation, which receives only composed styles.
  return derive_ai_framework_template(std::move(bundle));
}

}  // namespace

// Returns a new Json by value, built again on every call, so one caller's changes never reach
// another's copy.
Json ai_framework_black_white_big_caption_v1() { return build(); }

}  // namespace tavirel_api::subtitle_templates

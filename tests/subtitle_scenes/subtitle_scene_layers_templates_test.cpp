// Whole layer arrays of one line under registered templates, through the layout passes.
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_scene_layers.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
namespace scenes = tavirel_api::subtitle_scenes;
using tavirel_api::subtitle_templates::canvas_subtitle_template;

Json parse(std::string_view text) { return Json::parse(text); }

// The portrait canvas size, in pixels, for the layout passes and box estimates.
constexpr double W = 1080;
constexpr double H = 1920;

// The layers of one line as a single-cue scene builds them, before the layout passes.
Json line_layers(const Json& config, const SubtitleCue& cue, const Json& effect, std::int64_t offset = 0) {
  // Style and base position come from empty settings, so only the template config shapes the
  // layers.
  const Json style = scenes::subtitle_style(Json::object());
  const Json base_position = scenes::subtitle_position(Json::object(), config);
  const Json safe_effect = scenes::safe_effect_for_cue(cue, effect, config);
  // The hold is the cue's own end, so the line does not outlast its cue.
  const Json text = scenes::text_layer_for_cue(cue, offset, style, base_position, safe_effect, config, Json::object(),
                                               cue.end_seconds);
  return scenes::layers_for_text(cue, text, style, safe_effect, config);
}

std::vector<std::string> ids(const Json& layers) {
  std::vector<std::string> out;
  for (const Json& layer : layers) out.push_back(layer["id"]);
  return out;
}

// On a miss, this records a non-fatal failure and returns a static null, so the reference stays
// valid and the test keeps running.
const Json& by_id(const Json& layers, std::string_view id) {
  for (const Json& layer : layers) {
    if (layer["id"] == id) return layer;
  }
  static const Json none;
  ADD_FAILURE() << "no layer " << id;
  return none;
}

// Cue 1, shown from 2.0 to 3.5 s, with three words.
const SubtitleCue TRUTH{1, 2.0, 3.5, "Truth is simple", {}};

TEST(TemplateLayers, PlainTemplate) {
  const Json config = canvas_subtitle_template("canvas_plain");
  Json layers = line_layers(config, TRUTH, nullptr);
  ASSERT_EQ(ids(layers), (std::vector<std::string>{"cue_1_text"}));
  scenes::apply_scene_layout_safety(layers, W, H);
  scenes::apply_stage_keyword_layout_constraints(layers);
  // A single line already sits inside its limits, so neither pass moves it from the template's
  // base position.
  EXPECT_EQ(layers[0]["position"], parse(R"({"x": 0.5, "y": 0.66, "align": "center"})"));
  EXPECT_EQ(layers[0]["reveal"], parse(R"({"type": "fade", "duration_ms": 180})"));
}

TEST(TemplateLayers, StackTemplateWithImpact) {
  const Json config = canvas_subtitle_template("viral_stagger_stack");
  ASSERT_EQ(config["template_id"], "viral_stagger_stack");
  const Json effect =
      parse(R"({"index": 1, "variant": "impact", "highlight_terms": ["Truth"], "motion": "pop", "intensity": "high"})");
  Json layers = line_layers(config, TRUTH, effect);
  // The decorations come before the text and the keyword comes after it; this order is the layer
  // stacking order.
  ASSERT_EQ(ids(layers), (std::vector<std::string>{"cue_1_background", "cue_1_accent", "cue_1_sweep", "cue_1_badge",
                                                   "cue_1_text", "cue_1_keyword_0"}));
  const Json& text = by_id(layers, "cue_1_text");
  EXPECT_EQ(text["slot_role"], "center_reveal");
  // The limit is the template's 0.66.
  EXPECT_EQ(text["layout_safety"], parse(R"({"bottom": 0.66})"));
  EXPECT_EQ(text["reveal"], parse(R"({"type": "char_stagger", "delay_ms": 90, "duration_ms": 160})"));
  // The first span is "Truth", at the start of the line, styled as the impact highlight.
  EXPECT_EQ(text["spans"][0]["style"],
            parse(R"({"fill": "#FF3B30", "stroke": "#000000", "font_scale": 1.28,
                      "animation": {"type": "pop", "scale": 1.16, "duration_ms": 220}})"));
  const Json& keyword = by_id(layers, "cue_1_keyword_0");
  EXPECT_EQ(keyword["style"]["size_px"], 68);
  EXPECT_EQ(keyword["style"]["offset_x_px"], 40);
  EXPECT_EQ(keyword["style"]["offset_y_px"], -48);
  EXPECT_EQ(keyword["reveal"]["scale"], 1.28);
  EXPECT_EQ(by_id(layers, "cue_1_badge")["style"]["offset_y_px"], -50);

  // The line's box reaches below its bottom limit (0.66): it moves up, and everything built
  // from its position comes with it.
  scenes::apply_scene_layout_safety(layers, W, H);
  scenes::apply_stage_keyword_layout_constraints(layers);
  const Json& moved = by_id(layers, "cue_1_text");
  // The text box is 48 × 1.22 = 58.56 px tall plus 8 px of stroke, so it rises by half of 66.56
  // px: 0.66 − 33.28 / 1920.
  EXPECT_NEAR(moved["position"]["y"].get<double>(), 0.66 - (58.56 + 8) / 2 / H, 1e-12);
  // Each layer built from the line's position takes the new one exactly.
  for (const char* id : {"cue_1_background", "cue_1_accent", "cue_1_sweep", "cue_1_badge", "cue_1_keyword_0"}) {
    EXPECT_EQ(by_id(layers, id)["position"], moved["position"]) << id;
  }
  // Layers with no estimable box are skipped; each of the others must lie within the safe bounds.
  for (const Json& layer : layers) {
    const auto box = scenes::estimate_text_layer_box(layer, W, H);
    if (box) {
      EXPECT_TRUE(scenes::box_inside(*box, scenes::safe_bounds(W, H), 1e-9)) << layer["id"];
    }
  }
}

TEST(TemplateLayers, HookFlashStackDefersItsBadge) {
  const Json config = canvas_subtitle_template("canvas_hook_flash_stack");
  ASSERT_EQ(config["template_id"], "canvas_hook_flash_stack");
  const Json effect = parse(R"({"index": 1, "variant": "impact", "highlight_terms": ["Truth", "simple"]})");
  Json layers = line_layers(config, TRUTH, effect);
  const auto order = ids(layers);
  ASSERT_GE(order.size(), 4u);
  // A missing id gives order.size(), so a missing layer fails the comparisons below.
  const auto at = [&](const char* id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(at("cue_1_text"), at("cue_1_accent_text_0"));
  // The badge comes right after its accent text, not after the line.
  EXPECT_EQ(at("cue_1_badge"), at("cue_1_accent_text_0") + 1);
  EXPECT_EQ(by_id(layers, "cue_1_badge")["target_layer_id"], "cue_1_accent_text_0");
  // The accent layer carries "is simple", the words after "Truth".
  EXPECT_EQ(by_id(layers, "cue_1_accent_text_0")["text"], "is simple");
  EXPECT_EQ(by_id(layers, "cue_1_keyword_0_backdrop")["style"]["shape"], "flash_plate");
  EXPECT_EQ(by_id(layers, "cue_1_keyword_0")["position_mode"], "stage");
  // The line's highlight moves to the keyword layers.
  EXPECT_EQ(by_id(layers, "cue_1_text")["spans"].size(), 1u);

  scenes::apply_scene_layout_safety(layers, W, H);
  scenes::apply_stage_keyword_layout_constraints(layers);
  // After the passes the badge still shares its target's position.
  EXPECT_EQ(by_id(layers, "cue_1_badge")["position"], by_id(layers, "cue_1_accent_text_0")["position"]);
  EXPECT_EQ(by_id(layers, "cue_1_keyword_0_backdrop")["position_mode"], "stage");
}

TEST(TemplateLayers, FrameworkTemplateKeywordHold) {
  const Json config = canvas_subtitle_template("ai_framework_social_caption");
  ASSERT_EQ(config["template_id"], "ai_framework_social_caption");
  const SubtitleCue cue{3, 1.0, 2.0, "这次真的赚到", {}};
  const Json hold = parse(R"({"index": 3, "effect_id": "keyword_hold", "highlight_terms": ["赚到"]})");
  Json layers = line_layers(config, cue, hold);
  ASSERT_EQ(ids(layers), (std::vector<std::string>{"cue_3_text", "cue_3_framework_keyword_0"}));
  const Json& keyword = layers[1];
  EXPECT_EQ(keyword["text"], "赚到");
  EXPECT_EQ(keyword["style"]["fill"], "#FFFFFF");
  // 0.42 s after the cue's end of 2.0.
  EXPECT_NEAR(keyword["hold_until_seconds"].get<double>(), 2.42, 1e-12);
  EXPECT_EQ(keyword["position_mode"], "stage");
  // The block's stage point (0.58 against the anchor 0.78) placed over the line's base height.
  EXPECT_NEAR(keyword["position"]["y"].get<double>(), 0.78 + (0.58 - 0.78), 1e-12);

  const Json line_hold = parse(R"({"index": 3, "effect_id": "line_hold_bridge"})");
  // The first layer is the line itself.
  const Json held = line_layers(config, cue, line_hold)[0];
  EXPECT_EQ(held["lifecycle"]["hold_scope"], "time");
  EXPECT_NEAR(held["position"]["y"].get<double>(), 0.78 - 0.055, 1e-12);
}

}  // namespace

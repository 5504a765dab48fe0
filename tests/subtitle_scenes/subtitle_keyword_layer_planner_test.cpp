/*
 * Uses GoogleTest to pin down how the subtitle-scene planner turns a cue, its text layer, the line
 * style and an effect into keyword layers. The helpers build a fixed text layer for cue 7 (shown
 * 10.0–10.8 s, held to 12.0 s), a cue with the same timing, and template blocks. Each test passes
 * these to one planner function and compares the returned JSON, often key by key. The settings
 * readers (lifecycle, constraints, delays, intensity, reveal, shadow) and the position helpers are
 * checked on their own first. Then come the two layer builders that combine them, the backdrop
 * plates, and the detach safety that can swap keyword_hold for a fallback effect.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_keyword_layer_planner.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
namespace scenes = tavirel_api::subtitle_scenes;

// Throws on malformed text, so a typo in any literal below fails the test that builds it rather
// than producing a silent null.
Json parse(std::string_view text) { return Json::parse(text); }

// Base line style whose 40 px size, 4 px stroke and white fill are the inputs behind every
// expected keyword size, stroke width and fill below.
const Json LINE_STYLE = parse(R"({"font": "Sans", "font_source": "", "override_template_font": false, "size_px": 40,
                                  "fill": "#FFFFFF", "stroke": "#000000", "stroke_width_px": 4, "opacity": 1.0})");

// The builders copy from this layer: its id becomes target_layer_id, its slot_role becomes
// target_slot_role, and its 12.0 hold_until_seconds is what the "scene" hold scope extends.
Json text_layer(Json position = parse(R"({"x": 0.5, "y": 0.7, "align": "center"})")) {
  Json layer = Json::object();
  layer["id"] = "cue_7_text";
  layer["type"] = "text";
  layer["role"] = "subtitle";
  layer["slot_role"] = "subtitle";
  layer["cue_index"] = 7;
  layer["start_seconds"] = 10.0;
  layer["end_seconds"] = 10.8;
  layer["hold_until_seconds"] = 12.0;
  layer["position"] = std::move(position);
  layer["align"] = "center";
  return layer;
}

// The index defaults to 7 so it matches the text layer; the backdrop tests pass 5 to show that
// generated ids follow the cue's index, not the text layer's id.
SubtitleCue cue(std::string text, int index = 7) { return SubtitleCue{index, 10.0, 10.8, std::move(text), {}}; }

// Only "cue" and "time" survive as hold scopes. Both "Scene" and a bare "scene" string come back
// as "cue", and hold_after_seconds is removed from the normalised result.
TEST(KeywordSettings, LifecycleAndConstraints) {
  EXPECT_EQ(scenes::keyword_lifecycle(parse(R"({"lifecycle": {"hold_scope": "Scene"}})")), parse(R"({"hold_scope": "cue"})"));
  EXPECT_EQ(scenes::keyword_lifecycle(parse(R"({"lifecycle": "scene"})")), parse(R"({"hold_scope": "cue"})"));
  EXPECT_EQ(scenes::keyword_lifecycle(parse(R"({"lifecycle": {"hold_scope": "time", "hold_after_seconds": 1}})")),
            parse(R"({"hold_scope": "time"})"));

  // Without a strategy the constraints collapse to {}, even if they list roles. With one, a single
  // role string becomes a list and non-string roles become strings. A non-numeric min_gap_y falls
  // back to 0.1, while an explicit 0 is kept.
  const std::pair<const char*, const char*> constraints[] = {
      {R"({"avoid_roles": ["subtitle"], "min_gap_y": 0.2})", "{}"},
      {R"({"strategy": "above_text_layers", "avoid_roles": []})",
       R"({"avoid_roles": [], "min_gap_y": 0.1, "strategy": "above_text_layers"})"},
      {R"({"strategy": "above_text_layers", "avoid_roles": "subtitle", "min_gap_y": 0})",
       R"({"avoid_roles": ["subtitle"], "min_gap_y": 0.0, "strategy": "above_text_layers"})"},
      {R"({"strategy": "above_text_layers", "avoid_roles": [1, "subtitle"], "min_gap_y": "wide"})",
       R"({"avoid_roles": ["1", "subtitle"], "min_gap_y": 0.1, "strategy": "above_text_layers"})"},
  };
  for (const auto& [given, expected] : constraints) {
    const Json result = scenes::keyword_layout_constraints(Json{{"layout_constraints", parse(given)}});
    EXPECT_EQ(result, parse(expected)) << given;
    // The gap must be stored as a float even when it was given as the integer 0, so that JSON
    // equality and later consumers see 0.0.
    if (result.contains("min_gap_y")) {
      EXPECT_TRUE(result["min_gap_y"].is_number_float());
    }
  }
}

// Each keyword waits delay_seconds times its index, so index 3 at 0.16 gives 0.48. Index 0,
// negative indexes and negative delays give 0.
TEST(KeywordSettings, DelaysAndHolds) {
  const Json sequence = parse(R"({"entry_sequence": {"delay_seconds": 0.16}})");
  EXPECT_EQ(scenes::keyword_entry_delay_seconds(sequence, 0), 0.0);
  EXPECT_NEAR(scenes::keyword_entry_delay_seconds(sequence, 3), 0.48, 1e-12);
  EXPECT_EQ(scenes::keyword_entry_delay_seconds(sequence, -2), 0.0);
  // Only a literal false disables the sequence. The number 0 and null leave it on, so 0.2 × 2 =
  // 0.4 and 0.2 × 1 = 0.2.
  EXPECT_EQ(scenes::keyword_entry_delay_seconds(parse(R"({"entry_sequence": {"delay_seconds": 0.2, "enabled": false}})"), 2), 0.0);
  EXPECT_NEAR(scenes::keyword_entry_delay_seconds(parse(R"({"entry_sequence": {"delay_seconds": 0.2, "enabled": 0}})"), 2), 0.4, 1e-12);
  EXPECT_NEAR(scenes::keyword_entry_delay_seconds(parse(R"({"entry_sequence": {"delay_seconds": 0.2, "enabled": null}})"), 1), 0.2, 1e-12);
  EXPECT_EQ(scenes::keyword_entry_delay_seconds(parse(R"({"entry_sequence": {"delay_seconds": -0.2}})"), 2), 0.0);

  // A negative hold_after_seconds adds nothing. A numeric string is parsed, so "0.25" extends 4.0
  // to 4.25.
  EXPECT_EQ(scenes::keyword_hold_until_seconds(parse(R"({"lifecycle": {"hold_after_seconds": -1}})"), 4.0), 4.0);
  EXPECT_EQ(scenes::keyword_hold_until_seconds(parse(R"({"lifecycle": {"hold_after_seconds": "0.25"}})"), 4.0), 4.25);
}

// An intensity the block does not define ("high" here) and a null effect both fall back to the
// medium entry. A block with no medium entry, or with a non-object intensity, yields {}.
TEST(KeywordSettings, IntensityAndReveal) {
  const Json block = parse(R"({"intensity": {"low": {"size_multiplier": 0.9}, "medium": {"size_multiplier": 1.0}},
                               "motion_reveals": {"pulse": {"type": "pulse"}}, "reveal": {"type": "own"}})");
  EXPECT_EQ(scenes::keyword_intensity(block, parse(R"({"intensity": "high"})")), parse(R"({"size_multiplier": 1.0})"));
  EXPECT_EQ(scenes::keyword_intensity(block, parse(R"({"intensity": "low"})")), parse(R"({"size_multiplier": 0.9})"));
  EXPECT_EQ(scenes::keyword_intensity(block, nullptr), parse(R"({"size_multiplier": 1.0})"));
  EXPECT_EQ(scenes::keyword_intensity(parse(R"({"intensity": {"low": {}}})"), nullptr), Json::object());
  EXPECT_EQ(scenes::keyword_intensity(parse(R"({"intensity": []})"), nullptr), Json::object());

  // The effect's motion is looked up in motion_reveals first. An unknown motion takes the block's
  // own reveal, and no reveal at all gives the pop_fade default.
  EXPECT_EQ(scenes::keyword_reveal(block, parse(R"({"motion": "pulse"})")), parse(R"({"type": "pulse"})"));
  EXPECT_EQ(scenes::keyword_reveal(block, parse(R"({"motion": "fade"})")), parse(R"({"type": "own"})"));
  EXPECT_EQ(scenes::keyword_reveal(Json::object(), nullptr),
            parse(R"({"type": "pop_fade", "duration_ms": 220, "scale": 1.18})"));
  // A non-empty reveal that is not an object is rejected with ScenePlanValueError, while an empty
  // string is treated as absent and gets the default.
  EXPECT_THROW(scenes::keyword_reveal(parse(R"({"reveal": "pop"})"), nullptr), scenes::ScenePlanValueError);
  EXPECT_EQ(scenes::keyword_reveal(parse(R"({"reveal": ""})"), nullptr)["type"], "pop_fade");
}

// An empty color and a null blur are dropped. Offsets that cannot be read as numbers ("x", false)
// become 0.0 rather than vanishing.
TEST(KeywordSettings, ShadowStyle) {
  EXPECT_EQ(scenes::shadow_style(parse(R"({"shadow_color": "", "shadow_blur_px": null, "shadow_offset_y_px": "x"})")),
            parse(R"({"shadow_offset_y_px": 0.0})"));
  // The numeric color 0 is dropped, and every kept measure comes back as a float, including the
  // integer inputs 0 and 2.
  const Json full = scenes::shadow_style(parse(R"({"shadow_offset_x_px": 2, "shadow_color": 0, "shadow_blur_px": 0,
                                                   "shadow_offset_y_px": false})"));
  EXPECT_EQ(full, parse(R"({"shadow_blur_px": 0.0, "shadow_offset_x_px": 2.0, "shadow_offset_y_px": 0.0})"));
  EXPECT_TRUE(full["shadow_blur_px"].is_number_float());
  // No shadow keys in means no keys out, so style objects without shadows stay unchanged.
  EXPECT_EQ(scenes::shadow_style(Json::object()), Json::object());
}

TEST(StagePositions, SafePositionAndAnchors) {
  // The safe area clamps x to 0.06–0.94 and y to 0.08–0.92. An exact 0 for x or y reads as unset
  // and gives the 0.5, 0.66 default. Stray keys such as style and vertical_anchor are not copied
  // through.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", R"({"x": 0.5, "y": 0.66, "align": "center"})"},
      {R"({"x": 1.2, "y": -0.3, "align": "left"})", R"({"x": 0.94, "y": 0.08, "align": "left"})"},
      {R"({"x": 0, "y": 0})", R"({"x": 0.5, "y": 0.66, "align": "center"})"},
      {R"({"x": 0.01, "y": "0.5", "vertical_anchor": "bottom", "style": {}})", R"({"x": 0.06, "y": 0.5, "align": "center"})"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(scenes::safe_position(parse(given)), parse(expected)) << given;
  // The second argument is a ceiling for y. It lowers 0.95 to 0.9 and even 0.5 to 0.05, but 0.97
  // leaves 0.95 as it is.
  EXPECT_EQ(scenes::safe_position(parse(R"({"y": 0.95})"), 0.9)["y"], 0.9);
  EXPECT_EQ(scenes::safe_position(parse(R"({"y": 0.5})"), 0.05)["y"], 0.05);
  EXPECT_EQ(scenes::safe_position(parse(R"({"y": 0.95})"), 0.97)["y"], 0.95);
  // A string x that is not numeric throws. A numeric string such as "0.5" for y is accepted.
  EXPECT_THROW(scenes::safe_position(parse(R"({"x": "left"})")), scenes::ScenePlanValueError);

  // The 0.66 default anchor is used when position_base_y is absent, whatever ceiling is passed.
  EXPECT_EQ(scenes::template_anchor_y_value(Json::object(), 0.9), 0.66);
  EXPECT_EQ(scenes::template_anchor_y_value(parse(R"({"position_base_y": 0.64})"), 0.9), 0.64);
}

TEST(StagePositions, RelativeStagePosition) {
  const Json anchored = parse(R"({"position_base_y": 0.64})");
  EXPECT_EQ(scenes::relative_stage_position(parse(R"({"x": 0.6, "y": 0.64})"),
                                            parse(R"({"x": 0.5, "y": 0.7, "align": "left"})"), anchored),
            parse(R"({"x": 0.6, "y": 0.7, "align": "left"})"));
  // x exactly 0.0 reads as unset in the clamp: 0.5, not the left edge.
  EXPECT_EQ(scenes::relative_stage_position(parse(R"({"x": 0.0})"), parse(R"({"x": 0.5, "y": 0.7})"), Json::object())["x"],
            0.5);
  // The raw y 0.9 is 0.24 below the default 0.66 anchor, so the fallback 0.8 would reach 1.04. The
  // safe area clamps it to 0.92.
  const Json low = scenes::relative_stage_position(parse(R"({"y": 0.9})"), parse(R"({"x": 0.5, "y": 0.8})"),
                                                   Json::object());
  EXPECT_EQ(low["y"], 0.92);
  // An empty raw position keeps the fallback, made safe, with its align.
  EXPECT_EQ(scenes::relative_stage_position(Json::object(), parse(R"({"x": 0.99, "y": 0.5, "align": "right"})"),
                                            Json::object()),
            parse(R"({"x": 0.94, "y": 0.5, "align": "right"})"));
  // A fallback whose x cannot be read throws even when the raw position is empty.
  EXPECT_THROW(scenes::relative_stage_position(Json::object(), parse(R"({"x": "mid"})"), Json::object()),
               scenes::ScenePlanValueError);
}

// Keyword n is moved n × y_step from the fallback. Upward with 0.06, index 2 gives 0.6 − 0.12 =
// 0.48, and index 0 is just the safe fallback.
TEST(StagePositions, KeywordStack) {
  const Json fallback = parse(R"({"x": 0.5, "y": 0.6})");
  const Json up = parse(R"({"multi_keyword_stack": {"direction": "up", "y_step": 0.06}})");
  EXPECT_NEAR(scenes::keyword_stage_position(up, fallback, Json::object(), 2)["y"].get<double>(), 0.48, 1e-12);
  EXPECT_EQ(scenes::keyword_stage_position(up, fallback, Json::object(), 0), parse(R"({"x": 0.5, "y": 0.6, "align": "center"})"));
  // Direction matching is case-sensitive: "UP" and unknown values such as "left" stack downward,
  // so index 2 gives 0.6 + 0.12 = 0.72.
  for (const char* direction : {"UP", "left"}) {
    const Json down = {{"multi_keyword_stack", {{"direction", direction}, {"y_step", 0.06}}}};
    EXPECT_NEAR(scenes::keyword_stage_position(down, fallback, Json::object(), 2)["y"].get<double>(), 0.72, 1e-12);
  }
  // Past the safe area the stack piles up at its edge.
  const Json steep = parse(R"({"multi_keyword_stack": {"y_step": 0.3, "x_step": 0.5}})");
  // Index 3 would put y at 0.6 + 0.9 and x at 0.5 + 1.5. Both are clamped, to 0.92 and 0.94.
  EXPECT_EQ(scenes::keyword_stage_position(steep, fallback, Json::object(), 3), parse(R"({"x": 0.94, "y": 0.92, "align": "center"})"));
  // With no stack settings, one step down is 0.055, so index 1 sits at 0.655.
  EXPECT_NEAR(scenes::keyword_stage_position(Json::object(), fallback, Json::object(), 1)["y"].get<double>(), 0.655, 1e-12);
}

// A `keyword_layer` block for the variant "impact".
Json keyword_template(Json extra = Json::object()) {
  // Keys from extra overwrite the block's keys, so a test may replace enabled_variants as well as
  // add settings.
  Json block = {{"enabled_variants", {"impact"}}};
  for (auto& [key, value] : extra.items()) block[key] = value;
  return Json{{"keyword_layer", block}};
}
// Extra keys are merged last, so a test can change the variant or add intensity on top of the
// default effect.
Json impact(Json list, Json extra = Json::object()) {
  Json effect = {{"variant", "impact"}, {"highlight_terms", std::move(list)}};
  for (auto& [key, value] : extra.items()) effect[key] = value;
  return effect;
}

// With default settings, "simple" becomes one layer. It takes the text layer's position in
// target_offset mode, gets the yellow #FACC15 fill, a 40 → 51 px size and a 4 → 5 px stroke, and
// holds only to the cue's end, 10.8.
TEST(TemplateKeywordLayers, WholeLayer) {
  const Json layers =
      scenes::template_keyword_layers_for_text(cue("Truth is simple"), text_layer(), LINE_STYLE, impact({"simple"}),
                                               keyword_template());
  ASSERT_EQ(layers.size(), 1u);
  // Line-style keys such as font_source and override_template_font are left out of the keyword
  // style.
  EXPECT_EQ(layers[0], parse(R"({
    "id": "cue_7_keyword_0", "type": "keyword_text", "role": "keyword", "target_layer_id": "cue_7_text",
    "target_slot_role": "subtitle", "cue_index": 7, "text": "simple", "start_seconds": 10.0, "end_seconds": 10.8,
    "hold_until_seconds": 10.8, "lifecycle": {"hold_scope": "cue"}, "position_mode": "target_offset",
    "position": {"x": 0.5, "y": 0.7, "align": "center"}, "slot_role": "subtitle", "align": "center",
    "style": {"font": "Sans", "size_px": 51, "fill": "#FACC15", "stroke": "#000000", "stroke_width_px": 5,
              "opacity": 1.0, "offset_x_px": 27, "offset_y_px": -34},
    "z_index": 130, "reveal": {"type": "pop_fade", "duration_ms": 220, "scale": 1.18},
    "exit": {"type": "fade", "duration_ms": 120}})"));
  // Key order is part of the layer.
  std::vector<std::string> keys;
  // Json preserves insertion order here, which makes the builder's order of assignments
  // observable.
  for (auto& [key, value] : layers[0].items()) keys.push_back(key);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "exit");
}

// The expected 57, 32 and −41 match the medium values 51, 27 and −34 scaled by the high block's
// 1.12 and 1.2 and rounded to nearest. reveal_scale replaces the pop_fade scale.
TEST(TemplateKeywordLayers, SizesIntensityAndReveal) {
  const Json high = parse(R"({"intensity": {"high": {"size_multiplier": 1.12, "offset_multiplier": 1.2,
                                                     "reveal_scale": 1.36}}})");
  const Json layer = scenes::template_keyword_layers_for_text(cue("ab"), text_layer(), LINE_STYLE,
                                                              impact({"a"}, {{"intensity", "high"}}),
                                                              keyword_template(high))[0];
  EXPECT_EQ(layer["style"]["size_px"], 57);
  EXPECT_EQ(layer["style"]["offset_x_px"], 32);
  EXPECT_EQ(layer["style"]["offset_y_px"], -41);
  EXPECT_EQ(layer["reveal"]["scale"], 1.36);

  // A template reveal that names its own type and scale keeps that scale over the intensity's
  // reveal_scale.
  Json pulse = high;
  pulse["reveal"] = {{"type", "pulse"}, {"scale", 1.05}};
  EXPECT_EQ(scenes::template_keyword_layers_for_text(cue("ab"), text_layer(), LINE_STYLE,
                                                     impact({"a"}, {{"intensity", "high"}}),
                                                     keyword_template(pulse))[0]["reveal"]["scale"],
            1.05);

  Json size_50 = LINE_STYLE;
  size_50["size_px"] = 50;
  const auto size_of = [&](const Json& extra, const Json& style) {
    return scenes::template_keyword_layers_for_text(cue("ab"), text_layer(), style, impact({"a"}),
                                                    keyword_template(extra))[0]["style"];
  };
  // A size_scale of 0 is ignored and leaves the default 51 px. An offset_x_scale of 0 is applied
  // and zeroes the x offset.
  EXPECT_EQ(size_of(parse(R"({"size_scale": 1.25})"), size_50)["size_px"], 62);
  EXPECT_EQ(size_of(parse(R"({"size_scale": 0})"), LINE_STYLE)["size_px"], 51);
  EXPECT_EQ(size_of(parse(R"({"offset_x_scale": 0})"), LINE_STYLE)["offset_x_px"], 0);
  EXPECT_EQ(size_of(parse(R"({"fill": "#123"})"), LINE_STYLE)["fill"], "#123");
  // A shadow key is appended after the offsets. The template's stroke is not applied: the black
  // line stroke stays.
  EXPECT_EQ(size_of(parse(R"({"shadow_color": "#000", "stroke": "#F00"})"), LINE_STYLE),
            parse(R"({"font": "Sans", "size_px": 51, "fill": "#FACC15", "stroke": "#000000", "stroke_width_px": 5,
                      "opacity": 1.0, "offset_x_px": 27, "offset_y_px": -34, "shadow_color": "#000"})"));
  // A non-numeric size_scale throws instead of falling back to a default.
  EXPECT_THROW(size_of(parse(R"({"size_scale": "big"})"), LINE_STYLE), scenes::ScenePlanValueError);
}

// The builder returns nothing when the variant is not enabled, when keyword_layer is missing, or
// when no term occurs in the text.
TEST(TemplateKeywordLayers, GatesRangesAndTiming) {
  const auto layers = [](const std::string& text, const Json& effect, const Json& config, Json line = text_layer()) {
    return scenes::template_keyword_layers_for_text(cue(text), line, LINE_STYLE, effect, config);
  };
  EXPECT_TRUE(layers("ab", impact({"a"}, {{"variant", "normal"}}), keyword_template()).empty());
  EXPECT_TRUE(layers("ab", impact({"a"}), Json::object()).empty());
  EXPECT_TRUE(layers("ab", impact({"z"}), keyword_template()).empty());
  // The ranges of "ab" and "bc" overlap and merge into "abc". The two "d" matches collapse into
  // one, and layer ids count the merged layers from 0.
  const Json merged = layers("abcd", impact({"ab", "bc", "d", "d"}), keyword_template());
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]["text"], "abc");
  EXPECT_EQ(merged[1]["id"], "cue_7_keyword_1");

  // Starts step by 0.16 per keyword from the line's 10.0 start: 10.16, then 10.32.
  const Json sequence = keyword_template(parse(R"({"entry_sequence": {"delay_seconds": 0.16}})"));
  const Json three = layers("a b c", impact({"a", "b", "c"}), sequence);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_NEAR(three[1]["start_seconds"].get<double>(), 10.16, 1e-12);
  EXPECT_NEAR(three[2]["start_seconds"].get<double>(), 10.32, 1e-12);
  Json short_line = text_layer();
  short_line["end_seconds"] = 10.2;
  // A delayed start may not pass the text layer's end. With the end at 10.2, the third keyword's
  // 10.32 start is cut to 10.2.
  EXPECT_EQ(layers("a b c", impact({"a", "b", "c"}), sequence, short_line)[2]["start_seconds"], 10.2);

  // The scene scope adds hold_after_seconds to the text layer's 12.0 hold (12.5). The time scope
  // adds it to the cue end 10.8 (11.3).
  const Json scene = keyword_template(parse(R"({"lifecycle": {"hold_scope": "scene", "hold_after_seconds": 0.5}})"));
  EXPECT_EQ(layers("ab", impact({"a"}), scene)[0]["hold_until_seconds"], 12.5);
  const Json time = keyword_template(parse(R"({"lifecycle": {"hold_scope": "time", "hold_after_seconds": 0.5}})"));
  EXPECT_NEAR(layers("ab", impact({"a"}), time)[0]["hold_until_seconds"].get<double>(), 11.3, 1e-12);
}

// In the default target_offset mode, the layer copies the text layer's position and align even
// when the position itself has no align.
TEST(TemplateKeywordLayers, PositionModes) {
  Json line = text_layer(parse(R"({"x": 0.5, "y": 0.7})"));
  line["align"] = "left";
  const Json offset = scenes::template_keyword_layers_for_text(cue("ab"), line, LINE_STYLE, impact({"a"}),
                                                               keyword_template())[0];
  EXPECT_EQ(offset["position"], line["position"]);
  EXPECT_EQ(offset["align"], "left");

  // The mode string is stored as given, with its capital letter.
  const Json capital = keyword_template(parse(R"({"position_mode": "Stage", "stage_position": {"y": 0.3}})"));
  EXPECT_EQ(scenes::template_keyword_layers_for_text(cue("ab"), line, LINE_STYLE, impact({"a"}), capital)[0]["position_mode"],
            "Stage");

  // In stage mode, stage y 0.56 is 0.10 above the 0.66 anchor, so the first keyword lands at 0.7 −
  // 0.1 = 0.6. The second is stacked to 0.655, and the stage align overrides the text layer's
  // left.
  const Json stage = keyword_template(parse(R"({"position_mode": "stage", "stage_position": {"y": 0.56, "align": "right"},
                                               "layout_constraints": {"strategy": "above_text_layers"}})"));
  const Json staged = scenes::template_keyword_layers_for_text(cue("ab"), line, LINE_STYLE, impact({"a", "b"}), stage);
  EXPECT_EQ(staged[0]["position"], parse(R"({"x": 0.5, "y": 0.6, "align": "right"})"));
  EXPECT_NEAR(staged[1]["position"]["y"].get<double>(), 0.655, 1e-12);
  EXPECT_EQ(staged[0]["align"], "right");
  // The given constraints name no roles, so the stored copy gains the default ["subtitle"] and gap
  // 0.1.
  EXPECT_EQ(staged[0]["layout_constraints"],
            parse(R"({"avoid_roles": ["subtitle"], "min_gap_y": 0.1, "strategy": "above_text_layers"})"));
}

// Each plate is placed directly before its keyword, so the four layers alternate plate and
// keyword. Plate ids use the cue index 5 while target_text_layer_id still names the text layer.
TEST(KeywordBackdrop, PlatesBeforeTheirKeywords) {
  const Json config = keyword_template(parse(R"({"backdrop": {"enabled": true, "disabled_variants": ["calm"]}})"));
  Json style = LINE_STYLE;
  style["size_px"] = 50;
  const Json layers = scenes::template_keyword_layers_for_text(cue("a b", 5), text_layer(), style,
                                                               impact({"a", "b"}), config);
  ASSERT_EQ(layers.size(), 4u);
  EXPECT_EQ(layers[0]["type"], "keyword_backdrop");
  EXPECT_EQ(layers[2]["id"], "cue_5_keyword_1_backdrop");
  EXPECT_EQ(layers[2]["target_layer_id"], "cue_5_keyword_1");
  EXPECT_EQ(layers[2]["target_text_layer_id"], "cue_7_text");
  EXPECT_EQ(layers[0]["style"], parse(R"({"shape": "plate", "fill": "#000000", "secondary_fill": "#FFFFFF",
                                          "opacity": 0.38, "stroke": "", "stroke_width_px": 0, "padding_x_px": 21,
                                          "padding_y_px": 11, "radius_px": 9, "offset_x_px": 34, "offset_y_px": -42,
                                          "size_px": 64, "font": "Sans"})"));
  // The plate's z_index of 124 keeps it under the keyword's 130. It shares the keyword's lifecycle
  // and position so both move and expire together.
  EXPECT_EQ(layers[0]["z_index"], 124);
  EXPECT_EQ(layers[0]["lifecycle"], layers[1]["lifecycle"]);
  EXPECT_EQ(layers[0]["position"], layers[1]["position"]);
  // A variant listed in disabled_variants gets no plate even when backdrop is enabled with the
  // number 1.
  EXPECT_TRUE(scenes::template_keyword_layers_for_text(cue("a b"), text_layer(), style,
                                                       impact({"a"}, {{"variant", "calm"}}),
                                                       Json{{"keyword_layer", {{"enabled_variants", {"calm"}},
                                                                               {"backdrop", {{"enabled", 1},
                                                                                             {"disabled_variants", {"calm"}}}}}}})
                  .size() == 1);
}

TEST(KeywordBackdrop, Settings) {
  const Json keyword = parse(R"({"id": "k", "target_layer_id": "t", "text": "w", "start_seconds": 1.0,
                                 "end_seconds": 2.0, "hold_until_seconds": 2.0, "position_mode": "stage",
                                 "position": {"x": 0.5}, "align": "center",
                                 "style": {"offset_x_px": 0, "offset_y_px": 0, "size_px": 60, "font": "F"}})");
  // Builds the plate for keyword index 2 of cue 5, with the line style resized, so the tests can
  // vary the line size and the backdrop block independently.
  const auto plate = [&](const Json& backdrop, double size, const Json& effect = nullptr) {
    Json style = LINE_STYLE;
    style["size_px"] = size;
    return scenes::keyword_backdrop_layer_for_keyword(cue("w", 5), 2, keyword, Json{{"backdrop", backdrop}}, style, effect);
  };
  const Json on = {{"enabled", true}};
  // Missing, non-object or disabled backdrop settings yield a null plate, not an empty object.
  EXPECT_TRUE(plate(Json::object(), 50).is_null());
  EXPECT_TRUE(plate("yes", 50).is_null());
  EXPECT_TRUE(plate(parse(R"({"enabled": false})"), 50).is_null());
  EXPECT_TRUE(plate(parse(R"({"enabled": true, "disabled_variants": [""]})"), 50).is_null());
  // Padding and radius grow with the line size: 30 px gives 16/10/8, 50 px gives 21/11/9, 72 px
  // gives 30/16/13.
  const std::tuple<double, int, int, int> sizes[] = {{30, 16, 10, 8}, {50, 21, 11, 9}, {72, 30, 16, 13}};
  for (const auto& [size, px, py, radius] : sizes) {
    const Json style = plate(on, size)["style"];
    EXPECT_EQ(style["padding_x_px"], px);
    EXPECT_EQ(style["padding_y_px"], py);
    EXPECT_EQ(style["radius_px"], radius);
  }
  EXPECT_EQ(plate(parse(R"({"enabled": true, "min_padding_x_px": 0, "padding_x_scale": 0})"), 72)["style"]["padding_x_px"], 16);
  // Numeric strings are not accepted for min_radius_px and throw.
  EXPECT_THROW(plate(parse(R"({"enabled": true, "min_radius_px": "8.5"})"), 50), scenes::ScenePlanValueError);

  const Json bare = plate(on, 50);
  EXPECT_EQ(bare["id"], "cue_5_keyword_2_backdrop");
  // The keyword has no reveal or lifecycle, so the plate copies empty objects. The exit still gets
  // the fade default.
  EXPECT_EQ(bare["reveal"], Json::object());
  EXPECT_EQ(bare["lifecycle"], Json::object());
  EXPECT_EQ(bare["exit"], parse(R"({"type": "fade", "duration_ms": 120})"));
  std::vector<std::string> keys;
  for (auto& [key, value] : bare.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "role", "target_layer_id", "target_text_layer_id",
                                            "cue_index", "text", "start_seconds", "end_seconds", "hold_until_seconds",
                                            "lifecycle", "position_mode", "position", "align", "style", "z_index",
                                            "reveal", "exit"}));
}

// A `framework_keyword_layer` block enabled for "keyword_hold".
Json framework_template(Json extra = Json::object()) {
  // Keys from extra overwrite the block's keys, so tests may replace enabled_effects or add
  // settings.
  Json block = {{"enabled_effects", {"keyword_hold"}}};
  for (auto& [key, value] : extra.items()) block[key] = value;
  return Json{{"framework_keyword_layer", block}};
}
// Highlight terms are kept in the given order. The builders decide which of them is used.
Json hold(Json list) { return Json{{"effect_id", "keyword_hold"}, {"highlight_terms", std::move(list)}}; }

// Only one layer is built: "big" appears earlier in the text than "home", which comes first in the
// list. The line's white fill is kept, and with size_multiplier 1.1 the 50 px line gives 73 px.
TEST(FrameworkKeywordLayers, WholeLayer) {
  Json style = LINE_STYLE;
  style["size_px"] = 50;
  const Json config = framework_template(parse(R"({"intensity": {"medium": {"size_multiplier": 1.1}}})"));
  const Json layers = scenes::framework_keyword_layers_for_text(cue("Go big or go home"), text_layer(), style,
                                                                hold({"home", "big"}), config);
  ASSERT_EQ(layers.size(), 1u);
  // The framework layer adds source and effect_id and uses stage mode. With no configured position
  // it takes the text layer's position, and its offsets are zero.
  EXPECT_EQ(layers[0], parse(R"({
    "id": "cue_7_framework_keyword_0", "type": "keyword_text", "role": "keyword", "source": "effect_library",
    "effect_id": "keyword_hold", "target_layer_id": "cue_7_text", "target_slot_role": "subtitle", "cue_index": 7,
    "text": "big", "start_seconds": 10.0, "end_seconds": 10.8, "hold_until_seconds": 10.8,
    "lifecycle": {"hold_scope": "cue"}, "position_mode": "stage",
    "position": {"x": 0.5, "y": 0.7, "align": "center"}, "slot_role": "subtitle", "align": "center",
    "style": {"font": "Sans", "size_px": 73, "fill": "#FFFFFF", "stroke": "#000000", "stroke_width_px": 5,
              "opacity": 1.0, "offset_x_px": 0, "offset_y_px": 0},
    "z_index": 130, "reveal": {"type": "pop_fade", "duration_ms": 220, "scale": 1.18},
    "exit": {"type": "fade", "duration_ms": 120}})"));
}

TEST(FrameworkKeywordLayers, GatesSizesAndPositions) {
  const auto build = [](const Json& config, const Json& effect = hold({"ab"}), Json line = text_layer(),
                        Json style = LINE_STYLE) {
    return scenes::framework_keyword_layers_for_text(cue("ab cd"), line, style, effect, config);
  };
  EXPECT_TRUE(build(Json::object()).empty());
  // enabled_effects must be a list. A single string disables the framework layer.
  EXPECT_TRUE(build(Json{{"framework_keyword_layer", {{"enabled_effects", "keyword_hold"}}}}).empty());
  EXPECT_TRUE(build(framework_template(), hold({"zz"})).empty());
  EXPECT_TRUE(build(framework_template(), Json{{"effect_id", "fade_in"}, {"highlight_terms", {"ab"}}}).empty());

  Json style = LINE_STYLE;
  // 25 × 1.5 = 37.5 expects 38 and 27 × 1.5 = 40.5 expects 40, so halves round to the even
  // neighbour.
  for (const auto& [size, expected] : {std::pair{25, 38}, std::pair{27, 40}}) {
    style["size_px"] = size;
    EXPECT_EQ(build(framework_template(parse(R"({"size_scale": 1.5})")), hold({"ab"}), text_layer(), style)[0]["style"]["size_px"],
              expected);
  }
  style["size_px"] = 50;
  // A size_scale of 0 is ignored, as in the template builder, so 50 px still grows, to 66.
  EXPECT_EQ(build(framework_template(parse(R"({"min_size_add_px": 0, "size_scale": 0})")), hold({"ab"}), text_layer(),
                  style)[0]["style"]["size_px"],
            66);
  // A numeric string is parsed and a fraction is truncated (131.7 → 131). Words and the non-finite
  // "inf" and "nan" fall back to 130.
  const std::pair<Json, int> z_indexes[] = {{"140", 140}, {"top", 130}, {131.7, 131}, {"inf", 130}, {"nan", 130}};
  for (const auto& [z, expected] : z_indexes) {
    EXPECT_EQ(build(framework_template(Json{{"z_index", z}}))[0]["z_index"], expected);
  }
  // An empty exit object gets the default fade, not an empty exit.
  EXPECT_EQ(build(framework_template(parse(R"({"exit": {}})")))[0]["exit"], parse(R"({"type": "fade", "duration_ms": 120})"));

  Json left_line = text_layer(parse(R"({"x": 0.3, "y": 0.7, "align": "left"})"));
  left_line["align"] = "left";
  // The configured position 0.5, 0.56 is relative: x stays at the line's 0.3, y 0.56 sits 0.1
  // above the anchor giving 0.6, and align comes from the config.
  const Json fixed = build(framework_template(parse(R"({"position": {"x": 0.5, "y": 0.56, "align": "center"}})")),
                           hold({"ab"}), left_line)[0];
  EXPECT_EQ(fixed["position"], parse(R"({"x": 0.3, "y": 0.6, "align": "center"})"));
  EXPECT_EQ(fixed["align"], "center");
  // These two slot roles override the configured align, upper to left and lower to right, and are
  // reported as the target slot role.
  for (const auto& [role, align] : {std::pair{"rose_stagger_upper", "left"}, std::pair{"rose_stagger_lower", "right"}}) {
    Json line = text_layer();
    line["slot_role"] = role;
    const Json layer = build(framework_template(parse(R"({"position": {"align": "center"}})")), hold({"ab"}), line)[0];
    EXPECT_EQ(layer["align"], align);
    EXPECT_EQ(layer["target_slot_role"], role);
  }
  // Other modes take the text layer's position itself.
  Json untagged = text_layer(parse(R"({"x": 0.2, "y": 0.9})"));
  untagged.erase("slot_role");
  // Without a slot_role on the text layer, the target slot role defaults to "subtitle".
  const Json offset = build(framework_template(parse(R"({"position_mode": "inline"})")), hold({"ab"}), untagged)[0];
  EXPECT_EQ(offset["position"], parse(R"({"x": 0.2, "y": 0.9})"));
  EXPECT_EQ(offset["target_slot_role"], "subtitle");

  // The scene scope without hold_after_seconds holds to the text layer's 12.0.
  const Json scoped = framework_template(parse(R"({"lifecycle": {"hold_scope": "scene"}})"));
  EXPECT_EQ(build(scoped)[0]["hold_until_seconds"], 12.0);
  // slide_up keeps its own scale of 1.0 even though the medium intensity defines a reveal_scale.
  const Json slide = framework_template(parse(R"({"reveal": {"type": "slide_up", "scale": 1.0},
                                                  "intensity": {"medium": {"reveal_scale": 1.4}}})"));
  EXPECT_EQ(build(slide)[0]["reveal"]["scale"], 1.0);
}

// safe_effect_for_cue returns the effect unchanged exactly when keyword_hold_can_detach is true,
// and a fallback otherwise, including when the term is not in the text.
TEST(DetachSafety, FallbackEffect) {
  const Json safety_on = framework_template(parse(R"({"detached_keyword_safety": {"enabled": true}})"));
  struct Case {
    std::string text;
    Json terms;
    bool detaches;
  };
  // By default a term may stand apart only if it is the whole text or a suffix of at least 4
  // characters: "ABCD" after "xx" detaches, "ABC" does not. Prefix and middle positions never do.
  const Case cases[] = {
      {"A", {"A"}, false},         {"AB", {"AB"}, true},          {"xx ABC", {"ABC"}, false},
      {"xx ABCD", {"ABCD"}, true}, {"ABCD xx", {"ABCD"}, false},  {"x ABCD x", {"ABCD"}, false},
      {"xx ABCD", {"zz"}, false},  {"  AB  ", {"AB"}, false},  // ranges of the untrimmed text
  };
  for (const auto& c : cases) {
    const Json effect = hold(c.terms);
    const Json result = scenes::safe_effect_for_cue(cue(c.text), effect, safety_on);
    EXPECT_EQ(result == effect, c.detaches) << c.text;
    EXPECT_EQ(scenes::keyword_hold_can_detach(c.text, effect, safety_on["framework_keyword_layer"]["detached_keyword_safety"]),
              c.detaches)
        << c.text;
  }
  // The fallback keeps the terms and intensity, switches effect_id to inline_keyword_pop and
  // records where it came from and why.
  Json effect = hold({"A"});
  effect["intensity"] = "high";
  const Json fallback = scenes::safe_effect_for_cue(cue("A"), effect, safety_on);
  EXPECT_EQ(fallback, parse(R"({"effect_id": "inline_keyword_pop", "highlight_terms": ["A"], "intensity": "high",
                                "fallback_from_effect_id": "keyword_hold",
                                "fallback_reason": "detached_keyword_would_break_sentence"})"));
  // The caller's effect is not modified; the fallback is a new object.
  EXPECT_EQ(effect["effect_id"], "keyword_hold");

  // An enabled value of 1 counts as on. An empty fallback_effect_id falls back to
  // inline_keyword_pop.
  const Json custom = framework_template(parse(R"({"detached_keyword_safety": {"enabled": 1, "fallback_effect_id": ""}})"));
  EXPECT_EQ(scenes::safe_effect_for_cue(cue("A"), effect, custom)["effect_id"], "inline_keyword_pop");
  // With safety missing or disabled, even a keyword in the middle of the sentence keeps
  // keyword_hold.
  for (const char* off : {R"({"detached_keyword_safety": {}})", R"({"detached_keyword_safety": {"enabled": false}})"}) {
    EXPECT_EQ(scenes::safe_effect_for_cue(cue("x A x"), effect, framework_template(parse(off))), effect);
  }
  // A null effect passes through as null rather than throwing.
  EXPECT_EQ(scenes::safe_effect_for_cue(cue("A"), effect, Json::object()), effect);
  EXPECT_TRUE(scenes::safe_effect_for_cue(cue("A"), nullptr, safety_on).is_null());

  // Once prefixes are allowed, a min_prefix_term_chars of 2.9 acts as 2, so the two-letter "AB"
  // may lead. A null allow_suffix_phrases blocks the suffix case.
  const Json prefix = parse(R"({"allow_prefix_phrases": true, "allow_suffix_phrases": null, "min_prefix_term_chars": 2.9})");
  EXPECT_TRUE(scenes::keyword_hold_can_detach("AB xx", hold({"AB"}), prefix));
  EXPECT_FALSE(scenes::keyword_hold_can_detach("xx AB", hold({"AB"}), prefix));
}

// Only the single term the framework layer shows is removed: the earliest match. In "one two two"
// that is "one", so both "two"s stay.
TEST(DetachSafety, BaseTextWithoutTheKeyword) {
  const Json removing = framework_template(parse(R"({"remove_highlight_from_base_text": true})"));
  // Edge spaces are trimmed after removal but inner ones are not, so removing "two" leaves a
  // double space. Removing the whole text gives "".
  const std::tuple<const char*, Json, const char*> cases[] = {
      {"one two three", hold({"three"}), "one two"},
      {"one two three", hold({"two"}), "one  three"},
      {"one", hold({"one"}), ""},
      {"one two two", hold({"two", "one"}), "two two"},
      {"one two", hold({"zz"}), "one two"},
      {"one two", Json{{"effect_id", "fade_in"}, {"highlight_terms", {"one"}}}, "one two"},
  };
  for (const auto& [text, effect, expected] : cases) {
    EXPECT_EQ(scenes::framework_base_text_for_cue(text, effect, removing), expected) << text;
  }
  // Without remove_highlight_from_base_text, or without a framework block at all, the base text is
  // returned unchanged.
  EXPECT_EQ(scenes::framework_base_text_for_cue("one two", hold({"one"}), framework_template()), "one two");
  EXPECT_EQ(scenes::framework_base_text_for_cue("one two", hold({"one"}), Json::object()), "one two");
}

}  // namespace

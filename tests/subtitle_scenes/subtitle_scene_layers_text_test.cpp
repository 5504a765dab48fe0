/*
 * Unit tests for the single text layer a cue yields and for the helpers that shape it:
 * layout-safety limits, slot and variant overrides, hiding a fully highlighted line, stack slots,
 * and the framework line hold that keeps a line on screen past its cue. Each test feeds small JSON
 * configs straight to one helper or to text_layer_for_cue, which applies those helpers in turn.
 * Expected documents are compared whole or key by key, so key order is checked along with values.
 * STYLE and BASE_POSITION are shared by every text_layer call; only the cue, effect, config, hold
 * and offset change.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_scene_layers.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
namespace scenes = tavirel_api::subtitle_scenes;

Json parse(std::string_view text) { return Json::parse(text); }

// The default style built from empty settings; the first test shows its keys and values (48 px, 4
// px stroke, opacity 1.0).
const Json STYLE = scenes::subtitle_style(Json::object());
const Json BASE_POSITION = parse(R"({"x": 0.5, "y": 0.7})");

// Defaults to index 7 from 4.0 to 4.2 s, so layer ids read "cue_7_..." and the cue's end is 4.2.
SubtitleCue cue(std::string text = "Hello world", int index = 7) {
  return SubtitleCue{index, 4.0, 4.2, std::move(text), {}};
}

// The offset is the cue's place in a stack: StackSlotsAndRoles passes 3, and with two slots the
// layer takes the second one.
Json text_layer(const SubtitleCue& c, const Json& effect, const Json& config, double hold = 0.0,
                std::int64_t offset = 0) {
  return scenes::text_layer_for_cue(c, offset, STYLE, BASE_POSITION, effect, config, Json::object(), hold);
}

// Keys come back in the object's stored order, which the tests use to pin where the builder
// inserts each key.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(TextLayerForCue, PlainTemplateWithoutEffect) {
  // The hold of 3.0 falls before the cue's end of 4.2, and the expected hold_until_seconds is the
  // end itself.
  const Json layer = text_layer(cue(), nullptr, Json::object(), 3.0);
  EXPECT_EQ(layer, parse(R"({
    "id": "cue_7_text", "type": "text", "role": "subtitle", "slot_role": "subtitle", "effect_id": null,
    "cue_index": 7, "text": "Hello world", "start_seconds": 4.0, "end_seconds": 4.2, "hold_until_seconds": 4.2,
    "position": {"x": 0.5, "y": 0.7, "align": "center"}, "layout_safety": {}, "anchor": {"x": 0.5, "y": 0.5},
    "align": "center",
    "style": {"font": "Microsoft YaHei", "size_px": 48, "fill": "#FFFFFF", "stroke": "#000000",
              "stroke_width_px": 4, "opacity": 1.0},
    "z_index": 100, "reveal": {"type": "fade", "duration_ms": 180}, "exit": {"type": "fade", "duration_ms": 120},
    "spans": [{"range": [0, 11], "role": "base", "style": {"fill": "#FFFFFF", "stroke": "#000000", "font_scale": 1.0}}]
  })"));
  // Besides the values, the key order is fixed: position at index 10, then layout_safety.
  EXPECT_EQ(keys(layer)[10], "position");
  EXPECT_EQ(keys(layer)[11], "layout_safety");
}

TEST(TextLayerForCue, EffectStyleAndSpans) {
  const Json config = parse(R"({"base_style": {"shadow_color": "#000", "shadow_blur_px": 4, "outer_glow_alpha": 0.5},
                                "highlight_spans": {"colors": ["#F00"]}})");
  const Json effect = parse(R"({"effect_id": "inline_keyword_pop", "highlight_terms": ["world"]})");
  // A hold of 9.0, after the cue's end, is kept as given.
  const Json layer = text_layer(cue(), effect, config, 9.0);
  EXPECT_EQ(layer["effect_id"], "inline_keyword_pop");
  EXPECT_EQ(layer["hold_until_seconds"], 9.0);
  // The glow stays in the working style; the layer's style keeps the base keys and the shadow.
  EXPECT_EQ(keys(layer["style"]), (std::vector<std::string>{"font", "size_px", "fill", "stroke", "stroke_width_px",
                                                             "opacity", "shadow_color", "shadow_blur_px"}));
  // One base span plus one for the highlighted "world", which takes the configured colour and a
  // pop animation.
  ASSERT_EQ(layer["spans"].size(), 2u);
  EXPECT_EQ(layer["spans"][1]["style"]["fill"], "#F00");
  EXPECT_EQ(layer["spans"][1]["style"]["animation"]["type"], "pop");
  // A non-string effect_id comes out as null.
  EXPECT_EQ(text_layer(cue(), parse(R"({"effect_id": 0})"), Json::object())["effect_id"], nullptr);
}

// How position_bottom_limit turns into a layout_safety block.
TEST(TextLayerForCue, LayoutSafetyBlock) {
  struct Case {
    Json limit;
    Json position;
    Json expected;
  };
  // A numeric limit keeps the lower of the limit and the y (0.64 against 0.72 gives 0.64, 0.8
  // gives 0.72); "low" keeps y up to 0.92 and caps it there, and a y that is not a number also
  // gives 0.92; a null limit gives an empty block.
  const Case cases[] = {
      {0.72, parse(R"({"y": 0.64})"), parse(R"({"bottom": 0.64})")},
      {0.72, parse(R"({"y": 0.8})"), parse(R"({"bottom": 0.72})")},
      {"low", parse(R"({"y": 0.8})"), parse(R"({"bottom": 0.8})")},
      {"low", parse(R"({"y": 0.95})"), parse(R"({"bottom": 0.92})")},
      {"low", parse(R"({"y": "?"})"), parse(R"({"bottom": 0.92})")},
      {nullptr, parse(R"({"y": 0.5})"), Json::object()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scenes::template_layout_safety(Json{{"position_bottom_limit", c.limit}}, c.position), c.expected)
        << c.limit << c.position;
  }
  // Without the limit key, the block is empty.
  EXPECT_EQ(scenes::template_layout_safety(Json::object(), BASE_POSITION), Json::object());
}

TEST(TextLayerForCue, SlotStyleOverrides) {
  const Json style = parse(R"({"font": "F", "size_px": 40, "fill": "#FFF", "stroke": "#000", "stroke_width_px": 4,
                               "opacity": 1.0})");
  const auto slot = [&](const char* overrides, Json base = Json()) {
    return scenes::apply_slot_style_overrides(base.is_null() ? style : base, "lead",
                                              Json{{"slot_style_overrides", {{"lead", parse(overrides)}}}});
  };
  // 40 × 1.5 − 4 = 56: the scale applies before the added pixels.
  EXPECT_EQ(slot(R"({"size_scale": 1.5, "size_add_px": -4})")["size_px"], 56);
  Json small = style;
  small["size_px"] = 20;
  // 20 × 0.5 = 10 comes out as 12, so the scaled size does not drop below 12 here.
  EXPECT_EQ(slot(R"({"size_scale": 0.5})", small)["size_px"], 12);
  EXPECT_EQ(slot(R"({"size_scale": null})", small)["size_px"], 20);  // null is not applied at all
  // An empty font string is ignored, as are the null fill and the empty stroke below: the style is
  // unchanged except for the font.
  EXPECT_EQ(slot(R"({"font": ""})")["font"], "F");
  EXPECT_EQ(slot(R"({"font": "G", "fill": null, "stroke": ""})"),
            parse(R"({"font": "G", "size_px": 40, "fill": "#FFF", "stroke": "#000", "stroke_width_px": 4,
                      "opacity": 1.0})"));
  // 4 − 10 would be negative; the width stops at 0.
  EXPECT_EQ(slot(R"({"stroke_width_add_px": -10})")["stroke_width_px"], 0);
  EXPECT_EQ(slot(R"({"stroke_width_scale": 1.25})")["stroke_width_px"], 5);
  // Opacity is not capped at 1, but a non-number opacity gives 1.0.
  EXPECT_EQ(slot(R"({"opacity": 2})")["opacity"], 2.0);
  EXPECT_EQ(slot(R"({"opacity": "clear"})")["opacity"], 1.0);
  // A non-number blur becomes 0.0, a number colour becomes its string, and shadow_offset_y_px is
  // the last key.
  const Json shadow = slot(R"({"shadow_offset_y_px": 3, "shadow_blur_px": "abc", "shadow_color": 0})");
  EXPECT_EQ(shadow["shadow_blur_px"], 0.0);
  EXPECT_EQ(shadow["shadow_color"], "0");
  EXPECT_EQ(keys(shadow).back(), "shadow_offset_y_px");
  // No block for the role: the style itself.
  EXPECT_EQ(scenes::apply_slot_style_overrides(style, "other", Json{{"slot_style_overrides", {{"lead", {}}}}}), style);
}

TEST(TextLayerForCue, VariantOverrides) {
  const Json config = parse(R"({"subtitle_layer_overrides": {
      "impact": {"size_scale": 0.5, "opacity": 0.8, "position": {"y": 0.56}},
      "quiet": {"position": {"x": 0.6}}, "empty": {}, "odd": "x"}})");
  const Json style = parse(R"({"font": "F", "size_px": 20, "fill": "#FFF", "stroke": "#000", "stroke_width_px": 4,
                               "opacity": 1.0})");
  const Json position = parse(R"({"x": 0.5, "y": 0.7, "align": "left"})");
  const Json impact = {{"variant", "impact"}};
  // Unlike slot overrides, the variant size scale here gives 20 × 0.5 = 10, with no 12 px floor.
  EXPECT_EQ(scenes::apply_subtitle_layer_overrides(style, impact, config)["size_px"], 10);
  EXPECT_EQ(scenes::apply_subtitle_layer_overrides(style, impact, config)["opacity"], 0.8);
  // The override's y of 0.56 is not copied directly: against the base y of 0.7 the result is 0.6,
  // and the align of the base position is kept.
  EXPECT_NEAR(scenes::apply_subtitle_position_overrides(position, impact, config)["y"].get<double>(), 0.6, 1e-12);
  EXPECT_EQ(scenes::apply_subtitle_position_overrides(position, impact, config)["align"], "left");
  const Json quiet = {{"variant", "quiet"}};
  EXPECT_EQ(scenes::apply_subtitle_layer_overrides(style, quiet, config), style);
  EXPECT_NEAR(scenes::apply_subtitle_position_overrides(position, quiet, config)["x"].get<double>(), 0.6, 1e-12);
  // An empty block, a non-object block and an unknown variant all leave the style and the position
  // as they are.
  for (const char* variant : {"empty", "odd", "none"}) {
    const Json effect = {{"variant", variant}};
    EXPECT_EQ(scenes::apply_subtitle_layer_overrides(style, effect, config), style);
    EXPECT_EQ(scenes::apply_subtitle_position_overrides(position, effect, config), position);
  }
  // A non-object entry reads as an empty override block.
  EXPECT_EQ(scenes::variant_overrides(config["subtitle_layer_overrides"], "odd"), Json::object());
}

TEST(TextLayerForCue, FullHighlightVisibility) {
  const Json style = parse(R"({"opacity": 1.0})");
  const auto opacity = [&](const char* text, Json terms, const char* keyword_layer) {
    return scenes::apply_full_highlight_text_visibility(style, text, Json{{"highlight_terms", std::move(terms)}},
                                                        Json{{"keyword_layer", parse(keyword_layer)}})["opacity"];
  };
  // This flag hides the line only when a single term equals the whole text; two terms that cover
  // it together, or a term covering part of it, leave opacity at 1.0.
  const char* full = R"({"hide_base_when_full_highlight": true})";
  EXPECT_EQ(opacity("abcd", {"abcd"}, full), 0.0);
  EXPECT_EQ(opacity("abcd", {"ab", "cd"}, full), 1.0);
  EXPECT_EQ(opacity("abcd", {"abc"}, full), 1.0);
  // A truthy non-boolean value also counts; any term hides the line, while an empty term list does
  // not.
  const char* any = R"({"hide_base_when_highlighted": 1})";
  EXPECT_EQ(opacity("abcd", {"b"}, any), 0.0);
  EXPECT_EQ(opacity("abcd", Json::array(), any), 1.0);
  // Without a keyword_layer block, the style is returned unchanged.
  EXPECT_EQ(scenes::apply_full_highlight_text_visibility(style, "abcd", Json{{"highlight_terms", {"abcd"}}},
                                                         Json::object()),
            style);
  // The rule reads the cue's own text, so a detached keyword still hides the line.
  const Json config = parse(R"({"keyword_layer": {"hide_base_when_full_highlight": true}})");
  const Json layer = text_layer(cue("Hello"), parse(R"({"highlight_terms": ["Hello"]})"), config);
  EXPECT_EQ(layer["style"]["opacity"], 0.0);
}

TEST(TextLayerForCue, StackSlotsAndRoles) {
  const Json config = parse(R"({"stack_group": {}, "slot_roles": ["lead", "tail"],
      "positions": [{"x": 0.5, "y_offset": 0.0, "align": "center"}, {"x": 0.6, "y_offset": -0.1, "align": "left"}],
      "slot_style_overrides": {"tail": {"fill": "#0F0"}},
      "reveals": {"slot_1": {"type": "slot_one"}}, "position_bottom_limit": 0.65})");
  // Offset 3 over two slot roles picks "tail", the second slot.
  const Json layer = text_layer(cue(), nullptr, config, 0.0, 3);
  EXPECT_EQ(layer["slot_role"], "tail");
  // y is the base 0.7 plus the slot's y_offset of −0.1; x and align come from the slot.
  EXPECT_EQ(layer["position"], parse(R"({"x": 0.6, "y": 0.6, "align": "left"})"));
  EXPECT_EQ(layer["align"], "left");
  EXPECT_EQ(layer["style"]["fill"], "#0F0");
  // The tail slot's fill override reaches the base span as well as the layer style.
  EXPECT_EQ(layer["spans"][0]["style"]["fill"], "#0F0");
  // Reveals are keyed by slot number, here "slot_1".
  EXPECT_EQ(layer["reveal"], parse(R"({"type": "slot_one"})"));
  // The bottom limit of 0.65 gives way to the slot's own lower y of 0.6.
  EXPECT_EQ(layer["layout_safety"], parse(R"({"bottom": 0.6})"));
}

// A template that enables the framework line hold.
const Json LINE_HOLD = parse(R"({"framework_line_hold": {
    "enabled_effects": ["line_hold_bridge"], "hold_after_seconds": 0.42, "position_y_offset": -0.048,
    "size_scale": 0.9, "opacity": 0.94, "exit": {"type": "fade", "duration_ms": 200},
    "reveal": {"type": "slide_up", "from_y_px": 12}}})");
// The effect that the line-hold gate looks for in enabled_effects.
const Json BRIDGE = parse(R"({"effect_id": "line_hold_bridge"})");

TEST(FrameworkLineHold, Gate) {
  // Four blocks that fail the gate: no block, no enabled_effects, enabled_effects as a string
  // instead of an array, and a list without the bridge.
  const Json blocks[] = {Json::object(), parse(R"({"framework_line_hold": {"hold_after_seconds": 1}})"),
                         parse(R"({"framework_line_hold": {"enabled_effects": "line_hold_bridge"}})"),
                         parse(R"({"framework_line_hold": {"enabled_effects": ["keyword_hold"]}})")};
  for (const Json& config : blocks) {
    EXPECT_EQ(scenes::framework_line_hold_config(BRIDGE, config), Json::object()) << config;
    // With the gate closed, the given end of 4.2 is returned as the hold.
    EXPECT_EQ(scenes::framework_line_hold_until(cue(), nullptr, 4.2, BRIDGE, config), 4.2);
    EXPECT_TRUE(scenes::framework_line_hold_exit(BRIDGE, config).is_null());
    const Json layer = text_layer(cue(), BRIDGE, config);
    EXPECT_FALSE(layer.contains("lifecycle"));
    EXPECT_EQ(layer["reveal"]["type"], "slide_up");  // the bridge's reveal applies anyway
    EXPECT_EQ(layer["style"]["size_px"], 48);
  }
  // Only the bridge effect opens the gate; a null effect or another effect gets an empty block.
  EXPECT_EQ(scenes::framework_line_hold_config(nullptr, LINE_HOLD), Json::object());
  EXPECT_EQ(scenes::framework_line_hold_config(parse(R"({"effect_id": "fade_in"})"), LINE_HOLD), Json::object());
  EXPECT_EQ(scenes::framework_line_hold_config(BRIDGE, LINE_HOLD), LINE_HOLD["framework_line_hold"]);
}

TEST(FrameworkLineHold, HoldTimes) {
  const SubtitleCue next{8, 5.0, 6.0, "next", {}};
  const SubtitleCue last{9, 7.0, 8.0, "last", {}};
  // The hold runs from the next cue's start, not this cue's end: 5.0 + 0.42 = 5.42.
  EXPECT_NEAR(scenes::framework_line_hold_until(cue(), &next, 4.2, BRIDGE, LINE_HOLD), 5.42, 1e-12);
  // With no next cue, the hold runs from the given end: 8.0 + 0.42 = 8.42.
  EXPECT_NEAR(scenes::framework_line_hold_until(last, nullptr, 8.0, BRIDGE, LINE_HOLD), 8.42, 1e-12);
  // A given end of 7.0, later than 5.42, is kept.
  EXPECT_EQ(scenes::framework_line_hold_until(cue(), &next, 7.0, BRIDGE, LINE_HOLD), 7.0);
  // A negative or non-numeric hold_after_seconds adds nothing: the hold ends at the next cue's
  // start, 5.0.
  for (const Json& after : {Json(-1), Json("soon")}) {
    Json config = LINE_HOLD;
    config["framework_line_hold"]["hold_after_seconds"] = after;
    EXPECT_EQ(scenes::framework_line_hold_until(cue(), &next, 4.2, BRIDGE, config), 5.0);
  }
}

TEST(FrameworkLineHold, StylePositionLifecycleAndExit) {
  Json bare = LINE_HOLD;
  bare["framework_line_hold"] = parse(R"({"enabled_effects": ["line_hold_bridge"]})");
  const Json small = parse(R"({"size_px": 10, "opacity": 1.0})");
  // The block has only enabled_effects: size 10 comes out 12 while 41 stays 41, so the bare block
  // sets a 12 px floor and does not scale.
  EXPECT_EQ(scenes::apply_framework_line_hold_style(small, BRIDGE, bare)["size_px"], 12);
  EXPECT_EQ(scenes::apply_framework_line_hold_style(parse(R"({"size_px": 41, "opacity": 1.0})"), BRIDGE, bare)["size_px"],
            41);
  // With the full block, 45 × 0.9 = 40.5 comes out 40, and the block's opacity replaces 1.0.
  EXPECT_EQ(scenes::apply_framework_line_hold_style(parse(R"({"size_px": 45, "opacity": 1.0})"), BRIDGE, LINE_HOLD),
            parse(R"({"size_px": 40, "opacity": 0.94})"));

  const Json moved = scenes::apply_framework_line_hold_position(parse(R"({"x": 0.5, "y": 0.7, "vertical_anchor": "bottom"})"),
                                                                BRIDGE, LINE_HOLD);
  // 0.7 − 0.048 = 0.652; vertical_anchor is dropped and align is added.
  EXPECT_NEAR(moved["y"].get<double>(), 0.652, 1e-12);
  EXPECT_EQ(keys(moved), (std::vector<std::string>{"x", "y", "align"}));
  // With no y given, the result is 0.612, which is 0.66 − 0.048.
  EXPECT_NEAR(scenes::apply_framework_line_hold_position(Json::object(), BRIDGE, LINE_HOLD)["y"].get<double>(), 0.612,
              1e-12);

  // The full hold path: a hold of 5.42 appears both as the lifecycle's hold and as its exit time.
  const Json layer = text_layer(cue(), BRIDGE, LINE_HOLD, 5.42);
  EXPECT_EQ(layer["lifecycle"], parse(R"({"hold_scope": "time", "enter_at": "cue_start", "hold_until_seconds": 5.42,
                                          "exit_at_seconds": 5.42, "exit_mode": "time", "cue_index": 7})"));
  EXPECT_EQ(keys(layer).back(), "spans");
  // lifecycle is inserted just before spans, which stays last.
  EXPECT_EQ(keys(layer)[keys(layer).size() - 2], "lifecycle");
  EXPECT_EQ(layer["exit"], parse(R"({"type": "fade", "duration_ms": 200})"));
  EXPECT_EQ(layer["reveal"], parse(R"({"type": "slide_up", "from_y_px": 12})"));
  // 48 × 0.9 = 43.2 comes out 43, with the block's opacity of 0.94.
  EXPECT_EQ(layer["style"]["size_px"], 43);
  EXPECT_EQ(layer["style"]["opacity"], 0.94);

  Json odd_exit = LINE_HOLD;
  // A non-object exit falls back to a fade of 120 ms.
  odd_exit["framework_line_hold"]["exit"] = "fade";
  EXPECT_EQ(scenes::framework_line_hold_exit(BRIDGE, odd_exit), parse(R"({"type": "fade", "duration_ms": 120})"));
}

TEST(TextLayerForCue, DetachedKeywordLeavesTheLine) {
  const Json config = parse(R"({"framework_keyword_layer": {"enabled_effects": ["keyword_hold"],
                                                            "remove_highlight_from_base_text": true}})");
  const Json layer = text_layer(cue("Go big now"), parse(R"({"effect_id": "keyword_hold", "highlight_terms": ["big"]})"),
                                config);
  // The term "big" is cut out and its spaces stay, so the text keeps a double space; the only span
  // is the base one, covering all 7 characters.
  EXPECT_EQ(layer["text"], "Go  now");
  EXPECT_EQ(layer["spans"], parse(R"([{"range": [0, 7], "role": "base",
                                        "style": {"fill": "#FFFFFF", "stroke": "#000000", "font_scale": 1.0}}])"));
}

}  // namespace

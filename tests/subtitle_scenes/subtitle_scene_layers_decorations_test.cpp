/*
 * Builds the decoration layers around a subtitle text layer and checks both each builder's exact
 * output and the order in which layers_for_text assembles them. The decorations are the background
 * box, accent marker, underline sweep, emphasis badge, accent text and keyword layers. Each
 * builder takes the cue, the text layer, the resolved style and a template config block, and most
 * take their target id, timing and position from the text layer. Sizes are derived from the
 * style's size_px and rounded. layers_for_text gates each block by the template's stack_group, the
 * effect's variant and the block's enabled or disabled variants. When the badge's target must be
 * found among the accent layers, the badge is placed after them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tavirel_api/subtitle_scenes/subtitle_scene_layers.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
namespace scenes = tavirel_api::subtitle_scenes;

Json parse(std::string_view text) { return Json::parse(text); }

const Json STYLE = scenes::subtitle_style(Json::object());  // size 48

// Cue 7 spans 3.0 to 4.0 seconds, matching the text layer below, so generated ids come out as
// cue_7_ followed by a suffix.
SubtitleCue cue(std::string text = "Truth is simple", int index = 7) {
  return SubtitleCue{index, 3.0, 4.0, std::move(text), {}};
}

// The text layer's hold_until_seconds of 5.2 runs past the cue end. Extra keys overwrite top-level
// keys wholesale, so passing style replaces the whole style object.
Json text_layer(Json extra = Json::object()) {
  Json layer = parse(R"({"id": "cue_7_text", "type": "text", "role": "subtitle", "slot_role": "lead",
                         "effect_id": null, "cue_index": 7, "text": "Truth is simple", "start_seconds": 3.0,
                         "end_seconds": 4.0, "hold_until_seconds": 5.2,
                         "position": {"x": 0.5, "y": 0.64, "align": "center"}, "layout_safety": {},
                         "align": "center", "style": {"size_px": 48, "opacity": 1.0}})");
  for (auto& [key, value] : extra.items()) layer[key] = value;
  return layer;
}

// Collects ids in order so that layer order can be compared in one assertion.
std::vector<std::string> ids(const Json& layers) {
  std::vector<std::string> out;
  for (const Json& layer : layers) out.push_back(layer["id"]);
  return out;
}

// Copies STYLE with only size_px changed, to isolate size-derived values.
Json with_size(double size) {
  Json style = STYLE;
  style["size_px"] = size;
  return style;
}

TEST(BackgroundBox, LayerAndGeometry) {
  // The box keeps the text layer's hold_until_seconds of 5.2, sits at z 90, and at size 48 uses
  // radius 13 with paddings 25 and 13.
  const Json box = scenes::background_layer_for_text(cue(), text_layer(), STYLE, Json::object());
  EXPECT_EQ(box, parse(R"({"id": "cue_7_background", "type": "background_box", "role": "subtitle_background",
    "target_layer_id": "cue_7_text", "start_seconds": 3.0, "end_seconds": 4.0, "hold_until_seconds": 5.2,
    "position": {"x": 0.5, "y": 0.64, "align": "center"}, "align": "center",
    "style": {"fill": "#000000", "opacity": 0.42, "stroke": "", "stroke_width_px": 0, "stroke_opacity": 1.0,
              "radius_px": 13, "padding_x_px": 25, "padding_y_px": 13},
    "z_index": 90})"));
  const auto style_of = [](const char* block, double size) {
    return scenes::background_layer_for_text(cue(), text_layer(), with_size(size),
                                             Json{{"background_box", parse(block)}})["style"];
  };
  // At size 30, the values do not scale in proportion to size 48: 30/48 × 25 would be about 16,
  // yet padding_x is 20.
  const Json small = style_of("{}", 30);
  EXPECT_EQ(small["radius_px"], 10);
  EXPECT_EQ(small["padding_x_px"], 20);
  EXPECT_EQ(small["padding_y_px"], 12);
  // A zero opacity keeps the default 0.42, and a stroke width of 2.7 is truncated to 2. A
  // radius_scale of 0.25 at size 50 gives 12.5, which rounds half-to-even to 12.
  EXPECT_EQ(style_of(R"({"opacity": 0})", 48)["opacity"], 0.42);
  EXPECT_EQ(style_of(R"({"stroke_width_px": 2.7})", 48)["stroke_width_px"], 2);
  EXPECT_EQ(style_of(R"({"radius_scale": 0.25})", 50)["radius_px"], 12);
  // shadow_blur_px appears only when configured and is stored as a float. min_radius_px lifts the
  // radius from 13 to 30.
  EXPECT_EQ(style_of(R"({"shadow_blur_px": 6, "min_radius_px": 30})", 48),
            parse(R"({"fill": "#000000", "opacity": 0.42, "stroke": "", "stroke_width_px": 0, "stroke_opacity": 1.0,
                      "shadow_blur_px": 6.0, "radius_px": 30, "padding_x_px": 25, "padding_y_px": 13})"));
  // Non-numeric strings in numeric fields throw ScenePlanValueError rather than falling back, even
  // a string that reads as a number.
  EXPECT_THROW(style_of(R"({"opacity": "dark"})", 48), scenes::ScenePlanValueError);
  EXPECT_THROW(style_of(R"({"min_radius_px": "1.5"})", 48), scenes::ScenePlanValueError);
}

TEST(AccentMarker, OffsetsKeepTheirSign) {
  // The marker carries no reveal and sits at z 110, between the sweep's 105 and the badge's 120.
  const Json marker = scenes::accent_marker_layer_for_text(cue(), text_layer(), STYLE, Json::object());
  EXPECT_EQ(marker["style"], parse(R"({"shape": "spark", "fill": "#FF3B30", "secondary_fill": "#FFFFFF", "size_px": 21,
                                       "offset_x_px": -127, "offset_y_px": -33, "opacity": 0.95})"));
  EXPECT_EQ(marker["id"], "cue_7_accent");
  EXPECT_EQ(marker["z_index"], 110);
  EXPECT_FALSE(marker.contains("reveal"));
  const auto offset_x = [](const char* block) {
    return scenes::accent_marker_layer_for_text(cue(), text_layer(), STYLE,
                                                Json{{"accent_marker", parse(block)}})["style"]["offset_x_px"];
  };
  // The offset's sign follows offset_x_scale: −0.08 with no minimum gives −86, and 1.5 gives +86.
  // A scale of 0 counts as unset and keeps the default −127.
  EXPECT_EQ(offset_x(R"({"min_abs_offset_x_px": 0, "offset_x_scale": -0.08})"), -86);
  EXPECT_EQ(offset_x(R"({"offset_x_scale": 1.5})"), 86);
  EXPECT_EQ(offset_x(R"({"offset_x_scale": 0})"), -127);
  EXPECT_EQ(offset_x(R"({"offset_x_scale": 3})"), 144);
}

TEST(UnderlineSweep, LayerAndBlock) {
  // Unlike the background box, the sweep holds only until the cue end (4.0) rather than the text
  // layer's 5.2. It carries its own sweep reveal and fade exit.
  const Json sweep = scenes::underline_sweep_layer_for_text(cue(), text_layer(), STYLE, Json::object());
  EXPECT_EQ(sweep, parse(R"({"id": "cue_7_sweep", "type": "underline_sweep", "role": "accent", "effect_id": null,
    "target_layer_id": "cue_7_text", "start_seconds": 3.0, "end_seconds": 4.0, "hold_until_seconds": 4.0,
    "position": {"x": 0.5, "y": 0.64, "align": "center"}, "align": "center",
    "style": {"fill": "#FACC15", "height_px": 7, "offset_y_px": 35, "opacity": 0.92}, "z_index": 105,
    "reveal": {"type": "sweep", "duration_ms": 220}, "exit": {"type": "fade", "duration_ms": 100}})"));
  // A zero offset_y_scale and a zero min_height_px leave the defaults 35 and 7, while the block's
  // reveal replaces the default one.
  const Json block = parse(R"({"underline_sweep": {"offset_y_scale": 0, "min_height_px": 0,
                                                   "reveal": {"type": "sweep", "duration_ms": 160}}})");
  const Json configured = scenes::underline_sweep_layer_for_text(cue(), text_layer({{"effect_id", "underline_sweep"}}),
                                                                 STYLE, block);
  EXPECT_EQ(configured["style"]["offset_y_px"], 35);
  EXPECT_EQ(configured["style"]["height_px"], 7);
  EXPECT_EQ(configured["reveal"], parse(R"({"type": "sweep", "duration_ms": 160})"));
  EXPECT_EQ(configured["effect_id"], "underline_sweep");
  // effect_id is copied from the text layer and comes out null when the text layer has none.
  Json no_effect_key = text_layer();
  no_effect_key.erase("effect_id");
  EXPECT_TRUE(scenes::underline_sweep_layer_for_text(cue(), no_effect_key, STYLE, Json::object())["effect_id"].is_null());
}

TEST(EmphasisBadge, LayerAndBlock) {
  // At size 48, the badge reads HOT at size 21, is offset up and to the left, and is placed
  // relative to its target (position_mode target_offset).
  const Json badge = scenes::emphasis_badge_layer_for_text(cue(), text_layer(), STYLE, Json::object());
  EXPECT_EQ(badge, parse(R"({"id": "cue_7_badge", "type": "emphasis_badge", "role": "accent",
    "target_layer_id": "cue_7_text", "target_slot_role": "lead", "text": "HOT", "start_seconds": 3.0,
    "end_seconds": 4.0, "hold_until_seconds": 4.0, "position_mode": "target_offset",
    "position": {"x": 0.5, "y": 0.64, "align": "center"}, "align": "center",
    "style": {"font": "Microsoft YaHei", "size_px": 21, "fill": "#FF2D55", "text_fill": "#FFFFFF",
              "padding_x_px": 10, "padding_y_px": 5, "offset_x_px": -15, "offset_y_px": -46, "opacity": 0.96},
    "z_index": 120, "reveal": {"type": "pop_fade", "duration_ms": 160, "scale": 1.12},
    "exit": {"type": "fade", "duration_ms": 100}})"));
  // At size 30, every size-derived value shrinks: size 18, paddings 6 and 3, offsets −10 and −29.
  const Json small = scenes::emphasis_badge_layer_for_text(cue(), text_layer(), with_size(30), Json::object())["style"];
  EXPECT_EQ(small, parse(R"({"font": "Microsoft YaHei", "size_px": 18, "fill": "#FF2D55", "text_fill": "#FFFFFF",
                             "padding_x_px": 6, "padding_y_px": 3, "offset_x_px": -10, "offset_y_px": -29,
                             "opacity": 0.96})"));
  const auto badge_with = [](const Json& block, Json target = text_layer()) {
    return scenes::emphasis_badge_layer_for_text(cue(), target, STYLE, Json{{"emphasis_badge", block}});
  };
  // Empty or zero text falls back to HOT, while other numbers are shown in their text form.
  EXPECT_EQ(badge_with(parse(R"({"text": ""})"))["text"], "HOT");
  EXPECT_EQ(badge_with(parse(R"({"text": 0})"))["text"], "HOT");
  EXPECT_EQ(badge_with(parse(R"({"text": 7})"))["text"], "7");
  // Infinite and NaN z-indexes do not convert: the default, never an integer cast of them.
  const std::pair<Json, int> z_indexes[] = {{154, 154}, {154.9, 154}, {"top", 120}, {nullptr, 120},
                                            {"inf", 120}, {"-Infinity", 120}, {"nan", 120}};
  // Numeric z values are truncated (154.9 → 154); any string or null keeps the default 120.
  for (const auto& [z, expected] : z_indexes) EXPECT_EQ(badge_with(Json{{"z_index", z}})["z_index"], expected);
  // padding_x_scale 0.05 at size 48 yields 6, the same as the size-30 default.
  EXPECT_EQ(badge_with(parse(R"({"padding_x_scale": 0.05})"))["style"]["padding_x_px"], 6);
  // An empty slot_role falls back to the layer's role. A missing role key gives subtitle, but a
  // role present as null is copied as null.
  EXPECT_EQ(badge_with(Json::object(), text_layer({{"slot_role", ""}}))["target_slot_role"], "subtitle");
  Json roleless = text_layer({{"slot_role", nullptr}});
  roleless.erase("role");
  EXPECT_EQ(badge_with(Json::object(), roleless)["target_slot_role"], "subtitle");
  EXPECT_EQ(badge_with(Json::object(), text_layer({{"slot_role", nullptr}, {"role", nullptr}}))["target_slot_role"],
            nullptr);
}

TEST(EmphasisBadge, TargetChoice) {
  const Json layers = parse(R"([{"id": "a", "type": "text"}, {"id": "b", "type": "accent_text"},
                                {"id": "c", "type": "accent_text"}])");
  const Json text = text_layer();
  const Json deferred = parse(R"({"emphasis_badge": {"target_layer_type": "accent_text"}})");
  // Only a non-empty target_layer_type defers the badge's target.
  EXPECT_FALSE(scenes::badge_requires_deferred_target(Json::object()));
  EXPECT_FALSE(scenes::badge_requires_deferred_target(parse(R"({"emphasis_badge": {"target_layer_type": ""}})")));
  EXPECT_TRUE(scenes::badge_requires_deferred_target(deferred));
  // The target is the first layer of the requested type (b, not c). With no target type or no
  // matching layer, the text layer itself is the target.
  EXPECT_EQ(scenes::badge_target_layer(layers, text, Json::object()), text);
  EXPECT_EQ(scenes::badge_target_layer(layers, text, deferred)["id"], "b");
  EXPECT_EQ(scenes::badge_target_layer(Json::array(), text, deferred), text);
}

// A stack-group template with an "impact" accent text block.
Json accent_template(Json block) {
  // The block's keys are laid over enabled_variants, so a block can also replace enabled_variants.
  Json accent = {{"enabled_variants", {"impact"}}};
  for (auto& [key, value] : block.items()) accent[key] = value;
  return Json{{"stack_group", Json::object()}, {"accent_text", accent}};
}
Json impact(Json terms) { return Json{{"variant", "impact"}, {"highlight_terms", std::move(terms)}}; }

// The cue text varies while the text layer keeps its default text, so only the cue text changes
// between calls.
Json accent_layers(const Json& block, const Json& effect, std::string text = "Truth is simple",
                   Json line = text_layer()) {
  return scenes::accent_text_layers_for_text(cue(std::move(text)), line, STYLE, effect, accent_template(block));
}

TEST(AccentText, WholeLayer) {
  // Terms are taken in cue order and only the first is kept by default, so Truth wins over simple.
  // The layer gets z 145, size 64 from a base of 48, and an empty spans array.
  const Json layers = accent_layers(Json::object(), impact({"simple", "Truth"}));
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0], parse(R"({"id": "cue_7_accent_text_0", "type": "accent_text", "role": "template_accent",
    "source": "template", "target_layer_id": "cue_7_text", "target_slot_role": "lead", "cue_index": 7,
    "text": "Truth", "start_seconds": 3.0, "end_seconds": 4.0, "hold_until_seconds": 4.0,
    "position_mode": "absolute", "position": {"x": 0.5, "y": 0.64, "align": "center"},
    "anchor": {"x": 0.5, "y": 0.5}, "align": "center",
    "style": {"font": "Microsoft YaHei", "size_px": 64, "fill": "#FACC15", "stroke": "#000000",
              "stroke_width_px": 4, "opacity": 1.0, "offset_x_px": 0, "offset_y_px": 0},
    "z_index": 145, "reveal": {"type": "char_stagger", "delay_ms": 70, "duration_ms": 130},
    "exit": {"type": "fade", "duration_ms": 120}, "spans": []})"));
}

TEST(AccentText, TermsAndModes) {
  const auto texts = [](const Json& layers) {
    std::vector<std::string> out;
    for (const Json& layer : layers) out.push_back(layer["text"]);
    return out;
  };
  using Texts = std::vector<std::string>;
  // Only impact is enabled, so calm or a null effect gives no layers, and max_terms 0 gives none
  // as well.
  EXPECT_TRUE(accent_layers(Json::object(), Json{{"variant", "calm"}, {"highlight_terms", {"Truth"}}}).empty());
  EXPECT_TRUE(accent_layers(Json::object(), nullptr).empty());
  EXPECT_TRUE(accent_layers(parse(R"({"max_terms": 0})"), impact({"Truth"})).empty());
  // Terms are ordered by where they occur in the cue and then cut: 2.9 keeps two, and −1 with
  // three matches also keeps two.
  EXPECT_EQ(texts(accent_layers(parse(R"({"max_terms": 2.9})"), impact({"is", "Truth", "simple"}))),
            (Texts{"Truth", "is"}));
  EXPECT_EQ(texts(accent_layers(parse(R"({"max_terms": -1})"), impact({"is", "Truth", "simple"}))),
            (Texts{"Truth", "is"}));
  // Removing the first highlighted term leaves the rest trimmed of surrounding spaces. With no
  // terms, nothing is removed and the text stays untrimmed; removing a term that is the whole text
  // leaves an empty string.
  const char* without = R"({"text_source": "cue_text_without_first_highlight"})";
  EXPECT_EQ(texts(accent_layers(parse(without), impact({"Truth"}))), (Texts{"is simple"}));
  EXPECT_EQ(texts(accent_layers(parse(without), impact(Json::array()), " Truth is simple ")),
            (Texts{" Truth is simple "}));
  EXPECT_EQ(texts(accent_layers(parse(without), impact({"Truth is simple"}))), (Texts{""}));
  // cue_text uses the full cue text even with no terms, and an unknown text_source falls back to
  // the term itself.
  EXPECT_EQ(texts(accent_layers(parse(R"({"text_source": "cue_text"})"), impact(Json::array()))),
            (Texts{"Truth is simple"}));
  EXPECT_EQ(texts(accent_layers(parse(R"({"text_source": "odd"})"), impact({"simple"}))), (Texts{"simple"}));
  // Overlapping terms merge into a single range covering both, giving Truth is simple.
  EXPECT_EQ(texts(accent_layers(Json::object(), impact({"Truth is", "is simple"}))), (Texts{"Truth is simple"}));
}

TEST(AccentText, StackTimingAndStyle) {
  // The second layer's y steps by −0.08, from 0.64 to 0.56, and it starts 0.3 s after the cue
  // start, yet it still ends with the cue at 4.0.
  const Json stacked = accent_layers(parse(R"({"max_terms": 2, "multi_text_stack": {"y_step": -0.08},
                                               "entry_delay_seconds": 0.3})"),
                                     impact({"Truth", "simple"}));
  ASSERT_EQ(stacked.size(), 2u);
  EXPECT_EQ(stacked[1]["id"], "cue_7_accent_text_1");
  EXPECT_NEAR(stacked[1]["position"]["y"].get<double>(), 0.56, 1e-12);
  EXPECT_NEAR(stacked[1]["start_seconds"].get<double>(), 3.3, 1e-12);
  EXPECT_EQ(stacked[1]["end_seconds"], 4.0);

  // A line at x 0 still yields an accent centred at x 0.5.
  EXPECT_EQ(accent_layers(Json::object(), impact({"Truth"}), "Truth is simple",
                          text_layer({{"position", {{"x", 0}, {"y", 0.64}}}}))[0]["position"]["x"],
            0.5);
  // hold_after_seconds is added to the cue end of 4.0, negative values included; null adds
  // nothing.
  for (const auto& [after, hold] : {std::pair{Json(0.5), 4.5}, std::pair{Json(), 4.0}, std::pair{Json(-0.5), 3.5}}) {
    EXPECT_EQ(accent_layers(Json{{"hold_after_seconds", after}}, impact({"Truth"}))[0]["hold_until_seconds"], hold);
  }
  // If the text layer has no hold_until_seconds, the accent holds only to the cue end, whatever
  // hold_after_seconds says.
  Json unheld = text_layer();
  unheld.erase("hold_until_seconds");
  EXPECT_EQ(accent_layers(parse(R"({"hold_after_seconds": 2})"), impact({"Truth"}), "Truth is simple", unheld)[0]
                ["hold_until_seconds"],
            4.0);
  // A size_scale of 0 is applied as given and yields size 0, unlike the zero scales above that
  // fall back to defaults.
  EXPECT_EQ(accent_layers(parse(R"({"size_scale": 0})"), impact({"Truth"}))[0]["style"]["size_px"], 0);

  Json stroke_3 = STYLE;
  stroke_3["stroke_width_px"] = 3;
  const auto stroke = [&](const char* block) {
    return scenes::accent_text_layers_for_text(cue(), text_layer(), stroke_3, impact({"Truth"}),
                                               accent_template(parse(block)))[0]["style"]["stroke_width_px"];
  };
  // Starting from a stroke of 3, scale 1.24 gives 3.72 → 4, and adding 1.5 gives 4.5 → 4 under
  // half-to-even rounding. Both together still give 4, so the two settings are not summed.
  EXPECT_EQ(stroke(R"({"stroke_width_scale": 1.24})"), 4);
  EXPECT_EQ(stroke(R"({"stroke_width_add_px": 1.5})"), 4);
  EXPECT_EQ(stroke(R"({"stroke_width_add_px": 1.5, "stroke_width_scale": 1.24})"), 4);

  // A configured reveal goes unchanged to every accent layer, while a non-object exit throws.
  const Json reveal = parse(R"({"type": "slide_up", "from_y_px": 24, "duration_ms": 220, "scale": 1.0})");
  const Json revealed = accent_layers(Json{{"reveal", reveal}, {"max_terms", 2}}, impact({"Truth", "simple"}));
  EXPECT_EQ(revealed[0]["reveal"], reveal);
  EXPECT_EQ(revealed[1]["reveal"], reveal);
  EXPECT_THROW(accent_layers(parse(R"({"exit": "fade"})"), impact({"Truth"})), scenes::ScenePlanValueError);
  // Ranges count code points, so [1, 6) after a leading ideographic space removes Truth, and the
  // remainder is trimmed of ideographic spaces as well.
  EXPECT_EQ(scenes::text_without_first_range("Truth is simple", {}), "Truth is simple");
  EXPECT_EQ(scenes::text_without_first_range("\u3000Truth\u3000is", {{1, 6}}), "is");
}

// A stack-group template with every decoration block on for "impact".
Json full_template(Json extra = Json::object()) {
  // Enables every decoration block for impact, with one position and the single slot role lead.
  // The keyword backdrop adds a backdrop layer before each keyword layer.
  Json config = parse(R"({"stack_group": {"size": 2}, "slot_roles": ["lead"],
    "positions": [{"x": 0.5, "y_offset": 0.0, "align": "center"}],
    "background_box": {}, "accent_marker": {"enabled_variants": ["impact"]},
    "underline_sweep": {"enabled_variants": ["impact"]}, "emphasis_badge": {"enabled_variants": ["impact"]},
    "accent_text": {"enabled_variants": ["impact"]},
    "keyword_layer": {"enabled_variants": ["impact"], "backdrop": {"enabled": true}}})");
  for (auto& [key, value] : extra.items()) config[key] = value;
  return config;
}

TEST(LayersForText, OrderUnderAStackGroupTemplate) {
  const Json effect = impact({"simple", "Truth"});
  const Json layers = scenes::layers_for_text(cue(), text_layer(), STYLE, effect, full_template());
  // The order is box, marker, sweep and badge before the text, then the text, the accent text, and
  // a backdrop plus keyword pair per term. The keyword layers cover both terms, while the accent
  // text keeps only the first.
  EXPECT_EQ(ids(layers), (std::vector<std::string>{"cue_7_background", "cue_7_accent", "cue_7_sweep", "cue_7_badge",
                                                   "cue_7_text", "cue_7_accent_text_0", "cue_7_keyword_0_backdrop",
                                                   "cue_7_keyword_0", "cue_7_keyword_1_backdrop", "cue_7_keyword_1"}));
  // The text layer passes through unchanged.
  EXPECT_EQ(layers[4], text_layer());

  // A deferred badge follows the accent text layers and takes the first one as its target.
  const Json deferred = scenes::layers_for_text(
      cue(), text_layer(), STYLE, effect,
      full_template(parse(R"({"emphasis_badge": {"enabled_variants": ["impact"], "target_layer_type": "accent_text"}})")));
  // When deferred, the badge moves to just after the accent text and takes its id, its
  // template_accent role (the accent has no slot_role) and its position.
  EXPECT_EQ(ids(deferred), (std::vector<std::string>{"cue_7_background", "cue_7_accent", "cue_7_sweep", "cue_7_text",
                                                     "cue_7_accent_text_0", "cue_7_badge", "cue_7_keyword_0_backdrop",
                                                     "cue_7_keyword_0", "cue_7_keyword_1_backdrop", "cue_7_keyword_1"}));
  EXPECT_EQ(deferred[5]["target_layer_id"], "cue_7_accent_text_0");
  EXPECT_EQ(deferred[5]["target_slot_role"], "template_accent");
  EXPECT_EQ(deferred[5]["position"], deferred[4]["position"]);

  // Without an accent text layer the deferred badge falls back to the text layer but keeps its place.
  const Json fallback = scenes::layers_for_text(
      cue(), text_layer(), STYLE, effect,
      full_template(parse(R"({"emphasis_badge": {"enabled_variants": ["impact"], "target_layer_type": "accent_text"},
                              "accent_text": {}})")));
  // An accent_text block with no enabled variants produces no accent layer, so the deferred badge
  // targets the text and sits right after it.
  EXPECT_EQ(ids(fallback)[4], "cue_7_badge");
  EXPECT_EQ(fallback[4]["target_layer_id"], "cue_7_text");
}

TEST(LayersForText, GatesOfTheBackgroundBox) {
  const auto first = [](const Json& box, const Json& effect, Json line = text_layer()) {
    return scenes::layers_for_text(cue(), line, STYLE, effect, full_template(Json{{"background_box", box}}))[0]["id"];
  };
  const Json calm = {{"variant", "calm"}};
  // false, null and 0 each disable the box.
  for (const Json& off : {Json(false), Json(nullptr), Json(0)}) {
    EXPECT_EQ(first(Json{{"enabled", off}}, calm), "cue_7_text") << off;
  }
  // An empty block draws the box for any variant, calm included. disabled_variants removes it only
  // for the listed variant, which leaves the marker first.
  EXPECT_EQ(first(Json::object(), calm), "cue_7_background");
  EXPECT_EQ(first(parse(R"({"disabled_variants": ["impact"]})"), impact(Json::array())), "cue_7_accent");
  EXPECT_EQ(first(parse(R"({"disabled_variants": ["impact"]})"), calm), "cue_7_background");
  // A text layer counts as visible only above opacity 0.001, and a non-numeric opacity or a
  // non-object style also counts as visible. An invisible text gets no box.
  for (const auto& [opacity, visible] : {std::pair{Json(0.0), false}, std::pair{Json(0.001), false},
                                         std::pair{Json(0.0011), true}, std::pair{Json("dim"), true}}) {
    const Json line = text_layer({{"style", {{"opacity", opacity}}}});
    EXPECT_EQ(first(Json::object(), calm, line) == "cue_7_background", visible) << opacity;
    EXPECT_EQ(scenes::layer_visible(line), visible);
  }
  EXPECT_TRUE(scenes::layer_visible(text_layer({{"style", "bold"}})));
  // A null effect has the empty variant: only the box, which needs no variant.
  EXPECT_EQ(ids(scenes::layers_for_text(cue(), text_layer(), STYLE, nullptr, full_template())),
            (std::vector<std::string>{"cue_7_background", "cue_7_text"}));
}

TEST(LayersForText, PlainTemplatesAndFrameworkEffects) {
  const Json plain = full_template();
  Json no_stack = plain;
  no_stack.erase("stack_group");
  // Without a stack_group no template block applies, so only the text remains.
  EXPECT_EQ(ids(scenes::layers_for_text(cue(), text_layer(), STYLE, impact({"Truth"}), no_stack)),
            (std::vector<std::string>{"cue_7_text"}));
  // Naming underline_sweep as the effect_id adds a sweep after the text, even without a stack
  // group.
  const Json sweep = {{"effect_id", "underline_sweep"}, {"variant", "impact"}, {"highlight_terms", {"Truth"}}};
  EXPECT_EQ(ids(scenes::layers_for_text(cue(), text_layer(), STYLE, sweep, no_stack)),
            (std::vector<std::string>{"cue_7_text", "cue_7_sweep"}));
  // Under a stack-group template that also enables the variant, the template's sweep is the only one.
  const Json both = scenes::layers_for_text(cue(), text_layer(), STYLE, sweep, plain);
  // Under a stack group, the template's sweep, placed before the text, stands in for the effect's
  // own sweep.
  const auto all = ids(both);
  EXPECT_EQ(std::count(all.begin(), all.end(), std::string("cue_7_sweep")), 1);
  const auto sweep_at = std::find(all.begin(), all.end(), std::string("cue_7_sweep"));
  EXPECT_LT(sweep_at, std::find(all.begin(), all.end(), std::string("cue_7_text")));

  Json with_hold = no_stack;
  // A framework_keyword_layer listing keyword_hold adds a framework keyword layer after the text;
  // without that block, the effect adds nothing.
  with_hold["framework_keyword_layer"] = parse(R"({"enabled_effects": ["keyword_hold"]})");
  const Json hold = {{"effect_id", "keyword_hold"}, {"highlight_terms", {"simple"}}};
  EXPECT_EQ(ids(scenes::layers_for_text(cue(), text_layer(), STYLE, hold, with_hold)),
            (std::vector<std::string>{"cue_7_text", "cue_7_framework_keyword_0"}));
  EXPECT_EQ(ids(scenes::layers_for_text(cue(), text_layer(), STYLE, hold, no_stack)),
            (std::vector<std::string>{"cue_7_text"}));
}

}  // namespace

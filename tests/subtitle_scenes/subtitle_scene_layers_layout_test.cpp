/*
 * Checks, through Google Test, the layout passes that run on JSON subtitle-scene layers in a
 * 1080x1920 frame: raising stage keywords above subtitle lines, copying a text layer's position
 * onto its followers, reading safe bottom limits, and fitting, separating and compressing text so
 * it stays inside the safe area. Followers point at a text layer through target_layer_id or
 * cue_index, and text_layer and shared_scene build them that way. The later tests pin the order of
 * steps inside apply_scene_layout_safety, such as fitting a line before syncing its followers and
 * fitting a keyword after that. The pixel numbers rest on a 64.8 px (0.06) side margin, a line
 * height of 1.22 times the size, and a half width of 27.84 px for "ab" at 48 px.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_scene_layers.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
namespace scenes = tavirel_api::subtitle_scenes;

Json parse(std::string_view text) { return Json::parse(text); }

constexpr double W = 1080;
constexpr double H = 1920;
// Vertical gap that the spreading tests expect between stacked lines: 0.012 of the frame height.
const double GAP = 0.012 * H;  // 23.04 px

// Builds a subtitle text layer for cue 1 with an empty layout_safety, centre align and a 48 px
// style unless one is given. Tests then erase or overwrite single keys to reach an edge case.
Json text_layer(std::string id, Json position, std::string text = "ab", Json style = parse(R"({"size_px": 48})")) {
  Json layer = Json::object();
  layer["id"] = std::move(id);
  layer["type"] = "text";
  layer["role"] = "subtitle";
  layer["cue_index"] = 1;
  layer["text"] = std::move(text);
  layer["position"] = std::move(position);
  layer["layout_safety"] = Json::object();
  layer["align"] = "center";
  layer["style"] = std::move(style);
  return layer;
}

// Repeats one wide Han character, which the fit tests treat as one font size wide, so 10 at 300 px
// plus 4 px of stroke on each side gives 3008 px.
std::string cjk(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "字";
  return out;
}

double y_of(const Json& layer) { return layer["position"]["y"].get<double>(); }
double x_of(const Json& layer) { return layer["position"]["x"].get<double>(); }

TEST(StageKeywordConstraints, KeepsStageKeywordsAboveTheLines) {
  const auto keyword = [](Json y, Json gap, const char* mode = "stage", const char* strategy = "above_text_layers") {
    // The x and the left align are fixed so the loop can check that they survive. The y and
    // min_gap_y keys are written only when not null, which lets the missing-key cases be built.
    Json layer = {{"type", "keyword_text"}, {"position_mode", mode}, {"position", {{"x", 0.4}, {"align", "left"}}}};
    if (!y.is_null()) layer["position"]["y"] = y;
    layer["layout_constraints"] = {{"strategy", strategy}};
    if (!gap.is_null()) layer["layout_constraints"]["min_gap_y"] = gap;
    return layer;
  };
  const auto run = [](Json layers) {
    scenes::apply_stage_keyword_layout_constraints(layers);
    return layers;
  };
  const Json lines = Json::array({text_layer("a", {{"y", 0.75}}), text_layer("b", {{"y", 0.85}})});
  struct Case {
    Json y;
    Json gap;
    double expected;
  };
  // The lines sit at 0.75 and 0.85, so the top line at 0.75 sets the limit. y 0.7 with gap 0.25
  // drops to 0.5, and a y already at or under the limit stays. A missing or non-numeric gap counts
  // as no gap, so 0.8 falls to 0.75. A keyword with no y is given the limit, 0.75 - 0.2 = 0.55.
  const Case cases[] = {{0.7, 0.25, 0.5}, {0.5, 0.25, 0.5}, {0.4, 0.25, 0.4}, {0.7, nullptr, 0.7},
                        {0.8, nullptr, 0.75}, {0.8, "far", 0.75}, {nullptr, 0.2, 0.55}};
  for (const auto& c : cases) {
    Json layers = lines;
    layers.push_back(keyword(c.y, c.gap));
    const Json result = run(layers);
    EXPECT_NEAR(y_of(result[2]), c.expected, 1e-12) << c.y << c.gap;
    EXPECT_EQ(result[2]["position"]["x"], 0.4);
    EXPECT_EQ(result[2]["position"]["align"], "left");
  }
  // The clamp can move a keyword down to the safe top.
  const Json high_line = Json::array({text_layer("a", {{"y", 0.25}}), keyword(0.3, 0.25), keyword(0.05, 0.25)});
  // A line at 0.25 with gap 0.25 gives a limit of 0, which is raised to the safe top 0.08. The
  // keyword at 0.05 is raised to that same top.
  const Json clamped = run(high_line);
  EXPECT_EQ(y_of(clamped[1]), 0.08);
  EXPECT_EQ(y_of(clamped[2]), 0.08);
  // Not stage, another strategy, no mode, or no subtitle line: nothing moves.
  Json untouched = lines;
  untouched.push_back(keyword(0.9, 0.25, "target_offset"));
  untouched.push_back(keyword(0.9, 0.25, "stage", "below"));
  untouched.push_back(keyword(0.9, 0.25, ""));
  EXPECT_EQ(run(untouched), untouched);
  // This text layer's position is a string, so it gives no line y and the keyword at 0.9 stays
  // where it is.
  const Json no_lines = Json::array({keyword(0.9, 0.25), text_layer("t", "middle")});
  EXPECT_EQ(run(no_lines), no_lines);
}

TEST(StageKeywordConstraints, PlateStaysWhereItWas) {
  Json layers = Json::array({text_layer("a", {{"y", 0.7}})});
  const Json position = {{"x", 0.5}, {"y", 0.69}};
  layers.push_back({{"type", "keyword_backdrop"}, {"position_mode", "stage"}, {"position", position}});
  layers.push_back({{"type", "keyword_text"},
                    {"position_mode", "stage"},
                    {"position", position},
                    {"layout_constraints", {{"strategy", "above_text_layers"}, {"min_gap_y", 0.1}}}});
  // The keyword and the plate start on one position. Only the keyword_text drops, to 0.7 - 0.1 =
  // 0.6, while the stage keyword_backdrop keeps its old object.
  scenes::apply_stage_keyword_layout_constraints(layers);
  EXPECT_NEAR(y_of(layers[2]), 0.6, 1e-12);
  EXPECT_EQ(layers[1]["position"], position);
}

TEST(FollowerSync, FollowersTakeCopiesOfTheirTextLayer) {
  Json layers = parse(R"([
    {"id": "t1", "type": "text", "role": "subtitle", "cue_index": 3, "position": {"x": 0.3, "y": 0.5}, "align": "left"},
    {"id": "t2", "type": "text", "role": "subtitle", "cue_index": 4, "position": {"x": 0.7, "y": 0.6}},
    {"id": "box", "type": "background_box", "target_layer_id": "t1", "position": {}, "align": "center"},
    {"id": "plate", "type": "keyword_backdrop", "target_layer_id": "k", "cue_index": 3, "position": {}},
    {"id": "stage_plate", "type": "keyword_backdrop", "target_layer_id": "k", "cue_index": 3,
     "position_mode": "stage", "position": {"x": 0.1}},
    {"id": "badge", "type": "emphasis_badge", "target_layer_id": "t2", "position_mode": "target_offset",
     "position": {}, "align": "right"},
    {"id": "bare", "type": "accent_marker", "target_layer_id": "t2", "position": {}},
    {"id": "lost", "type": "accent_marker", "target_layer_id": "zz", "cue_index": "three", "position": {"x": 0.9}},
    {"id": "k", "type": "keyword_text", "target_layer_id": "t1", "position": {"x": 0.2}},
    {"id": "a", "type": "accent_text", "target_layer_id": "t1", "position": {"x": 0.2}}
  ])");
  const Json before = layers;
  // The second argument lists the indices of the text layers to follow. Followers copy the
  // position and align of the layer they resolve to.
  scenes::sync_following_layers_to_text(layers, {0, 1});
  EXPECT_EQ(layers[2]["position"], before[0]["position"]);
  EXPECT_EQ(layers[2]["align"], "left");
  EXPECT_EQ(layers[3]["position"], before[0]["position"]);  // found through its cue index
  EXPECT_EQ(layers[3]["align"], "left");
  // A stage-mode plate is left as it was, even though its cue index would resolve to t1.
  EXPECT_EQ(layers[4], before[4]);
  EXPECT_EQ(layers[5]["position"], before[1]["position"]);
  EXPECT_EQ(layers[5]["align"], "right");  // the target has no align: the badge keeps its own
  // The bare marker had no align and its target t2 has none, so it ends with centre.
  EXPECT_EQ(layers[6]["align"], "center");
  // An unknown target with a non-numeric cue index is not rewritten by this call, and neither are
  // the keyword_text and accent_text layers.
  for (std::size_t i : {7u, 8u, 9u}) EXPECT_EQ(layers[i], before[i]) << i;
}

TEST(LayoutHelpers, BottomLimits) {
  // The layout_safety bottom is kept within 0.08 to 0.92: 0.99 becomes 0.92, 0.01 becomes 0.08,
  // and a string or null falls back to 0.92.
  const std::pair<Json, double> bottoms[] = {{0.5, 0.5}, {0.99, 0.92}, {0.01, 0.08}, {"abc", 0.92}, {nullptr, 0.92}};
  for (const auto& [bottom, limit] : bottoms) {
    EXPECT_EQ(scenes::layer_safe_bottom(Json{{"layout_safety", {{"bottom", bottom}}}}), limit) << bottom;
  }
  // A layout_safety that is not an object also yields the 0.92 default.
  EXPECT_EQ(scenes::layer_safe_bottom(Json{{"layout_safety", "low"}}), 0.92);
  // layer_center_bottom takes position y capped at 0.92, or 0.92 when y is missing.
  EXPECT_EQ(scenes::layer_center_bottom(Json{{"position", {{"y", 0.7}}}}), 0.7);
  EXPECT_EQ(scenes::layer_center_bottom(Json{{"position", {{"y", 0.95}}}}), 0.92);
  EXPECT_EQ(scenes::layer_center_bottom(Json{{"position", Json::object()}}), 0.92);
}

TEST(LayoutSafety, FitShrinksAndShifts) {
  // Already inside: nothing is written.
  Json inside = Json::array({text_layer("t", {{"x", 0.5}, {"y", 0.5}, {"align", "center"}})});
  const Json kept = inside;
  // A layer already inside the safe area is not rewritten, so no default keys get added.
  scenes::apply_scene_layout_safety(inside, W, H);
  EXPECT_EQ(inside, kept);

  // Twice the safe width: half the size and stroke.
  Json wide = text_layer("t", {{"x", 0.5}, {"y", 0.5}}, cjk(38), parse(R"({"size_px": 48, "stroke_width_px": 4})"));
  // Width is 38 x 48 + 2 x 4 = 1832 px against 950.4 px, a scale of about 0.519, so the size of
  // 24.9 and the stroke of 2.07 both truncate.
  scenes::fit_text_layer_inside_safe_area(wide, W, H);
  EXPECT_EQ(wide["style"], parse(R"({"size_px": 24, "stroke_width_px": 2})"));
  EXPECT_EQ(wide["position"], parse(R"({"x": 0.5, "y": 0.5})"));
  // Ten Han characters at 300 px with stroke 4: 3008 px against 950.4 px gives the scale
  // 0.31596, so 94 px (94.79 truncated) and stroke 1 (1.26 truncated).
  Json huge = text_layer("t", {{"x", 0.5}, {"y", 0.5}}, cjk(10), parse(R"({"size_px": 300, "stroke_width_px": 4})"));
  scenes::fit_text_layer_inside_safe_area(huge, W, H);
  EXPECT_EQ(huge["style"], parse(R"({"size_px": 94, "stroke_width_px": 1})"));
  // 39 x 48 = 1872 px gives a scale of about 0.508, so the size becomes 24. A style with no stroke
  // gets stroke_width_px 0 written.
  Json unstroked = text_layer("t", {{"x", 0.5}, {"y", 0.5}}, cjk(39));
  scenes::fit_text_layer_inside_safe_area(unstroked, W, H);
  EXPECT_EQ(unstroked["style"], parse(R"({"size_px": 24, "stroke_width_px": 0})"));

  // A horizontal shift writes y too, and the layer's align.
  Json left = text_layer("t", {{"x", 0.05}}, "ab");
  left.erase("align");
  // The left edge is 0.05 x 1080 - 27.84 = 26.16 px, under 64.8, so x moves until that edge
  // reaches 64.8 px. The missing y is written as the default 0.66.
  scenes::fit_text_layer_inside_safe_area(left, W, H);
  EXPECT_NEAR(x_of(left) * W - 27.84, 64.8, 1e-9);
  EXPECT_EQ(left["position"]["y"], 0.66);
  EXPECT_EQ(left["align"], "center");
  Json right = text_layer("t", {{"x", 0.99}, {"y", 0.5}, {"align", "right"}}, "ab");
  // A right-aligned layer is placed by its right edge, so x 0.99 moves to 1 - 0.06 = 0.94.
  scenes::fit_text_layer_inside_safe_area(right, W, H);
  EXPECT_NEAR(x_of(right), 0.94, 1e-12);
  EXPECT_EQ(right["align"], "right");
  // A layer with its own bottom limit moves up to it.
  Json low = text_layer("t", {{"x", 0.5}, {"y", 0.7}}, "ab");
  low["layout_safety"] = {{"bottom", 0.6}};
  // Half the line height is 48 x 1.22 / 2 = 29.28 px, so y rises until the box bottom meets 0.6 x
  // 1920 = 1152 px.
  scenes::fit_text_layer_inside_safe_area(low, W, H);
  EXPECT_NEAR(y_of(low) * H + 29.28, 0.6 * H, 1e-9);
  // No text: nothing changes.
  Json empty = text_layer("t", {{"x", 0.01}}, "");
  const Json empty_before = empty;
  scenes::fit_text_layer_inside_safe_area(empty, W, H);
  EXPECT_EQ(empty, empty_before);
}

TEST(LayoutSafety, EqualLinesAreCompressedAndSpread) {
  Json layers = Json::array({text_layer("first", {{"x", 0.5}, {"y", 0.5}}), text_layer("second", {{"x", 0.5}, {"y", 0.5}})});
  layers[1].erase("align");
  // The two lines on one spot overlap. Compression scales 48 by 0.9 to 43.2 and truncates it to
  // 43. It then stacks the lines one 43 x 1.22 = 52.46 px line plus the 23.04 px gap apart, and
  // the line with no align gets centre.
  scenes::apply_scene_layout_safety(layers, W, H);
  EXPECT_EQ(layers[0]["style"]["size_px"], 43);
  EXPECT_EQ(layers[1]["style"]["size_px"], 43);
  const double h = 43 * 1.22;
  EXPECT_NEAR(y_of(layers[1]), 0.5, 1e-12);  // the lowest box bottom stays where it was
  EXPECT_NEAR((y_of(layers[1]) - y_of(layers[0])) * H, h + GAP, 1e-9);
  EXPECT_EQ(layers[1]["align"], "center");
}

TEST(LayoutSafety, SeparationMovesOnlyALineWithoutY) {
  Json layers = Json::array({text_layer("upper", {{"x", 0.5}, {"y", 0.655}}), text_layer("lower", {{"x", 0.5}})});
  scenes::apply_scene_layout_safety(layers, W, H);
  EXPECT_EQ(y_of(layers[0]), 0.655);
  // The upper line has a y, so it stays. The lower one has no y and starts at the default 0.66
  // (top 1237.92 px). It is pushed down by 1286.88 + 23.04 - 1237.92 = 72 px, to y 0.6975, with no
  // change of size.
  EXPECT_NEAR(y_of(layers[1]), 0.66 + (0.655 * H + 29.28 + GAP - (0.66 * H - 29.28)) / H, 1e-12);
  EXPECT_EQ(layers[1]["style"]["size_px"], 48);
}

TEST(LayoutSafety, PartialOverlapGoesToTheCompression) {
  // Half a line apart vertically: the separation skips the pair, the compression spreads it.
  const double half = 0.5 * 48 * 1.22 / H;
  Json layers = Json::array({text_layer("a", {{"x", 0.5}, {"y", 0.5}}), text_layer("b", {{"x", 0.5}, {"y", 0.5 + half}})});
  // Offset by half a line (29.28 px), the boxes still overlap. The pair ends at size 43, one line
  // plus the gap apart, as in the equal case.
  scenes::apply_scene_layout_safety(layers, W, H);
  EXPECT_EQ(layers[0]["style"]["size_px"], 43);
  EXPECT_NEAR((y_of(layers[1]) - y_of(layers[0])) * H, 43 * 1.22 + GAP, 1e-9);
}

TEST(LayoutSafety, CompressionLimits) {
  // A bottom limit leaving no room: every attempt overlaps again, sizes 43, 38, 34, 30.
  Json cramped = Json::array({text_layer("a", {{"y", 0.09}}), text_layer("b", {{"y", 0.09}})});
  for (Json& layer : cramped) layer["layout_safety"] = {{"bottom", 0.1}};
  // Each step multiplies by 0.9 and truncates: 48, 43, 38, 34, 30. With the bottom at 0.1 the
  // stack never fits, and the size stops at 30.
  scenes::apply_scene_layout_safety(cramped, W, H);
  EXPECT_EQ(cramped[0]["style"]["size_px"], 30);
  EXPECT_EQ(cramped[1]["style"]["size_px"], 30);
  // Small overlapping lines grow to the compression's least size.
  Json small = Json::array({text_layer("a", {{"y", 0.5}}, "ab", parse(R"({"size_px": 14})")),
                            text_layer("b", {{"y", 0.5}}, "ab", parse(R"({"size_px": 14})"))});
  // Overlapping lines at 14 px are raised to 18 px instead of being shrunk.
  scenes::apply_scene_layout_safety(small, W, H);
  EXPECT_EQ(small[0]["style"]["size_px"], 18);
}

TEST(LayoutSafety, BottomAnchoredLinesGetTheirSlotCentre) {
  Json layers = Json::array({text_layer("a", {{"x", 0.5}, {"y", 0.5}, {"vertical_anchor", "bottom"}}),
                             text_layer("b", {{"x", 0.5}, {"y", 0.5}, {"vertical_anchor", "bottom"}})});
  // With a bottom vertical_anchor, y 0.5 is the lower edge and the written y is the slot centre.
  // The lower line lands at 960 - 26.23 = 933.77 px, and the upper one 52.46 + 23.04 px above it.
  scenes::apply_scene_layout_safety(layers, W, H);
  const double h = 43 * 1.22;
  // Slot centres of a stack whose lower edge is the lowest bottom (y 0.5, the anchor's edge).
  EXPECT_NEAR(y_of(layers[1]) * H, 0.5 * H - h / 2, 1e-9);
  EXPECT_NEAR(y_of(layers[0]) * H, 0.5 * H - h / 2 - h - GAP, 1e-9);
}

TEST(LayoutSafety, FloatingLayersOnly) {
  Json layers = parse(R"([{"id": "k", "type": "keyword_text", "text": "abcdefghij", "position": {"x": 0.01},
                           "style": {"size_px": 64}},
                          {"id": "box", "type": "background_box", "position": {"x": 0.01}}])");
  // Only the keyword_text is fitted. Its half width at 64 px is 185.6 px, so x 0.01 moves right,
  // while the background_box keeps its x.
  scenes::apply_scene_layout_safety(layers, W, H);
  EXPECT_GT(x_of(layers[0]), 0.01);
  EXPECT_EQ(layers[1]["position"]["x"], 0.01);
}

// One line with its followers, built from one position as the layer builders build them.
Json shared_scene(const Json& text_position, const Json& keyword_position_mode = "target_offset") {
  // Layers come in the order box, line, keyword plate, keyword. The box and both keyword layers
  // copy text_position, and the plate targets the keyword rather than the line.
  Json text = text_layer("cue_1_text", text_position, "ab");
  Json layers = Json::array();
  layers.push_back({{"id", "cue_1_background"}, {"type", "background_box"}, {"target_layer_id", "cue_1_text"},
                    {"position", text_position}, {"align", "center"}});
  layers.push_back(text);
  Json keyword = {{"id", "cue_1_keyword_0"},     {"type", "keyword_text"},
                  {"target_layer_id", "cue_1_text"}, {"cue_index", 1},
                  {"text", "abcdefghij"},         {"position_mode", keyword_position_mode},
                  {"position", text_position},    {"align", "center"},
                  {"style", {{"size_px", 64}}}};
  layers.push_back({{"id", "cue_1_keyword_0_backdrop"}, {"type", "keyword_backdrop"},
                    {"target_layer_id", "cue_1_keyword_0"}, {"cue_index", 1},
                    {"position_mode", keyword_position_mode}, {"position", text_position}, {"align", "center"}});
  layers.push_back(keyword);
  return layers;
}

TEST(LayoutSafety, KeywordFitLeavesTheLineItShares) {
  // The keyword overflows on the left and shares the line's position: fitting it moves the
  // keyword alone; the line stays with its synced box and plate.
  Json layers = shared_scene(parse(R"({"x": 0.2, "y": 0.5, "align": "center"})"));
  scenes::apply_scene_layout_safety(layers, W, H);
  // The keyword's left edge is 216 - 185.6 = 30.4 px, so it moves 34.4 px right, to x of about
  // 0.2319. The line's edge at 188.16 px needs no move.
  const double moved_x = 0.2 + (64.8 - (0.2 * W - 185.6)) / W;
  EXPECT_NEAR(x_of(layers[3]), moved_x, 1e-12);
  for (const int i : {0, 1, 2}) EXPECT_EQ(layers[i]["position"]["x"], 0.2) << i;
}

TEST(LayoutSafety, LineFitMovesItsKeywordBeforeTheSync) {
  Json layers = shared_scene(parse(R"({"x": 0.02, "y": 0.5, "align": "center"})"));
  scenes::apply_scene_layout_safety(layers, W, H);
  // The line at x 0.02 fits to 92.64 / 1080, about 0.0858. The keyword still shares the old
  // position, so it is first carried along with the line. It is then fitted alone so its left edge
  // meets 64.8 px, which is (64.8 + 185.6) / 1080, about 0.2319.
  const double line_x = (64.8 + 27.84) / W;
  EXPECT_NEAR(x_of(layers[0]), line_x, 1e-12);  // synced
  // The keyword moved with the line, then its own fit moved it alone.
  const double keyword_x = line_x + (64.8 - (line_x * W - 185.6)) / W;
  EXPECT_NEAR(x_of(layers[3]), keyword_x, 1e-12);
  EXPECT_NEAR(x_of(layers[1]), line_x, 1e-12);
}

TEST(LayoutSafety, ReplacedLinePositionNoLongerShared) {
  // The scene planner gave the line a new position (a recipe slot): the keyword keeps the old one.
  Json layers = shared_scene(parse(R"({"x": 0.5, "y": 0.5, "align": "center"})"));
  // Once the line's position is replaced, the keyword no longer shares it and is not carried. Only
  // the line is fitted, and its box is synced to the new value.
  layers[1]["position"] = parse(R"({"x": 0.02, "y": 0.6, "align": "center"})");
  scenes::apply_scene_layout_safety(layers, W, H);
  EXPECT_EQ(layers[3]["position"], parse(R"({"x": 0.5, "y": 0.5, "align": "center"})"));
  EXPECT_NEAR(x_of(layers[1]), (64.8 + 27.84) / W, 1e-12);
  EXPECT_EQ(layers[0]["position"], layers[1]["position"]);
}

TEST(LayoutSafety, StageKeywordCarriesItsPlate) {
  Json layers = shared_scene(parse(R"({"x": 0.5, "y": 0.5, "align": "center"})"), "stage");
  const Json stage = parse(R"({"x": 0.2, "y": 0.3, "align": "center"})");
  layers[2]["position"] = stage;
  layers[3]["position"] = stage;
  // The stage plate ends on the fitted stage keyword's position. The line is already inside the
  // safe area, so it stays at 0.5.
  scenes::apply_scene_layout_safety(layers, W, H);
  EXPECT_GT(x_of(layers[3]), 0.2);
  EXPECT_EQ(layers[2]["position"], layers[3]["position"]);  // the stage plate is never synced
  EXPECT_EQ(layers[1]["position"], parse(R"({"x": 0.5, "y": 0.5, "align": "center"})"));
}

TEST(LayoutSafety, DeferredBadgeMovesWithItsAccentText) {
  const Json accent_position = parse(R"({"x": 0.02, "y": 0.4, "align": "center"})");
  Json layers = Json::array({text_layer("cue_1_text", parse(R"({"x": 0.5, "y": 0.6})"))});
  layers.push_back({{"id", "cue_1_accent_text_0"}, {"type", "accent_text"}, {"target_layer_id", "cue_1_text"},
                    {"cue_index", 1}, {"text", "ab"}, {"position", accent_position}, {"align", "center"},
                    {"style", {{"size_px", 48}}}});
  layers.push_back({{"id", "cue_1_badge"}, {"type", "emphasis_badge"}, {"target_layer_id", "cue_1_accent_text_0"},
                    {"position_mode", "target_offset"}, {"position", accent_position}, {"align", "center"}});
  // The badge targets the accent text, not the line, so it ends on the accent text's fitted
  // position, x = 92.64 / 1080.
  scenes::apply_scene_layout_safety(layers, W, H);
  EXPECT_NEAR(x_of(layers[1]), (64.8 + 27.84) / W, 1e-12);
  EXPECT_EQ(layers[2]["position"], layers[1]["position"]);
}

}  // namespace

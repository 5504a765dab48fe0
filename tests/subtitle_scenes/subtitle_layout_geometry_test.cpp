/*
 * Pins down the text-measuring and box-geometry helpers used to lay out subtitle scenes, case by
 * case, with exact expected numbers. Character weights feed estimate_text_width, which in turn
 * feeds estimate_text_layer_box. safe_bounds, box_inside and boxes_overlap are checked against
 * hand-traced boxes, and the layer_values helpers against their rounding and key-lookup rules. The
 * width and box expectations are built from the weights 0.58, 0.28 and 1.0 and a height factor of
 * 1.22, so changing any of these moves many expected values at once.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tavirel_api/subtitle_scenes/subtitle_layout_geometry.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

namespace {

using tavirel_api::Json;
namespace scenes = tavirel_api::subtitle_scenes;
using scenes::Box;

// Asserts presence first, so an empty optional stops the test before it is dereferenced. Each edge
// is compared within 1e-9 because the expected values are products of fractional weights.
void expect_box(const std::optional<Box>& box, Box expected) {
  ASSERT_TRUE(box.has_value());
  EXPECT_NEAR(box->left, expected.left, 1e-9);
  EXPECT_NEAR(box->top, expected.top, 1e-9);
  EXPECT_NEAR(box->right, expected.right, 1e-9);
  EXPECT_NEAR(box->bottom, expected.bottom, 1e-9);
}

TEST(WeightedTextUnits, CharacterWeights) {
  // The weights follow from these cases: an ASCII letter or symbol is 0.58; any whitespace (tab,
  // newline, ideographic space, no-break space, line separator) is 0.28; a CJK or accented
  // character is 1.0. So 你好 ab is 1.0 + 1.0 + 0.28 + 0.58 + 0.58 = 3.44.
  const std::pair<std::string, double> cases[] = {
      {"", 0.0},          {"ab", 1.16},         {"a b", 1.44},   {"字", 1.0},    {"\t", 0.28},
      {"\n", 0.28},       {"\u3000", 0.28},     {"\u00a0", 0.28}, {"\u00e9", 1.0}, {"~", 0.58},
      {"你好 ab", 3.44},  {"\u2028\u205f", 0.56},
  };
  for (const auto& [text, units] : cases) EXPECT_NEAR(scenes::weighted_text_units(text), units, 1e-12) << text;
}

TEST(EstimateTextWidth, SpansMeasureTheirOwnRanges) {
  const Json style = {{"fill", "#FFF"}};
  struct Case {
    Json spans;
    double width;
  };
  // The text is ten letters at size 10, so the whole text measures 10 × 0.58 × 10 = 58. Valid
  // spans replace that with the sum of their own ranges, and a negative start clips to 0. A
  // font_scale of 0 measures at 0.1. When no span contributes, because all are malformed or empty,
  // the whole text is measured.
  const Case cases[] = {
      {Json::array(), 10 * 0.58 * 10},
      {Json::array({{{"range", {0, 2}}}}), 2 * 0.58 * 10},
      {Json::array({{{"range", {0, 2}}}, {{"range", {0, 2}}}}), 4 * 0.58 * 10},  // counted twice
      {Json::array({{{"range", {-3, 2}}}}), 2 * 0.58 * 10},
      {Json::array({{{"range", {5, 2}}}}), 10 * 0.58 * 10},  // adds nothing: whole text instead
      {Json::array({{{"range", {0, 2}}, {"style", {{"font_scale", 1.5}}}}}), 2 * 0.58 * 10 * 1.5},
      {Json::array({{{"range", {0, 2}}, {"style", {{"font_scale", 0}}}}}), 2 * 0.58 * 10 * 0.1},
      {Json::array({{{"range", {"1", 3.9}}}}), 2 * 0.58 * 10},
      {Json::array({"x", {{"range", {0}}}, {{"range", {"a", 2}}}}), 10 * 0.58 * 10},  // all skipped
      {Json::array({{{"range", {8, 40}}}}), 2 * 0.58 * 10},  // clipped to the text
  };
  for (const auto& c : cases) {
    const Json layer = {{"text", "abcdefghij"}, {"spans", c.spans}};
    EXPECT_NEAR(scenes::estimate_text_width(layer, 10.0), c.width, 1e-9) << c.spans.dump();
  }
}

TEST(EstimateTextLayerBox, PlacesByAlignAndAnchor) {
  const double w = 1080, h = 1920;
  Json layer = {{"text", "ab"}, {"style", {{"size_px", 40}}}};
  // Two letters at size 40 are 2 × 0.58 × 40 = 46.4 wide, and the box is 40 × 1.22 = 48.8 tall.
  EXPECT_NEAR(scenes::estimate_text_width(layer, 40), 46.4, 1e-9);
  // With no position, the box is centred on x 540 and y 1267.2 (0.66 of 1920), giving 540 ± 23.2
  // and 1267.2 ± 24.4.
  expect_box(scenes::estimate_text_layer_box(layer, w, h), {516.8, 1242.8, 563.2, 1291.6});

  Json stroked = layer;
  stroked["style"]["stroke_width_px"] = 3;
  // A stroke width of 3 pushes every edge out by 3 pixels.
  expect_box(scenes::estimate_text_layer_box(stroked, w, h), {513.8, 1239.8, 566.2, 1294.6});

  Json bottom = layer;
  bottom["position"] = {{"vertical_anchor", "bottom"}};
  // A bottom anchor puts the box's bottom edge at the anchor point 1267.2 instead of centring the
  // box on it.
  expect_box(scenes::estimate_text_layer_box(bottom, w, h), {516.8, 1218.4, 563.2, 1267.2});
  Json top = layer;
  top["vertical_anchor"] = "top";  // only "bottom" changes the vertical placement
  expect_box(scenes::estimate_text_layer_box(top, w, h), {516.8, 1242.8, 563.2, 1291.6});

  Json left = layer;
  left["position"] = {{"align", "left"}};
  left["align"] = "right";  // the position's align wins
  // Left align starts the box at x 540; right align ends it there.
  expect_box(scenes::estimate_text_layer_box(left, w, h), {540, 1242.8, 586.4, 1291.6});
  Json right = layer;
  right["align"] = "right";
  expect_box(scenes::estimate_text_layer_box(right, w, h), {493.6, 1242.8, 540, 1291.6});
  Json unknown = layer;
  unknown["position"] = {{"align", "Left"}, {"x", "0.25"}, {"y", 0.5}};
  // Align matching is case-sensitive, so Left centres the box. The string x 0.25 is read as the
  // number 0.25, giving 270 ± 23.2, and y 0.5 gives 960 ± 24.4.
  expect_box(scenes::estimate_text_layer_box(unknown, w, h), {246.8, 935.6, 293.2, 984.4});
}

TEST(EstimateTextLayerBox, SizesAndMissingText) {
  const double w = 1000, h = 1000;
  const struct {
    Json size;
    double used;
  } sizes[] = {{0, 1.0}, {-5, 1.0}, {0.5, 1.0}, {"abc", 48.0}, {nullptr, 48.0}, {"20", 20.0}};
  // Sizes below 1 become 1, a numeric string is read as its number, and other non-numbers use the
  // default 48. The box height is always size × 1.22.
  for (const auto& c : sizes) {
    const Json layer = {{"text", "a"}, {"style", {{"size_px", c.size}}}};
    const auto box = scenes::estimate_text_layer_box(layer, w, h);
    ASSERT_TRUE(box);
    EXPECT_NEAR(box->bottom - box->top, c.used * 1.22, 1e-9) << c.size.dump();
  }
  // Empty, missing or null text yields no box, but whitespace-only text still has width and gets
  // one.
  EXPECT_FALSE(scenes::estimate_text_layer_box(Json{{"text", ""}}, w, h));
  EXPECT_FALSE(scenes::estimate_text_layer_box(Json::object(), w, h));
  EXPECT_FALSE(scenes::estimate_text_layer_box(Json{{"text", nullptr}}, w, h));
  EXPECT_TRUE(scenes::estimate_text_layer_box(Json{{"text", "   "}}, w, h));
  // A number as text is measured in its text form.
  const auto number = scenes::estimate_text_layer_box(Json{{"text", 2024}, {"style", {{"size_px", 10}}}}, w, h);
  ASSERT_TRUE(number);
  EXPECT_NEAR(number->right - number->left, 4 * 0.58 * 10, 1e-9);
}

TEST(SafeBounds, AreaAndBottomLimit) {
  // The default safe area is inset 6% from each side, 8% from the top and 8% from the bottom: 0.06
  // × 1080 = 64.8, 0.08 × 1920 = 153.6, 0.94 × 1080 = 1015.2 and 0.92 × 1920 = 1766.4.
  const Box plain = scenes::safe_bounds(1080, 1920);
  EXPECT_NEAR(plain.left, 64.8, 1e-9);
  EXPECT_NEAR(plain.top, 153.6, 1e-9);
  EXPECT_NEAR(plain.right, 1015.2, 1e-9);
  EXPECT_NEAR(plain.bottom, 1766.4, 1e-9);
  // A bottom limit can only raise the bottom edge: 0.5 gives 960, 0.99 stays at the default
  // 1766.4, and 0.01 stops at the top edge 153.6.
  const std::pair<double, double> bottoms[] = {{0.5, 960.0}, {0.99, 1766.4}, {0.01, 153.6}};
  for (const auto& [bottom, pixels] : bottoms) {
    EXPECT_NEAR(scenes::safe_bounds(1080, 1920, nullptr, bottom).bottom, pixels, 1e-9) << bottom;
  }
  const Json odd_top = {{"left", 0.1}, {"right", 0.9}, {"top", "high"}, {"bottom", 0.8}};
  // A non-numeric top falls back to the default 0.08, while the numeric sides are used as given.
  const Box odd = scenes::safe_bounds(1000, 1000, odd_top);
  EXPECT_NEAR(odd.left, 100, 1e-9);
  EXPECT_NEAR(odd.top, 80, 1e-9);
  EXPECT_NEAR(odd.right, 900, 1e-9);
  EXPECT_NEAR(odd.bottom, 800, 1e-9);
  // A top below the area's own bottom limit: the bottom stays at that limit.
  const Box inverted = scenes::safe_bounds(100, 100, Json{{"top", 0.95}}, 0.5);
  // Here 92 is the default 0.92 share of the 100-pixel height.
  EXPECT_NEAR(inverted.bottom, 92, 1e-9);
}

TEST(BoxTests, InsideAndOverlap) {
  const Box bounds{0, 0, 100, 100};
  // The margin lets a box extend past the bounds by that many pixels. A negative margin demands an
  // inset instead, so a box 1 pixel in fails a −2 margin.
  EXPECT_TRUE(scenes::box_inside(bounds, bounds, 0));
  EXPECT_TRUE(scenes::box_inside({-2, 0, 100, 100}, bounds, 2));
  EXPECT_FALSE(scenes::box_inside({-2, 0, 100, 100}, bounds, 1));
  EXPECT_FALSE(scenes::box_inside({1, 1, 99, 99}, bounds, -2));

  // Touching edges share zero area and never count, even at a 0.0 threshold. A share exactly equal
  // to the threshold does count, as the 0.5 case shows.
  EXPECT_FALSE(scenes::boxes_overlap({0, 0, 10, 10}, {10, 0, 20, 10}, 0.0));  // edge only
  EXPECT_TRUE(scenes::boxes_overlap({100, 100, 110, 110}, {0, 0, 500, 500}, 1.0));
  // 5 x 10 of a 10 x 10 box: exactly half.
  EXPECT_TRUE(scenes::boxes_overlap({0, 0, 10, 10}, {5, 0, 15, 10}, 0.5));
  EXPECT_FALSE(scenes::boxes_overlap({0, 0, 10, 10}, {5, 0, 15, 10}, 0.51));
  // Degenerate boxes divide by the 1.0 floor.
  EXPECT_TRUE(scenes::boxes_overlap({0, 0, 0.5, 0.5}, {0, 0, 0.5, 0.5}, 0.25));
  // The shared area of 0.25 divided by the 1.0 floor gives exactly 0.25, so 0.25 passes and 0.26
  // fails.
  EXPECT_FALSE(scenes::boxes_overlap({0, 0, 0.5, 0.5}, {0, 0, 0.5, 0.5}, 0.26));
}

TEST(LayerValues, RoundingAndRequiredKeys) {
  namespace lv = scenes::layer_values;
  // rounded rounds halves to even (52.5 → 52, 53.5 → 54, −2.5 → −2), while integer_part truncates
  // toward zero. Both throw ScenePlanValueError on non-finite input.
  EXPECT_EQ(lv::rounded(52.5), 52);
  EXPECT_EQ(lv::rounded(53.5), 54);
  EXPECT_EQ(lv::rounded(-2.5), -2);
  EXPECT_EQ(lv::integer_part(-2.9), -2);
  EXPECT_THROW(lv::rounded(INFINITY), scenes::ScenePlanValueError);
  EXPECT_THROW(lv::integer_part(NAN), scenes::ScenePlanValueError);
  EXPECT_EQ(lv::required(Json{{"id", 1}}, "id"), 1);
  // required throws std::out_of_range, and its message names the missing key in quotes.
  try {
    lv::required(Json{{"x", 1}}, "id");
    FAIL();
  } catch (const std::out_of_range& error) {
    EXPECT_NE(std::string(error.what()).find("'id'"), std::string::npos);
  }
  // has_key is true even when the stored value is null, while is_set treats a stored 0 as unset.
  EXPECT_TRUE(lv::has_key(Json{{"a", nullptr}}, "a"));
  EXPECT_FALSE(lv::is_set(Json{{"a", 0}}, "a"));
}

}  // namespace

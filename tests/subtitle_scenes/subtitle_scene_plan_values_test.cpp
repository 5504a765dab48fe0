/*
 * Tests for the value readers used by the plan builder. float_value and int_value read loose JSON
 * such as text, booleans and numbers, falling back to a default when a value can't be read.
 * int_value throws on overflow, clamp_float limits values to the unit range, and the anchor
 * helpers move template coordinates onto a base. The strict readers name the offending field in
 * their errors, and safe_area_json hands out fixed values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

using tavirel_api::Json;
using namespace tavirel_api::subtitle_scenes;

namespace {

// Accepted forms: surrounding blanks including ideographic and no-break spaces, single underscores
// between digits, exponents, a bare leading or trailing dot, a plus sign, full-width and
// Arabic-Indic digits, and booleans as 1 and 0; "1e500" overflows to infinity rather than failing.
TEST(FloatValue, ReadsNumbersBooleansAndDecimalText) {
  const std::pair<Json, double> cases[] = {
      {Json(" 2.5 "), 2.5},
      {Json("\u3000-3\u00a0"), -3.0},
      {Json("1_000.5"), 1000.5},
      {Json("1e3"), 1000.0},
      {Json("1E-2"), 0.01},
      {Json(".5"), 0.5},
      {Json("5."), 5.0},
      {Json("+7"), 7.0},
      {Json("\uff11\uff12.5"), 12.5},  // full-width digits
      {Json("\u0661\u0662"), 12.0},    // Arabic-Indic digits
      {Json(true), 1.0},
      {Json(false), 0.0},
      {Json(3), 3.0},
      {Json(2.25), 2.25},
      {Json("1e500"), std::numeric_limits<double>::infinity()},
      {Json("-Infinity"), -std::numeric_limits<double>::infinity()},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(float_value(value, -99.0), expected) << value.dump();
  // NaN never compares equal, so NaN results are checked with isnan instead of the table.
  EXPECT_TRUE(std::isnan(float_value(Json("nan"), 0.0)));
  EXPECT_TRUE(std::isnan(float_value(Json("-NaN"), 0.0)));
}

// Each of these yields the default: a decimal comma, blank text, misplaced or doubled underscores,
// hex, a NaN payload, a bare exponent or dot, letters, a superscript exponent, null, arrays and
// objects.
TEST(FloatValue, UnreadableValuesGiveTheDefaultAsPassed) {
  const Json unreadable[] = {Json("2,5"), Json(""),      Json("  "),   Json("_1"),   Json("1_"),
                             Json("1__0"), Json("1_.5"), Json("0x10"), Json("nan(1)"), Json("1e"),
                             Json("."),    Json("abc"),  Json("１e²"), Json(nullptr), Json::array({1}),
                             Json::object()};
  for (const Json& value : unreadable) EXPECT_EQ(float_value(value, 0.0), 0.0) << value.dump();
  // The Json form keeps an integer default an integer.
  const Json kept = float_value(Json(""), Json(1));
  EXPECT_TRUE(kept.is_number_integer());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(float_value(Json(nullptr), Json(0.66)), 0.66);
  // A value that is read comes back as a float even when the input is the integer 2.
  EXPECT_TRUE(float_value(Json(2), Json(1)).is_number_float());
}

// Numbers are truncated toward zero (2.9 to 2, -2.9 to -2) and text may have leading zeros, while
// decimal or exponent text, NaN and non-scalars give the default.
TEST(IntValue, ReadsWholeNumbers) {
  const std::pair<Json, std::int64_t> cases[] = {
      {Json(2.9), 2},     {Json(-2.9), -2},      {Json(" 3 "), 3},   {Json(false), 0}, {Json(true), 1},
      {Json("1_000"), 1000}, {Json("007"), 7},   {Json("-12"), -12}, {Json("\uff13"), 3},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(int_value(value, 99), expected) << value.dump();
  const Json unreadable[] = {Json("3.0"), Json("1e3"), Json(""), Json(nullptr), Json(std::nan("")), Json("1__0"),
                             Json::array()};
  for (const Json& value : unreadable) EXPECT_EQ(int_value(value, 7), 7) << value.dump();
}

// Out-of-range values throw instead of giving the default: infinity, 1e300, -1e19 below the int64
// minimum, twenty-digit text and the largest uint64.
TEST(IntValue, OverflowIsAnError) {
  const Json too_large[] = {Json(std::numeric_limits<double>::infinity()), Json(1e300), Json(-1e19),
                            Json("99999999999999999999"), Json(18446744073709551615ULL)};
  for (const Json& value : too_large) EXPECT_THROW(int_value(value, 0), ScenePlanValueError) << value.dump();
}

TEST(ClampFloat, LimitsToTheUnitRangeAndPassesNan) {
  EXPECT_EQ(clamp_float(Json(1.7), 0.5), 1.0);
  EXPECT_EQ(clamp_float(Json(-0.2), 0.5), 0.0);
  // The unreadable "x" takes the default 3, which is then clamped to 1.0.
  EXPECT_EQ(clamp_float(Json("x"), 3), 1.0);
  EXPECT_EQ(clamp_float(Json(nullptr), 0.5), 0.5);
  EXPECT_TRUE(std::isnan(clamp_float(Json("nan"), 0.5)));
}

TEST(AnchorHelpers, MoveTemplateCoordinatesOntoTheBase) {
  EXPECT_DOUBLE_EQ(anchor_relative_x(Json(nullptr), 0.25, 0.5), 0.25);
  EXPECT_DOUBLE_EQ(anchor_relative_x(Json(0.75), 0.25, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(anchor_relative_y(Json(0.875), 0.5, 0.75), 0.625);
  EXPECT_DOUBLE_EQ(anchor_relative_y(Json("high"), 0.5, 0.75), 0.5);
  EXPECT_THROW(anchor_relative_x(Json(0.5), Json("left"), 0.5), ScenePlanValueError);
  EXPECT_THROW(anchor_relative_y(Json(0.5), Json(nullptr), 0.5), ScenePlanValueError);

  // A missing or null position_base_y gives 0.66, not the 0.8 passed in; a text value is read, and
  // a template that isn't an object throws.
  EXPECT_EQ(template_anchor_y(Json::object(), 0.8), 0.66);
  EXPECT_EQ(template_anchor_y(Json{{"position_base_y", "0.7"}}, 0.8), 0.7);
  EXPECT_EQ(template_anchor_y(Json{{"position_base_y", nullptr}}, 0.8), 0.66);
  EXPECT_THROW(template_anchor_y(Json::array(), 0.8), ScenePlanValueError);
}

TEST(StrictReaders, NameTheValue) {
  EXPECT_EQ(strict_int(Json(1080.7), "width"), 1080);
  EXPECT_EQ(strict_float(Json("12"), "duration"), 12.0);
  // The error text must contain both the field name and the rejected value.
  try {
    strict_int(Json("wide"), "width");
    FAIL();
  } catch (const ScenePlanValueError& e) {
    EXPECT_NE(std::string(e.what()).find("width"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("wide"), std::string::npos);
  }
}

TEST(SafeArea, EachCallGivesAFreshCopy) {
  Json area = safe_area_json();
  EXPECT_EQ(area.dump(), R"({"left":0.06,"right":0.94,"top":0.08,"bottom":0.92})");
  area["left"] = 0.5;
  EXPECT_EQ(safe_area_json()["left"], 0.06);
}

}  // namespace

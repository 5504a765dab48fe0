/*
 * Tests for the stack and slot layout helpers. template_position maps a slot offset to a position
 * by cycling through the template's positions when a stack group is present, and returns the base
 * position otherwise. slot_role and stack_group_settings read roles and stack settings with
 * defaults and conversions. bottom_anchored_pair_positions places a two-line pair above the bottom
 * margin, and plan_slots and recipe_layout_mode read recipe layouts.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_slot_planner.hpp"

using tavirel_api::Json;
using namespace tavirel_api::subtitle_scenes;

namespace {

// Builds the expected position object, with keys in x, y, align order.
Json position(double x, double y, const char* align) { return Json{{"x", x}, {"y", y}, {"align", align}}; }

// A four-slot stack: center, left, right shifted down by 0.07, then center again.
Json four_slot_template() {
  return Json{{"stack_group", Json::object()},
              {"positions",
               {{{"x", 0.5}, {"y_offset", 0.0}, {"align", "center"}},
                {{"x", 0.33}, {"y_offset", 0.0}, {"align", "left"}},
                {{"x", 0.67}, {"y_offset", 0.07}, {"align", "right"}},
                {{"x", 0.5}, {"y_offset", 0.0}, {"align", "center"}}}}};
}

// Without a stack group the template's positions are ignored: the base x and y come back unclamped
// (even 1.2), the alignment is always center, and a null template defaults to 0.5 and 0.66.
TEST(TemplatePosition, WithoutStackGroupIsTheUnclampedBasePosition) {
  const Json config{{"positions", {{{"x", 0.1}, {"align", "left"}}}}};
  EXPECT_EQ(template_position(config, 3, Json{{"x", 0.52}, {"y", 0.7}}), position(0.52, 0.7, "center"));
  EXPECT_EQ(template_position(config, 0, Json{{"x", 1.2}, {"y", 0.7}, {"align", "left"}}),
            position(1.2, 0.7, "center"));
  EXPECT_EQ(template_position(nullptr, 0, Json::object()), position(0.5, 0.66, "center"));
  // An integer base coordinate comes back as a float.
  EXPECT_TRUE(template_position(nullptr, 0, Json{{"x", 1}})["x"].is_number_float());
}

// Offsets wrap modulo four, and the slot x moves by the base's distance from 0.5: offset 2 gives
// 0.67 and 0.66 + 0.07 = 0.73, offset 5 lands on slot 1, base 0.52 moves slot 1 to 0.33 + 0.02 =
// 0.35, and offset 2 from base (0.9, 0.95) clamps 1.07 and 1.02 to 1.0.
TEST(TemplatePosition, StackSlotsCycleShiftClampAndRound) {
  struct Case {
    Json base;
    std::int64_t offset;
    Json expected;
  };
  const Case cases[] = {
      {Json{{"x", 0.5}, {"y", 0.66}}, 2, position(0.67, 0.73, "right")},
      {Json{{"x", 0.5}, {"y", 0.66}}, 5, position(0.33, 0.66, "left")},
      {Json{{"x", 0.5}, {"y", 0.66}}, -1, position(0.5, 0.66, "center")},
      {Json{{"x", 0.52}, {"y", 0.7}}, 1, position(0.35, 0.7, "left")},
      {Json{{"x", 0.9}, {"y", 0.95}}, 2, position(1.0, 1.0, "right")},
  };
  for (const auto& c : cases) EXPECT_EQ(template_position(four_slot_template(), c.offset, c.base), c.expected) << c.offset;
}

// With no usable slot object, the base is clamped into the unit range and rounded to six decimals
// (0.1234567891 to 0.123457), aligned center.
TEST(TemplatePosition, StackWithoutUsableSlotClampsTheBase) {
  const Json base{{"x", 1.3}, {"y", 0.1234567891}};
  EXPECT_EQ(template_position(Json{{"stack_group", Json::object()}}, 7, base), position(1.0, 0.123457, "center"));
  const Json config{{"stack_group", Json::object()}, {"positions", {"not an object", 3}}};
  EXPECT_EQ(template_position(config, 0, base), position(1.0, 0.123457, "center"));
}

// Roles cycle by offset (4 mod 3 picks "b", and -1 wraps to the last role); without roles, a stack
// group names the slot by the raw offset, and anything else gives "subtitle".
TEST(SlotRole, RolesCycleThenStackSlotsThenSubtitle) {
  EXPECT_EQ(slot_role(Json{{"slot_roles", {"a", "b", "c"}}}, 4), "b");
  EXPECT_EQ(slot_role(Json{{"slot_roles", {"a", "b", "c"}}, {"stack_group", Json::object()}}, -1), "c");
  EXPECT_EQ(slot_role(Json{{"stack_group", Json::object()}, {"positions", Json::array({1, 2, 3, 4})}}, 4), "slot_4");
  EXPECT_EQ(slot_role(Json{{"slot_roles", Json::array()}}, 4), "subtitle");
  EXPECT_EQ(slot_role("not a template", 4), "subtitle");
  // An empty role text still counts as a role.
  EXPECT_EQ(slot_role(Json{{"slot_roles", {""}}}, 9), "");
}

// Defaults: start slot 1, size 2, cycle 4, an empty size pattern and layout left_right_pair; a
// null stack_group gives the same.
TEST(StackGroupSettings, DefaultsAndConversions) {
  const Json defaults{{"start_slot", 1}, {"size", 2}, {"cycle_size", 4}, {"size_pattern", Json::array()},
                      {"layout_slot", "left_right_pair"}};
  EXPECT_EQ(stack_group_settings(Json::object()), defaults);
  EXPECT_EQ(stack_group_settings(Json{{"stack_group", nullptr}}), defaults);
  struct Case {
    Json raw;
    const char* key;
    Json expected;
  };
  // Zero and negative sizes are kept, text and fractions are truncated, and the pattern keeps 2,
  // "3" and 2.9 as 2 while dropping 5, 0 and null; a pattern given as text is empty, and an empty
  // layout slot falls back to the default.
  const Case cases[] = {
      {Json{{"size", "3"}}, "size", 3},
      {Json{{"size", 0}}, "size", 0},
      {Json{{"size", -2}}, "size", -2},
      {Json{{"start_slot", 0}}, "start_slot", 0},
      {Json{{"size", "2.5"}}, "size", 2},
      {Json{{"cycle_size", 5.9}}, "cycle_size", 5},
      {Json{{"size_pattern", {2, "3", 5, 0, nullptr, 2.9}}}, "size_pattern", Json{2, 3, 2}},
      {Json{{"size_pattern", "2,3"}}, "size_pattern", Json::array()},
      {Json{{"layout_slot", ""}}, "layout_slot", "left_right_pair"},
      {Json{{"layout_slot", "rose_brown_stagger_pair"}}, "layout_slot", "rose_brown_stagger_pair"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stack_group_settings(Json{{"stack_group", c.raw}})[c.key], c.expected) << c.raw.dump();
  }
  EXPECT_EQ(stack_group_layout_slot(Json{{"stack_group", {{"layout_slot", "big_caption_triplet"}}}}),
            "big_caption_triplet");
}

// Only an object turns stacking on; null, an array, or a template that is itself an array does
// not.
TEST(UsesStackGroup, OnlyAnObjectCounts) {
  EXPECT_TRUE(uses_stack_group(Json{{"stack_group", Json::object()}}));
  EXPECT_FALSE(uses_stack_group(Json{{"stack_group", nullptr}}));
  EXPECT_FALSE(uses_stack_group(Json{{"stack_group", Json::array()}}));
  EXPECT_FALSE(uses_stack_group(Json::array()));
}

// The bottom line sits at y_anchor and is right-aligned at 1080 - 80 = 1000; the top line is
// left-aligned at the 80 px margin and sits 130 px higher, at 1570.
TEST(BottomAnchoredPair, AnchorsTheLowerLineAndPullsItAboveTheMargin) {
  PairAnchorRequest r{.video_w = 1080, .video_h = 1920, .y_anchor = 1700, .margin_v = 160, .margin_h = 80,
                      .h1_total = 999, .h2_total = 100};
  const Json expected{{"is_adjusted", false},
                      {"top_line", {{"x", 80.0}, {"y", 1570.0}, {"align", "left"}, {"vertical_anchor", "bottom"}}},
                      {"bottom_line",
                       {{"x", 1000.0}, {"y", 1700.0}, {"align", "right"}, {"vertical_anchor", "bottom"}}}};
  // The second check compares dumps, so key order is fixed as well as the values.
  EXPECT_EQ(bottom_anchored_pair_positions(r), expected);
  EXPECT_EQ(bottom_anchored_pair_positions(r).dump(), expected.dump());

  // 1800 is below 1920 - 160 = 1760, so the pair is pulled up to 1760 and the top line follows 130
  // px above, at 1630.
  r.y_anchor = 1800;
  Json adjusted = bottom_anchored_pair_positions(r);
  EXPECT_EQ(adjusted["is_adjusted"], true);
  EXPECT_EQ(adjusted["bottom_line"]["y"], 1760.0);
  EXPECT_EQ(adjusted["top_line"]["y"], 1630.0);

  r.y_anchor = 1760;  // exactly on the margin line: not adjusted
  Json edge = bottom_anchored_pair_positions(r);
  EXPECT_EQ(edge["is_adjusted"], false);
  EXPECT_EQ(edge["bottom_line"]["y"], 1760.0);
  EXPECT_EQ(edge["top_line"]["y"], 1630.0);
}

// Families cycle over the phrases (left, right, left), indices start at 0, and with no families or
// an empty list every slot is center.
TEST(PlanSlots, FamiliesCycle) {
  const Json phrases{"a", "b", "c"};
  const Json slots = plan_slots(phrases, Json{{"slot_families", {"left", "right"}}});
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0], (Json{{"index", 0}, {"family", "left"}, {"text", "a"}}));
  EXPECT_EQ(slots[1]["family"], "right");
  EXPECT_EQ(slots[2]["family"], "left");
  for (const Json& slot : plan_slots(phrases)) EXPECT_EQ(slot["family"], "center");
  for (const Json& slot : plan_slots(phrases, Json{{"slot_families", Json::array()}})) EXPECT_EQ(slot["family"], "center");
  EXPECT_EQ(plan_slots(Json::array(), Json{{"slot_families", {"left"}}}), Json::array());
}

// Null, missing layout and an empty mode all give single_center; any other mode text passes
// through unchanged.
TEST(RecipeLayoutMode, DefaultsToSingleCenter) {
  EXPECT_EQ(recipe_layout_mode(nullptr), "single_center");
  EXPECT_EQ(recipe_layout_mode(Json{{"slot_families", {"a"}}}), "single_center");
  EXPECT_EQ(recipe_layout_mode(Json{{"layout", {{"mode", ""}}}}), "single_center");
  EXPECT_EQ(recipe_layout_mode(Json{{"layout", {{"mode", "stack"}}}}), "stack");
}

}  // namespace

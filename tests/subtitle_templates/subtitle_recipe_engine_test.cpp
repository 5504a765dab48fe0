// Recipe slot planning, phrase-timeline detection and the template keys derived from a recipe.
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_templates/subtitle_recipe_engine.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

using namespace tavirel_api;
using namespace tavirel_api::subtitle_templates;

namespace {

// at throws when the template has no template_recipe.
Json recipe_of(const std::string& template_id) {
  return canvas_subtitle_template(template_id).at("template_recipe");
}

// Reads one string field from every slot, for comparing slots in order.
std::vector<std::string> field(const Json& slots, const char* key) {
  std::vector<std::string> out;
  for (const auto& slot : slots) out.push_back(slot.at(key).get<std::string>());
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

// A null, string, array or empty object recipe gives every phrase the center family and
// single_center formula, with roles by index: primary, secondary, fallback, support.
TEST(RecipeSlots, WithoutRecipeEveryPhraseIsCentredWithItsIndexRole) {
  for (const Json& recipe : {Json(), Json("formula"), Json::array({1, 2}), Json::object()}) {
    const Json slots = plan_recipe_slots({"一", "二", "三", "四"}, recipe);
    ASSERT_EQ(slots.size(), 4u);
    EXPECT_EQ(slots[0], (Json{{"index", 0}, {"family", "center"}, {"text", "一"}, {"formula", "single_center"},
                              {"role", "primary"}}));
    EXPECT_EQ(field(slots, "role"), (Strings{"primary", "secondary", "fallback", "support"}));
    EXPECT_EQ(field(slots, "family"), (Strings(4, "center")));
  }
  // No phrases give an empty slot list, even with a recipe.
  EXPECT_EQ(plan_recipe_slots({}, recipe_of("ai_framework_replica_1_v1")), Json::array());
}

// Among formula variants whose slot count matches the phrase count, the scene index modulo their
// number picks one: scene 0 and 2 give P1-2-2, 1 gives P1-2-1.
TEST(RecipeSlots, FormulaVariantFollowsPhraseCountAndSceneIndex) {
  const Json recipe = recipe_of("ai_framework_replica_1_v1");

  // Two phrases: "P1-2-2" and "P1-2-1" match and alternate by scene.
  const Json first = plan_recipe_slots({"上句", "下句"}, recipe, 0);
  // A matched variant's slot carries its effect, recipe_name, slot_role, position, style and
  // reveal.
  EXPECT_EQ(first[0], parse_json(R"j({
    "index": 0, "family": "upper_white", "text": "上句", "formula": "P1-2-2", "role": "primary",
    "effect": {"effect_id": "slide_up"}, "recipe_name": "P1-2-2.json:0", "slot_role": "replica_upper_white",
    "position": {"x": 0.6427, "y_offset": -0.045, "align": "left"},
    "style": {"fill": "#FEFEFA", "stroke": "#000000", "size_scale": 1.08, "shadow_color": "rgba(0,0,0,0.96)",
              "shadow_blur_px": 5, "shadow_offset_x_px": 2, "shadow_offset_y_px": 3},
    "reveal": {"type": "fade", "duration_ms": 407}})j"));
  EXPECT_EQ(first[1].at("family"), "lower_yellow");
  EXPECT_EQ(first[1].at("role"), "secondary");
  EXPECT_EQ(first[1].at("effect"), (Json{{"effect_id", "animate_bounce_in_up"}}));
  EXPECT_EQ(field(plan_recipe_slots({"a", "b"}, recipe, 1), "formula"), (Strings{"P1-2-1", "P1-2-1"}));
  EXPECT_EQ(field(plan_recipe_slots({"a", "b"}, recipe, 2), "formula"), (Strings{"P1-2-2", "P1-2-2"}));
  // Scene 5 with two active variants takes the second; a negative scene acts as 0.
  EXPECT_EQ(plan_recipe_slots({"a", "b"}, recipe, 5)[0].at("formula"), "P1-2-1");
  EXPECT_EQ(plan_recipe_slots({"a", "b"}, recipe, -3), plan_recipe_slots({"a", "b"}, recipe, 0));

  // One phrase: only "P1-1-1" matches, with its own family.
  const Json single = plan_recipe_slots({"独句"}, recipe, 7);
  EXPECT_EQ(single[0].at("family"), "center_white");
  EXPECT_EQ(single[0].at("formula"), "P1-1-1");
  EXPECT_EQ(single[0].at("role"), "primary");

  // Three phrases: nothing matches, so all three variants cycle.
  const Json three = plan_recipe_slots({"a", "b", "c"}, recipe, 0);
  EXPECT_EQ(field(three, "family"), (Strings{"upper_white", "lower_yellow", "center_white"}));
  EXPECT_EQ(field(three, "role"), (Strings{"primary", "secondary", "fallback"}));
  EXPECT_EQ(three[2].at("reveal"), (Json{{"type", "fade"}, {"duration_ms", 426}}));  // the layout's own intent
  // A slot filled from the layout rather than a variant has no recipe_name.
  EXPECT_FALSE(three[2].contains("recipe_name"));
  const Json third_scene = plan_recipe_slots({"a", "b", "c"}, recipe, 2);
  EXPECT_EQ(field(third_scene, "family"), (Strings(3, "center_white")));
  EXPECT_EQ(field(third_scene, "role"), (Strings{"primary", "secondary", "fallback"}));
}

// The fourth argument is the slot count used for matching.
TEST(RecipeSlots, SlotCountBeyondThePhrasesChoosesTheVariant) {
  const Json recipe = recipe_of("ai_framework_replica_1_v1");
  // One phrase planned as part of a pair takes a pair formula; the phrase count still decides the slots.
  const Json slots = plan_recipe_slots({"只有一句"}, recipe, 0, 2);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].at("formula"), "P1-2-2");
  EXPECT_EQ(slots[0].at("family"), "upper_white");
  // Zero or none means the number of phrases.
  EXPECT_EQ(plan_recipe_slots({"a"}, recipe, 0, 0), plan_recipe_slots({"a"}, recipe, 0));
  EXPECT_EQ(plan_recipe_slots({"a"}, recipe, 0, std::nullopt)[0].at("formula"), "P1-1-1");
}

// Builds a three-family recipe whose formula_variants are the argument, and reads the first slot's
// formula.
TEST(RecipeSlots, VariantMatchingReadsSlotCountsTolerantly) {
  auto recipe_with = [](const Json& variants) {
    return Json{{"slot_families", {"a", "b", "c"}}, {"layout", {{"mode", "m"}, {"formula_variants", variants}}}};
  };
  auto formula = [&](const Json& variants, std::size_t phrases, std::int64_t scene = 0) {
    return plan_recipe_slots(Strings(phrases, "x"), recipe_with(variants), scene)[0].at("formula").get<std::string>();
  };
  const Json two_text = {{"name", "T"}, {"slot_count", " 2 "}};
  const Json two_float = {{"name", "F"}, {"slot_count", 2.9}};
  const Json half_text = {{"name", "H"}, {"slot_count", "2.5"}};
  const Json list_count = {{"name", "L"}, {"slot_count", Json::array({2})}};
  const Json by_families = {{"name", "B"}, {"slot_count", 3}, {"slot_families", {"b", "c"}}};
  // The string " 2 " matches two phrases while "2.5" does not.
  EXPECT_EQ(formula(Json::array({half_text, two_text}), 2), "T");
  // 2.9 reads as 2 while a one-element list is skipped.
  EXPECT_EQ(formula(Json::array({list_count, two_float}), 2), "F");
  // A variant's family list, two long, wins over its slot_count of 3.
  EXPECT_EQ(formula(Json::array({half_text, by_families}), 2), "B");
  // Nothing matches one phrase: all variants cycle, entries that are not maps left out.
  EXPECT_EQ(formula(Json::array({"junk", half_text, 7, list_count}), 1, 1), "L");
  // No variants at all: the layout mode names the formula.
  EXPECT_EQ(formula(Json::array({"junk"}), 2), "m");
  // A variant with an empty family list uses the recipe's families.
  const Json empty_families = {{"name", "E"}, {"slot_count", 2}, {"slot_families", Json::array()}};
  // An empty family list falls back to the recipe's families.
  EXPECT_EQ(field(plan_recipe_slots({"x", "y"}, recipe_with(Json::array({empty_families}))), "family"),
            (Strings{"a", "b"}));
}

// Five phrases over three families repeat a, b, c, a, b. slot_roles gives family c the closing
// role, and indices past three get support.
TEST(RecipeSlots, FamiliesRepeatAndOptionalKeysNeedSetValues) {
  const Json recipe = parse_json(R"({
    "slot_families": ["a", "b", "c"],
    "slot_roles": {"c": "closing"},
    "effects": {"a": "fade_in", "b": {}, "c": {"effect_id": "fade_in"}},
    "layout": {"slots": {
      "a": {"legacy_slot_role": "", "recipe_name": 0, "position": "left", "style": {"fill": "#FFFFFF"}},
      "b": {"legacy_slot_role": "role_b", "lifecycle": {"hold_scope": "scene"}}
    }}
  })");
  const Json slots = plan_recipe_slots({"1", "2", "3", "4", "5"}, recipe);
  EXPECT_EQ(field(slots, "family"), (Strings{"a", "b", "c", "a", "b"}));
  EXPECT_EQ(field(slots, "role"), (Strings{"primary", "secondary", "closing", "support", "support"}));
  // Slot a drops the empty slot role, the non-string recipe_name, the string position and the
  // string effect, keeping only its style.
  EXPECT_EQ(slots[0], (Json{{"index", 0}, {"family", "a"}, {"text", "1"}, {"formula", "single_center"},
                            {"role", "primary"}, {"style", {{"fill", "#FFFFFF"}}}}));
  // Slot b takes its slot role and passes lifecycle through, but its empty effect object is left
  // out.
  EXPECT_EQ(slots[1], (Json{{"index", 1}, {"family", "b"}, {"text", "2"}, {"formula", "single_center"},
                            {"role", "secondary"}, {"slot_role", "role_b"}, {"lifecycle", {{"hold_scope", "scene"}}}}));
  EXPECT_EQ(slots[2].at("effect"), (Json{{"effect_id", "fade_in"}}));
}

TEST(RecipeSlots, VariantSlotsReplaceNestedMapsWhole) {
  const Json recipe = recipe_of("ai_framework_black_white_big_caption_v1");
  // Scene 1 with three phrases: "P1-3-2" (upper_yellow, middle_white, lower_white_large).
  const Json slots = plan_recipe_slots({"a", "b", "c"}, recipe, 1);
  // Scene 1 with three phrases selects P1-3-2 for every slot.
  EXPECT_EQ(field(slots, "formula"), (Strings(3, "P1-3-2")));
  EXPECT_EQ(field(slots, "slot_role"),
            (Strings{"black_white_yellow_upper", "black_white_middle", "black_white_lower_large"}));
  EXPECT_EQ(slots[0].at("reveal"), parse_json(R"({"type": "animate_css", "name": "bounceInUp", "family": "bounce",
                                                  "duration_ms": 1000})"));
  EXPECT_EQ(slots[0].at("position").at("y"), 0.6700884501);
  EXPECT_EQ(slots[0].at("style").at("font_weight"), 700);
}

// Planned slots are copies: editing them leaves the recipe and the next plan unchanged.
TEST(RecipeSlots, PlanningNeverChangesTheRecipe) {
  const Json recipe = recipe_of("ai_framework_replica_1_v1");
  const Json before = recipe;
  Json slots = plan_recipe_slots({"a", "b"}, recipe);
  slots[0]["reveal"]["duration_ms"] = 1;
  slots[0]["position"]["x"] = 0.0;
  EXPECT_EQ(recipe, before);
  EXPECT_EQ(plan_recipe_slots({"a", "b"}, recipe)[0].at("reveal").at("duration_ms"), 407);
}

// True only for an object phrase_timeline whose enabled is truthy.
TEST(RecipeTimeline, EnabledMustBeSet) {
  auto with_enabled = [](const Json& enabled) {
    return Json{{"timing", {{"phrase_timeline", {{"enabled", enabled}}}}}};
  };
  EXPECT_FALSE(recipe_uses_phrase_timeline(Json()));
  EXPECT_FALSE(recipe_uses_phrase_timeline(Json{{"layout", Json::object()}}));
  EXPECT_FALSE(recipe_uses_phrase_timeline(with_enabled(0)));
  EXPECT_FALSE(recipe_uses_phrase_timeline(with_enabled(false)));
  EXPECT_FALSE(recipe_uses_phrase_timeline(Json{{"timing", {{"phrase_timeline", Json::array({true})}}}}));
  EXPECT_TRUE(recipe_uses_phrase_timeline(with_enabled(true)));
  // A non-empty string counts as enabled whatever it says.
  EXPECT_TRUE(recipe_uses_phrase_timeline(with_enabled("no")));
  EXPECT_TRUE(recipe_uses_phrase_timeline(recipe_of("ai_framework_replica_2_v1")));
  EXPECT_FALSE(recipe_uses_phrase_timeline(recipe_of("ai_framework_rose_brown_v1")));
}

// The primary pair supplies positions, slot roles, style overrides keyed by role, and reveals
// keyed slot_0, slot_1.
TEST(RecipeOverrides, PrimaryPairFeedsTheLegacyKeys) {
  const Json overrides = recipe_legacy_template_overrides(recipe_of("ai_framework_replica_1_v1"));
  EXPECT_EQ(overrides.at("positions"), parse_json(R"([{"x": 0.6427, "y_offset": -0.045, "align": "left"},
                                                     {"x": 0.4349, "y_offset": 0.065, "align": "right"}])"));
  EXPECT_EQ(overrides.at("slot_roles"), (Json{"replica_upper_white", "replica_lower_yellow"}));
  EXPECT_EQ(overrides.at("slot_style_overrides").size(), 2u);
  EXPECT_EQ(overrides.at("slot_style_overrides").at("replica_lower_yellow").at("fill"), "#FEF7A9");
  // The layout's reveals, not the formula variants' (a 407 ms fade for upper_white).
  EXPECT_EQ(overrides.at("reveals"), parse_json(R"({
    "slot_0": {"type": "slide_up", "from_y_px": 24, "duration_ms": 180},
    "slot_1": {"type": "animate_css", "name": "bounceInUp", "family": "bounce", "duration_ms": 360}})"));
  // Null, or a recipe without a layout to draw on, gives an empty object.
  EXPECT_EQ(recipe_legacy_template_overrides(Json()), Json::object());
  EXPECT_EQ(recipe_legacy_template_overrides(recipe_of("ai_framework_social_caption")), Json::object());
}

// With an empty primary pair, families a to d are used; a has no intent and is skipped.
TEST(RecipeOverrides, FamilyPositionsCountEvenWithoutIntent) {
  const Json recipe = parse_json(R"({
    "slot_families": ["a", "b", "c", "d"],
    "layout": {"primary_pair": [], "slots": {
      "b": {"position": {"x": 0.4}, "style": {"fill": "#111111"}, "reveal": {"type": "fade"}},
      "c": {"legacy_slot_role": "shared", "position": "top", "style": {"fill": "#222222"}, "reveal": 3},
      "d": {"legacy_slot_role": "shared", "style": {"fill": "#333333"}}
    }}
  })");
  const Json overrides = recipe_legacy_template_overrides(recipe);
  // c's string position is skipped but its role counts; d's style wins for the shared role; only
  // b's object reveal is kept, keyed by b's family index 1.
  EXPECT_EQ(overrides, parse_json(R"({
    "positions": [{"x": 0.4}],
    "slot_roles": ["b", "shared", "shared"],
    "slot_style_overrides": {"b": {"fill": "#111111"}, "shared": {"fill": "#333333"}},
    "reveals": {"slot_1": {"type": "fade"}}})"));
  // Without families or pair, only an intent for "center" contributes.
  EXPECT_EQ(recipe_legacy_template_overrides(Json{{"layout", {{"slots", {{"center", {{"position", {{"x", 0.5}}}}}}}}}}),
            (Json{{"positions", Json::array({Json{{"x", 0.5}}})}, {"slot_roles", {"center"}}}));
}

// Deriving framework templates: validation against the effect library and the layers of overrides.
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_templates/framework_base.hpp"
#include "tavirel_api/subtitle_templates/subtitle_template_framework.hpp"

using namespace tavirel_api;
using namespace tavirel_api::subtitle_templates;

namespace {

// Checks framework_template_variant, which builds a template from a framework base and
// FrameworkTemplateArgs. Every test uses ai_framework_social_caption as the base and checks four
// things: what a bare variant keeps, the order in which validation faults are reported, the
// one-level merge of style maps, and how recipe slot intents and then explicit overrides rewrite
// the layout. minimal_args gives a variant that passes validation. failure_of turns a validation
// error into its message so tests can compare the exact text.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Only the id, name, prompt and a style_frame with all five required fields are set. Every other
// field keeps its default, so the derived template has no effects and no director settings.
FrameworkTemplateArgs minimal_args() {
  FrameworkTemplateArgs args;
  args.template_id = "test_template";
  args.name = "测试";
  args.director_prompt = "提示";
  args.style_frame = parse_json(R"({"tone": "t", "layout": "l", "rhythm": "r", "best_for": ["a"], "avoid_for": ["b"]})");
  return args;
}

// The recipe of two families whose layout slots carry positions, styles and reveals.
Json pair_recipe() {
  // "spare" is a slot family but not part of primary_pair, so only "up" and "down" become slots.
  // "up" carries a legacy_slot_role and "down" does not, which is why the test below expects the
  // roles role_up and down.
  return parse_json(R"({
    "slot_families": ["up", "down", "spare"],
    "layout": {"primary_pair": ["up", "down"], "slots": {
      "up": {"legacy_slot_role": "role_up", "position": {"x": 0.4, "y": 0.7, "align": "left"},
             "style": {"fill": "#FFFFFF"}, "reveal": {"type": "slide_up", "duration_ms": 180}},
      "down": {"position": {"x": 0.6, "y": 0.8, "align": "right"}, "reveal": {"type": "fade", "duration_ms": 300}},
      "spare": {"position": {"x": 0.5}}
    }}
  })");
}

// Only TemplateValidationError is caught. Any other exception escapes and fails the calling test.
std::string failure_of(const FrameworkTemplateArgs& args) {
  try {
    framework_template_variant(ai_framework_social_caption(), args);
  } catch (const subtitle_effects::TemplateValidationError& e) {
    return e.what();
  }
  return "no failure";
}

}  // namespace

TEST(FrameworkVariant, MinimalVariantKeepsTheBaseButItsEffects) {
  const Json& base = ai_framework_social_caption();
  // A copy of the base, compared at the end to show that deriving a variant leaves the shared base
  // unchanged.
  const Json before = base;
  const Json derived = framework_template_variant(base, minimal_args());
  // Equal key lists in equal order: a bare variant adds no keys of its own and removes none.
  EXPECT_EQ(keys(derived), keys(base));
  // The variant's empty effect list and rule map replace the base's; they are not merged with it.
  EXPECT_EQ(derived.at("allowed_effects"), Json::array());
  EXPECT_EQ(derived.at("effect_rules"), Json::object());
  for (const char* key : {"template_recipe", "cue_roles", "positions", "reveals", "base_style", "highlight_spans",
                          "keyword_layer", "framework_keyword_layer", "framework_line_hold"}) {
    EXPECT_EQ(derived.at(key), base.at(key)) << key;
  }
  EXPECT_EQ(derived.at("template_id"), "test_template");
  EXPECT_EQ(derived.at("style_frame"), minimal_args().style_frame);
  // Director mode and policy appear only when the args set them, as the last test shows.
  EXPECT_FALSE(derived.contains("ai_director_mode"));
  EXPECT_FALSE(derived.contains("director_policy"));
  EXPECT_EQ(base, before);
}

TEST(FrameworkVariant, ValidationFailures) {
  auto args = minimal_args();
  // Only the non-string entry is reported, written as its JSON dump "5", because fade_in is a
  // known effect.
  args.allowed_effects = Json::array({"fade_in", 5});
  EXPECT_EQ(failure_of(args), "Subtitle template test_template references unknown effects: 5");

  args = minimal_args();
  args.allowed_effects = Json::array({"fade_in"});
  args.effect_rules = Json{{"slide_up", {{"max_chars", 10}}}};
  EXPECT_EQ(failure_of(args), "Subtitle template test_template defines rules for effects outside allowed_effects: slide_up");
  // A rule set that is not a map counts as no rules, so the stray slide_up rule goes unnoticed.
  args.effect_rules = Json::array({"slide_up"});  // not a map: no rules
  EXPECT_EQ(failure_of(args), "no failure");

  // The effect fault is reported before the style frame's.
  args = minimal_args();
  // A blank tone and an empty best_for count as missing. All five fields are then listed in a
  // fixed order, not in the order they were given.
  args.style_frame = Json{{"tone", " "}, {"best_for", Json::array()}};
  EXPECT_EQ(failure_of(args),
            "Subtitle template test_template style_frame missing required fields: tone, layout, rhythm, best_for, "
            "avoid_for");
  // With both an effect fault and a style-frame fault present, only the effect fault is reported.
  args.allowed_effects = Json::array({"no_such_effect"});
  EXPECT_EQ(failure_of(args), "Subtitle template test_template references unknown effects: no_such_effect");
}

TEST(FrameworkVariant, StyleAndHighlightMergeOneLevel) {
  auto args = minimal_args();
  // The merged map keeps the base's keys in their order and overrides values in place. Keys the
  // base lacks are appended, so font lands after stroke_width_scale in the dump below.
  args.base_style = Json{{"fill", "#FFFFFF"}, {"font", "Serif"}};
  // Arrays are replaced whole: colors becomes exactly the given pair, while the other highlight
  // keys come from the base.
  args.highlight_spans = Json{{"colors", Json::array({"#FACC15", "#FFFFFF"})}};
  const Json derived = framework_template_variant(ai_framework_social_caption(), args);
  EXPECT_EQ(derived.at("base_style").dump(),
            R"({"fill":"#FFFFFF","stroke":"#000000","stroke_width_scale":1.0,"font":"Serif"})");
  EXPECT_EQ(derived.at("highlight_spans").dump(),
            R"({"colors":["#FACC15","#FFFFFF"],"font_scale":1.16,"pop_scale":1.12,"pop_duration_ms":180})");
}

TEST(FrameworkVariant, RecipeOverridesThenExplicitOverrides) {
  auto args = minimal_args();
  args.template_recipe = pair_recipe();
  Json derived = framework_template_variant(ai_framework_social_caption(), args);
  EXPECT_EQ(derived.at("template_recipe"), pair_recipe());
  // Roles follow primary_pair order. "up" takes its legacy_slot_role; "down" has none and keeps
  // its own name.
  EXPECT_EQ(derived.at("slot_roles"), (Json{"role_up", "down"}));
  // One position per primary slot; "spare" adds nothing.
  EXPECT_EQ(derived.at("positions").size(), 2u);
  // Only slots that have a style get an override, keyed by their role rather than by their slot
  // name.
  EXPECT_EQ(derived.at("slot_style_overrides"), (Json{{"role_up", {{"fill", "#FFFFFF"}}}}));
  // Per-slot reveals are named by index, and the base's "default" key stays between slot_0 and
  // slot_1.
  EXPECT_EQ(keys(derived.at("reveals")), (std::vector<std::string>{"slot_0", "default", "slot_1"}));
  EXPECT_EQ(derived.at("reveals").at("slot_0").at("type"), "slide_up");

  // Explicit overrides win over the recipe's keys; their reveals merge key by key.
  args.overrides = parse_json(R"({"slot_roles": ["mine"], "stack_group": null,
                                  "reveals": {"default": {"type": "fade", "duration_ms": 220}}})");
  // The explicit slot_roles replace the recipe's whole. A null stack_group is stored as null, not
  // dropped.
  derived = framework_template_variant(ai_framework_social_caption(), args);
  EXPECT_EQ(derived.at("slot_roles"), (Json{"mine"}));
  EXPECT_TRUE(derived.at("stack_group").is_null());
  EXPECT_EQ(derived.at("reveals").at("default").at("duration_ms"), 220);
  // The override replaced only "default"; slot_1 keeps the recipe's 300 ms reveal.
  EXPECT_EQ(derived.at("reveals").at("slot_1").at("duration_ms"), 300);

  // A reveals override that is not a map is dropped.
  args.overrides = parse_json(R"({"reveals": null, "position_base_y": 0.7})");
  // A null reveals override is ignored, but the other override keys in the same map still apply.
  derived = framework_template_variant(ai_framework_social_caption(), args);
  EXPECT_EQ(keys(derived.at("reveals")), (std::vector<std::string>{"slot_0", "default", "slot_1"}));
  EXPECT_EQ(derived.at("position_base_y"), 0.7);
}

TEST(FrameworkVariant, RecipeWithoutSlotIntentsChangesNoLayout) {
  auto args = minimal_args();
  // The layout names a mode but has no primary_pair or slots, so there are no slot intents to
  // apply.
  args.template_recipe = Json{{"slot_families", {"center", "side"}}, {"layout", {{"mode", "single_center"}}}};
  args.ai_director_mode = "keyword_only";
  args.director_policy = Json{{"max_effect_ratio", 0.2}};
  const Json& base = ai_framework_social_caption();
  const Json derived = framework_template_variant(base, args);
  // With no slot intents, the base's layout keys carry over unchanged.
  for (const char* key : {"positions", "slot_roles", "reveals"}) EXPECT_EQ(derived.at(key), base.at(key)) << key;
  EXPECT_FALSE(derived.contains("slot_style_overrides"));
  EXPECT_EQ(derived.at("ai_director_mode"), "keyword_only");
  EXPECT_EQ(derived.at("director_policy"), args.director_policy);
}

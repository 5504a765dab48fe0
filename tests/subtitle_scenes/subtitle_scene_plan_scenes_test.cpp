// Scene builders and grouping over small template objects written here: single-cue scenes, stack
// scenes, the three grouping walks, overflow split scenes and the title scenes.
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
using namespace tavirel_api::subtitle_scenes;

namespace {

SubtitleCue cue(int index, double start, double end, std::string text = "字幕") {
  return {.index = index, .start_seconds = start, .end_seconds = end, .text = std::move(text)};
}

// Cues 1..count, each one second long, starting a second apart.
std::vector<SubtitleCue> cues(int count) {
  std::vector<SubtitleCue> out;
  // Cue i spans i − 1 to i − 0.2 s, so each lasts 0.8 s with a 0.2 s gap; cue 3 runs 2.0 to 2.8,
  // the values SceneForCue checks.
  for (int i = 1; i <= count; ++i) out.push_back(cue(i, i - 1.0, i - 0.2, "第" + std::to_string(i) + "句"));
  return out;
}

// Returns keys in the object's iteration order; several tests compare them to fixed lists, so the
// order in which the builders insert keys is part of what is checked.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Scene ids join the cue indices of the scene, e.g. scene_4_5, so a list of ids shows how cues
// were grouped.
std::vector<std::string> ids_of(const Json& scenes) {
  std::vector<std::string> ids;
  for (const Json& scene : scenes) ids.push_back(scene["id"].get<std::string>());
  return ids;
}

// The first text layer of a scene.
const Json& text_layer_of(const Json& scene) {
  for (const Json& layer : scene["layers"]) {
    if (layer["type"] == "text") return layer;
  }
  // Throwing makes a scene without a text layer fail the calling test instead of yielding a
  // reference to nothing.
  throw std::runtime_error("no text layer");
}

// The policy is computed from config once in the constructor; tests that edit f.config afterwards,
// such as adding a recipe, keep the policy built from the unedited config.
struct Fixture {
  Json style{{"font", "Microsoft YaHei"}, {"font_source", ""},    {"override_template_font", false},
             {"size_px", 48},             {"fill", "#FFFFFF"},    {"stroke", "#000000"},
             {"stroke_width_px", 4},      {"opacity", 1.0}};
  Json base_position{{"x", 0.5}, {"y", 0.66}};
  Json config;
  Json policy;
  // A 1080 by 1920 canvas, the same size the overflow tests pass explicitly.
  std::int64_t width = 1080;
  std::int64_t height = 1920;

  explicit Fixture(Json template_config) : config(std::move(template_config)), policy(template_policy_bundle(config)) {}
  SceneInputs inputs() const {
    return {.style = style, .base_position = base_position, .template_config = config, .template_policy = policy,
            .canvas_width = width, .canvas_height = height};
  }
};

// The stack_group object is the entire template config, so no other template entry is set.
Json stack_template(Json stack_group) { return Json{{"stack_group", std::move(stack_group)}}; }

// Expected key order of a scene_for_cue scene.
const std::vector<std::string> SINGLE_SCENE_KEYS{"id",           "scene_role",     "start_seconds", "end_seconds",
                                                 "cue_indices",  "recipe_slots",   "template_policy", "lifecycle",
                                                 "layers"};
// In a stack scene template_policy comes before recipe_slots, and layout and composite_behavior
// are added.
const std::vector<std::string> STACK_SCENE_KEYS{"id",          "scene_role",      "start_seconds", "end_seconds",
                                                "cue_indices", "template_policy", "recipe_slots",  "layout",
                                                "lifecycle",   "composite_behavior", "layers"};

// ---------------------------------------------------------------------------------------------
// Template configuration

TEST(TemplateConfig, OverrideReplacesTopLevelEntries) {
  const Json registered = template_config_for_plan("viral_stagger_stack", Json::object());
  EXPECT_EQ(registered["template_id"], "viral_stagger_stack");
  // An override replaces each named top-level entry whole, so stack_group becomes exactly
  // {"size":3}, and new keys are appended after the registered ones, whose order is kept.
  const Json config =
      template_config_for_plan("viral_stagger_stack", Json{{"stack_group", {{"size", 3}}}, {"extra", 1}});
  EXPECT_EQ(config["stack_group"], (Json{{"size", 3}}));
  EXPECT_EQ(keys_of(config).back(), "extra");
  EXPECT_EQ(keys_of(config).front(), keys_of(registered).front());

  // An unknown id falls back to the canvas_plain config, and the contract built for it does as
  // well.
  const Json unknown = template_config_for_plan("nope", Json::object());
  EXPECT_EQ(unknown["template_id"], "canvas_plain");
  EXPECT_EQ(template_contract_for_config("nope", unknown)["template_id"], "canvas_plain");
}

TEST(TemplateConfig, ContractTakesANonEmptyRecipe) {
  const Json own = template_contract_for_config("ai_framework_rose_brown_v1",
                                                template_config_for_plan("ai_framework_rose_brown_v1", Json::object()));
  ASSERT_TRUE(own["template_recipe"].is_object());
  // A non-empty template_recipe in the config replaces the registered recipe outright.
  const Json replaced = template_contract_for_config(
      "ai_framework_rose_brown_v1", Json{{"template_recipe", {{"slot_families", {"solo"}}}}});
  EXPECT_EQ(replaced["template_recipe"], (Json{{"slot_families", {"solo"}}}));
  // An empty recipe object counts as absent, and the registered recipe is kept.
  const Json kept = template_contract_for_config("ai_framework_rose_brown_v1", Json{{"template_recipe", Json::object()}});
  EXPECT_EQ(kept["template_recipe"], own["template_recipe"]);
  EXPECT_EQ(own["architecture"], "effect_library_template_framework");
  // Only the framework template's contract carries architecture; canvas_plain has none.
  EXPECT_FALSE(template_contract_for_config("canvas_plain", Json::object()).contains("architecture"));
}

TEST(TemplatePolicy, FiveObjectsInOrder) {
  // Missing and null policy entries become empty objects, and the five keys come out in a fixed
  // order regardless of the input's order.
  const Json policy = template_policy_bundle(Json{{"order_policy", {{"a", 1}}}, {"cue_roles", nullptr}});
  EXPECT_EQ(policy.dump(),
            R"({"cue_roles":{},"layout_policy":{},"order_policy":{"a":1},"emphasis_policy":{},"overflow_policy":{}})");
}

// ---------------------------------------------------------------------------------------------
// Single-cue scenes

TEST(SceneForCue, PlainTemplate) {
  const Fixture f(Json::object());
  const auto list = cues(3);
  // The id and cue_indices use the cue's own index 3, not its offset 2; without a stack group the
  // scene spans the cue and exits at the cue end.
  const Json scene = scene_for_cue(list[2], 2, list, nullptr, f.inputs());
  EXPECT_EQ(keys_of(scene), SINGLE_SCENE_KEYS);
  EXPECT_EQ(scene["id"], "scene_3");
  EXPECT_EQ(scene["scene_role"], "subtitle");
  EXPECT_EQ(scene["start_seconds"], 2.0);
  EXPECT_EQ(scene["end_seconds"], 2.8);
  EXPECT_EQ(scene["cue_indices"], (Json{3}));
  EXPECT_EQ(scene["recipe_slots"], Json::array());
  EXPECT_EQ(scene["template_policy"], f.policy);
  EXPECT_EQ(scene["lifecycle"].dump(),
            R"({"type":"single_cue","timing_mode":"source_timeline","start_seconds":2.0,"end_seconds":2.8,)"
            R"("scene_hold_until_seconds":2.8,"exit_at_seconds":2.8,"hold_scope":"cue","cue_index":3})");
  EXPECT_EQ(text_layer_of(scene)["id"], "cue_3_text");
}

TEST(SceneForCue, StackHoldUntilTheCueTwoPlacesLater) {
  // With start_slot 1, size 2 and cycle 4, the cue at offset 1 opens a stack and its scene holds
  // until the cue at offset 1 + 2 = 3 starts (3.0 s); offset 0 does not, so its scene ends with
  // the cue at 0.8.
  const Fixture f(stack_template(Json{{"start_slot", 1}, {"size", 2}, {"cycle_size", 4}}));
  const auto five = cues(5);
  const Json held = scene_for_cue(five[1], 1, five, nullptr, f.inputs());
  EXPECT_EQ(held["end_seconds"], five[3].start_seconds);
  EXPECT_EQ(held["lifecycle"]["scene_hold_until_seconds"], 3.0);
  EXPECT_EQ(held["scene_role"], "slot_1");
  EXPECT_EQ(scene_for_cue(five[0], 0, five, nullptr, f.inputs())["end_seconds"], 0.8);

  const auto six = cues(6);
  // Offset 5 matches the start slot (5 mod 4 = 1), but six cues have no offset 7, so the cue keeps
  // its own end 5.8.
  EXPECT_EQ(scene_for_cue(six[5], 5, six, nullptr, f.inputs())["end_seconds"], 5.8);
  // With eight cues the cue at offset 5 holds until the cue at offset 7 enters.
  const auto eight = cues(8);
  EXPECT_EQ(scene_for_cue(eight[5], 5, eight, nullptr, f.inputs())["end_seconds"], 7.0);

  // Without a stack group there is no stack hold.
  const Fixture plain(Json::object());
  EXPECT_EQ(scene_for_cue(five[1], 1, five, nullptr, plain.inputs())["end_seconds"], 1.8);
}

TEST(SceneForCue, EarlierStackHoldKeepsTheCueEnd) {
  const Fixture f(stack_template(Json{{"start_slot", 1}, {"size", 2}, {"cycle_size", 4}}));
  // Cue 2 ends at 5.0 while the cue two places later starts at 2.0: the scene ends at the later of
  // the two, and the lifecycle still records the 2.0 hold.
  std::vector<SubtitleCue> overlapping{cue(1, 0.0, 1.0), cue(2, 1.0, 5.0), cue(3, 1.5, 2.0), cue(4, 2.0, 3.0)};
  const Json scene = scene_for_cue(overlapping[1], 1, overlapping, nullptr, f.inputs());
  EXPECT_EQ(scene["end_seconds"], 5.0);
  EXPECT_EQ(scene["lifecycle"]["scene_hold_until_seconds"], 2.0);
}

// ---------------------------------------------------------------------------------------------
// Stack scenes

TEST(StackSceneForCues, PairTripletSingleAndFour) {
  const Fixture f(stack_template(Json::object()));
  // A pair's start is the earliest cue start and its end the latest cue end, and slot roles count
  // from the offset 3 passed in, giving slot_3 and slot_4.
  const Json pair = stack_scene_for_cues({cue(4, 1.0, 2.4), cue(5, 2.5, 4.0)}, 3, {}, f.inputs());
  EXPECT_EQ(keys_of(pair), STACK_SCENE_KEYS);
  EXPECT_EQ(pair["id"], "scene_4_5");
  EXPECT_EQ(pair["scene_role"], "hold_response_pair");
  EXPECT_EQ(pair["start_seconds"], 1.0);
  EXPECT_EQ(pair["end_seconds"], 4.0);
  EXPECT_EQ(pair["layout"], (Json{{"type", "stack"}, {"slot", "left_right_pair"}}));
  EXPECT_EQ(pair["lifecycle"]["type"], "hold_response");
  EXPECT_EQ(pair["composite_behavior"]["type"], "hold_response");
  EXPECT_EQ(pair["composite_behavior"]["hold_role"], "slot_3");
  EXPECT_EQ(pair["composite_behavior"]["response_role"], "slot_4");
  // Every text layer holds until the scene end, so the first cue stays shown while its response
  // appears.
  for (const Json& layer : pair["layers"]) {
    if (layer["type"] == "text") {
      EXPECT_EQ(layer["hold_until_seconds"], 4.0);
    }
  }

  const Json triplet = stack_scene_for_cues({cue(1, 0, 1), cue(2, 1, 2), cue(3, 2, 3)}, 0, {}, f.inputs());
  EXPECT_EQ(triplet["scene_role"], "hold_response_triplet");
  EXPECT_EQ(triplet["lifecycle"]["type"], "hold_response_triplet");
  EXPECT_EQ(triplet["composite_behavior"]["type"], "hold_response_triplet");

  // A single cue falls back to the generic stack_group role, has no lifecycle or composite
  // behavior, and its text layer exits at its own end.
  const Json single = stack_scene_for_cues({cue(9, 1.0, 2.0)}, 0, {}, f.inputs());
  EXPECT_EQ(single["scene_role"], "stack_group");
  EXPECT_TRUE(single["lifecycle"].is_null());
  EXPECT_TRUE(single["composite_behavior"].is_null());
  EXPECT_EQ(text_layer_of(single)["lifecycle"]["exit_at_seconds"], 2.0);

  // Four cues also take the generic role, and the last cue, index 4, is named the response.
  const Json four = stack_scene_for_cues({cue(1, 0, 1), cue(2, 1, 2), cue(3, 2, 3), cue(4, 3, 4)}, 0, {}, f.inputs());
  EXPECT_EQ(four["scene_role"], "stack_group");
  EXPECT_EQ(four["lifecycle"]["response_cue_index"], 4);
  EXPECT_EQ(four["composite_behavior"]["response_cue_index"], 4);

  // A later cue that starts first sets the scene's start.
  EXPECT_EQ(stack_scene_for_cues({cue(1, 3.0, 4.0), cue(2, 1.0, 2.0)}, 0, {}, f.inputs())["start_seconds"], 1.0);
  // An empty cue list is rejected with invalid_argument instead of producing a scene.
  EXPECT_THROW(stack_scene_for_cues({}, 0, {}, f.inputs()), std::invalid_argument);
}

// A recipe whose formula names (and slot roles) show the scene index the recipe engine was given.
Json scene_index_recipe() {
  Json variants = Json::array();
  // Seven variants cover scene indices 0 to 6.
  for (int i = 0; i < 7; ++i) {
    const std::string name = "v" + std::to_string(i);
    // The center slot's legacy role repeats the variant name, so the slot roles of the text layers
    // show the chosen variant too.
    variants.push_back(Json{{"name", name}, {"slots", {{"center", {{"legacy_slot_role", name}}}}}});
  }
  return Json{{"layout", {{"formula_variants", variants}}}};
}

TEST(StackSceneForCues, RecipeSceneIndexIsTheOffsetOverTheStackSize) {
  // Offset 6 over size 2 gives index 3 (v3) and over size 3 gives 2 (v2); with size 0 the index is
  // the offset itself, 6, although the cycle walk reads size 0 as 2.
  const std::pair<Json, const char*> cases[] = {{Json{{"size", 2}}, "v3"}, {Json{{"size", 3}}, "v2"},
                                                {Json{{"size", 0}}, "v6"}};
  for (const auto& [group, formula] : cases) {
    Fixture f(stack_template(group));
    f.config["template_recipe"] = scene_index_recipe();
    const Json scene = stack_scene_for_cues({cue(7, 0, 1), cue(8, 1, 2)}, 6, {}, f.inputs());
    ASSERT_EQ(scene["recipe_slots"].size(), 2u);
    EXPECT_EQ(scene["recipe_slots"][0]["formula"], formula) << group.dump();
  }
}

// ---------------------------------------------------------------------------------------------
// Grouping

struct Walk {
  std::vector<std::string> ids;
  std::vector<std::string> first_roles;  // slot role of each scene's first text layer (its cue offset)
};

// Builds the scenes for count cues from cues() and records each scene's id and the slot role of
// its first text layer.
Walk walk(const Json& config, int count) {
  const Fixture f(config);
  const Json scenes = scenes_for_cues(cues(count), {}, f.inputs());
  Walk w{ids_of(scenes), {}};
  for (const Json& scene : scenes) w.first_roles.push_back(text_layer_of(scene)["slot_role"].get<std::string>());
  return w;
}

TEST(ScenesForCues, EveryModeGivesNoSceneForNoCue) {
  // The four configs reach the plain, cycle, pattern and source-cue walks; each must return an
  // empty array, not null, for no cues.
  for (const Json& config : {Json::object(), stack_template(Json::object()),
                             stack_template(Json{{"size_pattern", {2}}}),
                             Json{{"stack_group", Json::object()}, {"template_recipe", {{"grouping", {{"mode", "source_cue"}}}}}}}) {
    const Fixture f(config);
    EXPECT_EQ(scenes_for_cues({}, {}, f.inputs()), Json::array());
  }
}

TEST(ScenesForCues, OneScenePerCueWithoutStackGroup) {
  // In source_cue mode without a stack_group each cue is its own scene, and slot roles cycle
  // through the listed roles by offset: offsets 0, 1 and 2 give a, b, a.
  const Json config{{"slot_roles", {"a", "b"}}, {"template_recipe", {{"grouping", {{"mode", "source_cue"}}}}}};
  const Walk w = walk(config, 3);
  EXPECT_EQ(w.ids, (std::vector<std::string>{"scene_1", "scene_2", "scene_3"}));
  EXPECT_EQ(w.first_roles, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(ScenesForCues, PatternWalk) {
  struct Case {
    Json pattern;
    int count;
    std::vector<std::string> ids;
  };
  // The pattern is used once, in order: with {2, 2, 3, 3, 1} the first eleven cues form scenes of
  // 2, 2, 3, 3 and 1, and cue 12 stays alone. A group that would run past the last cue is not
  // made: with {2, 3} and four cues, cues 3 and 4 become single scenes.
  const Case cases[] = {
      {Json{2, 2, 3, 3, 1}, 12,
       {"scene_1_2", "scene_3_4", "scene_5_6_7", "scene_8_9_10", "scene_11", "scene_12"}},
      {Json{4}, 6, {"scene_1_2_3_4", "scene_5", "scene_6"}},
      {Json{2, 3}, 4, {"scene_1_2", "scene_3", "scene_4"}},
      {Json{1}, 3, {"scene_1", "scene_2", "scene_3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(stack_template(Json{{"size_pattern", c.pattern}}), c.count).ids, c.ids) << c.pattern.dump();
  }
  // Slot roles follow the cue offset: the four-cue scene starts at offset 0, then single cues sit
  // at offsets 4 and 5.
  EXPECT_EQ(walk(stack_template(Json{{"size_pattern", {4}}}), 6).first_roles,
            (std::vector<std::string>{"slot_0", "slot_4", "slot_5"}));
}

TEST(ScenesForCues, CycleWalk) {
  struct Case {
    Json group;
    int count;
    std::vector<std::string> ids;
  };
  // In the first case offsets 1 and 5 (each 1 mod 4) open pairs 2_3 and 6_7, and offsets 0, 3, 4,
  // 7 and 8 stay single; in the second, offsets 1 and 6 (each 1 mod 5) open triples.
  const Case cases[] = {
      {Json{{"start_slot", 1}, {"size", 2}, {"cycle_size", 4}}, 9,
       {"scene_1", "scene_2_3", "scene_4", "scene_5", "scene_6_7", "scene_8", "scene_9"}},
      {Json{{"start_slot", 1}, {"size", 3}, {"cycle_size", 5}}, 10,
       {"scene_1", "scene_2_3_4", "scene_5", "scene_6", "scene_7_8_9", "scene_10"}},
      // A stack that would run past the last cue is not made.
      {Json{{"start_slot", 1}, {"size", 3}, {"cycle_size", 5}}, 3, {"scene_1", "scene_2", "scene_3"}},
      // Size 1: a stack scene of one cue.
      {Json{{"start_slot", 0}, {"size", 1}, {"cycle_size", 2}}, 3, {"scene_1", "scene_2", "scene_3"}},
      // Size 0 means 2, cycle 0 means 4.
      {Json{{"start_slot", 1}, {"size", 0}, {"cycle_size", 0}}, 4, {"scene_1", "scene_2_3", "scene_4"}},
      // A negative cycle is a cycle of 1: every offset matches start slot 0.
      {Json{{"start_slot", 0}, {"size", 2}, {"cycle_size", -3}}, 5, {"scene_1_2", "scene_3_4", "scene_5"}},
      // A start slot no offset reaches: single-cue scenes only.
      {Json{{"start_slot", 4}, {"size", 2}, {"cycle_size", 4}}, 6,
       {"scene_1", "scene_2", "scene_3", "scene_4", "scene_5", "scene_6"}},
      // A negative size would walk backwards: single-cue scenes, and the walk ends.
      {Json{{"start_slot", 1}, {"size", -2}, {"cycle_size", 4}}, 4, {"scene_1", "scene_2", "scene_3", "scene_4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(stack_template(c.group), c.count).ids, c.ids) << c.group.dump();

  // A size-1 stack at offset 0 still yields a stack scene, with the generic stack_group role and
  // no lifecycle, as in StackSceneForCues.
  const Fixture one(stack_template(Json{{"start_slot", 0}, {"size", 1}, {"cycle_size", 2}}));
  const Json scenes = scenes_for_cues(cues(1), {}, one.inputs());
  EXPECT_EQ(scenes[0]["scene_role"], "stack_group");
  EXPECT_TRUE(scenes[0]["lifecycle"].is_null());
}

TEST(ScenesForCues, RecipeSourceGrouping) {
  const Json config{{"stack_group", Json::object()}, {"template_recipe", {{"grouping", {{"mode", "source_cue"}}}}}};
  std::vector<SubtitleCue> list = cues(5);
  // Adjacent cues with equal source_cue_index form groups: the run of three cues with key 1
  // becomes a pair and a single, and key 2 gives the pair 4_5.
  const int keys[] = {1, 1, 1, 2, 2};
  for (std::size_t i = 0; i < list.size(); ++i) list[i].source_cue_index = keys[i];
  const Fixture f(config);
  const Json scenes = scenes_for_cues(list, {}, f.inputs());
  EXPECT_EQ(ids_of(scenes), (std::vector<std::string>{"scene_1_2", "scene_3", "scene_4_5"}));
  EXPECT_EQ(text_layer_of(scenes[0])["slot_role"], "slot_0");
  // The single scene for cue 3 has role slot_0, not the slot_2 of its offset, while the last
  // pair's first layer has slot_2.
  EXPECT_EQ(scenes[1]["scene_role"], "slot_0");
  EXPECT_EQ(text_layer_of(scenes[2])["slot_role"], "slot_2");

  // Without source cue indexes and with distinct indexes every cue is its own group.
  const Json singles = scenes_for_cues(cues(3), {}, f.inputs());
  EXPECT_EQ(ids_of(singles), (std::vector<std::string>{"scene_1", "scene_2", "scene_3"}));
  // Here the third single scene's role, slot_2, matches its offset.
  EXPECT_EQ(singles[2]["scene_role"], "slot_2");
}

TEST(SourceCueGroups, AdjacentEqualKeysOnly) {
  std::vector<SubtitleCue> list = cues(4);
  // Only neighbours group: the key 5 after the 6 starts a new group, so the last group holds cue 4
  // alone.
  const int keys[] = {5, 5, 6, 5};
  for (std::size_t i = 0; i < list.size(); ++i) list[i].source_cue_index = keys[i];
  const auto groups = source_cue_groups(list);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(groups[2][0].index, 4);
  EXPECT_TRUE(source_cue_groups({}).empty());
  EXPECT_TRUE(uses_recipe_source_grouping(Json{{"template_recipe", {{"grouping", {{"mode", "source_cue"}}}}}}));
  // Mode matching is case-sensitive, and grouping must be an object with a mode field; a bare
  // string is ignored.
  EXPECT_FALSE(uses_recipe_source_grouping(Json{{"template_recipe", {{"grouping", {{"mode", "Source_cue"}}}}}}));
  EXPECT_FALSE(uses_recipe_source_grouping(Json{{"template_recipe", {{"grouping", "source_cue"}}}}));
}

TEST(ScenesForCues, OverlapPolicyClipsStackHolds) {
  Json config = stack_template(Json{{"start_slot", 1}, {"size", 2}, {"cycle_size", 4}, {"size_pattern", {1}}});
  // With scene overlap disallowed, cue 1's scene, which would run to 2.5, is cut at cue 2's start
  // 2.0 and its exit moves with it; the last scene keeps its own end.
  config["template_recipe"] = {{"timing", {{"allow_scene_overlap", false}}}};
  const Fixture f(config);
  std::vector<SubtitleCue> list{cue(1, 0.0, 2.5), cue(2, 2.0, 3.0)};
  const Json scenes = scenes_for_cues(list, {}, f.inputs());
  EXPECT_EQ(scenes[0]["end_seconds"], 2.0);
  EXPECT_EQ(scenes[0]["lifecycle"]["exit_at_seconds"], 2.0);
  EXPECT_EQ(scenes[1]["end_seconds"], 3.0);
}

// ---------------------------------------------------------------------------------------------
// Overflow split scenes

Json rose_brown_like() {
  // Overflow splitting checks both this template id and the staggered-pair layout slot; the start
  // slot 7 supplies the split layers' slot roles.
  return Json{{"template_id", "ai_framework_rose_brown_v1"},
              {"stack_group", {{"start_slot", 7}, {"size", 2}, {"cycle_size", 10}, {"layout_slot", "rose_brown_stagger_pair"}}}};
}

Json layer_of_width(int cjk_chars) {
  std::string text;
  for (int i = 0; i < cjk_chars; ++i) text += "字";
  // Text of cjk_chars CJK characters at 60 px with a 4 px stroke; 15 characters fit the 1080 px
  // canvas and 16 do not.
  return Json{{"text", text}, {"style", {{"size_px", 60}, {"stroke_width_px", 4}}}};
}

TEST(OverflowSplitParts, OnlyWideCuesOfTheStaggeredPairTemplate) {
  EXPECT_FALSE(rose_brown_single_cue_overflow_split_parts(layer_of_width(15), rose_brown_like(), 1080, 1920));
  const auto parts = rose_brown_single_cue_overflow_split_parts(layer_of_width(16), rose_brown_like(), 1080, 1920);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->size(), 2u);

  Json other = rose_brown_like();
  other["template_id"] = "viral_stagger_stack";
  EXPECT_FALSE(rose_brown_single_cue_overflow_split_parts(layer_of_width(30), other, 1080, 1920));
  Json pair = rose_brown_like();
  pair["stack_group"]["layout_slot"] = "left_right_pair";
  EXPECT_FALSE(rose_brown_single_cue_overflow_split_parts(layer_of_width(30), pair, 1080, 1920));
  // Text of only ASCII and ideographic spaces counts as empty and is not split, even on a 10 px
  // canvas.
  EXPECT_FALSE(rose_brown_single_cue_overflow_split_parts(Json{{"text", " \u3000 "}}, rose_brown_like(), 10, 10));

  // On a 1000 px canvas the available width is 880 px: exactly that width stays on one line.
  Json exact = layer_of_width(10);
  exact["style"] = {{"size_px", 88}, {"stroke_width_px", 0}};
  EXPECT_FALSE(rose_brown_single_cue_overflow_split_parts(exact, rose_brown_like(), 1000, 1920));
  // Half a pixel of stroke puts the 880 px line over the limit, so only a width strictly greater
  // than the available width is split.
  exact["style"]["stroke_width_px"] = 0.5;
  EXPECT_TRUE(rose_brown_single_cue_overflow_split_parts(exact, rose_brown_like(), 1000, 1920));
}

TEST(BalancedJiebaPair, ScoresPunishUnfriendlyBreaks) {
  EXPECT_EQ(split_text_into_balanced_jieba_pair("我们今天去公园了"), (std::vector<std::string>{"我们今天", "去公园了"}));
  // 天气 and 好了很多 wins over the even three-and-three cut, so the score weighs more than length
  // balance.
  EXPECT_EQ(split_text_into_balanced_jieba_pair("天气好了很多"), (std::vector<std::string>{"天气", "好了很多"}));
  EXPECT_EQ(split_text_into_balanced_jieba_pair("abc"), (std::vector<std::string>{"a", "bc"}));
  // Blank tokens are dropped and the rest joined without separator.
  EXPECT_EQ(split_text_into_balanced_jieba_pair("ab  cd ef"), (std::vector<std::string>{"ab", "cdef"}));
  // A single token gives one part and blank text none.
  EXPECT_EQ(split_text_into_balanced_jieba_pair(" x "), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(split_text_into_balanced_jieba_pair("  ").empty());
}

TEST(SingleCueOverflowScene, TwoStaggeredParts) {
  Fixture f(rose_brown_like());
  f.style["size_px"] = 60;
  // The 26-character cue at 60 px is far wider than the 1080 px canvas allows, so scene_for_cue
  // returns the overflow split scene, whose key list has no recipe_slots.
  const SubtitleCue long_cue = cue(7, 3.0, 5.5, "这是一个非常非常长的句子我们需要把它分成两部分来显示");
  const Json scene = scene_for_cue(long_cue, 5, {long_cue}, nullptr, f.inputs());
  EXPECT_EQ(keys_of(scene), (std::vector<std::string>{"id", "scene_role", "start_seconds", "end_seconds", "cue_indices",
                                                      "template_policy", "layout", "lifecycle", "composite_behavior",
                                                      "layers"}));
  EXPECT_EQ(scene["id"], "scene_7_overflow_split");
  EXPECT_EQ(scene["scene_role"], "single_cue_overflow_stagger_pair");
  EXPECT_EQ(scene["layout"].dump(), R"({"type":"stack","slot":"rose_brown_stagger_pair","reason":"single_cue_overflow"})");
  EXPECT_EQ(scene["composite_behavior"]["type"], "single_cue_overflow_split");
  EXPECT_EQ(scene["composite_behavior"]["split_parts"].size(), 2u);
  std::vector<const Json*> texts;
  for (const Json& layer : scene["layers"]) {
    if (layer["type"] == "text") texts.push_back(&layer);
  }
  ASSERT_EQ(texts.size(), 2u);
  // Layer ids append _overflow_split_1 and _2 to the cue's text layer id.
  EXPECT_EQ((*texts[0])["id"], "cue_7_text_overflow_split_1");
  EXPECT_EQ((*texts[1])["id"], "cue_7_text_overflow_split_2");
  // Built with the start slot's offsets, placed as the staggered pair.
  EXPECT_EQ((*texts[0])["slot_role"], "slot_7");
  EXPECT_EQ((*texts[1])["slot_role"], "slot_8");
  EXPECT_EQ((*texts[0])["layout_anchor"], "split_top_left_bottom");
  EXPECT_EQ((*texts[1])["layout_anchor"], "split_bottom_right_bottom");
  // Any layer that targets another layer points at one of the split text layers.
  for (const Json& layer : scene["layers"]) {
    if (layer.contains("target_layer_id")) {
      EXPECT_NE(layer["target_layer_id"].get<std::string>().find("overflow_split_"), std::string::npos);
    }
  }
}

TEST(SingleCueOverflowScene, HoldAndSceneIndex) {
  Fixture f(rose_brown_like());
  f.config["template_recipe"] = scene_index_recipe();
  // The hold of 6.2 carries the scene past the cue end 5.5, and only the first two of the three
  // parts are used.
  const Json scene = single_cue_overflow_stack_scene(cue(7, 3.0, 5.5), 5, {"前半", "后半", "多余"}, nullptr, f.inputs(), 6.2);
  EXPECT_EQ(scene["start_seconds"], 3.0);
  EXPECT_EQ(scene["end_seconds"], 6.2);
  EXPECT_EQ(scene["lifecycle"].dump(),
            R"({"type":"single_cue_overflow_stack","hold_scope":"cue","cue_index":7,"scene_hold_until_seconds":6.2,"exit_at_seconds":6.2})");
  EXPECT_EQ(scene["composite_behavior"]["split_parts"], (Json{"前半", "后半"}));
  EXPECT_FALSE(scene.contains("recipe_slots"));
  EXPECT_EQ(text_layer_of(scene)["hold_until_seconds"], 6.2);
  // Scene index 5 // 2 = 2 chose the recipe variant.
  EXPECT_EQ(text_layer_of(scene)["slot_role"], "v2");
}

// ---------------------------------------------------------------------------------------------
// Title and top subtitle

TEST(TimedTextScenes, TitleOnly) {
  // Text is trimmed; with no start or duration the title spans 0 to the 30 s total at y 0.18 with
  // z 200, and its region is avoided by the subtitle and keyword roles.
  const auto [scenes, regions] = timed_text_scenes(Json{{"text", "  Hello  "}}, nullptr, 30);
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(scenes[0].dump(),
            R"({"id":"scene_title","start_seconds":0.0,"end_seconds":30.0,"cue_indices":[],"layers":[)"
            R"({"id":"title_text","type":"text","role":"title","text":"Hello","start_seconds":0.0,"end_seconds":30.0,)"
            R"("hold_until_seconds":30.0,"position":{"x":0.5,"y":0.18,"align":"center"},"anchor":{"x":0.5,"y":0.5},)"
            R"("align":"center","style":{"font":"Microsoft YaHei","size_px":48,"fill":"#FFFFFF","stroke":"#000000",)"
            R"("stroke_width_px":4,"opacity":1.0},"z_index":200,"reveal":{"type":"fade","duration_ms":180},)"
            R"("exit":{"type":"fade","duration_ms":120},"spans":[]}]})");
  EXPECT_EQ(regions.dump(),
            R"([{"id":"title","role":"title","position":{"x":0.5,"y":0.18,"align":"center"},"start_seconds":0.0,)"
            R"("end_seconds":30.0,"avoid_for_roles":["subtitle","keyword"]}])");
}

TEST(TimedTextScenes, TimesAndOrder) {
  struct Case {
    Json settings;
    double start;
    double end;
  };
  // End is start plus duration clipped to the total (28 + 5 gives 30); a start past the total
  // still gets 0.1 s (40 gives 40.1); a negative start becomes 0, and a non-numeric or negative
  // duration runs to the total.
  const Case cases[] = {
      {Json{{"text", "t"}, {"start_seconds", 5}, {"duration_seconds", 3}}, 5.0, 8.0},
      {Json{{"text", "t"}, {"start_seconds", 28}, {"duration_seconds", 5}}, 28.0, 30.0},
      {Json{{"text", "t"}, {"start_seconds", 40}}, 40.0, 40.1},
      {Json{{"text", "t"}, {"start_seconds", -3}, {"duration_seconds", "soon"}}, 0.0, 30.0},
      {Json{{"text", "t"}, {"duration_seconds", -2}}, 0.0, 30.0},
  };
  for (const auto& c : cases) {
    const Json scene = timed_text_scene("title", c.settings, 0.18, 30);
    EXPECT_EQ(scene["start_seconds"], c.start) << c.settings.dump();
    EXPECT_NEAR(scene["end_seconds"].get<double>(), c.end, 1e-12) << c.settings.dump();
  }
  const auto [scenes, regions] =
      timed_text_scenes(Json{{"text", "a"}, {"start_seconds", 9}}, Json{{"text", "b"}, {"start_seconds", 1}}, 30);
  EXPECT_EQ(ids_of(scenes), (std::vector<std::string>{"scene_title", "scene_top_subtitle"}));
  EXPECT_EQ(scenes[1]["layers"][0]["z_index"], 190);
  EXPECT_EQ(scenes[1]["layers"][0]["position"]["y"], 0.28);
  EXPECT_EQ(regions[1]["id"], "top_subtitle");
  EXPECT_EQ(regions[1]["position"], scenes[1]["layers"][0]["position"]);
}

TEST(TimedTextScenes, NothingToShow) {
  for (const Json& settings : {Json{{"text", "   "}}, Json::object(), Json::array({Json{{"text", "x"}}}), Json(nullptr)}) {
    // Blank, missing, non-object and null settings give null, and the total "not read" is then
    // never read.
    EXPECT_TRUE(timed_text_scene("title", settings, 0.18, "not read").is_null()) << settings.dump();
  }
  // With neither scene both lists are empty, and a null total is accepted.
  const auto [scenes, regions] = timed_text_scenes(nullptr, Json{{"text", ""}}, nullptr);
  EXPECT_TRUE(scenes.empty());
  EXPECT_TRUE(regions.empty());
  // With text present, a non-numeric total throws ScenePlanValueError.
  EXPECT_THROW(timed_text_scene("title", Json{{"text", "x"}}, 0.18, "long"), ScenePlanValueError);
}

}  // namespace

// The layer passes of the scene plan over hand-made layers: recipe slots, lifecycles, the
// bottom-anchored layouts, layer id suffixes and the overlap policy.
#include <gtest/gtest.h>

#include <limits>

#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
using namespace tavirel_api::subtitle_scenes;

namespace {

// Builds a text layer with the keys the layer passes read and write. Tests compare results against
// a fresh call, so its exact contents count as the "unchanged" baseline.
Json text_layer(int cue_index, const char* slot_role = "slot_1") {
  return Json{{"id", "cue_" + std::to_string(cue_index) + "_text"},
              {"type", "text"},
              {"role", "subtitle"},
              {"slot_role", slot_role},
              {"cue_index", cue_index},
              {"text", "字幕"},
              {"position", {{"x", 0.5}, {"y", 0.66}, {"align", "center"}}},
              {"layout_safety", Json::object()},
              {"align", "center"},
              {"style", {{"size_px", 48}, {"fill", "#FFFFFF"}}},
              {"reveal", {{"type", "fade"}, {"duration_ms", 180}}},
              {"exit", {{"type", "fade"}, {"duration_ms", 120}}}};
}

// Leaves source_cue_index unset, so the cue counts as an ordinary cue. RecipeSlots sets that field
// by hand to get a phrase cue.
SubtitleCue cue(int index, double start, double end, std::string text = "字幕") {
  return {.index = index, .start_seconds = start, .end_seconds = end, .text = std::move(text)};
}

// ---------------------------------------------------------------------------------------------
// Recipe slots on layers

TEST(RecipeLayerPosition, OffsetsAndDefaults) {
  // The base supplies x and y wherever the slot position has no usable value of its own.
  const Json base{{"x", 0.52}, {"y", 0.7}};
  // y_offset is added to the base y, so 0.7 + 0.1 gives 0.8. Align defaults to "center" when
  // neither side names one.
  Json p = recipe_layer_position(Json{{"y_offset", 0.1}}, base);
  EXPECT_DOUBLE_EQ(p["y"].get<double>(), 0.7 + 0.1);
  EXPECT_EQ(p["x"], 0.52);
  EXPECT_EQ(p["align"], "center");
  // An explicit y wins over y_offset, so the result is 0.5, not 0.6 or 0.8.
  EXPECT_EQ(recipe_layer_position(Json{{"y", 0.5}, {"y_offset", 0.1}}, base)["y"], 0.5);
  // A numeric string such as "0.3" is read as the number 0.3. The slot's align replaces the
  // default.
  EXPECT_EQ(recipe_layer_position(Json{{"x", "0.3"}, {"align", "left"}}, base),
            (Json{{"x", 0.3}, {"y", 0.7}, {"align", "left"}}));
  // Unclamped, and the defaults when the base is empty.
  EXPECT_EQ(recipe_layer_position(Json{{"x", 1.4}, {"y", "low"}}, Json::object()),
            (Json{{"x", 1.4}, {"y", 0.66}, {"align", "center"}}));
}

TEST(MergedRecipeLayerStyle, SizeScaleRoundsHalfToEven) {
  struct Case {
    Json base;
    Json scale;
    Json expected_size;
  };
  // A missing or non-numeric base size counts as 48, so 48 x 1.25 = 60 and 48 x 2 = 96. A scale of
  // 0 or infinity leaves the base size as it is.
  const Case cases[] = {
      {Json{{"size_px", 47}}, 1.5, 70},
      {Json{{"size_px", 49}}, 1.5, 74},
      {Json::object(), 1.25, 60},
      {Json{{"size_px", 47}}, 0, 47},
      {Json{{"size_px", 47}}, std::numeric_limits<double>::infinity(), 47},
      {Json{{"size_px", "huge"}}, 2, 96},
  };
  for (const auto& c : cases) {
    const Json merged = merged_recipe_layer_style(c.base, Json{{"size_scale", c.scale}});
    EXPECT_EQ(merged["size_px"], c.expected_size) << c.base.dump() << " x " << c.scale.dump();
    // The scaled size must come out as an integer, not a double such as 70.0.
    EXPECT_TRUE(merged["size_px"].is_number_integer());
  }
  // A null base with a NaN scale produces no size_px at all. The default of 48 only appears when a
  // usable scale is applied.
  EXPECT_FALSE(merged_recipe_layer_style(nullptr, Json{{"size_scale", std::nan("")}}).contains("size_px"));
}

// The slot may replace fill and stroke, but an empty stroke keeps the base's. The base font stays
// even though the slot names another. Opacity is dropped, while shadow_color (even null) and
// letter_spacing_px are copied.
TEST(MergedRecipeLayerStyle, ColoursAndPassThroughKeys) {
  const Json base{{"font", "A"}, {"size_px", 48}, {"fill", "#FFFFFF"}, {"stroke", "#000000"}};
  const Json slot{{"fill", "#FF0000"}, {"stroke", ""}, {"font", "B"}, {"opacity", 0.2},
                  {"shadow_color", nullptr}, {"letter_spacing_px", 2}};
  const Json merged = merged_recipe_layer_style(base, slot);
  // Comparing dumps also checks key order: base keys keep their places and copied slot keys follow
  // in slot order.
  EXPECT_EQ(merged.dump(),
            R"({"font":"A","size_px":48,"fill":"#FF0000","stroke":"#000000","shadow_color":null,"letter_spacing_px":2})");
  // The merge returns a new object and leaves the base unchanged.
  EXPECT_EQ(base["fill"], "#FFFFFF");
}

// Text layers are paired with slots by their order among text layers, and non-text layers such as
// the background box are skipped. Layers beyond the last slot stay as they were.
TEST(ApplyRecipeSlotIntents, PairsTextLayersWithSlotsInOrder) {
  Json layers = Json::array({Json{{"id", "bg"}, {"type", "background_box"}}, text_layer(1), text_layer(2)});
  const Json slots = Json::array({Json{{"slot_role", "hook"},
                                       {"position", {{"x", 0.3}, {"y_offset", -0.1}, {"align", "left"}}},
                                       {"style", {{"size_scale", 1.5}, {"fill", "#FACC15"}}},
                                       {"reveal", {{"type", "pop"}}}}});
  // This base sets the y that y_offset adds to: 0.7 - 0.1 = 0.6.
  apply_recipe_slot_intents(layers, slots, Json{{"x", 0.5}, {"y", 0.7}});
  EXPECT_EQ(layers[0], (Json{{"id", "bg"}, {"type", "background_box"}}));
  const Json& first = layers[1];
  EXPECT_EQ(first["slot_role"], "hook");
  EXPECT_DOUBLE_EQ(first["position"]["y"].get<double>(), 0.7 - 0.1);
  EXPECT_EQ(first["position"]["x"], 0.3);
  // The slot position's align is copied to the layer's own align as well.
  EXPECT_EQ(first["align"], "left");
  EXPECT_EQ(first["layout_safety"], Json::object());
  // The layer's size of 48 is scaled by 1.5 to 72, and the slot fill replaces "#FFFFFF".
  EXPECT_EQ(first["style"], (Json{{"size_px", 72}, {"fill", "#FACC15"}}));
  // The reveal is replaced as a whole, so duration_ms is not kept.
  EXPECT_EQ(first["reveal"], (Json{{"type", "pop"}}));
  EXPECT_EQ(layers[2], text_layer(2));  // no second slot

  // One text layer and three slots: only the first slot applies.
  Json single = Json::array({text_layer(1)});
  // Slots left over after the last text layer are ignored.
  apply_recipe_slot_intents(single, Json::array({Json{{"slot_role", "a"}}, Json{{"slot_role", "b"}},
                                                 Json{{"slot_role", "c"}}}),
                            Json::object());
  EXPECT_EQ(single[0]["slot_role"], "a");
  // Key order of the layer is kept.
  EXPECT_EQ(single[0].begin().key(), "id");
}

// Every layer whose slot_role matches a slot's role takes that slot's reveal. When a role repeats,
// the later slot is applied last, so "b" wins over "a".
TEST(ApplyRecipeSlotReveals, LaterSlotOfARoleWins) {
  Json layers = Json::array({text_layer(1, "hook"), text_layer(2, "answer"), text_layer(3, "hook")});
  // Without a slot_role the layer matches no slot and keeps its own reveal.
  layers[1].erase("slot_role");
  const Json slots = Json::array({Json{{"slot_role", "hook"}, {"reveal", {{"type", "a"}}}},
                                  Json{{"slot_role", "hook"}, {"reveal", {{"type", "b"}}}},
                                  Json{{"slot_role", "tail"}, {"reveal", "not an object"}}});
  apply_recipe_slot_reveals(layers, slots);
  EXPECT_EQ(layers[0]["reveal"], (Json{{"type", "b"}}));
  EXPECT_EQ(layers[2]["reveal"], (Json{{"type", "b"}}));
  EXPECT_EQ(layers[1]["reveal"], text_layer(2)["reveal"]);
}

// The one-pass form leaves what the two passes leave: slots paired in order, then role reveals,
// over more, as many and fewer text layers than slots, with roles that repeat, a slot without a
// reveal and an empty reveal that changes nothing.
TEST(ApplyRecipeSlots, MatchesIntentsThenReveals) {
  // The roles repeat ("hook" twice), one slot has no reveal, and "tail" has an empty reveal.
  const Json slots = Json::array({Json{{"slot_role", "hook"}, {"reveal", {{"type", "a"}}},
                                       {"style", {{"fill", "#FACC15"}}}},
                                  Json{{"slot_role", "answer"}, {"position", {{"y", 0.4}}}},
                                  Json{{"slot_role", "hook"}, {"reveal", {{"type", "b"}}}},
                                  Json{{"slot_role", "tail"}, {"reveal", Json::object()}}});
  // Running with 1, 3 and 5 text layers against four slots covers fewer, nearly as many and more
  // layers than slots.
  for (int text_layers : {1, 3, 5}) {
    Json layers = Json::array({Json{{"id", "bg"}, {"type", "background_box"}}});
    // The second text layer starts with role "tail", so its role can differ before and after
    // pairing.
    for (int i = 1; i <= text_layers; ++i) layers.push_back(text_layer(i, i == 2 ? "tail" : "slot_1"));
    Json two_passes = layers;
    apply_recipe_slot_intents(two_passes, slots, Json{{"x", 0.5}, {"y", 0.7}});
    apply_recipe_slot_reveals(two_passes, slots);
    apply_recipe_slots(layers, slots, Json{{"x", 0.5}, {"y", 0.7}});
    // Comparing dumps also requires the same key order from both forms.
    EXPECT_EQ(layers.dump(), two_passes.dump()) << text_layers;
  }
}

// Declares two slot families, hook and answer, each mapped to a legacy_slot_role. Only hook
// carries a reveal.
Json recipe_template() {
  return Json{{"template_recipe",
               {{"slot_families", {"hook", "answer"}},
                {"layout",
                 {{"slots",
                   {{"hook", {{"legacy_slot_role", "slot_hook"}, {"reveal", {{"type", "pop"}}}}},
                    {"answer", {{"legacy_slot_role", "slot_answer"}}}}}}}}}};
}

// Without slot families, or with an empty template_recipe, no slots are produced.
TEST(RecipeSlots, PhrasesPerPlanner) {
  EXPECT_EQ(recipe_slots_for_text("一段文字", Json::object()), Json::array());
  EXPECT_EQ(recipe_slots_for_cue(cue(1, 0, 1), Json{{"template_recipe", Json::object()}}), Json::array());

  // Mode "cue" (the default): one trimmed phrase.
  Json slots = recipe_slots_for_cue(cue(1, 0, 1, "  你好，世界  "), recipe_template());
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]["text"], "你好，世界");
  // The slot_role comes from the first family's legacy_slot_role, not from the family name.
  EXPECT_EQ(slots[0]["slot_role"], "slot_hook");

  // A phrase cue is one untrimmed slot whatever the segmentation mode.
  Json phrase_template = recipe_template();
  // The phrase_first mode splits a cue's text into several slots.
  phrase_template["template_recipe"]["segmentation"] = {{"mode", "phrase_first"}};
  SubtitleCue phrase = cue(3, 0, 1, " 你好，世界 ");
  // Setting source_cue_index marks a phrase cue. Its text becomes one slot, spaces included,
  // whatever the mode.
  phrase.source_cue_index = 0;
  slots = recipe_slots_for_cue(phrase, phrase_template);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0]["text"], " 你好，世界 ");
  // The same text as an ordinary cue is segmented.
  phrase.source_cue_index.reset();
  // As an ordinary cue the same text splits at the comma into two slots. The second slot takes the
  // answer family's role.
  slots = recipe_slots_for_cue(phrase, phrase_template);
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[1]["text"], "世界");
  EXPECT_EQ(slots[1]["slot_role"], "slot_answer");

  // The stack form gives one slot per cue. With two families, the third cue's slot has family
  // "hook" again.
  slots = recipe_slots_for_stack({cue(1, 0, 1, "一"), cue(2, 1, 2, "二"), cue(3, 2, 3, "三")}, recipe_template());
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[2]["text"], "三");
  EXPECT_EQ(slots[2]["family"], "hook");
}

// ---------------------------------------------------------------------------------------------
// Lifecycles on layers

const Json SCENE_END_RECORD{{"enter_at", "cue_start"},       {"hold_until", "scene_end"},
                            {"hold_until_seconds", 6.5},      {"exit_at", "scene_end"},
                            {"exit_at_seconds", 6.5},         {"exit_mode", "scene_end"}};

// Text layers and background boxes get the scene-end hold, record and exit mode. The accent
// marker, underline sweep and cue-scoped keyword backdrop are left as they were.
TEST(ApplyStackLifecycle, TextAndBoxLayersHoldToTheSceneEnd) {
  Json layers = Json::array({text_layer(1),
                             Json{{"id", "box"}, {"type", "background_box"}, {"lifecycle", {{"old", true}}}},
                             Json{{"id", "box2"}, {"type", "background_box"}, {"exit", "fade"}},
                             Json{{"id", "marker"}, {"type", "accent_marker"}, {"hold_until_seconds", 1.0}},
                             Json{{"id", "sweep"}, {"type", "underline_sweep"}},
                             Json{{"id", "plate"}, {"type", "keyword_backdrop"}, {"lifecycle", {{"hold_scope", "cue"}}}}});
  // Copies taken before the pass, so the untouched layers can be compared afterwards.
  const Json untouched = Json::array({layers[3], layers[4], layers[5]});
  apply_stack_lifecycle(layers, Json{{"scene_hold_until_seconds", 6.5}, {"exit_at_seconds", 6.5}});
  EXPECT_EQ(layers[0]["hold_until_seconds"], 6.5);
  // The layer's earlier lifecycle is replaced entirely. The box's {"old":true} does not survive.
  EXPECT_EQ(layers[0]["lifecycle"].dump(), SCENE_END_RECORD.dump());
  // An object exit keeps its keys and gains mode "scene_end" at the end.
  EXPECT_EQ(layers[0]["exit"].dump(), R"({"type":"fade","duration_ms":120,"mode":"scene_end"})");
  EXPECT_EQ(layers[1]["lifecycle"].dump(), SCENE_END_RECORD.dump());
  EXPECT_EQ(layers[1]["exit"], (Json{{"mode", "scene_end"}}));
  // A string exit such as "fade" is replaced by an object holding only the mode.
  EXPECT_EQ(layers[2]["exit"], (Json{{"mode", "scene_end"}}));
  EXPECT_EQ(layers[3], untouched[0]);
  EXPECT_EQ(layers[4], untouched[1]);
  EXPECT_EQ(layers[5], untouched[2]);
}

// A keyword_text layer with hold_scope "scene" keeps its own hold when that is later than the
// scene end. Otherwise the hold is raised to the scene end.
TEST(ApplyStackLifecycle, SceneHeldKeywordsKeepALongerOwnHold) {
  const Json keyword{{"id", "kw"}, {"type", "keyword_text"}, {"hold_until_seconds", 8.0},
                     {"lifecycle", {{"hold_scope", "scene"}}}};
  Json layers = Json::array({keyword, keyword});
  layers[1]["hold_until_seconds"] = 5.0;
  apply_stack_lifecycle(layers, Json{{"scene_hold_until_seconds", 6.5}});
  EXPECT_EQ(layers[0]["hold_until_seconds"], 8.0);
  // The existing hold_scope stays first. Both the hold and the exit time in the record use the
  // kept 8.0, not 6.5.
  EXPECT_EQ(layers[0]["lifecycle"].dump(),
            R"({"hold_scope":"scene","enter_at":"cue_start","hold_until":"scene_end","hold_until_seconds":8.0,)"
            R"("exit_at":"scene_end","exit_at_seconds":8.0,"exit_mode":"scene_end"})");
  EXPECT_EQ(layers[0]["exit"], (Json{{"mode", "scene_end"}}));
  // An own hold of 5.0 is below 6.5, so it is raised to the scene end.
  EXPECT_EQ(layers[1]["hold_until_seconds"], 6.5);
  EXPECT_EQ(layers[1]["lifecycle"]["exit_at_seconds"], 6.5);
}

TEST(ApplyStackLifecycle, SceneEndFallsBackToExitThenZero) {
  Json layers = Json::array({text_layer(1)});
  // A scene hold of 0 is treated as missing, and exit_at_seconds (3.0) is used instead.
  apply_stack_lifecycle(layers, Json{{"scene_hold_until_seconds", 0}, {"exit_at_seconds", 3.0}});
  EXPECT_EQ(layers[0]["hold_until_seconds"], 3.0);
  // With neither key present the scene end is 0.0.
  apply_stack_lifecycle(layers, Json::object());
  EXPECT_EQ(layers[0]["hold_until_seconds"], 0.0);
  Json none = Json::array();
  // A null scene value over an empty layer array must not throw.
  EXPECT_NO_THROW(apply_stack_lifecycle(none, nullptr));
}

// Only keyword layers whose lifecycle is an object with hold_scope "scene" change. A string
// lifecycle, a cue scope and plain text layers stay as they were.
TEST(ApplySingleSceneLifecycle, OnlySceneHeldKeywordLayersChange) {
  Json layers = Json::array({text_layer(1),
                             Json{{"type", "keyword_text"}, {"hold_until_seconds", 9.0}, {"lifecycle", {{"hold_scope", "scene"}}}},
                             Json{{"type", "keyword_backdrop"}, {"lifecycle", {{"hold_scope", "scene"}}}, {"exit", {{"type", "fade"}}}},
                             Json{{"type", "keyword_text"}, {"lifecycle", "scene"}},
                             Json{{"type", "keyword_text"}, {"lifecycle", {{"hold_scope", "cue"}}}}});
  const Json before = layers;
  // The record built here carries a scene end of 4.0 from the cue and the given hold.
  apply_single_scene_lifecycle(layers, single_scene_lifecycle(cue(4, 1.0, 4.0), 4.0));
  EXPECT_EQ(layers[0], before[0]);
  // An own hold of 9.0 is later than 4.0, so it is kept and the exit time follows it.
  EXPECT_EQ(layers[1]["hold_until_seconds"], 9.0);
  EXPECT_EQ(layers[1]["lifecycle"]["exit_at_seconds"], 9.0);
  EXPECT_EQ(layers[2]["hold_until_seconds"], 4.0);
  // The existing exit keeps its type and gains the scene_end mode.
  EXPECT_EQ(layers[2]["exit"], (Json{{"type", "fade"}, {"mode", "scene_end"}}));
  EXPECT_EQ(layers[3], before[3]);
  EXPECT_EQ(layers[4], before[4]);

  // A scene end of 0.0 leaves later own holds alone.
  Json zero = Json::array({before[1]});
  // A scene end of 0.0 gives no later end, so the 9.0 hold is kept.
  apply_single_scene_lifecycle(zero, Json{{"scene_hold_until_seconds", 0.0}, {"exit_at_seconds", 0.0}});
  EXPECT_EQ(zero[0]["hold_until_seconds"], 9.0);
}

TEST(SingleSceneLifecycle, AddsScopeAndCue) {
  // The start and end come from the cue. The given hold fills both scene_hold_until_seconds and
  // exit_at_seconds. The hold scope is "cue" and the cue's index is appended last, as the dump's
  // key order shows.
  EXPECT_EQ(single_scene_lifecycle(cue(7, 1.0, 2.0), 3.5).dump(),
            R"({"type":"single_cue","timing_mode":"source_timeline","start_seconds":1.0,"end_seconds":2.0,)"
            R"("scene_hold_until_seconds":3.5,"exit_at_seconds":3.5,"hold_scope":"cue","cue_index":7})");
}

TEST(StackCompositeBehavior, NamesHoldAndResponse) {
  // A single cue gives no composite behavior (null).
  EXPECT_TRUE(stack_composite_behavior({cue(1, 0, 1)}, Json::array({text_layer(1)})).is_null());
  // The roles are read from the text layers whose cue_index matches the hold and response cues.
  const Json pair = stack_composite_behavior({cue(4, 0, 1), cue(5, 1, 2)},
                                             Json::array({text_layer(4, "slot_1"), text_layer(5, "slot_2")}));
  EXPECT_EQ(pair.dump(),
            R"({"type":"hold_response","hold_cue_index":4,"response_cue_index":5,"hold_role":"slot_1","response_role":"slot_2"})");
  // With four cues the response is the last cue. No layer has cue_index 4, so the response role
  // falls back to "response".
  const Json four = stack_composite_behavior({cue(1, 0, 1), cue(2, 1, 2), cue(3, 2, 3), cue(4, 3, 4)},
                                             Json::array({text_layer(1, "a"), text_layer(2, "b")}));
  EXPECT_EQ(four["hold_cue_index"], 1);
  EXPECT_EQ(four["response_cue_index"], 4);
  EXPECT_EQ(four["response_role"], "response");
  // Three cues give a triplet with a middle cue. No layer has cue_index 2, so the middle role
  // falls back to "middle".
  const Json triplet = stack_composite_behavior({cue(1, 0, 1), cue(2, 1, 2), cue(3, 2, 3)},
                                                Json::array({text_layer(1, "a"), text_layer(3, "c")}));
  EXPECT_EQ(triplet.dump(),
            R"({"type":"hold_response_triplet","hold_cue_index":1,"middle_cue_index":2,"response_cue_index":3,)"
            R"("hold_role":"a","middle_role":"middle","response_role":"c"})");
}

// ---------------------------------------------------------------------------------------------
// Stack helpers

TEST(StackGroupSizePattern, KeepsSizesOneToFour) {
  // Entries are parsed as integers, including the numeric string "3". Only values from 1 to 4 are
  // kept, so 5, 0 and "x" are dropped.
  EXPECT_EQ(stack_group_size_pattern(Json{{"size_pattern", {2, "3", 5, 0, "x", 4}}}),
            (std::vector<std::int64_t>{2, 3, 4}));
  // A size_pattern that is not an array yields an empty list.
  EXPECT_TRUE(stack_group_size_pattern(Json{{"size_pattern", "2,3"}}).empty());
  EXPECT_TRUE(stack_group_size_pattern(Json::object()).empty());
}

// Every non-empty id gets the suffix. A target_layer_id or target_text_layer_id is rewritten only
// when it names an id in the same array, so "elsewhere" stays.
TEST(SuffixLayerIds, RenamesAndCarriesReferences) {
  Json layers = Json::array({Json{{"id", "cue_7_background"}, {"target_layer_id", "cue_7_text"}},
                             Json{{"id", "cue_7_text"}},
                             Json{{"id", ""}, {"target_layer_id", "cue_7_text"}, {"target_text_layer_id", "elsewhere"}},
                             Json{{"id", 5}},
                             Json{{"target_text_layer_id", "5"}}});
  // The renamed targets show that references are matched against the ids as they were before the
  // suffix was added.
  suffix_layer_ids(layers, "overflow_split_1");
  EXPECT_EQ(layers[0]["id"], "cue_7_background_overflow_split_1");
  EXPECT_EQ(layers[0]["target_layer_id"], "cue_7_text_overflow_split_1");
  EXPECT_EQ(layers[1]["id"], "cue_7_text_overflow_split_1");
  // An empty id is left empty rather than becoming just the suffix.
  EXPECT_EQ(layers[2]["id"], "");
  EXPECT_EQ(layers[2]["target_layer_id"], "cue_7_text_overflow_split_1");
  EXPECT_EQ(layers[2]["target_text_layer_id"], "elsewhere");
  // A numeric id becomes a string before the suffix is added. The string reference "5" in the next
  // layer matches it.
  EXPECT_EQ(layers[3]["id"], "5_overflow_split_1");
  EXPECT_EQ(layers[4]["target_text_layer_id"], "5_overflow_split_1");
  // A missing reference key is not created.
  EXPECT_FALSE(layers[4].contains("target_layer_id"));
}

// ---------------------------------------------------------------------------------------------
// Bottom-anchored layouts

Json sized_text_layer(int cue_index, double size_px, double stroke_px) {
  // The style is replaced so that only size and stroke feed the height measure.
  Json layer = text_layer(cue_index);
  layer["style"] = {{"size_px", size_px}, {"stroke_width_px", stroke_px}};
  return layer;
}

Json stagger_pair_group() { return Json{{"layout_slot", "rose_brown_stagger_pair"}}; }
Json triplet_group() { return Json{{"layout_slot", "big_caption_triplet"}}; }

// The first text layer is the upper line, placed at the left margin. The second is the lower line,
// placed at the right margin with its bottom on the anchor y of 0.66 x 1920 = 1267.2 px.
TEST(BottomAnchoredPair, StaggersTheTwoLines) {
  Json layers = Json::array({Json{{"type", "background_box"}}, sized_text_layer(1, 48, 0), sized_text_layer(2, 60, 4)});
  apply_bottom_anchored_split_layout(layers, Json{{"x", 0.5}, {"y", 0.66}}, Json::object(), stagger_pair_group(), 1080, 1920);
  const Json& upper = layers[1];
  const Json& lower = layers[2];
  EXPECT_NEAR(lower["position"]["x"].get<double>(), 0.87, 1e-12);
  EXPECT_NEAR(lower["position"]["y"].get<double>(), 0.66, 1e-12);
  EXPECT_EQ(lower["position"]["align"], "right");
  EXPECT_EQ(lower["position"]["vertical_anchor"], "bottom");
  // The margin here is 0.13 x 1080 = 140.4 px, so the lower line sits at 1 - 0.13 = 0.87.
  EXPECT_NEAR(upper["position"]["x"].get<double>(), 0.13, 1e-12);
  // The upper line's bottom is at 1156 px, which is 111.2 px above 1267.2. That distance is the
  // lower line's height plus the gap between the lines.
  EXPECT_NEAR(upper["position"]["y"].get<double>(), 1156.0 / 1920.0, 1e-12);
  EXPECT_EQ(upper["align"], "left");
  EXPECT_EQ(lower["align"], "right");
  EXPECT_EQ(upper["layout_anchor"], "split_top_left_bottom");
  EXPECT_EQ(lower["layout_anchor"], "split_bottom_right_bottom");
  EXPECT_EQ(upper["vertical_anchor"], "bottom");
  // An anchor within range is not flagged as adjusted.
  EXPECT_FALSE(upper.contains("layout_adjusted"));
  EXPECT_EQ(layers[0], (Json{{"type", "background_box"}}));
  // New keys follow the layer's own keys.
  EXPECT_EQ(std::prev(upper.end()).key(), "layout_anchor");
}

// A bottom anchor of 0.95 x 1920 = 1824 px is pulled up to 1766.4 px, which is 0.92 of the height.
// Both lines are then marked layout_adjusted.
TEST(BottomAnchoredPair, LowAnchorIsPulledUpAndMarked) {
  Json layers = Json::array({sized_text_layer(1, 48, 0), sized_text_layer(2, 60, 4)});
  apply_bottom_anchored_split_layout(layers, Json{{"y", 0.95}}, Json::object(), stagger_pair_group(), 1080, 1920);
  EXPECT_NEAR(layers[1]["position"]["y"].get<double>() * 1920.0, 1766.4, 1e-9);
  EXPECT_EQ(layers[0]["layout_adjusted"], true);
  EXPECT_EQ(layers[1]["layout_adjusted"], true);

  layers = Json::array({sized_text_layer(1, 48, 0), sized_text_layer(2, 40, 0)});
  // A high anchor of 0.02 is pushed down to 0.08. The lower line's bottom is then 0.08 x 1920 =
  // 153.6 px.
  apply_bottom_anchored_split_layout(layers, Json{{"y", 0.02}}, Json::object(), stagger_pair_group(), 1080, 1920);
  EXPECT_NEAR(layers[1]["position"]["y"].get<double>(), 0.08, 1e-12);
  // A 40 px lower line gets the minimum gap of 24 px.
  EXPECT_NEAR(layers[0]["position"]["y"].get<double>() * 1920.0, 0.08 * 1920.0 - 40 * 1.22 - 24.0, 1e-9);
}

// The side margin is 0.13 of the width but at least 72 px. 553 x 0.13 = 71.89 rises to 72, 554
// gives 72.02 and 720 gives 93.6.
TEST(BottomAnchoredPair, MarginFollowsTheCanvasWidth) {
  const std::pair<std::int64_t, double> cases[] = {{400, 72.0}, {553, 72.0}, {554, 72.02}, {720, 93.6}};
  for (const auto& [width, margin] : cases) {
    Json layers = Json::array({sized_text_layer(1, 48, 0), sized_text_layer(2, 48, 0)});
    apply_bottom_anchored_split_layout(layers, Json::object(), Json::object(), stagger_pair_group(), width, 1280);
    EXPECT_NEAR(layers[0]["position"]["x"].get<double>() * static_cast<double>(width), margin, 1e-9) << width;
  }
}

// All three lines are stacked upward from the anchor. The third line's bottom is at 0.66 x 1920 =
// 1267.2 px, the middle line's at 1177.2 px and the top line's at 1087.2 px.
TEST(BottomAnchoredTriplet, StacksUpFromTheBottom) {
  Json layers = Json::array({sized_text_layer(1, 72, 0), sized_text_layer(2, 60, 0), sized_text_layer(3, 60, 0)});
  layers[0]["position"] = {{"x", 0.3}, {"y", 0.1}};
  layers[0]["align"] = "left";
  apply_bottom_anchored_split_layout(layers, Json{{"y", 0.66}}, Json::object(), triplet_group(), 1080, 1920);
  EXPECT_DOUBLE_EQ(layers[2]["position"]["y"].get<double>(), 1267.2 / 1920.0);
  // Each step of 90 px is a 60 px line's height of 60 x 1.22 = 73.2 plus the gap between lines.
  EXPECT_NEAR(layers[1]["position"]["y"].get<double>(), 0.613125, 1e-12);
  EXPECT_NEAR(layers[0]["position"]["y"].get<double>(), 0.56625, 1e-12);
  // The first layer keeps its own x and align. Only y is replaced and vertical_anchor appended, in
  // that key order.
  EXPECT_EQ(layers[0]["position"].dump(), R"({"x":0.3,"y":)" + Json(layers[0]["position"]["y"]).dump() +
                                              R"(,"align":"left","vertical_anchor":"bottom"})");
  for (const Json& layer : layers) {
    // layout_safety records the bottom actually used and replaces the empty object from
    // text_layer.
    EXPECT_EQ(layer["layout_safety"], (Json{{"bottom", 0.66}}));
    EXPECT_EQ(layer["layout_anchor"], "triplet_bottom_stack");
    EXPECT_EQ(layer["vertical_anchor"], "bottom");
  }

  Json limited = Json::array({sized_text_layer(1, 48, 0), sized_text_layer(2, 48, 0), sized_text_layer(3, 48, 0)});
  // position_bottom_limit caps the bottom. 0.6 x 1920 = 1152 px applies instead of the 0.66
  // anchor.
  apply_bottom_anchored_split_layout(limited, Json{{"y", 0.66}}, Json{{"position_bottom_limit", 0.6}}, triplet_group(),
                                     1080, 1920);
  EXPECT_DOUBLE_EQ(limited[2]["position"]["y"].get<double>() * 1920.0, 1152.0);
  EXPECT_EQ(limited[2]["layout_safety"]["bottom"], 0.6);

  Json small = Json::array({sized_text_layer(1, 48, 0), sized_text_layer(2, 48, 0), sized_text_layer(3, 48, 0)});
  // On a 720 px tall canvas the gap between stacked 48 px lines is 10 px.
  apply_bottom_anchored_split_layout(small, Json{{"y", 0.5}}, Json::object(), triplet_group(), 1280, 720);
  const double gap = small[2]["position"]["y"].get<double>() * 720.0 - small[1]["position"]["y"].get<double>() * 720.0 -
                     48 * 1.22;
  EXPECT_NEAR(gap, 10.0, 1e-9);
}

// The pair layout needs exactly two text layers and the triplet exactly three. An unknown
// layout_slot also leaves the layers unchanged.
TEST(BottomAnchoredLayouts, WrongCountOrSlotLeavesLayersAlone) {
  Json two = Json::array({text_layer(1), text_layer(2)});
  Json three = Json::array({text_layer(1), text_layer(2), text_layer(3)});
  const Json two_before = two;
  const Json three_before = three;
  apply_bottom_anchored_split_layout(two, Json::object(), Json::object(), triplet_group(), 1080, 1920);
  apply_bottom_anchored_split_layout(three, Json::object(), Json::object(), stagger_pair_group(), 1080, 1920);
  apply_bottom_anchored_split_layout(two, Json::object(), Json::object(), Json{{"layout_slot", "left_right_pair"}}, 1080, 1920);
  EXPECT_EQ(two, two_before);
  EXPECT_EQ(three, three_before);
}

TEST(TextLayerMeasures, DefaultsWithoutAStyle) {
  // Without a style the size defaults to 48 and the height to 48 x 1.22 = 58.56.
  EXPECT_EQ(text_layer_font_size_px(Json::object()), 48.0);
  EXPECT_DOUBLE_EQ(text_layer_total_height_px(Json::object()), 58.56);
  // A size of 0 is raised to 1.0.
  EXPECT_EQ(text_layer_font_size_px(Json{{"style", {{"size_px", 0}}}}), 1.0);
  // A negative stroke adds nothing, so the height is 60 x 1.22 = 73.2.
  EXPECT_DOUBLE_EQ(text_layer_total_height_px(Json{{"style", {{"size_px", 60}, {"stroke_width_px", -3}}}}), 73.2);
}

// ---------------------------------------------------------------------------------------------
// Overlap policy

Json overlap_template(const Json& timing) { return Json{{"template_recipe", {{"timing", timing}}}}; }

// A value under scene_lifecycle takes precedence over the top-level timing key. An empty
// scene_lifecycle falls back to the top level. A top-level string "false" does not forbid overlap,
// whereas null under scene_lifecycle does and 1 allows it.
TEST(TemplateAllowsSceneOverlap, SceneLifecycleKeyWins) {
  const std::pair<Json, bool> cases[] = {
      {Json::object(), true},
      {Json{{"scene_lifecycle", {{"allow_scene_overlap", false}}}, {"allow_scene_overlap", true}}, false},
      {Json{{"scene_lifecycle", Json::object()}, {"allow_scene_overlap", false}}, false},
      {Json{{"allow_scene_overlap", "false"}}, true},
      {Json{{"scene_lifecycle", {{"allow_scene_overlap", nullptr}}}}, false},
      {Json{{"scene_lifecycle", {{"allow_scene_overlap", 1}}}}, true},
  };
  for (const auto& [timing, allowed] : cases) {
    EXPECT_EQ(template_allows_scene_overlap(overlap_template(timing)), allowed) << timing.dump();
  }
  // A template_recipe that is not an object allows overlap.
  EXPECT_TRUE(template_allows_scene_overlap(Json{{"template_recipe", "x"}}));
}

// Builds a one-layer text scene in which the scene end, the layer end, the hold and both lifecycle
// times all equal end, so any clipping shows in each of them.
Json text_scene(double start, double end) {
  Json layer = text_layer(1);
  layer["start_seconds"] = start;
  layer["end_seconds"] = end;
  layer["hold_until_seconds"] = end;
  layer["lifecycle"] = {{"hold_until_seconds", end}, {"exit_at_seconds", end}};
  return Json{{"start_seconds", start},
              {"end_seconds", end},
              {"lifecycle", {{"scene_hold_until_seconds", end}, {"exit_at_seconds", end}}},
              {"layers", Json::array({layer})}};
}

// A template that forbids overlap, used by every clipping case below.
const Json FORBID = overlap_template(Json{{"allow_scene_overlap", false}});

// Scene a runs until 4.0 but b starts at 3.5, so a's end, scene hold and exit are cut to 3.5.
// Times already at or before 3.5, such as the lifecycle and layer end of 3.2, stay as they are.
TEST(ApplySceneOverlapPolicy, ClipsTheEarlierTextScene) {
  Json a{{"start_seconds", 1.0},
         {"end_seconds", 4.0},
         {"lifecycle", {{"type", "single_cue"}, {"start_seconds", 1.0}, {"end_seconds", 3.2},
                        {"scene_hold_until_seconds", 4.0}, {"exit_at_seconds", 4.0}}},
         {"layers", Json::array({Json{{"type", "text"}, {"start_seconds", 1.0}, {"end_seconds", 3.2},
                                      {"hold_until_seconds", 4.0}},
                                 Json{{"type", "keyword_text"}, {"start_seconds", 3.8}, {"end_seconds", 4.0}}})}};
  const Json b = text_scene(3.5, 5.0);
  Json scenes = Json::array({a, b});
  apply_scene_overlap_policy(scenes, FORBID);
  EXPECT_EQ(scenes[0]["end_seconds"], 3.5);
  EXPECT_EQ(scenes[0]["lifecycle"]["scene_hold_until_seconds"], 3.5);
  EXPECT_EQ(scenes[0]["lifecycle"]["exit_at_seconds"], 3.5);
  EXPECT_EQ(scenes[0]["lifecycle"]["end_seconds"], 3.2);
  // A layer hold of 4.0 is cut to the clip point of 3.5.
  EXPECT_EQ(scenes[0]["layers"][0]["hold_until_seconds"], 3.5);
  EXPECT_EQ(scenes[0]["layers"][0]["end_seconds"], 3.2);
  EXPECT_EQ(scenes[0]["layers"][1]["start_seconds"], 3.8);  // starts after the clip point
  // The layer end of 4.0 is cut even though the layer starts after the clip point. No hold key is
  // added to a layer that had none.
  EXPECT_EQ(scenes[0]["layers"][1]["end_seconds"], 3.5);
  EXPECT_FALSE(scenes[0]["layers"][1].contains("hold_until_seconds"));
  // Only the earlier scene of an overlapping pair changes.
  EXPECT_EQ(scenes[1], b);

  // Allowed overlap (no key) changes nothing.
  Json allowed = Json::array({a, b});
  apply_scene_overlap_policy(allowed, Json::object());
  EXPECT_EQ(allowed[0], a);
}

TEST(ApplySceneOverlapPolicy, EqualTimesNonTextScenesAndOrder) {
  // Scenes that touch at 3.5 do not overlap, so nothing changes.
  Json touching = Json::array({text_scene(1.0, 3.5), text_scene(3.5, 5.0)});
  const Json touching_before = touching;
  apply_scene_overlap_policy(touching, FORBID);
  EXPECT_EQ(touching, touching_before);

  const Json plain{{"start_seconds", 2.0}, {"end_seconds", 9.0}, {"layers", Json::array({Json{{"type", "accent_marker"}}})}};
  // The non-text scene is neither clipped nor used as the clip point. The first scene is cut at
  // the next text scene's start of 4.0, not at 2.0.
  Json around = Json::array({text_scene(1.0, 6.0), plain, text_scene(4.0, 7.0)});
  apply_scene_overlap_policy(around, FORBID);
  EXPECT_EQ(around[0]["end_seconds"], 4.0);
  EXPECT_EQ(around[1], plain);

  // Out of time order: the earlier scene still ends at the later one's start, before its own start.
  Json backwards = Json::array({text_scene(5.0, 8.0), text_scene(2.0, 3.0)});
  // The clip follows array order, not time order, so the end becomes 2.0 while the start stays at
  // 5.0.
  apply_scene_overlap_policy(backwards, FORBID);
  EXPECT_EQ(backwards[0]["end_seconds"], 2.0);
  EXPECT_EQ(backwards[0]["start_seconds"], 5.0);

  // A lone scene has no following scene and keeps its end.
  Json one = Json::array({text_scene(1.0, 9.0)});
  apply_scene_overlap_policy(one, FORBID);
  EXPECT_EQ(one[0]["end_seconds"], 9.0);
}

// The scene end is set even when the scene had none. A non-numeric lifecycle time in a layer is
// left as it is, and a non-object layer such as 3 is tolerated.
TEST(ClipSceneEnd, AlwaysRewritesTheSceneEnd) {
  Json scene{{"layers", Json::array({Json{{"type", "text"}, {"lifecycle", {{"exit_at_seconds", "late"}}}}, 3})}};
  clip_scene_end(scene, 2.0);
  EXPECT_EQ(scene["end_seconds"], 2.0);
  EXPECT_EQ(scene["layers"][0]["lifecycle"]["exit_at_seconds"], "late");
  // No lifecycle is created on a scene that lacks one.
  EXPECT_FALSE(scene.contains("lifecycle"));
  Json integer_end{{"end_seconds", 1}};
  clip_scene_end(integer_end, 2.0);
  // The new end is stored as a floating-point number even when the old one was an integer.
  EXPECT_TRUE(integer_end["end_seconds"].is_number_float());
}

}  // namespace

// The whole plan: the document built by build_subtitle_scene_plan, over the default template and
// over registered templates (stack, staggered-pair overflow, phrase timelines, source grouping).
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
using namespace tavirel_api::subtitle_scenes;

namespace {

// Builds a cue from its index, times and text, moving the text into the result.
SubtitleCue cue(int index, double start, double end, std::string text) {
  return {.index = index, .start_seconds = start, .end_seconds = end, .text = std::move(text)};
}

// Three back-to-back cues, each ending where the next starts (2.0 and 4.5), shared by the tests
// that only need ordinary input.
const std::vector<SubtitleCue> THREE_CUES{cue(1, 0.5, 2.0, "大家好"), cue(2, 2.0, 4.5, "今天我们聊字幕"),
                                          cue(3, 4.5, 6.0, "谢谢观看")};

// Starts from a 1080x1920 canvas lasting 12 seconds and copies only the keys present in extra into
// the matching request fields, so a missing key leaves that field as the request default; "top"
// feeds the top subtitle and "template" the template override.
ScenePlanRequest request(Json extra = Json::object()) {
  ScenePlanRequest r{.width = 1080, .height = 1920, .duration_seconds = 12};
  if (extra.contains("title")) r.title_settings = extra["title"];
  if (extra.contains("top")) r.top_subtitle_settings = extra["top"];
  if (extra.contains("effect_plan")) r.effect_plan = extra["effect_plan"];
  if (extra.contains("template")) r.template_override = extra["template"];
  if (extra.contains("subtitle")) r.subtitle_settings = extra["subtitle"];
  return r;
}

// Collects keys in iteration order; the expected key list below is not alphabetical, so comparing
// with it checks the order in which the plan writes its keys.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Lists scene ids in document order and expects each scene to carry a string id.
std::vector<std::string> ids_of(const Json& scenes) {
  std::vector<std::string> ids;
  for (const Json& scene : scenes) ids.push_back(scene["id"].get<std::string>());
  return ids;
}

// Returns a pointer into the given scene's layers, valid only while that scene lives, or nullptr
// when no layer has type "text".
const Json* first_text_layer(const Json& scene) {
  for (const Json& layer : scene["layers"]) {
    if (layer["type"] == "text") return &layer;
  }
  return nullptr;
}

// With no template chosen the plan falls back to canvas_plain on the legacy architecture, and a
// title setting adds a title scene after the cue scenes.
TEST(BuildSubtitleScenePlan, DefaultTemplateRoad) {
  const Json plan = build_subtitle_scene_plan(THREE_CUES, request(Json{{"title", {{"text", "标题"}}}}));
  EXPECT_EQ(keys_of(plan), (std::vector<std::string>{"version", "renderer", "architecture", "template_id", "canvas",
                                                     "duration_seconds", "template_contract", "template_recipe",
                                                     "font_faces", "safe_area", "reserved_regions", "styles",
                                                     "scenes"}));
  EXPECT_EQ(plan["version"], 2);
  EXPECT_EQ(plan["renderer"], "html_canvas");
  EXPECT_EQ(plan["architecture"], "legacy_canvas_template");
  EXPECT_EQ(plan["template_id"], "canvas_plain");
  // Width and height come from the request and fps takes 30 because the request leaves it unset.
  EXPECT_EQ(plan["canvas"].dump(), R"({"width":1080,"height":1920,"fps":30})");
  // The request gives the duration as the integer 12, but it dumps as 12.0, so the plan stores it
  // as a float.
  EXPECT_EQ(plan["duration_seconds"].dump(), "12.0");
  EXPECT_EQ(plan["template_contract"]["template_id"], "canvas_plain");
  EXPECT_EQ(plan["template_recipe"], Json::object());
  EXPECT_EQ(plan["safe_area"].dump(), R"({"left":0.06,"right":0.94,"top":0.08,"bottom":0.92})");
  EXPECT_EQ(plan["styles"].dump(),
            R"({"base":{"font":"Microsoft YaHei","size_px":48,"fill":"#FFFFFF","stroke":"#000000",)"
            R"("stroke_width_px":4,"opacity":1.0},"highlight":{"fill":"#FFFFFF","stroke":"#000000","font_scale":1.28}})");
  // One scene per cue in cue order, then the title; the single reserved region goes with the
  // title, since a plan without a title has none.
  EXPECT_EQ(ids_of(plan["scenes"]), (std::vector<std::string>{"scene_1", "scene_2", "scene_3", "scene_title"}));
  EXPECT_EQ(plan["reserved_regions"].size(), 1u);

  // Cue 2 maps one-to-one onto scene_2, keeping its own 2.0 to 4.5 span and index, and its text
  // layer id is built from the cue index.
  const Json& second = plan["scenes"][1];
  EXPECT_EQ(second["scene_role"], "subtitle");
  EXPECT_EQ(second["start_seconds"], 2.0);
  EXPECT_EQ(second["end_seconds"], 4.5);
  EXPECT_EQ(second["cue_indices"], (Json{2}));
  EXPECT_EQ(second["recipe_slots"], Json::array());
  EXPECT_EQ(second["lifecycle"]["type"], "single_cue");
  const Json* text = first_text_layer(second);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ((*text)["id"], "cue_2_text");
  EXPECT_EQ((*text)["text"], "今天我们聊字幕");
  // The whole document is valid JSON without non-finite numbers.
  EXPECT_EQ(Json::parse(plan.dump()), plan);
}

// Three rules: the effect plan's id beats the override's, an id with no registered template is
// kept but gets the default contract, and a numeric id is turned into text.
TEST(BuildSubtitleScenePlan, TemplateIdChoice) {
  // The effect plan's id wins; the override's entries still reach the configuration.
  const Json plan = build_subtitle_scene_plan(
      {cue(1, 0, 1, "一")},
      request(Json{{"effect_plan", {{"version", 1}, {"template_id", "ai_framework_rose_brown_v1"}, {"cues", Json::array()}}},
                   {"template", {{"template_id", "viral_stagger_stack"}, {"slot_roles", {"custom"}}}}}));
  EXPECT_EQ(plan["template_id"], "ai_framework_rose_brown_v1");
  EXPECT_EQ(plan["template_contract"]["template_id"], "ai_framework_rose_brown_v1");
  EXPECT_EQ(plan["architecture"], "effect_library_template_framework");
  EXPECT_EQ(plan["scenes"][0]["scene_role"], "custom");

  // "nope" is not registered, so the document repeats the requested id while the contract and
  // architecture fall back to canvas_plain and the legacy road.
  const Json unknown = build_subtitle_scene_plan({}, request(Json{{"template", {{"template_id", "nope"}}}}));
  EXPECT_EQ(unknown["template_id"], "nope");
  EXPECT_EQ(unknown["template_contract"]["template_id"], "canvas_plain");
  EXPECT_EQ(unknown["architecture"], "legacy_canvas_template");

  // The integer 7 is written as the text "7" and, being unregistered, still gets the canvas_plain
  // contract.
  const Json numeric = build_subtitle_scene_plan({}, request(Json{{"effect_plan", {{"template_id", 7}}}}));
  EXPECT_EQ(numeric["template_id"], "7");
  EXPECT_EQ(numeric["template_contract"]["template_id"], "canvas_plain");

  // Falsy ids fall through to the next candidate.
  const Json fallthrough = build_subtitle_scene_plan(
      {}, request(Json{{"effect_plan", {{"template_id", ""}}}, {"template", {{"template_id", "viral_stagger_stack"}}}}));
  EXPECT_EQ(fallthrough["template_id"], "viral_stagger_stack");
}

// Values of the wrong kind are tolerated rather than rejected: a fractional width is truncated,
// and subtitle settings given as an array, an effect plan given as text and an override given as a
// number are all ignored in favour of the defaults.
TEST(BuildSubtitleScenePlan, LooseInputs) {
  ScenePlanRequest r = request();
  r.width = 1080.7;
  r.subtitle_settings = Json::array({1});
  r.effect_plan = "plan";
  r.template_override = 3;
  const Json plan = build_subtitle_scene_plan({}, r);
  EXPECT_EQ(plan["canvas"]["width"], 1080);
  EXPECT_EQ(plan["styles"]["base"]["font"], "Microsoft YaHei");
  // With no cues and no title or top text, the scene, region and font lists are empty arrays
  // rather than missing.
  EXPECT_EQ(plan["scenes"], Json::array());
  EXPECT_EQ(plan["reserved_regions"], Json::array());
  EXPECT_EQ(plan["font_faces"], Json::array());

  // The fps is read from text as well, so "24" becomes the integer 24.
  r.fps = "24";
  EXPECT_EQ(build_subtitle_scene_plan({}, r)["canvas"]["fps"], 24);
}

// Each case breaks exactly one canvas value; text that isn't a number, a null height, and an fps
// too large for an integer all raise ScenePlanValueError, and the streamed field name identifies
// the failing case.
TEST(BuildSubtitleScenePlan, UnconvertibleCanvasValuesFail) {
  const std::pair<const char*, Json> cases[] = {{"width", "wide"}, {"height", nullptr}, {"duration_seconds", "long"},
                                                {"fps", 29.97e300}};
  for (const auto& [field, value] : cases) {
    ScenePlanRequest r = request();
    if (std::string(field) == "width") r.width = value;
    if (std::string(field) == "height") r.height = value;
    if (std::string(field) == "duration_seconds") r.duration_seconds = value;
    if (std::string(field) == "fps") r.fps = value;
    EXPECT_THROW(build_subtitle_scene_plan(THREE_CUES, r), ScenePlanValueError) << field;
  }
}

// Timed text scenes follow every cue scene, title first and top subtitle second, and the top
// subtitle's reserved region reuses the position of its layer, including the left alignment from
// its settings.
TEST(BuildSubtitleScenePlan, TimedTextScenesComeLast) {
  const Json plan = build_subtitle_scene_plan(
      THREE_CUES, request(Json{{"title", {{"text", "标题"}, {"start_seconds", 0}}},
                               {"top", {{"text", "副标题"}, {"start_seconds", 0}, {"position", {{"align", "left"}}}}}}));
  EXPECT_EQ(ids_of(plan["scenes"]),
            (std::vector<std::string>{"scene_1", "scene_2", "scene_3", "scene_title", "scene_top_subtitle"}));
  EXPECT_EQ(plan["reserved_regions"][1]["position"], plan["scenes"][4]["layers"][0]["position"]);
  EXPECT_EQ(plan["reserved_regions"][1]["position"]["align"], "left");
}

// Changing a returned document must not leak into later plans or into safe_area_json, so each
// build hands out its own values.
TEST(BuildSubtitleScenePlan, DocumentsAreIndependent) {
  Json first = build_subtitle_scene_plan({}, request());
  first["safe_area"]["left"] = 0.5;
  EXPECT_EQ(build_subtitle_scene_plan({}, request())["safe_area"]["left"], 0.06);
  EXPECT_EQ(safe_area_json()["left"], 0.06);
}

// Non-finite numbers in settings and templates read as unset or take their defaults; none of
// them fails the plan or reaches the document. The user's style sizes stay strict.
TEST(BuildSubtitleScenePlan, NonFiniteValuesTakeTheirDefaults) {
  // scene_id and layer_id locate one layer; pointer is a JSON pointer into that layer and expected
  // is the default value it should hold.
  struct Case {
    const char* name;
    Json extra;
    std::string scene_id;
    std::string layer_id;
    std::string pointer;
    Json expected;
  };
  // Each case plants one non-finite value given as text; subtitle x falls back to 0.5, title y to
  // 0.18, title start to 0.0, and the bad template scales leave the stroke at 4 px and the size at
  // 48 px.
  const Case cases[] = {
      {"nan subtitle x", {{"subtitle", {{"position", {{"x", "nan"}, {"y", 0.5}}}}}}, "scene_1", "cue_1_text",
       "/position/x", 0.5},
      {"inf subtitle x", {{"subtitle", {{"position", {{"x", "-inf"}, {"y", 0.5}}}}}}, "scene_1", "cue_1_text",
       "/position/x", 0.5},
      {"inf title y", {{"title", {{"text", "标题"}, {"position", {{"y", "inf"}}}}}}, "scene_title", "title_text",
       "/position/y", 0.18},
      {"inf title start", {{"title", {{"text", "标题"}, {"start_seconds", "inf"}}}}, "scene_title", "title_text",
       "/start_seconds", 0.0},
      {"inf stroke scale", {{"template", {{"base_style", {{"stroke_width_scale", "inf"}}}}}}, "scene_1", "cue_1_text",
       "/style/stroke_width_px", 4},
      {"nan size scale", {{"template", {{"base_style", {{"size_scale", "nan"}}}}}}, "scene_1", "cue_1_text",
       "/style/size_px", 48},
  };
  for (const Case& c : cases) {
    const Json plan = build_subtitle_scene_plan(THREE_CUES, request(c.extra));
    // A non-finite number cannot survive a dump and parse unchanged, so this round trip checks
    // that none reached the document.
    EXPECT_EQ(Json::parse(plan.dump()), plan) << c.name;
    // found keeps the last layer with the wanted id inside the wanted scene.
    const Json* found = nullptr;
    for (const Json& scene : plan["scenes"]) {
      if (scene["id"] != c.scene_id) continue;
      for (const Json& layer : scene["layers"]) {
        if (layer["id"] == c.layer_id) found = &layer;
      }
    }
    ASSERT_NE(found, nullptr) << c.name;
    const Json& value = found->at(Json::json_pointer(c.pointer));
    EXPECT_EQ(value, c.expected) << c.name;
    // The integer check matters: the pixel sizes must stay the integers 4 and 48, while the
    // position and start defaults are floats.
    EXPECT_EQ(value.is_number_integer(), c.expected.is_number_integer()) << c.name;
  }
  // A non-finite size_px in the user's own style is not replaced by a default but fails the whole
  // plan.
  EXPECT_THROW(build_subtitle_scene_plan(THREE_CUES, request(Json{{"subtitle", {{"style", {{"size_px", "inf"}}}}}})),
               ScenePlanValueError);
}

// The scenes of a small stack plan, with each scene's layers reduced to their ids: the cycle walk
// (start slot 1, size 2, cycle 4), slot roles by offset, lifecycles and the composite behaviour.
TEST(BuildSubtitleScenePlan, GoldenStackPlanScenes) {
  // Four cues that reach 5.0 seconds, with the request duration set to match.
  const std::vector<SubtitleCue> cues{cue(1, 0.0, 1.5, "大家好"), cue(2, 1.5, 3.0, "今天聊字幕"),
                                      cue(3, 3.0, 4.0, "怎么排版"), cue(4, 4.0, 5.0, "谢谢观看")};
  ScenePlanRequest r = request(Json{{"effect_plan", {{"template_id", "viral_stagger_stack"}}}});
  r.duration_seconds = 5;
  // Each scene's layers are reduced to their ids, and template_policy and recipe_slots are
  // removed, so the golden text covers only the cycle walk, roles, timing and lifecycles.
  Json scenes = build_subtitle_scene_plan(cues, r)["scenes"];
  for (Json& scene : scenes) {
    Json ids = Json::array();
    for (const Json& layer : scene["layers"]) ids.push_back(layer["id"]);
    scene["layers"] = std::move(ids);
    scene.erase("template_policy");
    scene.erase("recipe_slots");
  }
  // Walk: cue 1 sits alone at offset 0 as center_reveal; the stack starts at slot 1 and takes two
  // cues, so cues 2 and 3 share scene_2_3 from 1.5 to 4.0, with cue 2 holding and cue 3 entering
  // at its own start of 3.0; cue 4 follows alone as center_return.
  const std::string expected =
      R"([{"id":"scene_1","scene_role":"center_reveal","start_seconds":0.0,"end_seconds":1.5,"cue_indices":[1],"lifecycle":{"type":"single_cue","timing_mode":"source_timeline","start_seconds":0.0,"end_seconds":1.5,"scene_hold_until_seconds":1.5,"exit_at_seconds":1.5,"hold_scope":"cue","cue_index":1},"layers":["cue_1_background","cue_1_text"]},)"
      R"({"id":"scene_2_3","scene_role":"hold_response_pair","start_seconds":1.5,"end_seconds":4.0,"cue_indices":[2,3],"layout":{"type":"stack","slot":"left_right_pair"},"lifecycle":{"type":"hold_response","hold_scope":"scene","hold_cue_index":2,"response_cue_index":3,"response_enters_at_seconds":3.0,"scene_hold_until_seconds":4.0,"exit_at_seconds":4.0},"composite_behavior":{"type":"hold_response","hold_cue_index":2,"response_cue_index":3,"hold_role":"left_hold","response_role":"right_response"},"layers":["cue_2_background","cue_2_text","cue_3_background","cue_3_text"]},)"
      R"({"id":"scene_4","scene_role":"center_return","start_seconds":4.0,"end_seconds":5.0,"cue_indices":[4],"lifecycle":{"type":"single_cue","timing_mode":"source_timeline","start_seconds":4.0,"end_seconds":5.0,"scene_hold_until_seconds":5.0,"exit_at_seconds":5.0,"hold_scope":"cue","cue_index":4},"layers":["cue_4_background","cue_4_text"]}])";
  // The comparison is textual, so key order and float formatting such as 0.0 must match exactly.
  EXPECT_EQ(scenes.dump(), expected);
}

// ---------------------------------------------------------------------------------------------
// Registered templates

std::vector<SubtitleCue> spoken_cues(int count) {
  // Six texts reused in turn; cue i+1 runs from 2i to 2i+1.8 seconds, leaving a 0.2 s gap, so cue
  // 3, for example, spans 4.0 to 5.8.
  const char* texts[] = {"大家好我们今天一起学习做饭", "首先准备好新鲜的食材", "然后把锅烧热再放油",
                         "接着放入蔬菜快速翻炒", "最后加一点盐就可以出锅了", "今天的分享就到这里"};
  std::vector<SubtitleCue> out;
  for (int i = 0; i < count; ++i) out.push_back(cue(i + 1, i * 2.0, i * 2.0 + 1.8, texts[i % 6]));
  return out;
}

// Selects the template through the effect plan, which also sends the plan down the
// registered-template road.
Json plan_for(const std::string& template_id, const std::vector<SubtitleCue>& cues) {
  return build_subtitle_scene_plan(
      cues, request(Json{{"effect_plan", {{"version", 1}, {"template_id", template_id}, {"cues", Json::array()}}}}));
}

// Only the first stack group forms a pair scene; every other cue in the six-cue run keeps a scene
// of its own.
TEST(RegisteredTemplates, LegacyStackTemplateStacksFromTheStartSlot) {
  const Json plan = plan_for("viral_stagger_stack", spoken_cues(6));
  EXPECT_EQ(ids_of(plan["scenes"]), (std::vector<std::string>{"scene_1", "scene_2_3", "scene_4", "scene_5", "scene_6"}));
  const Json& stack = plan["scenes"][1];
  EXPECT_EQ(stack["scene_role"], "hold_response_pair");
  EXPECT_EQ(stack["layout"]["slot"], "left_right_pair");
  EXPECT_EQ(stack["lifecycle"]["type"], "hold_response");
  // The pair scene ends at cue 3's end, 2 × 2.0 + 1.8 = 5.8, not at cue 2's.
  EXPECT_EQ(stack["end_seconds"], 5.8);
}

// The long first cue is split into a two-part overflow scene, while the short second cue keeps its
// plain single scene.
TEST(RegisteredTemplates, RoseBrownSplitsAnOverflowingCue) {
  std::vector<SubtitleCue> cues{cue(1, 0.0, 3.0, "这是一个非常非常长的句子我们需要把它分成两部分来显示给大家看看"),
                                cue(2, 3.0, 4.0, "短句")};
  const Json plan = plan_for("ai_framework_rose_brown_v1", cues);
  EXPECT_EQ(plan["scenes"][0]["id"], "scene_1_overflow_split");
  EXPECT_EQ(plan["scenes"][0]["composite_behavior"]["split_parts"].size(), 2u);
  EXPECT_EQ(plan["scenes"][1]["id"], "scene_2");
}

// This template works on phrase cues rather than source cues, so scene indices count phrases.
TEST(RegisteredTemplates, BlackWhiteBigCaptionUsesPhraseCuesWithoutOverlap) {
  const Json plan = plan_for("ai_framework_black_white_big_caption_v1", spoken_cues(6));
  const Json& scenes = plan["scenes"];
  ASSERT_GT(scenes.size(), 0u);
  // Phrase cues are numbered from 1; stack scenes follow the size pattern 2, 2, 3, 3, 1.
  EXPECT_EQ(scenes[0]["cue_indices"], (Json{1, 2}));
  std::vector<const Json*> text_scenes;
  for (const Json& scene : scenes) {
    if (first_text_layer(scene) != nullptr) text_scenes.push_back(&scene);
  }
  // Text scenes are checked pairwise in order: each must end no later than the next one starts.
  for (std::size_t i = 0; i + 1 < text_scenes.size(); ++i) {
    EXPECT_LE((*text_scenes[i])["end_seconds"].get<double>(), (*text_scenes[i + 1])["start_seconds"].get<double>())
        << (*text_scenes[i])["id"];
  }
}

// A single source cue numbered 5 is cut into at least two phrase scenes, renumbered from 1 with
// one phrase each, and together they cover the cue's own 0.0 to 3.0 span.
TEST(RegisteredTemplates, PhraseTimelineWithoutStack) {
  const Json plan = plan_for("ai_framework_replica_2_v1", {cue(5, 0.0, 3.0, "大家好我们今天一起学习做饭")});
  const Json& scenes = plan["scenes"];
  ASSERT_GE(scenes.size(), 2u);
  EXPECT_EQ(scenes[0]["id"], "scene_1");
  EXPECT_EQ(scenes[0]["start_seconds"], 0.0);
  EXPECT_EQ(scenes.back()["end_seconds"], 3.0);
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    EXPECT_EQ(scenes[i]["cue_indices"], (Json{static_cast<int>(i) + 1}));
  }
}

// The comma splits cue 1 into phrases 1 and 2, which are grouped because they share a source cue;
// cue 2's single phrase 3 stands alone.
TEST(RegisteredTemplates, SourceCueGroupingPairsPhrasesOfOneCue) {
  const Json plan = plan_for("ai_framework_replica_1_v1", {cue(1, 0.0, 3.0, "你好，世界"), cue(2, 3.0, 4.0, "好")});
  EXPECT_EQ(ids_of(plan["scenes"]), (std::vector<std::string>{"scene_1_2", "scene_3"}));
}

// The lone phrase of the second cue is the first single scene, yet its neighbours are the cues
// after its own place: none, so its line holds to its own end.
TEST(RegisteredTemplates, SourceCueGroupingHoldsALoneLineToItsOwnEnd) {
  // The first cue yields two phrases that pair into scene_1_2, so the second cue's single phrase
  // becomes scene_3, ending at its own 3.0 end.
  const Json plan =
      plan_for("ai_framework_replica_1_v1", {cue(1, 0.0, 2.0, "人生就像一场旅行"), cue(2, 2.0, 3.0, "好运来")});
  ASSERT_EQ(ids_of(plan["scenes"]), (std::vector<std::string>{"scene_1_2", "scene_3"}));
  const Json& lone = plan["scenes"][1];
  EXPECT_EQ(lone["end_seconds"], 3.0);
  EXPECT_EQ(lone["lifecycle"]["scene_hold_until_seconds"], 3.0);
  EXPECT_EQ(lone["lifecycle"]["exit_at_seconds"], 3.0);
}

}  // namespace

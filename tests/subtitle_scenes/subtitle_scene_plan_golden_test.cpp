// Golden plans: whole documents for small cue tables under registered templates, compared byte for
// byte with the files in tests/fixtures/subtitle_scenes/, so key order and number kinds (30.0
// against 30) are checked along with every value. TAVIREL_UPDATE_GOLDENS=1 rewrites the files
// after a deliberate change; each golden also pins values worked out by hand, so a rewritten file
// cannot quietly carry a wrong number.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
using namespace tavirel_api::subtitle_scenes;

namespace {

SubtitleCue cue(int index, double start, double end, std::string text) {
  return {.index = index, .start_seconds = start, .end_seconds = end, .text = std::move(text)};
}

std::filesystem::path golden_path(const std::string& name) {
  return std::filesystem::path(TAVIREL_SOURCE_DIR) / "tests" / "fixtures" / "subtitle_scenes" / (name + ".json");
}

// The plan's indented document against the golden file; on a difference, the first differing line.
void expect_golden(const Json& plan, const std::string& name) {
  const std::string document = tavirel_api::dump_indented(plan) + "\n";
  const std::filesystem::path path = golden_path(name);
  if (const char* update = std::getenv("TAVIREL_UPDATE_GOLDENS"); update != nullptr && *update != '\0') {
    std::ofstream(path, std::ios::binary) << document;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden " << path;
  std::stringstream stored;
  stored << in.rdbuf();
  if (stored.str() == document) return;
  std::istringstream want(stored.str());
  std::istringstream got(document);
  std::string want_line;
  std::string got_line;
  for (int line = 1;; ++line) {
    const bool more_want = static_cast<bool>(std::getline(want, want_line));
    const bool more_got = static_cast<bool>(std::getline(got, got_line));
    if (!more_want && !more_got) break;
    if (!more_want || !more_got || want_line != got_line) {
      ADD_FAILURE() << name << " differs at line " << line << "\n  golden: " << (more_want ? want_line : "<end>")
                    << "\n  built:  " << (more_got ? got_line : "<end>");
      return;
    }
  }
}

const Json& scene_by_id(const Json& plan, const std::string& id) {
  for (const Json& scene : plan["scenes"]) {
    if (scene["id"] == id) return scene;
  }
  static const Json none;
  ADD_FAILURE() << "no scene " << id;
  return none;
}

const Json& layer_by_id(const Json& scene, const std::string& id) {
  for (const Json& layer : scene["layers"]) {
    if (layer["id"] == id) return layer;
  }
  static const Json none;
  ADD_FAILURE() << "no layer " << id;
  return none;
}

std::vector<std::string> scene_ids(const Json& plan) {
  std::vector<std::string> ids;
  for (const Json& scene : plan["scenes"]) ids.push_back(scene["id"].get<std::string>());
  return ids;
}

ScenePlanRequest request_for(const std::string& template_id, double duration, Json effect_cues = Json::array()) {
  return ScenePlanRequest{.width = 1080,
                          .height = 1920,
                          .duration_seconds = duration,
                          .effect_plan = Json{{"version", 1}, {"template_id", template_id}, {"cues", effect_cues}}};
}

// The default template with a title: one scene per cue, the title scene last with its reserved region.
TEST(GoldenPlans, CanvasPlainWithTitle) {
  const std::vector<SubtitleCue> cues{cue(1, 0.5, 2.0, "大家好"), cue(2, 2.0, 4.5, "今天我们聊字幕")};
  ScenePlanRequest request = request_for("canvas_plain", 30);
  request.title_settings = Json{{"text", " 字幕入门 "}, {"duration_seconds", 3}};
  const Json plan = build_subtitle_scene_plan(cues, request);
  expect_golden(plan, "canvas_plain_title");

  EXPECT_EQ(scene_ids(plan), (std::vector<std::string>{"scene_1", "scene_2", "scene_title"}));
  // 30 seconds as Python writes a float; the title trimmed, shown from 0 for its 3 seconds.
  EXPECT_EQ(plan["duration_seconds"].dump(), "30.0");
  const Json& title = scene_by_id(plan, "scene_title");
  EXPECT_EQ(title["layers"][0]["text"], "字幕入门");
  EXPECT_EQ(title["end_seconds"].dump(), "3.0");
  EXPECT_EQ(plan["reserved_regions"][0]["position"], title["layers"][0]["position"]);
  // The base position of the default template: centre, 0.66 of the height.
  const Json& line = layer_by_id(scene_by_id(plan, "scene_2"), "cue_2_text");
  EXPECT_EQ(line["position"]["x"].dump(), "0.5");
  EXPECT_EQ(line["position"]["y"].dump(), "0.66");
}

// The stacking template over 8 cues: start slot 1, size 2, cycle 4 stacks the cues at offsets 1-2
// and 5-6; the rest stand alone.
TEST(GoldenPlans, ViralStaggerStackOverEightCues) {
  const std::vector<SubtitleCue> cues{
      cue(1, 0.0, 1.5, "大家好"),         cue(2, 1.5, 3.0, "今天聊字幕"),   cue(3, 3.0, 4.2, "怎么排版"),
      cue(4, 4.2, 5.0, "先看位置"),       cue(5, 5.0, 6.4, "再看颜色"),     cue(6, 6.4, 7.5, "关键词放大"),
      cue(7, 7.5, 8.8, "最后收个尾"),     cue(8, 8.8, 10.0, "谢谢观看")};
  const Json effects = Json::array({Json{{"index", 6}, {"variant", "keyword_highlight"},
                                         {"highlight_terms", {"关键词"}}, {"motion", "pop"}, {"intensity", "medium"}}});
  const Json plan = build_subtitle_scene_plan(cues, request_for("viral_stagger_stack", 10, effects));
  expect_golden(plan, "viral_stagger_stack_8_cues");

  EXPECT_EQ(scene_ids(plan),
            (std::vector<std::string>{"scene_1", "scene_2_3", "scene_4", "scene_5", "scene_6_7", "scene_8"}));
  // Offsets 0 and 4 take slot 0 ("center_reveal"), offset 3 slot 3 ("center_return").
  EXPECT_EQ(scene_by_id(plan, "scene_1")["scene_role"], "center_reveal");
  EXPECT_EQ(scene_by_id(plan, "scene_4")["scene_role"], "center_return");
  EXPECT_EQ(scene_by_id(plan, "scene_5")["scene_role"], "center_reveal");
  // A pair lasts from its first start to its last end; both lines hold to that end.
  const Json& pair = scene_by_id(plan, "scene_6_7");
  EXPECT_EQ(pair["start_seconds"], 6.4);
  EXPECT_EQ(pair["end_seconds"], 8.8);
  EXPECT_EQ(layer_by_id(pair, "cue_6_text")["hold_until_seconds"], 8.8);
  EXPECT_EQ(pair["composite_behavior"]["hold_role"], "left_hold");
  EXPECT_EQ(pair["composite_behavior"]["response_role"], "right_response");
  // Slot 2 sits at x 0.67 and 0.07 below the base 0.66; its bottom limit is its own y (below the
  // template's 0.78), so the fit lifts it by half its height, (48 × 1.22 + 2 × 4) / 2 = 33.28 px.
  const Json& response = layer_by_id(pair, "cue_7_text");
  EXPECT_EQ(response["layout_safety"]["bottom"], 0.73);
  EXPECT_NEAR(response["position"]["y"].get<double>(), 0.73 - 33.28 / 1920.0, 1e-12);
  EXPECT_EQ(response["align"], "right");
  // The keyword of cue 6: 48 × 1.28 = 61.44 rounds to 61 (the larger of that and 48 + 10), its
  // offsets 48 × 0.68 = 32.64 → 33 and 48 × −0.84 = −40.32 → −40.
  const Json& keyword = layer_by_id(pair, "cue_6_keyword_0");
  EXPECT_EQ(keyword["text"], "关键词");
  EXPECT_EQ(keyword["style"]["size_px"], 61);
  EXPECT_EQ(keyword["style"]["offset_x_px"], 33);
  EXPECT_EQ(keyword["style"]["offset_y_px"], -40);
}

// A phrase-timeline template without stacks: every cue becomes timed phrase cues numbered from 1.
TEST(GoldenPlans, ReplicaTwoPhraseTimeline) {
  const std::vector<SubtitleCue> cues{cue(1, 0.0, 3.0, "大家好，我们今天一起学习做饭"), cue(2, 3.0, 4.0, "好")};
  const Json effects = Json::array({Json{{"index", 1}, {"variant", "keyword_highlight"},
                                         {"highlight_terms", {"做饭"}}, {"motion", "pop"}}});
  const Json plan = build_subtitle_scene_plan(cues, request_for("ai_framework_replica_2_v1", 4, effects));
  expect_golden(plan, "ai_framework_replica_2_v1");

  EXPECT_EQ(plan["architecture"], "effect_library_template_framework");
  // "大家好" (3 units) and "我们今天一起学习做饭" (10 units) share the 3 s by weight: 3 × 3 / 13.
  EXPECT_EQ(scene_ids(plan), (std::vector<std::string>{"scene_1", "scene_2", "scene_3"}));
  EXPECT_EQ(scene_by_id(plan, "scene_1")["start_seconds"], 0.0);
  EXPECT_EQ(layer_by_id(scene_by_id(plan, "scene_2"), "cue_2_text")["start_seconds"], 0.692);
  EXPECT_EQ(layer_by_id(scene_by_id(plan, "scene_2"), "cue_2_text")["end_seconds"], 3.0);
  // The lone short cue is kept whole with its own times.
  EXPECT_EQ(layer_by_id(scene_by_id(plan, "scene_3"), "cue_3_text")["text"], "好");
  EXPECT_EQ(scene_by_id(plan, "scene_3")["start_seconds"].dump(), "3.0");
}

// The big-caption template forbids overlap: each text scene ends where the next one starts.
TEST(GoldenPlans, BlackWhiteBigCaptionWithoutOverlap) {
  const std::vector<SubtitleCue> cues{cue(1, 0.0, 2.0, "大家好我们今天一起学习做饭"), cue(2, 2.0, 3.6, "首先准备好新鲜的食材"),
                                      cue(3, 3.6, 5.0, "然后把锅烧热再放油")};
  const Json plan = build_subtitle_scene_plan(cues, request_for("ai_framework_black_white_big_caption_v1", 5));
  expect_golden(plan, "ai_framework_black_white_big_caption_v1");

  const Json& scenes = plan["scenes"];
  ASSERT_GE(scenes.size(), 2u);
  for (std::size_t i = 0; i + 1 < scenes.size(); ++i) {
    EXPECT_LE(scenes[i]["end_seconds"].get<double>(), scenes[i + 1]["start_seconds"].get<double>()) << scenes[i]["id"];
  }
  EXPECT_EQ(scenes.back()["end_seconds"], 5.0);
}

// The staggered-pair template with the user's 60 px line: a cue wider than the safe area is split
// into two stacked parts of one scene.
TEST(GoldenPlans, RoseBrownOverflowAtSixtyPixels) {
  const std::vector<SubtitleCue> cues{cue(1, 0.0, 3.0, "今天我们一起来聊一聊怎样把字幕做得更好看"), cue(2, 3.0, 4.0, "谢谢")};
  ScenePlanRequest request = request_for("ai_framework_rose_brown_v1", 4);
  request.subtitle_settings = Json{{"style", {{"size_px", 60}}}};
  const Json plan = build_subtitle_scene_plan(cues, request);
  expect_golden(plan, "ai_framework_rose_brown_v1_60px");

  EXPECT_EQ(plan["styles"]["base"]["size_px"], 60);
  EXPECT_EQ(scene_ids(plan), (std::vector<std::string>{"scene_1_overflow_split", "scene_2"}));
  const Json& split = scene_by_id(plan, "scene_1_overflow_split");
  EXPECT_EQ(split["scene_role"], "single_cue_overflow_stagger_pair");
  EXPECT_EQ(split["layout"]["reason"], "single_cue_overflow");
  const Json& parts = split["composite_behavior"]["split_parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].get<std::string>() + parts[1].get<std::string>(), "今天我们一起来聊一聊怎样把字幕做得更好看");
  EXPECT_EQ(layer_by_id(split, "cue_1_text_overflow_split_1")["text"], parts[0]);
  EXPECT_EQ(layer_by_id(split, "cue_1_text_overflow_split_2")["text"], parts[1]);
}

// A keyword line of the numbered-steps template: the line itself is hidden (opacity 0), the rest
// of the line comes back as accent text, and each term gets its plate then its keyword, in text order.
TEST(GoldenPlans, NumberedStepsKeywordScene) {
  const std::vector<SubtitleCue> cues{cue(1, 0.0, 2.0, "第一步先准备食材")};
  const Json effects = Json::array({Json{{"index", 1}, {"variant", "keyword_highlight"},
                                         {"highlight_terms", {"食材", "第一步"}}, {"motion", "pop"}}});
  const Json plan = build_subtitle_scene_plan(cues, request_for("canvas_numbered_steps", 2, effects));
  expect_golden(plan, "canvas_numbered_steps_keyword_scene");

  const Json& scene = scene_by_id(plan, "scene_1");
  std::vector<std::string> ids;
  for (const Json& layer : scene["layers"]) ids.push_back(layer["id"].get<std::string>());
  // No background box under a hidden line.
  EXPECT_EQ(ids, (std::vector<std::string>{"cue_1_text", "cue_1_accent_text_0",
                                           "cue_1_keyword_0_backdrop", "cue_1_keyword_0", "cue_1_keyword_1_backdrop",
                                           "cue_1_keyword_1"}));
  EXPECT_EQ(layer_by_id(scene, "cue_1_text")["style"]["opacity"], 0.0);
  EXPECT_EQ(layer_by_id(scene, "cue_1_accent_text_0")["text"], "先准备食材");
  EXPECT_EQ(layer_by_id(scene, "cue_1_keyword_0")["text"], "第一步");
  EXPECT_EQ(layer_by_id(scene, "cue_1_keyword_1")["text"], "食材");
  // The second keyword enters 0.15 s after the first.
  EXPECT_EQ(layer_by_id(scene, "cue_1_keyword_1")["start_seconds"], 0.15);
}

// A 19-character line that is its own keyword term, on the left-hold slot (x 0.33, aligned left):
// highlighted whole at 1.28 its width is 19 × 48 × 1.28 + 8 = 1175.36 px, so it shrinks to 38 px
// (stroke 3), 930.16 px wide, and shifts left by 271.36 px to x 0.0787. Its keyword (61 px, stroke
// 5) shrinks to 49 px (stroke 4), 939 px wide, and alone moves on to x 0.0706; line and box stay.
TEST(GoldenPlans, KeywordFitMovesTheKeywordAlone) {
  const std::string text = "一二三四五六七八九十一二三四五六七八九";
  const std::vector<SubtitleCue> cues{cue(1, 0.0, 1.8, text), cue(2, 2.0, 3.8, text)};
  const Json effects = Json::array({Json{{"index", 2}, {"variant", "keyword_highlight"}, {"highlight_terms", {text}}}});
  const Json plan = build_subtitle_scene_plan(cues, request_for("viral_stagger_stack", 4, effects));
  const Json& scene = scene_by_id(plan, "scene_2");
  const Json& line = layer_by_id(scene, "cue_2_text");
  EXPECT_EQ(line["style"]["size_px"], 38);
  EXPECT_EQ(line["style"]["stroke_width_px"], 3);
  EXPECT_NEAR(line["position"]["x"].get<double>(), 0.33 - 271.36 / 1080.0, 1e-9);
  EXPECT_EQ(layer_by_id(scene, "cue_2_background")["position"], line["position"]);
  const Json& keyword = layer_by_id(scene, "cue_2_keyword_0");
  EXPECT_EQ(keyword["style"]["size_px"], 49);
  EXPECT_EQ(keyword["style"]["stroke_width_px"], 4);
  EXPECT_NEAR(keyword["position"]["x"].get<double>(), line["position"]["x"].get<double>() - 8.84 / 1080.0, 1e-9);
  EXPECT_EQ(keyword["position"]["y"], line["position"]["y"]);
}

}  // namespace

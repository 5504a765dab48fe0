/*
 * Checks the lifecycle records that scenes carry: plan_scene_lifecycle for a single cue, and
 * plan_stack_lifecycle, which picks its shape from the number of cues in a stack. Records are
 * compared through dump(), so key order and number kinds are checked as well as values.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_scene_lifecycle.hpp"

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
using namespace tavirel_api::subtitle_scenes;

namespace {

// Indexes run from 11; cue i starts at i × 1.5 and lasts 1 s, so the second cue starts at 3.0 and
// the third at 4.5.
std::vector<SubtitleCue> cues(int count) {
  std::vector<SubtitleCue> out;
  for (int i = 1; i <= count; ++i) out.push_back({.index = i + 10, .start_seconds = i * 1.5, .end_seconds = i * 1.5 + 1.0, .text = "x"});
  return out;
}

TEST(PlanSceneLifecycle, HoldDefaultsToTheEndButZeroIsAHold) {
  const Json expected{{"type", "single_cue"},           {"timing_mode", "source_timeline"},
                      {"start_seconds", 1.0},           {"end_seconds", 2.5},
                      {"scene_hold_until_seconds", 2.5}, {"exit_at_seconds", 2.5}};
  // Without a hold, both the hold and the exit fall on the end, 2.5.
  EXPECT_EQ(plan_scene_lifecycle(1.0, 2.5).dump(), expected.dump());
  // An explicit 0.0 is a hold that is set, not a missing one, so it replaces the end.
  const Json zero = plan_scene_lifecycle(1.0, 2.5, 0.0);
  EXPECT_EQ(zero["scene_hold_until_seconds"], 0.0);
  EXPECT_EQ(zero["exit_at_seconds"], 0.0);
  // A hold before the start is taken as it is.
  EXPECT_EQ(plan_scene_lifecycle(5.0, 6.0, 1.0)["exit_at_seconds"], 1.0);
}

TEST(PlanSceneLifecycle, TimingMode) {
  // Only an object whose mode is a non-empty string gives a timing mode other than
  // source_timeline; an empty string, a number or a bare string give the default.
  const std::pair<Json, const char*> cases[] = {
      {Json{{"mode", "source_timeline"}}, "source_timeline"},
      {Json{{"mode", ""}}, "source_timeline"},
      {Json{{"mode", 0}}, "source_timeline"},
      {Json("phrase"), "source_timeline"},
      {Json{{"mode", "phrase"}}, "phrase"},
  };
  for (const auto& [timing, mode] : cases) EXPECT_EQ(plan_scene_lifecycle(0.0, 1.0, std::nullopt, timing)["timing_mode"], mode);
}

TEST(PlanStackLifecycle, ShapeFollowsTheCueCount) {
  const Json group{{"type", "stack_group"}, {"hold_scope", "scene"}, {"scene_hold_until_seconds", 9.0},
                   {"exit_at_seconds", 9.0}};
  // Zero cues and one cue both give a plain stack_group record.
  EXPECT_EQ(plan_stack_lifecycle({}, 9.0).dump(), group.dump());
  EXPECT_EQ(plan_stack_lifecycle(cues(1), 9.0).dump(), group.dump());

  const Json pair{{"type", "hold_response"},          {"hold_scope", "scene"},
                  {"hold_cue_index", 11},             {"response_cue_index", 12},
                  {"response_enters_at_seconds", 3.0}, {"scene_hold_until_seconds", 9.0},
                  {"exit_at_seconds", 9.0}};
  // Two cues pair the first with the second, and the response enters at the second cue's start,
  // 3.0.
  EXPECT_EQ(plan_stack_lifecycle(cues(2), 9.0).dump(), pair.dump());

  const Json triplet{{"type", "hold_response_triplet"},  {"hold_scope", "scene"},
                     {"hold_cue_index", 11},             {"middle_cue_index", 12},
                     {"response_cue_index", 13},         {"middle_enters_at_seconds", 3.0},
                     {"response_enters_at_seconds", 4.5}, {"scene_hold_until_seconds", 9.0},
                     {"exit_at_seconds", 9.0}};
  EXPECT_EQ(plan_stack_lifecycle(cues(3), 9.0).dump(), triplet.dump());

  // Four or five cues still give a pair: the first cue and the last (index 10 + n), entering at
  // the last cue's start n × 1.5, with no middle.
  for (int n : {4, 5}) {
    const Json record = plan_stack_lifecycle(cues(n), 9.0);
    EXPECT_EQ(record["type"], "hold_response");
    EXPECT_EQ(record["hold_cue_index"], 11);
    EXPECT_EQ(record["response_cue_index"], 10 + n);
    EXPECT_EQ(record["response_enters_at_seconds"], n * 1.5);
    EXPECT_FALSE(record.contains("middle_cue_index"));
  }
}

}  // namespace

/*
 * Builds the lifecycle records that say how long a cue scene holds and when it exits, one for a
 * single cue and one for a stack of cues. Both write the hold and the exit to the same time, so a
 * scene leaves when its hold ends.
 */
#include "tavirel_api/subtitle_scenes/subtitle_scene_lifecycle.hpp"

#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

namespace tavirel_api::subtitle_scenes {

Json plan_scene_lifecycle(double start_seconds, double end_seconds, std::optional<double> hold_until_seconds,
                          const Json& timing) {
  // The mode is kept as text only when json_truthy accepts it; otherwise the source timeline is
  // assumed.
  const std::string timing_mode = values::text_or(values::member(timing, "mode"), "source_timeline");
  // Only a missing hold falls back to the end; a hold of 0.0 is a hold.
  const double hold = hold_until_seconds.value_or(end_seconds);
  Json record = Json::object();
  record["type"] = "single_cue";
  record["timing_mode"] = timing_mode;
  record["start_seconds"] = start_seconds;
  record["end_seconds"] = end_seconds;
  record["scene_hold_until_seconds"] = hold;
  record["exit_at_seconds"] = hold;
  return record;
}

Json plan_stack_lifecycle(const std::vector<SubtitleCue>& scene_cues, double end_seconds) {
  Json record = Json::object();
  const std::size_t n = scene_cues.size();
  // Zero or one cue gets the plain group record with no cue indices. Two cues and four or more
  // take the last branch, which names only the first and last cue, so the middle cues of a
  // four-cue stack get no key.
  if (n < 2) {
    record["type"] = "stack_group";
    record["hold_scope"] = "scene";
  } else if (n == 3) {
    record["type"] = "hold_response_triplet";
    record["hold_scope"] = "scene";
    record["hold_cue_index"] = scene_cues[0].index;
    record["middle_cue_index"] = scene_cues[1].index;
    record["response_cue_index"] = scene_cues[2].index;
    record["middle_enters_at_seconds"] = scene_cues[1].start_seconds;
    record["response_enters_at_seconds"] = scene_cues[2].start_seconds;
  } else {
    record["type"] = "hold_response";
    record["hold_scope"] = "scene";
    record["hold_cue_index"] = scene_cues.front().index;
    record["response_cue_index"] = scene_cues.back().index;
    record["response_enters_at_seconds"] = scene_cues.back().start_seconds;
  }
  record["scene_hold_until_seconds"] = end_seconds;
  record["exit_at_seconds"] = end_seconds;
  return record;
}

}  // namespace tavirel_api::subtitle_scenes

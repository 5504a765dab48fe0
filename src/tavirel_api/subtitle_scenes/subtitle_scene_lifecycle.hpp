#pragma once
// Scene lifecycle records: how long a cue scene's content stays and when it leaves. Each call
// builds a new record; callers may add keys afterwards.
#include <optional>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitle_scenes {

// {type "single_cue", timing_mode, start_seconds, end_seconds, scene_hold_until_seconds,
// exit_at_seconds}. The hold is `hold_until_seconds` when given (0.0 included), else the end;
// the timing mode is the text of `timing`'s "mode" when set, else "source_timeline".
Json plan_scene_lifecycle(double start_seconds, double end_seconds,
                          std::optional<double> hold_until_seconds = std::nullopt, const Json& timing = nullptr);

// "stack_group" for fewer than two cues, "hold_response_triplet" for three, "hold_response"
// (first and last cue) otherwise; both time keys carry `end_seconds`.
Json plan_stack_lifecycle(const std::vector<SubtitleCue>& scene_cues, double end_seconds);

}  // namespace tavirel_api::subtitle_scenes

#pragma once
// The director policy of an effect-library template applied to a sanitised plan as a whole:
// strong effects spaced apart, each effect repeated a bounded number of times, and at most a
// share of the video's cues carrying an effect. The limits only drop cue entries, never change
// or reorder the rest, and report every drop as a warning.
#include <array>
#include <cstdint>
#include <string_view>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_plan.hpp"

namespace tavirel_api::subtitle_effects {

// Cooldown, then repeat limit, then density trimming; with `preserve_all_effects` (the boolean
// true only) nothing is dropped. `total_cues` is the number of subtitle cues of the whole video.
// A policy that is not a map counts as an empty one.
Json limit_effect_library_framework_density(const Json& cues, std::int64_t total_cues, std::string_view template_id,
                                            const Json& director_policy, Warnings& warnings);

// A strong effect within `strong_effect_cooldown_cues` cue numbers of the last kept one goes.
Json apply_framework_strong_effect_cooldown(const Json& cues, std::string_view template_id,
                                            const Json& director_policy, Warnings& warnings);

// Uses of one effect beyond `max_per_effect_id` go; entries without an effect never count.
Json limit_repeated_framework_effect_ids(const Json& cues, std::string_view template_id, const Json& director_policy,
                                         Warnings& warnings);

// Every entry but a weak effect (fade_in, slide_up) without highlight terms.
bool is_density_priority_effect(const Json& cue);

// Highest first: effect weight plus 20 with highlight terms, tenth of the video, cue index,
// negated cue index.
std::array<std::int64_t, 4> effect_density_priority(const Json& cue, std::int64_t total_cues);

}  // namespace tavirel_api::subtitle_effects

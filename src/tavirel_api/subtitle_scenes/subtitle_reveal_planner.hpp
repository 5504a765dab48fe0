#pragma once
// The entrance animation of a cue's text layer: the framework effect's own reveal, else the
// template's reveal for the stack slot, for a pop motion, or its default.
#include <cstdint>
#include <string_view>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_scenes {

// A new reveal object, never null. `effect` and `template_config` may be null or non-objects.
Json reveal_for_effect(const Json& effect, const Json& template_config, std::int64_t cue_offset);

namespace reveal_planner {
// The reveal a framework effect brings itself, or null when the template's table decides.
Json framework_reveal_for_effect_id(std::string_view effect_id, const Json& template_config);
}  // namespace reveal_planner

}  // namespace tavirel_api::subtitle_scenes

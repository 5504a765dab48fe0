#pragma once
// Effect plans as they may be used: only entries naming an existing cue and an effect the
// template allows survive, each normalised, with a plain-English warning for every entry that
// named a missing cue or an unsupported effect.
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api {

// The template assumed when neither the plan nor the effect settings name one.
inline constexpr std::string_view DEFAULT_SUBTITLE_EFFECT_TEMPLATE_ID = "canvas_plain";

}  // namespace tavirel_api

namespace tavirel_api::final_video {

// How a legacy (ASS) entry emphasises its line and how the line moves.
bool is_subtitle_effect_variant(std::string_view variant);
bool is_subtitle_effect_motion(std::string_view motion);

// The plan {version, template_id, provider, cues, warnings} for the template the plan (else the
// effect settings, else "canvas_plain") names: framework entries when its contract is an effect
// library framework, legacy variant entries otherwise. `provider` and `warnings` null for none.
// Never fails on content; a failing contract look-up propagates.
Json validate_subtitle_effect_plan(const Json& value, const std::vector<SubtitleCue>& cues, const Json& effects,
                                   const Json& provider = Json(), const Json& warnings = Json());
Json validate_effect_library_framework_plan(const Json& payload, const std::vector<SubtitleCue>& cues,
                                            const Json& effects, const std::string& template_id,
                                            const Json& template_contract, const Json& provider = Json(),
                                            const Json& warnings = Json());

// At most four distinct non-blank terms of `value` (a list) that occur in `text`, in order.
Json valid_highlight_terms(std::string_view text, const Json& value);
// "low", "medium" or "high"; anything else "medium".
std::string valid_effect_intensity(const Json& value);

}  // namespace tavirel_api::final_video

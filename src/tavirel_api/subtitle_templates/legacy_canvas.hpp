#pragma once
// The plain canvas template and the legacy stack templates: the base "viral_stagger_stack" and
// its eight variants, each derived from the base by a marker-aware deep merge.
#include <string>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_templates {

// The marker that makes an override object replace the target's entry whole.
inline constexpr const char* REPLACE_MARKER = "__replace__";

// Merges `updates` into `target` in place: an object whose "__replace__" is exactly true
// replaces the entry whole (without the marker); an object over an object merges recursively;
// anything else (lists included) replaces the entry.
void deep_update(Json& target, const Json& updates);
// The same, taking the values out of `updates` instead of copying them.
void deep_update(Json& target, Json&& updates);

// A copy of `base` with the identity keys set (keeping their places) and `overrides` merged in.
Json variant(const Json& base, const std::string& template_id, const std::string& name,
             const std::string& director_prompt, const Json& overrides);

// "canvas_plain", "viral_stagger_stack" and the eight variants, in that order, built anew on
// each call (the template registry builds them once and owns them).
Json build_legacy_canvas_templates();

}  // namespace tavirel_api::subtitle_templates

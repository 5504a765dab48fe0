#pragma once
// Reads of the loosely typed maps the effect stack handles: a model's answer, templates, rules.
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/value_text.hpp"

namespace tavirel_api::subtitle_effects {

// A map's member, or null when `map` is not a map or lacks the key.
const Json& member(const Json& map, std::string_view key);

// The text of a value (value_text), or `fallback` when the value is empty (null, false, zero, an
// empty text, list or map).
std::string text_or(const Json& value, std::string_view fallback);

}  // namespace tavirel_api::subtitle_effects

#pragma once
// The text of a loosely typed value, written the way the language-model prompts, the warnings
// and the template checks of the subtitle effect stack show it: texts as they are, True, False
// and None, floats in their shortest round-trip form, lists and maps in Python's repr notation
// (['a', 1, True], {'k': None}).
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_effects {

// A text as itself; integers in decimal; floats shortest with a point or exponent ("1.0",
// "1e-05", "inf"); true/false/null as True/False/None; lists and maps in repr notation, with
// their texts quoted. Never recurses, whatever the nesting.
std::string value_text(const Json& value);

// A text as a quoted literal: single quotes, or double quotes when it holds a single quote and
// no double quote; backslash, the quote, \n, \r and \t escaped, other characters that are not
// printable written as \xNN, \uNNNN or \UNNNNNNNN.
std::string quoted_text(std::string_view text);

// Whether a code point is shown as itself in a quoted literal: not a control, format,
// surrogate, private-use or unassigned code point, nor a separator other than the space.
bool is_printable(char32_t cp);

// A map's member, or null when `map` is not a map or lacks the key.
const Json& member(const Json& map, std::string_view key);
// The text of a value, or `fallback` when the value is empty (null, false, zero, an empty text,
// list or map).
std::string text_or(const Json& value, std::string_view fallback);

}  // namespace tavirel_api::subtitle_effects

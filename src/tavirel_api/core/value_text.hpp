#pragma once
// The text of a loosely typed value as Python's str() writes it, and repr() of a text. Prompts,
// warnings, template checks and the runners' failure lines show values this way: texts as they
// are, True, False and None, floats in their shortest round-trip form, lists and maps in repr
// notation (['a', 1, True], {'k': None}). core/json.hpp's json_text differs only for lists and
// maps, which it writes as JSON.
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

// str(): a text as itself; integers in decimal; floats shortest with a point or exponent ("1.0",
// "1e-05", "inf"); true/false/null as True/False/None; lists and maps in repr notation, with
// their texts quoted. Never recurses, whatever the nesting.
std::string value_text(const Json& value);

// repr() of a text: single quotes, or double quotes when it holds a single quote and no double
// quote; backslash, the quote, \n, \r and \t escaped, other characters that are not printable
// written as \xNN, \uNNNN or \UNNNNNNNN.
std::string repr_text(std::string_view text);

// Whether a code point is shown as itself by repr(): not a control, format, surrogate,
// private-use or unassigned code point, nor a separator other than the space.
bool is_printable(char32_t cp);

}  // namespace tavirel_api

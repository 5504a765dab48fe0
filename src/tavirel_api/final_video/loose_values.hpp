#pragma once
// Reading the loosely typed JSON of a final-video job's settings: any entry may be missing,
// null, a text or a number, and each step says which of these count as "not given".
#include <cstdint>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::final_video {

// The member `key` of `object`; null when `object` is not an object or has no such member.
const Json* member(const Json& object, std::string_view key);

// The truth value of a member; `missing` when the member is absent (or `object` no object).
bool member_truthy(const Json& object, std::string_view key, bool missing = false);

// A member that is an object, else none.
const Json* object_member(const Json& object, std::string_view key);

// A value as a number or an integer the way a Python reader converts it: numbers as they are,
// true and false as 1 and 0, texts holding a decimal number (an integer for integer_of).
// Anything else throws std::invalid_argument naming `what`.
double number_of(const Json& value, std::string_view what);
std::int64_t integer_of(const Json& value, std::string_view what);

// "X, else D" readers of a member: the fallback when the member is missing or false-like
// (null, false, 0, "", empty list or object), else the converted value.
std::string text_or(const Json& object, std::string_view key, std::string_view fallback);
double number_or(const Json& object, std::string_view key, double fallback);
std::int64_t integer_or(const Json& object, std::string_view key, std::int64_t fallback);

// The same, with only a missing or null member taking the fallback (0 and "" convert).
double number_unless_null(const Json& object, std::string_view key, double fallback);
std::int64_t integer_unless_null(const Json& object, std::string_view key, std::int64_t fallback);

}  // namespace tavirel_api::final_video

/*
 * Looks up members of a JSON object and converts them under three policies. member_truthy and
 * object_member answer whether a member is there. The *_or readers treat any false-like value as
 * absent, and the *_unless_null readers treat only null as absent. Every converting reader goes
 * through number_of or integer_of, so a present value that does not convert throws
 * std::invalid_argument, and its message names the key and quotes the value.
 */
#include "tavirel_api/final_video/loose_values.hpp"

#include <optional>
#include <stdexcept>

namespace tavirel_api::final_video {
namespace {

// Texts are wrapped in single quotes so that an empty or blank text still shows in the error
// message; other values are printed with json_text.
std::string quoted(const Json& value) {
  return value.is_string() ? "'" + value.get_ref<const std::string&>() + "'" : json_text(value);
}

}  // namespace

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// `missing` is used only when the member is absent; a present null is judged by json_truthy like
// any other value.
bool member_truthy(const Json& object, std::string_view key, bool missing) {
  const Json* value = member(object, key);
  return value ? json_truthy(*value) : missing;
}

const Json* object_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_object() ? value : nullptr;
}

double number_of(const Json& value, std::string_view what) {
  if (const std::optional<double> number = json_to_float(value)) return *number;
  throw std::invalid_argument(std::string(what) + " is not a number: " + quoted(value));
}

std::int64_t integer_of(const Json& value, std::string_view what) {
  if (const std::optional<std::int64_t> number = json_to_int(value)) return *number;
  throw std::invalid_argument(std::string(what) + " is not an integer: " + quoted(value));
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* value = member(object, key);
  return value && json_truthy(*value) ? json_text(*value) : std::string(fallback);
}

double number_or(const Json& object, std::string_view key, double fallback) {
  const Json* value = member(object, key);
  // The key doubles as `what` in the error, so {"fps": "abc"} throws "fps is not a number: 'abc'".
  return value && json_truthy(*value) ? number_of(*value, key) : fallback;
}

std::int64_t integer_or(const Json& object, std::string_view key, std::int64_t fallback) {
  const Json* value = member(object, key);
  return value && json_truthy(*value) ? integer_of(*value, key) : fallback;
}

// Unlike number_or, a present 0 or false is not treated as missing: {"x": 0} with fallback 5
// yields 0, while {"x": null} or no "x" yields 5.
double number_unless_null(const Json& object, std::string_view key, double fallback) {
  const Json* value = member(object, key);
  return value && !value->is_null() ? number_of(*value, key) : fallback;
}

std::int64_t integer_unless_null(const Json& object, std::string_view key, std::int64_t fallback) {
  const Json* value = member(object, key);
  return value && !value->is_null() ? integer_of(*value, key) : fallback;
}

}  // namespace tavirel_api::final_video

/*
 * Forgiving reads of loosely typed maps: a missing member comes back as null, and an empty value
 * comes back as a fallback.
 */
#include "tavirel_api/subtitle_effects/value_reads.hpp"

namespace tavirel_api::subtitle_effects {

const Json& member(const Json& map, std::string_view key) {
  // Static, so the returned reference never dangles.
  static const Json null_value;
  if (!map.is_object()) return null_value;
  auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

std::string text_or(const Json& value, std::string_view fallback) {
  return json_truthy(value) ? value_text(value) : std::string(fallback);
}

}  // namespace tavirel_api::subtitle_effects

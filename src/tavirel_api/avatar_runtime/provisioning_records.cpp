#include "tavirel_api/avatar_runtime/provisioning_records.hpp"

#include <cmath>
#include <stdexcept>

#include "tavirel_api/core/record.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

// Value of a decimal digit of any script; Unicode lays out every set of decimal digits as ten
// consecutive code points from zero, so a digit's place in its run gives its value.
std::optional<int> decimal_digit_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80 || !text::is_digit(cp)) return std::nullopt;
  char32_t first = cp, last = cp;
  while (first > 0x80 && text::is_digit(first - 1)) --first;
  while (text::is_digit(last + 1)) ++last;
  // Other digit-like characters (superscripts, circled digits) come in runs of other lengths.
  if ((last - first + 1) % 10 != 0) return std::nullopt;
  return static_cast<int>((cp - first) % 10);
}

// int(text): blanks around, one sign, digits with single underscores between them. The result
// saturates far beyond the clamp range.
std::optional<std::int64_t> int_of_text(std::string_view value) {
  const std::u32string cps = text::decode_utf8(value);
  const std::u32string_view s = text::trim(std::u32string_view(cps));
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) negative = s[i++] == U'-';
  if (i >= s.size()) return std::nullopt;
  std::int64_t result = 0;
  bool after_digit = false;
  for (; i < s.size(); ++i) {
    if (s[i] == U'_') {
      if (!after_digit || i + 1 >= s.size()) return std::nullopt;
      after_digit = false;
      continue;
    }
    const auto digit = decimal_digit_value(s[i]);
    if (!digit) return std::nullopt;
    if (result < 1'000'000'000'000) result = result * 10 + *digit;
    after_digit = true;
  }
  if (!after_digit) return std::nullopt;
  return negative ? -result : result;
}

std::optional<std::int64_t> int_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto v = value.get<std::uint64_t>();
      return v > 1000 ? 1000 : static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      if (!std::isfinite(v)) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(std::clamp(v, -1000.0, 1000.0)));
    }
    case Json::value_t::string: return int_of_text(value.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

bool flag_of(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && json_truthy(*it);
}

std::string text_of(const Json& payload, const char* key, std::string_view fallback) {
  auto it = payload.find(key);
  return it == payload.end() ? std::string(fallback) : json_text(*it);
}

// A value that counts as false gives an empty map, an object its members, a list of [key, value]
// pairs the map of those pairs; anything else can't be a map.
Json details_of(const Json& value) {
  if (!json_truthy(value)) return Json::object();
  if (value.is_object()) return value;
  if (!value.is_array()) throw std::invalid_argument("details must be a map, not " + std::string(value.type_name()));
  Json out = Json::object();
  for (const Json& pair : value) {
    if (!pair.is_array() || pair.size() != 2)
      throw std::invalid_argument("details entries must be pairs of key and value");
    out[json_text(pair[0])] = pair[1];
  }
  return out;
}

}  // namespace

int clamp_progress_percent(const Json& value) {
  const auto converted = int_of(value);
  if (!converted) return 0;
  return static_cast<int>(std::clamp<std::int64_t>(*converted, 0, 100));
}

Json provision_state_to_dict(const DuixRuntimeProvisionState& state) { return rec::to_json(state); }

DuixRuntimeProvisionState provision_state_from_dict(const Json& payload) {
  DuixRuntimeProvisionState state;
  state.ready = flag_of(payload, "ready");
  state.installed = flag_of(payload, "installed");
  state.distro_installed = flag_of(payload, "distro_installed");
  state.image_loaded = flag_of(payload, "image_loaded");
  state.container_running = flag_of(payload, "container_running");
  state.runtime_version = text_of(payload, "runtime_version", DEFAULT_DUIX_RUNTIME_VERSION);
  state.distro_name = text_of(payload, "distro_name", "Tavirel-Duix");
  state.container_name = text_of(payload, "container_name", "tavirel-duix-avatar");
  state.last_action = text_of(payload, "last_action", "unknown");
  state.updated_at = text_of(payload, "updated_at", "");
  state.progress_stage = text_of(payload, "progress_stage", "idle");
  auto percent = payload.find("progress_percent");
  state.progress_percent = percent == payload.end() ? 0 : clamp_progress_percent(*percent);
  state.progress_message = text_of(payload, "progress_message", "");
  auto details = payload.find("details");
  state.details = details == payload.end() ? Json::object() : details_of(*details);
  return state;
}

}  // namespace tavirel_api

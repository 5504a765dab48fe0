/*
 * Reads typed settings from a merged environment map. One shared lookup tells an absent key from
 * an empty one, and three builders keep the error messages in a fixed wording. The number readers
 * apply the fallback before the bounds check, so a bad fallback fails just like a bad value. The
 * list readers trim, drop empty items and keep first occurrences.
 */
#include "tavirel_api/config/readers.hpp"

#include <algorithm>
#include <cmath>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// The pointer refers into the map and stays valid only while the map is unchanged.
const std::string* find_value(const EnvMap& env, std::string_view name) {
  auto it = env.find(std::string(name));
  return it == env.end() ? nullptr : &it->second;
}

// Sign and ASCII digits after trimming: a whole number even when it doesn't fit 64 bits.
bool looks_whole(std::string_view raw) {
  const std::string body = text::trim(raw);
  // A lone sign or empty text is not a number: "+" and "" answer false, while
  // "99999999999999999999" answers true.
  std::size_t p = (!body.empty() && (body[0] == '+' || body[0] == '-')) ? 1 : 0;
  if (p == body.size()) return false;
  return std::all_of(body.begin() + static_cast<std::ptrdiff_t>(p), body.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

ConfigError invalid_whole(std::string_view name, std::string_view raw) {
  // The raw text is quoted as given, untrimmed.
  return ConfigError("invalid whole number for " + std::string(name) + ": '" + std::string(raw) + "'");
}

ConfigError invalid_decimal(std::string_view name, std::string_view raw) {
  return ConfigError("invalid number for " + std::string(name) + ": '" + std::string(raw) + "'");
}

// The bounds arrive already formatted, so the integer and decimal readers share one wording.
ConfigError out_of_bounds(std::string_view name, const std::string& minimum, const std::string& maximum) {
  return ConfigError(std::string(name) + " must be between " + minimum + " and " + maximum);
}

// Drops the trailing separators a normalised path may keep ("/a/b/" -> "/a/b").
fs::path without_trailing_separator(fs::path p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace

std::optional<std::string> get_config_value(const EnvMap& env, std::initializer_list<std::string_view> names,
                                            std::optional<std::string> fallback) {
  for (std::string_view name : names) {
    const std::string* value = find_value(env, name);
    // An empty value falls through to the next name: with A empty and B set to "x", names {A, B}
    // give "x".
    if (value && !value->empty()) return *value;
  }
  return fallback;
}

fs::path resolve_config_path(const fs::path& project_root, std::string_view value) {
  fs::path p = value.empty() ? project_root : fs::path(std::string(value));
  if (p.is_relative()) p = project_root / p;
  // A second relative check catches a relative project_root, which is then anchored at the current
  // directory.
  if (p.is_relative()) p = fs::current_path() / p;
  return without_trailing_separator(fs::weakly_canonical(p));
}

std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> items;
  for (std::size_t pos = 0;;) {
    const std::size_t comma = text.find(',', pos);
    std::string item = text::trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // " a, ,b," gives ["a", "b"].
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string_view::npos) return items;
    pos = comma + 1;
  }
}

std::vector<std::string> without_repeats(std::vector<std::string> entries) {
  std::vector<std::string> out;
  for (std::string& entry : entries)
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  return out;
}

std::vector<std::string> get_server_urls(const EnvMap& env, std::string_view list_name, std::string_view single_name,
                                         const std::vector<std::string>& defaults) {
  std::vector<std::string> raw;
  if (const std::string* list = find_value(env, list_name)) raw = split_comma_list(*list);
  if (const std::string* single = find_value(env, single_name)) {
    std::string item = text::trim(*single);
    if (!item.empty()) raw.push_back(std::move(item));
  }
  // Defaults pass through the same slash trimming and repeat removal; a bare "/" trims to empty
  // and is dropped.
  if (raw.empty()) raw = defaults;

  std::vector<std::string> bare;
  for (std::string& entry : raw) {
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (!entry.empty()) bare.push_back(std::move(entry));
  }
  return without_repeats(std::move(bare));
}

std::string get_supported_choice(const EnvMap& env, std::string_view name,
                                 std::span<const std::string_view> supported_values, std::string_view fallback,
                                 bool fallback_on_unsupported) {
  const std::string* raw = find_value(env, name);
  // An absent key checks the fallback too, so an unsupported fallback throws unless
  // fallback_on_unsupported is set. A present but blank value is checked as the empty text.
  std::string value = text::trim(raw ? std::string_view(*raw) : fallback);
  if (std::find(supported_values.begin(), supported_values.end(), value) != supported_values.end()) return value;
  if (fallback_on_unsupported) return std::string(fallback);
  // Byte order of UTF-8 is code-point order.
  std::vector<std::string_view> sorted(supported_values.begin(), supported_values.end());
  std::sort(sorted.begin(), sorted.end());
  // Repeated supported values appear once in the message.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string message = std::string(name) + " must be one of: ";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) message += ", ";
    message += sorted[i];
  }
  throw ConfigError(message);
}

bool get_bool_config(const EnvMap& env, std::string_view name, bool fallback) {
  const std::string* raw = find_value(env, name);
  if (!raw) return fallback;
  const std::string value = text::lower(text::trim(*raw));
  // A present value that matches none of these, even an empty one, gives false rather than the
  // fallback: "2" gives false.
  return value == "1" || value == "yes" || value == "true" || value == "on";
}

std::int64_t get_int_config(const EnvMap& env, std::string_view name, std::int64_t fallback, std::int64_t minimum,
                            std::int64_t maximum) {
  const std::string* raw = find_value(env, name);
  std::int64_t value = fallback;
  if (raw && !text::is_blank(*raw)) {
    const auto parsed = parse_int(*raw);
    if (!parsed) {
      // A whole number too large for 64 bits is certainly outside the bounds.
      if (looks_whole(*raw)) throw out_of_bounds(name, std::to_string(minimum), std::to_string(maximum));
      throw invalid_whole(name, *raw);
    }
    value = *parsed;
  }
  // The fallback is checked too; with the default bounds 1..32, a fallback of 0 throws.
  if (!(minimum <= value && value <= maximum))
    throw out_of_bounds(name, std::to_string(minimum), std::to_string(maximum));
  return value;
}

double get_float_config(const EnvMap& env, std::string_view name, double fallback, double minimum, double maximum) {
  const std::string* raw = find_value(env, name);
  double value = fallback;
  // Only a parse failure quotes the text; a parsed value out of range reports only the bounds.
  if (raw && !text::is_blank(*raw)) {
    const auto parsed = parse_float(*raw);
    if (!parsed) throw invalid_decimal(name, *raw);
    value = *parsed;
  }
  // Written so that NaN fails too.
  if (!(minimum <= value && value <= maximum)) throw out_of_bounds(name, format_g(minimum), format_g(maximum));
  return value;
}

std::int64_t parse_int_setting(std::string_view name, std::string_view raw) {
  // No bounds apply here; only a parse failure throws.
  const auto parsed = parse_int(raw);
  if (!parsed) throw invalid_whole(name, raw);
  return *parsed;
}

double parse_float_setting(std::string_view name, std::string_view raw) {
  const auto parsed = parse_float(raw);
  // Infinite or NaN time-outs and intervals would break every wait that uses them.
  if (!parsed || !std::isfinite(*parsed)) throw invalid_decimal(name, raw);
  return *parsed;
}

}  // namespace tavirel_api

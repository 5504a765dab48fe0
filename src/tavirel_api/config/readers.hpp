#pragma once
// Typed readers of configuration values: each decides what counts as unset, how the text is
// parsed, which bounds apply and the exact words of its error.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavirel_api {

// A merged environment: a key the map doesn't hold reads as absent.
using EnvMap = std::map<std::string, std::string>;

// A bad configuration value; the message names the key.
class ConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The first present, non-empty value among `names` (taken unchanged), else `fallback`.
std::optional<std::string> get_config_value(const EnvMap& env, std::initializer_list<std::string_view> names,
                                            std::optional<std::string> fallback = std::nullopt);

// `value` taken from `project_root` when relative, made absolute and normalised with symbolic
// links followed as far as the path exists. The empty text names `project_root` itself.
std::filesystem::path resolve_config_path(const std::filesystem::path& project_root, std::string_view value);

// The items of a comma-separated list, each trimmed of white space, the empty ones dropped.
std::vector<std::string> split_comma_list(std::string_view text);
// The entries in their order, each kept at its first occurrence (exact comparison).
std::vector<std::string> without_repeats(std::vector<std::string> entries);

// The comma-separated list, then the single URL; the defaults only when both give nothing.
// Trailing "/" removed, empty and repeated entries dropped.
std::vector<std::string> get_server_urls(const EnvMap& env, std::string_view list_name, std::string_view single_name,
                                         const std::vector<std::string>& defaults);

// The trimmed value when it is one of `supported_values` (case-sensitive); otherwise `fallback`
// when `fallback_on_unsupported`, else ConfigError "<name> must be one of: a, b".
std::string get_supported_choice(const EnvMap& env, std::string_view name,
                                 std::span<const std::string_view> supported_values, std::string_view fallback,
                                 bool fallback_on_unsupported = false);

// True exactly for "1", "yes", "true", "on" (trimmed, any case); absent gives `fallback`.
bool get_bool_config(const EnvMap& env, std::string_view name, bool fallback);

// Absent or blank gives `fallback`; both bounds inclusive, also for the fallback.
std::int64_t get_int_config(const EnvMap& env, std::string_view name, std::int64_t fallback,
                            std::int64_t minimum = 1, std::int64_t maximum = 32);
double get_float_config(const EnvMap& env, std::string_view name, double fallback, double minimum, double maximum);

// Unbounded whole and decimal numbers of a key's text (surrounding white space ignored).
// Throw ConfigError naming the key and quoting the text when it doesn't parse.
std::int64_t parse_int_setting(std::string_view name, std::string_view text);
double parse_float_setting(std::string_view name, std::string_view text);

}  // namespace tavirel_api

// Readers of what wsl.exe prints, whose words depend on its version and on the display language
// of Windows, and the small builders of the status check list.
#include <algorithm>
#include <array>

#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

// Matched in folded output; the three short links as wsl.exe prints them, without scheme.
constexpr std::array<std::string_view, 10> UPDATE_MARKERS = {
    "wsl --update", "aka.ms/wsl2",  "aka.ms/wsl2kernel", "aka.ms/wslstore",        "wsl 2 kernel",
    "wsl2 kernel",  "需要更新",     "必须更新",          "请运行 wsl --update", "please run wsl --update",
};

// Decodes the UTF-8 text, drops every NUL code point and turns each fullwidth colon (U+FF1A) into
// an ASCII colon, then trims both ends. Because NULs are dropped, UTF-16 text of ASCII characters
// that is read byte by byte still reads as its letters.
std::u32string normalized_code_points(std::string_view value) {
  std::u32string out;
  for (char32_t c : text::decode_utf8(value)) {
    if (c == 0) continue;
    // The colon mapping lets Chinese output written with a fullwidth colon match the ASCII ":" in
    // the patterns and markers below, for example the default-version regex and the "用法:" and
    // "参数:" checks.
    out.push_back(c == U'\uFF1A' ? U':' : c);
  }
  return std::u32string(text::trim(std::u32string_view(out)));
}

// Normalised, every white-space run one blank, lower-cased.
std::string fold(std::string_view value) {
  // Example: "Default  Version:\r\n 2" folds to "default version: 2". Leading and trailing blanks
  // cannot arise, because normalized_code_points has already trimmed the text.
  std::u32string folded;
  bool in_space = false;
  for (char32_t c : normalized_code_points(value)) {
    if (text::is_space(c)) {
      if (!in_space) folded.push_back(U' ');
      in_space = true;
      continue;
    }
    in_space = false;
    text::append_lower_full(folded, c);
  }
  return text::encode_utf8(folded);
}

// Lower-cases only. Unlike fold, it does not normalise or collapse white space, so column gaps
// stay as they are.
std::u32string lower_full(std::u32string_view value) {
  std::u32string out;
  for (char32_t c : value) text::append_lower_full(out, c);
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// The same cleaning as fold, but case and white space are kept. It suits callers that show or log
// the output.
std::string normalize_wsl_output(std::string_view value) { return text::encode_utf8(normalized_code_points(value)); }

bool wsl_default_version_is_2(std::string_view output) {
  // The patterns run on folded text, so their lower-case words and single blanks match any casing
  // or spacing. The Chinese pattern has no word boundaries, so it matches anywhere in the text.
  static const Regex english(R"(\bdefault\s+version\s*:\s*2\b)");
  static const Regex chinese(R"(默认\s*版本\s*:\s*2)");
  const std::string folded = fold(output);
  // Empty or all-blank output counts as "not version 2" without running either pattern.
  if (folded.empty()) return false;
  return english.search(folded).has_value() || chinese.search(folded).has_value();
}

// Reads a table of distributions, one per line. A "*" marks a line, and the version is the last
// column. Matching is case-insensitive and by prefix, so a line whose name only begins with
// `distro_name` also counts.
bool wsl_distro_is_version2(std::string_view output, std::string_view distro_name) {
  const std::u32string name = lower_full(text::decode_utf8(distro_name));
  const std::u32string normalized = normalized_code_points(output);
  for (std::u32string_view raw_line : text::split_lines(normalized)) {
    std::u32string line(raw_line);
    // The "*" is blanked so that the name begins the trimmed line. Example: "* Tavirel-Duix
    // Running   2" becomes "Tavirel-Duix   Running   2", whose last column "2" gives true.
    std::replace(line.begin(), line.end(), U'*', U' ');
    const std::u32string_view trimmed = text::trim(std::u32string_view(line));
    if (!lower_full(trimmed).starts_with(name)) continue;
    // The first line that names the distribution decides: its last column is the version.
    std::u32string_view last;
    std::size_t i = 0;
    // Walks the blank-separated tokens and keeps only the last one. A line of only the name gives
    // "Tavirel-Duix" as the last column, so the result is false.
    while (i < trimmed.size()) {
      while (i < trimmed.size() && text::is_space(trimmed[i])) ++i;
      const std::size_t start = i;
      while (i < trimmed.size() && !text::is_space(trimmed[i])) ++i;
      if (i > start) last = trimmed.substr(start, i - start);
    }
    return last == U"2";
  }
  // No line names the distribution.
  return false;
}

// Both a usage header and an argument-section marker must appear, in English or Chinese, so output
// that only mentions the usage line is not taken for help text.
bool looks_like_wsl_help_text(std::string_view output) {
  const std::string folded = fold(output);
  if (folded.empty()) return false;
  return (contains(folded, "usage: wsl.exe") || contains(folded, "用法: wsl.exe")) &&
         (contains(folded, "[argument]") || contains(folded, "参数:"));
}

bool looks_like_wsl_no_distribution_output(std::string_view output) {
  const std::string folded = fold(output);
  if (folded.empty()) return false;
  // Covers the English wording and both the simplified and traditional Chinese forms.
  return contains(folded, "no installed distributions") || contains(folded, "没有已安装") ||
         contains(folded, "沒有已安裝");
}

bool looks_like_wsl_update_required(std::string_view output) {
  const std::string folded = fold(output);
  if (folded.empty()) return false;
  // The markers must be written in lower case with single blanks, because they are matched against
  // folded text.
  return std::any_of(UPDATE_MARKERS.begin(), UPDATE_MARKERS.end(),
                     [&](std::string_view marker) { return contains(folded, marker); });
}

DuixRuntimeCheck runtime_check(std::string_view key, std::string_view label, RuntimeCheckStatus status,
                               std::string message) {
  DuixRuntimeCheck check;
  check.key = std::string(key);
  check.label = std::string(label);
  check.status = status;
  check.message = std::move(message);
  // Details start as an empty JSON object rather than null, so callers can add keys to them at
  // once.
  check.details = Json::object();
  return check;
}

// Keeps the first copy of each value in its first-seen order, with a linear search per value.
// Example: {"a","b","a"} gives {"a","b"}.
std::vector<std::string> dedupe(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values)
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
  return out;
}

// Fixed check keys with their Chinese labels, in a fixed order.
std::vector<std::pair<std::string, std::string>> remaining_check_labels() {
  return {{"wsl_distro", "Tavirel-Duix 发行版"},
          {"docker_engine", "内置 Docker Engine"},
          {"wsl_gpu", "WSL GPU 加速"},
          {"duix_container", "Duix 容器"},
          {"duix_api", "Duix API"}};
}

}  // namespace tavirel_api

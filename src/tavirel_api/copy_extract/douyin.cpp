/*
 * Finds a Douyin video identifier in a link, trying the query keys before the path patterns; the
 * path regexes are compiled once, on first use, and shared by later calls.
 */
#include "tavirel_api/copy_extract/douyin.hpp"

#include <vector>

#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/core/url.hpp"

namespace tavirel_api {

namespace {

const std::vector<Regex>& aweme_path_patterns() {
  // The lambda runs once, under the function-local static's thread-safe initialisation.
  static const std::vector<Regex> patterns = [] {
    std::vector<Regex> out;
    for (const auto pattern : AWEME_PATH_PATTERNS) out.emplace_back(pattern);
    return out;
  }();
  return patterns;
}

}  // namespace

std::optional<std::string> extract_aweme_id(const std::optional<std::string>& url) {
  if (!url || url->empty()) return std::nullopt;
  const auto parts = url::try_parse(*url);
  if (!parts) return std::nullopt;
  const url::QueryValues query = url::parse_qs(parts->query);
  for (const auto key : AWEME_QUERY_KEYS) {
    const auto* values = url::query_values(query, key);
    // A key with an empty first value is passed over, so "?aweme_id=&modal_id=7" gives "7".
    if (values && !values->empty() && !values->front().empty()) return values->front();
  }
  for (const auto& pattern : aweme_path_patterns())
    if (auto m = pattern.search(parts->path)) return m->group(1);
  return std::nullopt;
}

}  // namespace tavirel_api

#pragma once
// The rewrite prompt every provider sends, and the tolerant reading of a model's reply: the JSON
// object inside it, the rewrite fields and the cover texts fitted to their lengths.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/models/enums.hpp"
#include "tavirel_api/models/rewrite.hpp"

namespace tavirel_api {

// The rewrite instruction, two line feeds, then the script unchanged.
std::string build_rewrite_prompt(std::string_view script_text);

// The JSON object inside a model's answer (a leading Markdown fence and prose around it are
// tolerated), or none.
std::optional<Json> parse_json_object(std::string_view text);

// The seven rewrite fields read from a model's answer; never fails.
struct RewriteGeneration {
  std::string rewritten_text;
  std::optional<std::string> work_title;
  std::optional<std::string> cover_title;  // already fitted
  std::optional<std::string> title;
  std::vector<std::string> title_candidates;  // at most 4, distinct
  std::optional<std::string> sub_title;       // already fitted
  std::vector<std::string> hashtags;          // at most 6, distinct, no leading "#"

  bool operator==(const RewriteGeneration&) const = default;
};
RewriteGeneration parse_rewrite_generation(std::string_view text);
// A provider's result: the script as given and the fields read from the model's answer.
RewriteResponse rewrite_response_of(RewriteProvider provider, const std::string& source_text,
                                    RewriteGeneration structured);

inline constexpr int COVER_TITLE_MIN_CHARS = 6;
inline constexpr int COVER_TITLE_MAX_CHARS = 16;
inline constexpr int COVER_SUBTITLE_MIN_CHARS = 4;
inline constexpr int COVER_SUBTITLE_MAX_CHARS = 10;
inline constexpr std::size_t MAX_TITLE_CANDIDATES = 4;
inline constexpr std::size_t MAX_HASHTAGS = 6;

// Length of a cover text: one per Han character (U+4E00-U+9FFF), one per run of ASCII letters
// and digits, one per other character that is not white space.
std::size_t cover_text_length(std::string_view value);
// The whole text when it fits, else one whole separator-delimited segment or the head of one.
std::optional<std::string> fit_cover_text(const std::optional<std::string>& value, std::size_t min_chars,
                                          std::size_t max_chars, bool allow_one_punctuation);
std::optional<std::string> normalize_cover_title(const std::optional<std::string>& value);
std::optional<std::string> normalize_cover_subtitle(const std::optional<std::string>& value);

// A text value stripped, or none when it is not a text or strips to nothing.
std::optional<std::string> normalized_text(const Json& value);
// normalized_text of the object's member `key`; none when the value is no object or lacks it.
std::optional<std::string> normalized_member(const Json& object, const char* key);
// The value (or the one-element list of it) as distinct stripped non-empty texts, in order.
std::vector<std::string> normalize_text_list(const Json& value);
// At most 6 distinct tags without their leading "#" or "＃".
std::vector<std::string> normalize_hashtags(const Json& value);

}  // namespace tavirel_api

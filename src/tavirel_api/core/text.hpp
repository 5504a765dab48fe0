#pragma once
// Text helpers that count and classify Unicode code points, as the system's rules assume.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavirel_api::text {

// Decodes UTF-8, replacing every ill-formed sequence by U+FFFD (one per maximal subpart).
std::u32string decode_utf8(std::string_view bytes);
// One step of the same reading: the code point that starts at byte `at` (below bytes.size()) and
// how many bytes it takes, for walking text in place.
struct CodePointStep {
  char32_t code_point;
  std::size_t length;
};
CodePointStep next_code_point(std::string_view bytes, std::size_t at);
std::string encode_utf8(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);
// Re-encodes bytes as valid UTF-8 (invalid sequences become U+FFFD).
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Number of code points (invalid bytes count one each).
std::size_t length(std::string_view s);
// Code-point slice [start, end); negative indexes count from the end, like Python slicing.
std::string slice(std::string_view s, std::int64_t start, std::int64_t end);
std::string slice_from(std::string_view s, std::int64_t start);
// Byte offset of the code point with index `cp_index` (or s.size() past the end).
std::size_t byte_offset(std::string_view s, std::size_t cp_index);
// Code-point index of a byte offset.
std::size_t cp_index(std::string_view s, std::size_t byte_offset);

// White space in the full Unicode sense (the set Python's str.isspace uses).
bool is_space(char32_t cp);
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// Unicode lower- and upper-casing (simple case mapping), with an ASCII fast path.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string ascii_lower(std::string_view s);
// Full lower-case mapping of one code point, as Python's str.lower gives it for that character
// alone: the simple mapping, except U+0130, which becomes "i" followed by U+0307.
void append_lower_full(std::u32string& out, char32_t cp);

// Code-point text trimmed of white space on both sides.
std::u32string_view trim(std::u32string_view s);
// Lines as Python's str.splitlines gives them: breaks at \n, \r, \r\n (one break), \v, \f,
// U+001C to U+001E, U+0085, U+2028 and U+2029; a trailing break adds no empty line, and the
// empty text has no line.
std::vector<std::u32string_view> split_lines(std::u32string_view s);

// Unicode case folding (the full foldings of the common multi-letter cases included), so that
// texts that differ only in letter case compare equal: "Straße" and "STRASSE" both give "strasse".
std::string casefold(std::string_view s);

bool is_alnum(char32_t cp);   // letters and digits of any script
bool is_digit(char32_t cp);   // decimal digits of any script
bool is_alpha(char32_t cp);
bool is_cjk(char32_t cp);     // CJK ideographs and their extensions

// Display width: East Asian wide/full-width code points count 2, combining marks 0, others 1.
int width(char32_t cp);
std::size_t width(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// CR LF and lone CR become LF, as text-mode reads of a child's output give them.
std::string normalize_line_ends(std::string_view value);

// The text itself when it has at most `limit` code points, else its last `limit` code points.
std::string tail_text(std::string_view value, std::size_t limit = 2000);

}  // namespace tavirel_api::text

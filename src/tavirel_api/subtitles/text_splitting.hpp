#pragma once
// Cutting a script into cue texts, the weighted length of subtitle text, and the two cleaning
// operations of cue texts. Every length counts code points.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavirel_api::subtitles {

// Display chunks whose text units fit `max_chars_per_cue` (a budget below 1 counts as 1):
// sentences split at strong marks, over-long sentences at weak marks and then every
// `max_chars_per_cue` characters, a short last chunk joined to the one before. Empty for a
// blank text.
std::vector<std::string> split_script_text(std::string_view text, int max_chars_per_cue = 28);

// Clause-sized pieces, cut after every strong or weak mark, with no length budget; pieces with
// nothing to align (only marks and blanks) are left out.
std::vector<std::string> split_semantic_timeline_text(std::string_view text);

// Every run of white space as one blank, trimmed.
std::string normalize_display_text(std::string_view text);

// Each line trimmed, lines joined with "\n", the whole trimmed. Punctuation stays.
std::string strip_subtitle_line_end_punctuation(std::string_view text);
// Each line without the display punctuation and control characters, empty lines dropped.
std::string strip_subtitle_display_punctuation(std::string_view text);

// Reading length: 0.35 per white-space character, 0.55 per other ASCII character, 1.0 per other
// character, added up from left to right.
double char_units(char32_t c);
double text_units(std::u32string_view text);
double text_units(std::string_view text);

// The given duration when it is known and positive, else an estimate from the chunks (one
// second per six characters, 1.2 s per chunk, never below 1.2 s).
double resolve_duration(std::optional<double> duration_seconds, const std::vector<std::string>& chunks);

// The last chunk joined to the one before it when it measures under SHORT_TAIL_UNITS.
std::vector<std::u32string> merge_short_tail(std::vector<std::u32string> chunks);

}  // namespace tavirel_api::subtitles

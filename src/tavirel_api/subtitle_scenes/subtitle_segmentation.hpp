#pragma once
// Cutting one cue text into short phrases: at punctuation and quote marks first, at word
// boundaries when there are none, in the middle as a last resort; short neighbours are glued up
// to 14 characters. Every length counts code points.
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_scenes {

inline constexpr std::string_view PHRASE_FIRST_MODE = "phrase_first";
inline constexpr std::string_view BALANCED_SPLIT_MODE = "balanced_split";

// The phrases of `text` (its text form; null counts as empty) in reading order; empty for a
// blank text. A mode other than the two above gives the normalised text as the only phrase.
std::vector<std::string> segment_cue_phrases(const Json& text, const Json& mode = PHRASE_FIRST_MODE);

// The steps, exposed for their own tests.
// Every run of white space as one blank, trimmed (null, false, zero and "" give "").
std::string normalize_phrase_text(const Json& text);
std::vector<std::string> phrase_first_segments(std::string_view text);
std::vector<std::string> balanced_split_segments(std::string_view text);
// Pieces between break punctuation and quote marks (which are dropped), trimmed, none empty.
std::vector<std::string> split_by_punctuation(std::string_view text);
std::vector<std::string> balance_pieces(const std::vector<std::string>& parts);
std::vector<std::string> fallback_by_length(std::string_view text);

}  // namespace tavirel_api::subtitle_scenes

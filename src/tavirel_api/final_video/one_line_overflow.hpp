#pragma once
// With a fixed one-line layout, cues wider than the line are cut between words into cues that
// fit, a particle that would open a line moved back, and the cue's time shared among them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api {

// The shortest span given to a piece that is not a cue's last.
inline constexpr double ONE_LINE_OVERFLOW_MIN_CUE_SECONDS = 0.35;

}  // namespace tavirel_api

namespace tavirel_api::final_video {

// For a fixed one-line layout: every cue wider than the line replaced by its pieces, renumbered,
// with the label "overflow"; otherwise the cues unchanged and no label.
std::pair<std::vector<SubtitleCue>, std::optional<std::string>> apply_one_line_overflow_segmentation(
    const Json& inputs, const std::vector<SubtitleCue>& cues, int width);

// The line's capacity in text units: width x safe width ratio / font size, at least 1.
double one_line_safe_units(const Json& inputs, int width);
// The pieces of one cue text, each within the capacity (white space collapsed first).
std::vector<std::string> split_one_line_overflow_text(std::string_view text, double safe_units);
// Words packed greedily into pieces, then rebalanced.
std::vector<std::string> split_overflow_tokens(std::string_view text, double safe_units);
std::vector<std::string> rebalance_overflow_parts(std::vector<std::string> parts, double safe_units);
// Characters packed greedily.
std::vector<std::string> split_overflow_by_char_units(std::string_view text, double safe_units);
// One cue per piece, the cue's time shared by text units (times to the millisecond). When the
// shared times would leave the last piece no time, the minimum span is dropped so that every
// piece keeps its share.
std::vector<SubtitleCue> allocate_cue_parts(const SubtitleCue& cue, const std::vector<std::string>& parts);

}  // namespace tavirel_api::final_video

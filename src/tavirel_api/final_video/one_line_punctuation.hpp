#pragma once
// One-line subtitles cut at punctuation: a cue becomes one cue per phrase sharing its time, or,
// when the source timeline carries recognised words, the phrases are timed from those words.
// Cue boundaries then move into the voice's pauses when the timeline lists them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"
#include "tavirel_api/subtitles/silence.hpp"

namespace tavirel_api {

inline constexpr std::u32string_view ONE_LINE_STRONG_BOUNDARY_PUNCTUATION = U"。！？!?；;";
inline constexpr std::u32string_view ONE_LINE_COLON_BOUNDARY_PUNCTUATION = U"：:";
// The opening quotes too: a quote that opens a phrase ends the one before it.
inline constexpr std::u32string_view ONE_LINE_WEAK_BOUNDARY_PUNCTUATION = U"，,‘’“”";
// The shortest cue the short-cue merge leaves alone.
inline constexpr double ONE_LINE_MIN_CUE_SECONDS = 1.0;

}  // namespace tavirel_api

namespace tavirel_api::final_video {

// Closing marks that stay with the phrase a boundary ends.
inline constexpr std::u32string_view ONE_LINE_CLOSING_MARKS = U"”’」』）】》";

// The phrases of one text: white space collapsed, a cut after every run of boundary marks (and
// the closing marks right after them). Empty for a blank text.
std::vector<std::string> split_one_line_punctuation_text(std::string_view text);
bool is_one_line_boundary(char32_t c);
// The phrases of every cue, in cue order.
std::vector<std::string> one_line_punctuation_chunks(const std::vector<SubtitleCue>& cues);
// Every cue of two or more phrases replaced by one cue per phrase, its time shared by text
// units; renumbered from 1.
std::vector<SubtitleCue> split_cues_by_one_line_punctuation(const std::vector<SubtitleCue>& cues);
// New cues numbered 1, 2, 3 ... in order.
std::vector<SubtitleCue> renumber_cues(const std::vector<SubtitleCue>& cues);

// The merge of too-short phrase cues (not used by the final video's own cue source).
std::vector<SubtitleCue> merge_short_one_line_punctuation_cues(const std::vector<SubtitleCue>& cues);
SubtitleCue combine_adjacent_cues(const SubtitleCue& left, const SubtitleCue& right);
bool ends_with_one_line_strong_boundary(std::string_view text);

// Label of a re-segmentation: "token_alignment", "punctuation", or none.
using SegmentationLabel = std::optional<std::string>;

// For a one-line layout: the phrases timed from the speech segments' words when possible, else
// the cues cut at punctuation; then the boundaries moved into the silences. Other layouts: the
// cues unchanged and no label. `speech_segments` is a JSON list (null for none).
std::pair<std::vector<SubtitleCue>, SegmentationLabel> apply_one_line_punctuation_segmentation(
    const Json& inputs, const std::vector<SubtitleCue>& cues, const Json& speech_segments = Json(),
    const std::optional<std::vector<subtitles::SilenceInterval>>& silence_intervals = std::nullopt);

// The script's phrases when they match the recognised speech closely enough, else the phrases
// of `fallback_cues`.
std::vector<std::string> one_line_punctuation_chunks_from_inputs(const Json& inputs,
                                                                 const std::vector<SubtitleCue>& fallback_cues,
                                                                 const Json& speech_segments = Json());

// Whether the characters the phrases share with the speech (matching blocks, no junk rule) make
// up at least `min_ratio` of the phrases' alignment text.
bool chunks_match_speech_alignment(const std::vector<std::string>& chunks, const Json& speech_segments,
                                   double min_ratio = 0.8);

}  // namespace tavirel_api::final_video

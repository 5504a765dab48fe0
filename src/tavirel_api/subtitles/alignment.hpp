#pragma once
// Timing script chunks from recognised speech. Script and speech are compared as alignment
// texts (no white space, none of the strong, weak or trailing marks, lower-cased), and positions
// are code-point offsets into the joined alignment text of the speech.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitles {

// A recognised segment that is not an object, or a time that is not a finite number.
class SpeechSegmentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

std::u32string alignment_text(std::u32string_view text);
std::u32string alignment_text(std::string_view text);

// One usable timed word of a segment.
struct WordAlignmentItem {
  std::string text;
  double start_seconds = 0.0;
  double end_seconds = 0.0;       // after the start
  std::u32string alignment_text;  // never empty
};

// A timed piece of the speech's alignment text; in a list they tile it without gaps.
struct NormalizedSegment {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::size_t start_offset = 0;
  std::size_t end_offset = 0;
  std::u32string alignment_text;
};

// The words of a segment object ("words": text or word, start_seconds or start, end_seconds or
// end) that have alignment text and end after they start.
std::vector<WordAlignmentItem> word_alignment_items(const Json& segment);

// One entry per usable word, or per usable segment where a segment has no usable word. Throws
// SpeechSegmentError for an element that is not an object or a time that is not a number.
std::vector<NormalizedSegment> normalize_speech_segments(const Json& speech_segments);

// How far past the voice's end a recognised time may lie (rounding of the recogniser's frames).
inline constexpr double SPEECH_TIME_TOLERANCE_SECONDS = 0.5;
// SpeechSegmentError when a segment's or word's time is no number, or lies outside the voice:
// below 0, or past `duration_seconds` (when known) by more than the tolerance.
void check_speech_segment_times(const Json& speech_segments, std::optional<double> duration_seconds);

// Offset to time over a non-empty normalised list: the start of the segment holding the
// character at `offset`, the end of the one holding the character before it, or a time
// interpolated inside the segment holding it.
double time_at_alignment_start_offset(double offset, const std::vector<NormalizedSegment>& segments);
double time_at_alignment_end_offset(double offset, const std::vector<NormalizedSegment>& segments);
double time_at_alignment_offset(double offset, const std::vector<NormalizedSegment>& segments);

// One cue per chunk from the recognised segments, trying exact, fuzzy and proportional
// alignment in turn; none when no stage times every chunk.
std::optional<std::vector<SubtitleCue>> build_speech_aligned_cues(const std::vector<std::string>& chunks,
                                                                  const Json& speech_segments);

// Every chunk's alignment text found whole, in order, in the speech's.
std::optional<std::vector<SubtitleCue>> build_exact_token_aligned_cues(const std::vector<std::string>& chunks,
                                                                       const std::vector<NormalizedSegment>& segments);
// Characters paired by sequence matching; every chunk needs `min_chunk_coverage` of its
// characters matched.
std::optional<std::vector<SubtitleCue>> build_fuzzy_token_aligned_cues(const std::vector<std::string>& chunks,
                                                                       const std::vector<NormalizedSegment>& segments,
                                                                       double min_chunk_coverage = 0.45);
// Script offsets scaled by the length ratio of the two alignment texts, when it is plausible.
std::optional<std::vector<SubtitleCue>> build_proportional_aligned_cues(const std::vector<std::string>& chunks,
                                                                        const std::vector<NormalizedSegment>& segments);

}  // namespace tavirel_api::subtitles

#pragma once
// Timed subtitle cues, the punctuation sets that splitting and alignment read, and the tidying
// steps every cue list goes through: renumbering, boundary normalisation and short-cue merging.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavirel_api {

// One cue on the voice audio's timeline. The record checks nothing: the operations that build
// cues decide what a valid cue is.
struct SubtitleCue {
  int index = 0;  // position in its list, from 1
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::string text;  // with its punctuation; display punctuation goes only when a file is rendered
  // The cue this one was cut from; only the scene planner fills it.
  std::optional<int> source_cue_index;
  bool operator==(const SubtitleCue&) const = default;
};

}  // namespace tavirel_api

namespace tavirel_api::subtitles {

// Sentence ends.
inline constexpr std::u32string_view STRONG_PUNCTUATION = U"。！？!?；;";
// Pauses, the curly quotes included.
inline constexpr std::u32string_view WEAK_PUNCTUATION = U"，,、：:‘’“”";
// The strong marks followed by the weak ones.
inline constexpr std::u32string_view SEMANTIC_TIMELINE_PUNCTUATION = U"。！？!?；;，,、：:‘’“”";
inline constexpr std::u32string_view OPENING_QUOTES = U"‘“";
// Closing quotes and brackets, which stay with the mark before them.
inline constexpr std::u32string_view TRAILING_QUOTES = U"”’」』）】》";
// Removed from a cue's text when it is shown.
inline constexpr std::u32string_view SUBTITLE_DISPLAY_PUNCTUATION =
    U"。！？!?；;，,、：:…—–“”‘’\"'（）()【】[]《》<>「」『』";

inline constexpr double SHORT_TAIL_UNITS = 6.0;
inline constexpr double MIN_SUBTITLE_CUE_SECONDS = 1.0;
inline constexpr double MIN_SUBTITLE_BOUNDARY_CUE_SECONDS = 0.08;

// Timed when a script yields no chunk at all, so that every plan has a cue.
inline constexpr std::string_view FALLBACK_CUE_TEXT = "Tavirel";

// Where a cue list's times come from.
inline constexpr std::string_view TIMING_VOICE_REPORT = "voice_report_cues";
inline constexpr std::string_view TIMING_SPEECH_ALIGNMENT = "speech_alignment";
inline constexpr std::string_view TIMING_VOICE_DURATION = "voice_duration";

inline bool in_set(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

// New cues numbered 1, 2, 3 ... in list order, with no source cue index.
std::vector<SubtitleCue> renumber_subtitle_cues(const std::vector<SubtitleCue>& cues);

// Drops cues that do not end after they start, moves the shared boundary of overlapping
// neighbours to the middle of the overlap (each keeping at least 0.08 s), drops cues shorter
// than 0.08 s and renumbers. A list of fewer than two cues only loses its empty cues.
std::vector<SubtitleCue> normalize_subtitle_cue_boundaries(const std::vector<SubtitleCue>& cues);

// Merges every cue shorter than `min_duration_seconds` that may not stay short into a
// neighbour, until none is left; returns the cues renumbered. Fewer than two cues come back as
// they are.
std::vector<SubtitleCue> merge_short_duration_cues(const std::vector<SubtitleCue>& cues,
                                                   double min_duration_seconds = MIN_SUBTITLE_CUE_SECONDS);

// A short cue may stay when it lasts long enough, holds enough text and ends at a pause mark.
bool should_keep_short_subtitle_cue(const SubtitleCue& cue, double min_keep_duration_seconds = 0.75,
                                    double min_keep_units = 7.0);

// Two cue texts as one: a space between them only where both meeting characters are ASCII.
std::string join_subtitle_text(std::string_view left, std::string_view right);

bool ends_with_strong_punctuation(std::string_view text);

}  // namespace tavirel_api::subtitles

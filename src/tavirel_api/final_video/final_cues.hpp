#pragma once
// Which cues a final video's subtitles show: the source job's subtitle timeline when there is
// one (with its recognised words and pauses), else the script spread over the video; re-cut for
// one-line layouts, then cleaned for display.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"
#include "tavirel_api/subtitles/silence.hpp"

namespace tavirel_api {

// The shortest span a cue cut back by the overlap removal may keep.
inline constexpr double FINAL_SUBTITLE_MIN_DISPLAY_SECONDS = 0.08;

}  // namespace tavirel_api

namespace tavirel_api::final_video {

struct FinalSubtitleCues {
  std::vector<SubtitleCue> cues;
  std::string source;  // e.g. "source_subtitle_timeline_one_line_punctuation", "video_duration"
  std::optional<std::filesystem::path> source_timeline_path;
};

// A source timeline that can't be read or used throws FinalVideoCompositionError("Source subtitle
// timeline cannot be used: <path>") with the reason nested; the script is not tried then.
FinalSubtitleCues resolve_final_subtitle_cues(const Json& inputs, double duration_seconds, int width);

// The timeline's usable "alignment_words" as one speech segment (a JSON list of one object), or
// null when it has none. Read and parse failures throw.
Json load_source_alignment_segments(const std::filesystem::path& source_timeline_path);
// Its usable "silence_intervals", in file order.
std::vector<subtitles::SilenceInterval> load_source_silence_intervals(const std::filesystem::path& source_timeline_path);

// Display punctuation removed, cues left empty dropped, renumbered.
std::vector<SubtitleCue> final_display_cues(const std::vector<SubtitleCue>& cues);
// Blank and timeless cues dropped; an earlier cue overlapping the next ends where it starts (and
// goes when less than 0.08 s is left); renumbered.
std::vector<SubtitleCue> remove_overlapping_final_display_cues(const std::vector<SubtitleCue>& cues);

}  // namespace tavirel_api::final_video

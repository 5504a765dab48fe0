#pragma once
// The three subtitle file formats: SubRip and ASS renderings of display cues, and the JSON
// timeline with its reader. Renderers return text; callers write it.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api::subtitles {

// A timeline file without a cue list, or with no usable cue.
class SubtitleTimelineError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "HH:MM:SS,mmm" and "H:MM:SS.cc", rounded half up, negative times as 0. Throws
// std::invalid_argument for a time that is not finite or too large to print.
std::string format_srt_timestamp(double seconds);
std::string format_ass_timestamp(double seconds);

// Cues whose display text (punctuation removed) is empty are left out; numbers are written as
// stored.
std::string render_srt(const std::vector<SubtitleCue>& cues);
std::string render_ass(const std::vector<SubtitleCue>& cues);
std::string escape_ass_text(std::string_view text);

// {"index", "start_seconds", "end_seconds", "text"} per cue.
Json cues_to_timeline_payload(const std::vector<SubtitleCue>& cues);

// The timeline document (job_id, stage, source, duration_seconds, cue_count, cues, updated_at,
// then `extra`'s other keys; an extra key already present takes the extra value in place),
// two-space indented, no final line feed.
std::string render_timeline_json(const std::vector<SubtitleCue>& cues, const std::string& job_id,
                                 const std::string& stage, const std::string& source, double duration_seconds,
                                 Json extra = Json());

// Reads the cues of a timeline file back, in file order. Read and parse failures (a byte-order
// mark included) and unconvertible numbers throw; so do a missing cue list and a list without
// usable cues (SubtitleTimelineError).
std::vector<SubtitleCue> load_subtitle_cues_from_timeline(const std::filesystem::path& timeline_path);

}  // namespace tavirel_api::subtitles

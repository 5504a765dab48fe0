#pragma once
// Where a voice job's cue times come from: the voice engine's own report, recognised speech
// aligned to the script, or the voice duration shared out by chunk length.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api {

struct VoiceGenerationResult;

}  // namespace tavirel_api

namespace tavirel_api::subtitles {

// A voice report that can't be read as text, or a cue number that is not a whole number: the
// two report faults that stop the subtitle stage instead of falling back.
class VoiceReportError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct CuePlan {
  std::vector<SubtitleCue> cues;
  std::string timing_source;  // TIMING_VOICE_REPORT, TIMING_SPEECH_ALIGNMENT or TIMING_VOICE_DURATION
};

// One cue per chunk, without gaps, each lasting in proportion to its length in characters; the
// last ends exactly at the (resolved) duration.
std::vector<SubtitleCue> build_weighted_duration_cues(const std::vector<std::string>& chunks,
                                                      std::optional<double> duration_seconds);

// Display cues: the script cut to `max_chars_per_cue`, aligned to the segments (a JSON list;
// null or empty for none) or spread over the duration, short cues merged.
CuePlan build_subtitle_cue_plan(std::string_view text, std::optional<double> duration_seconds,
                                int max_chars_per_cue = 28, const Json& speech_segments = Json());
CuePlan build_subtitle_cue_plan_from_chunks(const std::vector<std::string>& chunks,
                                            std::optional<double> duration_seconds,
                                            const Json& speech_segments = Json(), bool merge_short_cues = true);

// Timeline cues: the script cut at every pause mark, aligned or spread, never merged.
CuePlan build_semantic_subtitle_segments(std::string_view text, std::optional<double> duration_seconds,
                                         const Json& speech_segments = Json());

// The cues the voice engine timed itself ("cues" of the report at the voice result's
// report_path), taken whole or not at all: none for a missing, unreadable or malformed report,
// or any bad or overlapping cue. Throws VoiceReportError for text that is not UTF-8 and for a
// cue "index" that is not a whole number.
std::optional<CuePlan> load_voice_report_cues(const VoiceGenerationResult& voice_result);

}  // namespace tavirel_api::subtitles

#pragma once
// The shared vocabulary of subtitle timing: the stage's result and its builder interface.
#include <filesystem>
#include <functional>
#include <string>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

struct RunnerContext;
struct VoiceGenerationResult;

struct SubtitleGenerationResult {
  std::filesystem::path srt_path;
  std::filesystem::path ass_path;
  std::filesystem::path timeline_path;
  std::filesystem::path report_path;
  int cue_count = 0;               // display cues written to the SRT and ASS files
  double duration_seconds = 0.0;   // end of the last timeline cue
  // The file the preview video burns in.
  const std::filesystem::path& subtitle_path() const { return ass_path; }
};

// Speech segments recognised in the generated voice (a JSON list of segment objects with
// "text", start/end seconds and optional "words"), given the voice result and the script text.
using SpeechSegmentProvider = std::function<Json(const VoiceGenerationResult& voice_result, const std::string& text)>;

// The subtitle stage of a voice job.
class SubtitleBuilder {
 public:
  virtual ~SubtitleBuilder() = default;
  virtual SubtitleGenerationResult build(const RunnerContext& context, const std::string& text,
                                         const VoiceGenerationResult& voice_result) = 0;
};

}  // namespace tavirel_api

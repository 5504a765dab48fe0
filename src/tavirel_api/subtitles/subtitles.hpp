#pragma once
// The shared vocabulary of subtitle timing: the stage's result and its builder interface.
#include <filesystem>
#include <string>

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

// The subtitle stage of a voice job.
class SubtitleBuilder {
 public:
  virtual ~SubtitleBuilder() = default;
  virtual SubtitleGenerationResult build(const RunnerContext& context, const std::string& text,
                                         const VoiceGenerationResult& voice_result) = 0;
};

}  // namespace tavirel_api

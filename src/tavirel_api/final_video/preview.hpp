#pragma once
// The quick-look video of a script job: the FFmpeg builder that burns the ASS subtitles onto a
// dark 1280x720 background under the voice.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/run_command.hpp"
#include "tavirel_api/jobs/stages/preview_stage.hpp"

namespace tavirel_api {

struct Settings;

// A preview renders in about real time or faster; an hour bounds a hung FFmpeg, not a long voice.
inline constexpr std::chrono::milliseconds PREVIEW_RENDER_TIMEOUT{std::chrono::minutes(60)};

// Writes "preview.mp4" and "preview_report.json" into the context's artifact folder.
class FfmpegPreviewBuilder : public PreviewBuilder {
 public:
  // An empty runner takes the default: the checked process runner with PREVIEW_RENDER_TIMEOUT.
  explicit FfmpegPreviewBuilder(std::shared_ptr<const Settings> settings, RunCommand run_command = {});

  PreviewGenerationResult build(const RunnerContext& context, const std::filesystem::path& audio_path,
                                const std::filesystem::path& subtitle_path,
                                std::optional<double> duration_seconds) override;

  // The configured FFmpeg; PreviewConfigurationError when it is not configured or missing.
  std::filesystem::path resolve_ffmpeg() const;
  // PreviewGenerationError "Preview <label> input does not exist: <path>" when nothing is there.
  static void ensure_input_exists(const std::filesystem::path& path, const std::string& label);
  // Files inside the preview's folder are named relatively: FFmpeg runs in that folder.
  static std::vector<std::string> build_command(const std::filesystem::path& ffmpeg_exe,
                                                const std::filesystem::path& audio_path,
                                                const std::filesystem::path& subtitle_path,
                                                const std::filesystem::path& preview_path);

  const std::shared_ptr<const Settings>& settings() const { return settings_; }

 private:
  std::shared_ptr<const Settings> settings_;
  RunCommand run_command_;
};

}  // namespace tavirel_api

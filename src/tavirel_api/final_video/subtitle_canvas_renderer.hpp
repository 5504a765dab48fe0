#pragma once
// The desktop shell's canvas subtitle renderer run as a child process: it draws a scene plan as
// transparent PNG frames ("subtitle_frames/frame_%06d.png"), which FFmpeg lays over the video.
// Every outcome is recorded in "subtitle_canvas_renderer_report.json"; every failure raises, and
// the composer then burns the ASS subtitles instead.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"

namespace tavirel_api {

struct RunnerContext;
class ProcessFailure;

inline constexpr const char* SUBTITLE_CANVAS_RENDERER_REPORT = "subtitle_canvas_renderer_report.json";
inline constexpr const char* SUBTITLE_FRAMES_DIR = "subtitle_frames";
inline constexpr const char* SUBTITLE_FRAME_PATTERN = "frame_%06d.png";
// A renderer run may take this long, or four times the video's duration when that is longer;
// then it is stopped and counts as a failed command.
inline constexpr std::chrono::milliseconds SUBTITLE_CANVAS_RENDERER_MIN_TIME_LIMIT{std::chrono::seconds(120)};

struct SubtitleCanvasRenderReport {
  std::string status;  // "unavailable", "failed" or "ready"
  std::string renderer = "html_canvas";
  std::string message;
  bool operator==(const SubtitleCanvasRenderReport&) const = default;
};

// Runs the renderer's command in a working folder and returns its run result ("returncode",
// "stdout", "stderr", each optional; anything but an object counts as empty). Throws when the
// command failed.
using CanvasRendererRunCommand =
    std::function<Json(const std::vector<std::string>& command, const std::filesystem::path& cwd)>;

class SubtitleCanvasOverlayRenderer {
 public:
  // Paths left empty are sought at every render from the project root (itself inferred from
  // the job's artifact folder when empty). The default runner gives each run a time limit of
  // max(`minimum_time_limit`, 4 x duration) and an environment without provider credentials.
  explicit SubtitleCanvasOverlayRenderer(
      std::optional<std::filesystem::path> project_root = std::nullopt,
      std::optional<std::filesystem::path> electron_exe = std::nullopt,
      std::optional<std::filesystem::path> renderer_script = std::nullopt, CanvasRendererRunCommand run_command = {},
      int fps = 30, std::chrono::milliseconds minimum_time_limit = SUBTITLE_CANVAS_RENDERER_MIN_TIME_LIMIT);
  virtual ~SubtitleCanvasOverlayRenderer() = default;

  // Writes the plan file when missing, runs the renderer into the frames folder and returns the
  // frame sequence. Raises a std::runtime_error when the renderer is not found or made no frame,
  // and the runner's own error when its command failed.
  virtual SubtitleOverlayAsset render(const RunnerContext& context, const Json& scene_plan, double width, double height,
                                      double duration_seconds);

  int fps() const { return fps_; }

 private:
  Json default_run_command(const std::vector<std::string>& command, const std::filesystem::path& cwd,
                           double duration_seconds) const;

  std::optional<std::filesystem::path> project_root_;
  std::optional<std::filesystem::path> electron_exe_;
  std::optional<std::filesystem::path> renderer_script_;
  CanvasRendererRunCommand run_command_;
  int fps_;
  std::chrono::milliseconds minimum_time_limit_;
};

namespace final_video {

// The nearest folder at or above the artifact folder (links resolved) that holds
// "apps/subtitle-renderer" or "resources/tavirel"; else the current working folder.
std::filesystem::path infer_project_root(const std::filesystem::path& artifact_dir);
std::optional<std::filesystem::path> find_electron_exe(const std::filesystem::path& project_root);
std::optional<std::filesystem::path> find_renderer_script(const std::filesystem::path& project_root);

// The report's "diagnostics" object, its existence checks and frame count made now.
Json render_diagnostics(const std::vector<std::string>& command, const std::filesystem::path& cwd,
                        const std::filesystem::path& electron_exe, const std::filesystem::path& renderer_script,
                        const std::filesystem::path& plan_path, const std::filesystem::path& frames_dir,
                        const std::filesystem::path& report_path, const Json& run_result);
// {"exception"} and, for a failed process, its "returncode", "stdout" and "stderr".
Json exception_run_result(const std::exception& error);
// The last `max_chars` code points of the value's text form ("" for null or empty).
std::string tail_text(const Json& value, std::size_t max_chars = 4000);
void write_report(const std::filesystem::path& report_path, const SubtitleCanvasRenderReport& report,
                  const std::optional<Json>& diagnostics = std::nullopt);
// Entries of `frames_dir` named "frame_*.png"; 0 when the folder is missing.
std::size_t count_frame_files(const std::filesystem::path& frames_dir);

}  // namespace final_video

}  // namespace tavirel_api

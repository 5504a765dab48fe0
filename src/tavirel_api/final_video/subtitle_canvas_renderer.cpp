/*
 * Renders subtitle overlay frames by running an external Electron app on a scene plan, and records
 * the outcome in a JSON report in the artifact directory. render resolves the project root,
 * executable and script (constructor values first, then searched paths), writes the plan if it is
 * absent, clears earlier frames and the old report, and runs the command through the injected
 * runner or default_run_command. Every failure path writes a "unavailable" or "failed" report with
 * diagnostics before throwing; success returns an image-sequence asset with the frame pattern and
 * a "-framerate" input option.
 */
#include "tavirel_api/final_video/subtitle_canvas_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "tavirel_api/config/engine_support.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/run_command.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// These texts serve both as report messages and as exception messages.
constexpr const char* NOT_BUNDLED =
    "HTML/Canvas subtitle overlay renderer is not bundled in this build; falling back to ASS subtitles.";
constexpr const char* COMMAND_FAILED = "HTML/Canvas subtitle renderer command failed.";
constexpr const char* NO_FRAMES = "HTML/Canvas subtitle renderer finished without creating frames.";
constexpr const char* READY = "HTML/Canvas subtitle frames rendered.";

// Only files named frame_*.png are counted as frames or removed.
bool is_frame_file(const std::string& name) { return name.starts_with("frame_") && name.ends_with(".png"); }

// A fraction cut off toward zero; beyond any frame size the text of the whole part.
std::string whole_number_text(double value) {
  // "%.0f" on a huge double can need over 300 digits, hence the large buffer. Truncation is toward
  // zero: 1919.7 gives "1919", and -0.4 truncates to -0, printed "-0" and mapped to "0".
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(value));
  return std::string(buf) == "-0" ? "0" : buf;
}

// Frames and a report left by an earlier render would pass for this one's.
void remove_earlier_output(const fs::path& frames_dir, const fs::path& report_path) {
  std::error_code ec;
  // Paths are collected first so the directory is not changed while it is being iterated; a
  // listing error just ends the scan, but the removals use the throwing overloads.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(frames_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_frame_file(it->path().filename().string())) stale.push_back(it->path());
  for (const fs::path& path : stale) fs::remove(path);
  fs::remove(report_path);
}

}  // namespace

// An empty optional means the value is discovered at render time; an empty run_command means
// default_run_command is used.
SubtitleCanvasOverlayRenderer::SubtitleCanvasOverlayRenderer(std::optional<fs::path> project_root,
                                                             std::optional<fs::path> electron_exe,
                                                             std::optional<fs::path> renderer_script,
                                                             CanvasRendererRunCommand run_command, int fps,
                                                             std::chrono::milliseconds minimum_time_limit)
    : project_root_(std::move(project_root)),
      electron_exe_(std::move(electron_exe)),
      renderer_script_(std::move(renderer_script)),
      run_command_(std::move(run_command)),
      fps_(fps),
      minimum_time_limit_(minimum_time_limit) {}

Json SubtitleCanvasOverlayRenderer::default_run_command(const std::vector<std::string>& command, const fs::path& cwd,
                                                        double duration_seconds) const {
  ProcessOptions options;
  options.cwd = cwd;
  options.env = engine_base_environment();
  // The time limit is 4 s per second of video, capped at 24 h and never below minimum_time_limit_;
  // a non-finite or negative duration counts as 0, so the minimum applies. For 30 s that is 120000
  // ms.
  const double scaled = std::isfinite(duration_seconds) ? 4000.0 * std::max(duration_seconds, 0.0) : 0.0;
  options.timeout = std::max(minimum_time_limit_, std::chrono::milliseconds(static_cast<std::int64_t>(
                                                      std::min(scaled, 24.0 * 3600.0 * 1000.0))));
  options.output_limit = 1 << 20;
  const ProcessResult result = run_process(command, options);
  // A process that cannot start raises system_error with its errno; a non-zero exit raises what
  // to_process_failure builds.
  if (!result.started())
    throw std::system_error(result.start_errno, std::generic_category(), "cannot start " + command.front());
  if (result.exit_code != 0) throw to_process_failure(result, options.timeout);
  Json run_result = Json::object();
  run_result["returncode"] = result.exit_code;
  run_result["stdout"] = result.stdout_text;
  run_result["stderr"] = result.stderr_text;
  return run_result;
}

SubtitleOverlayAsset SubtitleCanvasOverlayRenderer::render(const RunnerContext& context, const Json& scene_plan,
                                                           double width, double height, double duration_seconds) {
  namespace fv = final_video;
  // Constructor overrides win; otherwise the root is inferred from the artifact directory, and the
  // executable and script are searched for under it.
  const fs::path project_root = project_root_ ? *project_root_ : fv::infer_project_root(context.artifact_dir);
  const std::optional<fs::path> electron_exe = electron_exe_ ? electron_exe_ : fv::find_electron_exe(project_root);
  const std::optional<fs::path> renderer_script =
      renderer_script_ ? renderer_script_ : fv::find_renderer_script(project_root);
  const fs::path report_path = context.artifact_dir / SUBTITLE_CANVAS_RENDERER_REPORT;
  // The directory must exist before any report, including the "unavailable" one, can be written
  // into it.
  fs::create_directories(context.artifact_dir);
  if (!electron_exe || !renderer_script) {
    fv::write_report(report_path, {"unavailable", "html_canvas", NOT_BUNDLED});
    throw std::runtime_error(NOT_BUNDLED);
  }

  const fs::path plan_path = context.artifact_dir / "subtitle_scene_plan.json";
  // An existing plan file is kept, not overwritten, and the renderer reads whatever is on disk.
  if (!path_exists(plan_path)) replace_file(plan_path, dump_indented(scene_plan));
  const fs::path frames_dir = context.artifact_dir / SUBTITLE_FRAMES_DIR;
  fs::create_directories(frames_dir);
  // Without this, the frame count and the report check below could see output left by an earlier
  // run.
  remove_earlier_output(frames_dir, report_path);

  // Electron is given the script's directory, not the script itself, and whole-pixel sizes.
  const std::vector<std::string> command{electron_exe->string(),
                                         renderer_script->parent_path().string(),
                                         "--plan",
                                         plan_path.string(),
                                         "--frames-dir",
                                         frames_dir.string(),
                                         "--width",
                                         whole_number_text(width),
                                         "--height",
                                         whole_number_text(height),
                                         "--duration",
                                         format_g(duration_seconds),
                                         "--fps",
                                         std::to_string(fps_),
                                         "--report",
                                         report_path.string()};
  // Diagnostics are gathered at call time, so they report the frame count and file existence as
  // they stand after the run.
  const auto diagnostics = [&](const Json& run_result) {
    return fv::render_diagnostics(command, project_root, *electron_exe, *renderer_script, plan_path, frames_dir,
                                  report_path, run_result);
  };
  Json run_result;
  try {
    run_result = run_command_ ? run_command_(command, project_root)
                              : default_run_command(command, project_root, duration_seconds);
  } catch (const std::exception& error) {
    // Records the failure, including any exit code and output the exception carries, then rethrows
    // the original exception.
    fv::write_report(report_path, {"failed", "html_canvas", COMMAND_FAILED}, diagnostics(fv::exception_run_result(error)));
    throw;
  }
  const Json details = diagnostics(run_result);
  // A run that exits with 0 but leaves no frames still counts as a failure.
  if (fv::count_frame_files(frames_dir) == 0) {
    fv::write_report(report_path, {"failed", "html_canvas", NO_FRAMES}, details);
    throw std::runtime_error(NO_FRAMES);
  }
  // The renderer may write its own report through --report; the old one was removed, so a "ready"
  // report is written only if this run left none.
  if (!path_exists(report_path)) fv::write_report(report_path, {"ready", "html_canvas", READY}, details);
  return {frames_dir / SUBTITLE_FRAME_PATTERN, "image_sequence", frames_dir, {"-framerate", std::to_string(fps_)}};
}

namespace final_video {

// Walks up from the resolved artifact directory to the first folder holding apps/subtitle-renderer
// or resources/tavirel; if weakly_canonical fails the absolute path is used, and if no folder
// matches, the current directory is returned.
fs::path infer_project_root(const fs::path& artifact_dir) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(artifact_dir), ec);
  if (ec) folder = fs::absolute(artifact_dir);
  while (true) {
    if (path_exists(folder / "apps" / "subtitle-renderer") || path_exists(folder / "resources" / "tavirel")) return folder;
    const fs::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) break;
    folder = parent;
  }
  return fs::current_path();
}

std::optional<fs::path> find_electron_exe(const fs::path& project_root) {
  const fs::path parent = project_root.parent_path();
  const fs::path grandparent = parent.parent_path();
  // The first existing candidate wins: the development Electron under apps/desktop, then
  // Tavirel.exe or electron.exe in the root, its parent and its grandparent.
  for (const fs::path& candidate :
       {project_root / "apps" / "desktop" / "node_modules" / "electron" / "dist" / "electron.exe",
        project_root / "Tavirel.exe", project_root / "electron.exe", parent / "Tavirel.exe", parent / "electron.exe",
        grandparent / "Tavirel.exe", grandparent / "electron.exe"})
    if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> find_renderer_script(const fs::path& project_root) {
  // The source layout is tried before the packaged resources layout.
  for (const fs::path& candidate :
       {project_root / "apps" / "subtitle-renderer" / "render-subtitle-overlay.mjs",
        project_root / "resources" / "tavirel" / "apps" / "subtitle-renderer" / "render-subtitle-overlay.mjs"})
    if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

std::size_t count_frame_files(const fs::path& frames_dir) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(frames_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_frame_file(it->path().filename().string())) ++count;
  return count;
}

std::string tail_text(const Json& value, std::size_t max_chars) {
  // Falsy values give empty text; only the last max_chars are kept.
  const std::string text = json_truthy(value) ? json_text(value) : std::string();
  return text::tail_text(text, max_chars);
}

Json exception_run_result(const std::exception& error) {
  Json result = Json::object();
  result["exception"] = error.what();
  // A ProcessFailure also supplies the exit code and output, so the report looks like that of a
  // failed run.
  if (const auto* failure = dynamic_cast<const ProcessFailure*>(&error)) {
    result["returncode"] = failure->exit_code;
    result["stdout"] = failure->stdout_text;
    result["stderr"] = failure->stderr_text;
  }
  return result;
}

Json render_diagnostics(const std::vector<std::string>& command, const fs::path& cwd, const fs::path& electron_exe,
                        const fs::path& renderer_script, const fs::path& plan_path, const fs::path& frames_dir,
                        const fs::path& report_path, const Json& run_result) {
  // A run result that is not an object is treated as empty, and missing keys become null.
  const Json result = run_result.is_object() ? run_result : Json::object();
  const auto entry = [&](const char* key) {
    const auto it = result.find(key);
    return it == result.end() ? Json() : *it;
  };
  Json diagnostics = Json::object();
  diagnostics["command"] = command;
  diagnostics["cwd"] = cwd.string();
  diagnostics["electron_exe"] = electron_exe.string();
  diagnostics["renderer_script"] = renderer_script.string();
  diagnostics["renderer_app"] = renderer_script.parent_path().string();
  diagnostics["plan_path"] = plan_path.string();
  diagnostics["frames_dir"] = frames_dir.string();
  diagnostics["report_path"] = report_path.string();
  diagnostics["electron_exists"] = path_exists(electron_exe);
  diagnostics["renderer_script_exists"] = path_exists(renderer_script);
  diagnostics["plan_exists"] = path_exists(plan_path);
  diagnostics["frame_count"] = count_frame_files(frames_dir);
  diagnostics["returncode"] = entry("returncode");
  diagnostics["stdout_tail"] = tail_text(entry("stdout"));
  diagnostics["stderr_tail"] = tail_text(entry("stderr"));
  // The exception message is added only when the run result carries a truthy one.
  if (const Json exception = entry("exception"); json_truthy(exception)) diagnostics["exception"] = json_text(exception);
  return diagnostics;
}

void write_report(const fs::path& report_path, const SubtitleCanvasRenderReport& report,
                  const std::optional<Json>& diagnostics) {
  Json document = Json::object();
  document["status"] = report.status;
  document["renderer"] = report.renderer;
  document["message"] = report.message;
  if (diagnostics) document["diagnostics"] = *diagnostics;
  // The whole file is replaced, and "diagnostics" appears only when diagnostics are given.
  replace_file(report_path, dump_indented(document));
}

}  // namespace final_video

}  // namespace tavirel_api

/*
 * Renders the preview video by running FFmpeg over a generated colour source, the voice audio and
 * the ASS subtitle file, then writes a JSON report beside it. build resolves FFmpeg first, creates
 * the artifact folder and checks both inputs. It then renders into a temporary sibling file,
 * renames that file onto preview.mp4 only once the run has returned and the file exists, and
 * finally writes the report atomically. The runner comes from the constructor; an empty one is
 * replaced with the checked runner bounded by PREVIEW_RENDER_TIMEOUT.
 */
#include "tavirel_api/final_video/preview.hpp"

#include <cmath>
#include <system_error>
#include <utility>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/models/artifacts.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

constexpr const char* PREVIEW_NAME = "preview.mp4";
constexpr const char* PREVIEW_REPORT_NAME = "preview_report.json";

}  // namespace

FfmpegPreviewBuilder::FfmpegPreviewBuilder(std::shared_ptr<const Settings> settings, RunCommand run_command)
    : settings_(std::move(settings)), run_command_(std::move(run_command)) {
  // A null settings pointer is rejected here, so resolve_ffmpeg and the other members can
  // dereference settings_ without a check.
  if (!settings_) throw std::invalid_argument("FfmpegPreviewBuilder needs settings");
  if (!run_command_) run_command_ = checked_run_command(PREVIEW_RENDER_TIMEOUT);
}

fs::path FfmpegPreviewBuilder::resolve_ffmpeg() const {
  if (!settings_->ffmpeg_exe) throw PreviewConfigurationError("FFmpeg executable is not configured");
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing a filesystem error; such a path
  // counts as missing and is reported as a configuration error.
  if (!fs::exists(*settings_->ffmpeg_exe, ec))
    throw PreviewConfigurationError("FFmpeg executable does not exist: " + settings_->ffmpeg_exe->string());
  return *settings_->ffmpeg_exe;
}

void FfmpegPreviewBuilder::ensure_input_exists(const fs::path& path, const std::string& label) {
  std::error_code ec;
  // Only existence is checked, with filesystem errors counted as absence; a directory at the path
  // passes.
  if (!fs::exists(path, ec)) throw PreviewGenerationError("Preview " + label + " input does not exist: " + path.string());
}

std::vector<std::string> FfmpegPreviewBuilder::build_command(const fs::path& ffmpeg_exe, const fs::path& audio_path,
                                                             const fs::path& subtitle_path,
                                                             const fs::path& preview_path) {
  // FFmpeg runs in the preview's folder, so a relative path outside it would name another file.
  const fs::path folder = fs::absolute(preview_path).parent_path();
  // Each input and the output go through relative_to_artifact against the preview's absolute
  // folder, matching the working directory build passes to the runner.
  const auto argument = [&](const fs::path& path) {
    return final_video::relative_to_artifact(fs::absolute(path), folder);
  };
  // The lavfi colour source fixes the frame size and rate and has no end of its own, so the
  // shortest-input flags below are what stop the render at the end of the audio.
  return {ffmpeg_exe.string(),
          "-y",
          "-v",
          "error",
          "-f",
          "lavfi",
          "-i",
          "color=c=0x151719:s=1280x720:r=30",
          "-i",
          argument(audio_path),
          "-vf",
          "ass=" + argument(subtitle_path),
          "-c:v",
          "libx264",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "aac",
          "-shortest",
          // "-shortest" alone lets the encoder's buffered frames run about two seconds past the
          // voice; the muxer-level flag ends the file with the voice.
          "-fflags",
          "+shortest",
          "-max_interleave_delta",
          "100M",
          argument(preview_path)};
}

PreviewGenerationResult FfmpegPreviewBuilder::build(const RunnerContext& context, const fs::path& audio_path,
                                                    const fs::path& subtitle_path,
                                                    std::optional<double> duration_seconds) {
  // Before anything is written: a configuration error leaves the disk untouched.
  const fs::path ffmpeg = resolve_ffmpeg();
  const fs::path artifact_dir = fs::absolute(context.artifact_dir);
  fs::create_directories(artifact_dir);
  const fs::path preview_path = artifact_dir / PREVIEW_NAME;
  const fs::path report_path = artifact_dir / PREVIEW_REPORT_NAME;
  ensure_input_exists(audio_path, "audio");
  ensure_input_exists(subtitle_path, "subtitle");

  // FFmpeg writes a working file that takes the preview's name only once whole: a render that
  // fails (killed, timed out, a full disk) leaves the last good preview as it was.
  const fs::path working_path = temporary_sibling(preview_path);
  // The discard matters on the paths that throw before the rename; after a successful rename
  // nothing is left at the working path.
  const RemoveOnExit discard(working_path);
  run_command_or_throw<PreviewGenerationError>(
      run_command_, build_command(ffmpeg, audio_path, subtitle_path, working_path), artifact_dir,
      "FFmpeg preview generation failed");
  std::error_code ec;
  if (!fs::exists(working_path, ec))
    throw PreviewGenerationError("FFmpeg completed but preview was not created: " + preview_path.string());
  // The size is read before the rename, so the report gives the size of the very file that became
  // the preview.
  const auto size_bytes = static_cast<std::int64_t>(fs::file_size(working_path));
  fs::rename(working_path, preview_path);

  Json report = Json::object();
  report["job_id"] = context.job_id;
  report["stage"] = "preview";
  report["ffmpeg_exe"] = ffmpeg.string();
  report["audio"] = audio_path.string();
  report["subtitle"] = subtitle_path.string();
  // A missing, NaN or infinite duration is written as null, because JSON has no value for NaN or
  // infinity.
  report["duration_seconds"] =
      duration_seconds && std::isfinite(*duration_seconds) ? Json(*duration_seconds) : Json(nullptr);
  report["size_bytes"] = size_bytes;
  report["artifacts"] = Json::array({artifact_entry(preview_path, "video")});
  report["updated_at"] = utc_now_iso();
  // The report is written only after the preview is in place, so a failure here leaves the new
  // preview next to the previous report, if there was one.
  write_file_atomic(report_path, dump_indented(report));
  return {preview_path, report_path, size_bytes};
}

}  // namespace tavirel_api

/*
 * Shared FFmpeg helpers for the final video stage, plus the composer that burns subtitles into a
 * video. ffprobe_video runs FFprobe, and parse_probe_output turns its JSON into width, height and
 * duration, using FALLBACK_VIDEO_PROBE for missing fields. relative_to_artifact works out lexical
 * relative paths for command arguments, write_into_place renders to a temporary sibling and
 * renames it, and the number helpers format, round and clamp filter values.
 * FfmpegFinalVideoComposer fills in a default runner, probe and overlay renderer, and
 * build_subtitled_command chooses between an ASS filter and an overlay input.
 */
#include "tavirel_api/final_video/ffmpeg.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/final_video/subtitle_canvas_renderer.hpp"
#include "tavirel_api/models/artifacts.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace final_video {
namespace {

// A missing key, or a value json_truthy rejects, gives the fallback. Strings must parse as
// integers, and numbers and booleans are truncated toward zero, so 1079.9 gives 1079. A string
// parse_int rejects, a non-finite value, or a magnitude beyond int throws invalid_argument naming
// the key.
int probe_dimension(const Json& stream, const char* key, int fallback) {
  const auto it = stream.find(key);
  if (it == stream.end() || !json_truthy(*it)) return fallback;
  const Json& value = *it;
  std::optional<double> number;
  if (value.is_string()) {
    if (const auto parsed = parse_int(value.get_ref<const std::string&>())) number = static_cast<double>(*parsed);
  } else if (value.is_number() || value.is_boolean()) {
    number = std::trunc(*json_to_float(value));
  }
  if (!number || !std::isfinite(*number) || std::fabs(*number) > std::numeric_limits<int>::max())
    throw std::invalid_argument(std::string("FFprobe ") + key + " is not an integer: " + value.dump());
  return static_cast<int>(*number);
}

// Missing or falsy durations take the fallback and non-numeric ones throw; any other float is
// returned as is and is floored later by parse_probe_output.
double probe_duration(const Json& stream) {
  const auto it = stream.find("duration");
  if (it == stream.end() || !json_truthy(*it)) return FALLBACK_VIDEO_PROBE.duration_seconds;
  const auto number = json_to_float(*it);
  if (!number) throw std::invalid_argument("FFprobe duration is not a number: " + it->dump());
  return *number;
}

// A path's parts as a pure path sees them: empty and "." components dropped, ".." kept.
struct PathParts {
  bool absolute = false;
  std::vector<std::string> names;
};

// Splits only on '/', and the path is absolute only when it starts with '/'. Example: "/a/./b//c/"
// is absolute with names a, b, c. The "<=" lets the loop read the final piece after a trailing
// slash, which is empty and dropped.
PathParts path_parts(const fs::path& path) {
  PathParts parts;
  const std::string& text = path.native();
  parts.absolute = !text.empty() && text.front() == '/';
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t slash = text.find('/', pos);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    const std::string name = text.substr(pos, end - pos);
    if (!name.empty() && name != ".") parts.names.push_back(name);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return parts;
}

// The leading "/" appears only for an absolute path joined from index 0, so an absolute path with
// no names gives "/", and an empty relative result gives ".".
std::string join_parts(const PathParts& parts, std::size_t from) {
  std::string out = parts.absolute && from == 0 ? "/" : "";
  for (std::size_t i = from; i < parts.names.size(); ++i) {
    if (i > from) out += '/';
    out += parts.names[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

fs::path resolve_ffmpeg(const Settings& settings) {
  // Both an unset path and a path that cannot be confirmed to exist raise
  // FinalVideoConfigurationError.
  if (!settings.ffmpeg_exe) throw FinalVideoConfigurationError("FFmpeg executable is not configured");
  std::error_code ec;
  if (!fs::exists(*settings.ffmpeg_exe, ec))
    throw FinalVideoConfigurationError("FFmpeg executable does not exist: " + settings.ffmpeg_exe->string());
  return *settings.ffmpeg_exe;
}

VideoProbeResult parse_probe_output(std::string_view output) {
  // Empty output is read as "{}", so every field falls back.
  const Json payload = Json::parse(output.empty() ? std::string_view("{}") : output);
  if (!payload.is_object()) throw std::invalid_argument("FFprobe output is not a JSON object");
  Json stream = Json::object();
  // Only the first stream is read, and it must be an object inside an array.
  if (const auto it = payload.find("streams"); it != payload.end() && json_truthy(*it)) {
    if (!it->is_array() || !it->front().is_object())
      throw std::invalid_argument("FFprobe streams are not a list of objects: " + it->dump());
    stream = it->front();
  }
  VideoProbeResult probe;
  probe.width = probe_dimension(stream, "width", FALLBACK_VIDEO_PROBE.width);
  probe.height = probe_dimension(stream, "height", FALLBACK_VIDEO_PROBE.height);
  const double duration = probe_duration(stream);
  // Durations are floored at 0.1 s: 0.04 becomes 0.1, and 12.5 stays 12.5.
  probe.duration_seconds = 0.1 > duration ? 0.1 : duration;
  return probe;
}

VideoProbeResult ffprobe_video(const Settings& settings, const fs::path& video_path, const ProcessRunner& runner) {
  std::error_code ec;
  // Without a usable FFprobe the fallback is returned and nothing is run.
  if (!settings.ffprobe_exe || !fs::exists(*settings.ffprobe_exe, ec)) return FALLBACK_VIDEO_PROBE;
  // Its output is the answer, so it runs outside the RunCommand form (which discards output).
  const std::vector<std::string> command{settings.ffprobe_exe->string(), "-v", "error", "-select_streams", "v:0",
                                         "-show_entries", "stream=width,height,duration", "-of", "json",
                                         video_path.string()};
  ProcessOptions options;
  options.timeout = FFPROBE_TIMEOUT;
  std::string output;
  try {
    output = run_to_success(command, options, runner).stdout_text;
  } catch (const ProcessFailure& failure) {
    // The ProcessFailure stays attached as the nested exception of the composition error.
    std::throw_with_nested(
        FinalVideoCompositionError(format_process_error("FFprobe source video inspection failed", failure)));
  }
  return parse_probe_output(output);
}

// Purely lexical: the target counts as inside when both paths are absolute or both relative and
// the base's names are a prefix of the target's. Example: "/w/job/out.mp4" against "/w/job" gives
// "out.mp4", the base itself gives ".", and "/x/y" comes back as "/x/y". ".." is not resolved, so
// "/w/job/../z" gives "../z".
std::string relative_to_artifact(const fs::path& path, const fs::path& artifact_dir) {
  const PathParts target = path_parts(path);
  const PathParts base = path_parts(artifact_dir);
  bool inside = target.absolute == base.absolute && target.names.size() >= base.names.size();
  for (std::size_t i = 0; inside && i < base.names.size(); ++i) inside = target.names[i] == base.names[i];
  if (!inside) return join_parts(target, 0);
  PathParts rest;
  rest.names.assign(target.names.begin() + static_cast<std::ptrdiff_t>(base.names.size()), target.names.end());
  return join_parts(rest, 0);
}

// Whole results print without a decimal point via "%.0f" (the buffer holds any finite double), so
// 1920.0 gives "1920", and -0.0 compares equal to zero and gives "0". Fractions and non-finite
// values go through format_g.
std::string format_filter_number(double value) {
  const double rounded = round_to(value, 3);
  if (!std::isfinite(rounded)) return format_g(rounded);
  if (rounded == std::floor(rounded)) {
    if (rounded == 0.0) return "0";
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", rounded);
    return buf;
  }
  return format_g(rounded);
}

// Rounds under the current rounding mode, caps at LIMIT, raises to at least 2 and bumps odd
// results up: 1079.6 gives 1080, 1081 gives 1082, and both 0.4 and -5 give 2.
std::int64_t even_int(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("cannot round a non-finite number to an integer");
  const double nearest = std::nearbyint(value);
  // Beyond any real frame size; keeps the conversion defined.
  constexpr double LIMIT = 9.0e15;
  std::int64_t result = static_cast<std::int64_t>(nearest > LIMIT ? LIMIT : nearest);
  if (result < 2) result = 2;
  if (result % 2 != 0) ++result;
  return result;
}

// Example: clamp(1.5, 0, 1) gives 1 and clamp(-0.2, 0, 1) gives 0. A NaN fails "value < maximum",
// so it yields the maximum whenever the maximum exceeds the minimum.
double clamp(double value, double minimum, double maximum) {
  const double upper = value < maximum ? value : maximum;
  return upper > minimum ? upper : minimum;
}

Json artifact_entry(const fs::path& path, std::string_view artifact_type) {
  return tavirel_api::artifact_entry(path, artifact_type, artifact_size(path));
}

void write_into_place(const RunCommand& run, const fs::path& artifact_dir, const fs::path& output,
                      const std::function<std::vector<std::string>(const std::string&)>& command_for,
                      std::string_view failure_prefix, std::string_view missing_message) {
  // The temporary sits next to the final file, so the rename stays within one folder.
  const fs::path temporary = temporary_sibling(output);
  const RemoveOnExit cleanup(temporary);
  // Relative: FFmpeg's image writer would read a "%" in the folder's name as a number pattern.
  run_command_or_throw<FinalVideoCompositionError>(run, command_for(relative_to_artifact(temporary, artifact_dir)),
                                                   artifact_dir, failure_prefix);
  std::error_code ec;
  if (!fs::exists(temporary, ec)) throw FinalVideoCompositionError(std::string(missing_message) + output.string());
  // fs::rename replaces an existing output and throws filesystem_error on failure.
  fs::rename(temporary, output);
}

double volume_ratio(const Json& value, double fallback) {
  // Null or non-numeric values take the fallback before clamping to 0..1, so null with fallback
  // 0.8 stays 0.8 and 1.5 becomes 1.
  const double number = value.is_null() ? fallback : json_to_float(value).value_or(fallback);
  return clamp(number, 0.0, 1.0);
}

}  // namespace final_video

FfmpegFinalVideoComposer::FfmpegFinalVideoComposer(std::shared_ptr<const Settings> settings, RunCommand run_command,
                                                   ProbeVideo probe_video,
                                                   std::shared_ptr<SubtitleEffectDirector> subtitle_effect_director,
                                                   std::shared_ptr<SubtitleCanvasOverlayRenderer> subtitle_overlay_renderer)
    : settings_(std::move(settings)),
      run_command_(std::move(run_command)),
      probe_video_(std::move(probe_video)),
      subtitle_effect_director_(std::move(subtitle_effect_director)),
      subtitle_overlay_renderer_(std::move(subtitle_overlay_renderer)) {
  if (!settings_) throw std::invalid_argument("FfmpegFinalVideoComposer needs settings");
  // The probe lambda shares ownership of the settings, so they stay alive as long as the lambda
  // does. The subtitle effect director may remain null.
  if (!run_command_) run_command_ = checked_run_command(FFMPEG_RENDER_TIMEOUT);
  if (!probe_video_)
    probe_video_ = [settings = settings_](const fs::path& video_path) {
      return final_video::ffprobe_video(*settings, video_path);
    };
  if (!subtitle_overlay_renderer_) subtitle_overlay_renderer_ = std::make_shared<SubtitleCanvasOverlayRenderer>();
}

fs::path FfmpegFinalVideoComposer::resolve_ffmpeg() const { return final_video::resolve_ffmpeg(*settings_); }

std::vector<std::string> FfmpegFinalVideoComposer::build_subtitled_command(
    const fs::path& ffmpeg_exe, const fs::path& source_video_path, const fs::path& subtitle_ass_path,
    const fs::path& output_path, const std::optional<SubtitleOverlayAsset>& subtitle_overlay_asset) {
  const fs::path output_dir = output_path.parent_path();
  // Relative to its own parent, this is just the output's file name.
  const std::string output_arg = final_video::relative_to_artifact(output_path, output_dir);
  std::vector<std::string> command{ffmpeg_exe.string(), "-y", "-v", "error", "-i", source_video_path.string()};
  if (!subtitle_overlay_asset) {
    // The ASS file lies in the artifact folder, so this is a bare relative name.
    const std::string subtitle_arg = final_video::relative_to_artifact(subtitle_ass_path, output_dir);
    // The ASS path re-encodes video with libx264 in yuv420p and copies the audio untouched.
    command.insert(command.end(), {"-vf", "ass=" + subtitle_arg, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                   "copy", output_arg});
    return command;
  }
  // These input options go before the second "-i", so FFmpeg applies them to the overlay input
  // only.
  command.insert(command.end(), subtitle_overlay_asset->input_options.begin(),
                 subtitle_overlay_asset->input_options.end());
  // The overlay and "-shortest" end the output with the shorter input, and "0:a?" maps the source
  // audio only when it has some.
  command.insert(command.end(),
                 {"-i", final_video::relative_to_artifact(subtitle_overlay_asset->path, output_dir), "-filter_complex",
                  "[0:v][1:v]overlay=shortest=1:format=auto[vout]", "-map", "[vout]", "-map", "0:a?", "-c:v",
                  "libx264", "-pix_fmt", "yuv420p", "-c:a", "copy", "-shortest", output_arg});
  return command;
}

}  // namespace tavirel_api

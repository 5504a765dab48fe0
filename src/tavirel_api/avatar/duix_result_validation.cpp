// The engine's result on the host: found inside the data folder, checked with FFprobe (when
// there is one), and rebuilt from the engine's raw AVI and the source audio when unusable.
#include <cmath>
#include <cstdio>

#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/avatar/duix_cache_files.hpp"
#include "tavirel_api/avatar/duix_render_steps.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// A result path with this prefix is mapped onto the configured data folder; see
// resolve_result_path.
constexpr std::string_view DATA_PREFIX = "/code/data/";

// Renders argv for error messages, for example ["ffprobe", "-v"] as "['ffprobe', '-v']". Quotes
// inside an argument are copied as they are.
std::string command_line(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) out += (i ? ", '" : "'") + argv[i] + "'";
  return out + "]";
}

// The whole error output, else the whole standard output, else the failure itself.
std::string failure_detail(const ProcessResult& result, const std::vector<std::string>& argv) {
  if (!result.stderr_text.empty()) return result.stderr_text;
  if (!result.stdout_text.empty()) return result.stdout_text;
  return "Command '" + command_line(argv) + "' returned non-zero exit status " + std::to_string(result.exit_code) + ".";
}

// Fixed three decimals for the duration message, for example 17 as "17.000".
std::string three_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

}  // namespace

// Malformed input gives false rather than throwing: a non-object, missing or non-array streams,
// and stream entries that are not objects or whose codec_type is not a string are skipped.
bool has_media_stream(const Json& media_info, std::string_view stream_type) {
  if (!media_info.is_object() || !media_info.contains("streams") || !media_info["streams"].is_array()) return false;
  for (const Json& stream : media_info["streams"]) {
    if (!stream.is_object() || !stream.contains("codec_type")) continue;
    const Json& type = stream["codec_type"];
    if (type.is_string() && type.get<std::string>() == stream_type) return true;
  }
  return false;
}

// NaN, zero and negative values give none; a positive infinity passes through.
std::optional<double> float_or_none(const Json& value) {
  const std::optional<double> number = json_to_float(value);
  if (!number || std::isnan(*number) || *number <= 0) return std::nullopt;
  return number;
}

std::optional<double> media_duration(const Json& media_info) {
  std::optional<double> longest;
  const auto gather = [&](const Json& holder) {
    if (!holder.is_object() || !holder.contains("duration")) return;
    if (const auto d = float_or_none(holder["duration"]); d && (!longest || *d > *longest)) longest = d;
  };
  if (!media_info.is_object()) return std::nullopt;
  if (media_info.contains("format")) gather(media_info["format"]);
  if (media_info.contains("streams") && media_info["streams"].is_array())
    for (const Json& stream : media_info["streams"]) gather(stream);
  return longest;
}

fs::path DuixRenderSteps::resolve_result_path(std::string_view result) const {
  if (result.empty()) throw DuixAvatarExecutionError("Duix render succeeded without result path");
  const fs::path data_dir = settings_->duix_data_dir;
  std::vector<fs::path> candidates;
  // relative_path drops any leading root, so the remainder is always joined below the data folder
  // rather than replacing it.
  if (result.starts_with(DATA_PREFIX)) candidates.push_back(data_dir / fs::path(result.substr(DATA_PREFIX.size())).relative_path());
  fs::path as_path(result);
  while (as_path.has_relative_path() && !as_path.has_filename()) as_path = as_path.parent_path();
  const std::string name = as_path.filename().string();
  if (!name.empty()) {
    // For "/code/data/temp/abc/out.mp4" the candidates are, in order: data/temp/abc/out.mp4,
    // data/temp/out.mp4, data/result/out.mp4 and data/out.mp4.
    candidates.push_back(data_dir / "temp" / name);
    candidates.push_back(data_dir / "result" / name);
    candidates.push_back(data_dir / name);
  }
  // The engine's word is not trusted: only a file inside the data folder (links followed) counts.
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(data_dir), ec);
  std::vector<fs::path> inside;
  for (const fs::path& candidate : candidates) {
    const fs::path resolved = fs::weakly_canonical(fs::absolute(candidate), ec);
    // A candidate that fails to resolve is dropped. The unresolved candidate is what is kept and
    // later returned, not its canonical form.
    if (!ec && lies_below(root, resolved)) inside.push_back(candidate);
  }
  // The first regular file in candidate order wins.
  for (const fs::path& candidate : inside)
    if (regular_file_exists(candidate)) return candidate;
  std::string checked;
  // Only the candidates inside the data folder are listed, so a result that points only outside it
  // gives an empty list.
  for (std::size_t i = 0; i < inside.size(); ++i) checked += (i ? ", " : "") + inside[i].string();
  throw DuixAvatarExecutionError("Duix result file was not found; checked " + checked);
}

Json DuixRenderSteps::probe_media_json(const fs::path& media_path) const {
  // Only the configuration is checked here; whether the file exists is left to run_media_tool.
  if (!settings_->ffprobe_exe) throw DuixAvatarExecutionError("FFprobe is not configured");
  const std::vector<std::string> argv{settings_->ffprobe_exe->string(), "-v", "error", "-print_format", "json",
                                      "-show_format", "-show_streams", media_path.string()};
  const ProcessResult result = run_media_tool(argv, std::nullopt, false);
  if (result.exit_code != 0)
    throw DuixAvatarExecutionError("Duix result is not a valid media file: " + media_path.string() + "; " +
                                   failure_detail(result, argv));
  Json parsed;
  try {
    // Empty output is read as "{}", which passes the object check; validate_rendered_video then
    // rejects it for lacking a video stream.
    parsed = parse_json(result.stdout_text.empty() ? std::string_view("{}") : std::string_view(result.stdout_text));
  } catch (const std::exception&) {
    std::throw_with_nested(
        DuixAvatarExecutionError("Duix result media probe returned invalid JSON: " + media_path.string()));
  }
  if (!parsed.is_object())
    throw DuixAvatarExecutionError("Duix result media probe returned invalid data: " + media_path.string());
  return parsed;
}

// Any DuixAvatarExecutionError and a missing FFprobe give none, so the length check in
// validate_rendered_video is skipped instead of failing the render.
std::optional<double> DuixRenderSteps::probe_source_audio_duration(const fs::path& audio_path) const {
  if (!ffprobe_available()) return std::nullopt;
  try {
    return media_duration(probe_media_json(audio_path));
  } catch (const DuixAvatarExecutionError&) {
    return std::nullopt;
  }
}

Json DuixRenderSteps::validate_rendered_video(const fs::path& video_path, const fs::path& source_audio) const {
  if (!regular_file_exists(video_path))
    throw DuixAvatarExecutionError("Duix result file does not exist: " + video_path.string());
  // The cast makes the recorded size a signed JSON number.
  const auto size = static_cast<std::int64_t>(fs::file_size(video_path));
  if (size == 0) throw DuixAvatarExecutionError("Duix result file is empty: " + video_path.string());
  // Without FFprobe only existence and a non-zero size are checked.
  if (!ffprobe_available()) {
    Json record = Json::object();
    record["checked"] = "file";
    record["size_bytes"] = size;
    record["ffprobe"] = "unavailable";
    return record;
  }
  const Json info = probe_media_json(video_path);
  const std::optional<double> duration = media_duration(info);
  // The checks run in this order: video stream, then audio stream, then duration; the first one
  // that fails names the reason.
  if (!has_media_stream(info, "video"))
    throw DuixAvatarExecutionError("Duix result is not a valid media file with a video stream: " + video_path.string());
  if (!has_media_stream(info, "audio"))
    throw DuixAvatarExecutionError("Duix result is not a valid media file with an audio stream: " + video_path.string());
  if (!duration || *duration <= 0)
    throw DuixAvatarExecutionError("Duix result is not a valid media file with a positive duration: " +
                                   video_path.string());
  const std::optional<double> source_duration = probe_source_audio_duration(source_audio);
  // A source shorter than 5 s, or one that can't be probed, is never compared. For a 20 s source
  // the limit is 17 s, so a video of 15.4 s fails (15.4 + 1.5 = 16.9) and one of 15.6 s passes.
  if (source_duration && *source_duration >= 5.0 && *duration + 1.5 < *source_duration * 0.85)
    throw DuixAvatarExecutionError("Duix result duration is too short: video=" + three_decimals(*duration) +
                                   "s audio=" + three_decimals(*source_duration) + "s");
  Json record = Json::object();
  record["checked"] = "ffprobe";
  record["size_bytes"] = size;
  record["duration_seconds"] = *duration;
  record["source_audio_duration_seconds"] = source_duration ? Json(*source_duration) : Json(nullptr);
  return record;
}

Json DuixRenderSteps::recover_rendered_video_from_raw_avi(const RunnerContext& context, const fs::path& source_audio,
                                                          const fs::path& output_path,
                                                          const std::string& validation_error) const {
  // Every error here starts with validation_error, so the reason the first result was rejected
  // stays in the message.
  if (!ffmpeg_available())
    throw DuixAvatarExecutionError(validation_error + "; raw AVI recovery skipped because FFmpeg is unavailable");
  // The raw AVI is looked for only at temp/<job id>/result.avi under the data folder.
  const fs::path raw_video = settings_->duix_data_dir / "temp" / context.job_id / "result.avi";
  if (!regular_file_exists(raw_video))
    throw DuixAvatarExecutionError(validation_error + "; raw AVI recovery source was not found: " + raw_video.string());
  if (output_path.has_parent_path()) fs::create_directories(output_path.parent_path());
  // Input 0 is the source audio and input 1 the raw AVI. The video is re-encoded with libx264 at
  // CRF 15 in yuv420p with AAC audio and faststart; -shortest ends the output with the shorter
  // input, and -y overwrites any existing output.
  const std::vector<std::string> argv{settings_->ffmpeg_exe->string(),
                                      "-y", "-v", "error", "-i", source_audio.string(), "-i", raw_video.string(),
                                      "-map", "1:v:0", "-map", "0:a:0", "-c:v", "libx264", "-crf", "15",
                                      "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", "-shortest",
                                      output_path.string()};
  const ProcessResult result = run_media_tool(argv, std::nullopt, true);
  if (result.exit_code != 0)
    throw DuixAvatarExecutionError(validation_error + "; raw AVI recovery failed: " + failure_detail(result, argv));
  // A zero exit without an output file still fails. The new file is not probed here.
  if (!regular_file_exists(output_path))
    throw DuixAvatarExecutionError(validation_error + "; raw AVI recovery completed but output was not created: " +
                                   output_path.string());
  Json record = Json::object();
  record["method"] = "raw_avi_ffmpeg_remux";
  record["raw_video_path"] = raw_video.string();
  record["output_path"] = output_path.string();
  record["reason"] = validation_error;
  return record;
}

}  // namespace tavirel_api

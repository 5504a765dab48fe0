#pragma once
// How final-video composition finds and runs FFmpeg and FFprobe, and the small helpers the
// composer, the frame extractor and the cover composer share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/run_command.hpp"
#include "tavirel_api/final_video/pip.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"
#include "tavirel_api/subtitles/cues.hpp"

namespace tavirel_api {

struct Settings;
class SubtitleCanvasOverlayRenderer;
namespace subtitle_effects {
class SubtitleEffectDirector;
}
using subtitle_effects::SubtitleEffectDirector;

// A hung FFmpeg must not hold a request or job thread forever; renders get minutes.
inline constexpr std::chrono::milliseconds FFPROBE_TIMEOUT{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds FFMPEG_STILL_TIMEOUT{std::chrono::minutes(2)};
inline constexpr std::chrono::milliseconds FFMPEG_RENDER_TIMEOUT{std::chrono::minutes(60)};

struct VideoProbeResult {
  int width = 0;
  int height = 0;
  double duration_seconds = 0.0;
  bool operator==(const VideoProbeResult&) const = default;
};

// What a composition assumes when FFprobe is not there: a portrait 1080 x 1920 video of 30 s.
inline constexpr VideoProbeResult FALLBACK_VIDEO_PROBE{1080, 1920, 30.0};

using ProbeVideo = std::function<VideoProbeResult(const std::filesystem::path& video_path)>;

// Canvas subtitle frames rendered for a video: the frame-file pattern and the FFmpeg options
// placed before it as an input ("-framerate", "30").
struct SubtitleOverlayAsset {
  std::filesystem::path path;
  std::string kind = "image_sequence";
  std::filesystem::path artifact_path;
  std::vector<std::string> input_options;
};

namespace final_video {

// The configured FFmpeg program; FinalVideoConfigurationError when it is not configured or missing.
std::filesystem::path resolve_ffmpeg(const Settings& settings);

// The probe that runs FFprobe (FALLBACK_VIDEO_PROBE when none is configured or it is missing).
// FinalVideoCompositionError when FFprobe fails; unreadable output throws its parse error.
VideoProbeResult ffprobe_video(const Settings& settings, const std::filesystem::path& video_path,
                               const ProcessRunner& runner = {});
// Reads FFprobe's JSON answer for the first video stream; missing members take the fallback,
// a duration is never below 0.1 s.
VideoProbeResult parse_probe_output(std::string_view output);

// The path relative to `artifact_dir` when it lies inside it (by its leading components, no
// file-system access; "." for the folder itself), else the path's own text.
std::string relative_to_artifact(const std::filesystem::path& path, const std::filesystem::path& artifact_dir);

// A number inside a filter expression: rounded to 3 decimals (ties to even), whole values as
// integers ("2"), others in %g form ("12.346").
std::string format_filter_number(double value);

// Nearest integer (ties to even), at least 2, odd values moved up to the next even one.
std::int64_t even_int(double value);

// max(minimum, min(maximum, value)) with NaN giving `maximum`.
double clamp(double value, double minimum, double maximum);

// {"name", "path", "type", "size_bytes"} of a manifest's artifact list; 0 bytes when missing.
Json artifact_entry(const std::filesystem::path& path, std::string_view artifact_type);

// Runs the FFmpeg command that `command_for` builds around an output name, writing `output` under
// a temporary name beside it (named relative to `artifact_dir`, the working folder) and renaming
// it into place, so a reader only ever sees a whole file. A ProcessFailure becomes
// FinalVideoCompositionError with `failure_prefix`; no file afterwards becomes
// FinalVideoCompositionError(`missing_message` + output path).
void write_into_place(const RunCommand& run, const std::filesystem::path& artifact_dir,
                      const std::filesystem::path& output,
                      const std::function<std::vector<std::string>(const std::string& output_arg)>& command_for,
                      std::string_view failure_prefix, std::string_view missing_message);

// A loose JSON volume as a ratio in 0.0..1.0; null or an unreadable value gives `fallback`.
double volume_ratio(const Json& value, double fallback);

// inputs.background_music_path as an absolute path; none when not given. A path that is not a
// regular file throws FinalVideoCompositionError("Background music input does not exist: ...").
std::optional<std::filesystem::path> resolve_background_music_path(const Json& inputs);
// The manifest's audio_mix record.
Json audio_mix_manifest(const Json& inputs, const std::optional<std::filesystem::path>& background_music_path,
                        double voice_volume, double bgm_volume);
// True unless effects are enabled in inputs.subtitle_effects.
bool can_use_plain_canvas_subtitles(const Json& inputs);

}  // namespace final_video

// What the effect plan step hands on: the effect manifest (for final_manifest.json) and the
// paths of the files it wrote.
struct EffectPlanPreparation {
  std::optional<Json> manifest;
  std::optional<std::filesystem::path> plan_path;
  std::optional<std::filesystem::path> raw_plan_path;
  std::optional<std::filesystem::path> prompt_path;
};

// What a canvas overlay attempt leaves: the frames (none when the canvas path does not apply or
// the renderer failed) and the scene plan and contract files it wrote.
struct CanvasOverlayPreparation {
  std::optional<SubtitleOverlayAsset> asset;
  std::optional<std::filesystem::path> scene_plan_path;
  std::optional<std::filesystem::path> template_contract_path;
};

// The named arguments of the composition command.
struct CompositionCommandInputs {
  std::optional<std::filesystem::path> subtitle_ass_path;
  std::optional<SubtitleOverlayAsset> subtitle_overlay_asset;
  std::optional<std::filesystem::path> background_music_path;
  double voice_volume = 1.0;
  double bgm_volume = 0.2;
  std::vector<ResolvedPipTrack> pip_tracks;
  std::optional<int> width;
  std::optional<int> height;
  std::optional<double> duration_seconds;
};

// Turns a final-video job's source into "final_subtitled_video.mp4": subtitles (burned from
// the ASS document or laid over as canvas frames), picture-in-picture tracks, voice gain and
// background music, recorded in "final_manifest.json".
class FfmpegFinalVideoComposer : public FinalVideoComposer {
 public:
  // Empty collaborators take the defaults: the checked process runner and the FFprobe probe.
  explicit FfmpegFinalVideoComposer(std::shared_ptr<const Settings> settings, RunCommand run_command = {},
                                    ProbeVideo probe_video = {},
                                    std::shared_ptr<SubtitleEffectDirector> subtitle_effect_director = {},
                                    std::shared_ptr<SubtitleCanvasOverlayRenderer> subtitle_overlay_renderer = {});

  FinalVideoCompositionResult build(const RunnerContext& context) override;

  std::filesystem::path resolve_ffmpeg() const;
  // The burn-in command for subtitles alone: the ASS document, or the overlay frames when given.
  static std::vector<std::string> build_subtitled_command(
      const std::filesystem::path& ffmpeg_exe, const std::filesystem::path& source_video_path,
      const std::filesystem::path& subtitle_ass_path, const std::filesystem::path& output_path,
      const std::optional<SubtitleOverlayAsset>& subtitle_overlay_asset = std::nullopt);
  // The FFmpeg command of a composition with audio mixing or picture-in-picture work. PiP tracks
  // without the video's size and duration throw FinalVideoCompositionError.
  static std::vector<std::string> build_composition_command(const std::filesystem::path& ffmpeg_exe,
                                                            const std::filesystem::path& source_video_path,
                                                            const std::filesystem::path& output_path,
                                                            const CompositionCommandInputs& inputs);

  // The effect plan of the job's effect settings, validated, written and stored back into
  // `inputs` (its "subtitle_effects" replaced); a failing director falls back to plain subtitles.
  EffectPlanPreparation prepare_subtitle_effect_plan(const RunnerContext& context, Json& inputs,
                                                     const std::vector<SubtitleCue>& cues) const;
  // The canvas path of an effect template whose renderer is "html_canvas"; records the outcome
  // in `effect_manifest` when given.
  CanvasOverlayPreparation prepare_subtitle_canvas_overlay(const RunnerContext& context, const Json& inputs,
                                                           const std::vector<SubtitleCue>& cues, int width, int height,
                                                           double duration_seconds, Json* effect_manifest) const;
  // The canvas path of plain subtitles with the "canvas_plain" template.
  CanvasOverlayPreparation prepare_plain_subtitle_canvas_overlay(const RunnerContext& context, const Json& inputs,
                                                                 const std::vector<SubtitleCue>& cues, int width,
                                                                 int height, double duration_seconds) const;

  const std::shared_ptr<const Settings>& settings() const { return settings_; }
  const RunCommand& run_command() const { return run_command_; }
  const ProbeVideo& probe_video() const { return probe_video_; }
  const std::shared_ptr<SubtitleEffectDirector>& subtitle_effect_director() const { return subtitle_effect_director_; }
  const std::shared_ptr<SubtitleCanvasOverlayRenderer>& subtitle_overlay_renderer() const {
    return subtitle_overlay_renderer_;
  }

 private:
  std::shared_ptr<const Settings> settings_;
  RunCommand run_command_;
  ProbeVideo probe_video_;
  std::shared_ptr<SubtitleEffectDirector> subtitle_effect_director_;
  std::shared_ptr<SubtitleCanvasOverlayRenderer> subtitle_overlay_renderer_;
};

}  // namespace tavirel_api

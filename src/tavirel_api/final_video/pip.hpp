#pragma once
// Picture-in-picture tracks of a final video: the job's PiP settings turned into numbered tracks
// with their windows on the main timeline, the filter chain that lays them over the video
// (entry and exit animations, shapes, soft edges, borders and drop shadows), and the record the
// final manifest keeps of them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

// One accepted track. The k-th track of a list is FFmpeg input k (the main video is input 0).
struct ResolvedPipTrack {
  Json payload;                       // the track's settings as requested
  std::filesystem::path source_path;  // absolute
  int input_index = 0;
  double start_seconds = 0.0;         // window on the main timeline
  double source_start_seconds = 0.0;  // where playback starts inside the source
  double end_seconds = 0.0;           // after the start, at most the main video's end
  bool operator==(const ResolvedPipTrack&) const = default;
};

}  // namespace tavirel_api

namespace tavirel_api::final_video {

// The enabled tracks of inputs.pip with a source file, windows fitted into the main video's
// duration (empty windows dropped), numbered from 1. A track without a source path, or whose
// path is not a regular file, throws FinalVideoCompositionError.
std::vector<ResolvedPipTrack> resolve_pip_tracks(const Json& inputs, double duration_seconds);
// The tracks whose own sound is mixed in: audio on, a volume above 0, not an image.
std::vector<ResolvedPipTrack> pip_audio_tracks(const std::vector<ResolvedPipTrack>& tracks);
// {enabled, track_count, tracks} for final_manifest.json.
Json pip_manifest(const Json& inputs, const std::vector<ResolvedPipTrack>& tracks);

// The filter texts laying the tracks over "[0:v]" one after another, and the final label
// ("[vout]", or "[0:v]" for no track).
std::pair<std::vector<std::string>, std::string> build_pip_filter_chain(const std::vector<ResolvedPipTrack>& tracks,
                                                                        int width, int height);
std::string pip_scale_filter(std::int64_t target_width, const Json& payload, double track_duration,
                             std::optional<std::int64_t> target_height = std::nullopt);

// Animations.
double positive_float(const Json& value);
std::pair<double, double> pip_animation_durations(const Json& payload, double track_duration);
bool uses_zoom_animation(const Json& payload);
std::string pip_zoom_width_expression(std::int64_t target_width, const Json& payload, double track_duration);
std::vector<std::string> pip_fade_filters(const Json& payload, double track_duration);
std::string pip_overlay_x_expression(const Json& payload, std::int64_t final_x, std::int64_t target_width,
                                     double start_seconds, double end_seconds, std::int64_t normal_overlay_width);

// Colours, masks, borders and shadows.
std::string normalize_hex_color(const Json& value);
struct Rgb {
  int red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};
Rgb hex_rgb(const Json& value);
std::string ffmpeg_rgba_color(const Json& value, double opacity = 1.0);
std::string pip_circle_distance_expr();
std::string pip_rounded_corner_distance_expr(std::string_view radius);
std::string pip_alpha_expression(std::string_view shape, std::int64_t mask_feather);
std::optional<std::string> pip_border_condition(std::string_view shape, std::int64_t border_width);
std::optional<std::string> pip_border_drawbox_filter(const Json& payload);
std::optional<std::string> pip_visual_geq_filter(const Json& payload);
std::string pip_shadow_edge_alpha_expression(const Json& payload, double opacity);
std::int64_t pip_shadow_padding(const Json& payload);
std::string pip_shadow_filter(const Json& payload);

}  // namespace tavirel_api::final_video

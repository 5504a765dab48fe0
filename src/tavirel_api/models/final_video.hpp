#pragma once
// Final video decoration settings (subtitle track, timed texts, picture-in-picture, subtitle
// effects) and the two requests that order a final video and its cover.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

// One-off value sets of a picture-in-picture track.
enum class PipSourceType { video, image };
TAVIREL_LITERAL_TEXTS(PipSourceType, "video", "image")

enum class PipShape { rect, rounded, circle };
TAVIREL_LITERAL_TEXTS(PipShape, "rect", "rounded", "circle")

// Entry and exit have their own sets: an overlay grows in and shrinks out, never the reverse.
enum class PipInAnimation { none, fade, slide_left, slide_right, zoom_in };
TAVIREL_LITERAL_TEXTS(PipInAnimation, "none", "fade", "slide-left", "slide-right", "zoom-in")

enum class PipOutAnimation { none, fade, slide_left, slide_right, zoom_out };
TAVIREL_LITERAL_TEXTS(PipOutAnimation, "none", "fade", "slide-left", "slide-right", "zoom-out")

// The artifact a video job leaves as its digital-human video.
inline constexpr const char* DEFAULT_SOURCE_VIDEO_ARTIFACT_NAME = "generated_video.mp4";

// A point on the frame as fractions of its width and height.
struct SubtitleLayerPosition {
  double x = 0.5;
  double y = 0.82;

  bool operator==(const SubtitleLayerPosition&) const = default;
  static const rec::Schema<SubtitleLayerPosition>& schema();
};

// Pixel sizes are given for a frame 1920 pixels high; renderers scale them to the output.
struct SubtitleTextStyle {
  std::string font = "Microsoft YaHei";
  std::optional<std::string> font_source;
  std::int64_t size_px = 48;
  std::string color = "#FFFFFF";
  std::string outline_color = "#000000";
  double outline_width_px = 4;
  double opacity = 1.0;
  bool background_enabled = false;
  std::string background_color = "#000000";
  double background_opacity = 0.0;
  std::int64_t background_padding_px = 8;

  bool operator==(const SubtitleTextStyle&) const = default;
  static const rec::Schema<SubtitleTextStyle>& schema();
};

struct SubtitleLayoutOptions {
  double safe_width_ratio = 0.88;
  std::int64_t max_lines = 1;
  bool auto_scale = false;
  double min_font_scale = 0.75;

  bool operator==(const SubtitleLayoutOptions&) const = default;
  static const rec::Schema<SubtitleLayoutOptions>& schema();
};

// The subtitle track's own default style: yellow text, unlike a plain text style.
SubtitleTextStyle default_subtitle_track_style();

struct FinalSubtitleLayer {
  bool enabled = true;
  SubtitleLayerPosition position{};
  SubtitleTextStyle style = default_subtitle_track_style();
  SubtitleLayoutOptions layout{};

  bool operator==(const FinalSubtitleLayer&) const = default;
  static const rec::Schema<FinalSubtitleLayer>& schema();
};

// A text over a span of the timeline (title, top subtitle). A zero duration lasts to the end.
struct FinalTimedTextLayer {
  std::optional<std::string> text;
  double start_seconds = 0.0;
  double duration_seconds = 0.0;
  SubtitleLayerPosition position{};
  SubtitleTextStyle style{};

  bool operator==(const FinalTimedTextLayer&) const = default;
  static const rec::Schema<FinalTimedTextLayer>& schema();
};

// One overlay. Geometry is in fractions of the frame; border, shadow and feather in output pixels.
struct FinalPipTrack {
  std::string id;
  bool enabled = true;
  std::string name;
  std::optional<std::string> source_asset_id;
  std::optional<std::string> source_path;
  std::optional<std::string> source_temp_asset_id;
  PipSourceType source_type = PipSourceType::video;
  bool fullscreen = false;
  double x = 0.0;
  double y = 0.0;
  double width_ratio = 0.3;
  PipShape shape = PipShape::rect;
  std::int64_t border_width_px = 0;
  std::string border_color = "#FFFFFF";
  bool shadow_enabled = false;
  std::int64_t shadow_blur_px = 0;
  std::int64_t shadow_distance_px = 0;
  double shadow_opacity = 0.6;
  std::string shadow_color = "#000000";
  std::int64_t mask_feather_px = 0;
  bool flip_horizontal = false;
  double start_seconds = 0.0;
  double source_start_seconds = 0.0;
  double duration_seconds = 0.0;
  PipInAnimation in_animation = PipInAnimation::none;
  PipOutAnimation out_animation = PipOutAnimation::none;
  double in_animation_duration = 0.0;
  double out_animation_duration = 0.0;
  bool audio_enabled = false;
  double volume = 0.0;

  bool operator==(const FinalPipTrack&) const = default;
  static const rec::Schema<FinalPipTrack>& schema();
};

// Tracks are drawn in list order (a later one over an earlier one).
struct FinalPipSettings {
  bool enabled = false;
  std::vector<FinalPipTrack> tracks;

  bool operator==(const FinalPipSettings&) const = default;
  static const rec::Schema<FinalPipSettings>& schema();
};

struct SubtitleEffectSettings {
  bool enabled = false;
  std::string template_id = "plain";
  std::optional<RewriteProvider> provider;  // null: the configured default provider
  SubtitleEffectMode mode = SubtitleEffectMode::off;
  SubtitleEffectFallback fallback = SubtitleEffectFallback::plain;
  std::optional<Json> plan;  // used in manual mode

  bool operator==(const SubtitleEffectSettings&) const = default;
  static const rec::Schema<SubtitleEffectSettings>& schema();
};

// Body of POST /api/final-video-jobs. Exactly one source: a video job's artifact or a temporary asset.
struct CreateFinalVideoJobRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> source_video_job_id;
  std::optional<std::string> source_video_artifact_name = DEFAULT_SOURCE_VIDEO_ARTIFACT_NAME;
  std::optional<std::string> source_temp_asset_id;
  std::optional<std::string> script_text;
  std::optional<std::string> background_music_asset_id;
  double voice_volume = 1.0;
  double bgm_volume = 0.2;
  FinalSubtitleLayer subtitle{};
  SubtitleEffectSettings subtitle_effects{};
  std::optional<FinalTimedTextLayer> title;
  std::optional<FinalTimedTextLayer> top_subtitle;
  FinalPipSettings pip{};

  bool operator==(const CreateFinalVideoJobRequest&) const = default;
  static const rec::Schema<CreateFinalVideoJobRequest>& schema();
};

// Body of POST /api/cover-jobs. The picture is a frame of a video job's video or a temporary image.
struct CreateCoverJobRequest {
  std::optional<std::string> project_id;
  std::string main_title;
  std::optional<std::string> sub_title;
  std::optional<std::string> source_video_job_id;
  std::optional<std::string> source_video_artifact_name = DEFAULT_SOURCE_VIDEO_ARTIFACT_NAME;
  std::int64_t source_frame_index = 0;
  std::optional<std::string> source_frame_refresh_nonce;
  std::optional<std::string> source_temp_asset_id;

  bool operator==(const CreateCoverJobRequest&) const = default;
  static const rec::Schema<CreateCoverJobRequest>& schema();
};

}  // namespace tavirel_api

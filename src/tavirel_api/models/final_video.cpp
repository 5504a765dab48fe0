/*
 * Defines the validation schemas for the final-video and cover job requests, for the subtitle,
 * timed-text, picture-in-picture and subtitle-effect settings nested in them, and the default
 * style of a subtitle track. Field rules bound numeric ranges and apply the rec trimming rules to
 * text, and record rules then check each record as a whole. Both job requests share one helper
 * that demands exactly one source. The effect-settings rule rewrites a disabled record so that
 * mode is off and there is no plan. Each schema is built once as a function-local static and
 * returned by reference.
 */
#include "tavirel_api/models/final_video.hpp"

namespace tavirel_api {

namespace {

// One message is reused by every trim_require on a style text field, so blank font and colour
// fields all report the same error.
constexpr const char* BLANK_VALUE = "value must not be blank";

// Shared by both requests: a job source or a temporary source, never both, and a job source
// needs the artifact's file name.
template <class R>
void require_exactly_one_source(const R& r, const char* message) {
  // This helper treats any set optional, even an empty string, as a present source.
  const bool job_source = r.source_video_job_id.has_value();
  const bool temp_source = r.source_temp_asset_id.has_value();
  // Equal flags mean both sources or neither: (set, set) and (unset, unset) both throw with the
  // caller's message, while (set, unset) and (unset, set) pass.
  if (job_source == temp_source) throw rec::RuleError(message);
  // The artifact name is checked only for a job source; a temporary source that also carries an
  // artifact name is not refused here.
  if (job_source && !r.source_video_artifact_name)
    throw rec::RuleError("source_video_artifact_name is required for source_video_job_id");
}

}  // namespace

// Starts from SubtitleTextStyle's member defaults and overrides only the fill colour, the outline
// colour and the size; 48 lies inside the 1 to 300 range that the style schema enforces.
SubtitleTextStyle default_subtitle_track_style() {
  SubtitleTextStyle style;
  style.color = "#FACC15";
  style.outline_color = "#000000";
  style.size_px = 48;
  return style;
}

const rec::Schema<SubtitleLayerPosition>& SubtitleLayerPosition::schema() {
  using R = SubtitleLayerPosition;
  static const auto s = rec::Schema<R>("SubtitleLayerPosition", [](auto& s) {
    // Both coordinates are bounded to 0..1 inclusive, unlike pip tracks, whose x and y may run
    // from -3 to 3.
    s.field("x", &R::x).ge(0).le(1);
    s.field("y", &R::y).ge(0).le(1);
  });
  return s;
}

const rec::Schema<SubtitleTextStyle>& SubtitleTextStyle::schema() {
  using R = SubtitleTextStyle;
  static const auto s = rec::Schema<R>("SubtitleTextStyle", [](auto& s) {
    s.field("font", &R::font).rule(rec::trim_require(BLANK_VALUE));
    s.field("font_source", &R::font_source).rule(rec::trim_or_null());
    s.field("size_px", &R::size_px).ge(1).le(300);
    s.field("color", &R::color).rule(rec::trim_require(BLANK_VALUE));
    s.field("outline_color", &R::outline_color).rule(rec::trim_require(BLANK_VALUE));
    s.field("outline_width_px", &R::outline_width_px).ge(0).le(30);
    s.field("opacity", &R::opacity).ge(0).le(1);
    s.field("background_enabled", &R::background_enabled);
    s.field("background_color", &R::background_color).rule(rec::trim_require(BLANK_VALUE));
    s.field("background_opacity", &R::background_opacity).ge(0).le(1);
    s.field("background_padding_px", &R::background_padding_px).ge(0).le(80);
  });
  return s;
}

const rec::Schema<SubtitleLayoutOptions>& SubtitleLayoutOptions::schema() {
  using R = SubtitleLayoutOptions;
  static const auto s = rec::Schema<R>("SubtitleLayoutOptions", [](auto& s) {
    // safe_width_ratio and min_font_scale both accept 0.5 to 1 inclusive, and max_lines accepts 1
    // to 4.
    s.field("safe_width_ratio", &R::safe_width_ratio).ge(0.5).le(1);
    s.field("max_lines", &R::max_lines).ge(1).le(4);
    s.field("auto_scale", &R::auto_scale);
    s.field("min_font_scale", &R::min_font_scale).ge(0.5).le(1);
  });
  return s;
}

const rec::Schema<FinalSubtitleLayer>& FinalSubtitleLayer::schema() {
  using R = FinalSubtitleLayer;
  static const auto s = rec::Schema<R>("FinalSubtitleLayer", [](auto& s) {
    s.field("enabled", &R::enabled);
    s.field("position", &R::position);
    s.field("style", &R::style);
    s.field("layout", &R::layout);
  });
  return s;
}

const rec::Schema<FinalTimedTextLayer>& FinalTimedTextLayer::schema() {
  using R = FinalTimedTextLayer;
  static const auto s = rec::Schema<R>("FinalTimedTextLayer", [](auto& s) {
    s.field("text", &R::text).rule(rec::trim_or_null());
    // Start and duration have only a lower bound of 0; no upper bound or check against the video's
    // length is made here.
    s.field("start_seconds", &R::start_seconds).ge(0);
    s.field("duration_seconds", &R::duration_seconds).ge(0);
    s.field("position", &R::position);
    s.field("style", &R::style);
  });
  return s;
}

const rec::Schema<FinalPipTrack>& FinalPipTrack::schema() {
  using R = FinalPipTrack;
  static const auto s = rec::Schema<R>("FinalPipTrack", [](auto& s) {
    // id and name are required, must hold at least one character, and are refused when they hold
    // only white space.
    s.field("id", &R::id).required().min_len(1).rule(rec::trim_require(BLANK_VALUE));
    s.field("enabled", &R::enabled);
    s.field("name", &R::name).required().min_len(1).rule(rec::trim_require(BLANK_VALUE));
    s.field("source_asset_id", &R::source_asset_id).rule(rec::trim_or_null());
    s.field("source_path", &R::source_path).rule(rec::trim_or_null());
    s.field("source_temp_asset_id", &R::source_temp_asset_id).rule(rec::trim_or_null());
    s.field("source_type", &R::source_type);
    s.field("fullscreen", &R::fullscreen);
    s.field("x", &R::x).ge(-3).le(3);
    s.field("y", &R::y).ge(-3).le(3);
    // width_ratio uses a strict lower bound, so 0 is refused while 3 is still accepted.
    s.field("width_ratio", &R::width_ratio).gt(0).le(3);
    s.field("shape", &R::shape);
    s.field("border_width_px", &R::border_width_px).ge(0).le(80);
    s.field("border_color", &R::border_color);
    s.field("shadow_enabled", &R::shadow_enabled);
    s.field("shadow_blur_px", &R::shadow_blur_px).ge(0).le(120);
    // The shadow distance is the only pixel field that may be negative, down to -120.
    s.field("shadow_distance_px", &R::shadow_distance_px).ge(-120).le(120);
    s.field("shadow_opacity", &R::shadow_opacity).ge(0).le(1);
    s.field("shadow_color", &R::shadow_color);
    s.field("mask_feather_px", &R::mask_feather_px).ge(0).le(80);
    s.field("flip_horizontal", &R::flip_horizontal);
    s.field("start_seconds", &R::start_seconds).ge(0);
    s.field("source_start_seconds", &R::source_start_seconds).ge(0);
    s.field("duration_seconds", &R::duration_seconds).ge(0);
    s.field("in_animation", &R::in_animation);
    s.field("out_animation", &R::out_animation);
    s.field("in_animation_duration", &R::in_animation_duration).ge(0).le(5);
    s.field("out_animation_duration", &R::out_animation_duration).ge(0).le(5);
    s.field("audio_enabled", &R::audio_enabled);
    s.field("volume", &R::volume).ge(0).le(1);
    // A disabled track may stay without a source; the composer skips it.
    s.record_rule([](R& r) {
      // Any one of the three source fields satisfies this rule, and more than one is not refused;
      // a record with enabled true and all three null is rejected.
      if (r.enabled && !r.source_asset_id && !r.source_path && !r.source_temp_asset_id)
        throw rec::RuleError("enabled pip track requires source_asset_id, source_path, or source_temp_asset_id");
    });
  });
  return s;
}

const rec::Schema<FinalPipSettings>& FinalPipSettings::schema() {
  using R = FinalPipSettings;
  static const auto s = rec::Schema<R>("FinalPipSettings", [](auto& s) {
    s.field("enabled", &R::enabled);
    s.field("tracks", &R::tracks);
  });
  return s;
}

const rec::Schema<SubtitleEffectSettings>& SubtitleEffectSettings::schema() {
  using R = SubtitleEffectSettings;
  static const auto s = rec::Schema<R>("SubtitleEffectSettings", [](auto& s) {
    s.field("enabled", &R::enabled);
    // template_id is refused when blank even if the effects are disabled, because this field rule
    // does not depend on enabled.
    s.field("template_id", &R::template_id).rule(rec::trim_require("template_id must not be blank"));
    s.field("provider", &R::provider);
    s.field("mode", &R::mode);
    s.field("fallback", &R::fallback);
    s.field("plan", &R::plan);
    // Switched-off effects carry no mode or plan that a later stage could act on.
    s.record_rule([](R& r) {
      // An enabled record is left as sent. A disabled one has its mode overwritten and its plan
      // cleared, so {enabled: false, mode: ai_director} is kept as mode off with no plan.
      if (r.enabled) return;
      r.mode = SubtitleEffectMode::off;
      r.plan.reset();
    });
  });
  return s;
}

const rec::Schema<CreateFinalVideoJobRequest>& CreateFinalVideoJobRequest::schema() {
  using R = CreateFinalVideoJobRequest;
  static const auto s = rec::Schema<R>("CreateFinalVideoJobRequest", [](auto& s) {
    s.field("project_id", &R::project_id).rule(rec::trim_or_null());
    s.field("source_video_job_id", &R::source_video_job_id).rule(rec::trim_or_null());
    s.field("source_video_artifact_name", &R::source_video_artifact_name).rule(rec::trim_or_null());
    s.field("source_temp_asset_id", &R::source_temp_asset_id).rule(rec::trim_or_null());
    s.field("script_text", &R::script_text).rule(rec::trim_or_null());
    s.field("background_music_asset_id", &R::background_music_asset_id).rule(rec::trim_or_null());
    s.field("voice_volume", &R::voice_volume).ge(0).le(1);
    s.field("bgm_volume", &R::bgm_volume).ge(0).le(1);
    s.field("subtitle", &R::subtitle);
    s.field("subtitle_effects", &R::subtitle_effects);
    s.field("title", &R::title);
    s.field("top_subtitle", &R::top_subtitle);
    s.field("pip", &R::pip);
    s.record_rule([](R& r) {
      // A final video takes its picture from a finished job's artifact or from a temporary asset,
      // and the helper enforces exactly one of the two.
      require_exactly_one_source(r, "final video source requires exactly one of source_video_job_id or source_temp_asset_id");
    });
  });
  return s;
}

const rec::Schema<CreateCoverJobRequest>& CreateCoverJobRequest::schema() {
  using R = CreateCoverJobRequest;
  static const auto s = rec::Schema<R>("CreateCoverJobRequest", [](auto& s) {
    s.field("project_id", &R::project_id).rule(rec::trim_or_null());
    // Trimmed like the other texts, but a title of white space only is refused: the field is
    // required and never holds null.
    s.field("main_title", &R::main_title).required().min_len(1).rule(rec::trim_require("main_title must not be blank"));
    s.field("sub_title", &R::sub_title).rule(rec::trim_or_null());
    s.field("source_video_job_id", &R::source_video_job_id).rule(rec::trim_or_null());
    s.field("source_video_artifact_name", &R::source_video_artifact_name).rule(rec::trim_or_null());
    // source_frame_index accepts 0 through 7 inclusive, and the refresh nonce below is limited to
    // 64 characters.
    s.field("source_frame_index", &R::source_frame_index).ge(0).le(7);
    s.field("source_frame_refresh_nonce", &R::source_frame_refresh_nonce).max_len(64).rule(rec::trim_or_null());
    s.field("source_temp_asset_id", &R::source_temp_asset_id).rule(rec::trim_or_null());
    s.record_rule([](R& r) {
      // Applies the same exactly-one-source rule as the final video request, with a cover-specific
      // message.
      require_exactly_one_source(r, "cover source requires exactly one of source_video_job_id or source_temp_asset_id");
    });
  });
  return s;
}

}  // namespace tavirel_api

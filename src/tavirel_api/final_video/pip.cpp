/*
 * Turns a job's picture-in-picture settings into FFmpeg filter-graph text and a manifest record.
 * resolve_pip_tracks checks each enabled track and times it against the video duration, numbering
 * accepted tracks from 1. build_pip_filter_chain builds one content chain per track: trim, scale,
 * flip, border and mask, fades, time shift. It overlays that chain, optionally above a blurred
 * shadow, onto a running base label that starts at [0:v] and ends at [vout]. The animation,
 * colour, mask and shadow helpers each return a fragment those chains embed.
 */
#include "tavirel_api/final_video/pip.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <system_error>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/final_video/loose_values.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"

namespace tavirel_api::final_video {
namespace fs = std::filesystem;
namespace {

// Python's max(a, b) and min(a, b): the second only when strictly greater (smaller).
template <class T>
T larger(T a, T b) {
  return b > a ? b : a;
}
template <class T>
T smaller(T a, T b) {
  return b < a ? b : a;
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

std::string source_type_of(const Json& payload) { return text_or(payload, "source_type", "video"); }

std::string animation(const Json& payload, std::string_view key) { return text_or(payload, key, "none"); }

// The default when the key is absent; a present value (null included) as it stands.
Json setting(const Json& payload, std::string_view key, Json fallback) {
  const Json* value = member(payload, key);
  return value ? *value : fallback;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tracks

std::vector<ResolvedPipTrack> resolve_pip_tracks(const Json& inputs, double duration_seconds) {
  std::vector<ResolvedPipTrack> accepted;
  const Json* pip = object_member(inputs, "pip");
  // Nothing is read unless pip.enabled is truthy, so a missing source path is only reported for an
  // enabled block.
  if (!pip || !member_truthy(*pip, "enabled")) return accepted;
  const Json* tracks = member(*pip, "tracks");
  if (!tracks || !tracks->is_array()) return accepted;
  const double duration = duration_seconds;
  for (const Json& entry : *tracks) {
    // A track counts as enabled when the key is absent; non-object entries are skipped without
    // error.
    if (!entry.is_object() || !member_truthy(entry, "enabled", true)) continue;
    const Json* source = member(entry, "source_path");
    if (!source || !json_truthy(*source)) {
      const Json* id = member(entry, "id");
      const Json* name = member(entry, "name");
      // The label uses the id when it is truthy, otherwise the name's text even if that is empty,
      // otherwise "None".
      const std::string label = id && json_truthy(*id) ? json_text(*id) : (name ? json_text(*name) : "None");
      throw FinalVideoCompositionError("PiP track is missing source_path: " + label);
    }
    // Absolute, so the check and FFmpeg (which runs in the artifact folder) see the same file.
    const fs::path source_path = fs::absolute(fs::path(json_text(*source)));
    std::error_code ec;
    if (!fs::is_regular_file(source_path, ec))
      throw FinalVideoCompositionError("PiP source input does not exist: " + source_path.string());
    // Start is clamped into [0, duration], and a missing, zero or false duration_seconds means
    // until the video ends. Example: with duration 10, start 8 and requested 5, the end of 13 is
    // clamped to 10; a start of 10 leaves no time and the track is dropped.
    const double start = clamp(number_or(entry, "start_seconds", 0.0), 0.0, duration);
    const double source_start = larger(number_or(entry, "source_start_seconds", 0.0), 0.0);
    const double requested = number_or(entry, "duration_seconds", 0.0);
    double end = requested <= 0.0 ? duration : start + requested;
    end = clamp(end, start, duration);
    if (end <= start) continue;
    // input_index is the position among accepted tracks plus one, and the filter chain uses it as
    // the FFmpeg input number, so the sources must be given as inputs in this order after input 0.
    // Dropped tracks use up no number.
    accepted.push_back({entry, source_path, static_cast<int>(accepted.size()) + 1, start, source_start, end});
  }
  return accepted;
}

std::vector<ResolvedPipTrack> pip_audio_tracks(const std::vector<ResolvedPipTrack>& tracks) {
  std::vector<ResolvedPipTrack> audible;
  for (const ResolvedPipTrack& track : tracks) {
    // A track is audible only when audio_enabled is truthy, volume_ratio (with 1.0 as fallback) is
    // above 0, and the source is not an image.
    if (!member_truthy(track.payload, "audio_enabled")) continue;
    const Json* volume = member(track.payload, "volume");
    if (!(volume_ratio(volume ? *volume : Json(), 1.0) > 0.0)) continue;
    if (source_type_of(track.payload) == "image") continue;
    audible.push_back(track);
  }
  return audible;
}

Json pip_manifest(const Json& inputs, const std::vector<ResolvedPipTrack>& tracks) {
  const Json* pip = object_member(inputs, "pip");
  Json record = Json::object();
  // The record is enabled only when the block is enabled and at least one track was accepted.
  record["enabled"] = pip && member_truthy(*pip, "enabled") && !tracks.empty();
  record["track_count"] = tracks.size();
  Json listed = Json::array();
  for (const ResolvedPipTrack& track : tracks) {
    const Json& p = track.payload;
    Json item = Json::object();
    // Payload settings are copied as given, not clamped as in rendering, with the listed defaults
    // used only when a key is absent; only the times are the resolved ones.
    item["id"] = setting(p, "id", nullptr);
    item["name"] = setting(p, "name", nullptr);
    item["source_asset_id"] = setting(p, "source_asset_id", nullptr);
    item["source_temp_asset_id"] = setting(p, "source_temp_asset_id", nullptr);
    item["source_path"] = track.source_path.string();
    item["source_type"] = setting(p, "source_type", "video");
    item["fullscreen"] = setting(p, "fullscreen", false);
    item["x"] = setting(p, "x", 0.0);
    item["y"] = setting(p, "y", 0.0);
    item["width_ratio"] = setting(p, "width_ratio", 0.3);
    item["shape"] = setting(p, "shape", "rect");
    item["border_width_px"] = setting(p, "border_width_px", 0);
    item["border_color"] = setting(p, "border_color", "#FFFFFF");
    item["shadow_enabled"] = setting(p, "shadow_enabled", false);
    item["shadow_blur_px"] = setting(p, "shadow_blur_px", 0);
    item["shadow_distance_px"] = setting(p, "shadow_distance_px", 0);
    item["shadow_opacity"] = setting(p, "shadow_opacity", 0.6);
    item["shadow_color"] = setting(p, "shadow_color", "#000000");
    item["mask_feather_px"] = setting(p, "mask_feather_px", 0);
    item["flip_horizontal"] = setting(p, "flip_horizontal", false);
    item["in_animation"] = setting(p, "in_animation", "none");
    item["out_animation"] = setting(p, "out_animation", "none");
    item["in_animation_duration"] = setting(p, "in_animation_duration", 0.0);
    item["out_animation_duration"] = setting(p, "out_animation_duration", 0.0);
    item["audio_enabled"] = setting(p, "audio_enabled", false);
    item["volume"] = setting(p, "volume", 0.0);
    item["start_seconds"] = track.start_seconds;
    item["source_start_seconds"] = track.source_start_seconds;
    item["duration_seconds"] = track.end_seconds - track.start_seconds;
    listed.push_back(std::move(item));
  }
  record["tracks"] = std::move(listed);
  return record;
}

// ---------------------------------------------------------------------------------------------
// Filter chain

std::string pip_scale_filter(std::int64_t target_width, const Json& payload, double track_duration,
                             std::optional<std::int64_t> target_height) {
  const std::string w = decimal(target_width);
  // Fullscreen passes a height: the picture is scaled up to cover, then cropped to exactly w×h.
  // Otherwise height -2 keeps the aspect with an even height, and zoom evaluates the width per
  // frame.
  if (target_height) {
    const std::string h = decimal(*target_height);
    return "scale=" + w + ":" + h + ":force_original_aspect_ratio=increase,crop=" + w + ":" + h + ",setsar=1";
  }
  if (!uses_zoom_animation(payload)) return "scale=" + w + ":-2";
  return "scale=w='" + pip_zoom_width_expression(target_width, payload, track_duration) + "':h=-2:eval=frame";
}

std::pair<std::vector<std::string>, std::string> build_pip_filter_chain(const std::vector<ResolvedPipTrack>& tracks,
                                                                        int width, int height) {
  std::vector<std::string> filters;
  std::string base_label = "[0:v]";
  for (std::size_t position = 0; position < tracks.size(); ++position) {
    const ResolvedPipTrack& track = tracks[position];
    const Json& payload = track.payload;
    const std::string index = std::to_string(position + 1);
    const bool fullscreen = member_truthy(payload, "fullscreen");
    // width_ratio is clamped to [0.01, 3] of the frame width before even_int, and x and y are
    // fractions of the frame width and height clamped to [-3, 3]. Example: width 1920 and ratio
    // 0.3 give 576; x 0.5 gives 960.
    const std::int64_t target_width =
        fullscreen ? width : even_int(width * clamp(number_or(payload, "width_ratio", 0.3), 0.01, 3.0));
    const std::int64_t x = fullscreen ? 0 : round_to_int(width * clamp(number_or(payload, "x", 0.0), -3.0, 3.0));
    const std::int64_t y = fullscreen ? 0 : round_to_int(height * clamp(number_or(payload, "y", 0.0), -3.0, 3.0));
    const double track_duration = track.end_seconds - track.start_seconds;
    const std::string start = format_filter_number(track.start_seconds);
    const std::string end = format_filter_number(track.end_seconds);
    const std::string input_label = "[" + std::to_string(track.input_index) + ":v]";
    const std::string content_label = "[pip" + index + "content]";
    // Only the last track writes [vout]; each earlier output becomes the next base, so later
    // tracks are drawn above earlier ones.
    const std::string output_label = position + 1 == tracks.size() ? "[vout]" : "[v" + index + "]";

    std::vector<std::string> picture;
    // Only video sources with a positive source start are trimmed; the window is the track's
    // length, and setpts restarts the clip at 0.
    if (source_type_of(payload) != "image" && track.source_start_seconds > 0.0) {
      picture.push_back("trim=start=" + format_filter_number(track.source_start_seconds) +
                        ":end=" + format_filter_number(track.source_start_seconds + track_duration));
      picture.emplace_back("setpts=PTS-STARTPTS");
    }
    picture.push_back(fullscreen ? pip_scale_filter(target_width, payload, track_duration, height)
                                 : pip_scale_filter(target_width, payload, track_duration));
    // RGBA comes before the border and mask so that geq and the alpha fades have an alpha plane to
    // write.
    picture.emplace_back("format=rgba");
    if (member_truthy(payload, "flip_horizontal")) picture.emplace_back("hflip");
    if (!fullscreen) {
      if (auto border = pip_border_drawbox_filter(payload); border && !border->empty()) picture.push_back(*border);
      if (auto mask = pip_visual_geq_filter(payload); mask && !mask->empty()) picture.push_back(*mask);
    }
    for (std::string& fade : pip_fade_filters(payload, track_duration)) picture.push_back(std::move(fade));
    // The shift puts the clip's first frame at start_seconds on the main timeline; fade and zoom
    // times count from the clip's own start, which is why they come before it.
    picture.push_back("setpts=PTS-STARTPTS+" + start + "/TB");
    std::string content = input_label;
    for (std::size_t i = 0; i < picture.size(); ++i) content += (i ? "," : "") + picture[i];
    filters.push_back(content + content_label);

    // The enable window limits each overlay to [start, end] of the main timeline.
    const std::string enable = ":enable='between(t," + start + "," + end + ")'";
    std::string overlay_source = content_label;
    // The content is split in two. One copy becomes the shadow and is drawn first, offset by the
    // shadow distance and moved back by the padding its pad added on each side. The other copy is
    // overlaid on top of the shadow.
    if (!fullscreen && member_truthy(payload, "shadow_enabled")) {
      const std::string shadow_source = "[pip" + index + "shadow_src]";
      overlay_source = "[pip" + index + "overlay]";
      const std::string shadow_label = "[pip" + index + "shadow]";
      const std::string shadow_output = "[v" + index + "shadow]";
      filters.push_back(content_label + "split=2" + shadow_source + overlay_source);
      filters.push_back(shadow_source + pip_shadow_filter(payload) + shadow_label);
      const std::int64_t distance = integer_or(payload, "shadow_distance_px", 0);
      const std::int64_t padding = pip_shadow_padding(payload);
      const std::string shadow_x =
          pip_overlay_x_expression(payload, x + distance - padding, target_width, track.start_seconds,
                                   track.end_seconds, target_width + 2 * padding);
      filters.push_back(base_label + shadow_label + "overlay=x=" + shadow_x + ":y=" + decimal(y + distance - padding) +
                        enable + shadow_output);
      base_label = shadow_output;
    }
    const std::string picture_x =
        pip_overlay_x_expression(payload, x, target_width, track.start_seconds, track.end_seconds, target_width);
    filters.push_back(base_label + overlay_source + "overlay=x=" + picture_x + ":y=" + decimal(y) + enable +
                      output_label);
    base_label = output_label;
  }
  // The final label is [vout] when any track exists, else [0:v].
  return {filters, base_label};
}

// ---------------------------------------------------------------------------------------------
// Animations

double positive_float(const Json& value) {
  // Non-numbers and negatives become 0.
  const std::optional<double> number = json_to_float(value);
  return number ? larger(*number, 0.0) : 0.0;
}

std::pair<double, double> pip_animation_durations(const Json& payload, double track_duration) {
  // A requested duration counts only when its animation is not "none", and is capped at the track
  // length. If both together exceed the track, they are scaled in proportion. Example: track 2 s
  // with in 1.5 and out 1.5 has a sum of 3, giving 1.0 and 1.0.
  const double total = larger(track_duration, 0.0);
  if (total <= 0.0) return {0.0, 0.0};
  const auto requested = [&](std::string_view animation_key, std::string_view duration_key) {
    // The default is "none", so a missing or false-like animation counts as none.
    if (animation(payload, animation_key) == "none") return 0.0;
    const Json* value = member(payload, duration_key);
    return smaller(positive_float(value ? *value : Json()), total);
  };
  double entry = requested("in_animation", "in_animation_duration");
  double exit = requested("out_animation", "out_animation_duration");
  const double sum = entry + exit;
  if (sum > total) {
    entry = total * (entry / sum);
    exit = total - entry;
  }
  return {entry, exit};
}

bool uses_zoom_animation(const Json& payload) {
  return animation(payload, "in_animation") == "zoom-in" || animation(payload, "out_animation") == "zoom-out";
}

std::string pip_zoom_width_expression(std::int64_t target_width, const Json& payload, double track_duration) {
  // Zoom-in grows the width from 75% to 100% over the entry time, and zoom-out shrinks it from
  // 100% to 75% over the last exit seconds. The out condition wraps the in expression, so the out
  // animation wins where both apply. Example: target 400 and entry 0.5 give 350 at t=0.25.
  const auto [entry, exit] = pip_animation_durations(payload, track_duration);
  const std::string w = decimal(target_width);
  std::string expression = w;
  if (animation(payload, "in_animation") == "zoom-in" && entry > 0.0) {
    const std::string e = format_filter_number(entry);
    expression = "if(lt(t," + e + ")," + w + "*(0.75+0.25*(t/" + e + "))," + w + ")";
  }
  if (animation(payload, "out_animation") == "zoom-out" && exit > 0.0) {
    const std::string s = format_filter_number(larger(track_duration - exit, 0.0));
    const std::string x = format_filter_number(exit);
    expression = "if(gte(t," + s + ")," + w + "*(1-0.25*((t-" + s + ")/" + x + "))," + expression + ")";
  }
  return expression;
}

std::vector<std::string> pip_fade_filters(const Json& payload, double track_duration) {
  const auto [entry, exit] = pip_animation_durations(payload, track_duration);
  std::vector<std::string> filters;
  // alpha=1 fades only the alpha plane, so the picture fades to transparent rather than to black.
  if (animation(payload, "in_animation") == "fade" && entry > 0.0)
    filters.push_back("fade=t=in:st=0:d=" + format_filter_number(entry) + ":alpha=1");
  if (animation(payload, "out_animation") == "fade" && exit > 0.0)
    filters.push_back("fade=t=out:st=" + format_filter_number(larger(track_duration - exit, 0.0)) +
                      ":d=" + format_filter_number(exit) + ":alpha=1");
  return filters;
}

std::string pip_overlay_x_expression(const Json& payload, std::int64_t final_x, std::int64_t target_width,
                                     double start_seconds, double end_seconds, std::int64_t normal_overlay_width) {
  // Slides use the overlay's main-timeline t, hence the start and end seconds. Zoom adds half the
  // width shortfall so a shrunken picture stays centred on its normal box.
  const bool zoom = uses_zoom_animation(payload);
  std::string expression = decimal(final_x);
  if (zoom) expression += "+(" + decimal(normal_overlay_width) + "-overlay_w)/2";
  const auto [entry, exit] = pip_animation_durations(payload, end_seconds - start_seconds);
  const std::string w = decimal(target_width);
  const auto sign_of = [](const std::string& value) { return value == "slide-left" ? "-" : ""; };
  std::vector<std::string> parts;
  const std::string in_animation = animation(payload, "in_animation");
  if (entry > 0.0 && (in_animation == "slide-left" || in_animation == "slide-right")) {
    const std::string b = format_filter_number(start_seconds);
    const std::string e = format_filter_number(start_seconds + entry);
    const std::string l = format_filter_number(entry);
    // The slide-in offset runs from target_width (negative for slide-left) down to 0. Example: w
    // 400, start 2 and entry 0.5 give an offset of 200 at t=2.25. The slide-out offset grows from
    // 0 to w over the last exit seconds.
    parts.push_back("if(lt(t," + e + ")," + sign_of(in_animation) + w + "*(1-(t-" + b + ")/" + l + "),0)");
  }
  const std::string out_animation = animation(payload, "out_animation");
  if (exit > 0.0 && (out_animation == "slide-left" || out_animation == "slide-right")) {
    const std::string s = format_filter_number(larger(end_seconds - exit, start_seconds));
    const std::string x = format_filter_number(exit);
    parts.push_back("if(gte(t," + s + ")," + sign_of(out_animation) + w + "*((t-" + s + ")/" + x + "),0)");
  }
  if (parts.empty() && !zoom) return expression;
  for (const std::string& part : parts) expression += "+" + part;
  // An animated x is quoted so the filter parser keeps the commas inside as part of the
  // expression; a static x stays a plain integer.
  return "'" + expression + "'";
}

// ---------------------------------------------------------------------------------------------
// Colours, masks, borders and shadows

std::string normalize_hex_color(const Json& value) {
  // All leading '#' are stripped, and anything that is not exactly six hex digits becomes white.
  // Example: "#ff8800" gives "#FF8800", and "red" or a false-like value gives "#FFFFFF".
  std::string digits = json_truthy(value) ? text::trim(json_text(value)) : std::string();
  const std::size_t hashes = digits.find_first_not_of('#');
  digits.erase(0, hashes == std::string::npos ? digits.size() : hashes);
  bool valid = digits.size() == 6;
  for (const char c : digits) valid = valid && std::isxdigit(static_cast<unsigned char>(c));
  if (!valid) digits = "FFFFFF";
  std::string color(1, '#');
  color += text::upper(digits);
  return color;
}

Rgb hex_rgb(const Json& value) {
  const std::string color = normalize_hex_color(value);
  // Hex pairs are read at offsets 1, 3 and 5, after the '#'.
  const auto channel = [&](std::size_t at) { return static_cast<int>(std::stoi(color.substr(at, 2), nullptr, 16)); };
  return {channel(1), channel(3), channel(5)};
}

std::string ffmpeg_rgba_color(const Json& value, double opacity) {
  // The alpha is the opacity times 255, rounded and appended as two hex digits. Example: opacity
  // 0.6 gives 153, so the colour ends in "99".
  const std::int64_t alpha = round_to_int(clamp(opacity, 0.0, 1.0) * 255.0);
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02llx", static_cast<unsigned long long>(alpha));
  return "0x" + normalize_hex_color(value).substr(1) + buf;
}

std::string pip_circle_distance_expr() {
  // The normalized distance from the centre: 1 on the ellipse inscribed in the frame, under 1
  // inside it.
  return "sqrt(pow((X-(W-1)/2)/max((W-1)/2,1),2)+pow((Y-(H-1)/2)/max((H-1)/2,1),2))";
}

std::string pip_rounded_corner_distance_expr(std::string_view radius) {
  const std::string r(radius);
  // The distance from the pixel to its corner's circle centre, which sits `radius` in from both
  // edges; only used outside the cross-shaped bands.
  return "sqrt(pow(X-if(lt(X," + r + ")," + r + ",W-" + r + "),2)+pow(Y-if(lt(Y," + r + ")," + r + ",H-" + r + "),2))";
}

std::string pip_alpha_expression(std::string_view shape, std::int64_t mask_feather) {
  // Circle: a hard edge at distance 1, or a linear ramp over the feather as a fraction of half the
  // shorter side (floored at 0.001 against dividing by zero). Rounded: the bands within min(W,H)/8
  // of neither pair of edges are opaque, and corners use that radius. Rect: alpha ramps up over
  // the feather from each edge, else 255.
  const std::int64_t feather = larger<std::int64_t>(mask_feather, 0);
  const std::string f = decimal(feather);
  const std::string bands = "(between(X,min(W,H)/8,W-min(W,H)/8)+between(Y,min(W,H)/8,H-min(W,H)/8))";
  if (shape == "circle") {
    const std::string d = pip_circle_distance_expr();
    if (feather > 0) return "255*min(max((1-" + d + ")/max(" + f + "/(min(W,H)/2),0.001),0),1)";
    return "if(lte(" + d + ",1),255,0)";
  }
  if (shape == "rounded") {
    const std::string c = pip_rounded_corner_distance_expr("min(W,H)/8");
    if (feather > 0) return "if(" + bands + ",255,255*min(max((min(W,H)/8-" + c + ")/" + f + ",0),1))";
    return "if(" + bands + ",255,if(lte(" + c + ",min(W,H)/8),255,0))";
  }
  if (feather > 0)
    return "255*min(min(1,max(X/" + f + ",0)),min(max((W-1-X)/" + f + ",0),min(max(Y/" + f + ",0),max((H-1-Y)/" + f +
           ",0))))";
  return "255";
}

std::optional<std::string> pip_border_condition(std::string_view shape, std::int64_t border_width) {
  // Zero or negative widths give none. Circle: the ring between distance 1 and 1 minus width over
  // half the shorter side. Rounded: the edge strips limited to the rounded shape. Rect: the four
  // edge strips.
  const std::int64_t w = larger<std::int64_t>(border_width, 0);
  if (w == 0) return std::nullopt;
  const std::string s = decimal(w);
  const std::string edges = "lte(X," + s + ")+gte(X,W-" + s + ")+lte(Y," + s + ")+gte(Y,H-" + s + ")";
  if (shape == "circle") {
    const std::string d = pip_circle_distance_expr();
    return "(lte(" + d + ",1)*gte(" + d + ",1-(" + s + "/(min(W,H)/2))))";
  }
  if (shape == "rounded") return "((" + pip_alpha_expression("rounded", 0) + ")*(" + edges + "))";
  return "(" + edges + ")";
}

std::optional<std::string> pip_border_drawbox_filter(const Json& payload) {
  // Draws a rectangular border in border_color; the geq that follows in the chain recolours along
  // the shape and cuts alpha to it.
  const std::int64_t w = integer_or(payload, "border_width_px", 0);
  if (w <= 0) return std::nullopt;
  return "drawbox=x=0:y=0:w=iw:h=ih:color=" + ffmpeg_rgba_color(Json(text_or(payload, "border_color", "#FFFFFF"))) +
         ":t=" + decimal(w);
}

std::optional<std::string> pip_visual_geq_filter(const Json& payload) {
  const std::string shape = text_or(payload, "shape", "rect");
  const std::int64_t w = integer_or(payload, "border_width_px", 0);
  const std::int64_t f = integer_or(payload, "mask_feather_px", 0);
  // Needed for a circle or rounded shape, a feather, or a border. Border pixels take the border
  // colour while the rest keep their own, and alpha always comes from the shape mask; for a plain
  // rect without feather that is 255.
  const bool needs_mask = shape == "circle" || shape == "rounded" || f > 0;
  if (!needs_mask && w <= 0) return std::nullopt;
  const std::string alpha = pip_alpha_expression(shape, f);
  const Rgb rgb = hex_rgb(Json(text_or(payload, "border_color", "#FFFFFF")));
  if (const std::optional<std::string> border = pip_border_condition(shape, w)) {
    const auto channel = [&](const char* name, int value) {
      return std::string(name) + "='if(" + *border + "," + std::to_string(value) + "," + name + "(X,Y))'";
    };
    return "geq=" + channel("r", rgb.red) + ":" + channel("g", rgb.green) + ":" + channel("b", rgb.blue) + ":a='" +
           alpha + "'";
  }
  return "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='" + alpha + "'";
}

std::string pip_shadow_edge_alpha_expression(const Json& payload, double opacity) {
  // With blur, the shadow is only an outline max(border, max(2, round(blur/3))) thick, which
  // boxblur later spreads. Example: blur 9 and no border give 3. Since the edge is at least 2,
  // pip_border_condition always yields a value here.
  const std::int64_t blur = larger<std::int64_t>(integer_or(payload, "shadow_blur_px", 0), 0);
  const std::int64_t border = larger<std::int64_t>(integer_or(payload, "border_width_px", 0), 0);
  const std::int64_t edge =
      larger(border, larger<std::int64_t>(2, round_to_int(static_cast<double>(blur) / 3.0)));
  const std::string condition = *pip_border_condition(text_or(payload, "shape", "rect"), edge);
  return "if(" + condition + "," + format_filter_number(clamp(opacity, 0.0, 1.0) * 255.0) + ",0)";
}

std::int64_t pip_shadow_padding(const Json& payload) {
  // max(2·blur, blur + |distance|) leaves room for the blur. Example: blur 10 gives 20 for
  // distance 4 and 25 for distance 15. Without blur there is no padding.
  const std::int64_t blur = larger<std::int64_t>(integer_or(payload, "shadow_blur_px", 0), 0);
  if (blur <= 0) return 0;
  const std::int64_t distance = std::llabs(integer_or(payload, "shadow_distance_px", 0));
  return larger(blur * 2, blur + distance);
}

std::string pip_shadow_filter(const Json& payload) {
  const double opacity = clamp(number_or(payload, "shadow_opacity", 0.0), 0.0, 1.0);
  const std::int64_t blur = larger<std::int64_t>(integer_or(payload, "shadow_blur_px", 0), 0);
  const Rgb rgb = hex_rgb(Json(text_or(payload, "shadow_color", "#000000")));
  std::string chain = "format=rgba";
  // Without blur the shadow is the content's own alpha scaled by the opacity, filled with the
  // shadow colour; with blur it is the outline alpha.
  const std::string alpha =
      blur <= 0 ? "alpha(X,Y)*" + format_g(opacity) : pip_shadow_edge_alpha_expression(payload, opacity);
  chain += ",geq=r='" + std::to_string(rgb.red) + "':g='" + std::to_string(rgb.green) + "':b='" +
           std::to_string(rgb.blue) + "':a='" + alpha + "'";
  const std::int64_t padding = pip_shadow_padding(payload);
  // Transparent padding on every side shifts the picture `padding` pixels in, which the overlay
  // position subtracts back.
  if (padding > 0)
    chain += ",pad=iw+" + decimal(2 * padding) + ":ih+" + decimal(2 * padding) + ":" + decimal(padding) + ":" +
             decimal(padding) + ":color=0x00000000";
  // The blur runs last, after the padding, so it can spread into the transparent margin.
  if (blur > 0) chain += ",boxblur=" + decimal(blur) + ":" + decimal(blur);
  return chain;
}

}  // namespace tavirel_api::final_video

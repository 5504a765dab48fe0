/*
 * Builds the text of the final video's ASS subtitle file. render_final_subtitle_ass writes a fixed
 * header whose play resolution equals the output size, then up to two timed text layers (title and
 * top_subtitle) on layer 1, then one layer-0 Dialogue event per subtitle cue. The cues are the
 * caller's when given and non-empty; otherwise they are built from inputs.script_text over the
 * duration. Each event's override block comes from ass_override, which places the text with \pos
 * and switches between an outline and an opaque box. Subtitle effect entries can rewrite both the
 * override block and the event text.
 */
#include "tavirel_api/final_video/subtitle_ass.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/final_video/loose_values.hpp"
#include "tavirel_api/final_video/subtitle_ass_effects.hpp"
#include "tavirel_api/subtitles/builder.hpp"
#include "tavirel_api/subtitles/files.hpp"

namespace tavirel_api {
namespace {

// Entries 2 and 3 are placeholders that append_header replaces with PlayResX and PlayResY; the
// other empty strings are blank separator lines. Default uses BorderStyle 1 (outline) and
// SubtitleBox uses BorderStyle 3 (opaque box).
constexpr std::array<std::string_view, 12> HEADER_BEFORE_STYLES{
    "[Script Info]",
    "ScriptType: v4.00+",
    "",  // PlayResX
    "",  // PlayResY
    "WrapStyle: 2",
    "ScaledBorderAndShadow: yes",
    "",
    "[V4+ Styles]",
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding",
    "Style: Default,Microsoft YaHei,48,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,1,4,0,5,0,0,"
    "0,1",
    "Style: SubtitleBox,Microsoft YaHei,48,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,3,4,0,5,"
    "0,0,0,1",
    "",
};

void append_line(std::string& document, std::string_view line) {
  document += line;
  document += '\n';
}

void append_header(std::string& document, int width, int height) {
  for (std::size_t i = 0; i < HEADER_BEFORE_STYLES.size(); ++i) {
    // These indices must match the placeholder positions in HEADER_BEFORE_STYLES; reordering the
    // array means moving them.
    if (i == 2) {
      append_line(document, "PlayResX: " + std::to_string(width));
    } else if (i == 3) {
      append_line(document, "PlayResY: " + std::to_string(height));
    } else {
      append_line(document, HEADER_BEFORE_STYLES[i]);
    }
  }
  // No blank line is added here because the array already ends with one before the Events section.
  append_line(document, "[Events]");
  append_line(document, "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text");
}

// Python's max(a, b): b only when it is greater.
double larger(double a, double b) { return b > a ? b : a; }

// ASS alpha is inverted, with 00 meaning opaque and FF meaning transparent. Opacity 1 gives 00,
// opacity 0 gives FF, and 0.5 gives 127.5 plus the epsilon, which rounds to 128, written "80".
// Clamping keeps the value within 0..255, so two hex digits always suffice.
std::string hex_alpha(double opacity) {
  const std::int64_t alpha = round_to_int((1.0 - final_video::clamp(opacity, 0.0, 1.0)) * 255.0 + 0.000001);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02llX", static_cast<unsigned long long>(alpha));
  return buf;
}

}  // namespace

std::string render_final_subtitle_ass(const Json& job_payload, int width, int height, double duration_seconds,
                                      const std::optional<std::vector<SubtitleCue>>& cues) {
  namespace fv = final_video;
  const Json& inputs = job_payload.at("inputs");
  std::string document;
  append_header(document, width, height);
  const Json null_value;
  for (const std::string_view name : {std::string_view("title"), std::string_view("top_subtitle")}) {
    const Json* layer = fv::member(inputs, name);
    const std::optional<std::string> line =
        fv::render_timed_text_layer(name, layer ? *layer : null_value, width, height, duration_seconds);
    if (line && !line->empty()) append_line(document, *line);
  }

  const Json* subtitle_value = fv::member(inputs, "subtitle");
  const Json empty_subtitle = Json::object();
  // A missing or falsy subtitle value counts as an empty object, so subtitles then default to
  // enabled with the default style, layout and position; a truthy value that is not an object
  // throws on the next line.
  const Json& subtitle = subtitle_value && json_truthy(*subtitle_value) ? *subtitle_value : empty_subtitle;
  if (!subtitle.is_object()) throw std::invalid_argument("Subtitle settings are not an object: " + subtitle.dump());
  if (fv::member_truthy(subtitle, "enabled", true)) {
    const fv::SubtitleStyle base =
        fv::scale_subtitle_style(fv::style(fv::member(subtitle, "style") ? subtitle["style"] : null_value), height);
    const fv::SubtitleLayout lay = fv::layout(fv::member(subtitle, "layout") ? subtitle["layout"] : null_value);
    const fv::SubtitlePosition pos =
        fv::position(fv::member(subtitle, "position") ? subtitle["position"] : null_value, 0.5, 0.82);
    std::vector<SubtitleCue> built;
    // shown points either at the caller's cues or at built, so built has to stay alive for the
    // whole loop.
    const std::vector<SubtitleCue>* shown = &built;
    if (cues && !cues->empty()) {
      shown = &*cues;
    } else {
      const Json* script = fv::member(inputs, "script_text");
      built = subtitles::build_subtitle_cues(script ? json_text(*script) : std::string(), duration_seconds);
    }
    // Position fractions scale to the frame size: the default 0.5, 0.82 at 1920x1080 gives (960,
    // 886), since 885.6 rounds up.
    const std::int64_t x = round_to_int(static_cast<double>(width) * pos.x);
    const std::int64_t y = round_to_int(static_cast<double>(height) * pos.y);
    const fv::SubtitleEffectLookup effects(inputs);
    // Events with effects run to about three hundred bytes; one allocation up front.
    document.reserve(document.size() + shown->size() * 384);
    for (const SubtitleCue& cue : *shown) {
      const fv::FittedSubtitleText fitted = fv::fit_subtitle_text(cue.text, base, lay, width);
      // The box style is chosen from the fitted style, not from base, so it agrees with the
      // override block that is built from the same fitted style.
      const std::string_view style_name = fv::subtitle_background_enabled(fitted.style) ? "SubtitleBox" : "Default";
      const Json* effect = effects.entry_for_cue(cue);
      // Alignment 2 anchors the cue's bottom centre at \pos, whereas the timed layers use 5
      // (centre).
      std::string override_block = fv::ass_override(fitted.style, x, y, 2);
      std::string event_text;
      // With an effect, the motion tags are merged into the override using the cue's length, and
      // the effect renderer produces the text; without one, the text is only escaped.
      if (effect) {
        override_block = fv::apply_subtitle_effect_motion(std::move(override_block), fv::text_or(*effect, "motion", "none"),
                                                          effects.style(), cue.end_seconds - cue.start_seconds);
        event_text = fv::render_subtitle_effect_text(fitted.text, static_cast<double>(fitted.style.size_px), *effect,
                                                     effects.style());
      } else {
        event_text = subtitles::escape_ass_text(fitted.text);
      }
      document += "Dialogue: 0,";
      document += subtitles::format_ass_timestamp(cue.start_seconds);
      document += ',';
      document += subtitles::format_ass_timestamp(cue.end_seconds);
      document += ',';
      document += style_name;
      // Name, margins and the Effect field stay empty or zero, because the override block's \pos
      // fixes the placement.
      document += ",,0,0,0,,";
      document += override_block;
      document += event_text;
      document += '\n';
    }
  }
  return document;
}

}  // namespace tavirel_api

namespace tavirel_api::final_video {

std::optional<std::string> render_timed_text_layer(std::string_view name, const Json& layer, int width, int height,
                                                   double duration_seconds) {
  if (!layer.is_object()) return std::nullopt;
  const std::string text = text::trim(text_or(layer, "text", ""));
  if (text.empty()) return std::nullopt;
  // Negative starts and durations clamp to 0. With duration_seconds 30: start 5 and duration 0 end
  // at 30; start 5 and duration 40 end at 30 instead of 45; start 40 ends at 40.1, because the end
  // is never less than 0.1 s after the start.
  const double start = larger(number_or(layer, "start_seconds", 0.0), 0.0);
  const double display = larger(number_or(layer, "duration_seconds", 0.0), 0.0);
  double end = display == 0.0 ? duration_seconds : start + display;
  end = larger(duration_seconds < end ? duration_seconds : end, start + 0.1);
  const Json null_value;
  const Json* position_value = member(layer, "position");
  // When no position is given, the title sits at 18% of the height and other layers at 28%.
  const SubtitlePosition pos = position(position_value ? *position_value : null_value, 0.5, name == "title" ? 0.18 : 0.28);
  const Json* style_value = member(layer, "style");
  const SubtitleStyle layer_style = scale_subtitle_style(style(style_value ? *style_value : null_value), height);
  const std::int64_t x = round_to_int(static_cast<double>(width) * pos.x);
  const std::int64_t y = round_to_int(static_cast<double>(height) * pos.y);
  // Layer 1 draws these lines above the cue events on layer 0.
  return "Dialogue: 1," + subtitles::format_ass_timestamp(start) + "," + subtitles::format_ass_timestamp(end) +
         ",Default,,0,0,0,," + ass_override(layer_style, x, y, 5) + subtitles::escape_ass_text(text);
}

// With a box, the border colour becomes the background colour, \bord becomes the padding
// (negatives clamped to 0) so the BorderStyle 3 box grows by that amount, and \3a sets the box's
// alpha; otherwise the outline colour and width apply.
std::string ass_override(const SubtitleStyle& value, std::int64_t x, std::int64_t y, int alignment) {
  const bool box = subtitle_background_enabled(value);
  const std::string border_color = box ? value.background_color : value.outline_color;
  const double border_width =
      box ? static_cast<double>(value.background_padding_px > 0 ? value.background_padding_px : 0)
          : value.outline_width_px;
  std::string block = "{\\an" + std::to_string(alignment) + "\\fn" + escape_ass_tag_value(value.font) + "\\fs" +
                      std::to_string(value.size_px) + "\\c" + ass_color(value.color) + "\\3c" +
                      ass_color(border_color) + "\\bord" + format_g(border_width) + "\\alpha&H" +
                      hex_alpha(value.opacity) + "&";
  if (box) block += "\\3a&H" + hex_alpha(value.background_opacity) + "&";
  block += "\\pos(" + std::to_string(x) + "," + std::to_string(y) + ")}";
  return block;
}

// Backslashes and braces are dropped because they would start a tag or close the override block
// inside the font name; every other character passes unchanged.
std::string escape_ass_tag_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value)
    if (c != '\\' && c != '{' && c != '}') out += c;
  return out;
}

}  // namespace tavirel_api::final_video

/*
 * Turns loose subtitle settings into whole style, layout and position values with defaults and
 * bounds. It scales sizes to the video height, fits a font size and wraps text into lines.
 * fit_subtitle_text picks the size and passes the resulting units per line to wrap_subtitle_text,
 * which then moves stray particles back with smooth_subtitle_line_breaks. The one-line tests read
 * the job's inputs through one_line_candidate_layout, which first asks uses_ai_subtitle_template,
 * so a framework template makes both tests false.
 */
#include "tavirel_api/final_video/subtitle_style.hpp"

#include <cmath>
#include <exception>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/final_video/loose_values.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"
#include "tavirel_api/subtitles/text_splitting.hpp"

namespace tavirel_api::final_video {
namespace {

// A function-local static, so object_or_empty can hand back a reference that outlives the call.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

const Json& object_or_empty(const Json& value) { return value.is_object() ? value : empty_object(); }

// Python's max(a, b): b only when it is greater.
template <class T>
T larger(T a, T b) {
  return b > a ? b : a;
}

bool in_set(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

std::u32string trim_right(std::u32string_view s) {
  std::size_t end = s.size();
  while (end > 0 && text::is_space(s[end - 1])) --end;
  return std::u32string(s.substr(0, end));
}

std::u32string trim_left(std::u32string_view s) {
  std::size_t start = 0;
  while (start < s.size() && text::is_space(s[start])) ++start;
  return std::u32string(s.substr(start));
}

// The layout read from the `subtitle` entry of a job's inputs; none when subtitles are off or
// an effect-library template drives them.
std::optional<SubtitleLayout> one_line_candidate_layout(const Json& inputs) {
  // A missing or non-object subtitle entry gives no layout. So does "enabled" being falsy, though
  // an absent "enabled" counts as on.
  if (uses_ai_subtitle_template(inputs)) return std::nullopt;
  const Json* subtitle = member(inputs, "subtitle");
  if (!subtitle || !subtitle->is_object() || !member_truthy(*subtitle, "enabled", true)) return std::nullopt;
  const Json* layout_value = member(*subtitle, "layout");
  return layout(layout_value ? *layout_value : Json());
}

}  // namespace

SubtitleStyle style(const Json& value) {
  const Json& settings = object_or_empty(value);
  SubtitleStyle result;
  result.font = text_or(settings, "font", "Microsoft YaHei");
  result.font_source = text::trim(text_or(settings, "font_source", ""));
  result.size_px = integer_or(settings, "size_px", 48);
  result.color = text_or(settings, "color", "#FFFFFF");
  result.outline_color = text_or(settings, "outline_color", "#000000");
  result.outline_width_px = number_unless_null(settings, "outline_width_px", 4.0);
  result.opacity = number_unless_null(settings, "opacity", 1.0);
  result.background_enabled = member_truthy(settings, "background_enabled");
  result.background_color = text_or(settings, "background_color", "#000000");
  result.background_opacity = number_unless_null(settings, "background_opacity", 0.0);
  result.background_padding_px = integer_unless_null(settings, "background_padding_px", 8);
  return result;
}

SubtitleLayout layout(const Json& value) {
  const Json& settings = object_or_empty(value);
  SubtitleLayout result;
  // An out-of-range ratio is pulled into range; for example, 0.3 becomes 0.5.
  result.safe_width_ratio = clamp(number_or(settings, "safe_width_ratio", 0.88), 0.5, 1.0);
  // Clamped first, so the cut toward zero is always defined.
  result.max_lines = static_cast<int>(std::trunc(clamp(number_or(settings, "max_lines", 1.0), 1.0, 4.0)));
  result.auto_scale = member_truthy(settings, "auto_scale");
  result.min_font_scale = clamp(number_or(settings, "min_font_scale", 0.75), 0.5, 1.0);
  return result;
}

SubtitlePosition position(const Json& value, double default_x, double default_y) {
  if (!value.is_object()) return {default_x, default_y};
  const auto coordinate = [&](std::string_view key, double fallback) {
    const Json* entry = member(value, key);
    // A missing key takes its default, and both paths are clamped, so an x of 1.4 becomes 1.0.
    return clamp(entry ? number_of(*entry, key) : fallback, 0.0, 1.0);
  };
  return {coordinate("x", default_x), coordinate("y", default_y)};
}

double subtitle_style_scale(int height) {
  // For example, a height of 1080 gives 0.5625.
  if (height <= 0) return 1.0;
  return static_cast<double>(height) / static_cast<double>(SUBTITLE_DESIGN_BASE_HEIGHT);
}

SubtitleStyle scale_subtitle_style(const SubtitleStyle& source, int height) {
  const double scale = subtitle_style_scale(height);
  // An exact 1.0, from a height of 1920 or of 0 or less, returns the style untouched.
  if (scale == 1.0) return source;
  SubtitleStyle scaled = source;
  // The font keeps at least 1 pixel, and outline and padding never go negative. For example, at
  // 1080 a size of 48 becomes 27 and an outline of 4 becomes 2.25.
  scaled.size_px = larger<std::int64_t>(1, round_to_int(static_cast<double>(source.size_px) * scale));
  scaled.outline_width_px = larger(0.0, round_to(source.outline_width_px * scale, 2));
  scaled.background_padding_px =
      larger<std::int64_t>(0, round_to_int(static_cast<double>(source.background_padding_px) * scale));
  return scaled;
}

bool subtitle_background_enabled(const SubtitleStyle& value) {
  // Clamping means a zero or negative opacity hides the box even when it is enabled.
  return value.background_enabled && clamp(value.background_opacity, 0.0, 1.0) > 0.0;
}

bool is_trailing_punctuation(char32_t c) { return in_set(TRAILING_PUNCTUATION, c); }

FittedSubtitleText fit_subtitle_text(std::string_view text, const SubtitleStyle& source, const SubtitleLayout& lay,
                                     int width) {
  const std::int64_t font_size = source.size_px;
  // For example, a width of 1080 with ratio 0.88 gives a safe width of 950.4 pixels.
  const double safe_width = larger(static_cast<double>(width) * lay.safe_width_ratio, 1.0);
  const int max_lines = lay.max_lines;
  // At least 1, so empty text still gives a positive number of units per line.
  const double total_units = larger(subtitles::text_units(text), 1.0);
  std::int64_t fitted = font_size;
  if (lay.auto_scale) {
    const std::int64_t minimum =
        larger<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(static_cast<double>(font_size) * lay.min_font_scale)));
    const double per_line = larger(total_units / max_lines, 1.0);
    const std::int64_t by_width = static_cast<std::int64_t>(std::trunc(safe_width / per_line));
    // Continuing the example, with 20 units on one line: per_line is 20, so by_width is
    // trunc(47.52) = 47. With size 48 and min scale 0.75, the minimum is 36, so the fitted size is
    // 47.
    fitted = larger(by_width < font_size ? by_width : font_size, minimum);
  }
  FittedSubtitleText result{source, {}};
  result.style.size_px = fitted;
  // The safe width divided by the font size gives the number of text units a line holds; for
  // example, 950.4 / 47 ≈ 20.2.
  result.text = wrap_subtitle_text(text, safe_width / static_cast<double>(fitted), max_lines);
  return result;
}

std::string wrap_subtitle_text(std::string_view value, double line_units, int max_lines) {
  const std::u32string normalized =
      text::decode_utf8(subtitles::strip_subtitle_display_punctuation(subtitles::normalize_display_text(value)));
  if (normalized.empty()) return {};
  // With one line allowed, nothing is wrapped and line_units is ignored; only line-end punctuation
  // is stripped.
  if (max_lines <= 1) return subtitles::strip_subtitle_line_end_punctuation(text::encode_utf8(normalized));

  std::vector<std::u32string> lines;
  std::u32string current;
  double current_units = 0.0;
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    const char32_t c = normalized[i];
    const double units = subtitles::char_units(c);
    // Breaks are only allowed while fewer than max_lines - 1 lines are done, so the last line
    // takes all the rest.
    const bool more = static_cast<int>(lines.size()) < max_lines - 1;
    // A break comes before a character that would overflow, except trailing punctuation, which
    // stays on its line even past the limit. With line_units 3 and one-unit characters, "ABCD"
    // becomes "ABC" and "D".
    if (!current.empty() && more && current_units + units > line_units && !is_trailing_punctuation(c)) {
      lines.push_back(current);
      current.assign(1, c);
      current_units = units;
      continue;
    }
    current += c;
    current_units += units;
    const bool has_next = i + 1 < normalized.size();
    // A punctuation mark that fills the line ends it, but only when more characters follow, so no
    // empty last line is made.
    if (more && current_units >= line_units && is_trailing_punctuation(c) && has_next) {
      lines.push_back(current);
      current.clear();
      current_units = 0.0;
    }
  }
  if (!current.empty()) lines.push_back(current);
  // Keeps the count at max_lines.
  if (static_cast<int>(lines.size()) > max_lines) lines.resize(static_cast<std::size_t>(max_lines));
  lines = smooth_subtitle_line_breaks(std::move(lines));
  std::u32string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += U'\n';
    joined += lines[i];
  }
  // End punctuation is stripped once, over the joined text.
  return subtitles::strip_subtitle_line_end_punctuation(text::encode_utf8(joined));
}

// Only the first character of each line is moved, going front to back. For example, ["我们去", "吧走"]
// becomes ["我们去吧", "走"]. A line emptied this way stays as an empty line.
std::vector<std::u32string> smooth_subtitle_line_breaks(std::vector<std::u32string> lines) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty() || !in_set(UNFRIENDLY_LINE_STARTS, lines[i].front()) || lines[i - 1].empty()) continue;
    const char32_t particle = lines[i].front();
    lines[i - 1] = trim_right(lines[i - 1]) + particle;
    lines[i] = trim_left(std::u32string_view(lines[i]).substr(1));
  }
  return lines;
}

// An "ai_" prefix counts without a look-up. Otherwise the contract decides, and a look-up that
// throws counts as no framework.
bool uses_ai_subtitle_template(const Json& inputs) {
  const Json* effects = member(inputs, "subtitle_effects");
  if (!effects || !effects->is_object() || !member_truthy(*effects, "enabled")) return false;
  const std::string template_id = text::trim(text_or(*effects, "template_id", ""));
  if (template_id.empty()) return false;
  if (template_id.starts_with("ai_")) return true;
  try {
    const Json contract = subtitle_templates::canvas_subtitle_template_contract(template_id);
    return text_or(contract, "architecture", "") == "effect_library_template_framework";
  } catch (const std::exception&) {
    return false;
  }
}

bool uses_one_line_subtitle_layout(const Json& inputs) {
  const std::optional<SubtitleLayout> lay = one_line_candidate_layout(inputs);
  return lay && lay->max_lines <= 1;
}

bool uses_fixed_one_line_subtitle_layout(const Json& inputs) {
  const std::optional<SubtitleLayout> lay = one_line_candidate_layout(inputs);
  // A one-line layout with auto-scaling passes the previous test but not this one.
  return lay && lay->max_lines <= 1 && !lay->auto_scale;
}

// The input is trimmed and all leading "#" marks are removed. The colour pairs are reversed and
// upper-cased, so "#ff8800" becomes "&H0088FF&".
std::string ass_color(std::string_view value) {
  std::u32string digits(text::trim(text::decode_utf8(value)));
  std::size_t hashes = 0;
  while (hashes < digits.size() && digits[hashes] == U'#') ++hashes;
  digits.erase(0, hashes);
  if (digits.size() != 6) digits = U"FFFFFF";
  const std::u32string reordered = digits.substr(4, 2) + digits.substr(2, 2) + digits.substr(0, 2);
  return "&H" + text::upper(text::encode_utf8(reordered)) + "&";
}

}  // namespace tavirel_api::final_video

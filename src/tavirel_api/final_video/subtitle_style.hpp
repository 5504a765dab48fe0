#pragma once
// The final video's subtitle settings made whole (style, layout, position), sizes scaled from
// the 1920-pixel design height, the text fitted and wrapped into lines measured in text units,
// the tests that tell a one-line layout, and the ASS forms of colours and texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

// The video height for which style sizes are given.
inline constexpr int SUBTITLE_DESIGN_BASE_HEIGHT = 1920;

// Particles a wrapped line or a cut piece must not open with.
inline constexpr std::u32string_view UNFRIENDLY_LINE_STARTS = U"的了着过吗吧呢啊呀嘛么啦";

}  // namespace tavirel_api

namespace tavirel_api::final_video {

// Marks the wrapping never moves to the start of a new line.
inline constexpr std::u32string_view TRAILING_PUNCTUATION = U"，。！？、；：,.!?;:";

struct SubtitleStyle {
  std::string font = "Microsoft YaHei";
  std::string font_source;
  std::int64_t size_px = 48;
  std::string color = "#FFFFFF";
  std::string outline_color = "#000000";
  double outline_width_px = 4.0;
  double opacity = 1.0;
  bool background_enabled = false;
  std::string background_color = "#000000";
  double background_opacity = 0.0;
  std::int64_t background_padding_px = 8;
  bool operator==(const SubtitleStyle&) const = default;
};

struct SubtitleLayout {
  double safe_width_ratio = 0.88;  // share of the video width a line may use, 0.5..1.0
  int max_lines = 1;               // 1..4
  bool auto_scale = false;
  double min_font_scale = 0.75;    // 0.5..1.0
  bool operator==(const SubtitleLayout&) const = default;
};

// An anchor as shares of the video width and height.
struct SubtitlePosition {
  double x = 0.5;
  double y = 0.5;
  bool operator==(const SubtitlePosition&) const = default;
};

// Each reads a settings object with defaults and bounds; anything but an object counts as empty.
// A value that does not convert throws std::invalid_argument.
SubtitleStyle style(const Json& value);
SubtitleLayout layout(const Json& value);
// Not an object: the defaults, unclamped. A present null coordinate throws.
SubtitlePosition position(const Json& value, double default_x, double default_y);

// height / 1920, or 1.0 for a height of 0 or less.
double subtitle_style_scale(int height);
// Font size, outline width and box padding scaled to `height`.
SubtitleStyle scale_subtitle_style(const SubtitleStyle& style, int height);
// A box is drawn when asked for with an opacity above 0.
bool subtitle_background_enabled(const SubtitleStyle& style);

bool is_trailing_punctuation(char32_t c);

struct FittedSubtitleText {
  SubtitleStyle style;  // the style with the fitted size
  std::string text;     // lines joined with line feeds
};

// Picks the font size (only with auto-scaling, never above the style size nor below its
// minimum share) and wraps the text into at most max_lines lines of the safe width.
FittedSubtitleText fit_subtitle_text(std::string_view text, const SubtitleStyle& style, const SubtitleLayout& layout,
                                     int width);
// The text without display punctuation, white space collapsed, broken into lines of at most
// `line_units` (the last line takes whatever is left), particles moved back a line.
std::string wrap_subtitle_text(std::string_view text, double line_units, int max_lines);
std::vector<std::u32string> smooth_subtitle_line_breaks(std::vector<std::u32string> lines);

// Read from a final-video job's inputs: whether an effect-library template drives the
// subtitles, whether they show one line at a time, and one line without font scaling.
bool uses_ai_subtitle_template(const Json& inputs);
bool uses_one_line_subtitle_layout(const Json& inputs);
bool uses_fixed_one_line_subtitle_layout(const Json& inputs);

// "#RRGGBB" as "&HBBGGRR&"; anything but six characters after the "#" gives white.
std::string ass_color(std::string_view value);

}  // namespace tavirel_api::final_video

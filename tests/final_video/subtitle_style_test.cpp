// Subtitle settings made whole, scaled to the video height, and cue texts fitted and wrapped.
#include <gtest/gtest.h>

#include "tavirel_api/final_video/subtitle_style.hpp"

namespace {

namespace fv = tavirel_api::final_video;
using tavirel_api::Json;

TEST(FinalSubtitleStyle, MissingAndLooseSettingsTakeTheirDefaults) {
  // A null or non-object setting gives exactly the default style.
  const fv::SubtitleStyle defaults = fv::style(nullptr);
  EXPECT_EQ(defaults, fv::SubtitleStyle{});
  EXPECT_EQ(fv::style("not a mapping"), fv::SubtitleStyle{});
  EXPECT_EQ(defaults.font, "Microsoft YaHei");
  EXPECT_EQ(defaults.size_px, 48);

  // Zero counts as missing for the size, but not for widths and opacities (only null does).
  const fv::SubtitleStyle zeros =
      fv::style({{"size_px", 0}, {"outline_width_px", 0}, {"opacity", 0}, {"background_padding_px", nullptr},
                 {"background_enabled", "false"}, {"font_source", "  C:/f.ttf "}, {"color", 12}});
  // A size of 0 falls back to 48, but outline 0 and opacity 0 are kept. A null padding falls back
  // to 8.
  EXPECT_EQ(zeros.size_px, 48);
  EXPECT_EQ(zeros.outline_width_px, 0.0);
  EXPECT_EQ(zeros.opacity, 0.0);
  EXPECT_EQ(zeros.background_padding_px, 8);
  // The string "false" still enables the background. The font source is trimmed, and a numeric
  // colour becomes its text.
  EXPECT_TRUE(zeros.background_enabled);  // the text "false" is set
  EXPECT_EQ(zeros.font_source, "C:/f.ttf");
  EXPECT_EQ(zeros.color, "12");

  // Sizes that are not numbers, or strings holding fractions, throw. A numeric 40.9 is truncated
  // to 40.
  EXPECT_THROW(fv::style({{"size_px", "big"}}), std::invalid_argument);
  EXPECT_THROW(fv::style({{"size_px", "48.5"}}), std::invalid_argument);
  EXPECT_EQ(fv::style({{"size_px", 40.9}}).size_px, 40);
}

TEST(FinalSubtitleStyle, LayoutAndPositionAreClamped) {
  // max_lines is truncated and then clamped to 1 to 4. safe_width_ratio is capped at 1, and
  // min_font_scale is raised to at least 0.5.
  EXPECT_EQ(fv::layout(Json{{"max_lines", 2.7}}).max_lines, 2);
  EXPECT_EQ(fv::layout(Json{{"max_lines", 0}}).max_lines, 1);
  EXPECT_EQ(fv::layout(Json{{"max_lines", 9}}).max_lines, 4);
  EXPECT_EQ(fv::layout(Json{{"safe_width_ratio", 2}}).safe_width_ratio, 1.0);
  EXPECT_EQ(fv::layout(Json{{"min_font_scale", 0.1}}).min_font_scale, 0.5);
  EXPECT_EQ(fv::layout(nullptr), fv::SubtitleLayout{});

  EXPECT_EQ(fv::position("text", 0.5, 0.82), (fv::SubtitlePosition{0.5, 0.82}));
  // A non-object setting returns the given defaults unclamped. Object values are clamped to 0 to
  // 1, and numeric strings are parsed.
  EXPECT_EQ(fv::position("text", 7.0, -1.0), (fv::SubtitlePosition{7.0, -1.0}));  // defaults are not clamped
  EXPECT_EQ(fv::position(Json{{"x", 2}, {"y", -1}}, 0.5, 0.5), (fv::SubtitlePosition{1.0, 0.0}));
  EXPECT_EQ(fv::position(Json{{"y", "0.25"}}, 0.4, 0.5), (fv::SubtitlePosition{0.4, 0.25}));
  // An explicit null coordinate throws instead of using the default.
  EXPECT_THROW(fv::position(Json{{"x", nullptr}}, 0.5, 0.5), std::invalid_argument);
}

TEST(FinalSubtitleStyle, ScalingFollowsTheVideoHeight) {
  const fv::SubtitleStyle base = fv::style(nullptr);
  // The scale is height / 1920. For 1280 that is 2/3: 48 → 32, 4 → 2.67 and padding 8 → 5.33 → 5.
  const fv::SubtitleStyle at720p = fv::scale_subtitle_style(base, 1280);
  EXPECT_EQ(at720p.size_px, 32);
  EXPECT_EQ(at720p.outline_width_px, 2.67);
  EXPECT_EQ(at720p.background_padding_px, 5);
  const fv::SubtitleStyle at1080 = fv::scale_subtitle_style(base, 1080);
  // For 1080 the scale is 0.5625: 48 → 27 and 4 → 2.25.
  EXPECT_EQ(at1080.size_px, 27);
  EXPECT_EQ(at1080.outline_width_px, 2.25);
  EXPECT_EQ(at1080.background_padding_px, 4);  // 4.5 goes to the even 4
  EXPECT_EQ(fv::scale_subtitle_style(base, 1920), base);
  // A height of zero or less leaves the scale at 1.
  EXPECT_EQ(fv::subtitle_style_scale(0), 1.0);
  EXPECT_EQ(fv::subtitle_style_scale(-5), 1.0);
  // A scaled size never drops below 1 (1 × 100 / 1920 would round to 0).
  EXPECT_EQ(fv::scale_subtitle_style(fv::style({{"size_px", 1}}), 100).size_px, 1);
}

TEST(FinalSubtitleStyle, BoxNeedsAnOpacityAboveZero) {
  // The default background opacity alone gives no box. An opacity without background_enabled gives
  // none either.
  EXPECT_FALSE(fv::subtitle_background_enabled(fv::style({{"background_enabled", true}})));
  EXPECT_FALSE(fv::subtitle_background_enabled(
      fv::style({{"background_enabled", true}, {"background_opacity", 0}})));
  EXPECT_TRUE(fv::subtitle_background_enabled(
      fv::style({{"background_enabled", true}, {"background_opacity", 0.6}})));
  EXPECT_FALSE(fv::subtitle_background_enabled(fv::style({{"background_opacity", 0.6}})));
}

TEST(FinalSubtitleStyle, FittingPicksOneSizeAndWrapsTheRest) {
  // Each CJK character here is three UTF-8 bytes, which the lambda below relies on when it divides
  // by 3.
  std::string cjk50, cjk60;
  for (int i = 0; i < 50; ++i) cjk50 += "字";
  for (int i = 0; i < 60; ++i) cjk60 += "字";
  const fv::SubtitleStyle base = fv::style(nullptr);
  const fv::SubtitleLayout two_scaled = fv::layout(Json{{"max_lines", 2}, {"auto_scale", true}});
  const auto lengths = [](const std::string& text) {
    std::vector<std::size_t> sizes;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find('\n', start);
      sizes.push_back((end == std::string::npos ? text.size() : end) - start);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    for (auto& size : sizes) size /= 3;  // three bytes per character here
    return sizes;
  };
  // With auto_scale, 50 characters at width 1080 shrink to 38 px and split evenly, 25 and 25.
  const fv::FittedSubtitleText a = fv::fit_subtitle_text(cjk50, base, two_scaled, 1080);
  EXPECT_EQ(a.style.size_px, 38);
  EXPECT_EQ(lengths(a.text), (std::vector<std::size_t>{25, 25}));
  // Sixty characters need 36 px and split 26 and 34.
  const fv::FittedSubtitleText b = fv::fit_subtitle_text(cjk60, base, two_scaled, 1080);
  EXPECT_EQ(b.style.size_px, 36);
  EXPECT_EQ(lengths(b.text), (std::vector<std::size_t>{26, 34}));
  // Without auto_scale the size stays 48 and the same text splits 19 and 31.
  const fv::FittedSubtitleText c = fv::fit_subtitle_text(cjk50, base, fv::layout(Json{{"max_lines", 2}}), 1080);
  EXPECT_EQ(c.style.size_px, 48);
  EXPECT_EQ(lengths(c.text), (std::vector<std::size_t>{19, 31}));
  // Text that already fits keeps the base size.
  EXPECT_EQ(fv::fit_subtitle_text("短", base, two_scaled, 1080).style.size_px, 48);
}

TEST(FinalSubtitleStyle, WrappingCases) {
  // Each case gives text, line width in units and a line limit, with the exact output. A
  // full-width comma at a break is dropped. Text of only punctuation or spaces gives an empty
  // string. Runs of spaces collapse to one, and the comma inside the one-line case is removed.
  const std::vector<std::tuple<std::string, double, int, std::string>> cases{
      {"今天天气很好我们一起去公园散步吧", 6, 2, "今天天气很好\n我们一起去公园散步吧"},
      {"今天天气很好，我们一起去公园散步吧", 6, 3, "今天天气很好\n我们一起去公\n园散步吧"},
      {"我们今天去了公园", 5, 3, "我们今天去了\n公园"},
      {"abcde.f", 2.75, 3, "abcde.\nf"},
      {"我的好", 1.0, 3, "我的\n\n好"},
      {"a..b", 1.0, 3, "a.\n.\nb"},
      {"，。！", 4, 2, ""},
      {"  \n ", 4, 2, ""},
      {"  很长  的，一行  ", 1, 1, "很长 的一行"},
  };
  for (const auto& [text, units, lines, expected] : cases)
    EXPECT_EQ(fv::wrap_subtitle_text(text, units, lines), expected) << text;
}

TEST(FinalSubtitleStyle, OneLineLayoutTests) {
  const Json plain{{"subtitle", Json::object()}};
  // Plain subtitles use one fixed line. auto_scale keeps one line but not a fixed one, and
  // max_lines 2, disabled subtitles or no subtitle key give neither.
  EXPECT_TRUE(fv::uses_one_line_subtitle_layout(plain));
  EXPECT_TRUE(fv::uses_fixed_one_line_subtitle_layout(plain));
  const Json scaled{{"subtitle", {{"layout", {{"auto_scale", true}}}}}};
  EXPECT_TRUE(fv::uses_one_line_subtitle_layout(scaled));
  EXPECT_FALSE(fv::uses_fixed_one_line_subtitle_layout(scaled));
  EXPECT_FALSE(fv::uses_one_line_subtitle_layout(Json{{"subtitle", {{"layout", {{"max_lines", 2}}}}}}));
  EXPECT_FALSE(fv::uses_one_line_subtitle_layout(Json{{"subtitle", {{"enabled", false}}}}));
  EXPECT_FALSE(fv::uses_one_line_subtitle_layout(Json::object()));

  const Json ai{{"subtitle", Json::object()},
                {"subtitle_effects", {{"enabled", true}, {"template_id", " ai_stage "}}}};
  // The template id is trimmed before checking, and an AI template turns the one-line layout off.
  EXPECT_TRUE(fv::uses_ai_subtitle_template(ai));
  EXPECT_FALSE(fv::uses_one_line_subtitle_layout(ai));
  const Json off{{"subtitle", Json::object()}, {"subtitle_effects", {{"enabled", false}, {"template_id", "ai_x"}}}};
  // With effects disabled an AI-like id does not count, so the one-line layout holds.
  EXPECT_FALSE(fv::uses_ai_subtitle_template(off));
  EXPECT_TRUE(fv::uses_one_line_subtitle_layout(off));
}

TEST(FinalSubtitleStyle, AssColoursAndTexts) {
  // RGB hex is written in ASS byte order, reversed: #ff8800 → 0088FF.
  EXPECT_EQ(fv::ass_color("#ff8800"), "&H0088FF&");
  // Three-digit and eight-digit values fall back to white. Surrounding spaces are trimmed, and
  // repeated leading # are accepted.
  EXPECT_EQ(fv::ass_color("abc"), "&HFFFFFF&");
  EXPECT_EQ(fv::ass_color("#12345678"), "&HFFFFFF&");
  EXPECT_EQ(fv::ass_color(" #112233 "), "&H332211&");
  EXPECT_EQ(fv::ass_color("##a1b2c3"), "&HC3B2A1&");
}

}  // namespace

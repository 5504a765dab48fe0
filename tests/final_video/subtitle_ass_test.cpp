// The final video's ASS document and the effect tags burned into it.
#include <gtest/gtest.h>

#include "tavirel_api/final_video/subtitle_ass.hpp"
#include "tavirel_api/final_video/subtitle_ass_effects.hpp"

namespace {

namespace fv = tavirel_api::final_video;
using tavirel_api::Json;
using tavirel_api::render_final_subtitle_ass;
using tavirel_api::SubtitleCue;
using Cues = std::vector<SubtitleCue>;

// Builds a cue from index, start, end and text, with the last field left empty (nullopt).
SubtitleCue cue(int index, double start, double end, std::string text) {
  return {index, start, end, std::move(text), std::nullopt};
}

// The exact header for a 1080x1920 document, with PlayRes echoing the requested size. The two
// styles differ only in BorderStyle, 1 for Default and 3 for SubtitleBox. The header ends after
// the Events format line, so a document with nothing to show equals it exactly.
const std::string HEADER_1080 =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1080\n"
    "PlayResY: 1920\n"
    "WrapStyle: 2\n"
    "ScaledBorderAndShadow: yes\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,Microsoft YaHei,48,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,1,4,0,5,0,0,0,1\n"
    "Style: SubtitleBox,Microsoft YaHei,48,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,3,4,0,5,0,0,0,"
    "1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// Wraps inputs in a minimal job payload.
Json payload(Json inputs) { return Json{{"job_id", "final-1"}, {"inputs", std::move(inputs)}}; }

TEST(FinalAssDocument, DisabledSubtitlesLeaveTheHeaderAndTimedLayers) {
  // Disabled subtitles leave only the header, whatever the duration.
  EXPECT_EQ(render_final_subtitle_ass(payload({{"subtitle", {{"enabled", false}}}}), 1080, 1920, 10.0), HEADER_1080);
  // The title text is trimmed and shown on layer 1 from 0 to the video duration, centred with \an5
  // at x = 1080 / 2 = 540.
  const std::string titled = render_final_subtitle_ass(
      payload({{"subtitle", {{"enabled", false}}}, {"title", {{"text", " 标题 "}}}}), 1080, 1920, 10.0);
  EXPECT_EQ(titled, HEADER_1080 +
                        "Dialogue: 1,0:00:00.00,0:00:10.00,Default,,0,0,0,,{\\an5\\fnMicrosoft YaHei\\fs48\\c&HFFFFFF&"
                        "\\3c&H000000&\\bord4\\alpha&H00&\\pos(540,346)}标题\n");
  // A payload with no inputs throws, and a non-object subtitle setting throws
  // std::invalid_argument.
  EXPECT_THROW(render_final_subtitle_ass(Json{{"job_id", "x"}}, 1080, 1920, 10.0), std::exception);
  EXPECT_THROW(render_final_subtitle_ass(payload({{"subtitle", "on"}}), 1080, 1920, 10.0), std::invalid_argument);
}

TEST(FinalAssDocument, CueLinesCarryTheOverrideBlockOfTheirStyle) {
  const std::string doc =
      render_final_subtitle_ass(payload({{"subtitle", Json::object()}}), 1080, 1920, 10.0,
                                Cues{cue(1, 1.005, 3723.456, "你好{x}\\")});
  // Start 1.005 becomes 0:00:01.00. End 3723.456 is 1 h 2 min 3.456 s and becomes 1:02:03.46.
  // Braces in the text are escaped as \{ and \}, and a backslash as \\. The y value 1574 is 0.82 ×
  // 1920 rounded.
  EXPECT_EQ(doc, HEADER_1080 +
                     "Dialogue: 0,0:00:01.00,1:02:03.46,Default,,0,0,0,,{\\an2\\fnMicrosoft YaHei\\fs48\\c&HFFFFFF&"
                     "\\3c&H000000&\\bord4\\alpha&H00&\\pos(540,1574)}你好\\{x\\}\\\\\n");
  const std::string small =
      render_final_subtitle_ass(payload({{"subtitle", Json::object()}}), 720, 1280, 10.0, Cues{cue(1, 0, 1, "好")});
  // At 720x1280 the sizes scale by 1280 / 1920: the font 48 → 32 and the outline 4 → 2.67. The
  // position is (360, 1050), with 1050 being 0.82 × 1280 rounded.
  EXPECT_NE(small.find(",Default,,0,0,0,,{\\an2\\fnMicrosoft YaHei\\fs32\\c&HFFFFFF&\\3c&H000000&\\bord2.67\\alpha&H00&"
                       "\\pos(360,1050)}好\n"),
            std::string::npos)
      << small;
  const std::string boxed = render_final_subtitle_ass(
      payload({{"subtitle",
                {{"style",
                  {{"background_enabled", true}, {"background_opacity", 0.6}, {"background_color", "#112233"},
                   {"opacity", 0.5}}}}}}),
      1080, 1920, 10.0, Cues{cue(1, 0, 1, "好")});
  // A visible box switches to the SubtitleBox style. The outline colour is #112233 with its bytes
  // reversed, and the border becomes the padding of 8. Alpha is round((1 − opacity) × 255) in hex:
  // opacity 0.5 → 128 → 80, and background opacity 0.6 → 102 → 66.
  EXPECT_NE(boxed.find(",SubtitleBox,,0,0,0,,{\\an2\\fnMicrosoft YaHei\\fs48\\c&HFFFFFF&\\3c&H332211&\\bord8\\alpha&H80&"
                       "\\3a&H66&\\pos(540,1574)}好\n"),
            std::string::npos)
      << boxed;
  const std::string unboxed = render_final_subtitle_ass(
      payload({{"subtitle", {{"style", {{"background_enabled", true}, {"background_opacity", 0}}}}}}), 1080, 1920,
      10.0, Cues{cue(1, 0, 1, "好")});
  EXPECT_NE(unboxed.find(",Default,,0,0,0,,{\\an2"), std::string::npos);
  // A background opacity of 0 means no box, so the Default style is used and no \3a tag appears.
  EXPECT_EQ(unboxed.find("\\3a"), std::string::npos);
}

TEST(FinalAssDocument, NoCuesMeansTheScriptsCuesAndWrappedTextBreaksWithN) {
  // An empty cue list falls back to script_text as a single line spanning the whole 8 s. max_lines
  // 2 lets it wrap.
  const std::string doc = render_final_subtitle_ass(
      payload({{"subtitle", {{"layout", {{"max_lines", 2}}}}}, {"script_text", "今天天气很好我们一起去公园散步吧今天天气很好"}}),
      1080, 1920, 8.0, Cues{});
  EXPECT_NE(doc.find("Dialogue: 0,0:00:00.00,0:00:08.00,Default"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\\N"), std::string::npos);
}

TEST(FinalAssDocument, TimedTextLayers) {
  const auto line = [](const Json& layer, const char* name = "title") {
    return fv::render_timed_text_layer(name, layer, 1080, 1920, 10.0);
  };
  // A layer that is not an object, or whose text is blank, yields no line.
  EXPECT_EQ(line("标题"), std::nullopt);
  EXPECT_EQ(line(Json{{"text", "   "}}), std::nullopt);
  // A start of 12 s, past the 10 s video, still gives a line, ending 0.1 s after the start.
  EXPECT_EQ(line(Json{{"text", "x"}, {"start_seconds", 12}})->substr(0, 34), "Dialogue: 1,0:00:12.00,0:00:12.10,");
  // A negative start is clamped to 0, and duration_seconds sets the end.
  EXPECT_EQ(line(Json{{"text", "x"}, {"start_seconds", -3}, {"duration_seconds", 2}})->substr(0, 34),
            "Dialogue: 1,0:00:00.00,0:00:02.00,");
  EXPECT_NE(line(Json{{"text", "顶部"}}, "top_subtitle")->find("\\an5"), std::string::npos);
  EXPECT_NE(line(Json{{"text", "顶部"}}, "top_subtitle")->find("\\pos(540,538)"), std::string::npos);
  // Newlines become \N after escaping.
  EXPECT_NE(line(Json{{"text", "a{b}\\c\nd"}})->find("}a\\{b\\}\\\\c\\Nd"), std::string::npos);
  // A start that is not a number throws instead of defaulting.
  EXPECT_THROW(line(Json{{"text", "x"}, {"start_seconds", "soon"}}), std::invalid_argument);
}

TEST(FinalAssDocument, OverrideValues) {
  fv::SubtitleStyle style = fv::style(nullptr);
  style.font = "Bad{Font}\\Name";
  style.opacity = 0.3;
  // In font names, braces and backslashes are removed rather than escaped. Opacity 0.3 gives
  // round(0.7 × 255) = 179 = B3.
  EXPECT_EQ(fv::ass_override(style, 1, 2, 2),
            "{\\an2\\fnBadFontName\\fs48\\c&HFFFFFF&\\3c&H000000&\\bord4\\alpha&HB3&\\pos(1,2)}");
  style.opacity = 0.9;
  // Opacity 0.9 gives round(25.5) = 26 = 1A, and opacity 0 gives fully transparent FF.
  EXPECT_NE(fv::ass_override(style, 1, 2, 2).find("\\alpha&H1A&"), std::string::npos);
  style.opacity = 0.0;
  EXPECT_NE(fv::ass_override(style, 1, 2, 2).find("\\alpha&HFF&"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Effects

Json inputs_with_plan(Json entries, Json plan_template = "viral_yellow_pop") {
  // A stored plan with mode "off". template_id is added only when a non-null value is passed, so
  // the caller can test the plan without a template.
  Json plan{{"version", 1}, {"cues", std::move(entries)}};
  if (!plan_template.is_null()) plan["template_id"] = plan_template;
  return Json{{"subtitle", Json::object()},
              {"subtitle_effects", {{"enabled", true}, {"mode", "off"}, {"plan", plan}}}};
}

TEST(FinalAssEffects, TemplateLookUps) {
  // The definition comes back as a copy: changing it leaves the registry untouched. The alias
  // "plain" resolves to canvas_plain.
  Json tech = fv::subtitle_effect_template_definition("tech_blue");
  EXPECT_EQ(tech["keyword_color"], "#22D3EE");
  EXPECT_FALSE(tech.contains("renderer"));
  EXPECT_EQ(fv::subtitle_effect_template_definition("plain")["template_id"], "canvas_plain");
  tech["keyword_color"] = "#000000";
  EXPECT_EQ(tavirel_api::subtitle_effect_templates()["tech_blue"]["keyword_color"], "#22D3EE");
  // A missing id, and an unknown id such as "ai_stage", both fall back to viral_yellow_pop.
  EXPECT_EQ(fv::subtitle_effect_template(Json::object())["template_id"], "viral_yellow_pop");
  EXPECT_EQ(fv::subtitle_effect_template(Json{{"template_id", "canvas_plain"}})["template_id"], "canvas_plain");
  EXPECT_EQ(fv::subtitle_effect_template(Json{{"template_id", "ai_stage"}})["template_id"], "viral_yellow_pop");
}

TEST(FinalAssEffects, PerCueLookUpTakesTheFirstEntryForTheCue) {
  // Indices are compared as whole numbers: the string "2" matches cue 2, and 3.7 matches cue 3.
  const Json inputs = inputs_with_plan(Json::array({{{"index", "2"}, {"variant", "normal"}},
                                                    {{"index", 2}, {"variant", "impact"}},
                                                    {{"index", 3.7}, {"variant", "impact"}, {"template_id", "x"}}}));
  // The first entry for cue 2 wins even though a later one has a different variant, and that
  // "normal" entry yields no plan.
  EXPECT_EQ(fv::subtitle_effect_plan_for_cue(inputs, cue(2, 0, 1, "x")), std::nullopt);
  const auto third = fv::subtitle_effect_plan_for_cue(inputs, cue(3, 0, 1, "x"));
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["template_id"], "viral_yellow_pop");  // mode "off" is not consulted
  // The entry's own template_id is replaced by the plan's, keeping its place after the other keys.
  EXPECT_EQ(third->dump(), R"({"index":3.7,"variant":"impact","template_id":"viral_yellow_pop"})");
  Json no_template = inputs_with_plan(Json::array({{{"index", 1}, {"variant", "impact"}}}), nullptr);
  // A plan without a template resolves to canvas_plain. Disabling subtitle_effects removes the
  // per-cue plan entirely.
  EXPECT_EQ((*fv::subtitle_effect_plan_for_cue(no_template, cue(1, 0, 1, "x")))["template_id"], "canvas_plain");
  no_template["subtitle_effects"]["enabled"] = false;
  EXPECT_EQ(fv::subtitle_effect_plan_for_cue(no_template, cue(1, 0, 1, "x")), std::nullopt);
}

TEST(FinalAssEffects, MotionTags) {
  const std::string block = "{\\an2\\pos(1,2)}";
  // Appends motion tags inside the given override block, using the fade and scale values of the
  // named template.
  const auto motion = [&](const char* name, const char* templ, double duration = 1.0) {
    return fv::apply_subtitle_effect_motion(block, Json{{"motion", name}, {"template_id", templ}}, duration);
  };
  // Pop under viral_yellow_pop adds an 80 ms fade, scales up to 112% over 0 to 160 ms, and returns
  // to 100% by 320 ms.
  EXPECT_EQ(motion("pop", "viral_yellow_pop"),
            "{\\an2\\pos(1,2)\\fad(80,80)\\t(0,160,\\fscx112\\fscy112)\\t(160,320,\\fscx100\\fscy100)}");
  // Impact under guoxue_gold adds no fade and peaks at 108%. slide_up under tech_blue is only a
  // 100 ms fade.
  EXPECT_EQ(motion("impact", "guoxue_gold"), "{\\an2\\pos(1,2)\\t(0,160,\\fscx108\\fscy108)\\t(160,320,\\fscx100\\fscy100)}");
  EXPECT_EQ(motion("slide_up", "tech_blue"), "{\\an2\\pos(1,2)\\fad(100,100)}");
  // Pulse splits the cue into halves bounded by the three cases: 0.3 s → 210 (a floor above the
  // cue length), 0.6554 s → 327 and 655, 2.5 s → 450.
  EXPECT_EQ(motion("pulse", "viral_yellow_pop", 0.3),
            "{\\an2\\pos(1,2)\\fad(80,80)\\t(0,210,\\fscx108\\fscy108)\\t(210,420,\\fscx100\\fscy100)}");
  EXPECT_NE(motion("pulse", "viral_yellow_pop", 0.6554).find("\\t(0,327,\\fscx108\\fscy108)\\t(327,655,"),
            std::string::npos);
  EXPECT_NE(motion("pulse", "viral_yellow_pop", 2.5).find("\\t(0,450,\\fscx108\\fscy108)\\t(450,900,"),
            std::string::npos);
  // Motion "none" leaves the block as it was. A block with no closing brace is returned unchanged
  // too.
  EXPECT_EQ(motion("none", "viral_yellow_pop"), block);
  EXPECT_EQ(fv::apply_subtitle_effect_motion("{\\an2", Json{{"motion", "pop"}}, 1.0), "{\\an2");
}

TEST(FinalAssEffects, HighlightsAreSizedByTheTemplate) {
  const Json pop{{"template_id", "viral_yellow_pop"}};
  // Each template sets a highlight colour and a size factor: viral_yellow_pop turns 60 into 72 and
  // 48 into 58 (57.6 rounded). guoxue_gold turns 48 into 56, and canvas_plain only rounds 50.6 to
  // 51.
  EXPECT_EQ(fv::ass_highlight_whole_text("整句", 60, pop), "{\\c&H00D7FF&\\fs72}整句{\\r}");
  EXPECT_EQ(fv::ass_highlight_whole_text("x", 48, Json{{"template_id", "guoxue_gold"}}), "{\\c&H24BFFB&\\fs56}x{\\r}");
  EXPECT_EQ(fv::ass_highlight_whole_text("x", 50.6, Json{{"template_id", "canvas_plain"}}), "{\\c&HFFFFFF&\\fs51}x{\\r}");
  // The span escapes braces and closes with {\r}, so following text returns to the line's style.
  EXPECT_EQ(fv::ass_highlight_span("{a}", 48, pop), "{\\c&H00D7FF&\\fs58}\\{a\\}{\\r}");
}

TEST(FinalAssEffects, EffectTextHighlightsLongestTermsFirst) {
  const auto render = [](const char* text, Json plan) {
    plan["template_id"] = "viral_yellow_pop";
    return fv::render_subtitle_effect_text(text, 48, plan);
  };
  const std::string span_ab = "{\\c&H00D7FF&\\fs58}";
  // The longer term "人工智能" is wrapped first, and its leading "人工" is then wrapped again inside it.
  EXPECT_EQ(render("人工智能人工", {{"variant", "keyword_highlight"}, {"highlight_terms", {"人工", "人工智能"}}}),
            span_ab + span_ab + "人工{\\r}智能{\\r}人工");
  // Karaoke highlights only the first occurrence. quote_card highlights the whole text whatever
  // the terms are.
  EXPECT_EQ(render("好好", {{"variant", "karaoke"}, {"highlight_terms", {"好"}}}), span_ab + "好{\\r}好");
  EXPECT_EQ(render("引号", {{"variant", "quote_card"}, {"highlight_terms", {"引"}}}), span_ab + "引号{\\r}");
  // The newline becomes \N, so a term spanning it no longer matches.
  EXPECT_EQ(render("换\n行", {{"variant", "keyword_highlight"}, {"highlight_terms", {"换行"}}}), "换\\N行");
  // The term is matched against the raw text and escaped inside the span.
  EXPECT_EQ(render("a{b", {{"variant", "numbered_point"}, {"highlight_terms", {"{b"}}}), "a" + span_ab + "\\{b{\\r}");
}

TEST(FinalAssEffects, DocumentCarriesEffectsOfTheStoredPlan) {
  Json inputs = inputs_with_plan(
      Json::array({{{"index", 1}, {"variant", "keyword_highlight"}, {"highlight_terms", {"天气"}}, {"motion", "fade"}}}));
  // The cue's plan drives the real document: the template's 80 ms fade goes after \pos, and the
  // term "天气" is highlighted inline.
  const std::string doc = render_final_subtitle_ass(payload(inputs), 1080, 1920, 5.0, Cues{cue(1, 0, 1, "今天天气好")});
  EXPECT_NE(doc.find("\\pos(540,1574)\\fad(80,80)}今天{\\c&H00D7FF&\\fs58}天气{\\r}好\n"), std::string::npos) << doc;
}

}  // namespace

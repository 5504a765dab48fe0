/*
 * Checks, through Google Test, the helpers that turn loose JSON settings and template configs into
 * scene values. subtitle_style normalises the user's style fields, and template_base_style derives
 * a template's base style from that result. outer_glow_style copies the glow fields, the font-face
 * helpers merge template and user font files, and the position and effect helpers read positions
 * and per-cue plan entries. template_base_style needs a complete style as subtitle_style produces
 * it, and font_faces_for_plan reads both the user style and the template config. The cases pin how
 * each helper coerces strings, zeros, out-of-range values and malformed values.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_scene_layers.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

namespace {

using tavirel_api::Json;
namespace scenes = tavirel_api::subtitle_scenes;

Json parse(std::string_view text) { return Json::parse(text); }
Json settings(Json style) { return Json{{"style", std::move(style)}}; }

TEST(SubtitleStyle, DefaultsAndConversions) {
  const Json defaults = parse(R"({"font": "Microsoft YaHei", "font_source": "", "override_template_font": false,
                                  "size_px": 48, "fill": "#FFFFFF", "stroke": "#000000", "stroke_width_px": 4,
                                  "opacity": 1.0})");
  // Defaults come back for an empty object and for a style that is not an object, in a fixed key
  // order, with opacity as a float.
  EXPECT_EQ(scenes::subtitle_style(Json::object()), defaults);
  EXPECT_EQ(scenes::subtitle_style(Json{{"style", "big"}}), defaults);
  EXPECT_EQ(scenes::subtitle_style(Json{{"style", "big"}}).dump(), defaults.dump());  // key order too
  EXPECT_TRUE(scenes::subtitle_style(Json::object())["opacity"].is_number_float());

  // size_px is truncated (52.9 to 52). A numeric 0 falls back to 48, while the string "0" stays 0.
  // Padded strings are trimmed, 500 and -3 are kept unbounded, and true reads as 1. The result is
  // an integer in every case.
  const std::pair<Json, Json> sizes[] = {{52.9, 52}, {0, 48}, {"0", 0}, {" 60 ", 60}, {500, 500}, {-3, -3}, {true, 1}};
  for (const auto& [given, size] : sizes) {
    const Json style = scenes::subtitle_style(settings(Json{{"size_px", given}}));
    EXPECT_EQ(style["size_px"], size) << given;
    EXPECT_TRUE(style["size_px"].is_number_integer());
  }
  // outline_width_px is not read as a stroke width, so the default 4 stays.
  EXPECT_EQ(scenes::subtitle_style(settings(Json{{"outline_width_px", 0}}))["stroke_width_px"], 4);
  // An opacity of zero falls back to 1.0, while 3 is kept without clamping.
  EXPECT_EQ(scenes::subtitle_style(settings(Json{{"opacity", 0}}))["opacity"], 1.0);
  EXPECT_EQ(scenes::subtitle_style(settings(Json{{"opacity", 3}}))["opacity"], 3.0);
  // The string "false" reads as true.
  EXPECT_EQ(scenes::subtitle_style(settings(Json{{"override_template_font", "false"}}))["override_template_font"], true);
  // The font name is kept untrimmed, while font_source is trimmed.
  EXPECT_EQ(scenes::subtitle_style(settings(Json{{"font", "   "}}))["font"], "   ");
  EXPECT_EQ(scenes::subtitle_style(settings(Json{{"font_source", "  C:\\fonts\\a.ttf "}}))["font_source"],
            "C:\\fonts\\a.ttf");

  // Strings that do not parse as a finite number, and arrays, raise ScenePlanValueError. A
  // non-numeric opacity does too.
  for (const Json& bad : {Json("big"), Json::array({1}), Json("inf"), Json("nan")}) {
    EXPECT_THROW(scenes::subtitle_style(settings(Json{{"size_px", bad}})), scenes::ScenePlanValueError) << bad;
  }
  EXPECT_THROW(scenes::subtitle_style(settings(Json{{"opacity", "half"}})), scenes::ScenePlanValueError);
}

TEST(TemplateBaseStyle, ScalesColoursAndFonts) {
  // The user source is trimmed to my.ttf. override_template_font is false, so the results below
  // blank font_source.
  const Json user = scenes::subtitle_style(settings(parse(R"({"font": "Mine", "font_source": " my.ttf "})")));
  const auto base = [&](const Json& base_style, Json style = Json()) {
    return scenes::template_base_style(style.is_null() ? user : style, Json{{"base_style", base_style}});
  };
  // 48 x 1.14 = 54.72 rounds to 55, and 4 x 0.79 = 3.16 rounds to 3. font_source is emptied
  // because the user does not override the template font.
  EXPECT_EQ(base(parse(R"({"size_scale": 1.14, "stroke_width_scale": 0.79})")),
            parse(R"({"font": "Mine", "font_source": "", "size_px": 55, "fill": "#FFFFFF", "stroke": "#000000",
                      "stroke_width_px": 3, "opacity": 1.0})"));
  // 4 x 0.24 = 0.96 rounds up to 1.
  EXPECT_EQ(base(parse(R"({"stroke_width_scale": 0.24})"))["stroke_width_px"], 1);
  Json sized = user;
  // The ties 52.5 and 62.5 land on 52 and 62.
  for (const auto& [size, expected] : {std::pair{42, 52}, std::pair{50, 62}}) {
    sized["size_px"] = size;
    EXPECT_EQ(base(parse(R"({"size_scale": 1.25})"), sized)["size_px"], expected);
  }
  // size_add_px is truncated before it is added: -2.7 counts as -2, giving 46, and 2.9 counts as
  // 2, giving 50.
  EXPECT_EQ(base(parse(R"({"size_add_px": -2.7})"))["size_px"], 46);
  EXPECT_EQ(base(parse(R"({"size_add_px": 2.9})"))["size_px"], 50);
  sized["size_px"] = 8;
  // A result under 12 px becomes 12, even for a size scale of 0, while a non-numeric scale is
  // ignored.
  EXPECT_EQ(base(Json::object(), sized)["size_px"], 12);
  EXPECT_EQ(base(parse(R"({"size_scale": 0})"))["size_px"], 12);
  EXPECT_EQ(base(parse(R"({"size_scale": "huge"})"))["size_px"], 48);
  // The stroke width does not go below 0.
  EXPECT_EQ(base(parse(R"({"stroke_width_add_px": -5})"))["stroke_width_px"], 0);
  // An empty fill leaves #FFFFFF, while a given stroke replaces the user's. Template opacity 0 is
  // kept here, unlike in subtitle_style, and a non-numeric one gives 1.0.
  EXPECT_EQ(base(parse(R"({"fill": "", "stroke": "#111"})"))["fill"], "#FFFFFF");
  EXPECT_EQ(base(parse(R"({"fill": "", "stroke": "#111"})"))["stroke"], "#111");
  EXPECT_EQ(base(parse(R"({"opacity": 0})"))["opacity"], 0.0);
  EXPECT_EQ(base(parse(R"({"opacity": "dim"})"))["opacity"], 1.0);

  // A template font is trimmed and replaces the user font, and the user source is dropped. With
  // override_template_font true, the user font and source win. With no template font, the user
  // font stays but its source is still blanked.
  EXPECT_EQ(base(parse(R"({"font": " Brand "})"))["font"], "Brand");
  EXPECT_EQ(base(parse(R"({"font": " Brand "})"))["font_source"], "");
  Json overriding = user;
  overriding["override_template_font"] = true;
  EXPECT_EQ(base(parse(R"({"font": "Brand"})"), overriding)["font"], "Mine");
  EXPECT_EQ(base(parse(R"({"font": "Brand"})"), overriding)["font_source"], "my.ttf");
  EXPECT_EQ(base(Json::object())["font"], "Mine");
  EXPECT_EQ(base(Json::object())["font_source"], "");

  // Shadow and glow keys are appended after the core keys, with the numeric ones as floats.
  EXPECT_EQ(base(parse(R"({"outer_glow_alpha": 2, "shadow_blur_px": 3, "shadow_color": "#000"})")),
            parse(R"({"font": "Mine", "font_source": "", "size_px": 48, "fill": "#FFFFFF", "stroke": "#000000",
                      "stroke_width_px": 4, "opacity": 1.0, "shadow_color": "#000", "shadow_blur_px": 3.0,
                      "outer_glow_alpha": 2.0})"));
  Json broken = user;
  broken.erase("size_px");
  // Without size_px the call throws std::out_of_range, so it needs a full subtitle_style result.
  EXPECT_THROW(base(Json::object(), broken), std::out_of_range);
}

TEST(StyleFragments, ShadowAndGlow) {
  // A non-numeric alpha gives 1.0, a zero width is kept as 0.0, a non-string colour is dropped,
  // and absent keys are not added.
  EXPECT_EQ(scenes::outer_glow_style(parse(R"({"outer_glow_alpha": "x", "outer_glow_width_px": 0, "outer_glow_color": 0})")),
            parse(R"({"outer_glow_width_px": 0.0, "outer_glow_alpha": 1.0})"));
  EXPECT_EQ(scenes::outer_glow_style(parse(R"({"outer_glow_color": "#F00", "outer_glow_alpha": 2})")),
            parse(R"({"outer_glow_color": "#F00", "outer_glow_alpha": 2.0})"));
}

TEST(FontFaces, TemplateAndUserFaces) {
  const Json config_faces = parse(R"({"font_faces": [
      {"family": " Brand ", "source": "C:\\fonts\\brand.ttf"},
      {"family": "NoSource"}, "x",
      {"family": "Brand", "source": "b2.ttf", "display_name": "B", "weight": 400, "style": "italic"}]})");
  // The family is trimmed and backslashes become slashes. Entries without a source, and entries
  // that are not objects, are dropped. The weight becomes a string, "700" by default, the style
  // defaults to "normal", and display_name defaults to the family.
  const Json faces = scenes::template_font_faces(config_faces, Json::object());
  EXPECT_EQ(faces, parse(R"([
      {"family": "Brand", "display_name": "Brand", "source": "C:/fonts/brand.ttf", "weight": "700", "style": "normal"},
      {"family": "Brand", "display_name": "B", "source": "b2.ttf", "weight": "400", "style": "italic"}])"));
  // A font_faces array in the second argument replaces the config's list, even when it is empty.
  // Null falls back to the config, and a non-array list gives no faces.
  EXPECT_EQ(scenes::template_font_faces(config_faces, parse(R"({"font_faces": []})")), Json::array());
  EXPECT_EQ(scenes::template_font_faces(config_faces, parse(R"({"font_faces": null})")), faces);
  EXPECT_EQ(scenes::template_font_faces(Json{{"font_faces", "x"}}, Json::object()), Json::array());

  const Json three = parse(R"({"font_faces": [{"family": "A", "source": "a1"}, {"family": "B", "source": "b"},
                                              {"family": "A", "source": "a2"}], "base_style": {"font": "A"}})");
  Json user = scenes::subtitle_style(settings(parse(R"({"font": "A", "font_source": "u\\a.ttf",
                                                        "override_template_font": true})")));
  // With override on, template faces of the user's family are replaced by one user face appended
  // at the end, with its path slashes normalised.
  const Json plan = scenes::font_faces_for_plan(user, three, Json::object());
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0]["family"], "B");
  EXPECT_EQ(plan[1], parse(R"({"family": "A", "display_name": "A", "source": "u/a.ttf", "weight": "700",
                               "style": "normal"})"));
  user["font"] = "a";
  // Family matching is case-sensitive, so "a" keeps all three template faces and still adds the
  // user face.
  EXPECT_EQ(scenes::font_faces_for_plan(user, three, Json::object()).size(), 4u);

  user["font_source"] = "";
  // An empty source means no user face. Without override, a user face is added only when the
  // template base_style names no font.
  EXPECT_EQ(scenes::font_faces_for_plan(user, three, Json::object()).size(), 3u);
  user["font_source"] = "u.ttf";
  user["override_template_font"] = false;
  EXPECT_EQ(scenes::font_faces_for_plan(user, three, Json::object()).size(), 3u);  // the template names a font
  Json unnamed = three;
  unnamed.erase("base_style");
  EXPECT_EQ(scenes::font_faces_for_plan(user, unnamed, Json::object()).size(), 4u);
  // user_font_face returns null unless override is on or the second argument is true.
  EXPECT_TRUE(scenes::user_font_face(user).is_null());
  EXPECT_FALSE(scenes::user_font_face(user, true).is_null());
}

TEST(Positions, SubtitleAndTimedText) {
  const auto base = [](const char* position, const Json& config = nullptr) {
    return scenes::subtitle_position(Json{{"position", parse(position)}}, config);
  };
  // The defaults are x 0.5 and y 0.66. A numeric position_base_y replaces the default y and is
  // capped at 0.9, while a non-numeric one is ignored.
  EXPECT_EQ(scenes::subtitle_position(Json::object()), parse(R"({"x": 0.5, "y": 0.66})"));
  EXPECT_EQ(base("{}", parse(R"({"position_base_y": 0.72})")), parse(R"({"x": 0.5, "y": 0.72})"));
  EXPECT_EQ(base("{}", parse(R"({"position_base_y": "low"})")), parse(R"({"x": 0.5, "y": 0.66})"));
  EXPECT_EQ(base("{}", parse(R"({"position_base_y": 1.4})")), parse(R"({"x": 0.5, "y": 0.9})"));
  EXPECT_EQ(base(R"({"x": 0.5, "y": 0.82})"), parse(R"({"x": 0.5, "y": 0.82})"));
  // A given y is capped at 0.9. y 0 with x -0.2 falls back to 0.5 and 0.66, not to the base y.
  EXPECT_EQ(base(R"({"y": 0.95})"), parse(R"({"x": 0.5, "y": 0.9})"));
  EXPECT_EQ(base(R"({"y": 0, "x": -0.2})", parse(R"({"position_base_y": 0.75})")), parse(R"({"x": 0.5, "y": 0.66})"));
  // x 0.02 is raised to 0.06, and align is not copied into the result. A string x gives 0.5.
  EXPECT_EQ(base(R"({"x": 0.02, "align": "left"})"), parse(R"({"x": 0.06, "y": 0.66})"));
  EXPECT_EQ(base(R"({"x": "left"})"), parse(R"({"x": 0.5, "y": 0.66})"));

  // timed_text_position uses its second argument as the default y, caps y at 0.92, and keeps a
  // given align, or uses centre when none is given.
  EXPECT_EQ(scenes::timed_text_position(nullptr, 0.18), parse(R"({"x": 0.5, "y": 0.18, "align": "center"})"));
  EXPECT_EQ(scenes::timed_text_position(parse(R"({"y": 0.95, "align": "left"})"), 0.28),
            parse(R"({"x": 0.5, "y": 0.92, "align": "left"})"));
}

TEST(EffectByIndex, KeysEntriesByIndex) {
  const Json plan = parse(R"({"cues": [{"index": 2, "tag": "a"}, {"index": "3", "tag": "b"}, {"index": 2.9, "tag": "c"},
                                       {"index": null}, "x", {"index": "4.0"}, {"tag": "none"}]})");
  // Integer indices and numeric strings become keys. 2.9 truncates to 2 and, coming later,
  // replaces the first entry for 2. Null, missing and "4.0" indices are skipped, and so are
  // entries that are not objects.
  const scenes::EffectMap map = scenes::effect_by_index(plan);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(2)["tag"], "c");
  EXPECT_EQ(map.at(3)["tag"], "b");
  EXPECT_TRUE(scenes::effect_by_index(Json::object()).empty());
  // A cues value that is not an array yields an empty map.
  EXPECT_TRUE(scenes::effect_by_index(parse(R"({"cues": {"index": 1}})")).empty());
}

}  // namespace

// Final video settings and the final video and cover requests: defaults, limits, trimming,
// source rules and where each failure is reported.
#include <gtest/gtest.h>

#include <string>

#include "support/record_cases.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/final_video.hpp"

using namespace tavirel_api;
using tavirel_test::failures_of;

namespace {

// A valid final video request with one overlay track, to which each case applies one change.
Json base_request() {
  // A request that passes every rule: it has a job source, a defaulted artifact name and an
  // enabled track with a path source. A case that changes one field should then produce exactly
  // one failure, and that failure comes from the change.
  return Json::parse(R"({"source_video_job_id":"job1",
    "pip":{"enabled":true,"tracks":[{"id":"t1","name":"Overlay","source_path":"/media/a.mp4"}]}})");
}

// The input is taken by value, so the caller's base stays unchanged. Writing through a pointer
// also adds missing parent objects: "/title/text" on base_request creates a title object, so the
// title and top_subtitle cases need no extra setup.
Json with(Json in, const std::string& pointer, const Json& value) {
  in[Json::json_pointer(pointer)] = value;
  return in;
}

// Compact written form of the default subtitle track, compared as a string, so key order and
// 1.0-style floats must match exactly. Its colour is yellow, #FACC15, while a style built from an
// explicit style key is white, #FFFFFF.
const char* DEFAULT_SUBTITLE =
    R"({"enabled":true,"position":{"x":0.5,"y":0.82},)"
    R"("style":{"font":"Microsoft YaHei","font_source":null,"size_px":48,"color":"#FACC15","outline_color":"#000000",)"
    R"("outline_width_px":4.0,"opacity":1.0,"background_enabled":false,"background_color":"#000000",)"
    R"("background_opacity":0.0,"background_padding_px":8},)"
    R"("layout":{"safe_width_ratio":0.88,"max_lines":1,"auto_scale":false,"min_font_scale":0.75}})";

// Rule messages without their "Value error, " prefix; the tests add that prefix when they compare
// a full msg.
const char* NO_SOURCE = "enabled pip track requires source_asset_id, source_path, or source_temp_asset_id";
// Both request kinds use the same source rule, and their messages differ only in the first word.
const char* FINAL_SOURCE = "final video source requires exactly one of source_video_job_id or source_temp_asset_id";
const char* COVER_SOURCE = "cover source requires exactly one of source_video_job_id or source_temp_asset_id";
// Reported only when the source is a job. A temp asset source ignores the artifact name.
const char* ARTIFACT_NAME = "source_video_artifact_name is required for source_video_job_id";

}  // namespace

// Only the job id is given, so every other field shows its default. The artifact name becomes
// generated_video.mp4, optional fields are written as null, and pip is off with no tracks. Keys
// appear in declared order, not input order.
TEST(FinalVideoRequest, JobSourceAloneWritesEveryDefaultInDeclaredOrder) {
  const auto r = rec::parse<CreateFinalVideoJobRequest>(Json{{"source_video_job_id", "job1"}}, "body");
  const std::string expected =
      std::string(R"({"project_id":null,"source_video_job_id":"job1","source_video_artifact_name":"generated_video.mp4",)"
                  R"("source_temp_asset_id":null,"script_text":null,"background_music_asset_id":null,)"
                  R"("voice_volume":1.0,"bgm_volume":0.2,"subtitle":)") +
      DEFAULT_SUBTITLE +
      R"(,"subtitle_effects":{"enabled":false,"template_id":"plain","provider":null,"mode":"off","fallback":"plain","plan":null},)"
      R"("title":null,"top_subtitle":null,"pip":{"enabled":false,"tracks":[]}})";
  // A string comparison, so it checks key order and number formatting as well as the values.
  EXPECT_EQ(dump_compact(rec::to_json(r)), expected);
}

// The yellow subtitle colour comes only from the track default. Once the input has a style key,
// even an empty one, the style is built from the plain style defaults, and the colour is white.
TEST(FinalVideoRequest, SubtitleTrackIsYellowOnlyWithoutAStyleKey) {
  const Json base = {{"source_temp_asset_id", "tmp1"}};
  const auto track_of = [&](const Json& subtitle) {
    Json in = base;
    // A null argument means the subtitle key is left out, not sent as null. An explicit null style
    // is refused as model_type in the refused-values table.
    if (!subtitle.is_null()) in["subtitle"] = subtitle;
    return rec::to_json(rec::parse<CreateFinalVideoJobRequest>(in, "body"))["subtitle"];
  };
  EXPECT_EQ(dump_compact(track_of(nullptr)), DEFAULT_SUBTITLE);
  // An empty subtitle object still gets the whole default track, including the yellow colour,
  // because it has no style key.
  EXPECT_EQ(dump_compact(track_of(Json::object())), DEFAULT_SUBTITLE);
  EXPECT_EQ(track_of(Json{{"style", Json::object()}})["style"]["color"], "#FFFFFF");
  // Giving only size_px also switches the colour to the white style default.
  EXPECT_EQ(track_of(Json{{"style", {{"size_px", 60}}}})["style"]["color"], "#FFFFFF");
}

// Two parses of the same input must not share default objects. Changing one request's colour or
// track list must leave the other unchanged.
TEST(FinalVideoRequest, DefaultsAreSeparateValuesPerRequest) {
  const Json in = {{"source_temp_asset_id", "tmp1"}};
  auto a = rec::parse<CreateFinalVideoJobRequest>(in, "body");
  const auto b = rec::parse<CreateFinalVideoJobRequest>(in, "body");
  a.subtitle.style.color = "#00FF00";
  FinalPipTrack track;
  track.id = "x";
  track.name = "x";
  a.pip.tracks.push_back(track);
  // If the defaults were shared, b would show the green colour and the pushed track.
  EXPECT_EQ(b.subtitle.style.color, "#FACC15");
  EXPECT_TRUE(b.pip.tracks.empty());
}

// Each case sets one value on base_request and checks what the parsed request writes back at the
// same pointer. Strings are trimmed, and so are the Unicode spaces U+3000 and U+00A0. A blank
// optional string becomes null. Numeric strings such as "120" become integers, and integers become
// floats where the field is a float. border_color keeps an empty string, unlike the subtitle
// colours. A blank source_asset_id becomes null, and the track stays valid through its path.
TEST(FinalVideoRequest, AcceptedValuesAndWhatIsKept) {
  struct Case {
    const char* pointer;
    Json input;
    Json kept;
  };
  const Case cases[] = {
      {"/subtitle/style/font", " Microsoft YaHei ", "Microsoft YaHei"},
      {"/subtitle/style/font_source", "   ", nullptr},
      {"/subtitle/style/font_source", "\t/fonts/a.ttf\n", "/fonts/a.ttf"},
      {"/subtitle/style/color", "red", "red"},
      {"/subtitle/style/background_color", "\u3000#111111\u00a0", "#111111"},
      {"/subtitle/style/size_px", 1, 1},
      {"/subtitle/style/size_px", 300, 300},
      {"/subtitle/style/size_px", "120", 120},
      {"/subtitle/style/outline_width_px", 30.0, 30.0},
      {"/subtitle/style/outline_width_px", 0, 0.0},
      {"/subtitle/layout/max_lines", 4, 4},
      {"/subtitle/layout/safe_width_ratio", 0.5, 0.5},
      {"/subtitle/layout/min_font_scale", 1, 1.0},
      {"/subtitle/position/y", 0, 0.0},
      {"/subtitle/position/x", 1, 1.0},
      {"/title/text", "  ", nullptr},
      {"/title/text", " Big news ", "Big news"},
      {"/title/duration_seconds", 0, 0.0},
      {"/top_subtitle", nullptr, nullptr},
      {"/pip/tracks/0/x", -3, -3.0},
      {"/pip/tracks/0/y", 3, 3.0},
      {"/pip/tracks/0/width_ratio", 3, 3.0},
      {"/pip/tracks/0/shadow_distance_px", -120, -120},
      {"/pip/tracks/0/shadow_blur_px", 120, 120},
      {"/pip/tracks/0/in_animation", "zoom-in", "zoom-in"},
      {"/pip/tracks/0/out_animation", "zoom-out", "zoom-out"},
      {"/pip/tracks/0/in_animation_duration", 5, 5.0},
      {"/pip/tracks/0/border_color", "", ""},
      {"/pip/tracks/0/id", " t9 ", "t9"},
      {"/pip/tracks/0/source_asset_id", " ", nullptr},
      {"/pip/tracks/0/source_type", "image", "image"},
      {"/voice_volume", 0, 0.0},
      {"/bgm_volume", 1, 1.0},
      {"/script_text", "\n hello world \n", "hello world"},
      {"/background_music_asset_id", "  ", nullptr},
      {"/project_id", " p1 ", "p1"},
  };
  // Every case starts from a fresh base_request, so no change carries over to the next case.
  for (const auto& c : cases) {
    // The trace names the pointer and input, so a failed expectation shows which case it came
    // from.
    SCOPED_TRACE(std::string(c.pointer) + " = " + c.input.dump());
    const Json in = with(base_request(), c.pointer, c.input);
    const Json out = rec::to_json(rec::parse<CreateFinalVideoJobRequest>(in, "body"));
    EXPECT_EQ(out[Json::json_pointer(c.pointer)], c.kept);
    // Numeric equality alone would accept 0 for 0.0, so the float kind is compared as well. For
    // example, outline_width_px given as 0 must come back as 0.0, and size_px "120" must come back
    // as an integer.
    EXPECT_EQ(out[Json::json_pointer(c.pointer)].is_number_float(), c.kept.is_number_float());
  }
}

// Each case makes one refused change and expects exactly one failure. Its location starts at
// "body" and follows the path, with array indexes as integers. Some pairs show the order of
// checks: an empty id fails as string_too_short before the blank check, while " " fails as
// value_error. A path of spaces trims to null, which leaves the track with no source, so that
// failure is reported at the track and not at source_path.
TEST(FinalVideoRequest, RefusedValuesReportTheirKindAndFullLocation) {
  struct Case {
    const char* pointer;
    Json input;
    Json loc;
    const char* type;
    // When msg is null, only the location and type are checked.
    const char* msg;  // checked when set
  };
  const Case cases[] = {
      {"/subtitle/style/font", "  ", {"body", "subtitle", "style", "font"}, "value_error",
       "Value error, value must not be blank"},
      {"/subtitle/style/color", "", {"body", "subtitle", "style", "color"}, "value_error",
       "Value error, value must not be blank"},
      {"/subtitle/style/outline_color", "\n", {"body", "subtitle", "style", "outline_color"}, "value_error",
       "Value error, value must not be blank"},
      {"/subtitle/style/background_color", " ", {"body", "subtitle", "style", "background_color"}, "value_error",
       "Value error, value must not be blank"},
      {"/subtitle/style/font", 5, {"body", "subtitle", "style", "font"}, "string_type", nullptr},
      {"/subtitle/style/size_px", 301, {"body", "subtitle", "style", "size_px"}, "less_than_equal", nullptr},
      {"/subtitle/style/size_px", 1.5, {"body", "subtitle", "style", "size_px"}, "int_from_float", nullptr},
      {"/subtitle/style/outline_width_px", 30.5, {"body", "subtitle", "style", "outline_width_px"}, "less_than_equal",
       nullptr},
      {"/subtitle/style/opacity", -0.1, {"body", "subtitle", "style", "opacity"}, "greater_than_equal", nullptr},
      {"/subtitle/style/background_padding_px", 81, {"body", "subtitle", "style", "background_padding_px"},
       "less_than_equal", nullptr},
      {"/subtitle/layout/max_lines", 5, {"body", "subtitle", "layout", "max_lines"}, "less_than_equal", nullptr},
      {"/subtitle/layout/max_lines", 0, {"body", "subtitle", "layout", "max_lines"}, "greater_than_equal", nullptr},
      {"/subtitle/layout/safe_width_ratio", 0.49, {"body", "subtitle", "layout", "safe_width_ratio"},
       "greater_than_equal", nullptr},
      {"/subtitle/layout/min_font_scale", 1.01, {"body", "subtitle", "layout", "min_font_scale"}, "less_than_equal",
       nullptr},
      {"/subtitle/position/x", 1.5, {"body", "subtitle", "position", "x"}, "less_than_equal", nullptr},
      {"/subtitle/enabled", nullptr, {"body", "subtitle", "enabled"}, "bool_type", nullptr},
      {"/subtitle/style", nullptr, {"body", "subtitle", "style"}, "model_type", nullptr},
      {"/subtitle", "yes", {"body", "subtitle"}, "model_type", nullptr},
      {"/title/start_seconds", -1, {"body", "title", "start_seconds"}, "greater_than_equal", nullptr},
      {"/title/style/font", "", {"body", "title", "style", "font"}, "value_error", nullptr},
      {"/top_subtitle/duration_seconds", -0.5, {"body", "top_subtitle", "duration_seconds"}, "greater_than_equal",
       nullptr},
      {"/pip/tracks/0/width_ratio", 0, {"body", "pip", "tracks", 0, "width_ratio"}, "greater_than", nullptr},
      {"/pip/tracks/0/width_ratio", 3.01, {"body", "pip", "tracks", 0, "width_ratio"}, "less_than_equal", nullptr},
      {"/pip/tracks/0/x", -3.01, {"body", "pip", "tracks", 0, "x"}, "greater_than_equal", nullptr},
      {"/pip/tracks/0/shadow_distance_px", 121, {"body", "pip", "tracks", 0, "shadow_distance_px"}, "less_than_equal",
       nullptr},
      {"/pip/tracks/0/mask_feather_px", -1, {"body", "pip", "tracks", 0, "mask_feather_px"}, "greater_than_equal",
       nullptr},
      {"/pip/tracks/0/out_animation_duration", 5.5, {"body", "pip", "tracks", 0, "out_animation_duration"},
       "less_than_equal", nullptr},
      {"/pip/tracks/0/volume", 2, {"body", "pip", "tracks", 0, "volume"}, "less_than_equal", nullptr},
      {"/pip/tracks/0/id", " ", {"body", "pip", "tracks", 0, "id"}, "value_error",
       "Value error, value must not be blank"},
      {"/pip/tracks/0/id", "", {"body", "pip", "tracks", 0, "id"}, "string_too_short", nullptr},
      {"/pip/tracks/0/name", "\u3000", {"body", "pip", "tracks", 0, "name"}, "value_error",
       "Value error, value must not be blank"},
      {"/pip/tracks/0/in_animation", "zoom-out", {"body", "pip", "tracks", 0, "in_animation"}, "literal_error",
       "Input should be 'none', 'fade', 'slide-left', 'slide-right' or 'zoom-in'"},
      {"/pip/tracks/0/out_animation", "zoom-in", {"body", "pip", "tracks", 0, "out_animation"}, "literal_error",
       "Input should be 'none', 'fade', 'slide-left', 'slide-right' or 'zoom-out'"},
      {"/pip/tracks/0/shape", "Circle", {"body", "pip", "tracks", 0, "shape"}, "literal_error", nullptr},
      {"/pip/tracks/0/source_type", "audio", {"body", "pip", "tracks", 0, "source_type"}, "literal_error", nullptr},
      {"/pip/tracks/0/source_path", "   ", {"body", "pip", "tracks", 0}, "value_error",
       "Value error, enabled pip track requires source_asset_id, source_path, or source_temp_asset_id"},
      {"/pip/tracks", Json::object(), {"body", "pip", "tracks"}, "list_type", nullptr},
      {"/subtitle_effects/template_id", "", {"body", "subtitle_effects", "template_id"}, "value_error",
       "Value error, template_id must not be blank"},
      {"/subtitle_effects/template_id", "  ", {"body", "subtitle_effects", "template_id"}, "value_error",
       "Value error, template_id must not be blank"},
      {"/subtitle_effects/mode", "Off", {"body", "subtitle_effects", "mode"}, "enum", nullptr},
      {"/subtitle_effects/provider", "openai", {"body", "subtitle_effects", "provider"}, "enum",
       "Input should be 'tavirel', 'bailian' or 'deepseek'"},
      {"/subtitle_effects/plan", Json::array(), {"body", "subtitle_effects", "plan"}, "dict_type", nullptr},
      {"/voice_volume", 1.01, {"body", "voice_volume"}, "less_than_equal", nullptr},
      {"/bgm_volume", -0.1, {"body", "bgm_volume"}, "greater_than_equal", nullptr},
      {"/project_id", 7, {"body", "project_id"}, "string_type", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " = " + c.input.dump());
    // failures_of collects the failures, and failures_to_json turns them into the entry list that
    // a response would carry.
    const Json f = rec::failures_to_json(failures_of<CreateFinalVideoJobRequest>(with(base_request(), c.pointer, c.input)));
    // ASSERT returns from the test body, so a count mismatch skips the remaining cases. The dump
    // shows every failure that did appear.
    ASSERT_EQ(f.size(), 1u) << f.dump();
    EXPECT_EQ(f[0]["loc"], c.loc);
    EXPECT_EQ(f[0]["type"], c.type);
    // The message is checked only where it is fixed: rule messages, literal choices and enum
    // choices.
    if (c.msg) {
      EXPECT_EQ(f[0]["msg"], c.msg);
    }
  }
}

// A full bound failure entry carries the type, the location, a message naming the bound, the input
// as given and a ctx holding the bound under its key. For example, size_px 0 breaks ge 1.
TEST(FinalVideoRequest, BoundFailureEntryCarriesInputAndBound) {
  const Json f = rec::failures_to_json(failures_of<CreateFinalVideoJobRequest>(with(base_request(), "/subtitle/style/size_px", 0)));
  EXPECT_EQ(f, Json::parse(R"([{"type":"greater_than_equal","loc":["body","subtitle","style","size_px"],
    "msg":"Input should be greater than or equal to 1","input":0,"ctx":{"ge":1}}])"));
  const Json g = rec::failures_to_json(failures_of<CreateFinalVideoJobRequest>(with(base_request(), "/subtitle/style/font", " ")));
  EXPECT_EQ(g[0]["input"], " ");
  // A blank-value failure has no bound, and its ctx is an empty error object.
  EXPECT_EQ(g[0]["ctx"], Json::parse(R"({"error":{}})"));
}

TEST(FinalVideoRequest, NestedFailuresAreCollectedAndOuterRulesWait) {
  // No source at all, a blank font and a second track with an empty name and no source: the
  // field failures come together, and neither the track's nor the request's own rule runs.
  Json in = {{"subtitle", {{"style", {{"font", " "}}}}}};
  in["pip"]["tracks"] = Json::array({Json{{"id", "a"}, {"name", "A"}, {"source_temp_asset_id", "t"}},
                                     Json{{"id", "b"}, {"name", ""}}});
  // The request has no source at all, but no source failure appears, so the request's own rule
  // does not run while nested failures exist.
  const Json f = rec::failures_to_json(failures_of<CreateFinalVideoJobRequest>(in));
  ASSERT_EQ(f.size(), 2u) << f.dump();
  // Failures come in the request's field order, so subtitle is reported before pip.
  EXPECT_EQ(f[0]["loc"], Json::parse(R"(["body","subtitle","style","font"])"));
  EXPECT_EQ(f[1]["loc"], Json::parse(R"(["body","pip","tracks",1,"name"])"));
  // An empty name fails on length before any blank check runs.
  EXPECT_EQ(f[1]["type"], "string_too_short");

  // Fixing the name leaves the second track's own rule, reported at the track.
  in["subtitle"] = Json::object();
  // With every field now valid, track 1's own rule runs. The request's source rule still waits,
  // because the track failed.
  in["pip"]["tracks"][1]["name"] = "B";
  const Json g = rec::failures_to_json(failures_of<CreateFinalVideoJobRequest>(in));
  ASSERT_EQ(g.size(), 1u) << g.dump();
  EXPECT_EQ(g[0]["loc"], Json::parse(R"(["body","pip","tracks",1])"));
  EXPECT_EQ(g[0]["msg"], std::string("Value error, ") + NO_SOURCE);

  // Tracks are checked even while overlays are off; a disabled track needs no source.
  in["pip"]["enabled"] = false;
  // Turning overlays off does not skip the tracks: track 1's missing source is still the one
  // failure.
  EXPECT_EQ(failures_of<CreateFinalVideoJobRequest>(in).size(), 1u);
  // A disabled track has no source requirement. With all nested parts valid, the request's source
  // rule runs and is reported next.
  in["pip"]["tracks"][1]["enabled"] = false;
  EXPECT_EQ(failures_of<CreateFinalVideoJobRequest>(in)[0].msg, std::string("Value error, ") + FINAL_SOURCE);
}

// Blank ids count as absent, so the "  " job id with a temp id is accepted, while two blank ids
// count as no source. The artifact name rule applies only with a job source. There an explicit
// null or blank name replaces the generated_video.mp4 default and is refused. With a temp source
// the same values pass.
TEST(FinalVideoRequest, ExactlyOneSource) {
  struct Case {
    const char* input;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {R"({})", FINAL_SOURCE},
      {R"({"source_video_job_id":"j","source_temp_asset_id":"t"})", FINAL_SOURCE},
      {R"({"source_video_job_id":"  ","source_temp_asset_id":"t"})", nullptr},
      {R"({"source_video_job_id":" ","source_temp_asset_id":"\n"})", FINAL_SOURCE},
      {R"({"source_video_job_id":"j","source_video_artifact_name":null})", ARTIFACT_NAME},
      {R"({"source_video_job_id":"j","source_video_artifact_name":"   "})", ARTIFACT_NAME},
      {R"({"source_temp_asset_id":"t","source_video_artifact_name":null})", nullptr},
      {R"({"source_temp_asset_id":"t","source_video_artifact_name":" "})", nullptr},
      {R"({"source_video_job_id":"j","source_video_artifact_name":" final.mp4 "})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Json in = Json::parse(c.input);
    rec::Failures f;
    // try_parse fills f instead of stopping, so the accepted and refused branches can each be
    // checked.
    const auto r = rec::try_parse<CreateFinalVideoJobRequest>(in, f, "body");
    if (!c.error) {
      // On an unexpected refusal, the output shows the failures that were collected.
      EXPECT_TRUE(r.has_value()) << rec::failures_to_json(f).dump();
      continue;
    }
    ASSERT_EQ(f.size(), 1u);
    const Json entry = f[0].to_json();
    // Request-level rules are reported at the root location alone, with the whole input object as
    // the failure's input.
    EXPECT_EQ(entry["loc"], Json::array({"body"}));
    EXPECT_EQ(entry["type"], "value_error");
    EXPECT_EQ(entry["msg"], std::string("Value error, ") + c.error);
    EXPECT_EQ(entry["input"], in);
  }
  // An accepted job source keeps its id and artifact name trimmed.
  const auto kept = rec::parse<CreateFinalVideoJobRequest>(
      Json::parse(R"({"source_video_job_id":" j ","source_video_artifact_name":" final.mp4 "})"), "body");
  EXPECT_EQ(kept.source_video_job_id, "j");
  EXPECT_EQ(kept.source_video_artifact_name, "final.mp4");
}

// An absent title and a null title both leave no title. An empty object creates a title layer
// equal to a default-built FinalTimedTextLayer, with no text, zero times and a white style.
TEST(FinalVideoRequest, TitleAbsentNullOrEmpty) {
  const auto read = [](const char* text) { return rec::parse<CreateFinalVideoJobRequest>(Json::parse(text), "body"); };
  EXPECT_FALSE(read(R"({"source_temp_asset_id":"t"})").title.has_value());
  EXPECT_FALSE(read(R"({"source_temp_asset_id":"t","title":null})").title.has_value());
  const auto r = read(R"({"source_temp_asset_id":"t","title":{}})");
  ASSERT_TRUE(r.title.has_value());
  EXPECT_EQ(*r.title, FinalTimedTextLayer{});
  // The title style uses #FFFFFF, not the subtitle track's yellow, and the layer is written in
  // declared order.
  EXPECT_EQ(dump_compact(rec::to_json(*r.title)),
            R"({"text":null,"start_seconds":0.0,"duration_seconds":0.0,"position":{"x":0.5,"y":0.82},)"
            R"("style":{"font":"Microsoft YaHei","font_source":null,"size_px":48,"color":"#FFFFFF",)"
            R"("outline_color":"#000000","outline_width_px":4.0,"opacity":1.0,"background_enabled":false,)"
            R"("background_color":"#000000","background_opacity":0.0,"background_padding_px":8}})");
}

// Unknown keys at the top level, in the subtitle, in its style and in a track are dropped without
// a failure, and none of them appears in the written form.
TEST(FinalVideoRequest, UnknownKeysAreDroppedAtEveryLevel) {
  Json in = with(base_request(), "/extra", 1);
  in["subtitle"] = {{"style", {{"shadow", true}}}, {"what", "x"}};
  in["pip"]["tracks"][0]["zindex"] = 3;
  const Json out = rec::to_json(rec::parse<CreateFinalVideoJobRequest>(in, "body"));
  EXPECT_FALSE(out.contains("extra"));
  EXPECT_FALSE(out["subtitle"].contains("what"));
  EXPECT_FALSE(out["subtitle"]["style"].contains("shadow"));
  EXPECT_FALSE(out["pip"]["tracks"][0].contains("zindex"));
}

// A track parsed without a root label still gets all its defaults and is written in declared
// order, whatever the input key order. Here enabled is true, source_type is video and width_ratio
// is 0.3.
TEST(FinalPipTrack, WrittenFormKeepsDeclaredOrder) {
  const auto t = rec::parse<FinalPipTrack>(Json::parse(R"({"name":"N","id":"i","source_asset_id":"a"})"));
  EXPECT_EQ(dump_compact(rec::to_json(t)),
            R"({"id":"i","enabled":true,"name":"N","source_asset_id":"a","source_path":null,)"
            R"("source_temp_asset_id":null,"source_type":"video","fullscreen":false,"x":0.0,"y":0.0,)"
            R"("width_ratio":0.3,"shape":"rect","border_width_px":0,"border_color":"#FFFFFF","shadow_enabled":false,)"
            R"("shadow_blur_px":0,"shadow_distance_px":0,"shadow_opacity":0.6,"shadow_color":"#000000",)"
            R"("mask_feather_px":0,"flip_horizontal":false,"start_seconds":0.0,"source_start_seconds":0.0,)"
            R"("duration_seconds":0.0,"in_animation":"none","out_animation":"none","in_animation_duration":0.0,)"
            R"("out_animation_duration":0.0,"audio_enabled":false,"volume":0.0})");
  // Only id and name are required. An empty object gives those two failures in declared order, and
  // the source rule does not run after them.
  const Json missing = rec::failures_to_json(failures_of<FinalPipTrack>(Json::object()));
  ASSERT_EQ(missing.size(), 2u);
  // failures_of puts "body" at the front of each location, even though the parse above used no
  // root label.
  EXPECT_EQ(missing[0]["loc"], Json::parse(R"(["body","id"])"));
  EXPECT_EQ(missing[1]["loc"], Json::parse(R"(["body","name"])"));
  EXPECT_EQ(missing[1]["msg"], "Field required");
}

// Unless effects are enabled, mode is forced to off and plan to null, whatever the input says. An
// absent enabled counts as off. When effects are enabled, the given mode is kept, and a plan is
// kept only where one is given. "yes" counts as enabled.
TEST(SubtitleEffectSettings, DisabledEffectsAreOff) {
  struct Case {
    const char* input;
    const char* mode;
    Json plan;
  };
  const Case cases[] = {
      {R"({"enabled":false,"mode":"ai_director","plan":{"cues":[]}})", "off", nullptr},
      {R"({"mode":"manual","plan":{"cues":[1]}})", "off", nullptr},
      {R"({"enabled":true})", "off", nullptr},
      {R"({"enabled":true,"mode":"manual","plan":{"cues":[1]}})", "manual", Json::parse(R"({"cues":[1]})")},
      {R"({"enabled":"yes","mode":"ai_director"})", "ai_director", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Each case is parsed and written back, and the expected mode and plan are read from that
    // written form.
    const Json out = rec::to_json(rec::parse<SubtitleEffectSettings>(Json::parse(c.input)));
    EXPECT_EQ(out["mode"], c.mode);
    EXPECT_EQ(out["plan"], c.plan);
  }
  // template_id is trimmed, and the provider string maps to its enum value.
  const auto kept = rec::parse<SubtitleEffectSettings>(Json::parse(R"({"template_id":" canvas_plain ","provider":"deepseek"})"));
  EXPECT_EQ(kept.template_id, "canvas_plain");
  EXPECT_EQ(kept.provider, RewriteProvider::deepseek);
}

// Cover requests need a main title that is not blank, a frame index from 0 to 7 and a nonce of at
// most 64 characters. They also have the same one-source and artifact name rules as final video,
// reported at the root.
TEST(CoverRequest, FieldsLimitsAndSource) {
  struct Case {
    const char* input;
    Json loc;  // null: accepted
    const char* type;
    const char* msg;
  };
  const std::string n64(64, 'n');
  const std::string n65 = std::string(64, 'n') + "n";
  // 64 characters plus one trailing space, 65 in all. It is refused, so the length limit is
  // checked before trimming.
  const std::string n64_space = std::string(64, 'n') + " ";
  const std::string nonce_64 = R"({"main_title":"T","source_video_job_id":"j","source_frame_refresh_nonce":")" + n64 + "\"}";
  const std::string nonce_65 = R"({"main_title":"T","source_video_job_id":"j","source_frame_refresh_nonce":")" + n65 + "\"}";
  const std::string nonce_65s =
      R"({"main_title":"T","source_video_job_id":"j","source_frame_refresh_nonce":")" + n64_space + "\"}";
  // When loc is null the case must be accepted. A blank nonce with a temp source is accepted, and
  // it trims to null.
  const Case cases[] = {
      {R"({"source_video_job_id":"j"})", {"body", "main_title"}, "missing", "Field required"},
      {R"({"main_title":"","source_video_job_id":"j"})", {"body", "main_title"}, "string_too_short", nullptr},
      {R"({"main_title":"  ","source_video_job_id":"j"})", {"body", "main_title"}, "value_error",
       "Value error, main_title must not be blank"},
      {R"({"main_title":null,"source_video_job_id":"j"})", {"body", "main_title"}, "string_type", nullptr},
      {R"({"main_title":"T","source_video_job_id":"j","source_frame_index":8})", {"body", "source_frame_index"},
       "less_than_equal", nullptr},
      {R"({"main_title":"T","source_video_job_id":"j","source_frame_index":-1})", {"body", "source_frame_index"},
       "greater_than_equal", nullptr},
      {R"({"main_title":"T","source_video_job_id":"j","source_frame_index":7})", nullptr, nullptr, nullptr},
      {nonce_64.c_str(), nullptr, nullptr, nullptr},
      {nonce_65.c_str(), {"body", "source_frame_refresh_nonce"}, "string_too_long", nullptr},
      {nonce_65s.c_str(), {"body", "source_frame_refresh_nonce"}, "string_too_long", nullptr},
      {R"({"main_title":"T"})", {"body"}, "value_error", nullptr},
      {R"({"main_title":"T","source_video_job_id":"j","source_temp_asset_id":"t"})", {"body"}, "value_error", nullptr},
      {R"({"main_title":"T","source_video_job_id":"j","source_video_artifact_name":" "})", {"body"}, "value_error",
       nullptr},
      {R"({"main_title":"T","source_temp_asset_id":"img","source_frame_refresh_nonce":"  "})", nullptr, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Json in = Json::parse(c.input);
    rec::Failures f;
    const auto r = rec::try_parse<CreateCoverJobRequest>(in, f, "body");
    // An accepted case shows the failures that were collected if parsing still failed.
    if (c.loc.is_null()) {
      EXPECT_TRUE(r.has_value()) << rec::failures_to_json(f).dump();
      continue;
    }
    ASSERT_EQ(f.size(), 1u) << rec::failures_to_json(f).dump();
    // Here the Failure fields are compared directly, without converting the entries to JSON first.
    EXPECT_EQ(f[0].loc, c.loc);
    EXPECT_EQ(f[0].type, c.type);
    if (c.msg) {
      EXPECT_EQ(f[0].msg, c.msg);
    }
  }
  // The table checks the root failures only by type, so their messages are checked here.
  const Json both = rec::failures_to_json(failures_of<CreateCoverJobRequest>(Json::parse(R"({"main_title":"T"})")));
  EXPECT_EQ(both[0]["msg"], std::string("Value error, ") + COVER_SOURCE);
  const Json artifact = rec::failures_to_json(failures_of<CreateCoverJobRequest>(
      Json::parse(R"({"main_title":"T","source_video_job_id":"j","source_video_artifact_name":null})")));
  EXPECT_EQ(artifact[0]["msg"], std::string("Value error, ") + ARTIFACT_NAME);
}

// Strings are trimmed, a blank sub_title becomes null, the frame index "3" becomes the integer 3,
// and the default artifact name is filled in.
TEST(CoverRequest, TrimsAndWritesInDeclaredOrder) {
  const auto r = rec::parse<CreateCoverJobRequest>(
      Json::parse(R"({"main_title":"  Launch day \n","sub_title":" ","source_video_job_id":" j1 ",
        "source_frame_index":"3","source_frame_refresh_nonce":" abc "})"),
      "body");
  EXPECT_EQ(dump_compact(rec::to_json(r)),
            R"({"project_id":null,"main_title":"Launch day","sub_title":null,"source_video_job_id":"j1",)"
            R"("source_video_artifact_name":"generated_video.mp4","source_frame_index":3,)"
            R"("source_frame_refresh_nonce":"abc","source_temp_asset_id":null})");
  // exclude_none leaves out the null keys and keeps the remaining keys in declared order.
  EXPECT_EQ(dump_compact(rec::to_json(r, {.exclude_none = true})),
            R"({"main_title":"Launch day","source_video_job_id":"j1","source_video_artifact_name":"generated_video.mp4",)"
            R"("source_frame_index":3,"source_frame_refresh_nonce":"abc"})");
}

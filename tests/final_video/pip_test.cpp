// Picture-in-picture: tracks, the filter chain with its animations and looks, and the record of
// the final manifest.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavirel_api/final_video/pip.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = tavirel_api::final_video;
using tavirel_api::FinalVideoCompositionError;
using tavirel_api::Json;
using tavirel_api::ResolvedPipTrack;
using tavirel_test::TempDir;
using Texts = std::vector<std::string>;

// Creates three small files so the source checks find regular files; their content is never
// decoded.
class PipTracks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.mp4", "b.mp4", "c.png"}) tavirel_test::write_text(dir / name, "media");
  }
  // Builds a track named after its file, with an absolute source path inside the fixture folder.
  // Entries in extra are added or replace these.
  Json track(const char* file, Json extra = Json::object()) const {
    Json t{{"id", file}, {"name", std::string("track ") + file}, {"source_path", (dir / file).string()}};
    for (const auto& [key, value] : extra.items()) t[key] = value;
    return t;
  }
  // Wraps tracks into the pip section the resolver reads.
  static Json inputs(Json tracks, bool enabled = true) {
    return Json{{"pip", {{"enabled", enabled}, {"tracks", std::move(tracks)}}}};
  }
  TempDir dir;
};

TEST_F(PipTracks, DisabledOrMalformedSettingsGiveNoTrack) {
  // No pip key, a null pip, enabled false and tracks that are not an array all yield no tracks and
  // no error.
  EXPECT_TRUE(fv::resolve_pip_tracks(Json::object(), 20.0).empty());
  EXPECT_TRUE(fv::resolve_pip_tracks(Json{{"pip", nullptr}}, 20.0).empty());
  EXPECT_TRUE(fv::resolve_pip_tracks(inputs(Json::array({track("a.mp4")}), false), 20.0).empty());
  EXPECT_TRUE(fv::resolve_pip_tracks(Json{{"pip", {{"enabled", true}, {"tracks", "a.mp4"}}}}, 20.0).empty());
}

TEST_F(PipTracks, AcceptedTracksAreNumberedInOrderWithFittedWindows) {
  // Disabled tracks and non-object entries are skipped without taking an input number. Windows are
  // clamped to the 20 s video: a start of 5 runs to 20, and a start of 18 with 10 s also ends at
  // 20. Negative starts and source starts become 0, and the string "2" is read as a 2 s duration.
  const auto tracks = fv::resolve_pip_tracks(
      inputs(Json::array({track("a.mp4", {{"start_seconds", 5}}), track("b.mp4", {{"enabled", false}}),
                          "not a track", track("b.mp4", {{"start_seconds", 18}, {"duration_seconds", 10}}),
                          track("c.png", {{"start_seconds", 25}}),
                          track("a.mp4", {{"start_seconds", -3}, {"source_start_seconds", -1}, {"duration_seconds", "2"}})})),
      20.0);
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].input_index, 1);
  EXPECT_EQ(tracks[0].start_seconds, 5.0);
  EXPECT_EQ(tracks[0].end_seconds, 20.0);
  EXPECT_EQ(tracks[0].source_path, dir / "a.mp4");
  EXPECT_EQ(tracks[1].input_index, 2);
  EXPECT_EQ(tracks[1].source_path, dir / "b.mp4");
  EXPECT_EQ(tracks[1].start_seconds, 18.0);
  EXPECT_EQ(tracks[1].end_seconds, 20.0);
  // The track starting after the end is dropped and takes no number.
  EXPECT_EQ(tracks[2].input_index, 3);
  EXPECT_EQ(tracks[2].start_seconds, 0.0);
  EXPECT_EQ(tracks[2].source_start_seconds, 0.0);
  EXPECT_EQ(tracks[2].end_seconds, 2.0);
  // A zero-length video leaves room for no track.
  EXPECT_TRUE(fv::resolve_pip_tracks(inputs(Json::array({track("a.mp4")})), 0.0).empty());
}

TEST_F(PipTracks, SourcesMustNameRegularFiles) {
  // Returns the composition error's message, or "no error" when resolving succeeds; other
  // exception types pass through.
  const auto message = [](const Json& settings) {
    try {
      fv::resolve_pip_tracks(settings, 20.0);
    } catch (const FinalVideoCompositionError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The label in the message falls back from id to name, then to "None" when both are missing or
  // empty.
  EXPECT_EQ(message(inputs(Json::array({{{"id", "pip-1"}}}))), "PiP track is missing source_path: pip-1");
  EXPECT_EQ(message(inputs(Json::array({{{"id", ""}, {"name", "片段"}, {"source_path", ""}}}))),
            "PiP track is missing source_path: 片段");
  EXPECT_EQ(message(inputs(Json::array({{{"source_path", nullptr}}}))), "PiP track is missing source_path: None");
  EXPECT_EQ(message(inputs(Json::array({track("missing.mp4")}))),
            "PiP source input does not exist: " + (dir / "missing.mp4").string());
  // A folder is no source; a disabled track is not examined at all.
  fs::create_directories(dir / "folder.mp4");
  EXPECT_EQ(message(inputs(Json::array({track("folder.mp4")}))),
            "PiP source input does not exist: " + (dir / "folder.mp4").string());
  EXPECT_EQ(message(inputs(Json::array({track("missing.mp4", {{"enabled", false}})}))), "no error");
  // A start that is not a number raises std::invalid_argument rather than the composition error.
  EXPECT_THROW(fv::resolve_pip_tracks(inputs(Json::array({track("a.mp4", {{"start_seconds", "later"}})})), 20.0),
               std::invalid_argument);
}

// FFmpeg runs in the artifact folder: a relative source must reach it as the file the check saw.
TEST_F(PipTracks, RelativeSourcesBecomeAbsolute) {
  // Switches the working directory so the relative "a.mp4" resolves inside the fixture folder,
  // then restores it before the assertions.
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());
  const auto tracks = fv::resolve_pip_tracks(inputs(Json::array({{{"source_path", "a.mp4"}}})), 20.0);
  fs::current_path(here);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_TRUE(tracks[0].source_path.is_absolute());
  EXPECT_EQ(fs::canonical(tracks[0].source_path), fs::canonical(dir / "a.mp4"));
}

TEST_F(PipTracks, AudioTracksKeepTheirInputNumbers) {
  // Only tracks 2 and 4 are audible. The image is excluded despite audio_enabled, volume 0
  // silences track 3, and track 5 lacks audio_enabled. Track 4 counts without any volume given.
  // The numbers stay those from resolving, not positions in the audible list.
  const auto tracks = fv::resolve_pip_tracks(
      inputs(Json::array({track("c.png", {{"source_type", "image"}, {"audio_enabled", true}, {"volume", 1}}),
                          track("a.mp4", {{"audio_enabled", true}, {"volume", 0.6}}),
                          track("a.mp4", {{"audio_enabled", true}, {"volume", 0}}),
                          track("b.mp4", {{"audio_enabled", true}}), track("b.mp4", {{"volume", 1}})})),
      20.0);
  const auto audible = fv::pip_audio_tracks(tracks);
  ASSERT_EQ(audible.size(), 2u);
  EXPECT_EQ(audible[0].input_index, 2);
  EXPECT_EQ(audible[1].input_index, 4);
}

TEST_F(PipTracks, ManifestCopiesTheSettingsAndTheSettledTiming) {
  const auto tracks = fv::resolve_pip_tracks(
      inputs(Json::array({track("a.mp4", {{"start_seconds", 2.0}, {"duration_seconds", 5.5}, {"border_color", "ffcc00"},
                                          {"shape", nullptr}})})),
      20.0);
  // The enabled flag comes from the settings and also needs at least one track, so empty settings
  // or an empty track list give false.
  const Json record = fv::pip_manifest(inputs(Json::array()), tracks);
  EXPECT_EQ(record["enabled"], true);
  EXPECT_EQ(record["track_count"], 1);
  const Json& item = record["tracks"][0];
  // Each track record has 29 keys in a fixed order starting with id. Unset fields get defaults,
  // such as shadow_opacity 0.6, x written as the float 0.0 and border_width_px as the integer 0.
  // An explicit null shape stays null.
  EXPECT_EQ(item.size(), 29u);
  EXPECT_EQ(item["source_path"], (dir / "a.mp4").string());
  EXPECT_EQ(item["shadow_opacity"], 0.6);
  EXPECT_EQ(item["border_color"], "ffcc00");
  EXPECT_TRUE(item["shape"].is_null());
  EXPECT_EQ(item["x"].dump(), "0.0");
  EXPECT_EQ(item["border_width_px"].dump(), "0");
  EXPECT_EQ(item["duration_seconds"], 5.5);
  EXPECT_EQ(item.items().begin().key(), "id");
  EXPECT_EQ(fv::pip_manifest(Json::object(), tracks)["enabled"], false);
  // With nothing to record, the exact dump fixes the key order enabled, track_count, tracks.
  EXPECT_EQ(fv::pip_manifest(inputs(Json::array()), {}).dump(), R"({"enabled":false,"track_count":0,"tracks":[]})");
}

// ---------------------------------------------------------------------------------------------
// Filter chain

ResolvedPipTrack resolved(Json payload, int input_index, double start, double end, double source_start = 0.0) {
  // Every track here uses the same path. The fields go payload, path, input number, start, source
  // start, end.
  return {std::move(payload), "/media/clip.mp4", input_index, start, source_start, end};
}

TEST(PipFilterChain, OneWindowedTrackAndTwoTracks) {
  // With no tracks there are no filters, and the base label [0:v] passes straight through.
  EXPECT_EQ(fv::build_pip_filter_chain({}, 1080, 1920), (std::pair<Texts, std::string>{{}, "[0:v]"}));
  // By default the width is 0.3 × 1080 = 324 with an even height (-2), placed at the top-left
  // corner and shown between start and end. Timestamps are shifted by the start so the clip begins
  // when it appears.
  const auto one = fv::build_pip_filter_chain({resolved(Json::object(), 1, 0.0, 12.5)}, 1080, 1920);
  EXPECT_EQ(one.first, (Texts{"[1:v]scale=324:-2,format=rgba,setpts=PTS-STARTPTS+0/TB[pip1content]",
                              "[0:v][pip1content]overlay=x=0:y=0:enable='between(t,0,12.5)'[vout]"}));
  EXPECT_EQ(one.second, "[vout]");
  // Each overlay feeds the next through an intermediate label such as [v1], and only the last is
  // named [vout]. Position is a share of the frame: x 0.5 × 1080 = 540, y 0.1 × 1920 = 192.
  const auto two = fv::build_pip_filter_chain(
      {resolved(Json::object(), 1, 0.0, 5.0), resolved({{"x", 0.5}, {"y", 0.1}}, 2, 1.0, 4.0)}, 1080, 1920);
  EXPECT_EQ(two.first[1], "[0:v][pip1content]overlay=x=0:y=0:enable='between(t,0,5)'[v1]");
  EXPECT_EQ(two.first[2], "[2:v]scale=324:-2,format=rgba,setpts=PTS-STARTPTS+1/TB[pip2content]");
  EXPECT_EQ(two.first[3], "[v1][pip2content]overlay=x=540:y=192:enable='between(t,1,4)'[vout]");
}

TEST(PipFilterChain, GeometryIsClampedAndEven) {
  // x may go past the frame: -0.25 gives -270, while 3.5 is held at 3 × 1080 = 3240. Width is kept
  // between 12 px and 3240 px and made even, so 0.0125 × 1080 = 13.5 becomes 14. A ratio of 0
  // falls back to 324.
  const auto geometry = [](Json payload) {
    return fv::build_pip_filter_chain({resolved(std::move(payload), 1, 0.0, 1.0)}, 1080, 1920).first;
  };
  EXPECT_NE(geometry({{"x", -0.25}})[1].find("overlay=x=-270:y=0"), std::string::npos);
  EXPECT_NE(geometry({{"x", 3.5}})[1].find("overlay=x=3240:"), std::string::npos);
  EXPECT_NE(geometry({{"width_ratio", 5}})[0].find("scale=3240:-2"), std::string::npos);
  EXPECT_NE(geometry({{"width_ratio", 0.001}})[0].find("scale=12:-2"), std::string::npos);
  EXPECT_NE(geometry({{"width_ratio", 0.0125}})[0].find("scale=14:-2"), std::string::npos);
  EXPECT_NE(geometry({{"width_ratio", 0}})[0].find("scale=324:-2"), std::string::npos);
}

TEST(PipFilterChain, FullScreenImageTrimsAndFlips) {
  // Full screen fills 1080x1920 by scaling up and cropping, and ignores position, shape, border
  // and shadow. An image is not trimmed even with a source start of 5.
  const Json full{{"fullscreen", true}, {"source_type", "image"}, {"x", 0.4}, {"shape", "circle"},
                  {"border_width_px", 6}, {"shadow_enabled", true}, {"source_start_seconds", 5}};
  EXPECT_EQ(fv::build_pip_filter_chain({resolved(full, 1, 2.0, 6.0, 5.0)}, 1080, 1920).first,
            (Texts{"[1:v]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,setsar=1,format=rgba,"
                   "setpts=PTS-STARTPTS+2/TB[pip1content]",
                   "[0:v][pip1content]overlay=x=0:y=0:enable='between(t,2,6)'[vout]"}));
  const Texts trimmed =
      fv::build_pip_filter_chain({resolved({{"flip_horizontal", true}}, 1, 1.0, 4.0, 3.2)}, 1080, 1920).first;
  EXPECT_EQ(trimmed[0],
            "[1:v]trim=start=3.2:end=6.2,setpts=PTS-STARTPTS,scale=324:-2,format=rgba,hflip,setpts=PTS-STARTPTS+1/TB"
            "[pip1content]");
}

TEST(PipFilterChain, ShadowIsSplitOffAndLaidDownFirst) {
  // The shadow copy is a ring with alpha 0.6 × 255 = 153, padded by 24 px on each side (+48) and
  // blurred. It is overlaid first, at the window position minus the padding plus the distance: 540
  // − 24 + 8 = 524 and 192 − 24 + 8 = 176.
  const Json shadowed{{"shadow_enabled", true}, {"x", 0.5}, {"y", 0.1}, {"shadow_blur_px", 12},
                      {"shadow_distance_px", 8}, {"shadow_opacity", 0.6}};
  const Texts filters = fv::build_pip_filter_chain({resolved(shadowed, 1, 0.0, 12.5)}, 1080, 1920).first;
  ASSERT_EQ(filters.size(), 5u);
  EXPECT_EQ(filters[1], "[pip1content]split=2[pip1shadow_src][pip1overlay]");
  EXPECT_EQ(filters[2], "[pip1shadow_src]format=rgba,geq=r='0':g='0':b='0':a='if((lte(X,4)+gte(X,W-4)+lte(Y,4)+"
                        "gte(Y,H-4)),153,0)',pad=iw+48:ih+48:24:24:color=0x00000000,boxblur=12:12[pip1shadow]");
  EXPECT_EQ(filters[3], "[0:v][pip1shadow]overlay=x=524:y=176:enable='between(t,0,12.5)'[v1shadow]");
  EXPECT_EQ(filters[4], "[v1shadow][pip1overlay]overlay=x=540:y=192:enable='between(t,0,12.5)'[vout]");
  Json zoomed = shadowed;
  // With zoom-in, the scale is evaluated per frame and both overlays centre the changing width in
  // a fixed box: 372 = 324 + 48 for the padded shadow and 324 for the clip.
  zoomed["in_animation"] = "zoom-in";
  const Texts zoom = fv::build_pip_filter_chain({resolved(zoomed, 1, 0.0, 12.5)}, 1080, 1920).first;
  EXPECT_NE(zoom[3].find("overlay=x='524+(372-overlay_w)/2':y=176"), std::string::npos) << zoom[3];
  EXPECT_NE(zoom[4].find("overlay=x='540+(324-overlay_w)/2':y=192"), std::string::npos) << zoom[4];
  EXPECT_NE(zoom[0].find("scale=w='324':h=-2:eval=frame"), std::string::npos) << zoom[0];
}

TEST(PipAnimations, DurationsFitTheTrack) {
  // positive_float reads numbers and numeric strings, and turns negatives, null, other text and
  // objects into 0.
  EXPECT_EQ(fv::positive_float(2), 2.0);
  EXPECT_EQ(fv::positive_float("1.5"), 1.5);
  EXPECT_EQ(fv::positive_float(-1), 0.0);
  EXPECT_EQ(fv::positive_float(nullptr), 0.0);
  EXPECT_EQ(fv::positive_float("abc"), 0.0);
  EXPECT_EQ(fv::positive_float(Json::object()), 0.0);
  // Durations longer than the track are cut down: 3 s in and 3 s out on a 4 s track become 2 s
  // each, and a lone 5 s fade-in on a 3 s track becomes 3 s. A duration with no animation name
  // counts as 0, and a zero-length track gives no fade filters.
  const Json fades{{"in_animation", "fade"}, {"in_animation_duration", 3}, {"out_animation", "fade"},
                   {"out_animation_duration", 3}};
  EXPECT_EQ(fv::pip_animation_durations(fades, 4.0), (std::pair<double, double>{2.0, 2.0}));
  EXPECT_EQ(fv::pip_fade_filters(fades, 4.0),
            (Texts{"fade=t=in:st=0:d=2:alpha=1", "fade=t=out:st=2:d=2:alpha=1"}));
  EXPECT_EQ(fv::pip_animation_durations({{"in_animation", "fade"}, {"in_animation_duration", 5}}, 3.0),
            (std::pair<double, double>{3.0, 0.0}));
  EXPECT_EQ(fv::pip_animation_durations({{"in_animation_duration", 2}}, 3.0), (std::pair<double, double>{0.0, 0.0}));
  EXPECT_TRUE(fv::pip_fade_filters(fades, 0.0).empty());
  // The fade-out starts at the track length minus its duration: 10 − 1 = 9.
  EXPECT_EQ(fv::pip_fade_filters({{"out_animation", "fade"}, {"out_animation_duration", 1}}, 10.0),
            Texts{"fade=t=out:st=9:d=1:alpha=1"});
}

TEST(PipAnimations, ZoomAndSlideExpressions) {
  const Json zoom_in{{"in_animation", "zoom-in"}, {"in_animation_duration", 0.8}};
  // Zoom-in grows the width from 0.75 to 1 times 324 over 0.8 s. Zoom-out starts at 10 − 1 = 9 s,
  // shrinks the width by up to 0.25, and is tested before the zoom-in branch.
  EXPECT_EQ(fv::pip_zoom_width_expression(324, zoom_in, 10.0), "if(lt(t,0.8),324*(0.75+0.25*(t/0.8)),324)");
  Json both = zoom_in;
  both["out_animation"] = "zoom-out";
  both["out_animation_duration"] = 1;
  EXPECT_EQ(fv::pip_zoom_width_expression(324, both, 10.0),
            "if(gte(t,9),324*(1-0.25*((t-9)/1)),if(lt(t,0.8),324*(0.75+0.25*(t/0.8)),324))");
  // A zoom with no duration still counts as a zoom, so the overlay centres the window, but the
  // width stays a plain 324.
  const Json zero_zoom{{"in_animation", "zoom-in"}};
  EXPECT_TRUE(fv::uses_zoom_animation(zero_zoom));
  EXPECT_EQ(fv::pip_zoom_width_expression(324, zero_zoom, 10.0), "324");
  // Without animation, the overlay x is the bare number, negative values included.
  EXPECT_EQ(fv::pip_overlay_x_expression(Json::object(), 540, 324, 0, 10, 324), "540");
  EXPECT_EQ(fv::pip_overlay_x_expression(Json::object(), -270, 324, 0, 10, 324), "-270");
  EXPECT_EQ(fv::pip_overlay_x_expression(zero_zoom, 540, 324, 0, 10, 324), "'540+(324-overlay_w)/2'");
  // Slide-left starts 324 px to the left and reaches the base position at 2 + 0.5 = 2.5 s.
  // Slide-right out adds a rightward shift from 12.5 − 1 = 11.5 s.
  const Json slide{{"in_animation", "slide-left"}, {"in_animation_duration", 0.5}};
  EXPECT_EQ(fv::pip_overlay_x_expression(slide, 540, 324, 2, 12.5, 324), "'540+if(lt(t,2.5),-324*(1-(t-2)/0.5),0)'");
  Json slides = slide;
  slides["out_animation"] = "slide-right";
  slides["out_animation_duration"] = 1;
  EXPECT_EQ(fv::pip_overlay_x_expression(slides, 540, 324, 2, 12.5, 324),
            "'540+if(lt(t,2.5),-324*(1-(t-2)/0.5),0)+if(gte(t,11.5),324*((t-11.5)/1),0)'");
}

TEST(PipLooks, Colours) {
  // Anything but six hex digits, after trimming spaces and leading # marks, becomes white. Output
  // is upper case with a single #.
  EXPECT_EQ(fv::normalize_hex_color(nullptr), "#FFFFFF");
  EXPECT_EQ(fv::normalize_hex_color("ffcc00"), "#FFCC00");
  EXPECT_EQ(fv::normalize_hex_color("  #12ab34 "), "#12AB34");
  EXPECT_EQ(fv::normalize_hex_color("##12ab34"), "#12AB34");
  for (const char* bad : {"#fc0", "#12ab3g", "0x12AB", "+FFFFF"}) EXPECT_EQ(fv::normalize_hex_color(bad), "#FFFFFF");
  EXPECT_EQ(fv::hex_rgb("#ffcc00"), (fv::Rgb{255, 204, 0}));
  // Alpha is appended as two lower-case hex digits taken from opacity × 255. Opacity 0.5 gives 80,
  // 0.3 gives 4c, and anything above 1 is held at ff.
  EXPECT_EQ(fv::ffmpeg_rgba_color("#ffcc00"), "0xFFCC00ff");
  EXPECT_EQ(fv::ffmpeg_rgba_color("#ffcc00", 0.5), "0xFFCC0080");
  EXPECT_EQ(fv::ffmpeg_rgba_color("#ffcc00", 0.3), "0xFFCC004c");
  EXPECT_EQ(fv::ffmpeg_rgba_color("#ffcc00", 7), "0xFFCC00ff");
}

TEST(PipLooks, BordersAndMasks) {
  // A border draws a box of the given thickness in its colour at full alpha; a negative width
  // draws nothing.
  EXPECT_EQ(fv::pip_border_drawbox_filter({{"border_width_px", 6}, {"border_color", "#ff0000"}}),
            "drawbox=x=0:y=0:w=iw:h=ih:color=0xFF0000ff:t=6");
  EXPECT_EQ(fv::pip_border_drawbox_filter({{"border_width_px", -2}}), std::nullopt);
  // With no border, shape or feather there is no geq filter. A 4 px border paints a white ring at
  // full alpha and leaves all other pixels unchanged.
  EXPECT_EQ(fv::pip_visual_geq_filter(Json::object()), std::nullopt);
  EXPECT_EQ(fv::pip_visual_geq_filter({{"border_width_px", 4}}),
            "geq=r='if((lte(X,4)+gte(X,W-4)+lte(Y,4)+gte(Y,H-4)),255,r(X,Y))':g='if((lte(X,4)+gte(X,W-4)+lte(Y,4)+"
            "gte(Y,H-4)),255,g(X,Y))':b='if((lte(X,4)+gte(X,W-4)+lte(Y,4)+gte(Y,H-4)),255,b(X,Y))':a='255'");
  const std::string d = fv::pip_circle_distance_expr();
  // A circle keeps the colours and sets alpha to 255 only where the circle distance is at most 1.
  EXPECT_EQ(fv::pip_visual_geq_filter({{"shape", "circle"}}),
            "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lte(" + d + ",1),255,0)'");
  EXPECT_EQ(fv::pip_alpha_expression("rect", -4), "255");
  EXPECT_EQ(fv::pip_visual_geq_filter({{"mask_feather_px", -4}}), std::nullopt);
  // A 3 px feather ramps alpha linearly over 3 px from every edge. A negative feather gives plain
  // full alpha and no filter.
  EXPECT_EQ(fv::pip_alpha_expression("rect", 3),
            "255*min(min(1,max(X/3,0)),min(max((W-1-X)/3,0),min(max(Y/3,0),max((H-1-Y)/3,0))))");
  EXPECT_EQ(fv::pip_border_condition("rect", 0), std::nullopt);
  // A circle border is the ring between distance 1 and 1 minus the width over the radius, here 5 /
  // (min(W,H)/2). A rectangle with no width has no border.
  EXPECT_EQ(fv::pip_border_condition("circle", 5), "(lte(" + d + ",1)*gte(" + d + ",1-(5/(min(W,H)/2))))");
  // Gives the distance to the nearest corner centre, inset by R on each axis.
  EXPECT_EQ(fv::pip_rounded_corner_distance_expr("R"), "sqrt(pow(X-if(lt(X,R),R,W-R),2)+pow(Y-if(lt(Y,R),R,H-R),2))");
}

TEST(PipLooks, Shadows) {
  // The shadow layer is black, with the source alpha scaled by shadow_opacity, which defaults to 0
  // in this filter.
  EXPECT_EQ(fv::pip_shadow_filter({{"shadow_opacity", 0.6}}),
            "format=rgba,geq=r='0':g='0':b='0':a='alpha(X,Y)*0.6'");
  EXPECT_EQ(fv::pip_shadow_filter(Json::object()), "format=rgba,geq=r='0':g='0':b='0':a='alpha(X,Y)*0'");
  // Padding is 0 without blur, even at distance 50. Blur 5 with distance -20 gives 25, and blur 10
  // with distance 3 gives 20.
  EXPECT_EQ(fv::pip_shadow_padding({{"shadow_distance_px", 50}}), 0);
  EXPECT_EQ(fv::pip_shadow_padding({{"shadow_blur_px", 5}, {"shadow_distance_px", -20}}), 25);
  EXPECT_EQ(fv::pip_shadow_padding({{"shadow_blur_px", 10}, {"shadow_distance_px", 3}}), 20);
  const auto edge = [](Json payload) { return fv::pip_shadow_edge_alpha_expression(payload, 0.35); };
  // The ring alpha is 0.35 × 255 = 89.25. Its width is 2 for blur 3 and 3 for blur 8, and a 6 px
  // border sets it to 6 where blur 12 alone gives 4.
  EXPECT_EQ(edge({{"shadow_blur_px", 3}}), "if((lte(X,2)+gte(X,W-2)+lte(Y,2)+gte(Y,H-2)),89.25,0)");
  EXPECT_EQ(edge({{"shadow_blur_px", 8}}), "if((lte(X,3)+gte(X,W-3)+lte(Y,3)+gte(Y,H-3)),89.25,0)");
  EXPECT_EQ(edge({{"shadow_blur_px", 12}, {"border_width_px", 6}}),
            "if((lte(X,6)+gte(X,W-6)+lte(Y,6)+gte(Y,H-6)),89.25,0)");
}

}  // namespace

// Reading and writing a full final video request, as every such POST does.
#include <benchmark/benchmark.h>

#include <string>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/final_video.hpp"

using namespace tavirel_api;

namespace {

// Builds a full request body with `tracks` picture-in-picture tracks. Several strings carry
// leading and trailing spaces, and the script holds Chinese text with a newline.
std::string request_text(int tracks) {
  // One style object is shared by the subtitle, the title and the top subtitle.
  const Json style = Json::parse(R"({"font":" Source Han Sans ","font_source":"/fonts/SourceHanSans.otf","size_px":56,
    "color":"#FACC15","outline_color":"#000000","outline_width_px":4.5,"opacity":0.95,"background_enabled":true,
    "background_color":"#101010","background_opacity":0.4,"background_padding_px":12})");
  Json in = {{"project_id", "proj_20260101T000000Z_abcd"},
             {"source_video_job_id", "job_20260101T000000Z_ef01"},
             {"script_text", "  今天我们来聊一聊如何用三分钟做出一条口播视频。\n第二句字幕在这里。  "},
             {"background_music_asset_id", "asset_bgm_1"},
             {"voice_volume", 0.9},
             {"bgm_volume", 0.15}};
  in["subtitle"] = {{"enabled", true},
                    {"position", {{"x", 0.5}, {"y", 0.8}}},
                    {"style", style},
                    {"layout", {{"safe_width_ratio", 0.9}, {"max_lines", 2}, {"auto_scale", true}, {"min_font_scale", 0.8}}}};
  in["subtitle_effects"] = {{"enabled", true}, {"template_id", "canvas_plain"}, {"provider", "deepseek"},
                            {"mode", "manual"}, {"plan", {{"cues", Json::array({{{"index", 0}, {"effect", "pop"}}})}}}};
  in["title"] = {{"text", " 三分钟口播 "}, {"start_seconds", 0}, {"duration_seconds", 3.5},
                 {"position", {{"x", 0.5}, {"y", 0.15}}}, {"style", style}};
  in["top_subtitle"] = {{"text", "第二行标题"}, {"duration_seconds", 0}, {"style", style}};
  Json list = Json::array();
  // Track i alternates its source: odd tracks are images, and only even tracks have audio. x and
  // the start grow with i; for example, i = 3 gives an image at x 0.15 starting at 4.5 s with no
  // audio.
  for (int i = 0; i < tracks; ++i) {
    list.push_back({{"id", "track_" + std::to_string(i)}, {"enabled", true}, {"name", " Overlay " + std::to_string(i)},
                    {"source_asset_id", "asset_" + std::to_string(i)}, {"source_type", i % 2 ? "image" : "video"},
                    {"x", 0.05 * i}, {"y", 0.1}, {"width_ratio", 0.35}, {"shape", "rounded"}, {"border_width_px", 4},
                    {"border_color", "#FFFFFF"}, {"shadow_enabled", true}, {"shadow_blur_px", 12},
                    {"shadow_distance_px", -6}, {"shadow_opacity", 0.5}, {"mask_feather_px", 2},
                    {"start_seconds", 1.5 * i}, {"source_start_seconds", 0.25}, {"duration_seconds", 4},
                    {"in_animation", "slide-left"}, {"out_animation", "zoom-out"}, {"in_animation_duration", 0.4},
                    {"out_animation_duration", 0.4}, {"audio_enabled", i % 2 == 0}, {"volume", 0.6}});
  }
  in["pip"] = {{"enabled", true}, {"tracks", list}};
  return dump_compact(in);
}

void BM_FinalVideoRequestRoundTrip(benchmark::State& state) {
  // The argument is the track count, 4 or 50, so the cost can be compared as the pip list grows.
  const std::string text = request_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Each iteration takes the whole path: text to Json, to the typed request, back to Json and to
    // text again.
    const auto request = rec::parse<CreateFinalVideoJobRequest>(parse_json(text), "body");
    std::string out = dump_compact(rec::to_json(request));
    benchmark::DoNotOptimize(out);
  }
  // Bytes are counted from the input text only, not from the written output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_FinalVideoRequestRoundTrip)->Arg(4)->Arg(50);

// The three phases apart, to show where a round trip spends its time.
void BM_FinalVideoParseText(benchmark::State& state) {
  // The text-parsing phase alone, with no record reading.
  const std::string text = request_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
}
BENCHMARK(BM_FinalVideoParseText)->Arg(4);

void BM_FinalVideoReadRecord(benchmark::State& state) {
  // The Json is parsed once outside the loop, so only the conversion into the typed request is
  // timed.
  const Json input = parse_json(request_text(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(rec::parse<CreateFinalVideoJobRequest>(input, "body"));
}
BENCHMARK(BM_FinalVideoReadRecord)->Arg(4);

void BM_FinalVideoWriteText(benchmark::State& state) {
  // The record is read once with no second argument; only the conversion back to Json and the
  // compact write are timed.
  const auto request = rec::parse<CreateFinalVideoJobRequest>(parse_json(request_text(static_cast<int>(state.range(0)))));
  for (auto _ : state) benchmark::DoNotOptimize(dump_compact(rec::to_json(request)));
}
BENCHMARK(BM_FinalVideoWriteText)->Arg(4);

}  // namespace

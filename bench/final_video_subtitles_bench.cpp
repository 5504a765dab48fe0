// The final video's subtitle work without FFmpeg: the ASS document of 300 cues with effects, and
// the cue source re-cutting a 300-cue source timeline for a one-line layout (punctuation, then
// overflow between words).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/word_segmentation.hpp"
#include "tavirel_api/final_video/final_cues.hpp"
#include "tavirel_api/final_video/subtitle_ass.hpp"

using namespace tavirel_api;
namespace fs = std::filesystem;

namespace {

constexpr int CUES = 300;
// Cue text cycles through these three by index, so cue 4 repeats cue 1.
const char* const SENTENCES[] = {"今天我们来聊一聊人工智能的发展历史，它改变了我们的生活。",
                                 "很多人以为这只是一个工具，其实它正在重塑整个行业的格局！",
                                 "你吃饭了吗？我们一起去公园散步吧，天气真的很好。"};

// Cue i covers 2i to 2i + 2 seconds with a 1-based index; for example i = 0 gives cue 1 over 0-2
// s, and 300 cues span 600 s.
std::vector<SubtitleCue> cues() {
  std::vector<SubtitleCue> list;
  for (int i = 0; i < CUES; ++i)
    list.push_back({i + 1, i * 2.0, i * 2.0 + 2.0, SENTENCES[i % 3], std::nullopt});
  return list;
}

void BM_FinalAssDocument300CuesWithEffects(benchmark::State& state) {
  Json entries = Json::array();
  const char* const motions[] = {"pop", "pulse", "fade", "impact"};
  // Every fifth cue is a quote card and the rest highlight keywords; motions cycle by i % 4, so
  // cue 1 gets "pulse".
  for (int i = 1; i <= CUES; ++i)
    entries.push_back({{"index", i},
                       {"variant", i % 5 == 0 ? "quote_card" : "keyword_highlight"},
                       {"highlight_terms", {"人工智能", "生活", "工具", "公园"}},
                       {"motion", motions[i % 4]}});
  const Json payload{
      {"inputs",
       {{"subtitle", {{"layout", {{"max_lines", 2}, {"auto_scale", true}}}}},
        {"title", {{"text", "人工智能简史"}}},
        {"subtitle_effects",
         {{"enabled", true}, {"plan", {{"template_id", "viral_yellow_pop"}, {"cues", entries}}}}}}}};
  const std::vector<SubtitleCue> shown = cues();
  // The duration passed, 600 s, equals the end of the last cue.
  for (auto _ : state) benchmark::DoNotOptimize(render_final_subtitle_ass(payload, 1080, 1920, CUES * 2.0, shown));
}
BENCHMARK(BM_FinalAssDocument300CuesWithEffects)->Unit(benchmark::kMillisecond);

void BM_FinalCueSource300CuesOneLine(benchmark::State& state) {
  char pattern[] = "/tmp/tavirel-final-cues-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  Json listed = Json::array();
  for (const SubtitleCue& cue : cues())
    listed.push_back({{"index", cue.index}, {"start_seconds", cue.start_seconds}, {"end_seconds", cue.end_seconds},
                      {"text", cue.text}});
  const fs::path timeline = root / "subtitle_timeline.json";
  // The timeline is written once before the loop, so only resolving the cues is timed.
  write_file_atomic(timeline, dump_indented(Json{{"cues", listed}}));
  const Json inputs{{"source_subtitle_timeline_path", timeline.string()}, {"subtitle", Json::object()}};
  // A throwaway cut before timing, so any first-use setup of the segmenter stays out of the loop.
  benchmark::DoNotOptimize(jieba_cut("预热"));
  std::size_t produced = 0;
  for (auto _ : state) {
    const auto resolved = final_video::resolve_final_subtitle_cues(inputs, CUES * 2.0, 1080);
    produced = resolved.cues.size();
    benchmark::DoNotOptimize(resolved.cues.data());
  }
  // The count from the last iteration shows how many cues the one-line re-cut made from the 300
  // source cues.
  state.counters["cues_out"] = static_cast<double>(produced);
  fs::remove_all(root);
}
BENCHMARK(BM_FinalCueSource300CuesOneLine)->Unit(benchmark::kMillisecond);

}  // namespace

// Building the scene plan of a 300-cue video: with the default template (one scene per cue) and
// with stack templates (cycle walk; phrase timeline with size pattern and overlap clipping).
// Counters: scenes per plan and the size of the written document.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

using namespace tavirel_api;
using namespace tavirel_api::subtitle_scenes;

namespace {

std::vector<SubtitleCue> spoken_cues(int count) {
  const char* texts[] = {"大家好我们今天一起学习做饭", "首先准备好新鲜的食材，洗干净", "然后把锅烧热再放油",
                         "接着放入蔬菜快速翻炒", "最后加一点盐就可以出锅了", "今天的分享就到这里，谢谢观看"};
  std::vector<SubtitleCue> cues;
  for (int i = 0; i < count; ++i) {
    cues.push_back({.index = i + 1, .start_seconds = i * 2.0, .end_seconds = i * 2.0 + 1.8, .text = texts[i % 6]});
  }
  return cues;
}

Json effect_plan(const std::string& template_id, int count) {
  Json cues = Json::array();
  for (int i = 1; i <= count; i += 4) {
    cues.push_back(Json{{"index", i}, {"variant", "keyword_highlight"}, {"highlight_terms", {"今天"}},
                        {"motion", "pop"}, {"intensity", "medium"}});
  }
  return Json{{"version", 1}, {"template_id", template_id}, {"cues", cues}};
}

void BM_ScenePlan(benchmark::State& state, const std::string& template_id) {
  const std::vector<SubtitleCue> cues = spoken_cues(300);
  const ScenePlanRequest request{.width = 1080,
                                 .height = 1920,
                                 .duration_seconds = 600.0,
                                 .title_settings = Json{{"text", "做饭入门"}},
                                 .effect_plan = effect_plan(template_id, 300)};
  std::size_t scenes = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    Json plan = build_subtitle_scene_plan(cues, request);
    scenes = plan["scenes"].size();
    benchmark::DoNotOptimize(plan);
  }
  bytes = dump_indented(build_subtitle_scene_plan(cues, request)).size();
  state.counters["scenes"] = static_cast<double>(scenes);
  state.counters["document_kb"] = static_cast<double>(bytes) / 1024.0;
}

BENCHMARK_CAPTURE(BM_ScenePlan, canvas_plain, std::string("canvas_plain"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScenePlan, stack_viral_stagger, std::string("viral_stagger_stack"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScenePlan, stack_black_white_phrases, std::string("ai_framework_black_white_big_caption_v1"))
    ->Unit(benchmark::kMillisecond);

}  // namespace

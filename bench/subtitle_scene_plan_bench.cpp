// Building the scene plan of a video: with the default template (one scene per cue), with stack
// templates (cycle walk; phrase timeline with size pattern and overlap clipping), and with a
// stacking template where every cue carries every decoration and keyword layer. The cue count is
// the benchmark's argument. Counters: scenes per plan and the size of the written document; the
// dump cases time writing the finished plan, and the copy cases copying it: a floor for any
// builder that hands back a document of this size. With TAVIREL_SCENE_PLAN_DUMP_DIR set, every plan case
// first writes its document to <dir>/<case>_<cues>.json, so that two builds can be compared byte
// for byte.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"

using namespace tavirel_api;
using namespace tavirel_api::subtitle_scenes;

namespace {

const char* const TEXTS[] = {"大家好我们今天一起学习做饭", "首先准备好新鲜的食材，洗干净", "然后把锅烧热再放油",
                             "接着放入蔬菜快速翻炒", "最后加一点盐就可以出锅了", "今天的分享就到这里，谢谢观看"};
// Two terms of each text, for the fully decorated case.
const char* const TERMS[][2] = {{"今天", "做饭"}, {"食材", "干净"}, {"烧热", "放油"},
                                {"蔬菜", "翻炒"}, {"加一点盐", "出锅"}, {"分享", "谢谢"}};

std::vector<SubtitleCue> spoken_cues(int count) {
  std::vector<SubtitleCue> cues;
  for (int i = 0; i < count; ++i) {
    cues.push_back({.index = i + 1, .start_seconds = i * 2.0, .end_seconds = i * 2.0 + 1.8, .text = TEXTS[i % 6]});
  }
  return cues;
}

// A keyword highlight on every fourth cue.
Json effect_plan(const std::string& template_id, int count) {
  Json cues = Json::array();
  for (int i = 1; i <= count; i += 4) {
    cues.push_back(Json{{"index", i}, {"variant", "keyword_highlight"}, {"highlight_terms", {"今天"}},
                        {"motion", "pop"}, {"intensity", "medium"}});
  }
  return Json{{"version", 1}, {"template_id", template_id}, {"cues", cues}};
}

// An impact with two keywords on every cue: background box, marker, sweep, badge, accent text and
// keyword layers with their plates.
Json decorated_effect_plan(const std::string& template_id, int count) {
  Json cues = Json::array();
  for (int i = 1; i <= count; ++i) {
    const auto& terms = TERMS[(i - 1) % 6];
    cues.push_back(Json{{"index", i}, {"variant", "impact"}, {"highlight_terms", {terms[0], terms[1]}},
                        {"motion", "pop"}, {"intensity", "high"}});
  }
  return Json{{"version", 1}, {"template_id", template_id}, {"cues", cues}};
}

ScenePlanRequest plan_request(Json effects, int count) {
  return ScenePlanRequest{.width = 1080,
                          .height = 1920,
                          .duration_seconds = count * 2.0,
                          .title_settings = Json{{"text", "做饭入门"}},
                          .effect_plan = std::move(effects)};
}

void write_plan_document(const std::string& name, int count, const std::string& document) {
  const char* dir = std::getenv("TAVIREL_SCENE_PLAN_DUMP_DIR");
  if (dir == nullptr || *dir == '\0') return;
  std::ofstream(std::string(dir) + "/" + name + "_" + std::to_string(count) + ".json", std::ios::binary) << document;
}

void run_plan(benchmark::State& state, const std::string& name, const ScenePlanRequest& request, int count) {
  const std::vector<SubtitleCue> cues = spoken_cues(count);
  const std::string document = dump_indented(build_subtitle_scene_plan(cues, request));
  write_plan_document(name, count, document);
  std::size_t scenes = 0;
  for (auto _ : state) {
    Json plan = build_subtitle_scene_plan(cues, request);
    scenes = plan["scenes"].size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["scenes"] = static_cast<double>(scenes);
  state.counters["document_kb"] = static_cast<double>(document.size()) / 1024.0;
}

void BM_ScenePlan(benchmark::State& state, const std::string& template_id) {
  const int count = static_cast<int>(state.range(0));
  run_plan(state, template_id, plan_request(effect_plan(template_id, count), count), count);
}

void BM_DecoratedStackPlan(benchmark::State& state, const std::string& template_id) {
  const int count = static_cast<int>(state.range(0));
  run_plan(state, template_id + "_decorated", plan_request(decorated_effect_plan(template_id, count), count), count);
}

// A plan built once, for the cases that time what is done with it.
Json finished_plan(const std::string& template_id, int count, bool decorated) {
  Json effects = decorated ? decorated_effect_plan(template_id, count) : effect_plan(template_id, count);
  return build_subtitle_scene_plan(spoken_cues(count), plan_request(std::move(effects), count));
}

// Writing the finished plan as the indented document.
void BM_PlanDump(benchmark::State& state, const std::string& template_id) {
  const Json plan = finished_plan(template_id, static_cast<int>(state.range(0)), false);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string document = dump_indented(plan);
    bytes = document.size();
    benchmark::DoNotOptimize(document.data());
  }
  state.counters["document_kb"] = static_cast<double>(bytes) / 1024.0;
}

// Copying a finished plan: every object, array and string of it allocated and written once.
void BM_PlanCopy(benchmark::State& state, const std::string& template_id, bool decorated) {
  const Json plan = finished_plan(template_id, static_cast<int>(state.range(0)), decorated);
  for (auto _ : state) {
    Json copy = plan;
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK_CAPTURE(BM_ScenePlan, canvas_plain, std::string("canvas_plain"))
    ->Arg(300)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScenePlan, stack_viral_stagger, std::string("viral_stagger_stack"))
    ->Arg(300)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScenePlan, stack_black_white_phrases, std::string("ai_framework_black_white_big_caption_v1"))
    ->Arg(300)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecoratedStackPlan, quote_punch_every_layer, std::string("canvas_quote_punch_stack"))
    ->Arg(300)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanCopy, canvas_plain, std::string("canvas_plain"), false)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanCopy, stack_black_white_phrases, std::string("ai_framework_black_white_big_caption_v1"), false)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanCopy, quote_punch_every_layer, std::string("canvas_quote_punch_stack"), true)
    ->Arg(300)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanDump, canvas_plain, std::string("canvas_plain"))->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanDump, stack_viral_stagger, std::string("viral_stagger_stack"))
    ->Arg(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanDump, stack_black_white_phrases, std::string("ai_framework_black_white_big_caption_v1"))
    ->Arg(300)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The canvas subtitle templates: the cold build at start-up (the effect catalogue, every template
// and its validated contract), the two list routes and their bodies, and one template's look-up.
//
// The registry keeps what it built for the life of the process, so the cold build is timed in a
// fresh run of this program per iteration: the child times load_subtitle_templates() alone on its
// own steady clock and reports the figure with the minor page faults of that window (starting and
// ending the process are not counted). The warm figure derives the templates again in one process.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/app/subtitle_routes.hpp"
#include "tavirel_api/http/response.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_templates/ai_templates.hpp"
#include "tavirel_api/subtitle_templates/framework_base.hpp"
#include "tavirel_api/subtitle_templates/legacy_canvas.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

using namespace tavirel_api;

namespace {

constexpr const char* CHILD_VARIABLE = "TAVIREL_TEMPLATES_COLD_CHILD";

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// What one child reports: the seconds of the cold load (negative on failure) and its faults.
struct ColdFigures {
  double seconds = -1.0;
  double faults = 0.0;
};

// In the child (run with the variable naming the pipe to write to): time the cold load, write the
// figures and end before any other benchmark runs.
void BM_ColdChild(benchmark::State& state) {
  const int fd = std::atoi(std::getenv(CHILD_VARIABLE));
  ColdFigures figures;
  try {
    const long faults_before = minor_faults();
    const auto start = std::chrono::steady_clock::now();
    subtitle_templates::load_subtitle_templates();
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.faults = static_cast<double>(minor_faults() - faults_before);
  } catch (...) {
  }
  const bool written = ::write(fd, &figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
  std::_Exit(written && figures.seconds >= 0 ? 0 : 1);
  for (auto _ : state) {
  }
}

const bool cold_child_registered = [] {
  if (std::getenv(CHILD_VARIABLE)) benchmark::RegisterBenchmark("ColdChild", BM_ColdChild);
  return true;
}();

// The figures of a fresh run of this program, seconds negative on failure.
ColdFigures cold_load_in_child() {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string variable = std::string(CHILD_VARIABLE) + "=" + std::to_string(fds[1]);
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
  environment.push_back(variable.data());
  environment.push_back(nullptr);
  char program[] = "/proc/self/exe";
  char filter[] = "--benchmark_filter=^ColdChild$";
  char* arguments[] = {program, filter, nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program, &actions, nullptr, arguments, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ColdFigures figures;
  if (spawned == 0 && ::read(fds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures = {};
  ::close(fds[0]);
  if (spawned != 0) return {};
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return figures;
}

void BM_TemplatesColdLoadFreshProcess(benchmark::State& state) {
  double faults = 0.0;
  for (auto _ : state) {
    const ColdFigures figures = cold_load_in_child();
    if (figures.seconds < 0) {
      state.SkipWithError("the cold load failed in the child");
      break;
    }
    state.SetIterationTime(figures.seconds);
    faults += figures.faults;
  }
  state.counters["minor_faults"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TemplatesColdLoadFreshProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// The 24 templates derived again once the catalogue is built (what the cold load does besides the
// catalogue, without first touches of code and heap).
void BM_TemplatesWarmDerivation(benchmark::State& state) {
  subtitle_templates::load_subtitle_templates();
  using namespace subtitle_templates;
  for (auto _ : state) {
    for (Json (*derive)() : {ai_framework_clean_explain_v1, ai_framework_big_caption_v1,
                             ai_framework_black_white_big_caption_v1, ai_framework_clean_knowledge,
                             ai_framework_emotion_hook_v1, ai_framework_phrase_focus_v1, ai_framework_replica_1_v1,
                             ai_framework_replica_2_v1, ai_framework_quote_finish_v1, ai_framework_quote_punch,
                             ai_framework_rose_brown_v1, ai_framework_step_list_v1, ai_framework_viral_focus,
                             ai_framework_social_caption}) {
      benchmark::DoNotOptimize(derive());
    }
    benchmark::DoNotOptimize(build_legacy_canvas_templates());
  }
}
BENCHMARK(BM_TemplatesWarmDerivation)->Unit(benchmark::kMicrosecond);

// The two list routes as the server calls them, after their first answer (the first builds and
// writes the body; the payload benchmarks below time that work).
void BM_TemplatesListRoute(benchmark::State& state) {
  App app;
  http::Request request("GET", "/api/subtitle/templates");
  const std::size_t bytes = routes::list_subtitle_templates(app, request).body.size();
  for (auto _ : state) benchmark::DoNotOptimize(routes::list_subtitle_templates(app, request));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TemplatesListRoute)->Unit(benchmark::kMicrosecond);

void BM_EffectsListRoute(benchmark::State& state) {
  App app;
  http::Request request("GET", "/api/subtitle/effects");
  const std::size_t bytes = routes::list_subtitle_effects(app, request).body.size();
  for (auto _ : state) benchmark::DoNotOptimize(routes::list_subtitle_effects(app, request));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EffectsListRoute)->Unit(benchmark::kMicrosecond);

// The bodies built from scratch: each payload, serialised.
void BM_TemplatesListPayload(benchmark::State& state) {
  subtitle_templates::load_subtitle_templates();
  for (auto _ : state) benchmark::DoNotOptimize(http::json_response(subtitle_templates::list_subtitle_templates_payload()));
}
BENCHMARK(BM_TemplatesListPayload)->Unit(benchmark::kMicrosecond);

void BM_EffectsListPayload(benchmark::State& state) {
  subtitle_templates::load_subtitle_templates();
  for (auto _ : state) benchmark::DoNotOptimize(http::json_response(subtitle_effects::list_subtitle_effects_payload()));
}
BENCHMARK(BM_EffectsListPayload)->Unit(benchmark::kMicrosecond);

// One template, one contract and one render profile: each a copy of its own entry only.
void BM_TemplateAndProfileLookup(benchmark::State& state) {
  subtitle_templates::load_subtitle_templates();
  for (auto _ : state) {
    benchmark::DoNotOptimize(subtitle_templates::canvas_subtitle_template("ai_framework_quote_finish_v1"));
    benchmark::DoNotOptimize(subtitle_templates::canvas_subtitle_template_contract("ai_framework_quote_finish_v1"));
    benchmark::DoNotOptimize(subtitle_effects::subtitle_effect_render_profile("quote_emphasis"));
  }
}
BENCHMARK(BM_TemplateAndProfileLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

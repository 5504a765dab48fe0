// The canvas subtitle templates: the cold build at start-up (the effect catalogue, every template
// and its validated contract), the two list routes and their bodies, and one template's look-up.
//
// The registry keeps what it built for the life of the process, so the cold build is timed in a
// fresh run of this program per iteration: the child times load_subtitle_templates() alone on its
// own steady clock and prints the figure (starting and ending the process are not counted).
#include <benchmark/benchmark.h>

#include <spawn.h>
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
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

using namespace tavirel_api;

namespace {

constexpr const char* CHILD_VARIABLE = "TAVIREL_TEMPLATES_COLD_CHILD";

// In the child (run with the variable naming the pipe to write to): time the cold load, write the
// seconds and end before any other benchmark runs.
void BM_ColdChild(benchmark::State& state) {
  const int fd = std::atoi(std::getenv(CHILD_VARIABLE));
  double seconds = -1.0;
  try {
    const auto start = std::chrono::steady_clock::now();
    subtitle_templates::load_subtitle_templates();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } catch (...) {
  }
  const bool written = ::write(fd, &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
  std::_Exit(written && seconds >= 0 ? 0 : 1);
  for (auto _ : state) {
  }
}

const bool cold_child_registered = [] {
  if (std::getenv(CHILD_VARIABLE)) benchmark::RegisterBenchmark("ColdChild", BM_ColdChild);
  return true;
}();

// Seconds a fresh run of this program took for the cold load, or a negative figure on failure.
double cold_load_in_child() {
  int fds[2];
  if (::pipe(fds) != 0) return -1.0;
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
  double seconds = -1.0;
  if (spawned == 0 && ::read(fds[0], &seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) seconds = -1.0;
  ::close(fds[0]);
  if (spawned != 0) return -1.0;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return seconds;
}

void BM_TemplatesColdLoadFreshProcess(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = cold_load_in_child();
    if (seconds < 0) {
      state.SkipWithError("the cold load failed in the child");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_TemplatesColdLoadFreshProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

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

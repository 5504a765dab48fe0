// Project creation and the project list, which reads every manifest on each call.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/projects/project_service.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;

namespace {

// The number of projects created per iteration and the exact count the list benchmark expects
// back.
constexpr int kProjects = 1000;

// Starts from default Settings and places only the data and projects folders under the given root.
std::shared_ptr<const Settings> settings_in(const fs::path& root) {
  auto s = std::make_shared<Settings>();
  s->data_dir = root / "data";
  s->projects_dir = s->data_dir / "projects";
  return s;
}

// Each iteration gets a fresh empty folder and service with the timer paused, so only the 1000
// create_project calls are measured.
void BM_CreateProjects(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<tavirel_test::TempDir>();
    ProjectService service(settings_in(dir->path()));
    state.ResumeTiming();
    for (int i = 0; i < kProjects; ++i) benchmark::DoNotOptimize(service.create_project("Project " + std::to_string(i)));
    state.PauseTiming();
    // Destroying the TempDir happens with the timer paused, keeping folder removal out of the
    // figure.
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kProjects);
}
BENCHMARK(BM_CreateProjects)->Unit(benchmark::kMillisecond)->Iterations(1);

// The 1000 projects are made once, untimed. Each iteration then lists all of them, and any count
// other than kProjects marks the run as failed.
void BM_ListProjects(benchmark::State& state) {
  tavirel_test::TempDir dir;
  ProjectService service(settings_in(dir.path()));
  for (int i = 0; i < kProjects; ++i) service.create_project("Project " + std::to_string(i));
  for (auto _ : state) {
    auto projects = service.list_projects();
    if (projects.size() != kProjects) state.SkipWithError("projects missing from the list");
    benchmark::DoNotOptimize(projects);
  }
  state.SetItemsProcessed(state.iterations() * kProjects);
}
BENCHMARK(BM_ListProjects)->Unit(benchmark::kMillisecond);

}  // namespace

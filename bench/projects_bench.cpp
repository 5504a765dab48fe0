// Project creation and the project list, which reads every manifest on each call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/projects/project_service.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;

namespace {

constexpr int kProjects = 1000;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "tavirel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::shared_ptr<const Settings> settings_in(const fs::path& root) {
  auto s = std::make_shared<Settings>();
  s->data_dir = root / "data";
  s->projects_dir = s->data_dir / "projects";
  return s;
}

void BM_CreateProjects(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<ScratchDir>();
    ProjectService service(settings_in(dir->path));
    state.ResumeTiming();
    for (int i = 0; i < kProjects; ++i) benchmark::DoNotOptimize(service.create_project("Project " + std::to_string(i)));
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kProjects);
}
BENCHMARK(BM_CreateProjects)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ListProjects(benchmark::State& state) {
  ScratchDir dir;
  ProjectService service(settings_in(dir.path));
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

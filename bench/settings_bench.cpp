// Settings::from_env on a host without the probe programs: what a start-up or a settings
// update costs apart from the child processes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "tavirel_api/config/settings.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;

namespace {

struct Fixture {
  fs::path root;
  std::string old_path;
  explicit Fixture(int env_lines) {
    std::string pattern = (fs::temp_directory_path() / "tavirel-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    fs::create_directories(root / "empty-bin");
    if (const char* p = std::getenv("PATH")) old_path = p;
    // No "nvidia-smi" or "powershell.exe" can be found.
    setenv("PATH", (root / "empty-bin").c_str(), 1);
    std::ofstream out(root / ".env.local");
    out << "# local settings\n";
    for (int i = 0; i < env_lines; ++i) out << "TAVIREL_EXTRA_" << i << "=value-" << i << "\n";
    out << "TAVIREL_VOICE_ENGINE=cosyvoice3\n";
  }
  ~Fixture() {
    setenv("PATH", old_path.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  EnvMap env() const { return {{"TAVIREL_PROJECT_ROOT", root.string()}, {"TAVIREL_PLATFORM", "macos"}}; }
};

void run(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  const EnvMap env = fixture.env();
  for (auto _ : state) {
    Settings s = Settings::from_env(env);
    benchmark::DoNotOptimize(s);
  }
}

}  // namespace

// Argument: lines of .env.local.
BENCHMARK(run)->Name("Settings_from_env/env_lines")->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond);

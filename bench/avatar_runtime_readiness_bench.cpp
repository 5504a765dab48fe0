// The render path's bring-up and release when the engine already answers: ensure_ready (API probe,
// install plan, fingerprint, ready state) then release_after_use (memory probe, log line).
//
//   OwnTime: the probe, the memory query and the commands are instant fakes, so the figure is the
//            provisioner's own time (manifest reads, digest, status.json and log writes).
//   WithMemoryProbe: the memory query is the real one, a PowerShell stand-in on PATH, as a
//            Windows host would run it twice per release (child processes).
//
//   avatar_runtime_readiness_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <filesystem>

#include "support/test_support.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;

namespace {

class AnsweringEngine final : public DuixRuntimeStatusSource {
 public:
  DuixRuntimeStatusResponse status() override { return answer(); }
  DuixRuntimeStatusResponse api_status() override { return answer(); }

 private:
  static DuixRuntimeStatusResponse answer() {
    DuixRuntimeStatusResponse r;
    r.status = DuixRuntimeStatus::ready;
    r.ready = true;
    r.service_url = "http://127.0.0.1:8383";
    r.distro_name = "Tavirel-Duix";
    r.container_name = "tavirel-duix-avatar";
    DuixRuntimeCheck api;
    api.key = "duix_api";
    api.label = "Duix API";
    api.status = RuntimeCheckStatus::ok;
    api.message = "Duix API 已就绪";
    r.checks.push_back(api);
    return r;
  }
};

struct Package {
  tavirel_test::TempDir root;
  std::shared_ptr<const Settings> settings = tavirel_test::settings_in(root.path(), {{"TAVIREL_PLATFORM", "windows"}});
  Package() {
    const fs::path pkg = settings->tools_dir / "duix" / "runtime";
    tavirel_test::write_text(pkg / "manifest.json", R"({"runtime_version": "1.0.0", "distro_name": "Tavirel-Duix"})");
    for (const char* file : {"archives/wsl/Tavirel-Duix-1.0.0.tar.zst", "archives/images/0.1.0_sdk_slim.tar.zst",
                             "bin/7z.exe", "bin/7z.dll"})
      tavirel_test::write_text(pkg / file, "x");
  }
  std::shared_ptr<DuixRuntimeProvisioner> provisioner(std::function<MemoryMb()> memory_probe) {
    DuixRuntimeProvisionerOptions o;
    o.runtime_manager = std::make_shared<AnsweringEngine>();
    o.executor = [](const std::vector<std::string>&, std::int64_t, const fs::path&) { return CommandResult{}; };
    o.memory_probe = std::move(memory_probe);
    return std::make_shared<DuixRuntimeProvisioner>(settings, std::move(o));
  }
};

void OwnTime(benchmark::State& state) {
  Package package;
  // A large host: no idle reclaim is scheduled.
  auto p = package.provisioner([] { return MemoryMb(65536); });
  for (auto _ : state) {
    benchmark::DoNotOptimize(p->ensure_ready());
    p->release_after_use();
  }
}
BENCHMARK(OwnTime)->Unit(benchmark::kMillisecond);

void WithMemoryProbe(benchmark::State& state) {
  Package package;
  const fs::path bin = package.root / "bin";
  tavirel_test::write_script(bin, "powershell.exe", "echo 68719476736\n");
  tavirel_test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto p = package.provisioner({});
  for (auto _ : state) {
    benchmark::DoNotOptimize(p->ensure_ready());
    p->release_after_use();
  }
}
BENCHMARK(WithMemoryProbe)->Unit(benchmark::kMillisecond);

}  // namespace

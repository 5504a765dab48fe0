// GET /api/runtime/duix/provision-state through a running server while the four long action
// routes (install, start, repair, reset) hold their request threads: one inside the provisioner
// waiting for the engine, three waiting for it. Latency percentiles of the polls.
//
//   avatar_runtime_routes_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/http/server.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using Clock = std::chrono::steady_clock;

namespace {

// An engine that answers only once released.
class HeldEngine final : public DuixRuntimeStatusSource {
 public:
  // Both queries block in wait, so every provisioner call that asks this engine for its state
  // stops there until release is called, and any call made after release returns at once.
  DuixRuntimeStatusResponse status() override { return wait(); }
  DuixRuntimeStatusResponse api_status() override { return wait(); }
  void release() {
    {
      // The flag is set under the mutex before the notify, so a waiter that checks released_ just
      // before sleeping cannot miss the wake-up; notify_all then wakes every blocked caller
      // together.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  DuixRuntimeStatusResponse wait() {
    std::unique_lock lock(mutex_);
    // The predicate form rechecks released_ after each wake, so a spurious wake-up goes back to
    // waiting.
    cv_.wait(lock, [this] { return released_; });
    // Only status and ready are set; every other field keeps its default.
    DuixRuntimeStatusResponse r;
    r.status = DuixRuntimeStatus::ready;
    r.ready = true;
    return r;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t i = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return values[i];
}

void ProvisionStateWhileActionsBlock(benchmark::State& state) {
  tavirel_test::TempDir dir;
  auto settings = tavirel_test::settings_in(dir.path(), {{"TAVIREL_PLATFORM", "windows"}});
  const fs::path pkg = settings->tools_dir / "duix" / "runtime";
  // Uncompressed archives: the install reaches the wait for the engine without extracting.
  tavirel_test::write_text(pkg / "manifest.json", R"({"distro_archive": "distro.tar", "image_archive": "image.tar"})");
  for (const char* file : {"distro.tar", "image.tar", "scripts/prepare-host.ps1"})
    tavirel_test::write_text(pkg / file, "x");
  auto app = create_app(*settings);
  auto engine = std::make_shared<HeldEngine>();
  DuixRuntimeProvisionerOptions o;
  o.runtime_manager = engine;
  // Every command returns the same result built from 0, a JSON text with ready true and an empty
  // string, so no step of an action stops on a command.
  o.executor = [](const std::vector<std::string>&, std::int64_t, const fs::path&) {
    return CommandResult{0, R"({"ready": true})", ""};
  };
  o.process_launcher = [](const std::vector<std::string>&, const fs::path&, const fs::path&,
                          const fs::path&) -> std::shared_ptr<ManagedProcessHandle> { return nullptr; };
  o.memory_probe = [] { return MemoryMb(65536); };
  app->state.duix_runtime_provisioner.set(std::make_shared<DuixRuntimeProvisioner>(settings, std::move(o)));

  // Port 0 lets the system choose a free port, which clients read back through server.port().
  http::Server server{app->router, app->cors, {"127.0.0.1", 0, 64}};
  if (!server.bind()) throw std::runtime_error("cannot bind");
  std::thread serving([&] { server.run(); });
  std::vector<std::thread> actions;
  for (const char* action : {"install", "start", "repair", "reset"})
    actions.emplace_back([&, action] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(600);
      client.Post((std::string("/api/runtime/duix/") + action).c_str());
    });
  // Gives the four posts time to reach the server and block before the timed polls begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  httplib::Client poll("127.0.0.1", server.port());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = poll.Get("/api/runtime/duix/provision-state");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // SkipWithError does not end the loop, and the failed poll's time stays in ms.
    if (!r || r->status != 200) state.SkipWithError("poll failed");
  }
  // Released before the joins: the action threads return only once the engine answers, so joining
  // first would never finish.
  engine->release();
  for (auto& t : actions) t.join();
  server.stop();
  serving.join();
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(ProvisionStateWhileActionsBlock)->Iterations(2000)->Unit(benchmark::kMillisecond);

}  // namespace

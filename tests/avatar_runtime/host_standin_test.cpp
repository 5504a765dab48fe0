// The provisioner against the host stand-ins: the real command executor, launcher, runtime manager
// and memory probe drive wsl.exe, PowerShell, msiexec.exe and 7z stand-ins first on PATH, Docker
// inside the stand-in distribution, and a `docker run` that serves the engine stand-in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "avatar_runtime/runtime_package.hpp"
#include "fixtures/host_standin/host_standin.hpp"
#include "support/process_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

class HostStandinTest : public ::testing::Test {
 protected:
  HostStandin host;
  TempDir root;
  int port = free_port();
  // The "windows" platform puts the provisioner on its managed WSL path. The three timeout
  // settings are in seconds and cover requests, runtime commands and renders.
  std::shared_ptr<const Settings> settings =
      settings_in(root.path(), {{"TAVIREL_PLATFORM", "windows"},
                                {"TAVIREL_DUIX_SERVICE_URL", "http://127.0.0.1:" + std::to_string(port)},
                                {"TAVIREL_DUIX_REQUEST_TIMEOUT_SECONDS", "10"},
                                {"TAVIREL_DUIX_RUNTIME_COMMAND_TIMEOUT_SECONDS", "30"},
                                {"TAVIREL_DUIX_RENDER_TIMEOUT_SECONDS", "60"}});
  // SetUp writes the offline runtime package into this folder under the tools folder, which is
  // where the provisioner's install looks for it.
  fs::path package = settings->tools_dir / "duix" / "runtime";

  void SetUp() override {
    host.set_engine({{"port", port}});
    write_offline_runtime_package(package, root / "work");
  }

  // Builds a fresh provisioner on each call. Startup is polled every 0.2 s for up to 30 s.
  // idle_delay is how long the provisioner waits after the last release before reclaiming; the 600
  // s default is long enough that tests not about reclaim never see one.
  std::shared_ptr<DuixRuntimeProvisioner> make(double idle_delay = 600.0) {
    DuixRuntimeProvisionerOptions o;
    o.startup_wait_seconds = 30;
    o.startup_poll_interval_seconds = 0.2;
    o.idle_reclaim_delay_seconds = idle_delay;
    return std::make_shared<DuixRuntimeProvisioner>(settings, std::move(o));
  }

  // Re-reads status.json on every call, so each expectation sees the provisioner's latest write.
  Json state() const { return parse_json(read_text(settings->data_dir / "runtime-state/duix/status.json")); }
  std::string runtime_log() const { return read_text(settings->logs_dir / "runtime/duix-runtime.log"); }
  bool engine_answers() const {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    auto r = client.Get("/easy/query?code=duix-ready-check");
    return r && r->status == 200;
  }
};

}  // namespace

TEST_F(HostStandinTest, InstallFromThePackageThenStopStartAndReset) {
  auto p = make();
  const auto installed = p->install();
  EXPECT_TRUE(installed.ready);
  EXPECT_TRUE(engine_answers());
  Json s = state();
  EXPECT_EQ(s["progress_stage"], "ready");
  EXPECT_EQ(s["progress_percent"], 100);
  EXPECT_EQ(s["last_action"], "install");
  EXPECT_EQ(host.calls_of("7z").size(), 2u);
  ASSERT_EQ(host.calls_of("wsl.exe").empty(), false);
  const auto docker = host.calls_of("docker");
  bool loaded = false;
  // Any docker call whose first argument is "load" counts. The image must be loaded into Docker
  // inside the distribution before a container can run from it.
  for (const auto& args : docker) loaded = loaded || (args.size() >= 1 && args[0] == "load");
  EXPECT_TRUE(loaded);
  const std::string log = runtime_log();
  // In the log, "] $ " is the closing bracket of the timestamp followed by the logged command
  // line.
  EXPECT_NE(log.find("] $ powershell.exe -ExecutionPolicy Bypass -File "), std::string::npos);
  EXPECT_NE(log.find("managed_process_pid="), std::string::npos);

  const auto stopped = p->stop();
  EXPECT_FALSE(stopped.ready);
  // Stop can return before the container is fully gone, so the probe is retried by soon rather
  // than checked once.
  EXPECT_TRUE(soon([&] { return !engine_answers(); }));
  EXPECT_EQ(p->avatar_process(), nullptr);
  EXPECT_EQ(state()["last_action"], "stop");

  const auto started = p->start();
  EXPECT_TRUE(started.ready);
  EXPECT_EQ(state()["last_action"], "start");
  EXPECT_NE(runtime_log().find("Duix Runtime start finished ready=True"), std::string::npos);

  // The same package again: the distribution and the image are kept.
  const std::size_t imports = host.calls_of("wsl.exe").size();
  p->install();
  std::size_t reimports = 0;
  const auto wsl = host.calls_of("wsl.exe");
  // Adds one for each later call whose first argument is "--import". A total of zero shows the
  // existing distribution was reused instead of imported again.
  for (std::size_t i = imports; i < wsl.size(); ++i) reimports += !wsl[i].empty() && wsl[i][0] == "--import";
  EXPECT_EQ(reimports, 0u);
  // The image is reused as well: the log records that docker load was skipped.
  EXPECT_NE(runtime_log().find("skipping docker load"), std::string::npos);

  p->reset();
  EXPECT_TRUE(soon([&] { return !engine_answers(); }));
  s = state();
  EXPECT_EQ(s["last_action"], "reset");
  EXPECT_FALSE(fs::exists(settings->data_dir / "runtime-state/duix/cache"));
}

TEST_F(HostStandinTest, OnDemandBringUpAndIdleReclaimOnALowMemoryHost) {
  // The stand-in PowerShell reports 16 GiB: a low-memory host.
  auto p = make(0.2);
  const auto ready = p->ensure_ready();  // the distribution is missing: installed on demand
  EXPECT_TRUE(ready.ready);
  EXPECT_EQ(state()["last_action"], "install");
  const auto again = p->ensure_ready();  // answering now: one probe
  EXPECT_TRUE(again.ready);
  EXPECT_EQ(state()["last_action"], "ensure-ready-api-noop");
  // Two ensure_ready calls mean two active uses. After the first release one use remains, so
  // nothing is reclaimed and the engine keeps answering.
  p->release_after_use();
  EXPECT_TRUE(engine_answers());  // one use still holds it
  p->release_after_use();
  // The reclaim's last step is its "finished" line.
  EXPECT_TRUE(soon([&] { return runtime_log().find("Duix Runtime idle reclaim finished") != std::string::npos; }));
  EXPECT_EQ(state()["last_action"], "idle-reclaim");
  EXPECT_FALSE(engine_answers());
  const std::string log = runtime_log();
  EXPECT_NE(log.find("Duix Runtime idle reclaim scheduled policy=low reason=low-resource-idle delay_seconds=0.2 "
                     "resource_snapshot={'system_memory_total_mb': 16384, 'resource_policy': 'low', 'active_uses': 0}"),
            std::string::npos);
  EXPECT_NE(log.find("Duix Runtime idle reclaim finished policy=low"), std::string::npos);

  // The next use starts the installed runtime.
  EXPECT_TRUE(p->ensure_ready().ready);
  EXPECT_EQ(state()["last_action"], "start");
  p->release_after_use();
  EXPECT_TRUE(soon([&] { return state()["last_action"] == "idle-reclaim"; }));
  // Nothing outlives the test: the reclaim's own thread is done once its line is written.
  EXPECT_TRUE(soon([&] {
    const std::string log = runtime_log();
    const auto finished = log.rfind("Duix Runtime idle reclaim finished");
    return finished != std::string::npos && finished > log.rfind("Duix Runtime idle reclaim started");
  }));
}

TEST_F(HostStandinTest, RepairRestartsAStoppedEngine) {
  auto p = make();
  ASSERT_NO_THROW(p->install()) << runtime_log();
  // The engine's container goes away behind the provisioner's back.
  run_ok({"wsl.exe", "-d", "Tavirel-Duix", "-u", "root", "--", "bash", "-lc", "docker rm -f tavirel-duix-avatar"},
         root.path());
  EXPECT_TRUE(soon([&] { return !engine_answers(); }));
  // The expected strategy is the light restart, not a reinstall.
  const auto repaired = p->repair();
  EXPECT_TRUE(repaired.ready);
  EXPECT_EQ(state()["last_action"], "repair-light-restart");
  EXPECT_NE(runtime_log().find("Duix Runtime repair step finished strategy=light-restart ready=True"), std::string::npos);
  // Stops the engine so it does not outlive the test.
  p->stop();
}

TEST_F(HostStandinTest, MacosInstallFailsWithThePlatformMessage) {
  // With no overrides the platform is macos. settings is replaced before make() because make reads
  // this member.
  settings = settings_in(root.path(), {});
  auto p = make();
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->install(); }), "当前平台为 macos，无需执行 Windows 宿主机准备。");
  EXPECT_TRUE(host.calls().empty());
}

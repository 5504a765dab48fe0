// On-demand readiness, the use count, idle reclaim and prewarm; repair and reset.
#include <condition_variable>
#include <thread>

#include "avatar_runtime/provisioner_fakes.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

using ReadinessTest = ProvisionerFixture;

namespace {

// Builds a command result from an exit code and optional stdout and stderr.
CommandResult exit_with(int code, std::string out = "", std::string err = "") {
  return CommandResult{code, std::move(out), std::move(err)};
}

}  // namespace

// An engine whose API probe answers ready needs no full status read and no command; ensure_ready
// still counts one use and records the API no-op with only the fingerprint and status in details.
TEST_F(ReadinessTest, AnsweringEngineCostsOneProbe) {
  write_package();
  status->api = [] { return report(true, {check("duix_api", RuntimeCheckStatus::ok)}); };
  auto p = make();
  const auto result = p->ensure_ready();
  EXPECT_TRUE(result.ready);
  EXPECT_EQ(status->full_calls, 0);
  EXPECT_TRUE(commands.calls().empty());
  EXPECT_EQ(p->active_uses(), 1);
  const Json state = state_json();
  EXPECT_EQ(state["last_action"], "ensure-ready-api-noop");
  EXPECT_EQ(state["progress_stage"], "ready");
  EXPECT_EQ(state["progress_percent"], 100);
  EXPECT_EQ(state["progress_message"], "数字人引擎已就绪");
  std::vector<std::string> keys;
  for (const auto& [k, v] : state["details"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime_fingerprint", "status"}));
}

// The default API probe fails, so ensure_ready falls back to a full read; when that read is ready
// the no-op stores all seven checks in details.
TEST_F(ReadinessTest, FullStatusReady) {
  write_package();
  status->full = [] { return full_report(true); };
  auto p = make();
  p->ensure_ready();
  EXPECT_EQ(state_json()["last_action"], "ensure-ready-noop");
  EXPECT_EQ(state_json()["details"]["status"]["checks"].size(), 7u);
}

// Each refusal must throw DuixRuntimeProvisioningError, give back the use it counted and launch
// nothing.
TEST_F(ReadinessTest, RefusalsGiveTheUseBack) {
  write_package();
  struct Case {
    std::map<std::string, std::string> env;
    std::function<DuixRuntimeStatusResponse()> full;
    std::string error;
  };
  const Case cases[] = {
      {{{"TAVIREL_PLATFORM", "windows"}, {"TAVIREL_DUIX_RUNTIME_MODE", "external"},
        {"TAVIREL_DUIX_SERVICE_URL", "http://127.0.0.1:9/x//"}},
       [] { return full_report(false); },
       "External Duix service is not ready at http://127.0.0.1:9/x"},
      {{{"TAVIREL_PLATFORM", "windows"}, {"TAVIREL_DUIX_AUTO_START", "false"}},
       [] { return full_report(false); },
       "Duix Runtime is not ready and auto-start is disabled"},
      {{{"TAVIREL_PLATFORM", "windows"}},
       [] {
         // With two failing host checks, only windows_platform, the first in check order, is
         // named.
         return full_report(false, {{"windows_platform", RuntimeCheckStatus::unsupported},
                                    {"wsl2", RuntimeCheckStatus::missing}});
       },
       "Duix Runtime host is not ready: windows_platform is down"},
      {{{"TAVIREL_PLATFORM", "windows"}},
       [] { return full_report(false, {{"wsl2", RuntimeCheckStatus::warning}}); },
       "Duix Runtime host is not ready: wsl2 is down"},
  };
  for (const auto& c : cases) {
    // New settings each pass, so a fresh provisioner is made for each case.
    use_settings(c.env);
    status->full = c.full;
    auto p = make();
    EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->ensure_ready(); }), c.error);
    EXPECT_EQ(p->active_uses(), 0);
    EXPECT_TRUE(launcher.launches.empty());
  }
}

// First pass: the distro is missing, so install runs the host script and GPU check once, and with
// no startup wait readiness is never reached and ensure_ready throws.
TEST_F(ReadinessTest, MissingDistributionInstallsAndAFailedStartFallsBackOnce) {
  write_package();
  commands.on("prepare-host.ps1", exit_with(0, R"({"ready": true})"));
  status->full = [] { return full_report(false, {{"wsl_distro", RuntimeCheckStatus::missing}}); };
  auto p = make([](auto& o) { o.startup_wait_seconds = 0; });
  EXPECT_ANY_THROW(p->ensure_ready());
  EXPECT_EQ(commands.count("prepare-host.ps1"), 1u);  // install ran, start was not tried
  EXPECT_EQ(commands.count("nvidia-smi"), 1u);
  EXPECT_EQ(p->active_uses(), 0);

  // Start fails on the GPU: one fallback line, then install (which fails the same way).
  commands.clear();
  status->full = [] { return full_report(false, {{"duix_api", RuntimeCheckStatus::missing}}); };
  commands.on("nvidia-smi", exit_with(1, "", "no gpu"));
  const std::string error = error_of<DuixRuntimeProvisioningError>([&] { p->ensure_ready(); });
  // The failing command's stderr ends the error text.
  EXPECT_TRUE(error.ends_with("详情：no gpu")) << error;
  std::size_t fallbacks = 0;
  for (const auto& line : log_messages())
    fallbacks += line.starts_with("Duix Runtime start failed during ensure_ready; falling back to install: WSL 内无法访问");
  EXPECT_EQ(fallbacks, 1u);
  EXPECT_EQ(commands.count("prepare-host.ps1"), 1u);
  EXPECT_EQ(p->active_uses(), 0);
}

// The manifest is corrupted after the provisioner is made, and ensure_ready reads it even though
// the API probe says ready.
TEST_F(ReadinessTest, AnInvalidManifestFailsAReadyEngine) {
  write_package();
  status->api = [] { return report(true); };
  auto p = make();
  write_text(p->manifest_path(), "{broken");
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->ensure_ready(); }),
            "Invalid Duix runtime manifest: " + p->manifest_path().string());
  EXPECT_EQ(p->active_uses(), 0);
}

TEST_F(ReadinessTest, ReleasesScheduleTheReclaimOnLowMemoryHostsOnly) {
  write_package();
  status->api = [] { return report(true); };
  auto p = make();
  // Memory totals in MB paired with whether release schedules a reclaim: up to 18432 counts as low
  // and schedules one, 18433 and above do not.
  const std::pair<std::int64_t, bool> hosts[] = {{16384, true}, {18432, true}, {18433, false}, {32768, false}, {32769, false}};
  for (const auto& [mb, schedules] : hosts) {
    // Each pass counts a use first, and clears timers before the release so the count sees only
    // that release's timer.
    p->ensure_ready();
    timers.clear();
    // The memory total passed here shows up in the logged snapshot, e.g. 32769 with policy high.
    p->release_after_use(mb);
    EXPECT_EQ(timers.timers.size(), schedules ? 1u : 0u) << mb;
    if (schedules) {
      // The delay is the settings' idle reclaim delay, which the scheduled log line shows as 600.0
      // seconds.
      EXPECT_EQ(timers.timers.at(0)->interval, settings->duix_idle_reclaim_delay_seconds);
    }
  }
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime release requested policy=high active_uses=0 "
                                                "resource_snapshot={'system_memory_total_mb': 32769, 'resource_policy': 'high'"));
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime idle reclaim scheduled policy=low reason=low-resource-idle "
                                                "delay_seconds=600.0 resource_snapshot="));
}

TEST_F(ReadinessTest, OverlappingUsesAndStrayReleases) {
  write_package();
  status->api = [] { return report(true); };
  auto p = make();
  // A release with no use leaves the count at 0 and is still logged.
  p->release_after_use();
  EXPECT_EQ(p->active_uses(), 0);
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime release requested policy=low active_uses=0"));
  timers.clear();
  p->ensure_ready();
  p->ensure_ready();
  // Two uses and one release leave one use, so no reclaim is scheduled.
  p->release_after_use();
  EXPECT_TRUE(timers.timers.empty());
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime release requested policy=low active_uses=1"));
  p->release_after_use();
  ASSERT_EQ(timers.timers.size(), 1u);
  // A use that begins while the reclaim is pending cancels it; the next release starts anew.
  p->ensure_ready();
  EXPECT_TRUE(timers.timers[0]->cancelled);
  EXPECT_FALSE(p->idle_reclaim_pending());
  p->release_after_use();
  ASSERT_EQ(timers.timers.size(), 2u);
  EXPECT_FALSE(timers.timers[1]->cancelled);
}

// Firing the reclaim removes the container and terminates the distro, then rewrites the state as
// installed but idle.
TEST_F(ReadinessTest, TheReclaimStopsTheEngineAndWritesItsState) {
  write_package();
  status->api = [] { return report(true); };
  auto p = make();
  p->ensure_ready();
  // The old diagnostic written here must be gone from details after the reclaim.
  write_state(Json{{"details", {{"diagnostic", "old"}}}});
  p->release_after_use();
  commands.clear();
  timers.fire(0);
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"rm", "terminate"}));
  const Json state = state_json();
  EXPECT_EQ(state["last_action"], "idle-reclaim");
  EXPECT_FALSE(state["ready"].get<bool>() || state["container_running"].get<bool>());
  EXPECT_TRUE(state["installed"].get<bool>());
  EXPECT_EQ(state["progress_stage"], "idle");
  std::vector<std::string> keys;
  for (const auto& [k, v] : state["details"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime_fingerprint", "resource_policy", "reason", "elapsed_seconds",
                                            "resource_snapshot"}));
  // Zero because the fake clock does not move without a sleep.
  EXPECT_EQ(state["details"]["elapsed_seconds"], 0.0);
  EXPECT_EQ(state["details"]["resource_snapshot"]["system_memory_total_mb"], 16384);
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime idle reclaim started policy=low reason=low-resource-idle"));
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime idle reclaim finished policy=low reason=low-resource-idle "
                                                "elapsed_seconds=0.0 resource_snapshot="));
}

// A zero delay makes the release reclaim at once instead of starting a timer.
TEST_F(ReadinessTest, NoDelayReclaimsInsideTheRelease) {
  write_package();
  status->api = [] { return report(true); };
  auto p = make([](auto& o) { o.idle_reclaim_delay_seconds = 0.0; });
  p->ensure_ready();
  p->release_after_use();
  EXPECT_TRUE(timers.timers.empty());
  EXPECT_EQ(state_json()["last_action"], "idle-reclaim");
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime idle reclaim scheduled policy=low reason=low-resource-idle "
                                                "delay_seconds=0.0"));
}

// A timer that fires as a use is counted finds the count above zero and leaves the engine alone.
TEST_F(ReadinessTest, ATimerFiringDuringAUseDoesNothing) {
  write_package();
  status->api = [] { return report(true); };
  auto p = make();
  p->ensure_ready();
  p->release_after_use();
  p->ensure_ready();  // cancels; the timer's thread had already begun
  commands.clear();
  timers.fire(0);
  EXPECT_TRUE(commands.calls().empty());
  // The state still shows the second ensure_ready, so the fired callback wrote nothing.
  EXPECT_EQ(state_json()["last_action"], "ensure-ready-api-noop");
}

// The reclaim checks the count again once it holds the ensure lock: a render that began after the
// idle check (here: counted before the reclaim body runs) keeps its engine.
TEST_F(ReadinessTest, TheReclaimChecksTheUseCountAgain) {
  write_package();
  status->api = [] { return report(true); };
  auto p = make();
  p->ensure_ready();
  commands.clear();
  // Called directly while one use is counted, so the count check inside the reclaim is what stops
  // it.
  p->reclaim_idle_runtime("low", "low-resource-idle");
  EXPECT_TRUE(commands.calls().empty());
  EXPECT_NE(state_json()["last_action"], "idle-reclaim");
}

// The reclaim waits for a bring-up in progress instead of stopping the engine under it.
TEST_F(ReadinessTest, TheReclaimWaitsForABringUp) {
  write_package();
  std::mutex m;
  std::condition_variable cv;
  bool probing = false, release = false;
  // The API probe blocks inside ensure_ready until release is set, holding the bring-up open while
  // the reclaim is attempted.
  status->api = [&] {
    std::unique_lock lock(m);
    probing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return report(true);
  };
  auto p = make();
  std::thread render([&] { p->ensure_ready(); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return probing; });
  }
  std::atomic<bool> reclaimed{false};
  std::thread reclaim([&] {
    p->reclaim_idle_runtime("low", "low-resource-idle");
    reclaimed = true;
  });
  // After 50 ms the reclaim is expected to still be waiting behind the bring-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(reclaimed);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  render.join();
  reclaim.join();
  // Once the bring-up finishes its use is counted, so the waiting reclaim stops nothing.
  EXPECT_EQ(commands.count("docker rm -f"), 0u);
  EXPECT_EQ(p->active_uses(), 1);
}

TEST_F(ReadinessTest, TheTimerKeepsAReplacedProvisionerAlive) {
  write_package();
  status->api = [] { return report(true); };
  auto p = make();
  std::weak_ptr<DuixRuntimeProvisioner> weak = p;
  p->ensure_ready();
  p->release_after_use();
  // Only the timer's callback now holds the provisioner; firing it lets FakeTimers::fire release
  // the callback and the provisioner with it.
  p.reset();  // new settings replaced it
  ASSERT_FALSE(weak.expired());
  timers.fire(0);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(state_json()["last_action"], "idle-reclaim");
}

TEST_F(ReadinessTest, RealTimerFiresAndCancels) {
  std::atomic<int> fired{0};
  // The real timer is cancelled before its 50 ms pass, so only the second timer may fire.
  auto cancelled = start_one_shot_timer(0.05, [&] { ++fired; });
  cancelled->cancel();
  auto timer = start_one_shot_timer(0.01, [&] { ++fired; });
  // Waits up to 5 s for the first fire, then 100 ms more so a late fire of the cancelled timer
  // would be counted.
  for (int i = 0; i < 500 && fired == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fired, 1);
}

// A prewarm runs on its own thread and a second is refused while it runs; 65536 MB puts the host
// on the high policy, so its release schedules no reclaim.
TEST_F(ReadinessTest, PrewarmRunsOneAtATime) {
  write_package();
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  status->api = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
    return report(true);
  };
  memory = 65536;
  auto p = make();
  EXPECT_TRUE(p->prewarm());
  EXPECT_FALSE(p->prewarm("workflow-video"));
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime prewarm skipped reason=workflow-video status=already-running"));
  // A timed wait returns when the timeout passes, with the prewarm still blocked on the probe.
  p->wait_for_prewarm(0.05);  // returns while the thread goes on
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  p->wait_for_prewarm();
  EXPECT_EQ(p->active_uses(), 0);
  const auto lines = log_messages();
  EXPECT_TRUE(has_line_starting(lines, "Duix Runtime prewarm started reason=manual"));
  EXPECT_TRUE(has_line_starting(lines, "Duix Runtime prewarm completed reason=manual"));
  EXPECT_TRUE(has_line_starting(lines, "Duix Runtime release requested policy=high active_uses=0"));
  // Once the earlier prewarm has finished, a new one is accepted.
  EXPECT_TRUE(p->prewarm("workflow-voice-overlap"));
  p->wait_for_prewarm();
}

// New settings replace the provisioner while its prewarm runs: the thread finishes on it.
TEST_F(ReadinessTest, ThePrewarmKeepsAReplacedProvisionerAlive) {
  write_package();
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  status->api = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
    return report(true);
  };
  memory = 65536;
  auto p = make();
  std::weak_ptr<DuixRuntimeProvisioner> weak = p;
  ASSERT_TRUE(p->prewarm());
  // The running prewarm thread must keep the provisioner alive after the test drops its pointer.
  p.reset();
  EXPECT_FALSE(weak.expired());
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  // Polls up to 5 s for the thread to finish and drop its last reference.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime prewarm completed reason=manual"));
}

TEST_F(ReadinessTest, AFailedPrewarmReleasesNothing) {
  write_package();
  // Auto-start is disabled and the default full read is not ready, so the prewarm's ensure_ready
  // is refused.
  use_settings({{"TAVIREL_PLATFORM", "windows"}, {"TAVIREL_DUIX_AUTO_START", "false"}});
  auto p = make();
  ASSERT_TRUE(p->prewarm("workflow-video"));
  p->wait_for_prewarm();
  EXPECT_EQ(p->active_uses(), 0);
  const auto lines = log_messages();
  EXPECT_TRUE(has_line_starting(lines, "Duix Runtime prewarm failed reason=workflow-video error=Duix Runtime is not "
                                       "ready and auto-start is disabled"));
  // No use was counted, so the prewarm must not release one.
  EXPECT_FALSE(has_line_starting(lines, "Duix Runtime release requested"));
  // A failed prewarm does not block the next one.
  EXPECT_TRUE(p->prewarm());
  p->wait_for_prewarm();
}

// A prewarm on the default 16384 MB host is low-resource, so its release schedules a reclaim that
// fires with the low-resource reason.
TEST_F(ReadinessTest, AWarmEngineWithNoRenderIsReclaimed) {
  write_package();
  status->api = [] { return report(true); };
  auto p = make();
  ASSERT_TRUE(p->prewarm("workflow-voice-overlap"));
  p->wait_for_prewarm();
  ASSERT_EQ(timers.timers.size(), 1u);
  timers.fire(0);
  EXPECT_EQ(state_json()["last_action"], "idle-reclaim");
  EXPECT_EQ(state_json()["details"]["reason"], "low-resource-idle");
}

// Install, start, stop, repair and reset exclude one another, from any thread.
TEST_F(ReadinessTest, OperationsAreSerialised) {
  write_package();
  // inside counts status reads in flight and most the highest count seen; 1 means no two
  // operations read status at the same time.
  std::atomic<int> inside{0}, most{0};
  status->full = [&] {
    const int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
    return full_report(true);
  };
  auto p = make();
  std::vector<std::thread> threads;
  threads.emplace_back([&] { p->start(); });
  threads.emplace_back([&] { p->stop(); });
  threads.emplace_back([&] { p->repair(); });
  threads.emplace_back([&] { p->reset(); });
  threads.emplace_back([&] { p->start(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
}

// ---------------------------------------------------------------------------------------------
// Repair and reset

TEST_F(ReadinessTest, RepairOfAReadyRuntime) {
  write_package();
  status->full = [] { return full_report(true); };
  auto p = make();
  EXPECT_TRUE(p->repair().ready);
  EXPECT_TRUE(commands.calls().empty());
  EXPECT_EQ(runtime_log(), "");
  EXPECT_EQ(state_json()["last_action"], "repair-noop");
}

TEST_F(ReadinessTest, RepairEscalates) {
  write_package();
  auto p = make([](auto& o) { o.startup_wait_seconds = 0; });
  std::vector<std::string> stages;
  // Step 1 not ready, step 2 ready.
  auto reads = std::make_shared<int>(0);
  // The first two full reads fail on the container and the third is ready, so the light restart is
  // not enough and the medium image reload succeeds.
  status->full = [reads] {
    ++*reads;
    return *reads >= 3 ? full_report(true) : full_report(false, {{"duix_container", RuntimeCheckStatus::missing}});
  };
  const auto result = p->repair();
  EXPECT_TRUE(result.ready);
  // Light restart (gpu, docker-start, rm) and then medium reload (gpu, docker-start, extract,
  // load, rm); each step launches the engine once, hence two launches.
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"gpu", "docker-start", "rm", "gpu", "docker-start", "extract",
                                                        "load", "rm"}));
  EXPECT_EQ(launcher.launches.size(), 2u);
  const Json state = state_json();
  EXPECT_EQ(state["last_action"], "repair-medium-reload-image");
  EXPECT_EQ(state["progress_percent"], 100);
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime repair step finished strategy=light-restart ready=False "
                                                "duix_container label 未就绪：duix_container is down"));
}

// The default full read never turns ready, so repair goes past the lighter steps to a deep rebuild
// that unregisters the distro once and reinstalls, which sets last_action to install.
TEST_F(ReadinessTest, DeepRebuildFailure) {
  write_package();
  commands.on("prepare-host.ps1", exit_with(0, R"({"ready": true})"));
  auto p = make([](auto& o) { o.startup_wait_seconds = 0; });
  const std::string error = error_of<DuixRuntimeProvisioningError>([&] { p->repair(); });
  EXPECT_TRUE(error.starts_with("数字人引擎安装流程已完成，但服务未就绪。")) << error;
  EXPECT_TRUE(error.ends_with("；已尝试深度重建 Duix Runtime，仍未恢复。")) << error;
  EXPECT_EQ(commands.count("--unregister"), 1u);
  const Json state = state_json();
  EXPECT_EQ(state["progress_stage"], "failed");
  EXPECT_EQ(state["progress_message"], "数字人引擎修复失败");
  EXPECT_EQ(state["last_action"], "install");
  EXPECT_EQ(state["details"]["diagnostic"]["repair_strategy"], "deep-rebuild");
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime repair escalating to deep rebuild. Duix API 未就绪："));
}

// The GPU check fails inside the light step, so repair throws and the state stays at that step's
// stage and 18%.
TEST_F(ReadinessTest, RepairStopsAtAStepError) {
  write_package();
  commands.on("nvidia-smi", exit_with(1, "", "no gpu"));
  auto p = make();
  EXPECT_ANY_THROW(p->repair());
  EXPECT_EQ(state_json()["progress_stage"], "repair_light");
  EXPECT_EQ(state_json()["progress_percent"], 18);
}

// No package is written and every wsl.exe command fails, yet reset still runs all three steps,
// reports runtime version 1.0.0, keeps only the manifest path in details and removes the cache
// directory.
TEST_F(ReadinessTest, ResetWithoutAPackage) {
  auto p = make();
  commands.on("wsl.exe", exit_with(1, "", "no such distribution"));
  p->reset();
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"rm", "terminate", "unregister"}));
  EXPECT_EQ(commands.calls_with("--unregister")[0].args,
            (std::vector<std::string>{"wsl.exe", "--unregister", "Tavirel-Duix"}));
  // The container removal is the first call, with its shell line in the last argument.
  EXPECT_NE(commands.calls()[0].args.back().find("docker rm -f tavirel-duix-avatar"), std::string::npos);
  const Json state = state_json();
  EXPECT_EQ(state["runtime_version"], "1.0.0");
  EXPECT_EQ(state["last_action"], "reset");
  EXPECT_EQ(state["progress_percent"], 5);
  EXPECT_EQ(state["details"], (Json{{"manifest_path", p->manifest_path().string()}}));
  EXPECT_FALSE(fs::exists(p->cache_dir()));
}

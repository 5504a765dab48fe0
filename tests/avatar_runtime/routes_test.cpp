// The runtime routes under /api/runtime/duix/ and the managed runtime at start-up, through the
// application's route table.
#include <condition_variable>
#include <thread>

#include "avatar_runtime/provisioner_fakes.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/app/duix_runtime_routes.hpp"
#include "tavirel_api/avatar_runtime/background_thread.hpp"
#include "tavirel_api/config/release_privacy.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// Each test builds a whole App from the fixture's settings and drives the runtime routes through
// call(), so requests go through the same route table the server uses.
class RoutesTest : public ProvisionerFixture {
 protected:
  // The App is owned here, and start_app replaces it. A test can call start_app twice, as
  // PrepareHost does, to switch platform or package.
  std::unique_ptr<App> app;

  // The application over the fixture's settings, its provisioner replaced by one over the fakes.
  void start_app(const std::map<std::string, std::string>& extra = {{"TAVIREL_PLATFORM", "windows"}}) {
    // Settings come first because create_app reads *settings. The default extra sets the platform
    // to windows, while start_app({}) leaves the fixture's platform, which PrepareHost shows is
    // macos.
    use_settings(extra);
    // The old App is released before the new one is built, so two apps never hold the state file
    // and provisioner at once.
    app.reset();
    app = create_app(*settings);
    // The created provisioner is swapped after creation for the one make() builds, so every route
    // under test reaches the fixture's package, commands and status objects.
    app->state.duix_runtime_provisioner.set(make());
  }
  Answer get(const std::string& path) { return call(*app, "GET", path); }
  Answer post(const std::string& path) { return call(*app, "POST", path); }
};

}  // namespace

// No action has written a state file yet, so the route answers 200 with the JSON literal null
// rather than an error.
TEST_F(RoutesTest, ProvisionStateBeforeAnyProvisioningIsNull) {
  start_app();
  const Answer a = get("/api/runtime/duix/provision-state");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.text, "null");
}

// The plan of an empty package still answers 200. The counts pin its shape: 22 keys, 5 missing
// items and 7 steps, so adding or dropping a field fails here.
TEST_F(RoutesTest, PlanOfAnEmptyPackage) {
  start_app();
  const Answer a = get("/api/runtime/duix/plan");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["ready"], false);
  EXPECT_EQ(a.body.size(), 22u);
  EXPECT_EQ(a.body["missing"].size(), 5u);
  EXPECT_EQ(a.body["steps"].size(), 7u);
  EXPECT_EQ(a.body["host_prerequisites"][0]["key"], "windows_optional_features");
}

TEST_F(RoutesTest, BadManifestsAndStatesGiveTheGenericError) {
  start_app();
  // "[1]" is valid JSON but not an object, so only the manifest check rejects it.
  write_text(package() / "manifest.json", "[1]");
  Answer a = get("/api/runtime/duix/plan");
  EXPECT_EQ(a.status, 500);
  // The read routes answer a bare 500 whose text names neither the manifest nor, later, the broken
  // state text "cut".
  EXPECT_EQ(a.text.find("manifest"), std::string::npos) << a.text;
  // The action routes answer the provisioner's own error with its text.
  a = post("/api/runtime/duix/reset");
  EXPECT_EQ(a.status, 500);
  // The expected text is built from make()->manifest_path(), so it follows wherever the fixture
  // puts the package.
  EXPECT_EQ(a.body["detail"], "Duix runtime manifest must be an object: " + (make()->manifest_path()).string());
  write_text(state_file(), "{cut");
  a = get("/api/runtime/duix/provision-state");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.text.find("cut"), std::string::npos);
}

TEST_F(RoutesTest, InstallOfAnIncompletePackage) {
  start_app();
  Answer a = post("/api/runtime/duix/install");
  EXPECT_EQ(a.status, 500);
  const std::string detail = a.body["detail"];
  // The incomplete install fails before any host command runs and writes no state, as the next two
  // checks show.
  EXPECT_TRUE(detail.starts_with("Duix Runtime install plan is incomplete: " + make()->manifest_path().string()));
  EXPECT_TRUE(commands.calls().empty());
  EXPECT_EQ(get("/api/runtime/duix/provision-state").text, "null");
}

TEST_F(RoutesTest, ActionsAnswerTheStatus) {
  start_app();
  write_package();
  // Once write_package completes the package and the stubbed full report says ready, each action
  // answers a status report carrying the service URL.
  status->full = [] { return full_report(true); };
  for (const char* action : {"start", "stop", "repair", "reset"}) {
    const Answer a = post(std::string("/api/runtime/duix/") + action);
    EXPECT_EQ(a.status, 200) << action << " " << a.text;
    EXPECT_EQ(a.body["service_url"], "http://127.0.0.1:8383") << action;
  }
  const Answer state = get("/api/runtime/duix/provision-state");
  EXPECT_EQ(state.status, 200);
  // The state records only the last of the four actions, "reset", at 5 percent.
  EXPECT_EQ(state.body["last_action"], "reset");
  EXPECT_EQ(state.body["progress_percent"], 5);
}

TEST_F(RoutesTest, PrepareHost) {
  // Without the windows platform the route answers 200 with ready false, exit code 0 and empty
  // stdout, without running the host script.
  start_app({});
  const Answer a = post("/api/runtime/duix/prepare-host");
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["ready"], false);
  EXPECT_EQ(a.body["exit_code"], 0);
  EXPECT_EQ(a.body["message"], "当前平台为 macos，无需执行 Windows 宿主机准备。");
  EXPECT_EQ(a.body["stdout"], "");
  write_package();
  start_app();
  // On windows the script's stdout is parsed as JSON: its ready flag becomes the answer's, and the
  // stored stage becomes host_ready.
  commands.on("prepare-host.ps1", CommandResult{0, R"({"ready": true, "message": "ok"})", ""});
  EXPECT_EQ(post("/api/runtime/duix/prepare-host").body["ready"], true);
  EXPECT_EQ(get("/api/runtime/duix/provision-state").body["progress_stage"], "host_ready");
}

TEST_F(RoutesTest, ReleasePrivacy) {
  start_app({{"TAVIREL_PLATFORM", "windows"}, {"TAVIREL_RELEASE_PRIVACY", "true"}});
  Answer a = post("/api/runtime/duix/install");
  EXPECT_EQ(a.status, 500);
  const std::string detail = a.body["detail"];
  // The detail equals sanitize_release_text applied to the provisioner's own error, which error_of
  // captures from make()->install(). This shows the route sanitizes the real message instead of
  // replacing it.
  EXPECT_EQ(detail, sanitize_release_text(std::string(error_of<DuixRuntimeProvisioningError>([&] { make()->install(); }))));
  EXPECT_EQ(detail.find("Duix"), std::string::npos) << detail;
  a = get("/api/runtime/duix/plan");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["ready"], false);
  EXPECT_EQ(a.body["distro_name"], sanitize_release_text(std::string("Tavirel-Duix")));
  // Sanitizing keeps the plan's shape at 22 keys.
  EXPECT_EQ(a.body.size(), 22u);
  write_package();
  status->full = [] { return full_report(true); };
  a = post("/api/runtime/duix/start");
  EXPECT_EQ(a.body["service_url"], "Tavirel Runtime");
  // In release privacy the service URL becomes a label and the log path becomes relative.
  EXPECT_EQ(a.body["log_path"], "data/logs/runtime/runtime.log");
}

TEST_F(RoutesTest, TheStatusRouteStillAsksTheManager) {
  start_app({});
  const Answer a = get("/api/runtime/duix/status");
  EXPECT_EQ(a.status, 200);
  // The status route asks the runtime manager, not the provisioner: with no windows platform it
  // answers unsupported, and the stubbed full report is never called.
  EXPECT_EQ(a.body["status"], "unsupported");
  EXPECT_EQ(status->full_calls, 0);
}

// ---------------------------------------------------------------------------------------------
// Start-up

namespace {

class StartupTest : public RoutesTest {
 protected:
  // The marker is the provisioner's state file, written before
  // start_managed_duix_runtime_background reads it.
  void marker(const Json& state) { write_state(state); }
  // The marker needs all three conditions for the resume to run: not ready, last action
  // prepare-host, and requires_reboot true.
  static Json restart_marker() {
    return Json{{"ready", false}, {"last_action", "prepare-host"}, {"details", {{"requires_reboot", true}}}};
  }
};

}  // namespace

TEST_F(StartupTest, NoMarkerLogsTheSkipLine) {
  // Each entry breaks one of the marker's conditions: no state, ready true, requires_reboot false,
  // another last action, or an array in place of an object.
  const Json states[] = {
      Json(nullptr),
      Json{{"ready", true}, {"last_action", "prepare-host"}, {"details", {{"requires_reboot", true}}}},
      Json{{"ready", false}, {"last_action", "prepare-host"}, {"details", {{"requires_reboot", false}}}},
      Json{{"ready", false}, {"last_action", "install-needs-restart"}, {"details", {{"requires_reboot", true}}}},
      Json::array({restart_marker()}),
  };
  for (const Json& s : states) {
    // Logs and state are cleared on each pass, so a previous case's marker or last log line can't
    // decide this one.
    fs::remove_all(settings->logs_dir / "runtime");
    fs::remove(state_file());
    if (!s.is_null()) marker(s);
    start_app();
    // nullptr means no background thread was started.
    EXPECT_EQ(start_managed_duix_runtime_background(*app), nullptr) << s.dump();
    EXPECT_EQ(log_messages().back(), "Duix Runtime eager auto-start skipped; runtime will start on demand.") << s.dump();
  }
}

// A state file that can't be read counts as absent: the server still starts.
TEST_F(StartupTest, AnUnreadableStateCountsAsAbsent) {
  // "{cut" is not valid JSON, yet neither building the app nor the start-up check throws.
  write_text(state_file(), "{cut");
  EXPECT_NO_THROW(start_app());
  EXPECT_EQ(start_managed_duix_runtime_background(*app), nullptr);
  EXPECT_EQ(log_messages().back(), "Duix Runtime eager auto-start skipped; runtime will start on demand.");
}

TEST_F(StartupTest, ExternalModeDoesNothing) {
  start_app({{"TAVIREL_PLATFORM", "windows"}, {"TAVIREL_DUIX_RUNTIME_MODE", "external"}});
  // The logs are removed after start_app, so an empty runtime log shows that external mode wrote
  // nothing, not even the skip line.
  fs::remove_all(settings->logs_dir / "runtime");
  marker(restart_marker());
  EXPECT_EQ(start_managed_duix_runtime_background(*app), nullptr);
  EXPECT_EQ(runtime_log(), "");
}

TEST_F(StartupTest, TheRestartMarkerResumesTheInstall) {
  start_app();
  marker(restart_marker());
  auto thread = start_managed_duix_runtime_background(*app);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->name(), "tavirel-duix-reboot-resume");
  // wait() blocks until the thread ends. The resume runs the install, which fails on the
  // incomplete package, so the log ends with the started line and then the failure.
  thread->wait();
  const auto lines = log_messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Duix Runtime auto-resume after reboot started.");
  EXPECT_TRUE(lines.back().starts_with("Duix Runtime auto-resume after reboot failed: Duix Runtime install plan is incomplete: "));
}

// New settings replace the provisioner while the resumed install runs: it finishes on its own.
TEST_F(StartupTest, TheResumeKeepsItsProvisioner) {
  write_package();
  std::mutex m;
  std::condition_variable cv;
  bool running = false, go = false;
  // The host script's handler blocks until go is set, and running tells the main thread the resume
  // is inside the provisioner. This opens a window to swap the provisioner mid-install.
  commands.on("prepare-host.ps1", [&](const FakeCommands::Call&) {
    std::unique_lock lock(m);
    running = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    return CommandResult{0, R"({"ready": true})", ""};
  });
  status->ready_after(0);
  start_app();
  marker(restart_marker());
  // The weak pointer watches the first provisioner without keeping it alive.
  std::weak_ptr<DuixRuntimeProvisioner> weak = app->state.duix_runtime_provisioner.get();
  auto thread = start_managed_duix_runtime_background(*app);
  ASSERT_NE(thread, nullptr);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return running; });
  }
  app->state.duix_runtime_provisioner.set(make());
  // After the swap the app no longer holds the first provisioner, so its survival shows the thread
  // keeps its own shared ownership.
  EXPECT_FALSE(weak.expired());
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  thread->wait();
  EXPECT_EQ(log_messages().back(), "Duix Runtime auto-resume after reboot completed.");
  // The thread may drop its reference just after wait() returns, so the check polls up to 200 × 10
  // ms = 2 s before expecting expiry.
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

TEST_F(StartupTest, TheRenderClientsProviderFollowsTheMode) {
  start_app();
  auto provisioner = app->state.duix_runtime_provisioner.get();
  auto manager = app->state.duix_runtime.get();
  EXPECT_EQ(select_duix_runtime_ready_provider(*settings, manager, provisioner), provisioner);
  // use_settings changes only the settings, not the app, so the same manager and provisioner are
  // compared under each mode.
  use_settings({{"TAVIREL_PLATFORM", "windows"}, {"TAVIREL_DUIX_RUNTIME_MODE", "external"}});
  EXPECT_EQ(select_duix_runtime_ready_provider(*settings, manager, provisioner), manager);
}

// The runtime status checks and the runtime manager: with a fake executor and HTTP client, and
// on "windows" against the host stand-in and the engine stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "fixtures/host_standin/host_standin.hpp"
#include "support/loopback_http.hpp"
#include "support/process_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/config/settings.hpp"

using namespace tavirel_api;
using tavirel_test::error_of;
using tavirel_test::TempDir;

namespace {

// A wsl.exe -l -v listing with the Tavirel-Duix distribution running on version 2.
const std::string LISTING = "  NAME            STATE           VERSION\r\n* Tavirel-Duix    Running         2\r\n";
// The three scripts run inside the distribution. They are also the keys FakeHost uses for their
// answers.
const std::string DOCKER_VERSION = "docker version --format '{{.Server.Version}}'";
const std::string GPU_QUERY = "nvidia-smi --query-gpu=name,driver_version --format=csv,noheader";
const std::string CONTAINER_QUERY = "docker ps --filter name=tavirel-duix-avatar --format '{{.Status}}'";

// Answers commands by a short name: "status", "list", or the script run in the distribution.
struct FakeHost {
  // Default answers describe a healthy host. Tests overwrite single entries to make one probe
  // fail.
  std::map<std::string, CommandResult> answers{
      {"status", {0, "Default Version: 2\r\n", ""}},
      {"list", {0, LISTING, ""}},
      {DOCKER_VERSION, {0, "24.0.7\n", ""}},
      {GPU_QUERY, {0, "NVIDIA GeForce RTX 4090, 551.23\n", ""}},
      {CONTAINER_QUERY, {0, "Up 3 minutes\n", ""}},
  };
  // Each call's arguments and time-out are recorded in call order.
  std::vector<std::vector<std::string>> calls;
  std::vector<std::int64_t> timeouts;

  // Maps a command to its key in `answers`. For a command run inside the distribution the key is
  // the script, found at index 8.
  static std::string name_of(const std::vector<std::string>& args) {
    if (args == std::vector<std::string>{"wsl.exe", "--status"}) return "status";
    if (args == std::vector<std::string>{"wsl.exe", "-l", "-v"}) return "list";
    // Nine arguments is the form wsl.exe -d distro -u root -- bash -lc script.
    if (args.size() == 9 && args[0] == "wsl.exe" && args[1] == "-d") return args[8];
    return "?";
  }
  CommandExecutor executor() {
    return [this](const std::vector<std::string>& args, std::int64_t timeout, const std::filesystem::path&) {
      calls.push_back(args);
      timeouts.push_back(timeout);
      const auto it = answers.find(name_of(args));
      // An unknown command gets exit 1 with "unexpected", so any probe the test did not expect
      // shows up as a failure.
      return it == answers.end() ? CommandResult{1, "", "unexpected"} : it->second;
    };
  }
  // Counts the calls that ran a script inside the distribution, using the same nine-argument form
  // as name_of.
  std::size_t in_distro_calls() const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.size() == 9;
    return n;
  }
};

struct FakeApi : DuixRuntimeHttpClient {
  // By default the API answers code 10000.
  std::function<std::string()> answer = [] { return std::string(R"({"code": 10000, "msg": "ok"})"); };
  std::vector<std::pair<std::string, std::int64_t>> requests;
  std::string get_text(const std::string& url, std::int64_t timeout) override {
    requests.emplace_back(url, timeout);
    return answer();
  }
  void down() {
    // The message imitates a refused connection. It reappears in the external check's message.
    answer = []() -> std::string { throw DuixRuntimeNetworkError("<urlopen error [Errno 111] Connection refused>"); };
  }
};

std::vector<std::string> keys(const DuixRuntimeStatusResponse& r) {
  std::vector<std::string> out;
  for (const auto& c : r.checks) out.push_back(c.key);
  return out;
}

// The seven check keys in report order when the platform is windows.
const std::vector<std::string> ALL_KEYS{"windows_platform", "wsl2",           "wsl_distro", "docker_engine",
                                        "wsl_gpu",          "duix_container", "duix_api"};

class ManagerTest : public ::testing::Test {
 protected:
  // The service URL ends in two slashes. The reports show it with trailing slashes removed, and
  // the query URL with a single slash.
  DuixRuntimeManager manager(std::map<std::string, std::string> extra = {}) {
    extra.emplace("TAVIREL_PLATFORM", "windows");
    extra.emplace("TAVIREL_DUIX_SERVICE_URL", "http://127.0.0.1:8383//");
    settings = tavirel_test::settings_in(root.path(), extra);
    return DuixRuntimeManager(settings, {host.executor(), api});
  }

  TempDir root;
  FakeHost host;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<const Settings> settings;
};

}  // namespace

// ---- reports

TEST_F(ManagerTest, ExternalModeAsksOnlyTheApi) {
  // A refused API in external mode makes the one check "missing" and the whole report not ready.
  api->down();
  auto m = manager({{"TAVIREL_DUIX_RUNTIME_MODE", "external"}});
  for (const auto& report : {m.status(), m.quick_status()}) {
    EXPECT_EQ(report.status, DuixRuntimeStatus::not_ready);
    EXPECT_FALSE(report.ready);
    EXPECT_EQ(report.runtime_mode, DuixRuntimeMode::external);
    ASSERT_EQ(report.checks.size(), 1u);
    EXPECT_EQ(report.checks[0].key, "duix_api");
    EXPECT_EQ(report.checks[0].label, "外部 Duix API");
    EXPECT_EQ(report.checks[0].status, RuntimeCheckStatus::missing);
    EXPECT_EQ(report.checks[0].message, "Duix API 未就绪：<urlopen error [Errno 111] Connection refused>");
    EXPECT_EQ(report.actions, std::vector<std::string>{"启动外部 Duix 服务"});
    EXPECT_TRUE(report.warnings.empty());
  }
  // The settings' request time-out, not the quick one.
  EXPECT_EQ(api->requests.back(), (std::pair<std::string, std::int64_t>{
                                      "http://127.0.0.1:8383/easy/query?code=duix-runtime-status-check", 30}));
  // External mode runs no host command at all.
  EXPECT_TRUE(host.calls.empty());
  // ensure_ready fails with the normalised URL and no trailing slash.
  EXPECT_EQ(error_of<DuixRuntimeUnavailableError>([&] { m.ensure_ready(); }),
            "External Duix service is not ready at http://127.0.0.1:8383");
}

TEST_F(ManagerTest, OtherPlatformsAreUnsupportedWithoutAnyProbe) {
  auto m = manager({{"TAVIREL_PLATFORM", "macos"}});
  const auto report = m.status();
  EXPECT_EQ(report.status, DuixRuntimeStatus::unsupported);
  // windows_platform is followed by the later checks without wsl2, and none of them runs a probe.
  EXPECT_EQ(keys(report), (std::vector<std::string>{"windows_platform", "wsl_distro", "docker_engine", "wsl_gpu",
                                                     "duix_container", "duix_api"}));
  EXPECT_EQ(report.checks[0].message, "当前平台为 macos，Duix Runtime 当前只支持 Windows");
  EXPECT_EQ(report.checks[0].details, (Json{{"platform", "macos"}}));
  for (std::size_t i = 1; i < report.checks.size(); ++i) {
    EXPECT_EQ(report.checks[i].status, RuntimeCheckStatus::unknown);
    EXPECT_EQ(report.checks[i].message, "当前平台不支持，未执行检测");
  }
  EXPECT_EQ(report.actions, std::vector<std::string>{"请在 Windows x64 客户端上安装 Duix Runtime"});
  EXPECT_EQ(report.warnings, std::vector<std::string>{"Duix Runtime 当前只支持 Windows + NVIDIA + WSL2"});
  // The quick status has the same six checks for an unsupported platform.
  EXPECT_EQ(m.quick_status().checks.size(), 6u);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(api->requests.empty());

  // The API-only status reports ready whatever the platform says.
  const auto api_only = m.api_status();
  EXPECT_EQ(api_only.status, DuixRuntimeStatus::ready);
  EXPECT_EQ(keys(api_only), ALL_KEYS);
  EXPECT_EQ(api_only.checks[0].status, RuntimeCheckStatus::unsupported);
  EXPECT_EQ(api_only.checks[1].message, "Duix API 已就绪，WSL2 检测已跳过");
}

TEST_F(ManagerTest, ApiUpAndWslHealthyIsReadyWithoutDistributionCommands) {
  auto m = manager();
  for (const auto& report : {m.status(), m.quick_status()}) {
    EXPECT_EQ(report.status, DuixRuntimeStatus::ready);
    EXPECT_TRUE(report.ready);
    EXPECT_EQ(keys(report), ALL_KEYS);
    // With the API up, the Docker, GPU and container checks pass on the strength of the API and
    // run no command inside the distribution.
    EXPECT_EQ(report.checks[3].message, "Duix API 已就绪，Docker Engine 已随服务可用");
    EXPECT_EQ(report.checks[4].message, "Duix API 已就绪，WSL GPU 检测随服务通过");
    EXPECT_EQ(report.checks[5].message, "Duix API 已就绪，容器正在运行");
    EXPECT_TRUE(report.checks[5].details.empty());
    EXPECT_EQ(report.checks[6].details, (Json{{"url", "http://127.0.0.1:8383/easy/query?code=duix-runtime-status-check"}}));
    EXPECT_TRUE(report.actions.empty());
  }
  EXPECT_EQ(host.in_distro_calls(), 0u);
  // A responding API makes every WSL probe a quick one.
  for (auto t : host.timeouts) EXPECT_EQ(t, QUICK_STATUS_COMMAND_TIMEOUT_SECONDS);
  // The second API request, made by quick_status, used a 3-second limit.
  EXPECT_EQ(api->requests[1].second, 3);  // the quick status's own limit
  const Json report = rec::to_json(m.status());
  EXPECT_EQ(report["service_url"], "http://127.0.0.1:8383");
  EXPECT_EQ(report["log_path"], (settings->logs_dir / "runtime" / "duix-runtime.log").string());
  // Stdout is trimmed, and the distribution listing is stored through tail, so the details hold
  // cleaned text.
  EXPECT_EQ(report["checks"][1]["details"],
            (Json{{"stdout", "Default Version: 2"}, {"distro_stdout", tail(LISTING)}}));
}

TEST_F(ManagerTest, FailedWslOrDistributionStopsTheChecks) {
  auto m = manager();
  // A failing listing fails the WSL2 check. Every later check is then marked missing without being
  // run.
  host.answers["list"] = {1, "", "The Windows Subsystem for Linux instance has terminated."};
  auto report = m.status();
  EXPECT_EQ(report.status, DuixRuntimeStatus::not_ready);
  EXPECT_EQ(keys(report), ALL_KEYS);
  // From the distribution check onward every check carries the same skipped message.
  for (std::size_t i = 2; i < report.checks.size(); ++i) {
    EXPECT_EQ(report.checks[i].status, RuntimeCheckStatus::missing);
    EXPECT_EQ(report.checks[i].message, "WSL2 不可用，未执行后续检测");
  }
  EXPECT_EQ(report.checks[6].label, "Duix API");
  EXPECT_EQ(report.actions, std::vector<std::string>{"启用 Windows WSL2/虚拟机平台组件"});

  // An update hint in --status output changes the suggested action to upgrading the WSL component.
  host.answers["status"] = {0, "Please run 'wsl --update' to update", ""};
  EXPECT_EQ(m.quick_status().actions, std::vector<std::string>{"升级或修复 WSL 管理组件"});

  host.answers["status"] = {0, "Default Version: 2", ""};
  // The distribution exists but reports version 1, which gives a warning. The checks after it are
  // skipped because the distribution is not usable.
  host.answers["list"] = {0, "* Tavirel-Duix Stopped 1\r\n", ""};
  report = m.status();
  EXPECT_EQ(report.checks[2].status, RuntimeCheckStatus::warning);
  EXPECT_EQ(report.checks[2].message, "检测到 Tavirel-Duix，但未确认运行在 WSL2");
  EXPECT_EQ(report.checks[3].message, "Tavirel-Duix 发行版不可用，未执行后续检测");
  EXPECT_EQ(report.actions, std::vector<std::string>{"导入 Tavirel-Duix 运行环境"});
}

// With the API down, the full status runs Docker, the GPU query and the container query inside the
// distribution.
TEST_F(ManagerTest, ApiDownRunsTheDeepChecks) {
  api->down();
  auto m = manager();
  auto report = m.status();
  EXPECT_EQ(report.status, DuixRuntimeStatus::not_ready);
  EXPECT_EQ(keys(report), ALL_KEYS);
  // The version is trimmed stdout of the Docker query and is repeated in the details.
  EXPECT_EQ(report.checks[3].message, "Docker Engine 可用：24.0.7");
  EXPECT_EQ(report.checks[3].details, (Json{{"version", "24.0.7"}}));
  EXPECT_EQ(report.checks[4].details, (Json{{"gpu", "NVIDIA GeForce RTX 4090, 551.23"}}));
  EXPECT_EQ(report.checks[5].details, (Json{{"status", "Up 3 minutes"}}));
  EXPECT_EQ(report.actions, std::vector<std::string>{"等待或修复 Duix API 服务"});
  // The settings' command time-out, and each script in a root login shell of the distribution.
  for (auto t : host.timeouts) EXPECT_EQ(t, 120);
  EXPECT_EQ(host.calls.back(), (std::vector<std::string>{"wsl.exe", "-d", "Tavirel-Duix", "-u", "root", "--", "bash",
                                                         "-lc", CONTAINER_QUERY}));

  // A failed Docker query keeps only the exit code in the details. A container query whose output
  // is only blanks means the container is not running.
  host.answers[DOCKER_VERSION] = {1, "", "Cannot connect to the Docker daemon"};
  host.answers[CONTAINER_QUERY] = {0, "  \n", ""};
  report = m.status();
  EXPECT_EQ(report.checks[3].details, (Json{{"exit_code", 1}}));
  EXPECT_EQ(report.checks[5].message, "Duix 容器未运行");
  EXPECT_EQ(report.checks[5].details, (Json{{"container_name", "tavirel-duix-avatar"}}));
  // Actions come in check order: Docker, then the container, then the API.
  EXPECT_EQ(report.actions, (std::vector<std::string>{"启动或修复 Duix Runtime 内置 Docker Engine",
                                                      "启动 Duix 数字人渲染服务", "等待或修复 Duix API 服务"}));

  // The quick status never looks inside the distribution.
  host.calls.clear();
  // The quick status leaves Docker unknown and skips the container check, so only the container
  // start is suggested.
  report = m.quick_status();
  EXPECT_EQ(host.in_distro_calls(), 0u);
  EXPECT_EQ(report.checks[3].status, RuntimeCheckStatus::unknown);
  EXPECT_EQ(report.checks[5].message, "快速检测已跳过容器深度检测");
  EXPECT_EQ(report.actions, std::vector<std::string>{"启动 Duix 数字人渲染服务"});
  // The API-only status: one check.
  report = m.api_status();
  EXPECT_EQ(keys(report), std::vector<std::string>{"duix_api"});
  EXPECT_EQ(report.actions, std::vector<std::string>{"等待或修复 Duix API 服务"});
}

// ---- single checks

TEST_F(ManagerTest, WslComponentRules) {
  auto m = manager();
  const auto check = [&](CommandResult status, CommandResult list) {
    host.answers["status"] = status;
    host.answers["list"] = list;
    return m.check_wsl2();
  };
  const std::string old = "WSL 管理组件版本过旧或不可用，无法导入 Tavirel-Duix。请使用 Tavirel 内置 WSL 修复包升级 WSL 后重启 Windows。";
  // When wsl.exe cannot be run at all (exit 127), the component is reported as too old or
  // unavailable and the details mark that a WSL update is required.
  auto c = check({127, "", "[Errno 2] No such file or directory: 'wsl.exe'"}, {127, "", "x"});
  EXPECT_EQ(c.message, old);
  EXPECT_EQ(c.details, (Json{{"stdout", ""}, {"distro_stdout", ""}, {"requires_wsl_update", true}}));
  // The kernel link in the listing gives the message for a missing kernel update.
  c = check({0, "", ""}, {0, "see https://aka.ms/wsl2kernel", ""});
  EXPECT_TRUE(c.message.starts_with("WSL 管理组件版本过旧或缺少内核更新")) << c.message;
  // The usage text instead of a listing, though --status succeeded.
  c = check({0, "Default Version: 2", ""}, {1, "Usage: wsl.exe [Argument]\r\nArguments: ...", ""});
  EXPECT_EQ(c.message, old);
  EXPECT_EQ(c.details["requires_wsl_update"], true);
  // No distribution installed: the component itself is fine.
  c = check({0, "", ""}, {1, "Windows Subsystem for Linux has no installed distributions.", ""});
  EXPECT_EQ(c.status, RuntimeCheckStatus::ok);
  EXPECT_EQ(c.message, "WSL2 可用");
  // A timed-out listing reports the command's own stderr, without the update flag.
  c = check({0, "", ""}, {124, "", "Command timed out after 120s"});
  EXPECT_EQ(c.message, "Command timed out after 120s");
  EXPECT_FALSE(c.details.contains("requires_wsl_update"));
  // A failure with no output at all falls back to a generic "not available" message.
  c = check({0, "", ""}, {1, "", ""});
  EXPECT_EQ(c.message, "WSL2 不可用");

  host.answers["list"] = {1, "Windows Subsystem for Linux has no installed distributions.", ""};
  c = m.check_wsl_distro();
  // For the distribution check the no-distribution text becomes the message, and the details keep
  // only the exit code.
  EXPECT_EQ(c.message, "Windows Subsystem for Linux has no installed distributions.");
  EXPECT_EQ(c.details, (Json{{"exit_code", 1}}));
  host.answers["list"] = {0, "* Ubuntu Running 2", ""};
  c = m.check_wsl_distro();
  EXPECT_EQ(c.message, "未检测到 Tavirel-Duix 运行环境");
  EXPECT_EQ(c.details, (Json{{"distro_name", "Tavirel-Duix"}}));
  // The distribution name is matched in any case.
  host.answers["list"] = {0, "* tavirel-duix Running 2", ""};
  EXPECT_EQ(m.check_wsl_distro().status, RuntimeCheckStatus::ok);
}

TEST_F(ManagerTest, DistributionProbeOutcomes) {
  auto m = manager();
  host.answers[GPU_QUERY] = {1, "", "NVIDIA-SMI has failed\n"};
  auto c = m.check_wsl_gpu();
  EXPECT_TRUE(c.message.starts_with("WSL 内无法访问 NVIDIA GPU。请确认系统为 Windows 10 21H2")) << c.message;
  // The GPU failure message is fixed text. The trimmed stderr goes into the details as
  // raw_message.
  EXPECT_EQ(c.details, (Json{{"exit_code", 1}, {"raw_message", "NVIDIA-SMI has failed"}}));
  host.answers[GPU_QUERY] = {124, "", "Command timed out after 120s"};
  EXPECT_EQ(m.check_wsl_gpu().details["raw_message"], "Command timed out after 120s");
  // Standard error of blanks is chosen (it is not empty) and trims to nothing.
  host.answers[DOCKER_VERSION] = {1, "out", "  \n"};
  EXPECT_EQ(m.check_docker_engine().message, "");
  // Exit 2 with no output gives the generic message that the container could not be queried.
  host.answers[CONTAINER_QUERY] = {2, "", ""};
  EXPECT_EQ(m.check_duix_container().message, "无法查询 Duix 容器");
}

TEST_F(ManagerTest, ApiCheckReadsTheCodeMarkers) {
  auto m = manager();
  const std::string url = "http://127.0.0.1:8383/easy/query?code=duix-runtime-status-check";
  // Code 10004, unknown task, shows that the API is up and answering.
  api->answer = [] { return std::string(R"({"code": 10004, "msg": "task not found"})"); };
  EXPECT_EQ(m.check_duix_api().status, RuntimeCheckStatus::ok);
  api->answer = [] { return std::string("{\"code\":\t10000}"); };
  // An explicit label and a 7-second time-out are passed through. Code 10000 for the made-up task
  // code is unexpected and gives a warning.
  auto c = m.check_duix_api("外部 Duix API", 7);
  EXPECT_EQ(c.status, RuntimeCheckStatus::warning);
  EXPECT_EQ(c.label, "外部 Duix API");
  EXPECT_EQ(c.message, "Duix API 有响应，但返回内容不符合预期");
  EXPECT_EQ(c.details, (Json{{"url", url}, {"response", "{\"code\":\t10000}"}}));
  EXPECT_EQ(api->requests.back(), (std::pair<std::string, std::int64_t>{url, 7}));
  m.check_duix_api("Duix API", 0);
  // A time-out of 0 falls back to the 30-second request time-out from the settings.
  EXPECT_EQ(api->requests.back().second, 30);
}

// ---- bring-up and stop

TEST_F(ManagerTest, EnsureReadyAndTheStartScript) {
  auto m = manager();
  // With the API answering, ensure_ready returns a ready report without starting anything.
  EXPECT_TRUE(m.ensure_ready().ready);

  api->down();
  auto off = manager({{"TAVIREL_DUIX_AUTO_START", "false"}});
  // With auto-start off and the runtime not ready, ensure_ready throws before looking for the
  // start script.
  EXPECT_EQ(error_of<DuixRuntimeUnavailableError>([&] { off.ensure_ready(); }),
            "Duix Runtime is not ready and auto-start is disabled");
  auto on = manager();
  // The start script path comes from the settings, and this temporary root has no file there.
  EXPECT_EQ(error_of<DuixRuntimeUnavailableError>([&] { on.ensure_ready(); }),
            "Duix Runtime startup failed: Duix start script does not exist: " + settings->duix_start_script.string());
  try {
    on.ensure_ready();
  } catch (const DuixRuntimeUnavailableError& e) {
    // The thrown error carries the status report that was taken when startup failed.
    ASSERT_TRUE(e.report);
    EXPECT_EQ(e.report->status, DuixRuntimeStatus::not_ready);
  }
}

TEST_F(ManagerTest, StopRemovesTheContainerWithItsNameQuoted) {
  auto m = manager();
  // The container is removed by force, with output discarded and failure ignored, so stop still
  // succeeds when there is no container.
  host.answers["docker rm -f tavirel-duix-avatar >/dev/null 2>&1 || true"] = {0, "", ""};
  EXPECT_EQ(m.stop().exit_code, 0);
  // A name that is not a plain word reaches the root shell as one quoted word.
  DuixRuntimeManager odd(settings, {host.executor(), api, "Tavirel-Duix", "x; touch /tmp/owned"});
  odd.stop();
  // The odd name is single-quoted inside the script, so it reaches docker as one argument.
  EXPECT_EQ(host.calls.back()[8], "docker rm -f 'x; touch /tmp/owned' >/dev/null 2>&1 || true");
  odd.check_duix_container();
  // The container query quotes the name the same way inside its filter.
  EXPECT_EQ(host.calls.back()[8], "docker ps --filter name='x; touch /tmp/owned' --format '{{.Status}}'");
}

// ---- on "windows" against the stand-ins

class StandinManagerTest : public ::testing::Test {
 protected:
  // Settings for windows with the given service URL and runtime mode. The mode defaults to
  // managed.
  std::shared_ptr<const Settings> settings_for(const std::string& url, const std::string& mode = "managed") {
    return tavirel_test::settings_in(root.path(), {{"TAVIREL_PLATFORM", "windows"},
                                                   {"TAVIREL_DUIX_SERVICE_URL", url},
                                                   {"TAVIREL_DUIX_RUNTIME_MODE", mode}});
  }
  TempDir root;
  tavirel_test::HostStandin host;
  tavirel_test::FakeHttpServer engine;
};

TEST_F(StandinManagerTest, FullAndQuickStatusThroughTheHostTools) {
  // Code 10004 from the HTTP server counts as the API being ready.
  engine.answer(200, R"({"code": 10004, "msg": "task not found"})");
  host.add_distro("Tavirel-Duix");
  DuixRuntimeManager up(settings_for(engine.url()));
  EXPECT_EQ(up.status().status, DuixRuntimeStatus::ready);
  EXPECT_EQ(up.quick_status().status, DuixRuntimeStatus::ready);
  // Six wsl.exe runs in total for the full and quick status together. None of them ran a script
  // inside the distribution, because the API was up.
  EXPECT_EQ(host.calls_of("wsl.exe").size(), 6u);

  // The engine down: Docker, the GPU and the container are asked inside the distribution.
  DuixRuntimeManager down(settings_for(tavirel_test::refused_url()));
  auto report = down.status();
  EXPECT_EQ(keys(report), ALL_KEYS);
  EXPECT_EQ(report.checks[2].message, "Tavirel-Duix 运行环境已导入");
  EXPECT_EQ(report.checks[3].message, "Docker Engine 可用：24.0.7");
  EXPECT_EQ(report.checks[4].details["gpu"], "NVIDIA GeForce RTX 4090, 551.23");
  EXPECT_EQ(report.checks[5].message, "Duix 容器未运行");
  EXPECT_EQ(report.actions, (std::vector<std::string>{"启动 Duix 数字人渲染服务", "等待或修复 Duix API 服务"}));
  // Two docker runs: the version query and the container query.
  EXPECT_EQ(host.calls_of("docker").size(), 2u);
  EXPECT_EQ(host.calls_of("nvidia-smi").back(),
            (std::vector<std::string>{"--query-gpu=name,driver_version", "--format=csv,noheader"}));
  EXPECT_EQ(down.quick_status().actions, std::vector<std::string>{"启动 Duix 数字人渲染服务"});

  // External mode: the API alone.
  DuixRuntimeManager external(settings_for(engine.url(), "external"));
  const std::size_t before = host.calls().size();
  EXPECT_EQ(keys(external.status()), std::vector<std::string>{"duix_api"});
  EXPECT_EQ(external.quick_status().status, DuixRuntimeStatus::ready);
  EXPECT_EQ(host.calls().size(), before);
}

TEST_F(StandinManagerTest, WslAnswersInOtherLanguagesAndEncodings) {
  // With no distribution added, wsl.exe answers with its own no-distribution message.
  DuixRuntimeManager m(settings_for(tavirel_test::refused_url()));
  // No distribution: wsl.exe's own UTF-16 message.
  auto report = m.status();
  // The component check passes. Only the distribution check fails, and the action is to import the
  // runtime.
  EXPECT_EQ(report.checks[1].status, RuntimeCheckStatus::ok);
  EXPECT_EQ(report.checks[2].message.substr(0, 59), "Windows Subsystem for Linux has no installed distributions.");
  EXPECT_EQ(report.actions, std::vector<std::string>{"导入 Tavirel-Duix 运行环境"});

  // A Chinese update notice in the GBK code page.
  host.add_rule({{"program", "wsl.exe"}, {"args", {"--status"}}, {"stdout", "请运行 wsl --update 以更新"},
                 {"encoding", "gbk"}});
  report = m.quick_status();
  EXPECT_EQ(report.checks[1].details["requires_wsl_update"], true);
  EXPECT_EQ(report.checks[1].details["stdout"], "请运行 wsl --update 以更新");
  EXPECT_EQ(report.actions, std::vector<std::string>{"升级或修复 WSL 管理组件"});

  // A hung wsl.exe: the quick probe gives up after its 5 s.
  host.clear_rules();
  host.add_rule({{"program", "wsl.exe"}, {"args", {"-l", "-v"}}, {"sleep_seconds", 30}});
  // run is called with a 1-second limit and returns the time-out result instead of throwing.
  const CommandResult hung = m.run({"wsl.exe", "-l", "-v"}, 1);
  EXPECT_EQ(hung, (CommandResult{124, "", "Command timed out after 1s"}));
}

TEST_F(StandinManagerTest, StopThroughTheDistribution) {
  host.add_distro("Tavirel-Duix");
  DuixRuntimeManager m(settings_for(engine.url()));
  EXPECT_EQ(m.stop(), (CommandResult{0, "", ""}));
  EXPECT_EQ(host.calls_of("docker").back(), (std::vector<std::string>{"rm", "-f", "tavirel-duix-avatar"}));
  // Without the distribution wsl.exe itself fails.
  DuixRuntimeManager other(settings_for(engine.url()), {{}, {}, "Missing-Distro"});
  const CommandResult missing = other.stop();
  EXPECT_EQ(missing.exit_code, 1);
  // wsl.exe's stderr is passed through as written, including its line ending.
  EXPECT_EQ(missing.stderr_text, "There is no distribution with the supplied name.\r\n");
}

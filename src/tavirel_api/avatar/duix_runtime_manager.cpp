// The runtime manager: the checks in their fixed order, stopping early, turned into one report;
// and the legacy bring-up through the start script.
#include <chrono>

#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

// Same behaviour as the helper used by check_duix_api, so report.service_url matches the base of
// the probed URL.
std::string without_trailing_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// Only ok counts; warning, unknown and missing all stop a step.
bool is_ok(const DuixRuntimeCheck& check) { return check.status == RuntimeCheckStatus::ok; }

// The three checks a responding API vouches for without running anything in the distribution.
void append_api_vouched_checks(std::vector<DuixRuntimeCheck>& checks) {
  checks.push_back(runtime_check("docker_engine", "内置 Docker Engine", RuntimeCheckStatus::ok,
                                 "Duix API 已就绪，Docker Engine 已随服务可用"));
  checks.push_back(
      runtime_check("wsl_gpu", "WSL GPU 加速", RuntimeCheckStatus::ok, "Duix API 已就绪，WSL GPU 检测随服务通过"));
  checks.push_back(runtime_check("duix_container", "Duix 容器", RuntimeCheckStatus::ok, "Duix API 已就绪，容器正在运行"));
}

// Suggests upgrading WSL only when the check carries a truthy requires_wsl_update, which
// check_wsl2 sets for a missing wsl.exe, update hints and help text. Otherwise it suggests
// enabling the WSL2 component.
std::string wsl_action(const DuixRuntimeCheck& wsl) {
  const Json* update = wsl.details.is_object() && wsl.details.contains("requires_wsl_update")
                           ? &wsl.details["requires_wsl_update"]
                           : nullptr;
  return update && json_truthy(*update) ? "升级或修复 WSL 管理组件" : "启用 Windows WSL2/虚拟机平台组件";
}

constexpr std::string_view IMPORT_ACTION = "导入 Tavirel-Duix 运行环境";
constexpr std::string_view API_ACTION = "等待或修复 Duix API 服务";

}  // namespace

// A missing executor falls back to execute_command, and a missing HTTP client to a default
// DuixRuntimeHttpClient. The distribution and container names are used exactly as given.
DuixRuntimeManager::DuixRuntimeManager(std::shared_ptr<const Settings> settings, DuixRuntimeManagerOptions options)
    : settings_(std::move(settings)),
      executor_(options.executor ? std::move(options.executor) : CommandExecutor(execute_command)),
      http_client_(options.http_client ? std::move(options.http_client) : std::make_shared<DuixRuntimeHttpClient>()),
      distro_name_(std::move(options.distro_name)),
      container_name_(std::move(options.container_name)) {}

bool DuixRuntimeManager::external_mode() const { return settings_->duix_runtime_mode == DuixRuntimeMode::external; }

// ready is true exactly when status is ready. The log path is always
// logs_dir/runtime/duix-runtime.log.
DuixRuntimeStatusResponse DuixRuntimeManager::response(DuixRuntimeStatus status, std::vector<DuixRuntimeCheck> checks,
                                                       std::vector<std::string> actions,
                                                       std::vector<std::string> warnings) const {
  DuixRuntimeStatusResponse report;
  report.status = status;
  report.ready = status == DuixRuntimeStatus::ready;
  report.runtime_mode = settings_->duix_runtime_mode;
  report.service_url = without_trailing_slashes(settings_->duix_service_url);
  report.distro_name = distro_name_;
  report.container_name = container_name_;
  report.log_path = (settings_->logs_dir / "runtime" / "duix-runtime.log").string();
  report.checks = std::move(checks);
  report.actions = std::move(actions);
  report.warnings = std::move(warnings);
  return report;
}

// External mode probes only the API; a failed probe yields a single action.
DuixRuntimeStatusResponse DuixRuntimeManager::external_status() const {
  DuixRuntimeCheck api = check_duix_api("外部 Duix API");
  const bool up = is_ok(api);
  return response(up ? DuixRuntimeStatus::ready : DuixRuntimeStatus::not_ready, {std::move(api)},
                  up ? std::vector<std::string>{} : std::vector<std::string>{"启动外部 Duix 服务"}, {});
}

// The platform record comes first, followed by unknown records for every remaining check.
DuixRuntimeStatusResponse DuixRuntimeManager::unsupported_status(DuixRuntimeCheck platform) const {
  std::vector<DuixRuntimeCheck> checks{std::move(platform)};
  for (auto& filler : unknown_remaining_checks()) checks.push_back(std::move(filler));
  return response(DuixRuntimeStatus::unsupported, std::move(checks), {"请在 Windows x64 客户端上安装 Duix Runtime"},
                  {"Duix Runtime 当前只支持 Windows + NVIDIA + WSL2"});
}

// Order is platform, API, WSL2, distribution, then the deep checks. Each failing step fills the
// rest with missing records and returns at once.
DuixRuntimeStatusResponse DuixRuntimeManager::status() const {
  if (external_mode()) return external_status();
  std::vector<DuixRuntimeCheck> checks;
  std::vector<std::string> actions;
  DuixRuntimeCheck platform = check_windows_platform();
  if (platform.status == RuntimeCheckStatus::unsupported) return unsupported_status(std::move(platform));
  checks.push_back(std::move(platform));

  // Asked first, reported last: a responding API makes the WSL probes quick.
  DuixRuntimeCheck api = check_duix_api();
  const bool api_up = is_ok(api);

  // A responding API makes the WSL probes use the short time-out.
  DuixRuntimeCheck wsl = check_wsl2(api_up);
  const bool wsl_ok = is_ok(wsl);
  // Copied rather than moved, because wsl_action still reads it below.
  checks.push_back(wsl);
  if (!wsl_ok) {
    actions.push_back(wsl_action(wsl));
    for (auto& filler : missing_after_wsl()) checks.push_back(std::move(filler));
    return response(DuixRuntimeStatus::not_ready, std::move(checks), std::move(actions), {});
  }
  DuixRuntimeCheck distro = check_wsl_distro(api_up);
  const bool distro_ok = is_ok(distro);
  checks.push_back(std::move(distro));
  if (!distro_ok) {
    actions.emplace_back(IMPORT_ACTION);
    for (auto& filler : missing_after_distro()) checks.push_back(std::move(filler));
    return response(DuixRuntimeStatus::not_ready, std::move(checks), std::move(actions), {});
  }
  // With the API up, the three deep checks are not run; ok records stand in for them, and the API
  // record goes last.
  if (api_up) {
    append_api_vouched_checks(checks);
    checks.push_back(std::move(api));
    return response(DuixRuntimeStatus::ready, std::move(checks), {}, {});
  }
  // A check that is not ok adds its action; every check is appended either way.
  const auto run_check = [&](DuixRuntimeCheck check, std::string_view action) {
    if (!is_ok(check)) actions.emplace_back(action);
    checks.push_back(std::move(check));
  };
  run_check(check_docker_engine(), "启动或修复 Duix Runtime 内置 Docker Engine");
  run_check(check_wsl_gpu(), "检查 NVIDIA 驱动和 WSL GPU 支持");
  run_check(check_duix_container(), "启动 Duix 数字人渲染服务");
  checks.push_back(std::move(api));
  // This path is only reached when the API check failed, so its action is always added.
  actions.emplace_back(API_ACTION);
  const bool all_ok = std::all_of(checks.begin(), checks.end(), is_ok);
  return response(all_ok ? DuixRuntimeStatus::ready : DuixRuntimeStatus::not_ready, std::move(checks),
                  dedupe(actions), {});
}

// Same order as status(), but the API gets a 3-second time-out and the WSL probes are always
// quick. The deep checks are never run here.
DuixRuntimeStatusResponse DuixRuntimeManager::quick_status() const {
  if (external_mode()) return external_status();
  std::vector<DuixRuntimeCheck> checks;
  DuixRuntimeCheck platform = check_windows_platform();
  if (platform.status == RuntimeCheckStatus::unsupported) return unsupported_status(std::move(platform));
  checks.push_back(std::move(platform));

  DuixRuntimeCheck api = check_duix_api("Duix API", 3);
  const bool api_up = is_ok(api);
  DuixRuntimeCheck wsl = check_wsl2(true);
  const bool wsl_ok = is_ok(wsl);
  checks.push_back(wsl);
  if (!wsl_ok) {
    for (auto& filler : missing_after_wsl()) checks.push_back(std::move(filler));
    return response(DuixRuntimeStatus::not_ready, std::move(checks), {wsl_action(wsl)}, {});
  }
  DuixRuntimeCheck distro = check_wsl_distro(true);
  const bool distro_ok = is_ok(distro);
  checks.push_back(std::move(distro));
  if (!distro_ok) {
    for (auto& filler : missing_after_distro()) checks.push_back(std::move(filler));
    return response(DuixRuntimeStatus::not_ready, std::move(checks), {std::string(IMPORT_ACTION)}, {});
  }
  if (api_up) {
    append_api_vouched_checks(checks);
    checks.push_back(std::move(api));
    return response(DuixRuntimeStatus::ready, std::move(checks), {}, {});
  }
  // The skipped deep checks are unknown, so this path always ends as not_ready.
  checks.push_back(runtime_check("docker_engine", "内置 Docker Engine", RuntimeCheckStatus::unknown,
                                 "快速检测已跳过 Docker Engine 深度检测"));
  checks.push_back(
      runtime_check("wsl_gpu", "WSL GPU 加速", RuntimeCheckStatus::unknown, "快速检测已跳过 WSL GPU 深度检测"));
  checks.push_back(runtime_check("duix_container", "Duix 容器", RuntimeCheckStatus::unknown, "快速检测已跳过容器深度检测"));
  checks.push_back(std::move(api));
  return response(DuixRuntimeStatus::not_ready, std::move(checks), {"启动 Duix 数字人渲染服务"}, {});
}

DuixRuntimeStatusResponse DuixRuntimeManager::api_status() const {
  DuixRuntimeCheck api = check_duix_api();
  if (!is_ok(api)) return response(DuixRuntimeStatus::not_ready, {std::move(api)}, {std::string(API_ACTION)}, {});
  std::vector<DuixRuntimeCheck> checks{check_windows_platform()};
  checks.push_back(runtime_check("wsl2", "WSL2 组件", RuntimeCheckStatus::ok, "Duix API 已就绪，WSL2 检测已跳过"));
  checks.push_back(
      runtime_check("wsl_distro", "Tavirel-Duix 发行版", RuntimeCheckStatus::ok, "Duix API 已就绪，发行版检测已跳过"));
  append_api_vouched_checks(checks);
  checks.push_back(std::move(api));
  return response(DuixRuntimeStatus::ready, std::move(checks), {}, {});
}

// Starts at most once and re-checks once. Each failure throws with the most recent report
// attached.
DuixRuntimeStatusResponse DuixRuntimeManager::ensure_ready() {
  DuixRuntimeStatusResponse first = status();
  if (first.ready) return first;
  if (external_mode())
    throw DuixRuntimeUnavailableError(
        "External Duix service is not ready at " + without_trailing_slashes(settings_->duix_service_url), first);
  if (!settings_->duix_auto_start)
    throw DuixRuntimeUnavailableError("Duix Runtime is not ready and auto-start is disabled", first);
  // The start script's stderr is preferred for the error message, with stdout used when stderr is
  // empty.
  const CommandResult started = start();
  if (started.exit_code != 0)
    throw DuixRuntimeUnavailableError(
        "Duix Runtime startup failed: " + tail(!started.stderr_text.empty() ? started.stderr_text : started.stdout_text),
        first);
  DuixRuntimeStatusResponse second = status();
  if (second.ready) return second;
  throw DuixRuntimeUnavailableError("Duix Runtime started but is still not ready", second);
}

// A missing script returns 127 without running anything, matching the code execute_command uses
// for a missing program.
CommandResult DuixRuntimeManager::start() const {
  const std::filesystem::path& script = settings_->duix_start_script;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec))
    return {127, "", "Duix start script does not exist: " + script.string()};
  ProcessOptions options;
  options.cwd = settings_->project_root;
  // Output is capped at 1 MiB, and newlines are normalised by universal_newlines.
  options.timeout = std::chrono::seconds(std::max<std::int64_t>(settings_->duix_render_timeout_seconds, 0));
  options.universal_newlines = true;
  options.output_limit = 1u << 20;
  // Not through the executor: the script is given the whole render time-out.
  const ProcessResult result =
      run_checked({}, {"powershell", "-ExecutionPolicy", "Bypass", "-File", script.string()}, options);
  return {result.exit_code, result.stdout_text, result.stderr_text};
}

// The container is removed even if it is running; its output is discarded. "|| true" makes the
// inner shell succeed when no such container exists.
CommandResult DuixRuntimeManager::stop() const {
  return run_in_distro("docker rm -f " + shell_quote(container_name_) + " >/dev/null 2>&1 || true");
}

}  // namespace tavirel_api

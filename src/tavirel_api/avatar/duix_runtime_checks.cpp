// The single status checks of the runtime: each runs at most two short commands or one HTTP
// request and turns what it saw into one check record. A failed probe is an outcome, never an
// error.
#include "tavirel_api/http/message.hpp"
#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

// The first non-empty text, tested before trimming.
std::string first_of(std::initializer_list<std::string_view> texts) {
  // Returns the first text that is not empty, so stderr is preferred over stdout when a caller
  // lists it first. Each caller in this file ends the list with a non-empty literal, so that
  // literal is the message whenever both streams are empty.
  for (std::string_view t : texts)
    if (!t.empty()) return std::string(t);
  // Only reached when every text given is empty.
  return {};
}

// Case-sensitive substring test. Callers that need a case-insensitive match lower-case both sides
// first, as check_wsl_distro does.
bool has(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

std::string without_trailing_slashes(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// User-facing text for a wsl.exe that could not be started or that answered with its help text.
// Both cases set requires_wsl_update.
constexpr std::string_view WSL_OUTDATED_MESSAGE =
    "WSL 管理组件版本过旧或不可用，无法导入 Tavirel-Duix。请使用 Tavirel 内置 WSL 修复包升级 WSL 后重启 Windows。";
// User-facing text for when the status or listing output asks for a WSL update.
constexpr std::string_view WSL_KERNEL_MESSAGE =
    "WSL 管理组件版本过旧或缺少内核更新，无法导入 Tavirel-Duix。请使用 Tavirel 内置 WSL 修复包升级 WSL 后重启 Windows。";
// Replaces nvidia-smi's own output in the check message. The raw output is kept separately in
// details.raw_message.
constexpr std::string_view GPU_MISSING_MESSAGE =
    "WSL 内无法访问 NVIDIA GPU。请确认系统为 Windows 10 21H2 或 Windows 11，并安装或升级支持 WSL GPU 的 NVIDIA "
    "Studio/Game Ready 驱动；完成后重启 Windows 再打开 Tavirel。";

}  // namespace

// Each command runs in settings_->project_root through the injected executor. A missing time-out
// falls back to duix_runtime_command_timeout_seconds.
CommandResult DuixRuntimeManager::run(const std::vector<std::string>& args,
                                      std::optional<std::int64_t> timeout_seconds) const {
  return executor_(args, timeout_seconds.value_or(settings_->duix_runtime_command_timeout_seconds),
                   settings_->project_root);
}

// The script runs as root inside distro_name_ under a login bash (-lc). The whole script is a
// single argument, so any value spliced into it must be quoted with shell_quote by the caller.
CommandResult DuixRuntimeManager::run_in_distro(const std::string& script) const {
  return run({"wsl.exe", "-d", distro_name_, "-u", "root", "--", "bash", "-lc", script});
}

// Only the exact platform string "windows" passes. Any other value yields unsupported, and
// status() then stops before running any command.
DuixRuntimeCheck DuixRuntimeManager::check_windows_platform() const {
  const std::string& platform = settings_->platform;
  DuixRuntimeCheck check =
      platform != "windows"
          ? runtime_check("windows_platform", "Windows 平台", RuntimeCheckStatus::unsupported,
                          "当前平台为 " + platform + "，Duix Runtime 当前只支持 Windows")
          : runtime_check("windows_platform", "Windows 平台", RuntimeCheckStatus::ok, "当前平台支持 Duix Runtime 检测");
  // The platform value is recorded in both outcomes.
  check.details["platform"] = platform;
  return check;
}

// With quick set, both wsl.exe calls use QUICK_STATUS_COMMAND_TIMEOUT_SECONDS; otherwise run()
// applies the settings default.
DuixRuntimeCheck DuixRuntimeManager::check_wsl2(bool quick) const {
  const std::optional<std::int64_t> timeout =
      quick ? std::optional<std::int64_t>(QUICK_STATUS_COMMAND_TIMEOUT_SECONDS) : std::nullopt;
  // Both commands always run, even when the first fails, because the listing is needed to tell "no
  // distribution yet" apart from a broken WSL.
  const CommandResult status = run({"wsl.exe", "--status"}, timeout);
  const CommandResult listing = run({"wsl.exe", "-l", "-v"}, timeout);
  // Each stream pair is joined so the pattern tests below see text from either stdout or stderr.
  const std::string status_text = status.stdout_text + "\n" + status.stderr_text;
  const std::string listing_text = listing.stdout_text + "\n" + listing.stderr_text;

  Json details = Json::object();
  details["stdout"] = tail(status.stdout_text);
  details["distro_stdout"] = tail(listing.stdout_text);
  // Builds a missing record carrying a copy of the details gathered above. requires_update adds
  // the flag that wsl_action reads to choose the upgrade action.
  const auto missing = [&](std::string message, bool requires_update) {
    DuixRuntimeCheck check = runtime_check("wsl2", "WSL2 组件", RuntimeCheckStatus::missing, std::move(message));
    check.details = details;
    if (requires_update) check.details["requires_wsl_update"] = true;
    return check;
  };
  // When the listing matches the no-distribution pattern, WSL itself counts as present. That case
  // then fails later in check_wsl_distro instead.
  const bool no_distribution = looks_like_wsl_no_distribution_output(listing_text);
  // 127 is what execute_command returns when the program cannot be found, so either command
  // failing this way means wsl.exe is missing.
  if (status.exit_code == 127 || listing.exit_code == 127) return missing(std::string(WSL_OUTDATED_MESSAGE), true);
  // An update hint in the status output always fails the check. In the listing it fails the check
  // only when the listing is not the no-distribution case.
  if (looks_like_wsl_update_required(status_text) || (looks_like_wsl_update_required(listing_text) && !no_distribution))
    return missing(std::string(WSL_KERNEL_MESSAGE), true);
  // Help text in the listing means the "-l -v" options were not understood.
  if (looks_like_wsl_help_text(listing_text)) return missing(std::string(WSL_OUTDATED_MESSAGE), true);
  // Any other non-zero listing exit fails without the update flag, so wsl_action suggests enabling
  // the WSL2 component instead.
  if (listing.exit_code != 0 && !no_distribution)
    return missing(tail(first_of({listing.stderr_text, listing.stdout_text, "WSL2 不可用"})), false);
  DuixRuntimeCheck check = runtime_check("wsl2", "WSL2 组件", RuntimeCheckStatus::ok, "WSL2 可用");
  check.details = details;
  return check;
}

// Runs "wsl.exe -l -v" again rather than reusing the output check_wsl2 already fetched.
DuixRuntimeCheck DuixRuntimeManager::check_wsl_distro(bool quick) const {
  const std::optional<std::int64_t> timeout =
      quick ? std::optional<std::int64_t>(QUICK_STATUS_COMMAND_TIMEOUT_SECONDS) : std::nullopt;
  const CommandResult listing = run({"wsl.exe", "-l", "-v"}, timeout);
  constexpr std::string_view key = "wsl_distro", label = "Tavirel-Duix 发行版";
  // A non-zero exit that check_wsl2 let through as "no distribution" ends up here as missing.
  if (listing.exit_code != 0) {
    DuixRuntimeCheck check = runtime_check(
        key, label, RuntimeCheckStatus::missing,
        tail(first_of({listing.stderr_text, listing.stdout_text, "无法列出 WSL 发行版"})));
    check.details["exit_code"] = listing.exit_code;
    return check;
  }
  // Case-insensitive substring match, so a longer name also matches: "Tavirel-Duix-old" contains
  // "tavirel-duix".
  if (!has(text::lower(normalize_wsl_output(listing.stdout_text)), text::lower(distro_name_))) {
    DuixRuntimeCheck check = runtime_check(key, label, RuntimeCheckStatus::missing, "未检测到 Tavirel-Duix 运行环境");
    check.details["distro_name"] = distro_name_;
    return check;
  }
  // A warning is not ok to is_ok, so status() still stops here and asks for the import.
  DuixRuntimeCheck check =
      wsl_distro_is_version2(listing.stdout_text, distro_name_)
          ? runtime_check(key, label, RuntimeCheckStatus::ok, "Tavirel-Duix 运行环境已导入")
          : runtime_check(key, label, RuntimeCheckStatus::warning, "检测到 Tavirel-Duix，但未确认运行在 WSL2");
  check.details["stdout"] = tail(listing.stdout_text);
  return check;
}

DuixRuntimeCheck DuixRuntimeManager::check_docker_engine() const {
  // Prints only the server version. The command fails when the daemon inside the distribution
  // cannot be reached.
  const CommandResult result = run_in_distro("docker version --format '{{.Server.Version}}'");
  constexpr std::string_view key = "docker_engine", label = "内置 Docker Engine";
  if (result.exit_code != 0) {
    DuixRuntimeCheck check = runtime_check(key, label, RuntimeCheckStatus::missing,
                                           tail(first_of({result.stderr_text, result.stdout_text, "Docker Engine 不可用"})));
    check.details["exit_code"] = result.exit_code;
    return check;
  }
  // Trimmed so a trailing newline does not end up in the message, e.g. "24.0.7\n" becomes
  // "24.0.7".
  const std::string version = text::trim(result.stdout_text);
  DuixRuntimeCheck check = runtime_check(key, label, RuntimeCheckStatus::ok, "Docker Engine 可用：" + version);
  check.details["version"] = version;
  return check;
}

DuixRuntimeCheck DuixRuntimeManager::check_wsl_gpu() const {
  // One CSV line per GPU. All lines are kept, trimmed, in details.gpu.
  const CommandResult result = run_in_distro("nvidia-smi --query-gpu=name,driver_version --format=csv,noheader");
  constexpr std::string_view key = "wsl_gpu", label = "WSL GPU 加速";
  if (result.exit_code != 0) {
    DuixRuntimeCheck check = runtime_check(key, label, RuntimeCheckStatus::missing, std::string(GPU_MISSING_MESSAGE));
    check.details["exit_code"] = result.exit_code;
    // The check message is fixed, so the actual command output is preserved here.
    check.details["raw_message"] =
        tail(first_of({result.stderr_text, result.stdout_text, "WSL 内无法访问 NVIDIA GPU"}));
    return check;
  }
  DuixRuntimeCheck check = runtime_check(key, label, RuntimeCheckStatus::ok, "WSL 内可访问 NVIDIA GPU");
  check.details["gpu"] = text::trim(result.stdout_text);
  return check;
}

DuixRuntimeCheck DuixRuntimeManager::check_duix_container() const {
  // The name is quoted: it reaches a root shell inside the distribution.
  const CommandResult result =
      run_in_distro("docker ps --filter name=" + shell_quote(container_name_) + " --format '{{.Status}}'");
  constexpr std::string_view key = "duix_container", label = "Duix 容器";
  if (result.exit_code != 0) {
    DuixRuntimeCheck check = runtime_check(key, label, RuntimeCheckStatus::missing,
                                           tail(first_of({result.stderr_text, result.stdout_text, "无法查询 Duix 容器"})));
    check.details["exit_code"] = result.exit_code;
    return check;
  }
  // docker ps without -a lists only running containers. An exit of 0 with empty output therefore
  // means no running match.
  const std::string status = text::trim(result.stdout_text);
  if (status.empty()) {
    DuixRuntimeCheck check = runtime_check(key, label, RuntimeCheckStatus::missing, "Duix 容器未运行");
    check.details["container_name"] = container_name_;
    return check;
  }
  DuixRuntimeCheck check = runtime_check(key, label, RuntimeCheckStatus::ok, "Duix 容器正在运行");
  check.details["status"] = status;
  return check;
}

DuixRuntimeCheck DuixRuntimeManager::check_duix_api(std::string_view label,
                                                    std::optional<std::int64_t> timeout_seconds) const {
  const std::string url = without_trailing_slashes(settings_->duix_service_url) + "/easy/query?" +
                          http::form_encode({{"code", "duix-runtime-status-check"}});
  // Both an absent value and 0 fall back to duix_request_timeout_seconds. quick_status passes 3.
  const std::int64_t timeout =
      timeout_seconds && *timeout_seconds != 0 ? *timeout_seconds : settings_->duix_request_timeout_seconds;
  std::string body;
  try {
    body = http_client_->get_text(url, timeout);
  } catch (const DuixRuntimeNetworkError& e) {
    DuixRuntimeCheck check = runtime_check("duix_api", label, RuntimeCheckStatus::missing,
                                           std::string("Duix API 未就绪：") + e.what());
    check.details["url"] = url;
    return check;
  }
  // Only spaces are removed, so "code": 10000 and "code":10000 both match, but a tab or newline
  // after the colon does not.
  std::string compact = body;
  std::erase(compact, ' ');
  // The body must contain either code value; anything else is a warning.
  if (!has(compact, "\"code\":10000") && !has(compact, "\"code\":10004")) {
    DuixRuntimeCheck check =
        runtime_check("duix_api", label, RuntimeCheckStatus::warning, "Duix API 有响应，但返回内容不符合预期");
    check.details["url"] = url;
    check.details["response"] = tail(body);
    return check;
  }
  DuixRuntimeCheck check = runtime_check("duix_api", label, RuntimeCheckStatus::ok, "Duix API 已就绪");
  check.details["url"] = url;
  return check;
}

namespace {

// Emits one record per label from remaining_check_labels, starting at index skip, all with the
// same status and message.
std::vector<DuixRuntimeCheck> fillers(std::size_t skip, RuntimeCheckStatus status, std::string_view message) {
  std::vector<DuixRuntimeCheck> out;
  const auto labels = remaining_check_labels();
  for (std::size_t i = skip; i < labels.size(); ++i)
    out.push_back(runtime_check(labels[i].first, labels[i].second, status, std::string(message)));
  return out;
}

}  // namespace

// Used when the platform is unsupported; no check has been run.
std::vector<DuixRuntimeCheck> DuixRuntimeManager::unknown_remaining_checks() const {
  return fillers(0, RuntimeCheckStatus::unknown, "当前平台不支持，未执行检测");
}

// Starts from the first remaining label because nothing after WSL2 was run.
std::vector<DuixRuntimeCheck> DuixRuntimeManager::missing_after_wsl() const {
  return fillers(0, RuntimeCheckStatus::missing, "WSL2 不可用，未执行后续检测");
}

// Skips the first remaining label.
std::vector<DuixRuntimeCheck> DuixRuntimeManager::missing_after_distro() const {
  return fillers(1, RuntimeCheckStatus::missing, "Tavirel-Duix 发行版不可用，未执行后续检测");
}

}  // namespace tavirel_api

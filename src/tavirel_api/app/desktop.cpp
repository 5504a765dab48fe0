/*
 * Runs two Windows desktop operations through the process runner, each with a ten-minute timeout.
 * One relaunches the desktop program with elevation, built as a PowerShell Start-Process command
 * from the TAVIREL_DESKTOP_EXE and TAVIREL_DESKTOP_PID environment values. The other restarts the
 * system through shutdown.exe. Each returns a DesktopOutcome whose response says what happened; a
 * program that exits non-zero puts its trimmed error text in failure instead.
 */
#include "tavirel_api/app/desktop.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tavirel_api/core/powershell.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

// The user may take a while to answer the elevation prompt; the wait is long but not endless.
constexpr std::chrono::minutes DESKTOP_COMMAND_TIMEOUT{10};

std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? text::trim(v) : std::string();
}

// An empty string counts as not all digits, so an unset or blank TAVIREL_DESKTOP_PID adds no
// takeover flag.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

ProcessResult run(const ProcessRunner& runner, const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.timeout = DESKTOP_COMMAND_TIMEOUT;
  return run_with(runner, argv, options);
}

// stderr is preferred, and stdout is used only when stderr is empty. A detail that trims to
// nothing gives the fallback message.
std::string failure_detail(const ProcessResult& result, const char* fallback) {
  std::string detail;
  if (!result.stderr_text.empty()) detail = result.stderr_text;
  else if (!result.stdout_text.empty()) detail = result.stdout_text;
  detail = text::trim(detail);
  return detail.empty() ? fallback : detail;
}

// Windows path form: separators as backslashes.
std::string windows_path(std::string path) {
  for (auto& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace

DesktopOutcome<DesktopElevationRelaunchResponse> request_admin_desktop_duix_repair(const Settings& settings,
                                                                                   const ProcessRunner& runner) {
  const std::string exe = env_trimmed("TAVIREL_DESKTOP_EXE");
  const std::string pid = env_trimmed("TAVIREL_DESKTOP_PID");
  DesktopOutcome<DesktopElevationRelaunchResponse> outcome;
  DesktopElevationRelaunchResponse& out = outcome.response;
  // Every early return answers "not attempted, needs the desktop program"; only a successful
  // launch changes both fields.
  out.attempted = false;
  out.requires_desktop = true;
  if (settings.platform != "windows") {
    out.message = "当前平台不支持自动请求管理员权限，请手动以管理员身份运行 Tavirel。";
    return outcome;
  }
  if (exe.empty()) {
    out.message = "当前不是由 Tavirel 桌面程序启动，无法自动请求管理员权限。";
    return outcome;
  }
  std::error_code ec;
  // The error_code form returns false instead of throwing when the path can't be examined, so that
  // case gets the same not-found message.
  if (!std::filesystem::exists(exe, ec)) {
    out.message = "未找到 Tavirel.exe，无法自动请求管理员权限。";
    return outcome;
  }
  std::vector<std::string> launch_args = {"--duix-admin-repair"};
  // Only a process id goes on the elevated command line; anything else is left out.
  if (all_digits(pid)) launch_args.push_back("--takeover-pid=" + pid);
  // Both the path and the arguments go through the PowerShell quoting helpers; with pid 4321 the
  // list holds --duix-admin-repair and --takeover-pid=4321. ErrorActionPreference Stop makes a
  // failed Start-Process end the command with an error, which shows in the exit code checked
  // below.
  const std::string command = "$ErrorActionPreference = 'Stop'; Start-Process -FilePath " +
                              powershell_single_quote(windows_path(exe)) + " -ArgumentList @(" +
                              powershell_array_literal(launch_args) + ") -Verb RunAs";
  ProcessResult result =
      run(runner, {"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", command});
  if (result.exit_code != 0) {
    outcome.failure = failure_detail(result, "请求管理员权限启动 Tavirel 失败，请确认 Windows 授权弹窗后重试。");
    return outcome;
  }
  out.attempted = true;
  out.requires_desktop = false;
  out.message = "已请求管理员权限启动 Tavirel，授权后会自动接管并继续准备数字人引擎。";
  return outcome;
}

DesktopOutcome<DesktopRestartWindowsResponse> request_windows_restart(const Settings& settings,
                                                                      const ProcessRunner& runner) {
  DesktopOutcome<DesktopRestartWindowsResponse> outcome;
  DesktopRestartWindowsResponse& out = outcome.response;
  out.attempted = false;
  if (settings.platform != "windows") {
    out.message = "当前平台不支持自动重启，请手动重启系统。";
    return outcome;
  }
  // /t 5 delays the restart by five seconds; exit code zero only means shutdown.exe accepted the
  // request.
  ProcessResult result = run(runner, {"shutdown.exe", "/r", "/t", "5"});
  if (result.exit_code != 0) {
    outcome.failure = failure_detail(result, "请求重启 Windows 失败，请稍后手动重启系统。");
    return outcome;
  }
  out.attempted = true;
  out.message = "Windows 即将重启，请保存其它应用中的工作。";
  return outcome;
}

}  // namespace tavirel_api

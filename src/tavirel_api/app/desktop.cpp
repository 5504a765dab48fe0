#include "tavirel_api/app/desktop.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

// The user may take a while to answer the elevation prompt; the wait is long but not endless.
constexpr std::chrono::minutes DESKTOP_COMMAND_TIMEOUT{10};

std::string env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? text::trim(v) : std::string();
}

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

std::string powershell_single_quote(const std::string& value) {
  // PowerShell ends a single-quoted string at ' and also at the typographic quotes U+2018 to U+201B;
  // doubling each keeps it literal.
  static const char* QUOTES[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  for (std::size_t i = 0; i < value.size();) {
    bool matched = false;
    for (const char* q : QUOTES) {
      std::string_view qv(q);
      if (value.compare(i, qv.size(), qv) == 0) {
        out.append(qv).append(qv);
        i += qv.size();
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(value[i++]);
  }
  out += "'";
  return out;
}

std::string powershell_array_literal(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += powershell_single_quote(values[i]);
  }
  return out;
}

DesktopOutcome<DesktopElevationRelaunchResponse> request_admin_desktop_duix_repair(const Settings& settings,
                                                                                   const ProcessRunner& runner) {
  const std::string exe = env_trimmed("TAVIREL_DESKTOP_EXE");
  const std::string pid = env_trimmed("TAVIREL_DESKTOP_PID");
  DesktopOutcome<DesktopElevationRelaunchResponse> outcome;
  DesktopElevationRelaunchResponse& out = outcome.response;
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
  if (!std::filesystem::exists(exe, ec)) {
    out.message = "未找到 Tavirel.exe，无法自动请求管理员权限。";
    return outcome;
  }
  std::vector<std::string> launch_args = {"--duix-admin-repair"};
  // Only a process id goes on the elevated command line; anything else is left out.
  if (all_digits(pid)) launch_args.push_back("--takeover-pid=" + pid);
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

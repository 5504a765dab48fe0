// Host preparation: the package's prepare-host.ps1 run as the server's user or through a Windows
// elevation prompt, its JSON answer, and the state that may carry the restart marker.
#include "tavirel_api/avatar_runtime/command_text.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

using namespace provisioning;
namespace fs = std::filesystem;

namespace {

// Builds a result for a run that did not happen or gave no answer: only the exit code and message
// are set, and every flag keeps the default of DuixRuntimeHostPreparationResult.
DuixRuntimeHostPreparationResult not_run(int exit_code, std::string message) {
  DuixRuntimeHostPreparationResult result;
  result.exit_code = exit_code;
  result.message = std::move(message);
  return result;
}

// A missing key reads as false, so the script may leave out any flag it does not raise.
bool truth_of(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && json_truthy(*it);
}

// UTF-8, strictly, with a leading byte-order mark skipped (PowerShell writes one).
std::string read_utf8_skipping_bom(const fs::path& path) {
  // The whole file is validated first; the three-byte mark is itself valid UTF-8, so a file that
  // starts with one passes the check and only then loses the mark.
  std::string bytes = read_file(path);
  if (!text::is_valid_utf8(bytes)) throw std::runtime_error("Not valid UTF-8: " + path.string());
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return bytes;
}

// The flags of the answer; `elevation_fallback` is what requires_elevation is without the key.
DuixRuntimeHostPreparationResult result_from_answer(const Json& answer, const CommandResult& run, bool elevation_fallback,
                                                    const std::string& message_fallback) {
  DuixRuntimeHostPreparationResult result;
  // Without a ready key the exit code decides, and zero means ready.
  result.ready = answer.contains("ready") ? json_truthy(answer["ready"]) : run.exit_code == 0;
  result.requires_elevation =
      answer.contains("requires_elevation") ? json_truthy(answer["requires_elevation"]) : elevation_fallback;
  result.requires_reboot = truth_of(answer, "requires_reboot");
  result.requires_wsl_update = truth_of(answer, "requires_wsl_update");
  result.offline_installer_available = truth_of(answer, "offline_installer_available");
  // A null or absent path leaves the optional empty, which write_prepare_host_state then stores as
  // JSON null.
  if (auto path = answer.find("offline_installer_path"); path != answer.end() && !path->is_null())
    result.offline_installer_path = json_text(*path);
  result.exit_code = run.exit_code;
  // A message that the script sent but json_truthy rejects is replaced by the caller's fallback
  // text.
  if (auto message = answer.find("message"); message != answer.end() && json_truthy(*message))
    result.message = json_text(*message);
  else
    result.message = message_fallback;
  return result;
}

}  // namespace

// Runs the script synchronously and records its outcome in the state file. On other platforms it
// returns exit code 0, and on a missing script it returns 127; in both cases the state is left
// untouched.
DuixRuntimeHostPreparationResult DuixRuntimeProvisioner::prepare_host() {
  const fs::path script = runtime_root_ / "scripts" / "prepare-host.ps1";
  if (settings_->platform != "windows")
    return not_run(0, "当前平台为 " + settings_->platform + "，无需执行 Windows 宿主机准备。");
  if (!regular_file_exists(script)) return not_run(127, "Duix host preparation script is missing: " + script.string());
  const DuixRuntimeProvisionPlan plan = build_install_plan();
  // The state is written before the script starts, so a status reader sees the host check at 8
  // percent while PowerShell runs.
  write_progress_state(plan, {.stage = "host_check",
                              .percent = 8,
                              .message = "正在检查系统运行环境",
                              .last_action = "prepare-host-progress"});
  // An installer the plan does not have is passed as an empty argument, so each option is always
  // followed by a value.
  const CommandResult run_result =
      run({"powershell.exe", "-ExecutionPolicy", "Bypass", "-File", script.string(), "-WslInstaller",
           plan.wsl_installer.value_or(""), "-WslKernelInstaller", plan.wsl_kernel_installer.value_or("")},
          true, settings_->duix_runtime_command_timeout_seconds);
  const Json answer = try_parse_json_object(run_result.stdout_text);
  // The fallback message prefers stderr, then stdout, then a fixed sentence; tail keeps only its
  // end, up to 800.
  const std::string& source = !run_result.stderr_text.empty()   ? run_result.stderr_text
                              : !run_result.stdout_text.empty() ? run_result.stdout_text
                                                                : std::string("Duix host preparation finished.");
  DuixRuntimeHostPreparationResult result =
      result_from_answer(answer, run_result, run_result.exit_code == 10, tail(source, 800));
  result.stdout_text = run_result.stdout_text;
  result.stderr_text = run_result.stderr_text;
  // The state is written for every outcome of the run, failed ones included.
  write_prepare_host_state(result);
  return result;
}

// Runs the same script in a second PowerShell, started through Start-Process -Verb RunAs so that
// Windows shows its elevation prompt, and waits for that process to end.
DuixRuntimeHostPreparationResult DuixRuntimeProvisioner::request_elevated_prepare_host() {
  const fs::path script = runtime_root_ / "scripts" / "prepare-host.ps1";
  if (settings_->platform != "windows")
    return not_run(0, "当前平台为 " + settings_->platform + "，无需请求 Windows 管理员权限。");
  if (!regular_file_exists(script)) return not_run(127, "Duix host preparation script is missing: " + script.string());
  const DuixRuntimeProvisionPlan plan = build_install_plan();
  const fs::path result_file = state_dir() / "prepare-host-elevated-result.json";
  const fs::path error_file = state_dir() / "prepare-host-elevated-error.txt";
  ensure_state_dirs();
  // Files left by an earlier request are removed so that only this run's answer or exit note can
  // be read below. Removing a file that does not exist just returns false.
  fs::remove(result_file);
  fs::remove(error_file);
  // Start-Process joins its arguments with blanks and no quoting: each one goes in double quotes
  // so that a path with a blank (a user folder such as "C:\Users\Ann Lee") stays one argument.
  std::vector<std::string> elevated;
  for (const std::string& arg :
       {std::string("-NoProfile"), std::string("-ExecutionPolicy"), std::string("Bypass"), std::string("-File"),
        script.string(), std::string("-WslInstaller"), plan.wsl_installer.value_or(""),
        std::string("-WslKernelInstaller"), plan.wsl_kernel_installer.value_or(""), std::string("-OutputPath"),
        result_file.string()})
    elevated.push_back("\"" + arg + "\"");
  // The wrapper waits for the elevated process, writes its exit code as exit_code=N into the error
  // file and exits with the same code. With ErrorActionPreference set to Stop, a failing
  // Start-Process ends the wrapper before that file is written.
  const std::string wrapper =
      "$ErrorActionPreference = 'Stop'; $process = Start-Process -FilePath 'powershell.exe' -ArgumentList @(" +
      powershell_array_literal(elevated) + ") -Verb RunAs -Wait -PassThru; Set-Content -LiteralPath " +
      powershell_single_quote(error_file.string()) +
      " -Value ('exit_code=' + $process.ExitCode) -Encoding UTF8; exit $process.ExitCode";
  // Unlike prepare_host, this call passes no timeout argument.
  const CommandResult run_result =
      run({"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", wrapper}, true);
  // The elevated script reports through its -OutputPath file, not through this wrapper's output.
  const std::string output = regular_file_exists(result_file) ? read_utf8_skipping_bom(result_file) : std::string();
  const Json answer = try_parse_json_object(output);
  // The file's text stands as stdout when there is any; otherwise the wrapper's own output is
  // used.
  const std::string& chosen_stdout = output.empty() ? run_result.stdout_text : output;

  DuixRuntimeHostPreparationResult result;
  // With no JSON answer, the detail is the wrapper's stderr, then its stdout, then the exit_code=N
  // note. When all of these are empty, a fixed message asks the user to confirm the elevation
  // prompt.
  if (answer.empty()) {
    std::string detail =
        text::trim(!run_result.stderr_text.empty() ? run_result.stderr_text : run_result.stdout_text);
    if (detail.empty() && regular_file_exists(error_file)) detail = text::trim(read_utf8_skipping_bom(error_file));
    result = not_run(run_result.exit_code,
                     detail.empty() ? "请求管理员权限准备数字人引擎后未收到结果，请确认 Windows 授权弹窗已点击“是”。" : detail);
  } else {
    // Here elevation is reported only when the script itself says so; the exit code is not used as
    // a fallback.
    result = result_from_answer(answer, run_result, false, "已请求管理员权限准备数字人引擎，请在 Windows 弹窗中确认。");
  }
  result.stdout_text = chosen_stdout;
  result.stderr_text = run_result.stderr_text;
  write_prepare_host_state(result);
  return result;
}

// Merges the result's flags into the stored details, keeps the install flags of the current state
// and chooses the stage. A reboot or WSL update gives needs_restart at 20 percent; otherwise the
// stage is host_ready or host_check at 12 percent. For example, ready with no restart needed gives
// host_ready at 12.
void DuixRuntimeProvisioner::write_prepare_host_state(const DuixRuntimeHostPreparationResult& result) {
  // The lock covers the whole read, merge and write; write_state_locked is used because
  // write_state takes this same lock.
  std::lock_guard lock(state_mutex_);
  const DuixRuntimeProvisionPlan plan = build_install_plan();
  const auto current = state();
  Json details = current ? current->details : Json::object();
  details["runtime_fingerprint"] = runtime_fingerprint(plan);
  details["ready"] = result.ready;
  details["requires_elevation"] = result.requires_elevation;
  details["requires_reboot"] = result.requires_reboot;
  details["requires_wsl_update"] = result.requires_wsl_update;
  details["offline_installer_available"] = result.offline_installer_available;
  details["offline_installer_path"] = result.offline_installer_path ? Json(*result.offline_installer_path) : Json(nullptr);
  details["exit_code"] = result.exit_code;
  details["message"] = result.message;
  DuixRuntimeProvisionState next = new_state(plan, "prepare-host");
  if (current) {
    next.installed = current->installed;
    next.distro_installed = current->distro_installed;
    next.image_loaded = current->image_loaded;
    next.container_running = current->container_running;
  }
  const bool needs_restart = result.requires_reboot || result.requires_wsl_update;
  next.progress_stage = needs_restart ? "needs_restart" : result.ready ? "host_ready" : "host_check";
  next.progress_percent = needs_restart ? 20 : 12;
  next.progress_message = result.message;
  next.details = std::move(details);
  write_state_locked(next);
}

}  // namespace tavirel_api

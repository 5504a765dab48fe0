// The private WSL2 distribution: reuse or import, its two recoveries (a user-scoped install
// location, the packaged kernel update) and the state that asks for a WSL update.
#include "tavirel_api/avatar_runtime/command_text.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

using namespace provisioning;
namespace fs = std::filesystem;

namespace {

// Shown as the state message when write_wsl_kernel_update_required_state gets no message or an
// empty one.
const std::string DEFAULT_WSL_UPDATE_MESSAGE =
    "WSL2 Linux 内核组件缺失，需要使用 Tavirel 内置修复包处理后继续准备数字人引擎。";
// Used both as the stage message and as the thrown error text, so the stored state and the caller
// see the same words.
const std::string KERNEL_REPAIRED_NEEDS_RESTART = "WSL2 Linux 内核组件已修复，需要重启 Windows 后继续准备数字人引擎。";

// The argument list for importing the tar as a WSL version 2 distribution under the given name at
// root; import_distro_from_plan reuses it for each retry with a different root.
std::vector<std::string> import_command(const std::string& name, const fs::path& root, const fs::path& tar) {
  return {"wsl.exe", "--import", name, root.string(), tar.string(), "--version", "2"};
}

// Joins both streams with a newline so the pattern checks below see text from either.
std::string output_of(const CommandResult& result) { return result.stdout_text + "\n" + result.stderr_text; }

}  // namespace

// A failed listing counts as not imported, which sends ensure_distro_imported down the import path
// instead of treating the distribution as present.
bool DuixRuntimeProvisioner::distro_is_imported_as_wsl2(const std::string& distro_name) {
  const CommandResult listing = run({"wsl.exe", "-l", "-v"}, true);
  if (listing.exit_code != 0) return false;
  return wsl_distro_is_version2(listing.stdout_text, distro_name);
}

// Starts the distribution as root and runs a no-op shell; callers read its result only for the
// missing-disk signature.
CommandResult DuixRuntimeProvisioner::probe_distro_startup(const std::string& distro_name) {
  return run({"wsl.exe", "-d", distro_name, "-u", "root", "--", "bash", "-lc", "true"}, true);
}

// Three checks in order: no WSL2 registration means a fresh import, a registration whose disk is
// gone is replaced, and a stored fingerprint that differs from the plan's is replaced. The import
// is skipped only when all three pass. The probe comes before the fingerprint check, so a broken
// registration is rebuilt even when the fingerprint matches.
void DuixRuntimeProvisioner::ensure_distro_imported(const DuixRuntimeProvisionPlan& plan,
                                                    const StoredProvisionState& stored) {
  const std::string& name = plan.distro_name;
  if (!distro_is_imported_as_wsl2(name)) {
    import_distro_from_plan(plan);
    return;
  }
  const CommandResult probe = probe_distro_startup(name);
  if (is_missing_wsl_disk_error(probe)) {
    reimport_orphaned_distro(plan);
    return;
  }
  if (!runtime_fingerprint_matches(plan, stored)) {
    reimport_mismatched_distro(plan, stored);
    return;
  }
  append_runtime_log("Tavirel-Duix distro already exists as WSL2, skipping import: " + name);
}

// Terminating and then unregistering frees the name before the new import; both results are
// ignored, so a distribution that is already stopped or unregistered does not block the reimport.
void DuixRuntimeProvisioner::reimport_orphaned_distro(const DuixRuntimeProvisionPlan& plan) {
  append_runtime_log("Detected orphaned WSL distro with missing ext4.vhdx; unregistering and reimporting: " +
                     plan.distro_name);
  run({"wsl.exe", "--terminate", plan.distro_name}, true);
  run({"wsl.exe", "--unregister", plan.distro_name}, true);
  import_distro_from_plan(plan);
}

void DuixRuntimeProvisioner::reimport_mismatched_distro(const DuixRuntimeProvisionPlan& plan,
                                                        const StoredProvisionState& stored) {
  // Stays null when there is no stored state, when its details are not an object, or when they
  // lack a fingerprint; it is used only in the log line.
  Json existing = nullptr;
  if (stored && stored->details.is_object()) {
    auto found = stored->details.find("runtime_fingerprint");
    if (found != stored->details.end()) existing = *found;
  }
  append_runtime_log(
      "Detected existing Tavirel-Duix distro without a matching runtime fingerprint; unregistering and reimporting: " +
      plan.distro_name + " existing=" + python_repr(existing) + " expected=" + python_repr(runtime_fingerprint(plan)));
  run({"wsl.exe", "--terminate", plan.distro_name}, true);
  run({"wsl.exe", "--unregister", plan.distro_name}, true);
  import_distro_from_plan(plan);
}

// Extracts the package when needed, then tries the plan's install root. Failure output is checked
// against two recoveries in turn: an occupied install location leads to one retry under a
// user-scoped root, and a kernel-update signature leads to the packaged kernel installer and one
// more import. Any other failure throws with the trimmed stderr, else stdout, else "no output".
CommandResult DuixRuntimeProvisioner::import_distro_from_plan(const DuixRuntimeProvisionPlan& plan) {
  const std::string& name = plan.distro_name;
  const fs::path tar = materialize_archive(plan.distro_archive, plan.distro_tar, plan.extractor_exe);
  const fs::path install_root = plan.install_root;
  fs::create_directories(install_root.parent_path());
  CommandResult result = run(import_command(name, install_root, tar), true);
  if (result.exit_code == 0) return result;
  std::string output = output_of(result);

  if (looks_like_wsl_install_location_exists(output)) {
    const fs::path scoped = user_scoped_wsl_install_root(state_dir(), name);
    append_runtime_log("WSL import location is already in use; retrying with user-scoped root: " + scoped.string());
    fs::create_directories(scoped.parent_path());
    result = run(import_command(name, scoped, tar), true);
    if (result.exit_code == 0) return result;
    // The retry's output replaces the first, so the kernel check below judges the latest attempt.
    output = output_of(result);
  }

  if (looks_like_wsl_kernel_update_required(output)) {
    // This path only supplies the file name in the error message;
    // install_wsl_kernel_update_from_plan reads the plan's installer again itself.
    const fs::path installer = plan.wsl_kernel_installer ? fs::path(*plan.wsl_kernel_installer)
                                                         : fs::path("installers/wsl/wsl_update_x64.msi");
    // False when the installer file is missing or the installer failed; exit 3010 does not return
    // here but throws from inside with the restart message.
    if (install_wsl_kernel_update_from_plan(plan)) {
      result = run(import_command(name, install_root, tar), true);
      if (result.exit_code == 0) return result;
      // The needs-update state is stored only when the import still reports the kernel problem
      // after a successful update; the error below is thrown in either case.
      if (looks_like_wsl_kernel_update_required(output_of(result))) write_wsl_kernel_update_required_state(plan);
    }
    throw DuixRuntimeProvisioningError(
        "WSL2 Linux 内核组件缺失，无法导入 Tavirel-Duix。请点击“准备宿主机”或“安装 Runtime”，Tavirel 会使用内置 " +
        installer.filename().string() + " 修复后继续安装。");
  }

  std::string detail = text::trim(result.stderr_text);
  if (detail.empty()) detail = text::trim(result.stdout_text);
  if (detail.empty()) detail = "no output";
  throw DuixRuntimeProvisioningError("Duix Runtime command failed: " + detail);
}

bool DuixRuntimeProvisioner::install_wsl_kernel_update_from_plan(const DuixRuntimeProvisionPlan& plan) {
  // With no installer in the plan the path is ".", which the regular-file check rejects, so that
  // case logs and returns false.
  const fs::path installer = plan.wsl_kernel_installer ? fs::path(*plan.wsl_kernel_installer) : fs::path(".");
  if (!regular_file_exists(installer)) {
    append_runtime_log("WSL2 kernel update skipped; packaged installer is missing: " + installer.string());
    return false;
  }
  // Progress is recorded first so the state shows the repair while the quiet install runs, which
  // is bounded by the command timeout.
  write_progress_state(plan, {.stage = "repair_wsl_kernel",
                              .percent = 28,
                              .message = "正在修复 WSL2 Linux 内核组件",
                              .last_action = "install-progress",
                              .details = Json{{"requires_wsl_update", true}}});
  // Runs quietly with no restart: exit 0 means installed, and 3010 is the standard Windows
  // Installer code for success that needs a reboot.
  const CommandResult result = run({"msiexec.exe", "/i", installer.string(), "/qn", "/norestart"}, true,
                                   settings_->duix_runtime_command_timeout_seconds);
  if (result.exit_code == 0) return true;
  if (result.exit_code == 3010) {
    write_progress_state(plan, {.stage = "needs_restart",
                                .percent = 30,
                                .message = KERNEL_REPAIRED_NEEDS_RESTART,
                                .last_action = "install-needs-restart",
                                .details = Json{{"requires_wsl_update", true}, {"requires_reboot", true}}});
    // Throwing instead of returning false keeps import_distro_from_plan from retrying the import
    // before Windows restarts.
    throw DuixRuntimeProvisioningError(KERNEL_REPAIRED_NEEDS_RESTART);
  }
  std::string detail = text::trim(result.stderr_text);
  if (detail.empty()) detail = text::trim(result.stdout_text);
  if (detail.empty()) detail = "exit_code=" + std::to_string(result.exit_code);
  append_runtime_log("WSL2 kernel update installer failed: " + detail);
  return false;
}

void DuixRuntimeProvisioner::write_wsl_kernel_update_required_state(const DuixRuntimeProvisionPlan& plan,
                                                                    const std::optional<std::string>& message) {
  // The read of the current state and the write below both happen under this lock, so no other
  // state write lands between them; hence write_state_locked.
  std::lock_guard lock(state_mutex_);
  const auto current = state();
  const std::string text = message && !message->empty() ? *message : DEFAULT_WSL_UPDATE_MESSAGE;
  // Existing details are kept and only the update keys are overwritten; the four install flags are
  // carried over the same way, so the stored state keeps progress already made.
  Json details = current ? current->details : Json::object();
  details["runtime_fingerprint"] = runtime_fingerprint(plan);
  details["requires_wsl_update"] = true;
  // True only when the plan names an installer and that path is a regular file.
  details["offline_installer_available"] = plan.wsl_kernel_installer && regular_file_exists(*plan.wsl_kernel_installer);
  details["offline_installer_path"] = plan.wsl_kernel_installer ? Json(*plan.wsl_kernel_installer) : Json(nullptr);
  details["message"] = text;
  DuixRuntimeProvisionState next = new_state(plan, "install-needs-wsl-update");
  if (current) {
    next.installed = current->installed;
    next.distro_installed = current->distro_installed;
    next.image_loaded = current->image_loaded;
    next.container_running = current->container_running;
  }
  next.progress_stage = "needs_wsl_update";
  next.progress_percent = 28;
  next.progress_message = text;
  next.details = std::move(details);
  write_state_locked(next);
}

// A standalone import step that, unlike ensure_distro_imported, neither compares fingerprints nor
// tries the recoveries. It returns nullopt after an orphan reimport, a built exit-0 result when
// the distribution is already there, and otherwise the import command's own result.
std::optional<CommandResult> DuixRuntimeProvisioner::import_distro(const std::optional<fs::path>& archive) {
  const DuixRuntimeProvisionPlan plan = build_install_plan();
  const std::string& name = plan.distro_name;
  if (distro_is_imported_as_wsl2(name)) {
    if (is_missing_wsl_disk_error(probe_distro_startup(name))) {
      reimport_orphaned_distro(plan);
      return std::nullopt;
    }
    append_runtime_log("Tavirel-Duix distro already exists as WSL2, skipping import: " + name);
    return CommandResult{0, "Tavirel-Duix distro already exists as WSL2.\n", ""};
  }
  // A non-empty caller archive is made absolute against the current directory; otherwise the
  // plan's archive is used.
  const fs::path source = archive && !archive->empty() ? fs::absolute(*archive) : fs::path(plan.distro_archive);
  const fs::path tar = materialize_archive(source, plan.distro_tar, plan.extractor_exe);
  const fs::path install_root = plan.install_root;
  fs::create_directories(install_root.parent_path());
  return run(import_command(name, install_root, tar));
}

}  // namespace tavirel_api

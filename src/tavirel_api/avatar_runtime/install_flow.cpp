// The install flow: from the offline package to a running engine, one progress state per stage,
// and the failure state that keeps a more telling stop in place.
#include "tavirel_api/avatar_runtime/command_text.hpp"
#include "tavirel_api/avatar_runtime/engine_commands.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/core/record.hpp"

namespace tavirel_api {

using namespace provisioning;

// Holds operation_mutex_ for the whole install, so a second install() waits for the first to
// finish. install_unlocked is the body for callers that already hold the lock.
DuixRuntimeStatusResponse DuixRuntimeProvisioner::install() {
  std::lock_guard operation(operation_mutex_);
  return install_unlocked();
}

DuixRuntimeStatusResponse DuixRuntimeProvisioner::install_unlocked() {
  const DuixRuntimeProvisionPlan plan = build_install_plan();
  // A plan with missing files throws here, before the try block, so that error leaves the state
  // file untouched.
  ensure_plan_ready(plan);
  // Reuse of the distribution and the image is judged against the state as this install found
  // it: its own progress writes store the new package's fingerprint.
  const StoredProvisionState stored = state();
  // Each stage writes a progress state. A flag is only ever raised, and a flag that is not given
  // keeps its stored value. For example, stage("start_service", 88, ..., true, true) marks the
  // distribution and image as present and leaves container_running as it was.
  const auto stage = [&](const char* key, int percent, const char* message, bool distro = false, bool image = false,
                         bool container = false) {
    ProgressUpdate update{.stage = key, .percent = percent, .message = message, .last_action = "install-progress"};
    if (distro) update.distro_installed = true;
    if (image) update.image_loaded = true;
    if (container) update.container_running = true;
    write_progress_state(plan, update);
  };
  try {
    stage("host_check", 8, "正在检查系统运行环境");
    const DuixRuntimeHostPreparationResult host = prepare_host();
    bool host_ready_override = false;
    // Elevation is not needed when the runtime manager already reports the wsl2 check as ok; in
    // that case the flow goes on even if the host is not ready.
    if (host.requires_elevation) {
      const DuixRuntimeStatusResponse status = runtime_manager_->status();
      for (const auto& check : status.checks)
        if (check.key == "wsl2" && check.status == RuntimeCheckStatus::ok) {
          host_ready_override = true;
          break;
        }
      if (!host_ready_override)
        throw DuixRuntimeProvisioningError(
            "数字人引擎首次准备需要管理员权限。请以管理员身份运行 Tavirel，或先完成 WSL2 和虚拟机平台组件启用后再打开 "
            "Tavirel。");
    }
    // The needs_restart state written here survives the catch below, because
    // write_install_failure_state returns early on that stage.
    if (host.requires_reboot) {
      write_progress_state(plan, {.stage = "needs_restart",
                                  .percent = 20,
                                  .message = host.message,
                                  .last_action = "install-needs-restart"});
      throw DuixRuntimeProvisioningError(host.message);
    }
    if (!host.ready && !host_ready_override) throw DuixRuntimeProvisioningError(host.message);
    ensure_state_dirs();

    // The distribution is marked as installed only from the next stage on, after
    // ensure_distro_imported has returned.
    stage("import_distro", 25, "正在导入数字人引擎");
    ensure_distro_imported(plan, stored);
    stage("gpu_check", 40, "正在验证显卡加速环境", true);
    ensure_wsl_gpu_available(plan.distro_name);
    stage("start_docker", 52, "正在加载本地渲染服务", true);
    start_docker(plan.distro_name);
    stage("prepare_image", 62, "正在准备数字人引擎资源", true);
    ensure_image_loaded(plan, stored);
    // Any container with the same name is removed before the new one is launched.
    stage("start_service", 88, "正在启动数字人引擎", true, true);
    remove_container(plan.distro_name, plan.container_name, false);
    launch_container_process(plan.distro_name, plan.container_name, plan.image_reference);
    stage("verify_runtime", 95, "正在验证数字人引擎是否可用", true, true, true);
    const DuixRuntimeStatusResponse status = wait_for_ready_status();

    // The final state is written in both outcomes. When the service is not ready, the failed stage
    // with last_action install makes the catch below keep this state, status and diagnostic
    // included, instead of writing a plain failure state.
    DuixRuntimeProvisionState final_state = new_state(plan, "install");
    final_state.ready = final_state.installed = final_state.container_running = status.ready;
    final_state.distro_installed = final_state.image_loaded = true;
    final_state.progress_stage = status.ready ? "ready" : "failed";
    final_state.progress_percent = status.ready ? 100 : 95;
    final_state.progress_message = status.ready ? "数字人引擎已就绪" : "数字人引擎安装流程已完成，但服务未就绪";
    final_state.details = Json{{"runtime_fingerprint", runtime_fingerprint(plan)},
                               {"plan", {{"manifest_path", plan.manifest_path}, {"runtime_root", plan.runtime_root}}},
                               {"status", rec::to_json(status)},
                               {"diagnostic", runtime_diagnostic(status, "install")}};
    write_state(final_state);
    if (status.ready) return status;
    throw DuixRuntimeProvisioningError(
        format_runtime_not_ready_error("数字人引擎安装流程已完成，但服务未就绪", status, "install"));
  } catch (const DuixRuntimeProvisioningError& error) {
    write_install_failure_state(plan, error);
    throw;
  }
}

// Records a thrown install error unless a more telling state is already stored: a restart or WSL
// update marker, or the install's own final failed state. A message that looks like a WSL kernel
// update requirement is written as that state instead.
void DuixRuntimeProvisioner::write_install_failure_state(const DuixRuntimeProvisionPlan& plan,
                                                         const DuixRuntimeProvisioningError& error) {
  std::lock_guard lock(state_mutex_);
  const auto current = state();
  const std::string message = error.what();
  if (current && (current->progress_stage == "needs_wsl_update" || current->progress_stage == "needs_restart")) return;
  if (current && current->last_action == "install" && current->progress_stage == "failed") return;
  if (looks_like_wsl_kernel_update_required(message)) {
    write_wsl_kernel_update_required_state(plan, message);
    return;
  }
  DuixRuntimeProvisionState next = new_state(plan, "install-failed");
  Json details = current ? current->details : Json::object();
  if (current) {
    next.installed = current->installed;
    next.distro_installed = current->distro_installed;
    next.image_loaded = current->image_loaded;
    next.container_running = current->container_running;
    // The percent stays where the install stopped, so the progress bar does not jump back.
    next.progress_percent = current->progress_percent;
  }
  details["runtime_fingerprint"] = runtime_fingerprint(plan);
  details["error_message"] = message;
  next.progress_stage = "failed";
  // An empty error text is replaced by a generic retry message.
  next.progress_message = message.empty() ? "数字人引擎准备失败，请重试。" : message;
  next.details = std::move(details);
  write_state_locked(next);
}

}  // namespace tavirel_api

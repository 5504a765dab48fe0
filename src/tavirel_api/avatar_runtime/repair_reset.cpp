// Repair by escalating strategies (restart the container, reload the image, rebuild from
// nothing) and the reset that removes the container, the distribution and the cache.
#include "tavirel_api/avatar_runtime/engine_commands.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/record.hpp"

namespace tavirel_api {

using namespace provisioning;
namespace fs = std::filesystem;

// Holds the operation lock throughout. A ready runtime only records a ready state. Otherwise the
// strategies escalate: container restart at 18 percent, image reload at 48, then reset and install
// at 68. Each stage returns as soon as its status is ready.
DuixRuntimeStatusResponse DuixRuntimeProvisioner::repair() {
  std::lock_guard operation(operation_mutex_);
  const DuixRuntimeProvisionPlan plan = build_install_plan();
  const DuixRuntimeStatusResponse current = runtime_manager_->status();
  if (current.ready) {
    DuixRuntimeProvisionState state = new_state(plan, "repair-noop");
    state.ready = state.installed = state.distro_installed = state.image_loaded = state.container_running = true;
    state.progress_stage = "ready";
    state.progress_percent = 100;
    state.progress_message = "数字人引擎已就绪";
    state.details = Json{{"runtime_fingerprint", runtime_fingerprint(plan)}, {"status", rec::to_json(current)}};
    write_state(state);
    return current;
  }
  ensure_plan_ready(plan);
  ensure_state_dirs();
  append_runtime_log("Duix Runtime repair started strategy=auto");

  write_progress_state(plan, {.stage = "repair_light",
                              .percent = 18,
                              .message = "正在尝试快速修复数字人引擎",
                              .last_action = "repair-progress"});
  const DuixRuntimeStatusResponse light = repair_restart_container(plan, "light-restart");
  if (light.ready) return light;

  write_progress_state(plan, {.stage = "repair_reload_image",
                              .percent = 48,
                              .message = "正在重新加载数字人引擎资源",
                              .last_action = "repair-progress",
                              .distro_installed = true});
  const DuixRuntimeStatusResponse reloaded = repair_reload_image(plan, "medium-reload-image");
  if (reloaded.ready) return reloaded;

  // The log carries the diagnostic of the first, light attempt.
  append_runtime_log("Duix Runtime repair escalating to deep rebuild. " + diagnostic_summary(light));
  write_progress_state(plan, {.stage = "repair_rebuild",
                              .percent = 68,
                              .message = "正在深度重建数字人引擎",
                              .last_action = "repair-progress",
                              .distro_installed = true});
  // Calls reset_unlocked because this thread already holds the operation lock that reset would
  // take again.
  reset_unlocked();
  try {
    return install_unlocked();
  } catch (const DuixRuntimeProvisioningError& error) {
    // The status is read again after the failure so the diagnostic describes the runtime as the
    // rebuild left it.
    annotate_failed_state_with_diagnostic(runtime_manager_->status(), "deep-rebuild");
    // The thrown error carries the combined message, and the caught error is nested inside it,
    // where std::rethrow_if_nested can reach it.
    std::throw_with_nested(
        DuixRuntimeProvisioningError(std::string(error.what()) + "；已尝试深度重建 Duix Runtime，仍未恢复。"));
  }
}

DuixRuntimeStatusResponse DuixRuntimeProvisioner::repair_restart_container(const DuixRuntimeProvisionPlan& plan,
                                                                           const std::string& strategy) {
  return repair_step(plan, strategy, false);
}

DuixRuntimeStatusResponse DuixRuntimeProvisioner::repair_reload_image(const DuixRuntimeProvisionPlan& plan,
                                                                      const std::string& strategy) {
  return repair_step(plan, strategy, true);
}

// Order: end the managed process, check the GPU, start Docker, optionally reload the image from
// its archive, remove the old container, launch a new one under the same name, then wait. A status
// that is not ready is still recorded and returned, and repair decides whether to escalate.
DuixRuntimeStatusResponse DuixRuntimeProvisioner::repair_step(const DuixRuntimeProvisionPlan& plan,
                                                              const std::string& strategy, bool reload_image) {
  append_runtime_log("Duix Runtime repair step started strategy=" + strategy);
  terminate_managed_process();
  ensure_wsl_gpu_available(plan.distro_name);
  start_docker_with_recovery(plan.distro_name);
  if (reload_image) {
    const fs::path image_tar = materialize_archive(plan.image_archive, plan.image_tar, extractor_exe_);
    run_docker_load(plan.distro_name, image_tar);
  }
  remove_container(plan.distro_name, plan.container_name, true);
  launch_container_process(plan.distro_name, plan.container_name, plan.image_reference);
  const DuixRuntimeStatusResponse status = wait_for_ready_status();
  write_repair_state(plan, status, strategy);
  append_runtime_log("Duix Runtime repair step finished strategy=" + strategy + " ready=" +
                     (status.ready ? "True" : "False") + " " + diagnostic_summary(status));
  return status;
}

// The install flags are always true. Ready and container_running follow the status, and a failure
// records stage "repair_failed" at 65 percent.
void DuixRuntimeProvisioner::write_repair_state(const DuixRuntimeProvisionPlan& plan,
                                                const DuixRuntimeStatusResponse& status, const std::string& strategy) {
  DuixRuntimeProvisionState state = new_state(plan, "repair-" + strategy);
  state.ready = state.container_running = status.ready;
  state.installed = state.distro_installed = state.image_loaded = true;
  state.progress_stage = status.ready ? "ready" : "repair_failed";
  state.progress_percent = status.ready ? 100 : 65;
  state.progress_message = status.ready ? "数字人引擎已就绪" : "数字人引擎修复未完成，正在尝试进一步处理";
  state.details = Json{{"runtime_fingerprint", runtime_fingerprint(plan)},
                       {"status", rec::to_json(status)},
                       {"diagnostic", runtime_diagnostic(status, strategy)}};
  write_state(state);
}

// Takes the operation lock; callers already holding it use reset_unlocked.
DuixRuntimeStatusResponse DuixRuntimeProvisioner::reset() {
  std::lock_guard operation(operation_mutex_);
  return reset_unlocked();
}

// Names come from the manifest, with the defaults for missing keys, rather than from a fresh plan.
// The state is written at 5 percent before the cache is deleted, and the fresh status is returned.
DuixRuntimeStatusResponse DuixRuntimeProvisioner::reset_unlocked() {
  const Json manifest = load_manifest();
  const auto text_or = [&](const char* key, std::string_view fallback) {
    auto it = manifest.find(key);
    return it == manifest.end() ? std::string(fallback) : json_text(*it);
  };
  const std::string distro_name = text_or("distro_name", DEFAULT_DUIX_DISTRO_NAME);
  const std::string container_name = text_or("container_name", DEFAULT_DUIX_CONTAINER_NAME);
  remove_container(distro_name, container_name, true);
  terminate_managed_process();
  run({"wsl.exe", "--terminate", distro_name}, true);
  // The distribution is terminated before unregister deletes it.
  run({"wsl.exe", "--unregister", distro_name}, true);
  ensure_state_dirs();
  DuixRuntimeProvisionState state;
  state.runtime_version = text_or("runtime_version", DEFAULT_DUIX_RUNTIME_VERSION);
  state.distro_name = distro_name;
  state.container_name = container_name;
  state.last_action = "reset";
  state.updated_at = utc_now_iso();
  state.progress_stage = "reset";
  state.progress_percent = 5;
  state.progress_message = "正在重置数字人引擎环境";
  state.details = Json{{"manifest_path", manifest_path().string()}};
  write_state(state);
  // The error_code overload keeps remove_all from throwing, so a missing or partly undeletable
  // cache does not fail the reset.
  std::error_code ignored;
  fs::remove_all(cache_dir(), ignored);
  return runtime_manager_->status();
}

}  // namespace tavirel_api

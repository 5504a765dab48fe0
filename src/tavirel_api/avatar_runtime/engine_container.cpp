// The engine container as a managed child process, the wait for readiness, start and stop.
#include "tavirel_api/avatar_runtime/command_text.hpp"
#include "tavirel_api/avatar_runtime/engine_commands.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/core/record.hpp"

namespace tavirel_api {

using namespace provisioning;

namespace {

// Used only in the log line: renders a boolean as True or False.
const char* python_bool(bool value) { return value ? "True" : "False"; }

}  // namespace

std::shared_ptr<ManagedProcessHandle> DuixRuntimeProvisioner::launch_container_process(
    const std::string& distro_name, const std::string& container_name, const std::string& image_reference) {
  const std::vector<std::string> args = run_container_command(distro_name, container_name, image_reference);
  const auto out = avatar_stdout_log_path();
  const auto err = avatar_stderr_log_path();
  append_runtime_log("$ " + format_command(args));
  // The launcher may return null; the pid is then logged as unknown and a null handle is stored.
  std::shared_ptr<ManagedProcessHandle> process = process_launcher_(args, settings_->project_root, out, err);
  {
    // The handle it replaces is not stopped here: the removal inside the new command line ends
    // that container, and a dropped handle still reaps its process.
    std::lock_guard lock(process_mutex_);
    avatar_process_ = process;
  }
  const auto pid = process ? process->pid() : std::nullopt;
  append_runtime_log("managed_process_pid=" + (pid ? std::to_string(*pid) : std::string("unknown")) +
                     " stdout=" + out.string() + " stderr=" + err.string());
  return process;
}

// Returns a copy of the shared pointer taken under the lock, so the caller keeps the handle alive
// even if it is replaced meanwhile.
std::shared_ptr<ManagedProcessHandle> DuixRuntimeProvisioner::avatar_process() const {
  std::lock_guard lock(process_mutex_);
  return avatar_process_;
}

// Stops the process only while it is still running. A terminate or wait that throws leads to a
// kill when the handle supports one, and the warning is logged instead of rethrown.
void DuixRuntimeProvisioner::terminate_managed_process() {
  const std::shared_ptr<ManagedProcessHandle> process = avatar_process();
  if (!process) return;
  if (!process->poll()) {
    try {
      process->terminate();
      process->wait(5.0);
    } catch (const std::exception& e) {
      if (process->has_kill()) process->kill();
      append_runtime_log(std::string("managed_process_terminate_warning=") + e.what());
    }
  }
  std::lock_guard lock(process_mutex_);
  // The handle is cleared only if the stored one is still the one just stopped, so a process
  // launched meanwhile is not forgotten.
  if (avatar_process_ == process) avatar_process_.reset();
}

// Polls status until it is ready or the deadline passes, taking the first status before any sleep.
// A negative wait is clamped to 0, which gives one check. Example: 60 seconds with a 2 second
// interval gives about 30 checks after the first. A non-positive interval polls without sleeping.
DuixRuntimeStatusResponse DuixRuntimeProvisioner::wait_for_ready_status() {
  const double deadline = now() + std::max(0.0, startup_wait_seconds_);
  DuixRuntimeStatusResponse last = runtime_manager_->status();
  while (!last.ready && now() < deadline) {
    if (startup_poll_interval_seconds_ > 0) sleep_(startup_poll_interval_seconds_);
    last = runtime_manager_->status();
  }
  return last;
}

DuixRuntimeStatusResponse DuixRuntimeProvisioner::start() {
  // operation_mutex_ is the same lock stop takes, so start and stop never run at the same time.
  std::lock_guard operation(operation_mutex_);
  return start_unlocked();
}

DuixRuntimeStatusResponse DuixRuntimeProvisioner::start_unlocked() {
  const DuixRuntimeProvisionPlan plan = build_install_plan();
  const double started_at = now();
  append_runtime_log("Duix Runtime start requested resource_snapshot=" + python_repr(resource_snapshot()));
  const DuixRuntimeStatusResponse current = runtime_manager_->status();
  // An already ready service skips every step; the stored state sets all flags true and records
  // the status it saw.
  if (current.ready) {
    const double total = now() - started_at;
    append_runtime_log("Duix Runtime start skipped; service already ready total_seconds=" + format_seconds(total) +
                       " resource_snapshot=" + python_repr(resource_snapshot()));
    DuixRuntimeProvisionState state = new_state(plan, "start-noop");
    state.ready = state.installed = state.distro_installed = state.image_loaded = state.container_running = true;
    state.details = Json{{"runtime_fingerprint", runtime_fingerprint(plan)}, {"status", rec::to_json(current)}};
    write_state(state);
    return current;
  }
  ensure_state_dirs();
  // The GPU check comes first, so missing GPU access fails before Docker is started or the
  // container replaced.
  ensure_wsl_gpu_available(plan.distro_name);
  const double docker_started_at = now();
  start_docker_with_recovery(plan.distro_name);
  const double docker = now() - docker_started_at;
  // Removes a leftover container before launch; the launched command line removes it once more.
  remove_container(plan.distro_name, plan.container_name, true);
  const double api_started_at = now();
  launch_container_process(plan.distro_name, plan.container_name, plan.image_reference);
  const DuixRuntimeStatusResponse status = wait_for_ready_status();
  const double api = now() - api_started_at;
  const double total = now() - started_at;
  append_runtime_log(std::string("Duix Runtime start finished ready=") + python_bool(status.ready) +
                     " total_seconds=" + format_seconds(total) + " docker_seconds=" + format_seconds(docker) +
                     " api_seconds=" + format_seconds(api) + " resource_snapshot=" + python_repr(resource_snapshot()));
  DuixRuntimeProvisionState state = new_state(plan, "start");
  // ready, installed and container_running follow the status, while distro_installed and
  // image_loaded are set true because start has got this far.
  state.ready = state.installed = state.container_running = status.ready;
  state.distro_installed = state.image_loaded = true;
  state.details = Json{{"runtime_fingerprint", runtime_fingerprint(plan)},
                       {"status", rec::to_json(status)},
                       {"diagnostic", runtime_diagnostic(status, "start")}};
  // The state is written before the not-ready throw, so the diagnostic is stored even when start
  // fails.
  write_state(state);
  if (status.ready) return status;
  throw DuixRuntimeProvisioningError(
      format_runtime_not_ready_error("数字人引擎启动流程已完成，但服务未就绪", status, "start"));
}

DuixRuntimeStatusResponse DuixRuntimeProvisioner::stop() {
  std::lock_guard operation(operation_mutex_);
  const DuixRuntimeProvisionPlan plan = build_install_plan();
  // The container is removed inside the distribution before the local process is ended, then the
  // status is read fresh and stored.
  remove_container(plan.distro_name, plan.container_name, true);
  terminate_managed_process();
  const DuixRuntimeStatusResponse status = runtime_manager_->status();
  DuixRuntimeProvisionState state = new_state(plan, "stop");
  state.installed = state.distro_installed = state.image_loaded = true;
  state.details = Json{{"runtime_fingerprint", runtime_fingerprint(plan)}, {"status", rec::to_json(status)}};
  write_state(state);
  return status;
}

}  // namespace tavirel_api

// On-demand readiness: the cheapest bring-up before a render, the use count, the idle reclaim of
// low-memory hosts and the prewarm thread.
#include "tavirel_api/avatar_runtime/background_thread.hpp"
#include "tavirel_api/avatar_runtime/command_text.hpp"
#include "tavirel_api/avatar_runtime/engine_commands.hpp"
#include "tavirel_api/avatar_runtime/provision_state.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/record.hpp"

namespace tavirel_api {

using namespace provisioning;

// Serializes bring-up behind the ensure lock, then counts one more active use before any work. If
// the bring-up throws, the use is taken back and the exception passes on. On success the count
// stays raised until release_after_use gives it back, so one successful call needs exactly one
// release.
DuixRuntimeStatusResponse DuixRuntimeProvisioner::ensure_ready() {
  std::lock_guard ensure(ensure_mutex_);
  {
    std::lock_guard usage(usage_mutex_);
    // Dropping a pending reclaim timer here means a reclaim scheduled by an earlier release cannot
    // fire while this call brings the engine up.
    cancel_idle_reclaim_locked();
    ++active_uses_;
  }
  try {
    // The operation lock is the one repair and reset hold, so a bring-up never interleaves with
    // them.
    std::lock_guard operation(operation_mutex_);
    return ensure_ready_locked();
  } catch (...) {
    std::lock_guard usage(usage_mutex_);
    if (active_uses_ > 0) --active_uses_;
    throw;
  }
}

// Tries the cheapest path first: the API probe, then the full status, each recording a ready state
// when it succeeds. Then it refuses external mode, disabled auto-start and a failing platform or
// WSL2 check. A failing distro check goes straight to install; otherwise it starts, and installs
// only if the start throws.
DuixRuntimeStatusResponse DuixRuntimeProvisioner::ensure_ready_locked() {
  const DuixRuntimeStatusResponse api = runtime_manager_->api_status();
  if (api.ready) {
    persist_ready_state(api, "ensure-ready-api-noop");
    return api;
  }
  const DuixRuntimeStatusResponse status = runtime_manager_->status();
  if (status.ready) {
    persist_ready_state(status, "ensure-ready-noop");
    return status;
  }
  if (settings_->duix_runtime_mode == DuixRuntimeMode::external) {
    std::string url = settings_->duix_service_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    throw DuixRuntimeProvisioningError("External Duix service is not ready at " + url);
  }
  if (!settings_->duix_auto_start) throw DuixRuntimeProvisioningError("Duix Runtime is not ready and auto-start is disabled");
  // Host checks run before any start or install, so a failing platform or WSL2 check ends the call
  // with that check's own message.
  for (const auto& check : status.checks)
    if ((check.key == "windows_platform" || check.key == "wsl2") && check.status != RuntimeCheckStatus::ok)
      throw DuixRuntimeProvisioningError("Duix Runtime host is not ready: " + check.message);
  for (const auto& check : status.checks)
    if (check.key == "wsl_distro" && check.status != RuntimeCheckStatus::ok) return install_unlocked();
  // A start failure is only logged, and install is tried next; an exception from install itself
  // propagates to ensure_ready.
  try {
    return start_unlocked();
  } catch (const std::exception& e) {
    append_runtime_log(std::string("Duix Runtime start failed during ensure_ready; falling back to install: ") + e.what());
  }
  return install_unlocked();
}

// Writes the fully ready record (all five flags, stage "ready", 100 percent) with the plan's
// fingerprint and the status snapshot, so the persisted state matches a runtime found already
// running.
void DuixRuntimeProvisioner::persist_ready_state(const DuixRuntimeStatusResponse& status,
                                                 const std::string& last_action) {
  const DuixRuntimeProvisionPlan plan = build_install_plan();
  DuixRuntimeProvisionState state = new_state(plan, last_action);
  state.ready = state.installed = state.distro_installed = state.image_loaded = state.container_running = true;
  state.progress_stage = "ready";
  state.progress_percent = 100;
  state.progress_message = "数字人引擎已就绪";
  state.details = Json{{"runtime_fingerprint", runtime_fingerprint(plan)}, {"status", rec::to_json(status)}};
  write_state(state);
}

void DuixRuntimeProvisioner::release_after_use(std::optional<std::int64_t> memory_total_mb) {
  // A missing or zero memory total falls back to the probe; the log snapshot still receives the
  // caller's original value.
  const MemoryMb memory = memory_total_mb && *memory_total_mb != 0 ? memory_total_mb : memory_probe_();
  const std::string policy = resource_policy(memory);
  int count = 0;
  {
    std::lock_guard usage(usage_mutex_);
    // The count never drops below zero, even on a release without a matching ensure_ready.
    if (active_uses_ > 0) --active_uses_;
    count = active_uses_;
  }
  append_runtime_log("Duix Runtime release requested policy=" + policy + " active_uses=" + std::to_string(count) +
                     " resource_snapshot=" + python_repr(resource_snapshot(memory_total_mb)));
  // With two renders running, the first release leaves a count of 1 and returns; the second leaves
  // 0 and schedules a reclaim only on a "low" policy host. Any other policy keeps the engine
  // running.
  if (count > 0 || policy != "low") return;
  schedule_idle_reclaim(policy, "low-resource-idle");
}

// Replaces any pending timer and does nothing if a use has started meanwhile. A delay of zero or
// less runs the reclaim on this thread, after the usage lock is released, because the reclaim
// takes that lock itself.
void DuixRuntimeProvisioner::schedule_idle_reclaim(const std::string& policy, const std::string& reason) {
  bool run_now = false;
  {
    std::lock_guard usage(usage_mutex_);
    cancel_idle_reclaim_locked();
    if (active_uses_ > 0) return;
    run_now = idle_reclaim_delay_seconds_ <= 0.0;
    if (!run_now) {
      // The timer keeps this provisioner alive until it has fired or been cancelled, also when
      // new settings have replaced it meanwhile.
      std::weak_ptr<DuixRuntimeProvisioner> weak = weak_from_this();
      auto self = weak.lock();
      if (!self) throw std::logic_error("the idle reclaim needs a provisioner owned by a shared_ptr");
      idle_reclaim_timer_ = timer_factory_(idle_reclaim_delay_seconds_, [self, policy, reason] {
        self->reclaim_idle_runtime_if_still_idle(policy, reason);
      });
    }
  }
  append_runtime_log("Duix Runtime idle reclaim scheduled policy=" + policy + " reason=" + reason +
                     " delay_seconds=" + format_seconds(idle_reclaim_delay_seconds_) +
                     " resource_snapshot=" + python_repr(resource_snapshot()));
  if (run_now) reclaim_idle_runtime_if_still_idle(policy, reason);
}

// The timer's path: it gives up if a use began after scheduling. Otherwise it clears the timer
// handle, so idle_reclaim_pending turns false, and then reclaims.
void DuixRuntimeProvisioner::reclaim_idle_runtime_if_still_idle(const std::string& policy, const std::string& reason) {
  {
    std::lock_guard usage(usage_mutex_);
    if (active_uses_ > 0) return;
    idle_reclaim_timer_.reset();
  }
  reclaim_idle_runtime(policy, reason);
}

// Takes the ensure lock before the operation lock, the same order as ensure_ready, and checks the
// count again under it.
void DuixRuntimeProvisioner::reclaim_idle_runtime(const std::string& policy, const std::string& reason) {
  // A render that began after the idle check holds the ensure lock or has counted its use by
  // now: its engine stays.
  std::lock_guard ensure(ensure_mutex_);
  {
    std::lock_guard usage(usage_mutex_);
    if (active_uses_ > 0) return;
  }
  std::lock_guard operation(operation_mutex_);
  const DuixRuntimeProvisionPlan plan = build_install_plan();
  const double started_at = now();
  append_runtime_log("Duix Runtime idle reclaim started policy=" + policy + " reason=" + reason +
                     " resource_snapshot=" + python_repr(resource_snapshot()));
  remove_container(plan.distro_name, plan.container_name, true);
  terminate_managed_process();
  run({"wsl.exe", "--terminate", plan.distro_name}, true);
  // Only the three install flags are set; ready and container_running stay as new_state gives
  // them, so the record shows an installed runtime whose engine was stopped.
  DuixRuntimeProvisionState state = new_state(plan, "idle-reclaim");
  state.installed = state.distro_installed = state.image_loaded = true;
  state.details = Json{{"runtime_fingerprint", runtime_fingerprint(plan)},
                       {"resource_policy", policy},
                       {"reason", reason},
                       {"elapsed_seconds", round_to(now() - started_at, 1)},
                       {"resource_snapshot", resource_snapshot()}};
  write_state(state);
  append_runtime_log("Duix Runtime idle reclaim finished policy=" + policy + " reason=" + reason +
                     " elapsed_seconds=" + format_seconds(now() - started_at) +
                     " resource_snapshot=" + python_repr(resource_snapshot()));
}

// Callers must hold usage_mutex_; the timer is cancelled and its handle dropped.
void DuixRuntimeProvisioner::cancel_idle_reclaim_locked() {
  if (!idle_reclaim_timer_) return;
  idle_reclaim_timer_->cancel();
  idle_reclaim_timer_.reset();
}

bool DuixRuntimeProvisioner::idle_reclaim_pending() const {
  std::lock_guard usage(usage_mutex_);
  return idle_reclaim_timer_ != nullptr;
}

// Allows one live prewarm thread at a time and returns false while one runs. The thread holds a
// shared_ptr to the provisioner, so the provisioner lives until the thread ends.
bool DuixRuntimeProvisioner::prewarm(const std::string& reason) {
  std::lock_guard lock(prewarm_mutex_);
  if (prewarm_thread_ && prewarm_thread_->is_alive()) {
    append_runtime_log("Duix Runtime prewarm skipped reason=" + reason + " status=already-running");
    return false;
  }
  auto self = weak_from_this().lock();
  if (!self) throw std::logic_error("prewarm needs a provisioner owned by a shared_ptr");
  prewarm_thread_ = BackgroundThread::start("tavirel-duix-prewarm", [self, reason] { self->run_prewarm(reason); });
  return true;
}

// Behaves like a render: ensure_ready counts a use, and a success gives it back through
// release_after_use, which on a low-memory host may schedule the idle reclaim right after the
// prewarm.
void DuixRuntimeProvisioner::run_prewarm(const std::string& reason) {
  bool in_use = false;
  try {
    append_runtime_log("Duix Runtime prewarm started reason=" + reason);
    try {
      ensure_ready();
      in_use = true;
      append_runtime_log("Duix Runtime prewarm completed reason=" + reason);
    } catch (const std::exception& e) {
      append_runtime_log("Duix Runtime prewarm failed reason=" + reason + " error=" + e.what());
    }
  } catch (...) {
    // The failure line itself could not be written; the use is still given back below.
  }
  // Releases only after success, because a failed ensure_ready has already given its use back.
  if (in_use) release_after_use(std::nullopt);
  std::lock_guard lock(prewarm_mutex_);
  // The slot is cleared only while it still refers to this thread.
  if (prewarm_thread_ && prewarm_thread_->is_current()) prewarm_thread_.reset();
}

// The pointer is copied under the lock and the wait happens without it, so run_prewarm can take
// prewarm_mutex_ to clear itself at its end.
void DuixRuntimeProvisioner::wait_for_prewarm(std::optional<double> timeout_seconds) {
  std::shared_ptr<BackgroundThread> thread;
  {
    std::lock_guard lock(prewarm_mutex_);
    thread = prewarm_thread_;
  }
  if (thread) thread->wait(timeout_seconds);
}

}  // namespace tavirel_api

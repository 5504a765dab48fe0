#pragma once
// The managed Duix runtime's provisioner: installs the engine's runtime from the offline package
// (host preparation, the private WSL2 distribution, Docker, the engine image, the engine
// container as a managed child process), brings it up on demand before each render and releases
// it after, prewarms it, reclaims it after an idle delay on low-memory hosts, repairs and resets
// it, and records every step in status.json and the runtime log.
//
// Locks, always taken in this order: the ensure lock (one bring-up at a time, and the idle
// reclaim), the operation lock (install, start, stop, repair and reset, whoever calls them), then
// briefly the usage lock (use count and idle timer). The prewarm lock is held alone; the state
// lock only around a read-and-write of status.json.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/avatar/duix.hpp"
#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/avatar_runtime/managed_process.hpp"
#include "tavirel_api/avatar_runtime/one_shot_timer.hpp"
#include "tavirel_api/avatar_runtime/provisioning_records.hpp"
#include "tavirel_api/config/hardware.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

// The two status reports the provisioner asks for: the full ordered checks and the engine's API
// alone. The application's runtime manager answers them (runtime_status_source).
class DuixRuntimeStatusSource {
 public:
  virtual ~DuixRuntimeStatusSource() = default;
  virtual DuixRuntimeStatusResponse status() = 0;
  virtual DuixRuntimeStatusResponse api_status() = 0;
};
std::shared_ptr<DuixRuntimeStatusSource> runtime_status_source(std::shared_ptr<const DuixRuntimeManager> manager);

struct DuixRuntimeProvisionerOptions {
  // None: a new DuixRuntimeManager over the same executor, with its default names.
  std::shared_ptr<DuixRuntimeStatusSource> runtime_manager;
  CommandExecutor executor;          // execute_command when empty
  ProcessLauncher process_launcher;  // launch_managed_process when empty
  std::optional<std::filesystem::path> extractor_exe;
  // None or empty: <tools_dir>/duix/runtime. Made absolute with links resolved.
  std::optional<std::filesystem::path> runtime_root;
  double startup_wait_seconds = 300.0;
  double startup_poll_interval_seconds = 2.0;
  // None: the settings' duix_idle_reclaim_delay_seconds. Negative counts as 0.
  std::optional<double> idle_reclaim_delay_seconds;
  // Host memory in MB, none when unknown; detect_system_memory_total_mb when empty.
  std::function<MemoryMb()> memory_probe;
  std::function<double()> monotonic_clock;  // seconds; steady_clock when empty
  std::function<void(double)> sleep;        // seconds; the thread sleeps when empty
  TimerFactory timer_factory;               // start_one_shot_timer when empty
};

// What a progress write sets; flags that are not given keep the stored ones.
struct ProgressUpdate {
  std::string stage;
  int percent = 0;
  std::string message;
  std::string last_action;
  std::optional<bool> installed;
  std::optional<bool> distro_installed;
  std::optional<bool> image_loaded;
  std::optional<bool> container_running;
  Json details = Json::object();  // merged in last, replacing keys of the same name
};

// The provisioning state as it was before an install's first write: what its reuse decisions
// compare the package with.
using StoredProvisionState = std::optional<DuixRuntimeProvisionState>;

// A named background thread (the prewarm), for its slot and for wait_for_prewarm.
class BackgroundThread;

class DuixRuntimeProvisioner final : public DuixReadyProvider,
                                     public std::enable_shared_from_this<DuixRuntimeProvisioner> {
 public:
  // Touches no file and starts nothing; prewarm and the idle reclaim need the provisioner to be
  // owned by a shared_ptr (their threads keep it alive).
  explicit DuixRuntimeProvisioner(std::shared_ptr<const Settings> settings,
                                  DuixRuntimeProvisionerOptions options = {});
  ~DuixRuntimeProvisioner() override;
  DuixRuntimeProvisioner(const DuixRuntimeProvisioner&) = delete;
  DuixRuntimeProvisioner& operator=(const DuixRuntimeProvisioner&) = delete;

  const Settings& settings() const { return *settings_; }
  const std::filesystem::path& runtime_root() const { return runtime_root_; }
  const std::filesystem::path& extractor_exe() const { return extractor_exe_; }
  double idle_reclaim_delay_seconds() const { return idle_reclaim_delay_seconds_; }
  double startup_wait_seconds() const { return startup_wait_seconds_; }

  // ---- paths, computed on every access
  std::filesystem::path manifest_path() const;
  std::filesystem::path state_dir() const;
  std::filesystem::path state_path() const;
  std::filesystem::path cache_dir() const;
  // <state_dir>/wsl/<the manifest's distro name>; reads the manifest, whose errors pass.
  std::filesystem::path install_root() const;

  // The package manifest (empty when absent). Not JSON, a byte-order mark, or a distro or
  // container name that WSL or Docker would not take: "Invalid Duix runtime manifest: <path>";
  // not an object: "Duix runtime manifest must be an object: <path>".
  Json load_manifest() const;

  // ==== lifecycle operations (the routes and the render client)
  DuixRuntimeProvisionPlan build_install_plan() const;
  std::optional<DuixRuntimeProvisionState> state() const;
  DuixRuntimeStatusResponse install();
  DuixRuntimeStatusResponse start();
  DuixRuntimeStatusResponse stop();
  DuixRuntimeHostPreparationResult prepare_host();
  DuixRuntimeHostPreparationResult request_elevated_prepare_host();
  DuixRuntimeStatusResponse repair();
  DuixRuntimeStatusResponse reset();
  CommandResult load_image(const std::optional<std::filesystem::path>& archive = std::nullopt);
  std::optional<CommandResult> import_distro(const std::optional<std::filesystem::path>& archive = std::nullopt);

  // ==== on-demand readiness
  DuixRuntimeStatusResponse ensure_ready() override;
  bool offers_release_after_use() const override { return true; }
  void release_after_use() override { release_after_use(std::nullopt); }
  void release_after_use(std::optional<std::int64_t> memory_total_mb);
  // False when a prewarm is still running; else starts one on the thread "tavirel-duix-prewarm".
  bool prewarm(const std::string& reason = "manual");
  void wait_for_prewarm(std::optional<double> timeout_seconds = std::nullopt);
  int active_uses() const { return active_uses_.load(); }

  // ==== the steps behind the operations (callers hold whatever lock the step needs)

  // Install plan
  std::vector<DuixRuntimeHostPrerequisite> host_prerequisites(const std::string& distro_name) const;
  void ensure_plan_ready(const DuixRuntimeProvisionPlan& plan) const;
  std::filesystem::path resolve_runtime_archive(const std::string& relative) const;

  // Commands: each logged before and after; a non-zero exit raises unless allowed.
  CommandResult run(const std::vector<std::string>& args, bool allow_failure = false,
                    std::optional<std::int64_t> timeout_seconds = std::nullopt);
  CommandResult run_in_distro(const std::string& distro_name, const std::string& script, bool allow_failure = false,
                              std::optional<std::int64_t> timeout_seconds = std::nullopt);

  // Engine command lines
  std::vector<std::string> start_docker_command(const std::string& distro_name) const;
  std::vector<std::string> load_image_command(const std::string& distro_name,
                                              const std::filesystem::path& image_tar) const;
  std::string build_container_run_script(const std::string& container_name, const std::string& image_reference) const;
  std::vector<std::string> run_container_command(const std::string& distro_name, const std::string& container_name,
                                                 const std::string& image_reference) const;
  std::vector<std::string> extract_archive_command(const std::filesystem::path& archive,
                                                   const std::filesystem::path& output_path) const;
  std::filesystem::path materialize_archive(const std::filesystem::path& archive,
                                            const std::filesystem::path& output_path,
                                            const std::filesystem::path& extractor);

  // State, fingerprint and log
  void ensure_state_dirs() const;
  void write_state(const DuixRuntimeProvisionState& state);
  void write_progress_state(const DuixRuntimeProvisionPlan& plan, const ProgressUpdate& update);
  Json runtime_fingerprint(const DuixRuntimeProvisionPlan& plan) const;
  bool runtime_fingerprint_matches(const DuixRuntimeProvisionPlan& plan) const;
  bool runtime_fingerprint_matches(const DuixRuntimeProvisionPlan& plan, const StoredProvisionState& stored) const;
  void append_runtime_log(const std::string& message) const;
  // {"system_memory_total_mb", "resource_policy", "active_uses"}; a size of 0 or none is probed.
  Json resource_snapshot(std::optional<std::int64_t> memory_total_mb = std::nullopt) const;
  std::filesystem::path runtime_log_path() const;
  std::filesystem::path avatar_stdout_log_path() const;
  std::filesystem::path avatar_stderr_log_path() const;

  // Diagnostics of a runtime that is not ready
  Json runtime_diagnostic(const DuixRuntimeStatusResponse& status, const std::string& repair_strategy) const;
  std::string diagnostic_summary(const DuixRuntimeStatusResponse& status) const;
  std::string format_runtime_not_ready_error(const std::string& prefix, const DuixRuntimeStatusResponse& status,
                                             const std::string& repair_strategy) const;
  void annotate_failed_state_with_diagnostic(const DuixRuntimeStatusResponse& status,
                                             const std::string& repair_strategy);

  // Docker engine and engine image
  CommandResult start_docker(const std::string& distro_name);
  CommandResult start_docker_with_recovery(const std::string& distro_name);
  void ensure_wsl_gpu_available(const std::string& distro_name);
  bool docker_image_exists(const std::string& distro_name, const std::string& image_reference);
  CommandResult run_docker_load(const std::string& distro_name, const std::filesystem::path& image_tar);
  void ensure_image_loaded(const DuixRuntimeProvisionPlan& plan, const StoredProvisionState& stored);

  // Engine container
  std::shared_ptr<ManagedProcessHandle> launch_container_process(const std::string& distro_name,
                                                                 const std::string& container_name,
                                                                 const std::string& image_reference);
  void terminate_managed_process();
  DuixRuntimeStatusResponse wait_for_ready_status();
  std::shared_ptr<ManagedProcessHandle> avatar_process() const;

  // Distribution import
  void ensure_distro_imported(const DuixRuntimeProvisionPlan& plan, const StoredProvisionState& stored);
  void reimport_orphaned_distro(const DuixRuntimeProvisionPlan& plan);
  void reimport_mismatched_distro(const DuixRuntimeProvisionPlan& plan, const StoredProvisionState& stored);
  CommandResult import_distro_from_plan(const DuixRuntimeProvisionPlan& plan);
  bool install_wsl_kernel_update_from_plan(const DuixRuntimeProvisionPlan& plan);
  CommandResult probe_distro_startup(const std::string& distro_name);
  bool distro_is_imported_as_wsl2(const std::string& distro_name);
  void write_wsl_kernel_update_required_state(const DuixRuntimeProvisionPlan& plan,
                                              const std::optional<std::string>& message = std::nullopt);

  // Host preparation and install
  void write_prepare_host_state(const DuixRuntimeHostPreparationResult& result);
  void write_install_failure_state(const DuixRuntimeProvisionPlan& plan, const DuixRuntimeProvisioningError& error);

  // Readiness internals
  DuixRuntimeStatusResponse ensure_ready_locked();
  void persist_ready_state(const DuixRuntimeStatusResponse& status, const std::string& last_action);
  void run_prewarm(const std::string& reason);
  void schedule_idle_reclaim(const std::string& policy, const std::string& reason);
  void reclaim_idle_runtime_if_still_idle(const std::string& policy, const std::string& reason);
  void reclaim_idle_runtime(const std::string& policy, const std::string& reason);
  bool idle_reclaim_pending() const;

  // Repair
  DuixRuntimeStatusResponse repair_restart_container(const DuixRuntimeProvisionPlan& plan,
                                                     const std::string& strategy);
  DuixRuntimeStatusResponse repair_reload_image(const DuixRuntimeProvisionPlan& plan, const std::string& strategy);
  void write_repair_state(const DuixRuntimeProvisionPlan& plan, const DuixRuntimeStatusResponse& status,
                          const std::string& strategy);

 private:
  // The operations without the operation lock, for the flows that run inside one another.
  DuixRuntimeStatusResponse install_unlocked();
  DuixRuntimeStatusResponse start_unlocked();
  DuixRuntimeStatusResponse reset_unlocked();
  DuixRuntimeStatusResponse repair_step(const DuixRuntimeProvisionPlan& plan, const std::string& strategy,
                                        bool reload_image);
  void remove_container(const std::string& distro_name, const std::string& container_name, bool allow_failure);
  void cancel_idle_reclaim_locked();
  double now() const;
  void write_state_locked(const DuixRuntimeProvisionState& state);
  DuixRuntimeProvisionState new_state(const DuixRuntimeProvisionPlan& plan, const std::string& last_action) const;

  std::shared_ptr<const Settings> settings_;
  CommandExecutor executor_;
  std::shared_ptr<DuixRuntimeStatusSource> runtime_manager_;
  std::filesystem::path runtime_root_;
  std::filesystem::path extractor_exe_;
  ProcessLauncher process_launcher_;
  double startup_wait_seconds_;
  double startup_poll_interval_seconds_;
  double idle_reclaim_delay_seconds_;
  std::function<MemoryMb()> memory_probe_;
  std::function<double()> monotonic_clock_;
  std::function<void(double)> sleep_;
  TimerFactory timer_factory_;

  mutable std::mutex process_mutex_;  // guards avatar_process_
  std::shared_ptr<ManagedProcessHandle> avatar_process_;

  std::mutex ensure_mutex_;
  std::mutex operation_mutex_;
  mutable std::mutex usage_mutex_;  // guards the count's changes and the timer slot
  std::atomic<int> active_uses_{0};
  std::shared_ptr<OneShotTimer> idle_reclaim_timer_;
  std::mutex prewarm_mutex_;
  std::shared_ptr<BackgroundThread> prewarm_thread_;
  mutable std::recursive_mutex state_mutex_;
};

// Signatures in a command's output (its standard output, a line feed, its standard error),
// letter case ignored.
bool is_missing_wsl_disk_error(const CommandResult& result);  // never for an exit code of 0
bool looks_like_wsl_startup_instability(const CommandResult& result);
bool docker_load_output_has_error(const CommandResult& result);

// 7z.dll beside an extractor named 7z.exe (in any letter case) when it is missing there.
std::vector<std::filesystem::path> missing_extractor_dependencies(const std::filesystem::path& extractor);

// The idle-reclaim delay a provisioner takes: the given one, else the settings'; never negative.
double configured_idle_reclaim_delay(const Settings& settings, std::optional<double> given);

}  // namespace tavirel_api

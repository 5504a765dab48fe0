// The provisioner's construction, its paths, the package manifest, and the runners of every
// command it waits for.
#include "tavirel_api/avatar_runtime/provisioner.hpp"

#include <chrono>
#include <thread>

#include "tavirel_api/avatar_runtime/command_text.hpp"
#include "tavirel_api/avatar_runtime/engine_commands.hpp"
#include "tavirel_api/avatar_runtime/background_thread.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

using namespace provisioning;
namespace fs = std::filesystem;

namespace {

// Adapts a DuixRuntimeManager to the status-source interface by forwarding both reports unchanged;
// the shared_ptr keeps the manager alive for as long as this source lives.
class ManagerStatusSource final : public DuixRuntimeStatusSource {
 public:
  explicit ManagerStatusSource(std::shared_ptr<const DuixRuntimeManager> manager) : manager_(std::move(manager)) {}
  DuixRuntimeStatusResponse status() override { return manager_->status(); }
  DuixRuntimeStatusResponse api_status() override { return manager_->api_status(); }

 private:
  std::shared_ptr<const DuixRuntimeManager> manager_;
};

// WSL distribution and Docker container names: a letter or digit, then letters, digits, "_", "."
// and "-". Anything else could reach another distribution or a folder outside the state folder.
bool is_runtime_name(const std::string& name) {
  // Checked first because front() on an empty string is undefined.
  if (name.empty()) return false;
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The first character must be a letter or digit, so "-x", "." and ".." are refused; dots and
  // dashes are only accepted after it, as in "duix.v2-a".
  if (!plain(name.front())) return false;
  for (char c : name)
    if (!plain(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// absolute() anchors a relative path to the current directory; weakly_canonical then resolves
// links and "." or ".." for the part that exists, and accepts a tail that does not exist yet.
fs::path absolute_resolved(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

}  // namespace

std::shared_ptr<DuixRuntimeStatusSource> runtime_status_source(std::shared_ptr<const DuixRuntimeManager> manager) {
  return std::make_shared<ManagerStatusSource>(std::move(manager));
}

// Examples: given -5 gives 0; given 120 gives 120; none takes the settings' value. A NaN also
// yields 0, because the comparison below is false for it.
double configured_idle_reclaim_delay(const Settings& settings, std::optional<double> given) {
  const double delay = given ? *given : settings.duix_idle_reclaim_delay_seconds;
  return delay > 0.0 ? delay : 0.0;
}

// Members initialize in declaration order, and settings is already moved away, so every
// initializer reads settings_. executor_ is declared before runtime_manager_, so the body below
// can hand it to a new manager.
DuixRuntimeProvisioner::DuixRuntimeProvisioner(std::shared_ptr<const Settings> settings,
                                               DuixRuntimeProvisionerOptions options)
    : settings_(std::move(settings)),
      executor_(options.executor ? std::move(options.executor) : CommandExecutor(execute_command)),
      startup_wait_seconds_(options.startup_wait_seconds),
      startup_poll_interval_seconds_(options.startup_poll_interval_seconds),
      idle_reclaim_delay_seconds_(configured_idle_reclaim_delay(*settings_, options.idle_reclaim_delay_seconds)) {
  // A supplied status source is used as it is; otherwise a fresh manager runs its checks through
  // the same executor_, so a test executor sees those commands too.
  if (options.runtime_manager) {
    runtime_manager_ = std::move(options.runtime_manager);
  } else {
    DuixRuntimeManagerOptions manager_options;
    manager_options.executor = executor_;
    runtime_manager_ = runtime_status_source(std::make_shared<DuixRuntimeManager>(settings_, manager_options));
  }
  // An empty path counts as not given and falls back to the settings' tools folder.
  const bool root_given = options.runtime_root && !options.runtime_root->empty();
  runtime_root_ = absolute_resolved(root_given ? *options.runtime_root : settings_->tools_dir / "duix" / "runtime");
  if (options.extractor_exe) {
    extractor_exe_ = *options.extractor_exe;
  } else {
    // 7z.exe is preferred; the plain "7z" is taken only when 7z.exe is absent and 7z exists. When
    // neither exists, the path stays at 7z.exe and fails only when a command runs it.
    extractor_exe_ = runtime_root_ / "bin" / "7z.exe";
    if (!path_exists(extractor_exe_) && path_exists(runtime_root_ / "bin" / "7z")) extractor_exe_ = runtime_root_ / "bin" / "7z";
  }
  process_launcher_ = options.process_launcher ? std::move(options.process_launcher) : ProcessLauncher(launch_managed_process);
  memory_probe_ = options.memory_probe ? std::move(options.memory_probe)
                                       : std::function<MemoryMb()>([] { return detect_system_memory_total_mb(); });
  // Seconds since the steady clock's epoch, which is arbitrary, so only differences between two
  // readings carry meaning.
  monotonic_clock_ = options.monotonic_clock ? std::move(options.monotonic_clock) : std::function<double()>([] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  });
  sleep_ = options.sleep ? std::move(options.sleep) : std::function<void(double)>([](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  });
  timer_factory_ = options.timer_factory ? std::move(options.timer_factory) : TimerFactory(start_one_shot_timer);
}

DuixRuntimeProvisioner::~DuixRuntimeProvisioner() = default;

double DuixRuntimeProvisioner::now() const { return monotonic_clock_(); }

fs::path DuixRuntimeProvisioner::manifest_path() const { return runtime_root_ / "manifest.json"; }
// Recomputed from the settings on every call; nothing is cached.
fs::path DuixRuntimeProvisioner::state_dir() const { return settings_->data_dir / "runtime-state" / "duix"; }
fs::path DuixRuntimeProvisioner::state_path() const { return state_dir() / "status.json"; }
fs::path DuixRuntimeProvisioner::cache_dir() const { return state_dir() / "cache"; }

// Reads and validates the manifest on every call, so a broken manifest throws here. A present name
// has passed is_runtime_name, so it holds no path separator and cannot be "..".
fs::path DuixRuntimeProvisioner::install_root() const {
  const Json manifest = load_manifest();
  auto name = manifest.find("distro_name");
  return state_dir() / "wsl" / (name == manifest.end() ? std::string(DEFAULT_DUIX_DISTRO_NAME) : json_text(*name));
}

fs::path DuixRuntimeProvisioner::runtime_log_path() const {
  return settings_->logs_dir / "runtime" / "duix-runtime.log";
}
fs::path DuixRuntimeProvisioner::avatar_stdout_log_path() const {
  return settings_->logs_dir / "runtime" / "duix-avatar.out.log";
}
fs::path DuixRuntimeProvisioner::avatar_stderr_log_path() const {
  return settings_->logs_dir / "runtime" / "duix-avatar.err.log";
}

// Checks run in this order: a missing file gives an empty object, then UTF-8, then the byte-order
// mark, then parsing, then the object shape, then the two names. Only the UTF-8 failure throws
// std::runtime_error; the rest throw DuixRuntimeProvisioningError.
Json DuixRuntimeProvisioner::load_manifest() const {
  const fs::path path = manifest_path();
  if (!regular_file_exists(path)) return Json::object();
  const std::string bytes = read_file(path);
  if (!text::is_valid_utf8(bytes)) throw std::runtime_error("Duix runtime manifest is not valid UTF-8: " + path.string());
  const std::string invalid = "Invalid Duix runtime manifest: " + path.string();
  // A byte-order mark is not JSON, although the general reader would skip it.
  if (bytes.starts_with("\xEF\xBB\xBF")) throw DuixRuntimeProvisioningError(invalid);
  auto manifest = try_parse_json(bytes);
  if (!manifest) throw DuixRuntimeProvisioningError(invalid);
  if (!manifest->is_object())
    throw DuixRuntimeProvisioningError("Duix runtime manifest must be an object: " + path.string());
  // Only keys that are present are checked; an absent name is left to the callers' defaults, such
  // as DEFAULT_DUIX_DISTRO_NAME in install_root.
  for (const char* key : {"distro_name", "container_name"}) {
    auto value = manifest->find(key);
    if (value != manifest->end() && !is_runtime_name(json_text(*value))) throw DuixRuntimeProvisioningError(invalid);
  }
  return std::move(*manifest);
}

// ---------------------------------------------------------------------------------------------
// Commands

CommandResult DuixRuntimeProvisioner::run(const std::vector<std::string>& args, bool allow_failure,
                                          std::optional<std::int64_t> timeout_seconds) {
  // Before the command starts, so a command that hangs is the log's last entry.
  append_runtime_log("$ " + format_command(args));
  // With no explicit timeout, every command gets the render timeout from the settings.
  const std::int64_t timeout = timeout_seconds ? *timeout_seconds : settings_->duix_render_timeout_seconds;
  // Every command runs with the project root as its working directory.
  CommandResult result = executor_(args, timeout, settings_->project_root);
  const auto quoted = [](const std::string& output) {
    // Keeps only the last 4000 characters of each stream, so a long load log does not swell the
    // runtime log.
    std::string t = tail(output, 4000);
    return t.empty() ? std::string("<empty>") : t;
  };
  append_runtime_log("exit_code=" + std::to_string(result.exit_code) + "\nstdout=" + quoted(result.stdout_text) +
                     "\nstderr=" + quoted(result.stderr_text));
  // The error takes the trimmed stderr, else the trimmed stdout, else "no output". For example, an
  // exit of 1 with blank stderr and stdout "boom" raises "Duix Runtime command failed: boom".
  if (result.exit_code != 0 && !allow_failure) {
    std::string detail = text::trim(result.stderr_text);
    if (detail.empty()) detail = text::trim(result.stdout_text);
    if (detail.empty()) detail = "no output";
    throw DuixRuntimeProvisioningError("Duix Runtime command failed: " + detail);
  }
  // With allow_failure set, a non-zero exit comes back to the caller, which must check exit_code
  // itself.
  return result;
}

CommandResult DuixRuntimeProvisioner::run_in_distro(const std::string& distro_name, const std::string& script,
                                                    bool allow_failure, std::optional<std::int64_t> timeout_seconds) {
  // Wraps the script in the command that runs it inside the named distribution; logging and
  // failure handling are those of run.
  return run(distro_command(distro_name, script), allow_failure, timeout_seconds);
}

void DuixRuntimeProvisioner::remove_container(const std::string& distro_name, const std::string& container_name,
                                              bool allow_failure) {
  run_in_distro(distro_name, container_removal_script(container_name), allow_failure);
}

// ---------------------------------------------------------------------------------------------
// Engine command lines and archive extraction

std::vector<std::string> DuixRuntimeProvisioner::start_docker_command(const std::string& distro_name) const {
  return distro_command(distro_name, docker_start_script());
}

std::vector<std::string> DuixRuntimeProvisioner::load_image_command(const std::string& distro_name,
                                                                    const fs::path& image_tar) const {
  return distro_command(distro_name, image_load_script(windows_path_to_wsl_path(image_tar)));
}

std::string DuixRuntimeProvisioner::build_container_run_script(const std::string& container_name,
                                                               const std::string& image_reference) const {
  return container_run_script(container_name, image_reference, windows_path_to_wsl_path(settings_->duix_data_dir));
}

std::vector<std::string> DuixRuntimeProvisioner::run_container_command(const std::string& distro_name,
                                                                       const std::string& container_name,
                                                                       const std::string& image_reference) const {
  // The steps go in this order: Docker is started, any container with the same name is removed,
  // then the new container is run, all in one script for one distribution command.
  const std::string script = join_shell_steps({docker_start_script(), container_removal_script(container_name),
                                               build_container_run_script(container_name, image_reference)});
  return distro_command(distro_name, script);
}

std::vector<std::string> DuixRuntimeProvisioner::extract_archive_command(const fs::path& archive,
                                                                         const fs::path& output_path) const {
  // Uses the configured extractor_exe_, whereas materialize_archive runs whichever extractor its
  // caller passes.
  return provisioning::extract_archive_command(extractor_exe_, archive, output_path);
}

fs::path DuixRuntimeProvisioner::materialize_archive(const fs::path& archive, const fs::path& output_path,
                                                     const fs::path& extractor) {
  // An archive that is not compressed is returned unchanged, and no command runs.
  if (!is_compressed_archive(archive)) return archive;
  // The output's parent folder may not exist yet in the cache, and the extractor is given a file
  // path inside it.
  fs::create_directories(output_path.parent_path());
  // Extracted again every time: a tar left by an interrupted run may be cut short.
  run(provisioning::extract_archive_command(extractor, archive, output_path));
  // run has already raised on a non-zero exit; this catches an extractor that exited with 0 but
  // left no file at the expected path.
  if (regular_file_exists(output_path)) return output_path;
  throw DuixRuntimeProvisioningError("Failed to extract archive to expected tar: " + output_path.string());
}

}  // namespace tavirel_api

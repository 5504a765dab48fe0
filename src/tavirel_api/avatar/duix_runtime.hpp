#pragma once
// The digital-human runtime's status: the commands that observe the Windows host and the private
// WSL2 distribution (with their output decoding), the readers of what wsl.exe prints, the ordered
// status checks (platform, WSL2, distribution, Docker, GPU, container, engine API) and the runtime
// manager that turns them into one report and offers the legacy start and stop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavirel_api/avatar/duix.hpp"
#include "tavirel_api/core/http_client.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/models/duix_runtime.hpp"

namespace tavirel_api {

struct Settings;

// ---------------------------------------------------------------------------------------------
// Runtime commands

// One finished command. By the convention of every runtime command, 127 means the program's file
// was not found and 124 that its time limit expired (the texts then say so in `stderr_text`).
struct CommandResult {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool operator==(const CommandResult&) const = default;
};

// Runs `args` (the program first, no shell) in `cwd` for at most `timeout_seconds`. A failed
// command is a result, never an error.
using CommandExecutor = std::function<CommandResult(const std::vector<std::string>& args, std::int64_t timeout_seconds,
                                                    const std::filesystem::path& cwd)>;

// The default executor. Output is captured as bytes and decoded by decode_command_output. At the
// time limit the command's whole process group is killed (what it started goes too) and the
// result comes at once: 124, the output so far, "Command timed out after <n>s". A program that
// does not exist gives 127 with the system's error text; any other failure to start throws
// ProcessStartError.
CommandResult execute_command(const std::vector<std::string>& args, std::int64_t timeout_seconds,
                              const std::filesystem::path& cwd);

// Output bytes of unknown encoding (Windows tools write UTF-8, UTF-16LE or the GBK code page) as
// text: the best-scoring of the UTF-8, UTF-16 (little-endian without a byte-order mark),
// UTF-16LE and GB 18030 readings.
std::string decode_command_output(std::string_view bytes);

// The text trimmed of white space, then at most its last `max_length` code points.
std::string tail(std::string_view value, std::size_t max_length = 500);

// POSIX shell quoting: bare when made only of [A-Za-z0-9_@%+=:,./-], '' when empty, else in
// single quotes with each inner quote written '"'"'. Names put into a root shell script go
// through it.
std::string shell_quote(std::string_view value);

// The time limit of each wsl.exe probe of the quick status.
inline constexpr std::int64_t QUICK_STATUS_COMMAND_TIMEOUT_SECONDS = 5;

// The engine could not be asked: refused or broken connections, time-outs, error statuses.
class DuixRuntimeNetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fetches the text of one URL for the status check.
class DuixRuntimeHttpClient {
 public:
  explicit DuixRuntimeHttpClient(HttpTransport transport = {}) : transport_(std::move(transport)) {}
  virtual ~DuixRuntimeHttpClient() = default;
  // GET with `timeout_seconds` for connecting and for each wait; redirects followed; the body as
  // UTF-8 without a byte-order mark. Throws DuixRuntimeNetworkError for the network and for a
  // status outside the 200s, std::invalid_argument for a URL that is not http(s), and
  // std::runtime_error for a body that is not valid UTF-8.
  virtual std::string get_text(const std::string& url, std::int64_t timeout_seconds);

 private:
  HttpTransport transport_;
};

// ---------------------------------------------------------------------------------------------
// What wsl.exe prints

inline constexpr std::string_view DEFAULT_DUIX_DISTRO_NAME = "Tavirel-Duix";
inline constexpr std::string_view DEFAULT_DUIX_CONTAINER_NAME = "tavirel-duix-avatar";

// U+0000 removed, full-width colons made ASCII, trimmed.
std::string normalize_wsl_output(std::string_view value);
bool wsl_default_version_is_2(std::string_view output);
// Whether the first line of a `wsl.exe -l -v` listing that starts with `distro_name` (letter
// case ignored) ends in the version column 2.
bool wsl_distro_is_version2(std::string_view output, std::string_view distro_name);
bool looks_like_wsl_help_text(std::string_view output);
bool looks_like_wsl_no_distribution_output(std::string_view output);
bool looks_like_wsl_update_required(std::string_view output);

// One check record with empty details.
DuixRuntimeCheck runtime_check(std::string_view key, std::string_view label, RuntimeCheckStatus status,
                               std::string message);
// First occurrences, in order.
std::vector<std::string> dedupe(const std::vector<std::string>& values);
// The (key, label) pairs of the checks after the WSL2 check, in report order.
std::vector<std::pair<std::string, std::string>> remaining_check_labels();

// ---------------------------------------------------------------------------------------------
// The runtime manager

// The runtime can't be made ready; `report` is the status that said so.
class DuixRuntimeUnavailableError : public std::runtime_error {
 public:
  explicit DuixRuntimeUnavailableError(const std::string& message,
                                       std::optional<DuixRuntimeStatusResponse> report = std::nullopt)
      : std::runtime_error(message), report(std::move(report)) {}
  std::optional<DuixRuntimeStatusResponse> report;
};

struct DuixRuntimeManagerOptions {
  CommandExecutor executor;                          // execute_command when empty
  std::shared_ptr<DuixRuntimeHttpClient> http_client;  // a default client when empty
  std::string distro_name = std::string(DEFAULT_DUIX_DISTRO_NAME);
  std::string container_name = std::string(DEFAULT_DUIX_CONTAINER_NAME);
};

// Reports check by check whether the engine's runtime can render. Holds only its configuration:
// every report is probed afresh, so one manager serves concurrent callers. In external mode it
// is the render client's ready provider.
class DuixRuntimeManager : public DuixReadyProvider {
 public:
  explicit DuixRuntimeManager(std::shared_ptr<const Settings> settings, DuixRuntimeManagerOptions options = {});

  // Every check, stopping at the first failed WSL2 or distribution check.
  DuixRuntimeStatusResponse status() const;
  // No command inside the distribution: one 3 s API request and the wsl.exe probes (5 s each).
  DuixRuntimeStatusResponse quick_status() const;
  // The engine's API alone, whatever the runtime mode.
  DuixRuntimeStatusResponse api_status() const;
  // The full status when ready; else, in managed mode with auto-start on, the start script and
  // the full status again. Throws DuixRuntimeUnavailableError when still not ready.
  DuixRuntimeStatusResponse ensure_ready() override;
  // The legacy start script through PowerShell (127 when the script is missing). A script that
  // outlives the render time-out, or PowerShell not starting, throws.
  CommandResult start() const;
  // Removes the engine container inside the distribution.
  CommandResult stop() const;

  const Settings& settings() const { return *settings_; }
  const std::string& distro_name() const { return distro_name_; }
  const std::string& container_name() const { return container_name_; }

  // ---- the single checks and their runners, in report order
  DuixRuntimeCheck check_windows_platform() const;
  DuixRuntimeCheck check_wsl2(bool quick = false) const;
  DuixRuntimeCheck check_wsl_distro(bool quick = false) const;
  DuixRuntimeCheck check_docker_engine() const;
  DuixRuntimeCheck check_wsl_gpu() const;
  DuixRuntimeCheck check_duix_container() const;
  // `timeout_seconds` absent or 0: the settings' request time-out.
  DuixRuntimeCheck check_duix_api(std::string_view label = "Duix API",
                                  std::optional<std::int64_t> timeout_seconds = std::nullopt) const;
  // `script` as root in a login shell of the distribution, with the settings' command time-out.
  CommandResult run_in_distro(const std::string& script) const;
  // `timeout_seconds` absent: the settings' command time-out.
  CommandResult run(const std::vector<std::string>& args, std::optional<std::int64_t> timeout_seconds = std::nullopt) const;
  std::vector<DuixRuntimeCheck> unknown_remaining_checks() const;
  std::vector<DuixRuntimeCheck> missing_after_wsl() const;
  std::vector<DuixRuntimeCheck> missing_after_distro() const;
  DuixRuntimeStatusResponse response(DuixRuntimeStatus status, std::vector<DuixRuntimeCheck> checks,
                                     std::vector<std::string> actions, std::vector<std::string> warnings) const;
  DuixRuntimeStatusResponse external_status() const;

 private:
  bool external_mode() const;
  // The report of a platform that is not Windows.
  DuixRuntimeStatusResponse unsupported_status(DuixRuntimeCheck platform) const;

  std::shared_ptr<const Settings> settings_;
  CommandExecutor executor_;
  std::shared_ptr<DuixRuntimeHttpClient> http_client_;
  std::string distro_name_;
  std::string container_name_;
};

}  // namespace tavirel_api

/*
 * Repairs a missing Visual C++ runtime for one Python interpreter on Windows, judged by whether
 * that interpreter can import torch. ensure_visual_cpp_runtime_for_python drives the steps in
 * order: probe, classify the failure from the output, require the bundled installer to exist and
 * match the pinned SHA-256, run it quietly, then either probe again to verify or, when the failure
 * reads as a permission problem, rerun it through a PowerShell elevation request. Every child
 * process goes through the injected runner, with the project root as working directory and a
 * per-step time-out. Each road ends in one WindowsPrerequisiteResult whose status names the branch
 * taken.
 */
#include "tavirel_api/host/windows_prerequisites.hpp"


#include <fstream>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/powershell.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {

namespace {

// Fixed result messages; the missing and unverified installer ones get the installer path
// appended.
constexpr const char* PRESENT_MESSAGE = "Visual C++ Runtime is already available to PyTorch.";
constexpr const char* NOT_APPLICABLE_MESSAGE = "PyTorch probe failed for a non-VC++ Runtime reason.";
constexpr const char* MISSING_INSTALLER_MESSAGE = "Bundled Visual C++ Runtime installer is missing: ";
constexpr const char* UNVERIFIED_INSTALLER_MESSAGE = "Bundled Visual C++ Runtime installer failed verification: ";
constexpr const char* INSTALLED_MESSAGE = "Visual C++ Runtime was installed and PyTorch import now works.";
constexpr const char* INSTALL_UNVERIFIED_MESSAGE =
    "Visual C++ Runtime installer completed but PyTorch import still fails.";
constexpr const char* ELEVATION_REQUESTED_MESSAGE =
    "Visual C++ Runtime installer was started with Windows elevation; restart Tavirel after approving the "
    "installer if ASR is still unavailable.";
constexpr const char* ELEVATION_FAILED_MESSAGE = "Windows elevation request failed.";

// Standard output, a line feed, standard error; trimmed.
std::string combined_output(const ProcessResult& result) {
  // The line feed keeps the two streams from running together; trimming turns white-space-only
  // output into an empty string, so or_default falls back to the fixed message.
  return text::trim(result.stdout_text + "\n" + result.stderr_text);
}

// An empty value yields the fixed fallback text; anything else is returned as is.
std::string or_default(std::string value, const char* fallback) { return value.empty() ? fallback : value; }

// SHA-256 of a file, read in pieces; empty when it can't be read.
std::string file_sha256(const fs::path& path) {
  // Binary mode, so the bytes are hashed exactly as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  Sha256 hasher;
  std::string buffer(1 << 16, '\0');
  // The last read normally stops at end of file with a partial count, so gcount is hashed before
  // the loop test ends the loop.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  // A loop that ended anywhere but end of file, or on a bad stream, was a read error; the empty
  // result can't equal the non-empty pin that is_pinned_installer requires.
  if (!in.eof() || in.bad()) return {};
  return hasher.hex_digest();
}

bool is_pinned_installer(const fs::path& installer, const std::string& pinned) {
  // The pin is trimmed and lower-cased before the comparison, so case and surrounding white space
  // in the configured value don't matter.
  const std::string expected = text::ascii_lower(text::trim(pinned));
  // With no pin configured, every installer is refused and nothing is run.
  if (expected.empty()) return false;
  std::error_code ec;
  // Directories and other non-regular paths are refused before hashing; the error_code keeps a
  // failing status query from throwing.
  if (!fs::is_regular_file(installer, ec)) return false;
  return file_sha256(installer) == expected;
}

}  // namespace

// Case-insensitive. Either the explicit redistributable phrase, or a DLL load failure ("winerror
// 126" or "error loading") that also mentions torch or c10.dll; "No module named torch" is false
// because neither load phrase appears.
bool is_missing_visual_cpp_runtime_error(std::string_view message) {
  const std::string lowered = text::lower(message);
  const auto has = [&](const char* word) { return lowered.find(word) != std::string::npos; };
  if (has("visual c++ redistributable is not installed")) return true;
  return (has("winerror 126") || has("error loading")) && (has("torch") || has("c10.dll"));
}

// Exit code 740 or 5 decides alone; otherwise the output is searched for either phrase.
bool is_elevation_required(int returncode, std::string_view message) {
  if (returncode == 740 || returncode == 5) return true;
  const std::string lowered = text::lower(message);
  return lowered.find("access is denied") != std::string::npos ||
         lowered.find("requires elevation") != std::string::npos;
}

// Start-Process with -Verb RunAs asks Windows for elevation, -Wait blocks until the installer ends
// and -PassThru returns its process, whose exit code becomes the script's own.
std::string elevated_install_script(const fs::path& installer) {
  return "$p = Start-Process -FilePath " + powershell_single_quote(installer.string()) +
         " -ArgumentList '/install','/quiet','/norestart' -Verb RunAs -Wait -PassThru; exit $p.ExitCode";
}

WindowsPrerequisiteManager::WindowsPrerequisiteManager(fs::path project_root, WindowsPrerequisiteOptions options)
    : project_root_(std::move(project_root)), options_(std::move(options)) {
  // An empty runner is replaced once here, so every later call can use options_.process_runner
  // without checking.
  if (!options_.process_runner) options_.process_runner = default_process_runner();
}

fs::path WindowsPrerequisiteManager::visual_cpp_installer() const {
  return project_root_ / "runtime" / "tools" / "installers" / "vcredist" / "vc_redist.x64.exe";
}

// Every child runs in the project root with a half-second pipe_grace; only the time-out differs
// between steps.
ProcessOptions WindowsPrerequisiteManager::options_with_timeout(int seconds) const {
  ProcessOptions options;
  options.cwd = project_root_;
  options.timeout = std::chrono::seconds(seconds);
  options.pipe_grace = std::chrono::milliseconds(500);
  return options;
}

ProcessResult WindowsPrerequisiteManager::probe_torch_import(const fs::path& python_exe) const {
  ProcessOptions options = options_with_timeout(PROBE_TIMEOUT_SECONDS);
  auto env = process_environment();
  // Makes Python write its messages as UTF-8, so the keyword search sees the same text whatever
  // the console code page.
  env["PYTHONIOENCODING"] = "utf-8";
  // process_environment's entries are copied into the ordered map that options.env holds.
  options.env = std::map<std::string, std::string>(env.begin(), env.end());
  // Success is judged by the exit code alone; the printed marker is not checked.
  return run_checked(options_.process_runner, {python_exe.string(), "-c", "import torch; print('torch-ok')"}, options);
}

ProcessResult WindowsPrerequisiteManager::request_elevated_install(const fs::path& installer) const {
  // -NoProfile and -ExecutionPolicy Bypass keep the user's profile and script policy out of the
  // one-line command; this step gets the longest of the three time-outs.
  return run_checked(options_.process_runner,
                     {"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                      elevated_install_script(installer)},
                     options_with_timeout(ELEVATED_TIMEOUT_SECONDS));
}

WindowsPrerequisiteResult WindowsPrerequisiteManager::ensure_visual_cpp_runtime_for_python(
    const fs::path& python_exe) const {
  ProcessResult probe;
  // Only a probe that times out or can't start is caught here; any other exception from the runner
  // reaches the caller.
  try {
    probe = probe_torch_import(python_exe);
  } catch (const ProcessTimeoutError& e) {
    // A slow or broken interpreter says nothing about the runtime; it must not stop the server.
    return {.status = "not_applicable", .message = e.what()};
  } catch (const ProcessStartError& e) {
    return {.status = "not_applicable", .message = e.what()};
  }
  // Exit code 0 means torch already imports, so nothing is installed.
  if (probe.exit_code == 0) return {.status = "present", .message = PRESENT_MESSAGE};
  const std::string probe_output = combined_output(probe);
  // Any other import failure, such as torch not being installed at all, is reported with the
  // interpreter's own output.
  if (!is_missing_visual_cpp_runtime_error(probe_output))
    return {.status = "not_applicable", .message = or_default(probe_output, NOT_APPLICABLE_MESSAGE)};

  const fs::path installer = visual_cpp_installer();
  const std::string installer_path = installer.string();
  // A missing file and a file with the wrong hash share the status missing_installer and differ
  // only in their message.
  if (!path_exists(installer))
    return {.status = "missing_installer", .message = MISSING_INSTALLER_MESSAGE + installer_path,
            .installer_path = installer_path};
  // Nothing runs, let alone elevated, unless it is the redistributable this release pinned.
  if (!is_pinned_installer(installer, options_.pinned_installer_sha256))
    return {.status = "missing_installer", .message = UNVERIFIED_INSTALLER_MESSAGE + installer_path,
            .installer_path = installer_path};

  // Not wrapped in try: an installer that can't start or outlives INSTALL_TIMEOUT_SECONDS throws
  // to the caller.
  const ProcessResult install = run_checked(options_.process_runner,
                                            {installer_path, "/install", "/quiet", "/norestart"},
                                            options_with_timeout(INSTALL_TIMEOUT_SECONDS));
  // Exit codes 0 and 3010 both count as a completed install and lead to a second probe with the
  // same interpreter.
  if (install.exit_code == 0 || install.exit_code == 3010) {
    ProcessResult verify;
    try {
      // A re-probe that times out or can't start gives install_unverified rather than throwing.
      verify = probe_torch_import(python_exe);
    } catch (const ProcessTimeoutError& e) {
      return {.status = "install_unverified", .message = e.what(), .installer_path = installer_path};
    } catch (const ProcessStartError& e) {
      return {.status = "install_unverified", .message = e.what(), .installer_path = installer_path};
    }
    if (verify.exit_code == 0)
      return {.status = "installed", .message = INSTALLED_MESSAGE, .installer_path = installer_path};
    return {.status = "install_unverified", .message = or_default(combined_output(verify), INSTALL_UNVERIFIED_MESSAGE),
            .installer_path = installer_path};
  }
  // The output is combined once and serves both the elevation test and the install_failed message.
  const std::string detail = combined_output(install);
  if (is_elevation_required(install.exit_code, detail)) {
    // Tried once; the script passes the elevated installer's exit code through as its own.
    const ProcessResult elevated = request_elevated_install(installer);
    // Torch is not probed again after the elevated run, so success is reported as
    // elevation_requested, not installed.
    if (elevated.exit_code == 0)
      return {.status = "elevation_requested", .message = ELEVATION_REQUESTED_MESSAGE, .installer_path = installer_path};
    return {.status = "elevation_failed", .message = or_default(combined_output(elevated), ELEVATION_FAILED_MESSAGE),
            .installer_path = installer_path};
  }
  // When the installer printed nothing, the message carries the bare code, e.g. "Visual C++
  // Runtime installer exited with 1603."
  return {.status = "install_failed",
          .message = detail.empty()
                         ? "Visual C++ Runtime installer exited with " + std::to_string(install.exit_code) + "."
                         : detail,
          .installer_path = installer_path};
}

}  // namespace tavirel_api

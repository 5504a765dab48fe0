#pragma once
// The Visual C++ runtime that PyTorch needs in the speech-recognition environment on Windows:
// probe an import, recognise the missing runtime in the interpreter's output, run the bundled
// redistributable (quietly, then once more through an elevation request) and verify the repair.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/core/process.hpp"

namespace tavirel_api {

struct WindowsPrerequisiteResult {
  std::string key = "visual_cpp_runtime";
  // "present", "not_applicable", "missing_installer", "installed", "install_unverified",
  // "elevation_requested", "elevation_failed" or "install_failed".
  std::string status;
  std::string message;
  std::optional<std::string> installer_path;
};

// Whether an interpreter's output shows the missing runtime.
bool is_missing_visual_cpp_runtime_error(std::string_view message);
// Whether a failed install needs elevation (Windows codes 740 and 5, or the words for them).
bool is_elevation_required(int returncode, std::string_view message);
// The script that runs the installer elevated and exits with its exit code.
std::string elevated_install_script(const std::filesystem::path& installer);

struct WindowsPrerequisiteOptions {
  ProcessRunner process_runner;  // empty: run_process
  // SHA-256 (hex) the bundled installer must have before it runs; empty: it never runs.
  std::string pinned_installer_sha256;
};

class WindowsPrerequisiteManager {
 public:
  static constexpr int PROBE_TIMEOUT_SECONDS = 30;
  static constexpr int INSTALL_TIMEOUT_SECONDS = 300;
  static constexpr int ELEVATED_TIMEOUT_SECONDS = 600;

  explicit WindowsPrerequisiteManager(std::filesystem::path project_root, WindowsPrerequisiteOptions options = {});

  // project_root/runtime/tools/installers/vcredist/vc_redist.x64.exe
  std::filesystem::path visual_cpp_installer() const;
  // The whole check for one interpreter; every road ends in one result. Only an installer or
  // elevated run that can't start or outlives its time-out throws.
  WindowsPrerequisiteResult ensure_visual_cpp_runtime_for_python(const std::filesystem::path& python_exe) const;

  ProcessResult probe_torch_import(const std::filesystem::path& python_exe) const;
  ProcessResult request_elevated_install(const std::filesystem::path& installer) const;

 private:
  ProcessOptions options_with_timeout(int seconds) const;

  std::filesystem::path project_root_;
  WindowsPrerequisiteOptions options_;
};

}  // namespace tavirel_api

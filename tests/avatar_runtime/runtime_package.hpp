#pragma once
// An offline runtime package the host stand-ins can install (real zstd-compressed tars, the 7z
// stand-in in its bin/, a host script that answers ready); `free_port` gives the engine that
// `docker run` starts its port.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/core/process.hpp"

namespace tavirel_test {

inline void run_ok(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  tavirel_api::ProcessOptions o;
  o.cwd = cwd;
  o.timeout = std::chrono::seconds(30);
  const tavirel_api::ProcessResult r = tavirel_api::run_process(argv, o);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
}

// The package with its default names under `package`, built in `work`.
inline void write_offline_runtime_package(const std::filesystem::path& package, const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  write_text(work / "rootfs/etc/os-release", "NAME=stand-in\n");
  run_ok({"tar", "-cf", (work / "Tavirel-Duix-1.0.0.tar").string(), "-C", (work / "rootfs").string(), "."}, work);
  write_text(work / "image/manifest.json", R"([{"RepoTags": ["guiji2025/duix.avatar-5090:0.1.0_sdk_slim"]}])");
  run_ok({"tar", "-cf", (work / "0.1.0_sdk_slim.tar").string(), "-C", (work / "image").string(), "manifest.json"}, work);
  fs::create_directories(package / "archives/wsl");
  fs::create_directories(package / "archives/images");
  run_ok({"zstd", "-q", "-f", (work / "Tavirel-Duix-1.0.0.tar").string(), "-o",
          (package / "archives/wsl/Tavirel-Duix-1.0.0.tar.zst").string()},
         work);
  run_ok({"zstd", "-q", "-f", (work / "0.1.0_sdk_slim.tar").string(), "-o",
          (package / "archives/images/0.1.0_sdk_slim.tar.zst").string()},
         work);
  write_text(package / "manifest.json", R"({"runtime_version": "1.0.0"})");
  fs::create_directories(package / "bin");
  fs::create_symlink(TAVIREL_HOST_STANDIN_EXE, package / "bin/7z");
  write_text(package / "scripts/prepare-host.ps1",
             "echo 'checking the host'\necho '{\"ready\": true, \"message\": \"ok\"}'\n");
  write_text(package / "installers/wsl/wsl_update_x64.msi", "msi");
}

}  // namespace tavirel_test

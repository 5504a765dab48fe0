// The Docker engine inside the distribution, the GPU check and the engine image.
#include "tavirel_api/avatar_runtime/command_text.hpp"
#include "tavirel_api/avatar_runtime/engine_commands.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"

namespace tavirel_api {

using namespace provisioning;
namespace fs = std::filesystem;

namespace {

// Prefix of the GPU error; ensure_wsl_gpu_available appends up to the last 800 characters of the
// command output.
const std::string GPU_UNAVAILABLE_TEXT =
    "WSL 内无法访问 NVIDIA GPU，Duix 数字人渲染服务无法启动。请确认系统为 Windows 10 21H2 或 Windows 11，并安装或升级"
    "支持 WSL GPU 的 NVIDIA Studio/Game Ready 驱动；完成后重启 Windows 再打开 Tavirel。 详情：";
// Prefix of the load error; run_docker_load appends up to the last 1200 characters of the output.
const std::string BROKEN_IMAGE_LOAD_TEXT =
    "Docker 镜像加载失败，可能是磁盘空间不足或镜像缓存损坏。请释放 C 盘空间后点击修复 Runtime，Tavirel 会重新加载 Duix "
    "镜像。 详情：";

// The first of the texts that has any character at all (blanks count).
const std::string& first_present(const std::string& a, const std::string& b, const std::string& fallback) {
  if (!a.empty()) return a;
  if (!b.empty()) return b;
  return fallback;
}

// Matches substrings case-insensitively over both streams, whatever the exit code, against signs
// that WSL itself failed to start or the command timed out, as opposed to Docker failing.
bool is_startup_instability(const CommandResult& result) {
  return contains_any_lowered(result.stdout_text + "\n" + result.stderr_text,
                              {"failed to start the systemd user session", "wsl/service/e_unexpected", "e_unexpected",
                               "command timed out", "timed out"});
}

}  // namespace

bool looks_like_wsl_startup_instability(const CommandResult& result) { return is_startup_instability(result); }

// A successful result never counts, even when its output mentions these texts; the patterns cover
// the disk image name and the path-not-found message in English and Chinese.
bool is_missing_wsl_disk_error(const CommandResult& result) {
  if (result.exit_code == 0) return false;
  return contains_any_lowered(result.stdout_text + "\n" + result.stderr_text,
                              {"error_path_not_found", "mountdisk/hcs", "ext4.vhdx", "系统找不到指定的路径",
                               "cannot find the path specified"});
}

// Judged by the output alone, not the exit code, so a load that prints one of these texts is
// treated as broken even if it exits 0.
bool docker_load_output_has_error(const CommandResult& result) {
  return contains_any_lowered(result.stdout_text + "\n" + result.stderr_text,
                              {"error unpacking image", "failed to extract layer", "incomplete deflate data",
                               "corrupted -- incomplete", "no space left on device", "write /var/lib/docker",
                               "unexpected eof"});
}

CommandResult DuixRuntimeProvisioner::start_docker(const std::string& distro_name) {
  return run_in_distro(distro_name, docker_start_script(), false, settings_->duix_runtime_command_timeout_seconds);
}

// Recovers at most once: when the first start shows WSL instability, the distribution is
// terminated and the start runs once more, and that second result is returned whatever it is. Any
// other failure is returned unchanged.
CommandResult DuixRuntimeProvisioner::start_docker_with_recovery(const std::string& distro_name) {
  const CommandResult result = start_docker(distro_name);
  if (!looks_like_wsl_startup_instability(result)) return result;
  // Stderr is preferred for the log detail, and the detail is empty when both streams are empty.
  const std::string detail = tail(first_present(result.stderr_text, result.stdout_text, ""), 800);
  append_runtime_log(
      "Duix Runtime detected WSL startup instability; terminating distro and retrying docker start. details=" + detail);
  run({"wsl.exe", "--terminate", distro_name}, true, settings_->duix_runtime_command_timeout_seconds);
  return start_docker(distro_name);
}

void DuixRuntimeProvisioner::ensure_wsl_gpu_available(const std::string& distro_name) {
  // nvidia-smi answering inside the distribution is the test for GPU access, and any non-zero exit
  // throws.
  const CommandResult result = run_in_distro(distro_name, "nvidia-smi --query-gpu=name,driver_version --format=csv,noheader",
                                             true, settings_->duix_runtime_command_timeout_seconds);
  if (result.exit_code == 0) return;
  static const std::string fallback = "WSL 内无法访问 NVIDIA GPU";
  throw DuixRuntimeProvisioningError(GPU_UNAVAILABLE_TEXT +
                                     tail(first_present(result.stderr_text, result.stdout_text, fallback), 800));
}

bool DuixRuntimeProvisioner::docker_image_exists(const std::string& distro_name, const std::string& image_reference) {
  // The script starts the engine first, so this can be called before Docker is known to be
  // running; only the exit code is used.
  return run_in_distro(distro_name, image_presence_script(image_reference), true,
                       settings_->duix_runtime_command_timeout_seconds)
             .exit_code == 0;
}

CommandResult DuixRuntimeProvisioner::run_docker_load(const std::string& distro_name, const fs::path& image_tar) {
  CommandResult result = run_in_distro(distro_name, image_load_script(windows_path_to_wsl_path(image_tar)));
  if (docker_load_output_has_error(result)) {
    // Unlike the other details, stdout is preferred here, with stderr as the fallback.
    const std::string& source = result.stdout_text.empty() ? result.stderr_text : result.stdout_text;
    throw DuixRuntimeProvisioningError(BROKEN_IMAGE_LOAD_TEXT + tail(source, 1200));
  }
  return result;
}

void DuixRuntimeProvisioner::ensure_image_loaded(const DuixRuntimeProvisionPlan& plan,
                                                 const StoredProvisionState& stored) {
  // The load is skipped only when the stored fingerprint matches the plan and the image is
  // present; a matching fingerprint with a missing image still reloads.
  if (runtime_fingerprint_matches(plan, stored) && docker_image_exists(plan.distro_name, plan.image_reference)) {
    append_runtime_log("Duix Runtime image already exists with matching runtime fingerprint; skipping docker load: " +
                       plan.image_reference);
    return;
  }
  const fs::path image_tar = materialize_archive(plan.image_archive, plan.image_tar, plan.extractor_exe);
  // Progress is written after extraction and before the load starts.
  write_progress_state(plan, {.stage = "load_image",
                              .percent = 74,
                              .message = "正在加载数字人引擎",
                              .last_action = "install-progress",
                              .distro_installed = true});
  run_docker_load(plan.distro_name, image_tar);
}

// A standalone load in which a non-empty caller archive overrides the plan's and no fingerprint
// skip applies. The start_docker result is not checked, because the load script starts the engine
// again itself.
CommandResult DuixRuntimeProvisioner::load_image(const std::optional<fs::path>& archive) {
  const DuixRuntimeProvisionPlan plan = build_install_plan();
  const fs::path archive_path = archive && !archive->empty() ? *archive : fs::path(plan.image_archive);
  const fs::path image_tar = materialize_archive(archive_path, plan.image_tar, plan.extractor_exe);
  start_docker(plan.distro_name);
  return run_docker_load(plan.distro_name, image_tar);
}

}  // namespace tavirel_api

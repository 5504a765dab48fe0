// The install plan: every path and name of the offline runtime package, what is missing from it,
// the host prerequisites and the install steps shown to the user.
#include "tavirel_api/avatar_runtime/engine_commands.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

using namespace provisioning;
namespace fs = std::filesystem;

namespace {

// An absent key gives the fallback; a present key, null included, is converted by json_text.
std::string manifest_text(const Json& manifest, const char* key, std::string_view fallback) {
  auto it = manifest.find(key);
  return it == manifest.end() ? std::string(fallback) : json_text(*it);
}

}  // namespace

// Only an extractor named 7z.exe, in any letter case, needs 7z.dll beside it. For example,
// tools/7Z.EXE with no tools/7z.dll returns that DLL path. Any other extractor has no listed
// dependency.
std::vector<fs::path> missing_extractor_dependencies(const fs::path& extractor) {
  if (text::ascii_lower(extractor.filename().string()) != "7z.exe") return {};
  const fs::path dll = extractor.parent_path() / "7z.dll";
  if (regular_file_exists(dll)) return {};
  return {dll};
}

// Absolute paths are returned as given. Relative ones are joined to the runtime root and
// normalized by weakly_canonical, which resolves dot segments and the parts that exist on disk.
fs::path DuixRuntimeProvisioner::resolve_runtime_archive(const std::string& relative) const {
  const fs::path path(relative);
  if (path.is_absolute()) return path;
  return fs::weakly_canonical(fs::absolute(runtime_root_ / path));
}

// Reads the manifest afresh on each call and derives every path from it or from defaults. Nothing
// here runs a command, and plan.ready is true only when nothing is missing.
DuixRuntimeProvisionPlan DuixRuntimeProvisioner::build_install_plan() const {
  const Json manifest = load_manifest();
  DuixRuntimeProvisionPlan plan;
  plan.runtime_version = manifest_text(manifest, "runtime_version", DEFAULT_DUIX_RUNTIME_VERSION);
  plan.distro_name = manifest_text(manifest, "distro_name", DEFAULT_DUIX_DISTRO_NAME);
  plan.container_name = manifest_text(manifest, "container_name", DEFAULT_DUIX_CONTAINER_NAME);
  std::string settings_url = settings_->duix_service_url;
  while (!settings_url.empty() && settings_url.back() == '/') settings_url.pop_back();
  plan.service_url = manifest_text(manifest, "service_url", settings_url);
  plan.image_reference = manifest_text(manifest, "image_reference", DEFAULT_DUIX_IMAGE_REFERENCE);

  // The tag is whatever follows the first colon, or the whole reference when there is no colon. An
  // image_reference of engine:1.2 gives archives/images/1.2.tar.zst as the default image archive.
  const auto colon = plan.image_reference.find(':');
  const std::string image_tag = colon == std::string::npos ? plan.image_reference : plan.image_reference.substr(colon + 1);
  // With distro name D and version 1.0, the default distribution archive is
  // archives/wsl/D-1.0.tar.zst under the runtime root.
  const fs::path distro_archive = resolve_runtime_archive(manifest_text(
      manifest, "distro_archive", "archives/wsl/" + plan.distro_name + "-" + plan.runtime_version + ".tar.zst"));
  const fs::path image_archive =
      resolve_runtime_archive(manifest_text(manifest, "image_archive", "archives/images/" + image_tag + ".tar.zst"));
  const fs::path distro_tar = cache_dir() / "wsl" / archive_tar_name(distro_archive);
  const fs::path image_tar = cache_dir() / "images" / archive_tar_name(image_archive);
  const bool distro_compressed = is_compressed_archive(distro_archive);
  const bool image_compressed = is_compressed_archive(image_archive);

  plan.runtime_root = runtime_root_.string();
  plan.manifest_path = manifest_path().string();
  plan.state_path = state_path().string();
  plan.cache_dir = cache_dir().string();
  plan.install_root = install_root().string();
  plan.distro_archive = distro_archive.string();
  plan.image_archive = image_archive.string();
  plan.distro_tar = distro_tar.string();
  plan.image_tar = image_tar.string();
  plan.extractor_exe = extractor_exe_.string();

  if (!regular_file_exists(manifest_path())) plan.missing.push_back(plan.manifest_path);
  if (!regular_file_exists(distro_archive)) plan.missing.push_back(plan.distro_archive);
  if (!regular_file_exists(image_archive)) plan.missing.push_back(plan.image_archive);
  // The extractor is required only when one of the archives is compressed. It may be any existing
  // path, while the archives must be regular files.
  if (distro_compressed || image_compressed) {
    if (!path_exists(extractor_exe_)) plan.missing.push_back(plan.extractor_exe);
    for (const fs::path& dependency : missing_extractor_dependencies(extractor_exe_))
      plan.missing.push_back(dependency.string());
  }

  // An absent key gives the bundled default path, and a present value that json_truthy rejects
  // disables that installer. Installers that are missing on disk are not added to the missing
  // list.
  const auto installer = [&](const char* key, const char* fallback) -> std::optional<std::string> {
    auto it = manifest.find(key);
    const Json value = it == manifest.end() ? Json(fallback) : *it;
    if (!json_truthy(value)) return std::nullopt;
    return resolve_runtime_archive(json_text(value)).string();
  };
  plan.wsl_installer = installer("wsl_installer", "installers/wsl/wsl.x64.msi");
  plan.wsl_kernel_installer = installer("wsl_kernel_installer", "installers/wsl/wsl_update_x64.msi");

  if (plan.distro_name != DEFAULT_DUIX_DISTRO_NAME)
    plan.warnings.push_back("Runtime distro name overridden to " + plan.distro_name);
  plan.host_prerequisites = host_prerequisites(plan.distro_name);

  // Extraction steps are listed only for compressed archives, and the import or load step then
  // takes the extracted tar from the cache instead of the archive.
  if (distro_compressed)
    plan.steps.push_back({"extract_distro_archive", "解压 WSL 发行版", extract_archive_command(distro_archive, distro_tar)});
  // The import passes --version 2, so the distribution is created as WSL2 whatever the default
  // version is.
  plan.steps.push_back({"import_distro", "导入 Tavirel-Duix 发行版",
                        {"wsl.exe", "--import", plan.distro_name, plan.install_root,
                         distro_compressed ? plan.distro_tar : plan.distro_archive, "--version", "2"}});
  plan.steps.push_back({"start_docker", "启动内置 Docker", start_docker_command(plan.distro_name)});
  if (image_compressed)
    plan.steps.push_back({"extract_image_archive", "解压 Duix 镜像", extract_archive_command(image_archive, image_tar)});
  plan.steps.push_back(
      {"load_image", "加载 Duix 镜像", load_image_command(plan.distro_name, image_compressed ? image_tar : image_archive)});
  plan.steps.push_back({"run_container", "启动 Duix 数字人容器",
                        run_container_command(plan.distro_name, plan.container_name, plan.image_reference)});
  plan.steps.push_back({"verify_runtime", "验证 Duix Runtime", {"verify-runtime"}});
  plan.ready = plan.missing.empty();
  return plan;
}

// Off Windows, the only prerequisite is an unsupported-platform entry. On Windows four are listed,
// and only the NVIDIA driver entry is manual, with no command.
std::vector<DuixRuntimeHostPrerequisite> DuixRuntimeProvisioner::host_prerequisites(
    const std::string& distro_name) const {
  if (settings_->platform != "windows") {
    DuixRuntimeHostPrerequisite platform{.key = "windows_platform",
                                         .label = "Windows x64 平台",
                                         .status = "unsupported",
                                         .message = "当前平台为 " + settings_->platform +
                                                    "，Duix Runtime 托管安装仅支持 Windows。",
                                         .user_action = "请在 Windows x64 客户端使用 Duix Runtime。"};
    return {platform};
  }
  const std::string script = (runtime_root_ / "scripts" / "prepare-host.ps1").string();
  return {
      {.key = "windows_optional_features",
       .label = "启用 WSL2 和虚拟机平台组件",
       .status = "planned",
       .message = "首次安装会以管理员权限启用 WSL2 与 VirtualMachinePlatform，系统可能需要重启。",
       .requires_admin = true,
       .requires_reboot = true,
       .command = {"powershell.exe", "-ExecutionPolicy", "Bypass", "-File", script}},
      {.key = "wsl_default_version",
       .label = "设置 WSL 默认版本为 2",
       .status = "planned",
       .message = "Tavirel 会把 WSL 默认发行版版本设置为 WSL2，避免导入到 WSL1。",
       .command = {"wsl.exe", "--set-default-version", "2"}},
      {.key = "nvidia_wsl_driver",
       .label = "NVIDIA WSL GPU 驱动",
       .status = "manual",
       .message = "Duix 需要 Windows NVIDIA 驱动支持 WSL GPU。Tavirel 只检测，不静默安装显卡驱动。",
       .user_action = "如检测失败，请安装或升级支持 WSL GPU 的 NVIDIA Studio/Game Ready 驱动。"},
      {.key = "reboot_resume",
       .label = "重启后继续安装",
       .status = "planned",
       .message = "若启用组件后需要重启，Tavirel 下次启动会继续导入 " + distro_name + " 运行环境。",
       .requires_reboot = true},
  };
}

// Throws with every missing path joined by commas; for a plan from build_install_plan, ready holds
// exactly when missing is empty.
void DuixRuntimeProvisioner::ensure_plan_ready(const DuixRuntimeProvisionPlan& plan) const {
  if (plan.ready && plan.missing.empty()) return;
  std::string joined;
  for (const auto& item : plan.missing) {
    if (!joined.empty()) joined += ", ";
    joined += item;
  }
  throw DuixRuntimeProvisioningError("Duix Runtime install plan is incomplete: " + joined);
}

}  // namespace tavirel_api

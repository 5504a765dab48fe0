#pragma once
// Reports on the digital-human runtime: its status checks, the install plan, host preparation
// and the persisted provisioning state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

// The status checks in the order they run, with the names users see.
struct DuixRuntimeCheckName {
  std::string_view key;
  std::string_view label;
};
inline constexpr std::array<DuixRuntimeCheckName, 7> DUIX_RUNTIME_CHECKS = {{
    {"windows_platform", "Windows 平台"},
    {"wsl2", "WSL2 组件"},
    {"wsl_distro", "Tavirel-Duix 发行版"},
    {"docker_engine", "内置 Docker Engine"},
    {"wsl_gpu", "WSL GPU 加速"},
    {"duix_container", "Duix 容器"},
    {"duix_api", "Duix API"},
}};
// The engine API check's label when the runtime is a service the user runs.
inline constexpr std::string_view EXTERNAL_DUIX_API_LABEL = "外部 Duix API";

// The label of a check by its key and the runtime mode; empty for an unknown key.
std::string_view duix_runtime_check_label(std::string_view key, DuixRuntimeMode mode = DuixRuntimeMode::managed);

struct DuixRuntimeCheck {
  std::string key;
  std::string label;
  RuntimeCheckStatus status = RuntimeCheckStatus::unknown;
  std::string message;
  Json details = Json::object();
  static const rec::Schema<DuixRuntimeCheck>& schema();
};

// `ready` is set by the builder alongside `status` (true exactly for "ready"); the record does not
// derive one from the other.
struct DuixRuntimeStatusResponse {
  DuixRuntimeStatus status = DuixRuntimeStatus::not_ready;
  bool ready = false;
  DuixRuntimeMode runtime_mode = DuixRuntimeMode::managed;
  std::string service_url;
  std::string distro_name;
  std::string container_name;
  std::string log_path;
  std::vector<DuixRuntimeCheck> checks;
  std::vector<std::string> actions;
  std::vector<std::string> warnings;
  static const rec::Schema<DuixRuntimeStatusResponse>& schema();
};

struct DuixRuntimeProvisionStepRecord {
  std::string key;
  std::string label;
  std::vector<std::string> command;
  static const rec::Schema<DuixRuntimeProvisionStepRecord>& schema();
};

// `status` is free text ("planned", "manual", "unsupported"), not an enumeration.
struct DuixRuntimeHostPrerequisiteRecord {
  std::string key;
  std::string label;
  std::string status;
  std::string message;
  bool requires_admin = false;
  bool requires_reboot = false;
  std::vector<std::string> command;
  std::optional<std::string> user_action;
  static const rec::Schema<DuixRuntimeHostPrerequisiteRecord>& schema();
};

struct DuixRuntimeProvisionPlanResponse {
  bool ready = false;
  std::vector<std::string> missing;
  std::vector<std::string> warnings;
  std::string runtime_root;
  std::string manifest_path;
  std::string state_path;
  std::string cache_dir;
  std::string install_root;
  std::string distro_archive;
  std::string image_archive;
  std::string distro_tar;
  std::string image_tar;
  std::string distro_name;
  std::string container_name;
  std::string service_url;
  std::string runtime_version;
  std::string image_reference;
  std::string extractor_exe;
  std::optional<std::string> wsl_installer;
  std::optional<std::string> wsl_kernel_installer;
  std::vector<DuixRuntimeHostPrerequisiteRecord> host_prerequisites;
  std::vector<DuixRuntimeProvisionStepRecord> steps;
  static const rec::Schema<DuixRuntimeProvisionPlanResponse>& schema();
};

struct DuixRuntimeHostPreparationResponse {
  bool ready = false;
  bool requires_elevation = false;
  bool requires_reboot = false;
  bool requires_wsl_update = false;
  bool offline_installer_available = false;
  std::optional<std::string> offline_installer_path;
  int exit_code = 0;
  std::string message;
  std::string stdout_text;  // JSON "stdout"
  std::string stderr_text;  // JSON "stderr"
  static const rec::Schema<DuixRuntimeHostPreparationResponse>& schema();
};

// `updated_at` is kept as the stored text, never reformatted.
struct DuixRuntimeProvisionStateResponse {
  bool ready = false;
  bool installed = false;
  bool distro_installed = false;
  bool image_loaded = false;
  bool container_running = false;
  std::string runtime_version;
  std::string distro_name;
  std::string container_name;
  std::string last_action;
  std::string updated_at;
  std::string progress_stage = "idle";
  std::int64_t progress_percent = 0;
  std::string progress_message;
  Json details = Json::object();
  static const rec::Schema<DuixRuntimeProvisionStateResponse>& schema();
};

}  // namespace tavirel_api

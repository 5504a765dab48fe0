/*
 * Resolves the display label for a Duix runtime status check and defines the JSON schemas for the
 * runtime's status, provisioning plan, host preparation and provisioning state records. Each
 * schema is built once, on its first call, as a function-local static and returned by reference,
 * so every caller shares one instance. The label lookup reads the check table declared in the
 * header. Only the engine API check changes its name, and only when the runtime is external.
 */
#include "tavirel_api/models/duix_runtime.hpp"

namespace tavirel_api {

// Only the pair of key "duix_api" and external mode is overridden; any other key, in either mode,
// takes its table label. For example, ("duix_api", external) gives EXTERNAL_DUIX_API_LABEL, while
// both ("duix_api", managed) and ("wsl2", external) give the table entry. The returned views refer
// to constexpr string literals, so they stay valid after the call.
std::string_view duix_runtime_check_label(std::string_view key, DuixRuntimeMode mode) {
  if (key == "duix_api" && mode == DuixRuntimeMode::external) return EXTERNAL_DUIX_API_LABEL;
  // Linear scan of the seven table entries; the first match wins, which would matter only if a key
  // were listed twice.
  for (const auto& check : DUIX_RUNTIME_CHECKS)
    if (check.key == key) return check.label;
  // An unknown key yields a default-constructed, empty view rather than an error, so callers must
  // test for emptiness.
  return {};
}

const rec::Schema<DuixRuntimeCheck>& DuixRuntimeCheck::schema() {
  using R = DuixRuntimeCheck;
  static const auto s = rec::Schema<R>("DuixRuntimeCheck", [](auto& s) {
    // Four of the five fields are marked required; details is not.
    s.field("key", &R::key).required();
    s.field("label", &R::label).required();
    s.field("status", &R::status).required();
    s.field("message", &R::message).required();
    s.field("details", &R::details);
  });
  return s;
}

const rec::Schema<DuixRuntimeStatusResponse>& DuixRuntimeStatusResponse::schema() {
  using R = DuixRuntimeStatusResponse;
  static const auto s = rec::Schema<R>("DuixRuntimeStatusResponse", [](auto& s) {
    s.field("status", &R::status).required();
    s.field("ready", &R::ready).required();
    // runtime_mode is the only scalar here not marked required; the list fields checks, actions
    // and warnings are not marked required either.
    s.field("runtime_mode", &R::runtime_mode);
    s.field("service_url", &R::service_url).required();
    s.field("distro_name", &R::distro_name).required();
    s.field("container_name", &R::container_name).required();
    s.field("log_path", &R::log_path).required();
    s.field("checks", &R::checks);
    s.field("actions", &R::actions);
    s.field("warnings", &R::warnings);
  });
  return s;
}

const rec::Schema<DuixRuntimeProvisionStepRecord>& DuixRuntimeProvisionStepRecord::schema() {
  using R = DuixRuntimeProvisionStepRecord;
  static const auto s = rec::Schema<R>("DuixRuntimeProvisionStepRecord", [](auto& s) {
    s.field("key", &R::key).required();
    s.field("label", &R::label).required();
    // command is a list of argument strings and, unlike key and label, is not marked required.
    s.field("command", &R::command);
  });
  return s;
}

const rec::Schema<DuixRuntimeHostPrerequisiteRecord>& DuixRuntimeHostPrerequisiteRecord::schema() {
  using R = DuixRuntimeHostPrerequisiteRecord;
  static const auto s = rec::Schema<R>("DuixRuntimeHostPrerequisiteRecord", [](auto& s) {
    s.field("key", &R::key).required();
    s.field("label", &R::label).required();
    s.field("status", &R::status).required();
    s.field("message", &R::message).required();
    s.field("requires_admin", &R::requires_admin);
    s.field("requires_reboot", &R::requires_reboot);
    s.field("command", &R::command);
    s.field("user_action", &R::user_action);
  });
  return s;
}

const rec::Schema<DuixRuntimeProvisionPlanResponse>& DuixRuntimeProvisionPlanResponse::schema() {
  using R = DuixRuntimeProvisionPlanResponse;
  static const auto s = rec::Schema<R>("DuixRuntimeProvisionPlanResponse", [](auto& s) {
    s.field("ready", &R::ready).required();
    s.field("missing", &R::missing);
    s.field("warnings", &R::warnings);
    // Every path and name of the plan is required, while the two WSL installer paths below are
    // optional strings and are not marked required.
    s.field("runtime_root", &R::runtime_root).required();
    s.field("manifest_path", &R::manifest_path).required();
    s.field("state_path", &R::state_path).required();
    s.field("cache_dir", &R::cache_dir).required();
    s.field("install_root", &R::install_root).required();
    s.field("distro_archive", &R::distro_archive).required();
    s.field("image_archive", &R::image_archive).required();
    s.field("distro_tar", &R::distro_tar).required();
    s.field("image_tar", &R::image_tar).required();
    s.field("distro_name", &R::distro_name).required();
    s.field("container_name", &R::container_name).required();
    s.field("service_url", &R::service_url).required();
    s.field("runtime_version", &R::runtime_version).required();
    s.field("image_reference", &R::image_reference).required();
    s.field("extractor_exe", &R::extractor_exe).required();
    s.field("wsl_installer", &R::wsl_installer);
    s.field("wsl_kernel_installer", &R::wsl_kernel_installer);
    s.field("host_prerequisites", &R::host_prerequisites);
    s.field("steps", &R::steps);
  });
  return s;
}

const rec::Schema<DuixRuntimeHostPreparationResponse>& DuixRuntimeHostPreparationResponse::schema() {
  using R = DuixRuntimeHostPreparationResponse;
  static const auto s = rec::Schema<R>("DuixRuntimeHostPreparationResponse", [](auto& s) {
    s.field("ready", &R::ready).required();
    s.field("requires_elevation", &R::requires_elevation);
    s.field("requires_reboot", &R::requires_reboot);
    s.field("requires_wsl_update", &R::requires_wsl_update);
    s.field("offline_installer_available", &R::offline_installer_available);
    s.field("offline_installer_path", &R::offline_installer_path);
    // exit_code and message are the only required fields besides ready; the captured process
    // output is not required.
    s.field("exit_code", &R::exit_code).required();
    s.field("message", &R::message).required();
    // The JSON keys stdout and stderr map onto members named stdout_text and stderr_text, so
    // renaming either side must keep this pairing.
    s.field("stdout", &R::stdout_text);
    s.field("stderr", &R::stderr_text);
  });
  return s;
}

const rec::Schema<DuixRuntimeProvisionStateResponse>& DuixRuntimeProvisionStateResponse::schema() {
  using R = DuixRuntimeProvisionStateResponse;
  static const auto s = rec::Schema<R>("DuixRuntimeProvisionStateResponse", [](auto& s) {
    s.field("ready", &R::ready).required();
    s.field("installed", &R::installed).required();
    s.field("distro_installed", &R::distro_installed).required();
    s.field("image_loaded", &R::image_loaded).required();
    s.field("container_running", &R::container_running).required();
    s.field("runtime_version", &R::runtime_version).required();
    s.field("distro_name", &R::distro_name).required();
    s.field("container_name", &R::container_name).required();
    s.field("last_action", &R::last_action).required();
    // updated_at is a plain required string; the progress fields after it are not required.
    s.field("updated_at", &R::updated_at).required();
    s.field("progress_stage", &R::progress_stage);
    s.field("progress_percent", &R::progress_percent);
    s.field("progress_message", &R::progress_message);
    s.field("details", &R::details);
  });
  return s;
}

}  // namespace tavirel_api

/*
 * Connects the digital-human runtime to the application and its HTTP routes. Each call reads the
 * current settings, runtime manager and provisioner from the application state's slots, and every
 * report passes through the public-form helpers, which sanitize only when release privacy is on.
 * At start-up, managed mode looks for the restart marker left by host preparation and resumes the
 * install on a background thread. The five action routes share run_action, which calls one
 * provisioner method through a member pointer and turns provisioning errors into 500 answers.
 */
#include "tavirel_api/app/duix_runtime_routes.hpp"

#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/avatar_runtime/background_thread.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/config/release_privacy.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/http/errors.hpp"

namespace tavirel_api {

std::shared_ptr<DuixReadyProvider> select_duix_runtime_ready_provider(
    const Settings& settings, std::shared_ptr<DuixReadyProvider> runtime_manager,
    std::shared_ptr<DuixReadyProvider> runtime_provisioner) {
  // Only external mode gives the manager to the render client; managed mode, and any other mode
  // value, gives it the provisioner.
  return settings.duix_runtime_mode == DuixRuntimeMode::external ? std::move(runtime_manager)
                                                                 : std::move(runtime_provisioner);
}

DuixRuntimeStatusResponse build_public_duix_runtime_status(const Settings& settings,
                                                           const DuixRuntimeStatusResponse& status) {
  if (!settings.release_privacy) return status;
  // The status goes to JSON, is sanitized there and is parsed back, so the public form still
  // passes the record's own checks.
  return rec::parse<DuixRuntimeStatusResponse>(sanitize_duix_runtime_status_json(rec::to_json(status)));
}

std::shared_ptr<DuixRuntimeProvisioner> make_duix_runtime_provisioner(std::shared_ptr<const Settings> settings,
                                                                      std::shared_ptr<const DuixRuntimeManager> manager) {
  DuixRuntimeProvisionerOptions options;
  options.runtime_manager = runtime_status_source(std::move(manager));
  return std::make_shared<DuixRuntimeProvisioner>(std::move(settings), std::move(options));
}

Json build_public_duix_runtime_payload(const Settings& settings, const Json& payload) {
  if (!settings.release_privacy) return payload;
  Json sanitized = sanitize_release_value(payload);
  // The sanitized value is used only when it is still an object, the shape that the response
  // records are parsed from.
  return sanitized.is_object() ? sanitized : payload;
}

std::string build_public_duix_runtime_error(const Settings& settings, const std::string& message) {
  return settings.release_privacy ? sanitize_release_text(message) : message;
}

namespace {

// Runs on the reboot-resume thread. An install error is written to the runtime log rather than
// thrown, so the thread ends without an exception.
void resume_duix_runtime_after_reboot(DuixRuntimeProvisioner& provisioner) {
  // A start line that can't be written ends the thread before the install.
  provisioner.append_runtime_log("Duix Runtime auto-resume after reboot started.");
  try {
    provisioner.install();
    provisioner.append_runtime_log("Duix Runtime auto-resume after reboot completed.");
  } catch (const std::exception& e) {
    provisioner.append_runtime_log(std::string("Duix Runtime auto-resume after reboot failed: ") + e.what());
  }
}

bool is_restart_marker(const DuixRuntimeProvisionState& state) {
  // For example, a state with ready false, last_action "prepare-host" and details
  // {"requires_reboot": true} is the marker. A ready state, another last action, or details that
  // are not an object are not.
  if (state.ready || state.last_action != "prepare-host" || !state.details.is_object()) return false;
  auto reboot = state.details.find("requires_reboot");
  return reboot != state.details.end() && json_truthy(*reboot);
}

}  // namespace

std::shared_ptr<BackgroundThread> start_managed_duix_runtime_background(App& app) {
  const auto settings = app.state.settings.get();
  // Returning here also means no runtime log line is written in external mode.
  if (settings->duix_runtime_mode != DuixRuntimeMode::managed) return nullptr;
  const auto provisioner = app.state.duix_runtime_provisioner.get();
  std::optional<DuixRuntimeProvisionState> state;
  try {
    state = provisioner->state();
  } catch (const std::exception& e) {
    // A state file cut short by a crash must not keep the server from starting.
    log_warning(std::string("the runtime provisioning state can't be read; taken as absent: ") + e.what());
  }
  // Without a marker, including when the state is absent or unreadable, the engine is left to
  // start on demand.
  if (state && is_restart_marker(*state)) {
    // The thread holds the provisioner: new settings may replace it in the application meanwhile.
    return BackgroundThread::start("tavirel-duix-reboot-resume",
                                   [provisioner] { resume_duix_runtime_after_reboot(*provisioner); });
  }
  provisioner->append_runtime_log("Duix Runtime eager auto-start skipped; runtime will start on demand.");
  return nullptr;
}

void auto_start_managed_duix_runtime(App& app) { start_managed_duix_runtime_background(app); }

namespace routes {

http::Response duix_runtime_status(App& app, http::Request& rq) {
  http::Checks checks(rq);
  // The mode defaults to "full" when the query leaves it out.
  const std::string mode = checks.query_text("mode", "full");
  checks.done();
  const auto settings = app.state.settings.get();
  const auto manager = app.state.duix_runtime.get();
  const DuixRuntimeStatusResponse status = mode == "quick" ? manager->quick_status() : manager->status();
  return http::record_response(build_public_duix_runtime_status(*settings, status));
}

namespace {

// A provisioner record through the public form and the response record's checks.
template <class Response>
http::Response public_record(const Settings& settings, const Json& fields) {
  return http::record_response(rec::parse_stored<Response>(build_public_duix_runtime_payload(settings, fields)));
}

using Action = DuixRuntimeStatusResponse (DuixRuntimeProvisioner::*)();

// Shared by the five action routes: the member pointer picks install, start, stop, repair or reset
// on the current provisioner.
http::Response run_action(App& app, Action action) {
  // A successful status is sanitized with the settings read before the call; an error is sanitized
  // with the settings current when it is caught.
  const auto settings = app.state.settings.get();
  const auto provisioner = app.state.duix_runtime_provisioner.get();
  DuixRuntimeStatusResponse status;
  try {
    status = ((*provisioner).*action)();
  } catch (const DuixRuntimeProvisioningError& e) {
    // The settings may have been replaced while the operation ran.
    throw http::HttpError(500, build_public_duix_runtime_error(*app.state.settings.get(), e.what()));
  }
  return http::record_response(build_public_duix_runtime_status(*settings, status));
}

}  // namespace

http::Response duix_runtime_plan(App& app, http::Request&) {
  const auto settings = app.state.settings.get();
  // The plan goes through JSON so that public_record can sanitize it and parse it back as the plan
  // response.
  const auto plan = app.state.duix_runtime_provisioner.get()->build_install_plan();
  return public_record<DuixRuntimeProvisionPlanResponse>(*settings, rec::to_json(plan));
}

http::Response duix_runtime_provision_state(App& app, http::Request&) {
  const auto settings = app.state.settings.get();
  const auto state = app.state.duix_runtime_provisioner.get()->state();
  // Before any state has been persisted, the answer is JSON null rather than an empty record.
  if (!state) return http::json_response(nullptr);
  return public_record<DuixRuntimeProvisionStateResponse>(*settings, provision_state_to_dict(*state));
}

http::Response duix_runtime_prepare_host(App& app, http::Request&) {
  const auto settings = app.state.settings.get();
  const auto result = app.state.duix_runtime_provisioner.get()->prepare_host();
  return public_record<DuixRuntimeHostPreparationResponse>(*settings, rec::to_json(result));
}

http::Response duix_runtime_install(App& app, http::Request&) {
  return run_action(app, &DuixRuntimeProvisioner::install);
}
http::Response duix_runtime_start(App& app, http::Request&) { return run_action(app, &DuixRuntimeProvisioner::start); }
http::Response duix_runtime_stop(App& app, http::Request&) { return run_action(app, &DuixRuntimeProvisioner::stop); }
http::Response duix_runtime_repair(App& app, http::Request&) {
  return run_action(app, &DuixRuntimeProvisioner::repair);
}
http::Response duix_runtime_reset(App& app, http::Request&) { return run_action(app, &DuixRuntimeProvisioner::reset); }

}  // namespace routes
}  // namespace tavirel_api

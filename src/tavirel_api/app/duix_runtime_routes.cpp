#include "tavirel_api/app/duix_runtime_routes.hpp"

#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/release_privacy.hpp"

namespace tavirel_api {

std::shared_ptr<DuixReadyProvider> select_duix_runtime_ready_provider(
    const Settings& settings, std::shared_ptr<DuixReadyProvider> runtime_manager,
    std::shared_ptr<DuixReadyProvider> runtime_provisioner) {
  return settings.duix_runtime_mode == DuixRuntimeMode::external ? std::move(runtime_manager)
                                                                 : std::move(runtime_provisioner);
}

DuixRuntimeStatusResponse build_public_duix_runtime_status(const Settings& settings,
                                                           const DuixRuntimeStatusResponse& status) {
  if (!settings.release_privacy) return status;
  return rec::parse<DuixRuntimeStatusResponse>(sanitize_duix_runtime_status_json(rec::to_json(status)));
}

namespace routes {

http::Response duix_runtime_status(App& app, http::Request& rq) {
  http::Checks checks(rq);
  const std::string mode = checks.query_text("mode", "full");
  checks.done();
  const auto settings = app.state.settings.get();
  const auto manager = app.state.duix_runtime.get();
  const DuixRuntimeStatusResponse status = mode == "quick" ? manager->quick_status() : manager->status();
  return http::record_response(build_public_duix_runtime_status(*settings, status));
}

}  // namespace routes
}  // namespace tavirel_api

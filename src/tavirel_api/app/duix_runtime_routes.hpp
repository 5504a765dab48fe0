#pragma once
// The digital-human runtime in the application: which object makes the engine ready for the
// render client, the public (release-privacy) form of the runtime's reports, and the runtime
// routes under /api/runtime/duix/.
#include <memory>
#include <string>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/http/router.hpp"
#include "tavirel_api/models/duix_runtime.hpp"

namespace tavirel_api {

class BackgroundThread;
class DuixReadyProvider;
class DuixRuntimeManager;
class DuixRuntimeProvisioner;

// The application's provisioner, over the application's runtime manager.
std::shared_ptr<DuixRuntimeProvisioner> make_duix_runtime_provisioner(std::shared_ptr<const Settings> settings,
                                                                      std::shared_ptr<const DuixRuntimeManager> manager);

// The render client's ready provider: the runtime manager in "external" runtime mode, the
// provisioner otherwise.
std::shared_ptr<DuixReadyProvider> select_duix_runtime_ready_provider(
    const Settings& settings, std::shared_ptr<DuixReadyProvider> runtime_manager,
    std::shared_ptr<DuixReadyProvider> runtime_provisioner);

// The status as users may see it: sanitized when release privacy is on, else unchanged.
DuixRuntimeStatusResponse build_public_duix_runtime_status(const Settings& settings,
                                                           const DuixRuntimeStatusResponse& status);

// A provisioner record's field map as users may see it: with release privacy on, every text at
// any depth sanitized (keys, numbers, booleans and null unchanged); otherwise the map itself.
Json build_public_duix_runtime_payload(const Settings& settings, const Json& payload);
// A provisioning error's message as users may see it.
std::string build_public_duix_runtime_error(const Settings& settings, const std::string& message);

// The managed runtime at start-up. When host preparation left the restart marker (a state not
// ready, last action "prepare-host", details "requires_reboot" true), the install resumes on the
// background thread "tavirel-duix-reboot-resume", which is returned; otherwise the runtime log
// says that the engine starts on demand. In external mode nothing happens. A provisioning state
// that can't be read counts as absent.
std::shared_ptr<BackgroundThread> start_managed_duix_runtime_background(App& app);
// The start-up handler: the above, its thread not kept.
void auto_start_managed_duix_runtime(App& app);

namespace routes {

// GET /api/runtime/duix/status?mode=quick|full: the manager's quick status for exactly "quick",
// else its full status.
http::Response duix_runtime_status(App& app, http::Request& rq);
// The provisioner's install plan, persisted state (null before any) and host preparation.
http::Response duix_runtime_plan(App& app, http::Request& rq);
http::Response duix_runtime_provision_state(App& app, http::Request& rq);
http::Response duix_runtime_prepare_host(App& app, http::Request& rq);
// The five actions: the runtime status afterwards; a provisioning failure answers 500 with its
// message as the detail.
http::Response duix_runtime_install(App& app, http::Request& rq);
http::Response duix_runtime_start(App& app, http::Request& rq);
http::Response duix_runtime_stop(App& app, http::Request& rq);
http::Response duix_runtime_repair(App& app, http::Request& rq);
http::Response duix_runtime_reset(App& app, http::Request& rq);

}  // namespace routes
}  // namespace tavirel_api

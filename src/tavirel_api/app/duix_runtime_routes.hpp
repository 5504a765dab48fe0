#pragma once
// The digital-human runtime in the application: which object makes the engine ready for the
// render client, the public (release-privacy) form of the runtime's reports, and the runtime
// routes under /api/runtime/duix/.
#include <memory>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"
#include "tavirel_api/models/duix_runtime.hpp"

namespace tavirel_api {

class DuixReadyProvider;

// The render client's ready provider: the runtime manager in "external" runtime mode, the
// provisioner otherwise.
std::shared_ptr<DuixReadyProvider> select_duix_runtime_ready_provider(
    const Settings& settings, std::shared_ptr<DuixReadyProvider> runtime_manager,
    std::shared_ptr<DuixReadyProvider> runtime_provisioner);

// The status as users may see it: sanitized when release privacy is on, else unchanged.
DuixRuntimeStatusResponse build_public_duix_runtime_status(const Settings& settings,
                                                           const DuixRuntimeStatusResponse& status);

namespace routes {

// GET /api/runtime/duix/status?mode=quick|full: the manager's quick status for exactly "quick",
// else its full status.
http::Response duix_runtime_status(App& app, http::Request& rq);

}  // namespace routes
}  // namespace tavirel_api

#pragma once
// Operations on the user's Windows desktop that the user interface requests.
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/models/host.hpp"

namespace tavirel_api {

// What a desktop operation came to: its answer, or, when the Windows program it ran failed, that
// program's error text (the route answers it with status 500).
template <class R>
struct DesktopOutcome {
  R response{};
  std::optional<std::string> failure;
};

// Asks Windows to start the desktop program again with administrator rights.
DesktopOutcome<DesktopElevationRelaunchResponse> request_admin_desktop_duix_repair(const Settings& settings,
                                                                                   const ProcessRunner& runner = {});
// Restarts Windows in five seconds.
DesktopOutcome<DesktopRestartWindowsResponse> request_windows_restart(const Settings& settings,
                                                                      const ProcessRunner& runner = {});


}  // namespace tavirel_api

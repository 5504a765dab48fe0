#pragma once
// The desktop host services on the application: the update client, the font catalogue and its
// import, GPU telemetry and the Visual C++ runtime of the speech-recognition environment.
#include <memory>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/request.hpp"
#include "tavirel_api/http/response.hpp"

namespace tavirel_api {

class LocalUpdateService;
class SystemFontService;
class GpuTelemetryService;

// The update client, with its server list from the merged runtime environment.
std::shared_ptr<LocalUpdateService> make_update_service(std::shared_ptr<const Settings> settings);
// The catalogue over the data directory's custom fonts folder.
std::shared_ptr<SystemFontService> make_system_font_service(const Settings& settings);
std::shared_ptr<GpuTelemetryService> make_gpu_telemetry_service(std::shared_ptr<const Settings> settings);

// On Windows, with the speech-recognition interpreter present, makes sure PyTorch there has its
// Visual C++ runtime and keeps the outcome in the state's windows_prerequisites; otherwise nothing.
void ensure_windows_runtime_prerequisites(App& app, const Settings& settings);

namespace routes {
http::Response check_updates(App& app, http::Request& rq);
http::Response report_update_event(App& app, http::Request& rq);
http::Response gpu_telemetry(App& app, http::Request& rq);
http::Response system_fonts(App& app, http::Request& rq);
http::Response import_system_font(App& app, http::Request& rq);
}  // namespace routes

}  // namespace tavirel_api

/*
 * Builds the host services held in the application state's slots and serves their routes. Each
 * route takes its service from a slot through service(), which throws when the slot is empty, and
 * maps that service's own errors to HTTP answers. The font import streams a multipart body
 * straight into a FontUpload, counting parts and field sizes as it reads. After the read it
 * decides whether a cut-off body means a refused form, an over-limit upload or a broken request.
 */
#include "tavirel_api/app/host_routes.hpp"

#include "tavirel_api/app/settings_lifecycle.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/host/system_fonts.hpp"
#include "tavirel_api/host/system_telemetry.hpp"
#include "tavirel_api/host/updates.hpp"
#include "tavirel_api/host/windows_prerequisites.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/http/errors.hpp"

namespace tavirel_api {

namespace {

// A form of more parts than this, or a text field larger than this, is refused, as for assets.
constexpr std::size_t MAX_FORM_PARTS = 1000;
constexpr std::size_t MAX_FIELD_BYTES = 1024 * 1024;

// An empty slot surfaces as a runtime_error naming the service, for example "the font service is
// not available".
template <class T>
std::shared_ptr<T> service(const Slot<T>& slot, const char* name) {
  auto value = slot.get();
  if (!value) throw std::runtime_error(std::string("the ") + name + " is not available");
  return value;
}

}  // namespace

std::shared_ptr<LocalUpdateService> make_update_service(std::shared_ptr<const Settings> settings) {
  const EnvMap env = merged_runtime_env(*settings);
  const auto single = env.find("TAVIREL_UPDATE_SERVER_URL");
  LocalUpdateServiceOptions options;
  // The single URL is passed as given when set and is empty otherwise. The list comes from
  // env_server_urls, using the plural and singular variables and the built-in defaults.
  options.update_server_url = single == env.end() ? std::string() : single->second;
  options.update_server_urls =
      env_server_urls(env, "TAVIREL_UPDATE_SERVER_URLS", "TAVIREL_UPDATE_SERVER_URL", default_update_server_urls());
  return std::make_shared<LocalUpdateService>(std::move(settings), std::move(options));
}

std::shared_ptr<SystemFontService> make_system_font_service(const Settings& settings) {
  SystemFontServiceOptions options;
  options.custom_font_dir = settings.data_dir / "fonts" / "custom";
  return std::make_shared<SystemFontService>(std::move(options));
}

std::shared_ptr<GpuTelemetryService> make_gpu_telemetry_service(std::shared_ptr<const Settings> settings) {
  return std::make_shared<GpuTelemetryService>(std::move(settings));
}

void ensure_windows_runtime_prerequisites(App& app, const Settings& settings) {
  // On other platforms, or without the speech-recognition interpreter, this returns without
  // touching windows_prerequisites.
  if (settings.platform != "windows") return;
  if (!path_exists(settings.asr_python)) return;
  const EnvMap env = merged_runtime_env(settings);
  const auto pinned = env.find("TAVIREL_VCREDIST_SHA256");
  WindowsPrerequisiteOptions options;
  // The installer hash is pinned only when TAVIREL_VCREDIST_SHA256 is set in the merged
  // environment.
  if (pinned != env.end()) options.pinned_installer_sha256 = pinned->second;
  const WindowsPrerequisiteManager manager(settings.project_root, std::move(options));
  auto result = manager.ensure_visual_cpp_runtime_for_python(settings.asr_python);
  app.state.windows_prerequisites.set(
      std::make_shared<const std::vector<WindowsPrerequisiteResult>>(1, std::move(result)));
}

namespace routes {

http::Response check_updates(App& app, http::Request&) {
  const auto updates = service(app.state.update_service, "update service");
  try {
    return http::json_response(updates->check());
  } catch (const UpdateCheckError& e) {
    throw http::HttpError(502, e.what());
  }
}

http::Response report_update_event(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const Json event = chk.body_object();
  chk.done();  // an event that is not an object contacts no server
  const auto updates = service(app.state.update_service, "update service");
  try {
    return http::json_response(updates->report_event(event));
  } catch (const UpdateCheckError&) {
    // A failed report answers {"ok": false} instead of an error.
    return http::json_response(Json{{"ok", false}});
  }
}

http::Response gpu_telemetry(App& app, http::Request&) {
  return http::record_response(service(app.state.system_telemetry, "GPU telemetry service")->snapshot());
}

http::Response system_fonts(App& app, http::Request&) {
  return http::record_response(service(app.state.system_fonts, "font service")->list_fonts());
}

http::Response import_system_font(App& app, http::Request& rq) {
  const auto fonts = service(app.state.system_fonts, "font service");
  // The last "file" part is the upload; it streams into the custom folder as it arrives.
  std::unique_ptr<FontUpload> upload;
  std::size_t parts = 0, field_bytes = 0;
  bool too_many_parts = false, field_too_large = false;
  if (rq.is_multipart()) {
    try {
      rq.read_multipart([&](const http::MultipartPart& part) -> http::PartSink {
        if (++parts > MAX_FORM_PARTS) {
          too_many_parts = true;
          // A sink that returns false stops the read. The BodyReadError that ends it is answered
          // below from too_many_parts.
          return [](const char*, std::size_t) { return false; };
        }
        if (part.name != "file") {
          field_bytes = 0;
          // field_bytes restarts at each non-file part, so the limit applies per field: two 600 KB
          // fields pass, but one of 1.5 MB is refused.
          return [&field_bytes, &field_too_large](const char*, std::size_t size) {
            field_bytes += size;
            field_too_large = field_bytes > MAX_FIELD_BYTES;
            return !field_too_large;
          };
        }
        upload.reset();  // an earlier file part gives way to the last one
        upload = fonts->begin_import(text::sanitize_utf8(part.filename));
        FontUpload* current = upload.get();
        // Each sink keeps the raw pointer of its own part's upload. It stays valid while that part
        // streams, because only the next file part resets upload.
        return [current](const char* data, std::size_t size) { return current->write(data, size); };
      });
    } catch (const http::BodyReadError&) {
      // The flags are checked before the upload, so a form refused for its fields gets that
      // message even when a file part had also begun.
      if (too_many_parts) throw http::HttpError(400, "Too many fields. Maximum number of fields is 1000.");
      if (field_too_large) throw http::HttpError(400, "Part exceeded maximum size of 1024KB.");
      // An upload cut off at its size limit is answered as refused; a broken body as broken.
      if (!upload || !upload->stopped()) throw;
    }
  }
  // A request that is not multipart, or a form without a file part, reaches this point with no
  // upload and is reported as the missing body.file field.
  if (!upload) {
    http::Checks chk(rq);
    rec::add_failure(chk.failures(), "missing", rec::root("body").child("file"), "Field required", nullptr);
    chk.done();
  }
  try {
    return http::record_response(upload->finish());
  } catch (const FontImportError& e) {
    throw http::HttpError(400, e.what());
  }
}

}  // namespace routes

}  // namespace tavirel_api

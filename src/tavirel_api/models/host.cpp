/*
 * Gives the host-report records their JSON schemas and works out a GPU's memory percentage from
 * its used and total amounts. Each schema() builds its Schema once, in a function-local static on
 * the first call, and returns that same object on every later call. The field names given are the
 * JSON keys. gpu_memory_percent stands apart from the schemas, which do not compute
 * memory_percent.
 */
#include "tavirel_api/models/host.hpp"

#include <algorithm>

#include "tavirel_api/core/numbers.hpp"

namespace tavirel_api {

std::optional<int> gpu_memory_percent(std::optional<std::int64_t> used, std::optional<std::int64_t> total) {
  // The total test guards the division below: a total of 0 would divide by zero, and a negative
  // total would give a percentage with the wrong sign.
  if (!used || !total || *total <= 0) return std::nullopt;
  const double percent = static_cast<double>(*used) / static_cast<double>(*total) * 100.0;
  // The clamp works on the 64-bit rounded value before the cast to int. Example: 3000 of 8000 MB
  // gives 37.5, which rounds to 38. 9000 of 8000 gives 112.5, which rounds to a value over 100 and
  // is clamped to 100.
  return static_cast<int>(std::clamp<std::int64_t>(round_to_int(percent), 0, 100));
}

const rec::Schema<GpuDeviceTelemetry>& GpuDeviceTelemetry::schema() {
  using R = GpuDeviceTelemetry;
  static const auto s = rec::Schema<R>("GpuDeviceTelemetry", [](auto& s) {
    s.field("index", &R::index).required();
    s.field("vendor", &R::vendor).required();
    s.field("name", &R::name).required();
    s.field("driver_version", &R::driver_version);
    s.field("cuda_version", &R::cuda_version);
    s.field("utilization_percent", &R::utilization_percent);
    s.field("memory_used_mb", &R::memory_used_mb);
    s.field("memory_total_mb", &R::memory_total_mb);
    // Nothing here ties memory_percent to the two memory fields above it; gpu_memory_percent is
    // the function that derives it from them.
    s.field("memory_percent", &R::memory_percent);
    s.field("temperature_c", &R::temperature_c);
    s.field("power_w", &R::power_w);
  });
  return s;
}

const rec::Schema<GpuTelemetryResponse>& GpuTelemetryResponse::schema() {
  using R = GpuTelemetryResponse;
  static const auto s = rec::Schema<R>("GpuTelemetryResponse", [](auto& s) {
    s.field("status", &R::status).required();
    s.field("source", &R::source).required();
    s.field("updated_at", &R::updated_at).required();
    s.field("gpus", &R::gpus);
    s.field("warnings", &R::warnings);
  });
  return s;
}

const rec::Schema<SystemFontRecord>& SystemFontRecord::schema() {
  using R = SystemFontRecord;
  static const auto s = rec::Schema<R>("SystemFontRecord", [](auto& s) {
    s.field("family", &R::family).required();
    s.field("display_name", &R::display_name).required();
    s.field("path", &R::path).required();
    s.field("source", &R::source).required();
  });
  return s;
}

const rec::Schema<SystemFontsResponse>& SystemFontsResponse::schema() {
  using R = SystemFontsResponse;
  static const auto s = rec::Schema<R>("SystemFontsResponse", [](auto& s) { s.field("fonts", &R::fonts); });
  return s;
}

const rec::Schema<DesktopElevationRelaunchResponse>& DesktopElevationRelaunchResponse::schema() {
  using R = DesktopElevationRelaunchResponse;
  static const auto s = rec::Schema<R>("DesktopElevationRelaunchResponse", [](auto& s) {
    s.field("attempted", &R::attempted).required();
    s.field("requires_desktop", &R::requires_desktop);
    s.field("message", &R::message).required();
  });
  return s;
}

const rec::Schema<DesktopRestartWindowsResponse>& DesktopRestartWindowsResponse::schema() {
  using R = DesktopRestartWindowsResponse;
  static const auto s = rec::Schema<R>("DesktopRestartWindowsResponse", [](auto& s) {
    s.field("attempted", &R::attempted).required();
    s.field("message", &R::message).required();
  });
  return s;
}

}  // namespace tavirel_api

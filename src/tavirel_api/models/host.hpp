#pragma once
// Reports on the user's PC (graphics cards, fonts) and the answers of the two desktop operations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/record.hpp"

namespace tavirel_api {

// A value a source can't give is null.
struct GpuDeviceTelemetry {
  int index = 0;
  std::string vendor;
  std::string name;
  std::optional<std::string> driver_version;
  std::optional<std::string> cuda_version;
  std::optional<int> utilization_percent;
  std::optional<std::int64_t> memory_used_mb;
  std::optional<std::int64_t> memory_total_mb;
  std::optional<int> memory_percent;
  std::optional<int> temperature_c;
  std::optional<double> power_w;
  static const rec::Schema<GpuDeviceTelemetry>& schema();
};

// Memory in use as a whole percentage of the total (half to even), kept within 0 to 100; null
// when either amount is unknown or the total is not above 0.
std::optional<int> gpu_memory_percent(std::optional<std::int64_t> used, std::optional<std::int64_t> total);

enum class GpuTelemetryStatus { ok, unavailable };
TAVIREL_LITERAL_TEXTS(GpuTelemetryStatus, "ok", "unavailable")

struct GpuTelemetryResponse {
  GpuTelemetryStatus status = GpuTelemetryStatus::unavailable;
  std::string source;  // "nvml", "nvidia-smi", "windows-wmi" or "none"
  DateTime updated_at;
  std::vector<GpuDeviceTelemetry> gpus;
  std::vector<std::string> warnings;
  static const rec::Schema<GpuTelemetryResponse>& schema();
};

enum class SystemFontSource { system, user, custom };
TAVIREL_LITERAL_TEXTS(SystemFontSource, "system", "user", "custom")

struct SystemFontRecord {
  std::string family;
  std::string display_name;
  std::string path;
  SystemFontSource source = SystemFontSource::system;
  static const rec::Schema<SystemFontRecord>& schema();
};

struct SystemFontsResponse {
  std::vector<SystemFontRecord> fonts;
  static const rec::Schema<SystemFontsResponse>& schema();
};

struct DesktopElevationRelaunchResponse {
  bool attempted = false;
  bool requires_desktop = false;
  std::string message;
  static const rec::Schema<DesktopElevationRelaunchResponse>& schema();
};

struct DesktopRestartWindowsResponse {
  bool attempted = false;
  std::string message;
  static const rec::Schema<DesktopRestartWindowsResponse>& schema();
};

}  // namespace tavirel_api

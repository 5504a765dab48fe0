#pragma once
// GPU telemetry for the user interface: NVML inside the process, then an nvidia-smi query, then
// the Windows video-controller inventory; the first source that finds an adapter answers, and the
// answer is kept for a second so a polling interface costs one collection per second.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/models/host.hpp"

namespace tavirel_api {

struct Settings;

// A collector that can't deliver; its message becomes one of the answer's warnings.
class GpuTelemetryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The NVIDIA Management Library as the collector uses it. Every call throws
// std::runtime_error with the library's error text when it fails.
class NvmlLibrary {
 public:
  using Device = void*;
  struct Memory {
    std::uint64_t total = 0, free = 0, used = 0;
  };
  virtual ~NvmlLibrary() = default;
  virtual void init() = 0;
  virtual unsigned device_count() = 0;
  virtual std::string system_driver_version() = 0;  // bytes as the library gives them
  // None when the library has no such call.
  virtual std::optional<int> system_cuda_driver_version() = 0;
  virtual Device device_handle(unsigned index) = 0;
  virtual std::string device_name(Device device) = 0;
  virtual unsigned utilization_gpu(Device device) = 0;
  virtual Memory memory_info(Device device) = 0;
  virtual unsigned temperature_gpu(Device device) = 0;
  virtual unsigned power_usage_milliwatts(Device device) = 0;
  virtual void shutdown() = 0;
};

// Loads the library; throws when it is not available on this machine.
using NvmlLoader = std::function<std::shared_ptr<NvmlLibrary>()>;
// dlopen of "libnvidia-ml.so.1" ("nvml.dll" on Windows), its calls looked up by name.
std::shared_ptr<NvmlLibrary> load_nvml_library();

namespace gpu {

inline constexpr const char* NVIDIA_SMI_QUERY =
    "--query-gpu=index,name,driver_version,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw";
inline constexpr const char* NVIDIA_SMI_FORMAT = "--format=csv,noheader,nounits";
inline constexpr const char* VIDEO_CONTROLLER_SCRIPT =
    "Get-CimInstance Win32_VideoController | Select-Object Name,AdapterRAM | ConvertTo-Json -Compress";

std::string decode_nvml_text(std::string_view value);
std::optional<int> safe_nvml_temperature(NvmlLibrary& nvml, NvmlLibrary::Device handle);
std::optional<double> safe_nvml_power_watts(NvmlLibrary& nvml, NvmlLibrary::Device handle);
std::optional<std::string> format_cuda_driver_version(std::optional<std::int64_t> value);
std::string infer_gpu_vendor(std::string_view name);
// The text read as a decimal number, cut toward zero; none when it is not a finite number.
std::optional<std::int64_t> parse_int(std::string_view value);
// The same for a JSON value, read in its Python text form.
std::optional<std::int64_t> parse_json_int(const Json& value);
// The text read as a number, rounded to one decimal; none when it is not a finite number.
std::optional<double> parse_float(std::string_view value);
std::optional<std::int64_t> clamp_percent(std::optional<std::int64_t> value);
std::optional<int> ratio_percent(std::optional<std::int64_t> used, std::optional<std::int64_t> total);
std::int64_t bytes_to_mb(std::int64_t value);

std::vector<GpuDeviceTelemetry> parse_nvidia_smi_csv(std::string_view value);
// Throws GpuTelemetryError when the text is not JSON.
std::vector<GpuDeviceTelemetry> parse_windows_video_controller_json(std::string_view value);

}  // namespace gpu

struct GpuTelemetryOptions {
  ProcessRunner process_runner;     // empty: run_process
  std::function<double()> clock;    // seconds; empty: the monotonic clock
  double cache_ttl_seconds = 1.0;
  NvmlLoader nvml_loader;           // empty: load_nvml_library
};

class GpuTelemetryService {
 public:
  explicit GpuTelemetryService(std::shared_ptr<const Settings> settings, GpuTelemetryOptions options = {});

  // The cached answer while it is younger than the time-to-live, else a fresh one.
  GpuTelemetryResponse snapshot();
  // One pass over the collectors, without the cache.
  GpuTelemetryResponse collect_uncached() const;

  std::vector<GpuDeviceTelemetry> collect_nvml() const;
  std::vector<GpuDeviceTelemetry> collect_nvidia_smi() const;
  std::vector<GpuDeviceTelemetry> collect_windows_video_controller() const;

 private:
  // Runs a collector's child; a child that times out or can't start is the collector's failure.
  ProcessResult run_child(const std::vector<std::string>& command, const std::string& failure_prefix) const;

  std::shared_ptr<const Settings> settings_;
  GpuTelemetryOptions options_;
  std::mutex cache_mutex_;
  std::shared_ptr<const GpuTelemetryResponse> cached_response_;
  double cached_at_ = 0.0;
};

}  // namespace tavirel_api

/*
 * Collects per-GPU telemetry by trying three collectors in a fixed order and keeping the first
 * non-empty result for a short time. LoadedNvml wraps the dlopen'ed NVIDIA Management Library. It
 * resolves each C entry point by name on every call and turns a non-zero return code into
 * std::runtime_error. The gpu helpers turn text from that library, from nvidia-smi CSV and from a
 * PowerShell JSON inventory into GpuDeviceTelemetry records. GpuTelemetryService::snapshot guards
 * one shared cached response with a mutex, and collect_uncached turns each collector's
 * GpuTelemetryError into a warning before moving on to the next collector.
 */
#include "tavirel_api/host/system_telemetry.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

#ifdef _WIN32
constexpr const char* NVML_LIBRARY = "nvml.dll";
#else
constexpr const char* NVML_LIBRARY = "libnvidia-ml.so.1";
#endif

// Bounds each child process that run_child starts; past this limit the collector fails with a
// GpuTelemetryError that names the number of seconds.
constexpr std::chrono::seconds COLLECTOR_TIMEOUT{5};

// The library's C interface: every call returns 0 on success or an error code.
using NvmlReturn = int;
// The library writes this struct through a pointer, so its field order and widths follow the C
// struct; only gpu is read.
struct NvmlUtilizationRecord {
  unsigned gpu;
  unsigned memory;
};
// Filled through a pointer by nvmlDeviceGetMemoryInfo, so the order total, free, used must stay as
// it is; all three are byte counts that bytes_to_mb later converts.
struct NvmlMemoryRecord {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};
constexpr int NVML_TEMPERATURE_GPU = 0;

// Owns the dlopen handle and closes it in the destructor, so the object must outlive every call
// made through it. Each override resolves its symbol through call and passes the return code to
// check.
class LoadedNvml final : public NvmlLibrary {
 public:
  explicit LoadedNvml(void* handle) : handle_(handle) {}
  ~LoadedNvml() override { ::dlclose(handle_); }

  void init() override { check(call<NvmlReturn (*)()>("nvmlInit_v2")()); }
  unsigned device_count() override {
    unsigned count = 0;
    check(call<NvmlReturn (*)(unsigned*)>("nvmlDeviceGetCount_v2")(&count));
    return count;
  }
  std::string system_driver_version() override {
    char buffer[96] = {0};
    // Passing one less than the buffer size leaves the zeroed last byte in place, so the string
    // stays terminated even if the library fills every byte it was offered.
    check(call<NvmlReturn (*)(char*, unsigned)>("nvmlSystemGetDriverVersion")(buffer, sizeof buffer - 1));
    return std::string(buffer);
  }
  std::optional<int> system_cuda_driver_version() override {
    // Looked up directly rather than through call, so a library without this symbol yields nullopt
    // instead of throwing; a symbol that is present but fails still throws through check.
    auto fn = reinterpret_cast<NvmlReturn (*)(int*)>(::dlsym(handle_, "nvmlSystemGetCudaDriverVersion_v2"));
    if (!fn) return std::nullopt;
    int version = 0;
    check(fn(&version));
    return version;
  }
  Device device_handle(unsigned index) override {
    Device device = nullptr;
    check(call<NvmlReturn (*)(unsigned, Device*)>("nvmlDeviceGetHandleByIndex_v2")(index, &device));
    return device;
  }
  std::string device_name(Device device) override {
    char buffer[128] = {0};
    check(call<NvmlReturn (*)(Device, char*, unsigned)>("nvmlDeviceGetName")(device, buffer, sizeof buffer - 1));
    return std::string(buffer);
  }
  unsigned utilization_gpu(Device device) override {
    NvmlUtilizationRecord rates{};
    check(call<NvmlReturn (*)(Device, NvmlUtilizationRecord*)>("nvmlDeviceGetUtilizationRates")(device, &rates));
    return rates.gpu;
  }
  Memory memory_info(Device device) override {
    NvmlMemoryRecord memory{};
    check(call<NvmlReturn (*)(Device, NvmlMemoryRecord*)>("nvmlDeviceGetMemoryInfo")(device, &memory));
    return {memory.total, memory.free, memory.used};
  }
  unsigned temperature_gpu(Device device) override {
    unsigned celsius = 0;
    check(call<NvmlReturn (*)(Device, int, unsigned*)>("nvmlDeviceGetTemperature")(device, NVML_TEMPERATURE_GPU,
                                                                                    &celsius));
    return celsius;
  }
  unsigned power_usage_milliwatts(Device device) override {
    unsigned milliwatts = 0;
    check(call<NvmlReturn (*)(Device, unsigned*)>("nvmlDeviceGetPowerUsage")(device, &milliwatts));
    return milliwatts;
  }
  void shutdown() override { check(call<NvmlReturn (*)()>("nvmlShutdown")()); }

 private:
  // Resolves the symbol on every call. A missing symbol throws a runtime_error that names it, and
  // collect_nvml reports that as a failed NVML pass.
  template <class F>
  F call(const char* name) {
    void* fn = ::dlsym(handle_, name);
    if (!fn) throw std::runtime_error(std::string("Function Not Found: ") + name);
    return reinterpret_cast<F>(fn);
  }
  // Zero means success. For any other code it asks the library for the error text, uses "NVML
  // error <code>" when nvmlErrorString is absent or returns null, and throws.
  void check(NvmlReturn code) {
    if (code == 0) return;
    auto error_string = reinterpret_cast<const char* (*)(NvmlReturn)>(::dlsym(handle_, "nvmlErrorString"));
    const char* text = error_string ? error_string(code) : nullptr;
    throw std::runtime_error(text ? std::string(text) : "NVML error " + std::to_string(code));
  }

  void* handle_;
};

// Narrows to int, mapping a missing value and any value outside int's range to nullopt instead of
// wrapping; for example, 3000000000 gives nullopt.
std::optional<int> as_int(std::optional<std::int64_t> value) {
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

// stderr when it holds anything, else stdout, else "no output"; trimmed, whole.
std::string failure_detail(const ProcessResult& result) {
  if (!result.stderr_text.empty()) return text::trim(result.stderr_text);
  if (!result.stdout_text.empty()) return text::trim(result.stdout_text);
  return "no output";
}

// Default cache clock. Only differences between readings matter, and the steady clock does not
// jump when the wall clock is changed.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<NvmlLibrary> load_nvml_library() {
  // RTLD_NOW resolves the library's undefined symbols at load time, so a broken install fails here
  // rather than on the first call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = ::dlopen(NVML_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw std::runtime_error(why ? why : "the NVIDIA Management Library can't be loaded");
  }
  return std::make_shared<LoadedNvml>(handle);
}

namespace gpu {

std::string decode_nvml_text(std::string_view value) { return text::sanitize_utf8(value); }

// A failed temperature read becomes nullopt, so one unsupported sensor does not drop the device or
// fail the whole NVML pass.
std::optional<int> safe_nvml_temperature(NvmlLibrary& nvml, NvmlLibrary::Device handle) {
  try {
    return as_int(static_cast<std::int64_t>(nvml.temperature_gpu(handle)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> safe_nvml_power_watts(NvmlLibrary& nvml, NvmlLibrary::Device handle) {
  try {
    return round_to(static_cast<double>(nvml.power_usage_milliwatts(handle)) / 1000.0, 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads thousands as the major part and the remaining tens as the minor part: 12040 gives
// 12040/1000 = 12 and (12040 % 1000)/10 = 4, so "12.4". A missing, zero or negative value gives
// nullopt.
std::optional<std::string> format_cuda_driver_version(std::optional<std::int64_t> value) {
  if (!value || *value <= 0) return std::nullopt;
  return std::to_string(*value / 1000) + "." + std::to_string((*value % 1000) / 10);
}

// Matches substrings of the lowercased name, testing the groups in order, so the first group that
// matches wins; a name containing both "amd" and "rtx" reports NVIDIA. Short words also match
// inside longer ones.
std::string infer_gpu_vendor(std::string_view name) {
  const std::string lowered = text::lower(name);
  const auto has = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return lowered.find(w) != std::string::npos; });
  };
  if (has({"nvidia", "geforce", "rtx", "gtx"})) return "NVIDIA";
  if (has({"amd", "radeon"})) return "AMD";
  if (has({"intel", "iris"})) return "Intel";
  return "Unknown";
}

// Parses as floating point, then truncates toward zero: "45.7" gives 45 and "-3.9" gives -3.
// Unparsable text, NaN, infinity and magnitudes at or above 9.2e18, just under the int64 limit,
// give nullopt, so the cast cannot overflow.
std::optional<std::int64_t> parse_int(std::string_view value) {
  const auto number = tavirel_api::parse_float(text::trim(value));
  if (!number || !std::isfinite(*number)) return std::nullopt;
  const double cut = std::trunc(*number);
  if (std::fabs(cut) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(cut);
}

std::optional<std::int64_t> parse_json_int(const Json& value) { return parse_int(std::string_view(json_text(value))); }

// Trims the text, then rounds to one decimal, so " 87.46 " gives 87.5.
std::optional<double> parse_float(std::string_view value) {
  const auto number = tavirel_api::parse_float(text::trim(value));
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return round_to(*number, 1);
}

// Keeps the value inside 0..100: 105 becomes 100 and -2 becomes 0; a missing value stays missing.
std::optional<std::int64_t> clamp_percent(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return std::clamp<std::int64_t>(*value, 0, 100);
}

std::optional<int> ratio_percent(std::optional<std::int64_t> used, std::optional<std::int64_t> total) {
  return gpu_memory_percent(used, total);
}

// Divides by 2^20 and rounds, so 8589934592 bytes gives 8192 MB.
std::int64_t bytes_to_mb(std::int64_t value) { return round_to_int(static_cast<double>(value) / 1048576.0); }

// Splits the text into lines, then splits each line on every comma and trims each field, in the
// order set by NVIDIA_SMI_QUERY. Lines with fewer than eight fields are skipped, and fields after
// the eighth are ignored.
std::vector<GpuDeviceTelemetry> parse_nvidia_smi_csv(std::string_view value) {
  std::vector<GpuDeviceTelemetry> devices;
  const std::string normalized = text::normalize_line_ends(value);
  std::size_t start = 0;
  // The "<=" also visits the text after the last newline, even when it is empty; an empty line has
  // one field and is dropped at the size check.
  while (start <= normalized.size()) {
    std::size_t end = normalized.find('\n', start);
    if (end == std::string::npos) end = normalized.size();
    const std::string_view line = std::string_view(normalized).substr(start, end - start);
    start = end + 1;
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (true) {
      const std::size_t comma = line.find(',', from);
      // For the last field, npos as the length takes the rest of the line.
      pieces.push_back(text::trim(line.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from)));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    if (pieces.size() < 8) continue;
    GpuDeviceTelemetry device;
    const auto index = as_int(parse_int(pieces[0]));
    // An unparsable index or a zero index falls back to the device's position among the accepted
    // lines. An index of "0" on the third accepted line therefore becomes 2.
    device.index = (!index || *index == 0) ? static_cast<int>(devices.size()) : *index;
    device.name = pieces[1];
    device.vendor = infer_gpu_vendor(device.name);
    // An empty driver field leaves driver_version unset rather than storing an empty string.
    if (!pieces[2].empty()) device.driver_version = pieces[2];
    // Clamped to 0..100 before narrowing to int; non-numeric text fails parse_int and leaves the
    // reading unset.
    device.utilization_percent = as_int(clamp_percent(parse_int(pieces[3])));
    device.memory_used_mb = parse_int(pieces[4]);
    device.memory_total_mb = parse_int(pieces[5]);
    device.memory_percent = ratio_percent(device.memory_used_mb, device.memory_total_mb);
    device.temperature_c = as_int(parse_int(pieces[6]));
    device.power_w = parse_float(pieces[7]);
    devices.push_back(std::move(device));
  }
  return devices;
}

// Accepts either a JSON array or a single object, which is wrapped as a one-element array. Entries
// that are not objects, or that lack a truthy non-blank Name, are skipped, and indexes count only
// accepted entries.
std::vector<GpuDeviceTelemetry> parse_windows_video_controller_json(std::string_view value) {
  const auto parsed = try_parse_json(value);
  if (!parsed) throw GpuTelemetryError("Windows GPU inventory returned invalid JSON");
  const Json items = parsed->is_array() ? *parsed : Json::array({*parsed});
  std::vector<GpuDeviceTelemetry> devices;
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    const auto name_it = item.find("Name");
    const std::string name =
        name_it == item.end() || !json_truthy(*name_it) ? std::string() : text::trim(json_text(*name_it));
    if (name.empty()) continue;
    GpuDeviceTelemetry device;
    device.index = static_cast<int>(devices.size());
    device.vendor = infer_gpu_vendor(name);
    device.name = name;
    const auto ram_it = item.find("AdapterRAM");
    const auto ram = ram_it == item.end() ? std::nullopt : parse_json_int(*ram_it);
    // A missing, unparsable or zero AdapterRAM leaves total memory unset. This parser sets no
    // utilization, so collect_uncached marks a list from this source unavailable.
    if (ram && *ram != 0) device.memory_total_mb = bytes_to_mb(*ram);
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace gpu

// Fills empty hooks with defaults here, so later code can call every hook in options_ without
// checking it first.
GpuTelemetryService::GpuTelemetryService(std::shared_ptr<const Settings> settings, GpuTelemetryOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {
  if (!options_.process_runner) options_.process_runner = default_process_runner();
  if (!options_.clock) options_.clock = monotonic_seconds;
  if (!options_.nvml_loader) options_.nvml_loader = load_nvml_library;
}

// Reads the clock once, before collecting, so the stored time marks the start of the collection.
// With a TTL of 1.0, a snapshot at t=10.0 that takes 0.3 s is served from the cache until t=11.0.
GpuTelemetryResponse GpuTelemetryService::snapshot() {
  const double now = options_.clock();
  {
    std::lock_guard lock(cache_mutex_);
    // The comparison is strict, so an entry exactly TTL seconds old is stale.
    if (cached_response_ && now - cached_at_ < options_.cache_ttl_seconds) return *cached_response_;
  }
  // Collected without the lock: simultaneous expiries may each collect, the last store stays.
  auto fresh = std::make_shared<const GpuTelemetryResponse>(collect_uncached());
  std::lock_guard lock(cache_mutex_);
  cached_response_ = fresh;
  cached_at_ = now;
  return *fresh;
}

// Tries the collectors in chain order. A GpuTelemetryError adds a warning and moves on, an empty
// list moves on silently, and the first non-empty list ends the pass. Warnings from earlier
// collectors remain even when a later one answers, and exceptions of other types reach the caller.
GpuTelemetryResponse GpuTelemetryService::collect_uncached() const {
  using Collector = std::vector<GpuDeviceTelemetry> (GpuTelemetryService::*)() const;
  const std::pair<const char*, Collector> chain[] = {
      {"nvml", &GpuTelemetryService::collect_nvml},
      {"nvidia-smi", &GpuTelemetryService::collect_nvidia_smi},
      {"windows-wmi", &GpuTelemetryService::collect_windows_video_controller},
  };
  GpuTelemetryResponse response;
  for (const auto& [source, collect] : chain) {
    std::vector<GpuDeviceTelemetry> devices;
    try {
      devices = (this->*collect)();
    } catch (const GpuTelemetryError& e) {
      response.warnings.emplace_back(e.what());
      continue;
    }
    if (devices.empty()) continue;
    const bool loaded = std::any_of(devices.begin(), devices.end(),
                                    [](const auto& d) { return d.utilization_percent.has_value(); });
    // Status ok needs at least one device with a utilization reading; otherwise the devices and
    // their source are still returned, with status unavailable.
    response.status = loaded ? GpuTelemetryStatus::ok : GpuTelemetryStatus::unavailable;
    response.source = source;
    response.updated_at = DateTime::now_utc();
    response.gpus = std::move(devices);
    return response;
  }
  response.status = GpuTelemetryStatus::unavailable;
  response.source = "none";
  response.updated_at = DateTime::now_utc();
  // The generic warning is added only when no collector threw, for example when every collector
  // returned an empty list.
  if (response.warnings.empty()) response.warnings.emplace_back("No GPU telemetry provider is available");
  return response;
}

// Any loader exception is swallowed and reported as the same not-available warning. Any
// std::exception during enumeration discards every device gathered so far and becomes one
// GpuTelemetryError. Only temperature and power are tolerated per device.
std::vector<GpuDeviceTelemetry> GpuTelemetryService::collect_nvml() const {
  std::shared_ptr<NvmlLibrary> nvml;
  try {
    nvml = options_.nvml_loader();
  } catch (const std::exception&) {
  }
  if (!nvml) throw GpuTelemetryError("pynvml is not installed");
  // The shutdown comes last, whatever happened; its own failure changes nothing.
  struct Shutdown {
    NvmlLibrary& nvml;
    ~Shutdown() {
      try {
        nvml.shutdown();
      } catch (const std::exception&) {
      }
    }
  };
  std::vector<GpuDeviceTelemetry> devices;
  std::string failure;
  {
    // Scoped so that the guard's destructor, and with it shutdown, runs before the failure is
    // thrown below; shutdown is called even when init itself threw.
    Shutdown shutdown{*nvml};
    try {
      nvml->init();
      const unsigned count = nvml->device_count();
      const std::string driver_version = gpu::decode_nvml_text(nvml->system_driver_version());
      const auto cuda = nvml->system_cuda_driver_version();
      // The int is widened to int64 for the shared formatter; when the call is absent the value
      // stays nullopt.
      const auto cuda_version = gpu::format_cuda_driver_version(cuda ? std::optional<std::int64_t>(*cuda) : std::nullopt);
      for (unsigned index = 0; index < count; ++index) {
        const auto handle = nvml->device_handle(index);
        const std::string name = gpu::decode_nvml_text(nvml->device_name(handle));
        const unsigned utilization = nvml->utilization_gpu(handle);
        const auto memory = nvml->memory_info(handle);
        GpuDeviceTelemetry device;
        device.index = static_cast<int>(index);
        device.vendor = gpu::infer_gpu_vendor(name);
        device.name = name;
        device.driver_version = driver_version;
        device.cuda_version = cuda_version;
        device.utilization_percent = as_int(gpu::clamp_percent(static_cast<std::int64_t>(utilization)));
        // Byte counts are unsigned 64-bit values; capping them at INT64_MAX before the signed cast
        // keeps a huge count from turning negative.
        const auto used = static_cast<std::int64_t>(std::min<std::uint64_t>(memory.used, INT64_MAX));
        const auto total = static_cast<std::int64_t>(std::min<std::uint64_t>(memory.total, INT64_MAX));
        device.memory_used_mb = gpu::bytes_to_mb(used);
        device.memory_total_mb = gpu::bytes_to_mb(total);
        device.memory_percent = gpu::ratio_percent(used, total);
        device.temperature_c = gpu::safe_nvml_temperature(*nvml, handle);
        device.power_w = gpu::safe_nvml_power_watts(*nvml, handle);
        devices.push_back(std::move(device));
      }
    } catch (const std::exception& e) {
      failure = std::string("NVML GPU telemetry failed: ") + e.what();
    }
  }
  if (!failure.empty()) throw GpuTelemetryError(failure);
  return devices;
}

// Converts only timeouts and start failures into GpuTelemetryError; any other exception from
// run_checked reaches collect_uncached unchanged.
ProcessResult GpuTelemetryService::run_child(const std::vector<std::string>& command,
                                             const std::string& failure_prefix) const {
  ProcessOptions options;
  options.timeout = COLLECTOR_TIMEOUT;
  options.universal_newlines = true;
  options.pipe_grace = std::chrono::milliseconds(200);
  try {
    return run_checked(options_.process_runner, command, options);
  } catch (const ProcessTimeoutError&) {
    // A hung driver must not turn every poll into an error: it is this source's failure.
    throw GpuTelemetryError(failure_prefix + "no answer within " + std::to_string(COLLECTOR_TIMEOUT.count()) +
                            " seconds");
  } catch (const ProcessStartError& e) {
    throw GpuTelemetryError(failure_prefix + text::trim(e.what()));
  }
}

std::vector<GpuDeviceTelemetry> GpuTelemetryService::collect_nvidia_smi() const {
  // Looked up first, so a missing tool gives a short warning instead of a start error from
  // run_child.
  if (!find_executable("nvidia-smi")) throw GpuTelemetryError("nvidia-smi is not available");
  const std::string prefix = "nvidia-smi GPU telemetry failed: ";
  const ProcessResult result = run_child({"nvidia-smi", gpu::NVIDIA_SMI_QUERY, gpu::NVIDIA_SMI_FORMAT}, prefix);
  // On a non-zero exit the warning carries stderr, or stdout when stderr is empty, trimmed.
  if (result.exit_code != 0) throw GpuTelemetryError(prefix + failure_detail(result));
  return gpu::parse_nvidia_smi_csv(result.stdout_text);
}

std::vector<GpuDeviceTelemetry> GpuTelemetryService::collect_windows_video_controller() const {
  // The platform comes from Settings, not from the build target, and both spellings are accepted.
  const std::string& platform = settings_->platform;
  if (platform != "windows" && platform != "win32")
    throw GpuTelemetryError("Windows video controller fallback is not available");
  // powershell is preferred; pwsh is used only when powershell is not found.
  auto shell = find_executable("powershell");
  if (!shell) shell = find_executable("pwsh");
  if (!shell) throw GpuTelemetryError("PowerShell is not available for GPU inventory fallback");
  const std::string prefix = "Windows GPU inventory failed: ";
  const ProcessResult result =
      run_child({shell->string(), "-NoProfile", "-Command", gpu::VIDEO_CONTROLLER_SCRIPT}, prefix);
  if (result.exit_code != 0) throw GpuTelemetryError(prefix + failure_detail(result));
  return gpu::parse_windows_video_controller_json(result.stdout_text);
}

}  // namespace tavirel_api

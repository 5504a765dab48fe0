// GPU telemetry: the value helpers, the two output parsers, the collector chain and its one-second
// cache over a fake NVML and a fake runner, the collectors' stand-in programs on PATH, and the real
// dlopen path against the stand-in libnvidia-ml.so.1 found through LD_LIBRARY_PATH.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/host/system_telemetry.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// used and total are in bytes. The fail flags make the matching FakeNvml calls throw for this
// device.
struct FakeDevice {
  std::string name;
  unsigned util = 0;
  std::uint64_t used = 0, total = 0;
  bool fail_memory = false, fail_temperature = false;
};

// init and shutdown are logged into a vector owned by the Rig. A Device handle is the address of
// an element of devices, so that vector must not be resized while a snapshot runs.
class FakeNvml : public NvmlLibrary {
 public:
  std::vector<std::string>* calls;
  std::vector<FakeDevice> devices;
  std::optional<int> cuda;
  bool fail_init = false;
  explicit FakeNvml(std::vector<std::string>* c) : calls(c) {}
  void init() override {
    calls->push_back("init");
    if (fail_init) throw std::runtime_error("Driver Not Loaded");
  }
  unsigned device_count() override { return static_cast<unsigned>(devices.size()); }
  // The trailing byte is not valid UTF-8. The snapshot shows it replaced with U+FFFD.
  std::string system_driver_version() override { return "551.\xff"; }
  std::optional<int> system_cuda_driver_version() override { return cuda; }
  // at() throws for an index past the device list.
  Device device_handle(unsigned index) override { return &devices.at(index); }
  std::string device_name(Device d) override { return static_cast<FakeDevice*>(d)->name; }
  unsigned utilization_gpu(Device d) override { return static_cast<FakeDevice*>(d)->util; }
  Memory memory_info(Device d) override {
    auto* f = static_cast<FakeDevice*>(d);
    if (f->fail_memory) throw std::runtime_error("GPU is lost");
    // Returned as {total, free, used}, with free computed as total minus used.
    return {f->total, f->total - f->used, f->used};
  }
  unsigned temperature_gpu(Device d) override {
    if (static_cast<FakeDevice*>(d)->fail_temperature) throw std::runtime_error("Not Supported");
    return 48;
  }
  // 35123 mW becomes 35.1 W after rounding to one decimal.
  unsigned power_usage_milliwatts(Device) override { return 35123; }
  // The shutdown throws every time. The first test still finds no warnings, so an error here is
  // not reported.
  void shutdown() override {
    calls->push_back("shutdown");
    throw std::runtime_error("ignored");
  }
};

// A service over fakes: PATH holds only the stand-ins written into `bin`.
struct Rig {
  TempDir dir;
  // Declared after dir because it is built from it: members initialize in declaration order.
  fs::path bin = dir / "bin";
  std::unique_ptr<ScopedEnv> path_env;
  std::vector<std::string> nvml_calls;
  // Shared with the loader below, so flags set on rig.nvml affect every service the Rig builds.
  std::shared_ptr<FakeNvml> nvml = std::make_shared<FakeNvml>(&nvml_calls);
  bool nvml_missing = false;
  FakeRunner runner;
  // Fake clock in seconds, moved forward by hand to test the cache.
  double now = 100.0;
  std::shared_ptr<const Settings> settings;

  // The platform reaches the service through TAVIREL_PLATFORM in the settings. The Windows
  // fallback is only tried when this is "windows".
  explicit Rig(const std::string& platform = "macos") {
    fs::create_directories(bin);
    path_env = std::make_unique<ScopedEnv>("PATH", bin.string());
    settings = settings_in(dir.path(), {{"TAVIREL_PLATFORM", platform}});
  }
  // The script only has to exist on PATH; the fake runner supplies the output.
  void add_program(const std::string& name) { write_script(bin, name, "exit 0\n"); }
  // Each call builds a new service, so cache state is never shared between calls. When
  // nvml_missing is set, the loader throws the way an absent library would.
  GpuTelemetryService service(double ttl = 1.0) {
    GpuTelemetryOptions o;
    o.process_runner = runner.runner();
    o.clock = [this] { return now; };
    o.cache_ttl_seconds = ttl;
    o.nvml_loader = [this]() -> std::shared_ptr<NvmlLibrary> {
      if (nvml_missing) throw std::runtime_error("libnvidia-ml.so.1: cannot open shared object file");
      return nvml;
    };
    return GpuTelemetryService(settings, o);
  }
};

// Fields: index, name, driver, load %, used MB, total MB, °C, W. 1024 of 12288 MB gives 8 %, and
// 85.07 W rounds to 85.1.
const char* SMI_LINE = "0, NVIDIA GeForce RTX 4070, 551.23, 7, 1024, 12288, 48, 85.07\n";

}  // namespace

TEST(GpuValues, HelpersFollowTheirRules) {
  // "Radeon with GTX words" counts as NVIDIA, so a GTX mark outranks Radeon.
  for (auto [name, vendor] : std::vector<std::pair<const char*, const char*>>{
           {"NVIDIA GeForce RTX 4070", "NVIDIA"}, {"Quadro RTX 4000", "NVIDIA"}, {"AMD Radeon RX 6600", "AMD"},
           {"Intel(R) UHD Graphics 770", "Intel"}, {"Intel(R) Iris(R) Xe Graphics", "Intel"},
           {"Microsoft Basic Display Adapter", "Unknown"}, {"Radeon with GTX words", "NVIDIA"}})
    EXPECT_EQ(gpu::infer_gpu_vendor(name), vendor) << name;
  // 12020 splits into 12 and (12020 % 1000) / 10 = 2, giving "12.2". 12100 gives "12.10", and 0 or
  // negatives give nothing.
  for (auto [value, text] : std::vector<std::pair<int, const char*>>{
           {12020, "12.2"}, {11080, "11.8"}, {12090, "12.9"}, {13000, "13.0"}, {12100, "12.10"}})
    EXPECT_EQ(gpu::format_cuda_driver_version(value), text);
  EXPECT_EQ(gpu::format_cuda_driver_version(0), std::nullopt);
  EXPECT_EQ(gpu::format_cuda_driver_version(-1), std::nullopt);
  EXPECT_EQ(gpu::format_cuda_driver_version(std::nullopt), std::nullopt);
  // Decimals are cut toward zero ("-3.7" gives -3), and exponent notation is read ("1e3" gives
  // 1000).
  EXPECT_EQ(gpu::parse_int(" 42 "), 42);
  EXPECT_EQ(gpu::parse_int("12.9"), 12);
  EXPECT_EQ(gpu::parse_int("-3.7"), -3);
  EXPECT_EQ(gpu::parse_int("1e3"), 1000);
  for (const char* none : {"", "[N/A]", "nan", "inf", "abc"}) EXPECT_EQ(gpu::parse_int(none), std::nullopt) << none;
  EXPECT_EQ(gpu::parse_json_int(Json(nullptr)), std::nullopt);
  EXPECT_EQ(gpu::parse_json_int(Json(4294967295LL)), 4294967295LL);
  // Rounding is to one decimal and ties do not always go up: 0.25 gives 0.2, but 0.45 gives 0.5.
  EXPECT_EQ(gpu::parse_float("87.64"), 87.6);
  EXPECT_EQ(gpu::parse_float("0.25"), 0.2);
  EXPECT_EQ(gpu::parse_float("0.35"), 0.3);
  EXPECT_EQ(gpu::parse_float("0.45"), 0.5);
  EXPECT_EQ(gpu::clamp_percent(150), 100);
  EXPECT_EQ(gpu::clamp_percent(-5), 0);
  // 1/8 = 12.5 % gives 12, while 3/8 = 37.5 % gives 38. Anything over 100 % is capped, and a zero
  // total gives nothing.
  EXPECT_EQ(gpu::ratio_percent(6144, 8192), 75);
  EXPECT_EQ(gpu::ratio_percent(1, 3), 33);
  EXPECT_EQ(gpu::ratio_percent(2, 3), 67);
  EXPECT_EQ(gpu::ratio_percent(1, 8), 12);
  EXPECT_EQ(gpu::ratio_percent(3, 8), 38);
  EXPECT_EQ(gpu::ratio_percent(9, 8), 100);
  EXPECT_EQ(gpu::ratio_percent(1, 0), std::nullopt);
  // 1.5 MiB gives 2, 2.5 MiB gives 2, 3.5 MiB gives 4, and 0.5 MiB gives 0.
  EXPECT_EQ(gpu::bytes_to_mb(8589934592LL), 8192);
  EXPECT_EQ(gpu::bytes_to_mb(1572864), 2);
  EXPECT_EQ(gpu::bytes_to_mb(2621440), 2);
  EXPECT_EQ(gpu::bytes_to_mb(3670016), 4);
  EXPECT_EQ(gpu::bytes_to_mb(524288), 0);
}

TEST(GpuParsers, NvidiaSmiCsv) {
  // A single device with a null CUDA version, because the CSV has no such column.
  auto d = gpu::parse_nvidia_smi_csv(SMI_LINE);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(rec::to_json(d[0]).dump(),
            R"({"index":0,"vendor":"NVIDIA","name":"NVIDIA GeForce RTX 4070","driver_version":"551.23","cuda_version":null,)"
            R"("utilization_percent":7,"memory_used_mb":1024,"memory_total_mb":12288,"memory_percent":8,"temperature_c":48,"power_w":85.1})");
  // The unreadable index "x" gives 0. A load of 150 is capped at 100 and -5 at 0. A bare "\r" ends
  // a row, and a zero total leaves memory_percent null.
  d = gpu::parse_nvidia_smi_csv(
      "x, A, , 150, [N/A], 100, [N/A], [N/A]\r\n"
      "3, B, 1, -5, 0, 0, 1, 1\r"
      "0, , 1, 1, 0, 10, 1, 1, extra\n"
      "1, C, 1, 1, 1, 1, 1\n\n");
  // The row with only seven fields is skipped; the row with an extra ninth field is kept.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].index, 0);
  EXPECT_EQ(d[0].driver_version, std::nullopt);
  EXPECT_EQ(d[0].utilization_percent, 100);
  EXPECT_EQ(d[0].memory_percent, std::nullopt);
  EXPECT_EQ(d[1].index, 3);
  EXPECT_EQ(d[1].utilization_percent, 0);
  EXPECT_EQ(d[1].memory_percent, std::nullopt);
  EXPECT_EQ(d[2].index, 2);
  EXPECT_EQ(d[2].vendor, "Unknown");
  EXPECT_EQ(d[2].memory_percent, 0);
  EXPECT_TRUE(gpu::parse_nvidia_smi_csv("").empty());
}

TEST(GpuParsers, WindowsVideoControllerJson) {
  // A single object is read as a list of one. Its 1073741824 bytes become 1024 MB.
  auto d = gpu::parse_windows_video_controller_json(R"( {"Name":"Intel UHD Graphics 630","AdapterRAM":1073741824} )");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(rec::to_json(d[0]).dump(),
            R"({"index":0,"vendor":"Intel","name":"Intel UHD Graphics 630","driver_version":null,"cuda_version":null,)"
            R"("utilization_percent":null,"memory_used_mb":null,"memory_total_mb":1024,"memory_percent":null,"temperature_c":null,"power_w":null})");
  // Entries whose Name is blank or not a string, and entries that are not objects, give no device.
  // The index counts only the kept entries, which is why the RTX 4090 gets 1.
  d = gpu::parse_windows_video_controller_json(
      R"([{"Name":"A","AdapterRAM":null},{"Name":"  "},{"Name":0},5,{"Name":"NVIDIA GeForce RTX 4090","AdapterRAM":4294967295},)"
      R"({"Name":"Z","AdapterRAM":0},{"Name":"Y","AdapterRAM":"x"},{"Name":"W","AdapterRAM":1000}])");
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0].memory_total_mb, std::nullopt);
  EXPECT_EQ(d[1].index, 1);
  // 4294967295 bytes round to 4096 MB. A string AdapterRAM gives null, and 0 stays 0.
  EXPECT_EQ(d[1].memory_total_mb, 4096);
  EXPECT_EQ(d[2].memory_total_mb, std::nullopt);
  EXPECT_EQ(d[3].memory_total_mb, std::nullopt);
  EXPECT_EQ(d[4].memory_total_mb, 0);
  // Valid JSON with no usable entry gives an empty list, while text that does not parse throws.
  for (const char* empty : {"null", "5", "[1, \"a\"]"}) EXPECT_TRUE(gpu::parse_windows_video_controller_json(empty).empty());
  EXPECT_EQ(error_of<GpuTelemetryError>([] { gpu::parse_windows_video_controller_json(""); }),
            "Windows GPU inventory returned invalid JSON");
}

TEST(GpuTelemetry, NvmlDevicesAndFailures) {
  Rig rig;
  rig.nvml->cuda = 12020;
  // Device 0 uses 6 GiB of 8 GiB, giving 6144, 8192 and 75 %. Device 1 has a load of 150 and a
  // failing temperature.
  rig.nvml->devices = {{"NVIDIA GeForce RTX 4070", 0, 6442450944ULL, 8589934592ULL},
                       {"Other", 150, 1, 2, false, true}};
  auto r = rig.service().snapshot();
  EXPECT_EQ(r.status, GpuTelemetryStatus::ok);  // a load of 0 still counts
  EXPECT_EQ(r.source, "nvml");
  ASSERT_EQ(r.gpus.size(), 2u);
  EXPECT_EQ(r.gpus[0].memory_used_mb, 6144);
  EXPECT_EQ(r.gpus[0].memory_total_mb, 8192);
  EXPECT_EQ(r.gpus[0].memory_percent, 75);
  EXPECT_EQ(r.gpus[0].driver_version, "551.\uFFFD");
  // The system CUDA version is attached to every device, not just the first.
  EXPECT_EQ(r.gpus[1].cuda_version, "12.2");
  EXPECT_EQ(r.gpus[0].power_w, 35.1);
  EXPECT_EQ(r.gpus[0].temperature_c, 48);
  // A failing temperature nulls only that field and adds no warning.
  EXPECT_EQ(r.gpus[1].temperature_c, std::nullopt);
  EXPECT_EQ(r.gpus[1].utilization_percent, 100);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(rig.nvml_calls, (std::vector<std::string>{"init", "shutdown"}));

  // The second device's memory fails: no NVML device at all, one warning, nvidia-smi is asked.
  rig.nvml->devices[1].fail_memory = true;
  // A memory failure on one device throws away every NVML result. The chain then moves on to
  // nvidia-smi with its fixed argv and a 5 s timeout.
  rig.add_program("nvidia-smi");
  rig.runner.answer = [](const auto&) { return result(0, SMI_LINE); };
  r = rig.service().snapshot();
  EXPECT_EQ(r.source, "nvidia-smi");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"NVML GPU telemetry failed: GPU is lost"}));
  ASSERT_EQ(rig.runner.commands.size(), 1u);
  EXPECT_EQ(rig.runner.commands[0], (std::vector<std::string>{"nvidia-smi", gpu::NVIDIA_SMI_QUERY, gpu::NVIDIA_SMI_FORMAT}));
  EXPECT_EQ(rig.runner.options[0].timeout, std::chrono::seconds(5));

  // Init fails: the shutdown still runs.
  rig.nvml_calls.clear();
  // Even when init throws, shutdown is still called.
  rig.nvml->fail_init = true;
  r = rig.service().snapshot();
  EXPECT_EQ(r.warnings[0], "NVML GPU telemetry failed: Driver Not Loaded");
  EXPECT_EQ(rig.nvml_calls, (std::vector<std::string>{"init", "shutdown"}));
}

TEST(GpuTelemetry, ChainWarningsInOrderAndTheLastResort) {
  // On macOS with no NVML and nothing on PATH, each source adds its own warning in chain order. No
  // process is started.
  Rig rig("macos");
  rig.nvml_missing = true;
  auto r = rig.service().snapshot();
  EXPECT_EQ(r.status, GpuTelemetryStatus::unavailable);
  EXPECT_EQ(r.source, "none");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"pynvml is not installed", "nvidia-smi is not available",
                                                  "Windows video controller fallback is not available"}));
  EXPECT_TRUE(rig.runner.commands.empty());

  // Every source present but empty: the one fixed warning.
  Rig win("windows");
  // With every source present but empty, the single fixed warning replaces the per-source ones.
  // With both programs available the inventory runs through pwsh by its full path.
  win.add_program("nvidia-smi");
  win.add_program("pwsh");
  win.runner.answer = [](const std::vector<std::string>& c) {
    return c[0] == "nvidia-smi" ? result(0, "") : result(0, "[]");
  };
  r = win.service().snapshot();
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"No GPU telemetry provider is available"}));
  ASSERT_EQ(win.runner.commands.size(), 2u);
  EXPECT_EQ(win.runner.commands[1], (std::vector<std::string>{(win.bin / "pwsh").string(), "-NoProfile", "-Command",
                                                              gpu::VIDEO_CONTROLLER_SCRIPT}));

  // nvidia-smi fails (detail rules); the Windows inventory answers without loads.
  win.add_program("powershell");
  // Once powershell is also present it is the one used, as the last command shows.
  win.nvml_missing = true;
  win.runner.commands.clear();
  struct Case {
    ProcessResult smi;
    const char* warning;
  };
  // An exit code of 124 with empty texts reads as a timeout. When all texts are empty the detail
  // is "no output", but a whitespace-only text gives an empty detail.
  const Case cases[] = {
      {result(1, "boom\n", ""), "nvidia-smi GPU telemetry failed: boom"},
      {result(1, "", ""), "nvidia-smi GPU telemetry failed: no output"},
      {result(1, "out", "\n"), "nvidia-smi GPU telemetry failed: "},
      {ProcessResult{124, "", "", 0}, "nvidia-smi GPU telemetry failed: no answer within 5 seconds"},
      {ProcessResult{127, "", "nvidia-smi: Permission denied", 13}, "nvidia-smi GPU telemetry failed: nvidia-smi: Permission denied"},
  };
  for (const auto& c : cases) {
    win.runner.answer = [&](const std::vector<std::string>& cmd) {
      return cmd[0] == "nvidia-smi" ? c.smi : result(0, R"({"Name":"AMD Radeon RX 6600","AdapterRAM":null})");
    };
    r = win.service().snapshot();
    // The inventory lists an adapter but reports no load, so the status stays unavailable.
    EXPECT_EQ(r.status, GpuTelemetryStatus::unavailable);
    EXPECT_EQ(r.source, "windows-wmi");
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"pynvml is not installed", c.warning}));
  }
  EXPECT_EQ(win.runner.commands.back()[0], (win.bin / "powershell").string());
  win.runner.answer = [](const std::vector<std::string>& c) {
    // The inventory's error text is trimmed and used as the warning's detail.
    return c[0] == "nvidia-smi" ? result(0, "") : result(1, "", " denied \n");
  };
  EXPECT_EQ(win.service().snapshot().warnings.back(), "Windows GPU inventory failed: denied");
}

// Half a second later the cached answer is returned without running a command. At exactly 1.0 s
// the cache has expired and a new collection runs.
TEST(GpuTelemetry, CacheKeepsOneAnswerForItsTimeToLive) {
  Rig rig;
  rig.add_program("nvidia-smi");
  rig.nvml_missing = true;
  rig.runner.answer = [](const auto&) { return result(0, SMI_LINE); };
  auto service = rig.service();
  const auto first = service.snapshot();
  rig.now += 0.5;
  const auto second = service.snapshot();
  EXPECT_EQ(rig.runner.commands.size(), 1u);
  EXPECT_EQ(second.updated_at.to_iso(), first.updated_at.to_iso());
  rig.now += 0.5;  // exactly 1.0 s later
  service.snapshot();
  EXPECT_EQ(rig.runner.commands.size(), 2u);
  // A collector's other error leaves the cache as it was, so the next poll collects again.
  rig.now += 5;
  // The throw propagates and the cache keeps the old answer. The failed attempt already counted as
  // one command, which brings the total to 4 after the next poll.
  rig.runner.answer = [](const auto&) -> ProcessResult { throw std::logic_error("broken"); };
  EXPECT_THROW(service.snapshot(), std::logic_error);
  rig.runner.answer = [](const auto&) { return result(0, SMI_LINE); };
  service.snapshot();
  EXPECT_EQ(rig.runner.commands.size(), 4u);
  // With a time to live of 0, every call collects again: two calls give two more commands.
  auto no_cache = rig.service(0.0);
  no_cache.snapshot();
  no_cache.snapshot();
  EXPECT_EQ(rig.runner.commands.size(), 6u);
}

TEST(GpuTelemetry, StandInProgramsOnPath) {
  // The real runner and stand-in scripts: the query's argv exactly, a hung nvidia-smi as a warning.
  Rig rig("windows");
  write_script(rig.bin, "nvidia-smi", "printf '%s\\n' \"$@\" > \"" + (rig.dir / "argv").string() + "\"\nprintf '" +
                                          std::string("1, Tesla T4, 535.1, 55, 100, 15360, 40, 30.0") + "\\n'\n");
  GpuTelemetryOptions o;
  // The loader hands back a null pointer, so NVML gives nothing and nvidia-smi answers.
  o.nvml_loader = [] { return std::shared_ptr<NvmlLibrary>(); };
  auto r = GpuTelemetryService(rig.settings, o).snapshot();
  EXPECT_EQ(r.source, "nvidia-smi");
  ASSERT_EQ(r.gpus.size(), 1u);
  // The index comes from the CSV field (1), not from the row's position.
  EXPECT_EQ(r.gpus[0].index, 1);
  EXPECT_EQ(read_text(rig.dir / "argv"), std::string(gpu::NVIDIA_SMI_QUERY) + "\n" + gpu::NVIDIA_SMI_FORMAT + "\n");
}

TEST(NvmlStandin, ChildCollects) {
  // Runs only inside the child process started by the parent test. The runner always fails, so
  // NVML is the only source that can answer.
  if (!std::getenv("TAVIREL_NVML_CHILD")) GTEST_SKIP() << "run by NvmlStandin.LoadedThroughLibraryPath";
  GpuTelemetryOptions o;
  o.process_runner = [](const auto&, const auto&) { return ProcessResult{1, "", "", 0}; };
  TempDir dir;
  const auto r = GpuTelemetryService(settings_in(dir.path()), o).collect_uncached();
  // The parent reads this line from the child's output.
  std::printf("RESULT:%s\n", rec::to_json(r).dump().c_str());
}

TEST(NvmlStandin, LoadedThroughLibraryPath) {
  TempDir dir;
  const auto child = [&](std::optional<std::string> library_path, const std::string& script) {
    auto env = process_environment();
    env["TAVIREL_NVML_CHILD"] = "1";
    env["TAVIREL_NVML_STANDIN"] = script;
    env["TAVIREL_NVML_STANDIN_LOG"] = (dir / "calls").string();
    env["PATH"] = (dir / "nothing").string();
    if (library_path) env["LD_LIBRARY_PATH"] = *library_path;
    ProcessOptions options;
    options.env = std::map<std::string, std::string>(env.begin(), env.end());
    options.timeout = std::chrono::seconds(30);
    const auto run = run_process({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=NvmlStandin.ChildCollects"},
                                 options);
    const auto at = run.stdout_text.find("RESULT:");
    EXPECT_NE(at, std::string::npos) << run.stdout_text << run.stderr_text;
    if (at == std::string::npos) return Json();
    // 7 is the length of "RESULT:". The JSON runs from there to the end of that line.
    return parse_json(run.stdout_text.substr(at + 7, run.stdout_text.find('\n', at) - at - 7));
  };
  // 1 GiB of 12 GiB gives 8 %, and 85070 mW gives 85.1 W. The second device fails temperature and
  // power, which nulls only those two fields.
  Json r = child(TAVIREL_NVML_STANDIN_DIR,
                 R"({"cuda":12020,"devices":[{"name":"NVIDIA GeForce RTX 4070","util":7,"used":1073741824,"total":12884901888,)"
                 R"("temp":48,"power":85070},{"name":"Second","util":0,"used":0,"total":0,"fail":["temperature","power"]}]})");
  EXPECT_EQ(r["source"], "nvml");
  EXPECT_EQ(r["status"], "ok");
  ASSERT_EQ(r["gpus"].size(), 2u);
  EXPECT_EQ(r["gpus"][0]["memory_percent"], 8);
  EXPECT_EQ(r["gpus"][0]["power_w"], 85.1);
  EXPECT_EQ(r["gpus"][0]["cuda_version"], "12.2");
  EXPECT_EQ(r["gpus"][1]["temperature_c"], nullptr);
  EXPECT_EQ(r["gpus"][1]["power_w"], nullptr);
  EXPECT_EQ(read_text(dir / "calls"),
            "nvmlInit_v2\nnvmlDeviceGetCount_v2\nnvmlDeviceGetHandleByIndex_v2 0\nnvmlDeviceGetHandleByIndex_v2 1\nnvmlShutdown\n");
  fs::remove(dir / "calls");
  // An init error code is turned into the "Driver Not Loaded" warning, and shutdown still runs.
  r = child(TAVIREL_NVML_STANDIN_DIR, R"({"init":9})");
  EXPECT_EQ(r["warnings"][0], "NVML GPU telemetry failed: Driver Not Loaded");
  EXPECT_EQ(read_text(dir / "calls"), "nvmlInit_v2\nnvmlShutdown\n");
  // Without the library path the library cannot be loaded, and the first warning reports NVML as
  // missing.
  r = child(std::nullopt, "{}");
  EXPECT_EQ(r["warnings"][0], "pynvml is not installed");
}

// The desktop host services' hot paths:
//  - GET /api/system/gpu within the cache, through a running server, beside the cached reading
//    itself (the route's own cost is the difference);
//  - listing a folder of 300 fonts with 20-50 MB collections, beside Debian's fc-scan naming the
//    same files, with the bytes each listing reads;
//  - importing a 50 MiB font through the route, beside a plain copy of the same file into the same
//    folder, with the process's peak memory before and after.
//
//   host_services_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/host/system_fonts.hpp"
#include "tavirel_api/host/system_telemetry.hpp"
#include "tavirel_api/http/server.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;

namespace {

const fs::path DEJAVU_DIR = "/usr/share/fonts/truetype/dejavu";
const fs::path WQY = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// A field of /proc/self/status or /proc/self/io, in its own unit (kB for the memory fields).
long long proc_field(const char* file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  return -1;
}

// Resets the peak resident size to the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `source` copied to `target` and padded with zeros to `size` bytes, in pieces.
void copy_padded(const fs::path& source, const fs::path& target, std::uint64_t size) {
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  const std::uint64_t have = fs::file_size(target);
  std::ofstream out(target, std::ios::binary | std::ios::app);
  const std::string zeros(1 << 20, '\0');
  for (std::uint64_t left = size > have ? size - have : 0; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, zeros.size());
    out.write(zeros.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// An application on a loopback socket.
struct Serving {
  explicit Serving(const Settings& settings) : app(create_app(settings)) {
    server = std::make_unique<http::Server>(app->router, app->cors, http::ServerOptions{"127.0.0.1", 0, 8});
    if (!server->bind()) throw std::runtime_error("cannot bind");
    thread = std::thread([this] { server->run(); });
    for (int i = 0; i < 2000 && !server->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Serving() {
    server->stop();
    thread.join();
  }
  std::unique_ptr<App> app;
  std::unique_ptr<http::Server> server;
  std::thread thread;
};

// ---------------------------------------------------------------------------------------------
// GPU telemetry within the cache

// Two devices, answered at once.
class BenchNvml final : public NvmlLibrary {
 public:
  void init() override {}
  unsigned device_count() override { return 2; }
  std::string system_driver_version() override { return "551.23"; }
  std::optional<int> system_cuda_driver_version() override { return 12020; }
  Device device_handle(unsigned index) override { return reinterpret_cast<Device>(static_cast<std::uintptr_t>(index + 1)); }
  std::string device_name(Device) override { return "NVIDIA GeForce RTX 4070"; }
  unsigned utilization_gpu(Device) override { return 7; }
  Memory memory_info(Device) override { return {12884901888ull, 11811160064ull, 1073741824ull}; }
  unsigned temperature_gpu(Device) override { return 48; }
  unsigned power_usage_milliwatts(Device) override { return 85070; }
  void shutdown() override {}
};

std::shared_ptr<GpuTelemetryService> cached_gpu_service(std::shared_ptr<const Settings> settings) {
  GpuTelemetryOptions o;
  o.nvml_loader = [] { return std::make_shared<BenchNvml>(); };
  o.cache_ttl_seconds = 1e9;  // every reading after the first is the cached one
  auto service = std::make_shared<GpuTelemetryService>(std::move(settings), o);
  service->snapshot();
  return service;
}

void GpuSnapshotCached(benchmark::State& state) {
  tavirel_test::TempDir dir;
  auto service = cached_gpu_service(tavirel_test::settings_in(dir.path()));
  for (auto _ : state) benchmark::DoNotOptimize(service->snapshot());
}
BENCHMARK(GpuSnapshotCached)->Unit(benchmark::kMicrosecond);

void GpuRouteCached(benchmark::State& state) {
  tavirel_test::TempDir dir;
  auto settings = tavirel_test::settings_in(dir.path());
  Serving serving(*settings);
  serving.app->state.system_telemetry.set(cached_gpu_service(settings));
  httplib::Client client("127.0.0.1", serving.server->port());
  client.set_keep_alive(true);
  for (auto _ : state) {
    auto r = client.Get("/api/system/gpu");
    if (!r || r->status != 200) state.SkipWithError("the GPU route failed");
  }
}
BENCHMARK(GpuRouteCached)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Listing 300 fonts

// 300 font files: seven collections padded to 20, 25, ..., 50 MB, ten unpadded collections and
// copies of Debian's DejaVu files. Built once per run.
const fs::path& font_folder() {
  static tavirel_test::TempDir dir;
  static const fs::path folder = [] {
    const fs::path f = dir / "fonts";
    fs::create_directories(f);
    std::vector<fs::path> dejavu;
    for (const auto& e : fs::directory_iterator(DEJAVU_DIR))
      if (e.path().extension() == ".ttf") dejavu.push_back(e.path());
    std::sort(dejavu.begin(), dejavu.end());
    int n = 0;
    const auto name = [&](const char* ext) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "font-%03d%s", n++, ext);
      return f / buf;
    };
    for (int mb = 20; mb <= 50; mb += 5) copy_padded(WQY, name(".ttc"), std::uint64_t(mb) * 1000 * 1000);
    for (int i = 0; i < 10; ++i) fs::copy_file(WQY, name(".ttc"));
    for (std::size_t i = 0; n < 300; ++i) fs::copy_file(dejavu[i % dejavu.size()], name(".ttf"));
    return f;
  }();
  return folder;
}

void ListFonts300(benchmark::State& state) {
  SystemFontServiceOptions o;
  o.font_dirs = std::vector<fs::path>{font_folder()};
  o.registry_fonts = RegistryFontList{};
  const SystemFontService service(o);
  service.list_fonts();  // warm: the page cache holds what a listing reads
  const long long read_before = proc_field("/proc/self/io", "rchar");
  std::size_t families = 0;
  for (auto _ : state) families = service.list_fonts().fonts.size();
  const long long read_after = proc_field("/proc/self/io", "rchar");
  state.counters["families"] = static_cast<double>(families);
  state.counters["kB_read_per_listing"] =
      static_cast<double>(read_after - read_before) / 1024.0 / static_cast<double>(state.iterations());
}
BENCHMARK(ListFonts300)->Unit(benchmark::kMillisecond);

// Debian's fc-scan naming the same files (a process of its own, as it is used).
void FcScanSameFiles(benchmark::State& state) {
  const fs::path folder = font_folder();
  ProcessOptions o;
  o.timeout = std::chrono::minutes(5);
  run_process({"fc-scan", "--format", "%{file}\t%{family}\n", folder.string()}, o);  // warm
  std::size_t lines = 0;
  for (auto _ : state) {
    const ProcessResult r = run_process({"fc-scan", "--format", "%{file}\t%{family}\n", folder.string()}, o);
    if (r.exit_code != 0) state.SkipWithError("fc-scan failed");
    lines = static_cast<std::size_t>(std::count(r.stdout_text.begin(), r.stdout_text.end(), '\n'));
  }
  state.counters["faces"] = static_cast<double>(lines);
}
BENCHMARK(FcScanSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Importing a 50 MiB font

constexpr std::uint64_t FIFTY_MIB = 52428800;

const fs::path& big_font() {
  static tavirel_test::TempDir dir;
  static const fs::path path = [] {
    const fs::path p = dir / "big.ttc";
    copy_padded(WQY, p, FIFTY_MIB);
    return p;
  }();
  return path;
}

void ImportFont50MiB(benchmark::State& state) {
  const fs::path source = big_font();
  tavirel_test::TempDir dir;
  auto settings = tavirel_test::settings_in(dir.path());
  Serving serving(*settings);
  httplib::Client client("127.0.0.1", serving.server->port());
  client.set_read_timeout(120, 0);
  client.set_write_timeout(120, 0);
  const std::string boundary = "----bench-font-upload";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.ttc\"\r\n"
                           "Content-Type: font/collection\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::size_t total = head.size() + FIFTY_MIB + tail.size();
  // The body is read from the file piece by piece, so the client holds no copy of it.
  const auto upload = [&] {
    std::ifstream in(source, std::ios::binary);
    std::string chunk(1 << 16, '\0');
    return client.Post(
        "/api/system/fonts/import", total,
        [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
          if (offset < head.size() + FIFTY_MIB) {
            in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), head.size() + FIFTY_MIB - offset)));
            return sink.write(chunk.data(), static_cast<std::size_t>(in.gcount()));
          }
          const std::size_t at = offset - head.size() - FIFTY_MIB;
          return sink.write(tail.data() + at, tail.size() - at);
        },
        "multipart/form-data; boundary=" + boundary);
  };
  reset_peak_rss();
  const long long rss_before = proc_field("/proc/self/status", "VmRSS");
  for (auto _ : state) {
    auto r = upload();
    if (!r || r->status != 200) state.SkipWithError(r ? r->body.c_str() : "the upload failed");
  }
  const long long peak_after = proc_field("/proc/self/status", "VmHWM");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FIFTY_MIB));
  state.counters["rss_before_MiB"] = static_cast<double>(rss_before) / 1024.0;
  state.counters["peak_after_MiB"] = static_cast<double>(peak_after) / 1024.0;
  state.counters["peak_rise_MiB"] = static_cast<double>(peak_after - rss_before) / 1024.0;
}
BENCHMARK(ImportFont50MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The disk's side: the same 50 MiB copied into a folder of the same file system, in pieces.
void CopyFile50MiB(benchmark::State& state) {
  const fs::path source = big_font();
  tavirel_test::TempDir dir;
  std::string chunk(1 << 16, '\0');
  for (auto _ : state) {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(dir / "copy.ttc", std::ios::binary | std::ios::trunc);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
      out.write(chunk.data(), in.gcount());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FIFTY_MIB));
}
BENCHMARK(CopyFile50MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

// Uploads of a 200 MB file through a running server, sent by curl from its own process: the time
// per upload and the server's peak resident memory while it streams the file to disk.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/app/asset_routes.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
namespace fs = std::filesystem;

namespace {

// 200 MiB, written as 200 blocks of 1 MiB; the same count also gives the bytes-processed figure.
constexpr std::uint64_t UPLOAD_BYTES = 200ull * 1024 * 1024;

// One object serves as both the clip processor and the metadata probe, and both return empty
// objects, so an upload measures only receiving and storing the file.
class NoProcessing : public VoiceReferenceClipProcessor, public VideoMetadataProbe {
 public:
  Json prepare(const fs::path&, const std::string&) override { return Json::object(); }
  Json probe(const fs::path&) override { return Json::object(); }
};

// "VmHWM" / "VmRSS" of this process, in MiB.
double status_mib(const std::string& key) {
  // Reads the kB figure after "Key:" and divides by 1024: "VmRSS:   102400 kB" gives 100.0, since
  // stod stops at " kB". A key that is absent gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

// Starts the peak-memory count afresh.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Fixture {
  fs::path root;
  std::shared_ptr<const Settings> settings;
  std::unique_ptr<App> app;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  fs::path upload_file;

  Fixture() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/tavirel-upload-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    const EnvMap env{{"TAVIREL_PROJECT_ROOT", root.string()},
                     {"TAVIREL_DATA_DIR", (root / "data").string()},
                     {"TAVIREL_RUNTIME_DIR", (root / "runtime").string()},
                     {"TAVIREL_PLATFORM", "macos"}};
    // Every host-tool call answers with exit 127 (command not found), so the settings are built
    // without running any tool.
    const ProcessRunner no_host_tools = [](const std::vector<std::string>&, const ProcessOptions&) {
      ProcessResult r;
      r.exit_code = 127;
      return r;
    };
    settings = std::make_shared<const Settings>(Settings::from_env(env, no_host_tools));
    auto store = std::make_shared<Store>(settings->database_path);
    store->init();
    auto none = std::make_shared<NoProcessing>();
    app = std::make_unique<App>();
    app->state.settings.set(settings);
    app->state.assets.set(std::make_shared<AssetService>(settings, store, AssetServiceParts{none, none}));
    App& a = *app;
    app->router.post("/api/assets", [&a](http::Request& rq) { return routes::upload_asset(a, rq); });
    app->router.post("/api/temp-assets", [&a](http::Request& rq) { return routes::upload_temporary_asset(a, rq); });
    // Port 0 lets the system choose a free port, which upload() reads back through server->port().
    server = std::make_unique<http::Server>(app->router, app->cors, http::ServerOptions{"127.0.0.1", 0, 8});
    // Binding before the thread starts makes a bind failure throw from the constructor instead of
    // inside run().
    if (!server->bind()) throw std::runtime_error("cannot bind");
    thread = std::thread([this] { server->run(); });
    while (!server->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    upload_file = root / "upload.bin";
    std::ofstream out(upload_file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The low byte of i*131 varies across the block: for example, i=2 gives 262, which stores 6.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (std::uint64_t i = 0; i < UPLOAD_BYTES / block.size(); ++i) out.write(block.data(), block.size());
  }

  // stop() must come before join(), since run() returns only once the server is stopped.
  ~Fixture() {
    server->stop();
    thread.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // curl discards the body and prints only the status code; an upload counts as good only when
  // curl exits 0 and the status is 201.
  bool upload(const std::string& route) {
    ProcessOptions options;
    options.timeout = std::chrono::minutes(10);
    const ProcessResult r =
        run_process({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-F",
                     "file=@" + upload_file.string() + ";filename=big.bin;type=application/octet-stream",
                     "http://127.0.0.1:" + std::to_string(server->port()) + route},
                    options);
    return r.exit_code == 0 && r.stdout_text == "201";
  }
};

void upload_200mb(benchmark::State& state, const std::string& route) {
  Fixture fixture;
  double peak_growth = 0;
  // Taken once, before any upload, as the server's resident size at rest.
  const double rss_before = status_mib("VmRSS");
  for (auto _ : state) {
    // Restarting the peak count makes VmHWM start from the current RSS, so the growth is measured
    // for each upload on its own.
    reset_peak();
    const double baseline = status_mib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    if (!fixture.upload(route)) {
      // The first failed upload ends the loop and marks the run as an error.
      state.SkipWithError("upload failed");
      break;
    }
    // The manual time covers only the curl run, not the peak reset or the status reads.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Growth is the peak minus this iteration's starting RSS; the largest growth over all
    // iterations is kept.
    peak_growth = std::max(peak_growth, status_mib("VmHWM") - baseline);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * UPLOAD_BYTES));
  state.counters["server_rss_before_MiB"] = rss_before;
  state.counters["server_peak_growth_MiB"] = peak_growth;
}

void BM_UploadStoredAsset200MB(benchmark::State& state) { upload_200mb(state, "/api/assets"); }
void BM_UploadTemporaryAsset200MB(benchmark::State& state) { upload_200mb(state, "/api/temp-assets"); }

// UseManualTime makes the SetIterationTime values the reported time; each route gets three
// uploads.
BENCHMARK(BM_UploadStoredAsset200MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UploadTemporaryAsset200MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

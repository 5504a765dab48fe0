// Memory while a large file downloads into the asset store: the direct fetch streams the body to
// a staging file, so the resident size stays flat whatever the file's size. Reports the peak
// resident size during the download beside the size before it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "support/asset_fakes.hpp"
#include "support/link_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/copy_extract/media_download.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;

namespace {

// Current resident set size in MiB, from /proc.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_DirectDownloadResidentSize(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
  tavirel_test::TempDir dir;
  auto settings = tavirel_test::settings_in(dir.path());
  auto store = std::make_shared<Store>(settings->database_path);
  store->init();
  auto none = std::make_shared<tavirel_test::NoProcessing>();
  auto assets = std::make_shared<AssetService>(settings, store, AssetServiceParts{none, none, nullptr, nullptr});
  tavirel_test::LinkSite site;
  site.generate("/big.bin", size, "video/mp4");
  MediaDownloader downloader(assets);
  MediaDownloadRequest request;
  request.media_url = site.url("/big.bin");

  double before = 0, peak = 0;
  for (auto _ : state) {
    before = resident_mib();
    std::atomic<bool> done{false};
    std::atomic<double> highest{before};
    std::thread sampler([&] {
      while (!done.load()) {
        const double now = resident_mib();
        if (now > highest.load()) highest.store(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto response = downloader.download_temporary(request);
    done.store(true);
    sampler.join();
    peak = highest.load();
    if (static_cast<std::uint64_t>(response.temporary_asset.size_bytes) != size) state.SkipWithError("short download");
    std::filesystem::remove(response.temporary_asset.path);
  }
  state.counters["file_mib"] = static_cast<double>(size >> 20);
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = peak;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_DirectDownloadResidentSize)->Arg(64)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

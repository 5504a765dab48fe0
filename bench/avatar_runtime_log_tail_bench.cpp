// The tail of a 200 MB engine container log, as every failure diagnostic reads it.
//
//   avatar_runtime_log_tail_bench
#include <benchmark/benchmark.h>

#include <fstream>

#include "support/test_support.hpp"
#include "tavirel_api/avatar_runtime/diagnostics.hpp"

namespace fs = std::filesystem;

namespace {

// The roughly 200 MiB log is written once, before the timed loop, so only read_log_tail is
// measured.
void LogTail200MB(benchmark::State& state) {
  tavirel_test::TempDir dir;
  const fs::path log = dir / "duix-avatar.err.log";
  {
    std::ofstream out(log, std::ios::binary);
    const std::string line = "2024-01-01 00:00:00 INFO 引擎 request handled in 12 ms, frames=250, status=ok\n";
    // The number of whole lines that fit in 200 MiB, counted in bytes; the line holds multibyte
    // characters. Writing in chunks of 1000 lines drops the remainder, so the file ends slightly
    // under 200 MiB.
    const std::size_t lines = (200u << 20) / line.size();
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += line;
    for (std::size_t i = 0; i < lines / 1000; ++i) out << chunk;
  }
  // Reports the size actually written, in MiB.
  state.counters["log_mb"] = static_cast<double>(fs::file_size(log)) / (1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tavirel_api::read_log_tail(log));
}
BENCHMARK(LogTail200MB)->Unit(benchmark::kMillisecond);

}  // namespace

// The voice adapters' own cost per synthesis, over stand-in runners that do nothing but write
// their three small outputs: the one-shot path (request, launch, report read, clean-up) and the
// worker path (request, one line each way, report read, clean-up), each beside the bare cost of
// its runner alone. And the memory a failing runner's 10 MB of output costs.
#include <benchmark/benchmark.h>

#include <fstream>

#include "support/runtime_layout.hpp"
#include "support/test_support.hpp"
#include "support/voice_job.hpp"
#include "tavirel_api/voice/voice_engine.hpp"
#include "tavirel_api/voice/voice_worker.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using tavirel_test::RuntimeLayout;
using tavirel_test::TempDir;
using tavirel_test::VoiceJob;

namespace {

// "VmHWM" of this process, in KiB, and a fresh start of its count.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Setup {
  TempDir tmp;
  RuntimeLayout layout{tmp.path()};
  std::unique_ptr<VoiceJob> job;
  explicit Setup(bool compiled) {
    layout.install_voice_engine("index_tts2");
    if (compiled) layout.install_compiled_runner("Palomir.exe");
    job = std::make_unique<VoiceJob>(layout);
    job->set_voice_params(Json{{"standin", "bench"}});
  }
};

void BM_OneShotSynthesis(benchmark::State& state) {
  Setup s(true);
  const auto settings = s.layout.settings();
  for (auto _ : state) {
    IndexTTS2Adapter adapter(settings);
    benchmark::DoNotOptimize(adapter.synthesize(s.job->context(), "今天天气很好"));
  }
}
BENCHMARK(BM_OneShotSynthesis)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same runner started directly on a request written once: what the adapter adds is the
// difference.
void BM_OneShotRunnerAlone(benchmark::State& state) {
  Setup s(true);
  const auto settings = s.layout.settings();
  IndexTTS2Adapter adapter(settings);
  const fs::path request = adapter.write_request(s.job->context(), "今天天气很好", adapter.model_status());
  const auto command = adapter.subprocess_command(request);
  ProcessOptions options;
  options.cwd = settings->project_root;
  options.env = adapter.runner_env();
  for (auto _ : state) benchmark::DoNotOptimize(run_process(command, options));
}
BENCHMARK(BM_OneShotRunnerAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WorkerSynthesis(benchmark::State& state) {
  Setup s(false);
  const auto settings = s.layout.settings();
  const auto pool = std::make_shared<VoiceWorkerPool>();
  IndexTTS2Adapter(settings, {}, {}, pool).synthesize(s.job->context(), "warm-up");  // starts the worker
  for (auto _ : state) {
    IndexTTS2Adapter adapter(settings, {}, {}, pool);
    benchmark::DoNotOptimize(adapter.synthesize(s.job->context(), "今天天气很好"));
  }
  pool->stop_all();
}
BENCHMARK(BM_WorkerSynthesis)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_WorkerRoundTripAlone(benchmark::State& state) {
  Setup s(false);
  const auto settings = s.layout.settings();
  IndexTTS2Adapter adapter(settings);
  const fs::path request = adapter.write_request(s.job->context(), "今天天气很好", adapter.model_status());
  IndexTTS2WorkerClient client(settings);
  client.run(request, 60, {});
  for (auto _ : state) benchmark::DoNotOptimize(client.run(request, 60, {}));
}
BENCHMARK(BM_WorkerRoundTripAlone)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A runner that fails after 10 MB on standard error: the adapter keeps only the tail it quotes.
// Run alone (--benchmark_filter) for a clean peak.
void BM_FailingRunnerTenMegabytes(benchmark::State& state) {
  Setup s(true);
  s.job->set_voice_params(Json{{"standin", "big_stderr"}, {"standin_bytes", 10 << 20}});
  const auto settings = s.layout.settings();
  long growth = 0;
  for (auto _ : state) {
    reset_peak();
    const long before = peak_kib();
    try {
      IndexTTS2Adapter(settings).synthesize(s.job->context(), "t");
    } catch (const IndexTTS2ExecutionError& e) {
      benchmark::DoNotOptimize(e.what());
    }
    growth = std::max(growth, peak_kib() - before);
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(BM_FailingRunnerTenMegabytes)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same output read whole, for comparison.
void BM_FailingRunnerTenMegabytesUnbounded(benchmark::State& state) {
  Setup s(true);
  s.job->set_voice_params(Json{{"standin", "big_stderr"}, {"standin_bytes", 10 << 20}});
  const auto settings = s.layout.settings();
  IndexTTS2Adapter adapter(settings);
  const fs::path request = adapter.write_request(s.job->context(), "t", adapter.model_status());
  long growth = 0;
  for (auto _ : state) {
    reset_peak();
    const long before = peak_kib();
    benchmark::DoNotOptimize(run_process(adapter.subprocess_command(request), {}));
    growth = std::max(growth, peak_kib() - before);
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(BM_FailingRunnerTenMegabytesUnbounded)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

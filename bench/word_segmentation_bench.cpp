// Chinese word segmentation against Debian's python3-jieba on 10,000 cue texts (the fixture
// corpus's cues, repeated in order): the first use (time, and the resident memory that the
// compiled-in tables add as cuts touch them), and cutting throughput. The cut benchmark also runs
// word_segmentation_bench.py (the same texts through jieba.lcut, after its dictionary is loaded)
// and reports its times, the speed-up, and whether both gave the same tokens (a digest of each cut).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/core/word_segmentation.hpp"

using namespace tavirel_api;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t CUE_COUNT = 10000;
const fs::path SOURCE_DIR = TAVIREL_SOURCE_DIR;

const std::vector<std::string>& cue_texts() {
  static const std::vector<std::string> texts = [] {
    const Json cues = read_json_file(SOURCE_DIR / "tests/fixtures/core/word_segmentation_corpus.json").at("cues");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < CUE_COUNT; ++i) out.push_back(cues.at(i % cues.size()).get<std::string>());
    return out;
  }();
  return texts;
}

double resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

std::size_t cut_all(const std::vector<std::string>& texts) {
  std::size_t tokens = 0;
  for (const auto& t : texts) tokens += jieba_cut(t).size();
  return tokens;
}

// SHA-256 over every token as its UTF-8 length, ":", its bytes, in order: the peer's digest too.
std::string cut_digest(const std::vector<std::string>& texts) {
  std::string stream;
  for (const auto& t : texts)
    for (const auto& token : jieba_cut(t)) stream += std::to_string(token.size()) + ":" + token;
  return sha256_hex(stream);
}

struct PythonPeer {
  bool ran = false;
  double load_seconds = 0;
  double cut_seconds = 0;
  double cut_cpu_seconds = 0;
  double tokens = 0;
  std::string digest;
};

// One run of the Python peer, with a fresh TMPDIR so that jieba builds its prefix dictionary
// from dict.txt as on a first start.
const PythonPeer& python_peer() {
  static const PythonPeer peer = [] {
    PythonPeer p;
    char pattern[] = "/tmp/tavirel-jieba-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return p;
    const fs::path dir = pattern;
    ProcessOptions options;
    options.timeout = std::chrono::minutes(10);
    options.env = std::map<std::string, std::string>{{"TMPDIR", dir.string()}, {"LC_ALL", "C.UTF-8"}};
    const ProcessResult r = run_process(
        {"/usr/bin/python3", (SOURCE_DIR / "bench/word_segmentation_bench.py").string(), "--count",
         std::to_string(CUE_COUNT)},
        options);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    if (r.exit_code != 0) return p;
    const Json out = parse_json(text::trim(r.stdout_text));
    p.ran = true;
    p.load_seconds = out.at("load_seconds").get<double>();
    p.cut_seconds = out.at("cut_seconds").get<double>();
    p.cut_cpu_seconds = out.at("cut_cpu_seconds").get<double>();
    p.tokens = out.at("tokens").get<double>();
    p.digest = out.at("digest").get<std::string>();
    return p;
  }();
  return peer;
}

// Must run first (it is registered first): what the process pays at its first cut.
void BM_FirstUse(benchmark::State& state) {
  const auto& texts = cue_texts();
  for (auto _ : state) {
    const double before = resident_kib();
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(jieba_cut("我们今天去公园了"));
    const double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const double after_first = resident_kib();
    benchmark::DoNotOptimize(cut_all(texts));
    state.counters["first_cut_ms"] = first_ms;
    state.counters["rss_added_by_first_cut_KiB"] = after_first - before;
    state.counters["rss_added_after_10k_cues_KiB"] = resident_kib() - before;
  }
}
BENCHMARK(BM_FirstUse)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Cut10kCues(benchmark::State& state) {
  const auto& texts = cue_texts();
  std::size_t chars = 0;
  for (const auto& t : texts) chars += text::length(t);
  std::size_t tokens = 0;
  for (auto _ : state) tokens = cut_all(texts);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
  state.counters["chars_per_s"] =
      benchmark::Counter(static_cast<double>(chars), benchmark::Counter::kIsIterationInvariantRate);
  const PythonPeer& peer = python_peer();
  if (!peer.ran) {
    state.SetLabel("python3-jieba peer did not run");
    return;
  }
  state.counters["python_load_s"] = peer.load_seconds;
  state.counters["python_cut_s"] = peer.cut_seconds;
  state.counters["python_cut_cpu_s"] = peer.cut_cpu_seconds;
  state.counters["same_token_count"] = peer.tokens == static_cast<double>(tokens) ? 1 : 0;
  // Identical tokens, not only as many: the digests of both cuts agree.
  const std::string digest = cut_digest(texts);
  state.counters["same_digest"] = peer.digest == digest ? 1 : 0;
  state.SetLabel("cut sha256 " + digest.substr(0, 16));
  // Python's processor time for the 10,000 texts over ours (a rate over our processor time per
  // iteration): processor times compare fairly on a busy machine, wall times do not.
  state.counters["python_cpu_over_ours"] = benchmark::Counter(
      peer.cut_cpu_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Cut10kCues)->Unit(benchmark::kMillisecond);

}  // namespace

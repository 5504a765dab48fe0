// Fuzzy subtitle alignment's sequence matcher against Python's difflib on the same texts:
// Chinese scripts of 1k, 5k and 20k characters and a transcript with about 5 % edits. Each run
// times difflib inside python3 (best of several calls, no start-up) and our matcher, checks that
// the matching blocks are identical, and reports both times and the speed-up as counters.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/sequence_matcher.hpp"
#include "tavirel_api/core/text.hpp"

using namespace tavirel_api;
namespace fs = std::filesystem;

namespace {

// The script takes the pair file, the output file and the repeat count as its three arguments, and
// reports only the fastest repeat. autojunk=False stops difflib from discarding frequent
// characters as junk, so it matches on every character of these long texts drawn from a small set.
constexpr const char* kPythonTiming = R"(
import difflib, json, sys, time
pair = json.load(open(sys.argv[1], encoding="utf-8"))
best = None
for _ in range(int(sys.argv[3])):
    started = time.perf_counter()
    blocks = difflib.SequenceMatcher(None, pair["a"], pair["b"], autojunk=False).get_matching_blocks()
    elapsed = time.perf_counter() - started
    best = elapsed if best is None else min(best, elapsed)
json.dump({"seconds": best, "blocks": [list(b) for b in blocks]}, open(sys.argv[2], "w"))
)";

// Spoken-Chinese-like text: characters drawn with a Zipf-like skew from a common set.
std::pair<std::u32string, std::u32string> script_and_transcript(std::size_t length, unsigned seed) {
  const std::u32string common =
      U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说"
      U"产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使"
      U"点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明"
      U"看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料"
      U"象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指"
      U"几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器";
  // The seed is fixed, so each run builds the same script and transcript and both matchers see
  // identical input.
  std::mt19937 rng(seed);
  std::vector<double> weights;
  // A weight of 1/(i+1) makes the first character twice as likely as the second and three times as
  // likely as the third.
  for (std::size_t i = 0; i < common.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
  std::discrete_distribution<std::size_t> pick_char(weights.begin(), weights.end());
  std::u32string script;
  for (std::size_t i = 0; i < length; ++i) script.push_back(common[pick_char(rng)]);
  std::u32string transcript;
  std::uniform_real_distribution<double> chance(0, 1);
  for (char32_t c : script) {
    // One draw per script character. Below 0.02 the character is dropped. From 0.02 to 0.04 it is
    // replaced by a random pick, which may equal it. Above 0.99 it is kept and followed by an
    // extra pick. Together that is about 5 % edits.
    const double r = chance(rng);
    if (r < 0.02) continue;                                       // dropped
    transcript.push_back(r < 0.04 ? common[pick_char(rng)] : c);  // misheard or kept
    if (r > 0.99) transcript.push_back(common[pick_char(rng)]);   // added
  }
  return {script, transcript};
}

// When python3 fails, the time stays 0 and the block list stays empty.
struct PythonRun {
  double seconds = 0;
  std::vector<MatchingBlock> blocks;
};

PythonRun python_difflib(const std::u32string& a, const std::u32string& b, int repeats) {
  // mkdtemp fills in the XXXXXX in place, so each call gets its own folder for the input and
  // output files.
  char pattern[] = "/tmp/tavirel-difflib-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  // Both texts go out as UTF-8 JSON, so Python indexes them by code point. Those are the same
  // units as the u32string positions here, so the block offsets compare directly.
  std::ofstream(dir / "pair.json") << dump_compact(Json{{"a", text::encode_utf8(a)}, {"b", text::encode_utf8(b)}});
  ProcessOptions options;
  options.timeout = std::chrono::minutes(20);
  const ProcessResult r = run_process({"python3", "-c", kPythonTiming, (dir / "pair.json").string(),
                                       (dir / "out.json").string(), std::to_string(repeats)},
                                      options);
  PythonRun run;
  if (r.exit_code == 0) {
    const Json out = read_json_file(dir / "out.json");
    run.seconds = out["seconds"].get<double>();
    // Each block arrives as difflib gives it, [start in a, start in b, length], and is copied in
    // that order.
    for (const auto& block : out["blocks"])
      run.blocks.push_back({block[0].get<std::size_t>(), block[1].get<std::size_t>(), block[2].get<std::size_t>()});
  }
  // The folder is removed whether or not the script succeeded.
  fs::remove_all(dir);
  return run;
}

void BM_SequenceMatcher(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const auto [a, b] = script_and_transcript(length, 7);
  // The 20,000-character case repeats difflib only twice, to keep the run short.
  const PythonRun python = python_difflib(a, b, length >= 20000 ? 2 : 5);

  // Our best of five is timed by hand, so the speed-up compares our best call with Python's best.
  // The loop below gives the framework's own per-iteration time.
  double best = 1e9;
  std::vector<MatchingBlock> ours;
  for (int i = 0; i < 5; ++i) {
    const auto started = std::chrono::steady_clock::now();
    ours = SequenceMatcher(a, b).get_matching_blocks();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
  for (auto _ : state) benchmark::DoNotOptimize(SequenceMatcher(a, b).get_matching_blocks());

  state.counters["blocks"] = static_cast<double>(ours.size());
  // This is 1 only when both lists have the same blocks, in the same order, with the same count.
  state.counters["identical"] = ours == python.blocks ? 1 : 0;
  state.counters["python_ms"] = python.seconds * 1e3;
  state.counters["ours_ms"] = best * 1e3;
  // For example, 0.9 s for Python over 0.03 s for ours gives 30. A zero time gives 0 instead of
  // dividing.
  state.counters["speedup"] = best > 0 ? python.seconds / best : 0;
}
BENCHMARK(BM_SequenceMatcher)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

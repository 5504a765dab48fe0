// Traditional to simplified over a zh_TW corpus: OpenCC's "t2s" and the table it falls back to.
#include <benchmark/benchmark.h>

#include <string>

#include "tavirel_api/copy_extract/text_normalization.hpp"

using namespace tavirel_api;

namespace {

// Transcript-like Taiwanese text, repeated to about 64 KB.
const std::string& corpus() {
  // Built once, on the first call, as a function-local static, so every benchmark reads the same
  // bytes and building the text stays outside the timed loops.
  static const std::string text = [] {
    const std::string paragraph =
        "大家好，歡迎來到我的頻道。今天要跟大家說說這個視頻裡面的內容，從開頭到結尾都很精彩。"
        "我們經過了很長時間的準備，終於把這個節目做出來了。如果你覺得這個影片對你有幫助，"
        "請記得按讚、訂閱，還有開啟小鈴鐺，這樣就不會錯過任何一支新影片。後來我們會繼續努力，"
        "為大家帶來更多有趣的話題，謝謝大家的支持，我們下次見！\n";
    // Whole paragraphs are appended until the size reaches 64 KiB (65,536 bytes), so the text ends
    // on a newline and can pass that size by less than one paragraph.
    std::string out;
    while (out.size() < (64u << 10)) out += paragraph;
    return out;
  }();
  return text;
}

void BM_OpenccCorpus(benchmark::State& state) {
  // In Google Benchmark, a skip before the loop means no iteration runs and the run is reported as
  // an error.
  if (!opencc_converter_available()) state.SkipWithError("OpenCC did not open");
  for (auto _ : state) benchmark::DoNotOptimize(normalize_chinese_text(corpus()));
  // Each iteration counts the full corpus, so its bytes per second compare directly with the
  // fallback table run below.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
}
BENCHMARK(BM_OpenccCorpus)->Unit(benchmark::kMillisecond);

void BM_OpenccTranscript(benchmark::State& state) {
  // The 600-byte prefix is copied once before the loop, so only the conversion is timed.
  const std::string transcript = corpus().substr(0, 600);
  for (auto _ : state) benchmark::DoNotOptimize(normalize_chinese_text(transcript));
}
BENCHMARK(BM_OpenccTranscript)->Unit(benchmark::kMicrosecond);

void BM_FallbackTableCorpus(benchmark::State& state) {
  // Calls the table path directly, with no OpenCC check, so this run reports even where the
  // converter did not open.
  for (auto _ : state) benchmark::DoNotOptimize(translate_with_fallback_table(corpus()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(corpus().size()));
}
BENCHMARK(BM_FallbackTableCorpus)->Unit(benchmark::kMillisecond);

}  // namespace

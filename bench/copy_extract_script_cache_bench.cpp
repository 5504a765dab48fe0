// Script cache hits: get_any over a folder of 10,000 entries, key building over 10,000 pasted
// texts, and a repeated paste through the extract-script and extract-script-cache routes (the
// server's own "total_ms" reported beside the wall time).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/copy_extract/input_parser.hpp"
#include "tavirel_api/copy_extract/script_cache.hpp"
#include "tavirel_api/copy_extract/script_service.hpp"

using namespace tavirel_api;

namespace {

constexpr int kEntries = 10000;

CopyScriptExtractResponse completed(int i) {
  CopyScriptExtractResponse r;
  r.source_platform = CopyResultPlatform::douyin;
  r.title = "标题 " + std::to_string(i);
  r.hashtags = {"旅行", "美食"};
  r.script_text = std::string(300, 'x') + "这是第" + std::to_string(i) + "条文案。";
  r.status = CopyScriptExtractStatus::completed;
  r.asr_engine = "funasr";
  r.diagnostics = Json::parse(R"({"pipeline":"copy_extract","cache_hit":false,"timings":{"total_ms":1234.5}})");
  return r;
}

std::string share_text(int i) {
  return "7.99 复制打开抖音，看看【作者" + std::to_string(i) + "的作品】今天的视频 #旅行 https://v.douyin.com/" +
         std::to_string(100000 + i) + "/ a@b.cn";
}

struct Filled {
  tavirel_test::TempDir dir;
  CopyScriptExtractionCache cache{dir.path() / "cache"};
  Filled() {
    // Keys end in 0 to 9,999, the range the hit lookups cycle through.
    for (int i = 0; i < kEntries; ++i) cache.put("asr:funasr:zh:beam2:douyin:aweme:" + std::to_string(i), completed(i));
  }
};

// A function-local static: the 10,000 entries are written once on first use and shared by the hit
// and miss benchmarks.
Filled& filled() {
  static Filled f;
  return f;
}

void BM_GetAnyHit(benchmark::State& state) {
  auto& f = filled();
  int i = 0;
  for (auto _ : state) {
    // The first key is never stored, so each hit comes from the second key after the first misses;
    // i++ % kEntries cycles, so iteration 10,003 reads entry 3.
    const std::vector<std::string> keys = {"asr:funasr:zh:beam2:douyin:url:v.douyin.com/none",
                                           "asr:funasr:zh:beam2:douyin:aweme:" + std::to_string(i++ % kEntries)};
    auto hit = f.cache.get_any(keys);
    if (!hit) state.SkipWithError("miss");
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_GetAnyHit)->Unit(benchmark::kMicrosecond);

void BM_GetAnyMiss(benchmark::State& state) {
  auto& f = filled();
  // None of these keys is stored, so get_any looks up all three and returns nothing.
  const std::vector<std::string> keys = {"a:none", "b:none", "c:none"};
  for (auto _ : state) benchmark::DoNotOptimize(f.cache.get_any(keys));
}
BENCHMARK(BM_GetAnyMiss)->Unit(benchmark::kMicrosecond);

void BM_ParseAndBuildKeys(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < kEntries; ++i) texts.push_back(share_text(i));
  // Only make_keys is called on this cache.
  CopyScriptExtractionCache cache("/unused");
  for (auto _ : state) {
    std::size_t keys = 0;
    for (const auto& text : texts) {
      const auto parsed = parse_share_text(text);
      // Sums the key counts so the loop's work is kept.
      keys += cache.make_keys("douyin", {text, parsed.share_url}).size();
    }
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ParseAndBuildKeys)->Unit(benchmark::kMillisecond);

// A server over a data folder whose cache already holds the paste's script.
struct Server {
  tavirel_test::TempDir dir;
  std::unique_ptr<App> app;
  std::string body;
  Server() {
    app = create_app(*tavirel_test::settings_in(dir.path()));
    const std::string text = share_text(7);
    body = dump_compact(Json{{"source_text", text}});
    auto service = app->state.copy_script_extractor.get();
    // Stores completed(7) under the keys the service builds for text 7 before any metadata, so
    // each paste of body finds it in the cache.
    app->state.copy_script_cache.get()->put_many(service->make_pre_metadata_cache_keys(CopyExtractRequest{text}),
                                                 completed(7));
  }
};

void run_paste(benchmark::State& state, const char* path) {
  // Static, so both route benchmarks share one app and its filled cache.
  static Server server;
  double server_ms = 0;
  for (auto _ : state) {
    const auto answer = tavirel_test::call(*server.app, "POST", path, server.body);
    // SkipWithError does not end the loop; later iterations still run.
    if (answer.status != 200) state.SkipWithError(answer.text.c_str());
    // Reads the diagnostics from result when the answer wraps it there, else from the answer
    // itself.
    const Json& result = answer.body.contains("result") ? answer.body["result"] : answer.body;
    server_ms += result["diagnostics"]["timings"]["total_ms"].get<double>();
  }
  // The mean of the server's total_ms per call, set beside the wall time per iteration.
  state.counters["server_total_ms"] = server_ms / static_cast<double>(state.iterations());
}

void BM_RepeatedPasteExtractScript(benchmark::State& state) { run_paste(state, "/api/copy/extract-script"); }
BENCHMARK(BM_RepeatedPasteExtractScript)->Unit(benchmark::kMicrosecond);

void BM_RepeatedPasteCacheLookup(benchmark::State& state) { run_paste(state, "/api/copy/extract-script-cache"); }
BENCHMARK(BM_RepeatedPasteCacheLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

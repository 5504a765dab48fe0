// Reading and writing a large workspace document: our reader (depth limit and number checks
// before the parse) and writers against the JSON library's own parse and dump.
#include <benchmark/benchmark.h>

#include <string>

#include "tavirel_api/core/json.hpp"

using namespace tavirel_api;

namespace {

// About 1 MB: sections of cues with Chinese text, numbers and nested style objects.
std::string workspace_text() {
  Json workspace = Json::object();
  for (int section = 0; section < 40; ++section) {
    Json cues = Json::array();
    for (int i = 0; i < 60; ++i) {
      cues.push_back({{"index", i},
                      {"start_seconds", i * 1.25},
                      {"end_seconds", i * 1.25 + 1.1},
                      {"text", "今天我们来聊一聊如何用三分钟做出一条口播视频，第" + std::to_string(i) + "句。"},
                      {"style", {{"font", "Source Han Sans"}, {"size_px", 48}, {"color", "#FACC15"},
                                 {"effects", Json::array({"pop", "shake"})}}}});
    }
    workspace["section_" + std::to_string(section)] = {{"enabled", true}, {"cues", cues}};
  }
  return dump_compact(workspace);
}

// The largest body a route takes (16 MiB), all of it one object of small keys: reading it must
// cost time in proportion to its size.
std::string many_keys_text() {
  std::string text = "{";
  for (int i = 0; text.size() < (16u << 20) - 32; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  return text;
}

void BM_ParseSixteenMebibytesOfSmallKeys(benchmark::State& state) {
  const std::string text = many_keys_text();
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseSixteenMebibytesOfSmallKeys)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseOurs(benchmark::State& state) {
  const std::string text = workspace_text();
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseOurs);

void BM_ParseLibrary(benchmark::State& state) {
  const std::string text = workspace_text();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseLibrary);

void BM_WriteIndentedOurs(benchmark::State& state) {
  const Json doc = Json::parse(workspace_text());
  for (auto _ : state) benchmark::DoNotOptimize(dump_indented(doc));
}
BENCHMARK(BM_WriteIndentedOurs);

void BM_WriteIndentedLibrary(benchmark::State& state) {
  const Json doc = Json::parse(workspace_text());
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump(2, ' ', false, Json::error_handler_t::replace));
}
BENCHMARK(BM_WriteIndentedLibrary);

void BM_WriteCompactOurs(benchmark::State& state) {
  const Json doc = Json::parse(workspace_text());
  for (auto _ : state) benchmark::DoNotOptimize(dump_compact(doc));
}
BENCHMARK(BM_WriteCompactOurs);

// A caller's 20,000 levels: refused at the first bracket too deep, with no parse at all.
void BM_RefuseDeepBody(benchmark::State& state) {
  const std::string text = std::string(20000, '[') + std::string(20000, ']');
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(parse_json(text));
    } catch (const Json::parse_error&) {
    }
  }
}
BENCHMARK(BM_RefuseDeepBody);

}  // namespace

// Reading 10,000 pasted share texts: the parse, the cache keys of each text and link, and the
// URL splitter's share of that work.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tavirel_api/copy_extract/input_parser.hpp"
#include "tavirel_api/copy_extract/script_cache.hpp"
#include "tavirel_api/core/url.hpp"

using namespace tavirel_api;

namespace {

// Also the item count per iteration given to SetItemsProcessed.
constexpr int TEXTS = 10000;

// Share texts of the usual shapes: share code, caption, tags, short or long link, instructions.
const std::vector<std::string>& share_texts() {
  // The lambda runs once on the first call, so all three benchmarks share the same texts and their
  // building stays outside every timing loop.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    out.reserve(TEXTS);
    for (int i = 0; i < TEXTS; ++i) {
      const std::string n = std::to_string(i);
      // i % 4 picks one of four shapes, 2,500 texts each.
      switch (i % 4) {
        case 0:
          out.push_back("7.43 复制打开抖音，看看【小王的作品" + n + "】今天吃什么 #美食 #探店\nhttps://v.douyin.com/iAb" + n +
                        "/ 复制此链接，打开Dou音搜索，直接观看视频！");
          break;
        case 1:
          out.push_back("https://www.douyin.com/video/73012345678" + n + "?previous_page=app_code_link&modal_id=" + n);
          break;
        case 2:
          out.push_back("Great video " + n + " #fun #travel https://example.com/watch?v=" + n + "&t=30s。");
          break;
        default:
          out.push_back("【" + n + "】 分享一个很有意思的视频，记得点赞关注 #生活 #vlog #日常" + n +
                        " 复制这段内容后打开 https://v.douyin.com/Zx" + n + "/，");
      }
    }
    return out;
  }();
  return texts;
}

void BM_ParseShareTexts(benchmark::State& state) {
  const auto& texts = share_texts();
  for (auto _ : state) {
    for (const auto& text : texts) benchmark::DoNotOptimize(parse_share_text(text));
  }
  // Items are iterations times 10,000 texts, so the rate is texts per second.
  state.SetItemsProcessed(state.iterations() * TEXTS);
}
BENCHMARK(BM_ParseShareTexts)->Unit(benchmark::kMillisecond);

void BM_ParseAndBuildKeys(benchmark::State& state) {
  const auto& texts = share_texts();
  // Only make_keys is called on this cache here.
  const CopyScriptExtractionCache cache("/nonexistent/cache");
  for (auto _ : state) {
    for (const auto& text : texts) {
      const CopyExtractResponse parsed = parse_share_text(text);
      // Only a text parsed as Douyin gets "douyin"; every other text is keyed as "generic".
      const std::string platform = parsed.source_platform == CopyResultPlatform::douyin ? "douyin" : "generic";
      benchmark::DoNotOptimize(cache.make_keys(platform, {parsed.source_text, parsed.share_url}));
    }
  }
  state.SetItemsProcessed(state.iterations() * TEXTS);
}
BENCHMARK(BM_ParseAndBuildKeys)->Unit(benchmark::kMillisecond);

void BM_SplitShareLinks(benchmark::State& state) {
  std::vector<std::string> links;
  // The links are taken out before the loop, so only splitting is timed; a text with no link gives
  // an empty string.
  for (const auto& text : share_texts()) links.push_back(parse_share_text(text).share_url.value_or(""));
  for (auto _ : state) {
    for (const auto& link : links) {
      const auto parsed = url::try_parse(link);
      // parse_qs runs only on links that try_parse accepts.
      if (parsed) benchmark::DoNotOptimize(url::parse_qs(parsed->query));
    }
  }
  state.SetItemsProcessed(state.iterations() * TEXTS);
}
BENCHMARK(BM_SplitShareLinks)->Unit(benchmark::kMillisecond);

}  // namespace

#include "tavirel_api/core/word_segmentation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/text.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::jieba_cut;
using Tokens = std::vector<std::string>;
namespace fs = std::filesystem;

const fs::path CORPUS = fs::path(TAVIREL_SOURCE_DIR) / "tests/fixtures/core/word_segmentation_corpus.json";
// Debian's interpreter, which python3-jieba installs into (not whatever python3 is first on PATH).
constexpr const char* DEBIAN_PYTHON = "/usr/bin/python3";

// The reference: the package's own lcut over every text, and over every byte string decoded
// with replacement. jieba keeps its prefix-dictionary cache in the build folder.
constexpr const char* ORACLE = R"(
import json, sys
import jieba
jieba.setLogLevel(60)
jieba.dt.tmp_dir = sys.argv[3]
job = json.load(open(sys.argv[1], encoding="utf-8"))
texts = job["texts"] + [bytes.fromhex(h).decode("utf-8", "replace") for h in job["hex"]]
json.dump([jieba.lcut(t) for t in texts], open(sys.argv[2], "w"), ensure_ascii=True)
)";

std::vector<std::string> corpus_texts() {
  const Json corpus = tavirel_api::read_json_file(CORPUS);
  std::vector<std::string> texts;
  for (const char* part : {"cues", "edge_cases"})
    for (const Json& t : corpus.at(part)) texts.push_back(t.get<std::string>());
  return texts;
}

// Byte strings that are not valid UTF-8: lone continuation bytes, truncated and overlong
// sequences, encoded surrogates, bytes past U+10FFFF.
const std::vector<std::string> INVALID_UTF8 = {
    "\xff", "\x80\xbf", "\xe4\xbd", "你\xe5\xa5好", "\xc0\xaf天气", "\xed\xa0\x80我们", "\xf4\x90\x80\x80",
    "公园\xe4\xbd\xa0\xe5", "abc\xfe\xfe" "12.5%", "\xe4\xbd\xa0\xe5\xa5\xbd\xff\xe4\xb8\x96\xe7\x95\x8c",
};

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool oracle_available() {
  if (!fs::exists(DEBIAN_PYTHON)) return false;
  tavirel_api::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  return tavirel_api::run_process({DEBIAN_PYTHON, "-c", "import jieba"}, options).exit_code == 0;
}

std::string joined(const Tokens& tokens) {
  std::string out;
  for (const auto& t : tokens) out += t;
  return out;
}

std::string shown(const Tokens& tokens) {
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "" : "|") + t;
  return out;
}

// First: several threads make the first cut at once, so they all race for the set-up.
TEST(WordSegmentation, ConcurrentFirstUseGivesTheSameTokens) {
  const std::vector<std::string> texts = corpus_texts();
  std::vector<std::vector<Tokens>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results)
    threads.emplace_back([&texts, &result] {
      for (const auto& t : texts) result.push_back(jieba_cut(t));
    });
  for (auto& t : threads) t.join();
  for (std::size_t r = 1; r < results.size(); ++r) EXPECT_EQ(results[r], results[0]);
}

TEST(WordSegmentation, KnownCuts) {
  struct Case {
    std::string text;
    Tokens expected;
  };
  const Case cases[] = {
      {"我们今天去公园了", {"我们", "今天", "去", "公园", "了"}},
      {"天气好了很多", {"天气", "好", "了", "很多"}},
      {"", {}},
      // White space and other characters are tokens of their own; CR LF stays together.
      {"你好  世界\r\n", {"你好", " ", " ", "世界", "\r\n"}},
      {"\r\r\n", {"\r", "\r\n"}},
      {"全角：ＡＢ", {"全角", "：", "Ａ", "Ｂ"}},
      // Letters, digits and the joining signs form one block; the HMM keeps a decimal percentage.
      {"GDP增长了5.2%", {"GDP", "增长", "了", "5.2%"}},
      // Runs of single characters go through the HMM: unknown names, and here 我用 as well.
      {"我用C++写程序", {"我用", "C++", "写", "程序"}},
      {"他叫王小明", {"他", "叫", "王小明"}},
  };
  for (const auto& c : cases) EXPECT_EQ(jieba_cut(c.text), c.expected) << c.text << " -> " << shown(jieba_cut(c.text));
}

TEST(WordSegmentation, InvalidUtf8IsCutAsItsReplacementDecoding) {
  for (const auto& bytes : INVALID_UTF8) {
    const Tokens tokens = jieba_cut(bytes);
    EXPECT_EQ(tokens, jieba_cut(tavirel_api::text::sanitize_utf8(bytes))) << hex(bytes);
    EXPECT_EQ(joined(tokens), tavirel_api::text::sanitize_utf8(bytes)) << hex(bytes);
  }
}

TEST(WordSegmentation, MatchesPython3JiebaOnTheCorpus) {
  if (!oracle_available())
    GTEST_SKIP() << DEBIAN_PYTHON << " cannot import jieba: install Debian's python3-jieba (scripts/setup does)";
  const std::vector<std::string> texts = corpus_texts();
  tavirel_test::TempDir dir;
  Json job = {{"texts", texts}, {"hex", Json::array()}};
  for (const auto& bytes : INVALID_UTF8) job["hex"].push_back(hex(bytes));
  tavirel_api::write_json_file(dir / "job.json", job);

  tavirel_api::ProcessOptions options;
  options.timeout = std::chrono::minutes(2);
  options.env = std::map<std::string, std::string>{{"TMPDIR", dir.path().string()}, {"LC_ALL", "C.UTF-8"}};
  const auto run = tavirel_api::run_process({DEBIAN_PYTHON, "-c", ORACLE, (dir / "job.json").string(),
                                             (dir / "out.json").string(), TAVIREL_BINARY_DIR},
                                            options);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const Json expected = tavirel_api::read_json_file(dir / "out.json");

  std::vector<std::string> inputs = texts;
  inputs.insert(inputs.end(), INVALID_UTF8.begin(), INVALID_UTF8.end());
  ASSERT_EQ(expected.size(), inputs.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Tokens want = expected[i].get<Tokens>();
    const Tokens got = jieba_cut(inputs[i]);
    if (got != want && ++mismatches <= 20)
      ADD_FAILURE() << "text " << i << ": " << inputs[i] << "\n  python: " << shown(want) << "\n  ours:   " << shown(got);
  }
  EXPECT_EQ(mismatches, 0u) << "of " << inputs.size() << " texts";
}

}  // namespace

/*
 * Checks SequenceMatcher's matching blocks over code-point strings, both on chosen cases and
 * against 3000 generated pairs whose expected blocks come from a Python script. Each MatchingBlock
 * holds the start in a, the start in b and the length, and each list ends with a zero-length block
 * at the two string lengths. The random test writes the pairs as JSON lines, runs the script to
 * write one block list per line, then compares the lists pair by pair in the same order.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "support/test_support.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/sequence_matcher.hpp"
#include "tavirel_api/core/text.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::MatchingBlock;
using tavirel_api::SequenceMatcher;
namespace text = tavirel_api::text;

std::vector<MatchingBlock> blocks_of(const std::u32string& a, const std::u32string& b) {
  return SequenceMatcher(a, b).get_matching_blocks();
}

TEST(SequenceMatcher, HandPickedCases) {
  struct Case {
    std::u32string a, b;
    std::vector<MatchingBlock> expected;
  };
  // "ab" against "abab" has two longest blocks, and the one earliest in b wins, giving {0,0,2}.
  // With autojunk off, the 300 repeated ideographs still match as one block at a 0, b 1.
  const Case cases[] = {
      {U"", U"", {{0, 0, 0}}},
      {U"abc", U"", {{3, 0, 0}}},
      {U"abxcd", U"abcd", {{0, 0, 2}, {3, 2, 2}, {5, 4, 0}}},
      // Of two longest blocks, the one earliest in a wins, then earliest in b.
      {U"ab", U"abab", {{0, 0, 2}, {2, 4, 0}}},
      {U"aa", U"a", {{0, 0, 1}, {2, 1, 0}}},
      // Popular characters stay matchable: autojunk is off.
      {std::u32string(300, U'的') + U"天", U"天" + std::u32string(300, U'的'), {{0, 1, 300}, {301, 301, 0}}},
      {U"今天天气很好我们出去走走吧",
       U"今天天汽很好咱们出去走吧",
       {{0, 0, 3}, {4, 4, 2}, {7, 7, 4}, {12, 11, 1}, {13, 12, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(blocks_of(c.a, c.b), c.expected) << text::encode_utf8(c.a);
}

// Ranges are half-open [alo, ahi) and [blo, bhi). Over everything, " abcd" matches b at 4 for 5;
// from a 1, "abcd" first appears at b 0; with b cut to [1,4), the best is "bcd" at a 2, b 1. An
// empty a range gives {alo, blo, 0}.
TEST(SequenceMatcher, FindLongestMatchWithinRanges) {
  const std::u32string a = U" abcd", b = U"abcd abcd";
  SequenceMatcher m(a, b);
  EXPECT_EQ(m.find_longest_match(0, 5, 0, 9), (MatchingBlock{0, 4, 5}));
  EXPECT_EQ(m.find_longest_match(1, 5, 0, 9), (MatchingBlock{1, 0, 4}));
  EXPECT_EQ(m.find_longest_match(1, 5, 1, 4), (MatchingBlock{2, 1, 3}));
  EXPECT_EQ(m.find_longest_match(0, 0, 2, 9), (MatchingBlock{0, 2, 0}));
}

// Random texts over small alphabets, so characters repeat often, with random edits.
class PairGenerator {
 public:
  // A fixed seed makes every run produce the same pairs.
  explicit PairGenerator(unsigned seed) : rng_(seed) {}

  std::pair<std::u32string, std::u32string> next() {
    const auto& alphabet = alphabets_[pick(alphabets_.size())];
    // One text in four is 150 to 399 characters long; the rest are 0 to 59.
    const std::size_t length = pick(4) == 0 ? 150 + pick(250) : pick(60);
    std::u32string a;
    for (std::size_t i = 0; i < length; ++i) a.push_back(alphabet[pick(alphabet.size())]);
    std::u32string b = a;
    const double rate = 0.02 + 0.25 * std::uniform_real_distribution<double>(0, 1)(rng_);
    // Edits number 2% to 27% of the length plus 0 or 1, so even an empty text can get an insert.
    const std::size_t edits = static_cast<std::size_t>(static_cast<double>(length) * rate) + pick(2);
    for (std::size_t e = 0; e < edits; ++e) {
      const char32_t c = alphabet[pick(alphabet.size())];
      const std::size_t at = pick(b.size() + 1);
      switch (pick(4)) {
        case 0: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 1:
          if (at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 2:
          if (at < b.size()) b[at] = c;
          break;
        default: {  // move a short run elsewhere
          // n is capped at the characters left after at, so substr and erase stay in range; with
          // at at the end, n is 0 and the move changes nothing.
          const std::size_t n = std::min<std::size_t>(1 + pick(5), b.size() - std::min(at, b.size()));
          const std::u32string run = b.substr(std::min(at, b.size()), n);
          b.erase(std::min(at, b.size()), n);
          b.insert(pick(b.size() + 1), run);
        }
      }
    }
    // Swapping half the time lets either side be the edited one.
    if (pick(2)) std::swap(a, b);
    return {a, b};
  }

 private:
  // Returns 0 for n == 0, for which 0..n-1 would be an empty range.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::mt19937 rng_;
  const std::vector<std::u32string> alphabets_ = {
      U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多"
      U"定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因"
      U"由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解"
      U"问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少"
      U"图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七"
      U"海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每目"
      U"至达走积示议声报斗完类八离华名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算"
      U"低持音众书布复容儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精"
      U"值号率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照参红细引听该"
      U"铁价严",
      U"今天气很好我们出去走吧的了是",
      U"abcdeABCDE 0123",
      U"ab",
      U"天a地b人c，。",
  };
};

TEST(SequenceMatcher, SameBlocksAsPythonDifflibOnThousandsOfRandomPairs) {
  tavirel_test::TempDir dir;
  PairGenerator generator(20240611);
  std::vector<std::pair<std::u32string, std::u32string>> pairs;
  std::string input;
  for (int n = 0; n < 3000; ++n) {
    pairs.push_back(generator.next());
    input += tavirel_api::dump_compact(
                 Json{{"a", text::encode_utf8(pairs.back().first)}, {"b", text::encode_utf8(pairs.back().second)}}) +
             "\n";
  }
  tavirel_test::write_text(dir / "pairs.jsonl", input);

  tavirel_api::ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  const auto result = tavirel_api::run_process(
      {"python3", std::string(TAVIREL_SOURCE_DIR) + "/tests/fixtures/subtitles/difflib_blocks.py",
       (dir / "pairs.jsonl").string(), (dir / "blocks.jsonl").string()},
      options);
  // A failing script stops the test and shows its error output.
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;

  std::istringstream expected(tavirel_test::read_text(dir / "blocks.jsonl"));
  std::string line;
  std::size_t checked = 0;
  for (const auto& [a, b] : pairs) {
    // ASSERT stops the test if the script wrote fewer lines than there are pairs.
    ASSERT_TRUE(std::getline(expected, line));
    std::vector<MatchingBlock> want;
    for (const auto& block : Json::parse(line))
      want.push_back({block[0].get<std::size_t>(), block[1].get<std::size_t>(), block[2].get<std::size_t>()});
    ASSERT_EQ(blocks_of(a, b), want) << "a=" << text::encode_utf8(a) << "\nb=" << text::encode_utf8(b);
    ++checked;
  }
  EXPECT_EQ(checked, 3000u);
}

}  // namespace

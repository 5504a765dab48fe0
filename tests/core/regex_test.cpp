/*
 * Checks the Regex wrapper over UTF-8 text: Unicode-aware \w and \b, full_match anchored at both
 * ends, and search from a byte offset with optional groups. It also covers find_all and
 * replace_all stepping over empty matches by whole code points, $n templates, a case-insensitive
 * flag, and errors for bad patterns and templates. Match offsets are byte offsets.
 */
#include <gtest/gtest.h>

#include "tavirel_api/core/regex.hpp"

using tavirel_api::Regex;

namespace {

std::vector<std::size_t> begins(const std::vector<Regex::Match>& ms) {
  std::vector<std::size_t> out;
  for (const auto& m : ms) out.push_back(m.begin);
  return out;
}

TEST(Regex, UnicodeWordCharactersAndBoundaries) {
  const Regex project_id(R"([\w\-\x{4e00}-\x{9fff}]+)");
  EXPECT_TRUE(project_id.full_match("项目_a1-B"));
  EXPECT_TRUE(project_id.full_match("ÉtéПривет"));
  EXPECT_FALSE(project_id.full_match("a b"));
  EXPECT_FALSE(project_id.full_match("a/b"));
  EXPECT_FALSE(project_id.full_match(""));
  EXPECT_FALSE(Regex("abc").full_match("abcd"));
  EXPECT_FALSE(Regex("abc").full_match("xabc"));

  const Regex cat(R"(\bcat\b)");
  // "cat" matches at 0 and at 11 before the period; "concat" has no boundary before its cat and
  // "cat_x" none after it, since underscore is a word character.
  EXPECT_EQ(begins(cat.find_all("cat concat cat. cat_x")), (std::vector<std::size_t>{0, 11}));
  // Ideographs are word characters, so there is no boundary between them and Latin letters.
  EXPECT_TRUE(cat.find_all("中cat").empty());
  EXPECT_EQ(cat.find_all("。cat！").size(), 1u);
}

TEST(Regex, SearchGroupsAndStart) {
  const Regex r(R"((\d+)(?:-(x))?)");
  const auto m = r.search("ab 12-x 34", 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->begin, 3u);
  EXPECT_EQ(m->end, 7u);
  EXPECT_EQ(m->group(0), "12-x");
  EXPECT_EQ(m->group(1), "12");
  EXPECT_EQ(m->group(2), "x");
  // Searching from byte 7 finds "34" with group 2 unmatched, so groups[2] is empty and group(2)
  // gives an empty string.
  const auto later = r.search("ab 12-x 34", 7);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->group(1), "34");
  EXPECT_FALSE(later->groups[2].has_value());
  EXPECT_EQ(later->group(2), "");
  EXPECT_FALSE(r.search("none").has_value());
  EXPECT_FALSE(r.search("12", 5).has_value());
}

TEST(Regex, FindAllStepsOverEmptyMatchesByCodePoint) {
  const Regex r("x*");
  const auto ms = r.find_all("abxd");
  // x* on "abxd" gives empty matches at 0 and 1, "x" at 2, then empty matches at 3 and at the end,
  // 4; these same steps give "-a-b--d-" in replace_all. With "中😀", the ideograph takes three bytes
  // and the emoji four, so empty matches sit at 0, 3 and 7.
  EXPECT_EQ(begins(ms), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ms[2].group(0), "x");
  // Empty matches between multi-byte characters land on character boundaries.
  EXPECT_EQ(begins(Regex("").find_all("中😀")), (std::vector<std::size_t>{0, 3, 7}));
  EXPECT_EQ(Regex("[a-z0-9]+|[^\\s]").find_all("hi 中文!").size(), 4u);
}

TEST(Regex, ReplaceAll) {
  EXPECT_EQ(Regex(R"((\w+)@(\w+))").replace_all("ann@home, 张@家", "$2:$1"), "home:ann, 家:张");
  EXPECT_EQ(Regex("x*").replace_all("abxd", "-"), "-a-b--d-");
  // An unmatched group gives empty text in a template, so each letter fills only one of $1 and $2.
  EXPECT_EQ(Regex("(a)|(b)").replace_all("ab", "[$1$2]"), "[a][b]");
  EXPECT_EQ(Regex(R"(\s+)").replace_all("a \u3000 b\n", " "), "a b ");
  EXPECT_EQ(Regex("z").replace_all("abc", "$$"), "abc");
  const std::string big(100000, 'a');
  EXPECT_EQ(Regex("a").replace_all(big, "bb").size(), 200000u);
  // A template naming a group the pattern lacks throws invalid_argument.
  EXPECT_THROW(Regex("a").replace_all("a", "$9"), std::invalid_argument);
}

TEST(Regex, OptionsErrorsAndInvalidSubjects) {
  EXPECT_TRUE(Regex("straße", true).full_match("STRASSE") || Regex("straße", true).full_match("STRAßE"));
  EXPECT_TRUE(Regex("äbc", true).full_match("ÄBC"));
  EXPECT_FALSE(Regex("äbc").full_match("ÄBC"));
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
  // Invalid UTF-8 in the subject neither throws nor matches inside the bad bytes.
  const Regex word(R"(\w+)");
  // The byte 0xFF splits the subject into two words, "ab" and "cd".
  const auto ms = word.find_all("ab\xFF" "cd");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[1].group(0), "cd");
  // Deep backtracking over a long subject still answers.
  const std::string long_subject = std::string(200000, 'a') + "c";
  EXPECT_TRUE(Regex("(?:(a)|b)*c").search(long_subject).has_value());
  EXPECT_EQ(Regex("(?:(a)|b)*c").replace_all(long_subject, "x"), "x");
  Regex source("o+k");
  Regex moved = std::move(source);
  EXPECT_TRUE(moved.full_match("ook"));
}

}  // namespace

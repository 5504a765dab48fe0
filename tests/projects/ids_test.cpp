// Project ids: the slug of a name, the id form and the safe-id test.
#include <gtest/gtest.h>

#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/projects/ids.hpp"

using namespace tavirel_api;
using namespace tavirel_api::projects;

namespace {

// One slug expectation: the name passed in and the slug project_slug must return for it.
struct SlugCase {
  std::string name;
  std::string slug;
};

class SlugTest : public ::testing::TestWithParam<SlugCase> {};

TEST_P(SlugTest, FollowsTheName) { EXPECT_EQ(project_slug(GetParam().name), GetParam().slug); }

// Characters other than ASCII letters and digits become a hyphen, runs of them collapse into one,
// and hyphens at either end are trimmed. A name with nothing left, such as the Chinese, empty or "
// -- " ones, falls back to project.
INSTANTIATE_TEST_SUITE_P(
    Names, SlugTest,
    ::testing::Values(SlugCase{"  My Video #1! ", "My-Video-1"}, SlugCase{"未命名工程", "project"},
                      SlugCase{"Ünïcødé", "n-c-d"},
                      // The cut after 32 characters comes after the hyphens are trimmed.
                      SlugCase{std::string(31, 'a') + " x", std::string(31, 'a') + "-"},
                      SlugCase{"ABCDEFGHIJabcdefghijKLMNOPQRSTklmnopqrst", "ABCDEFGHIJabcdefghijKLMNOPQRSTkl"},
                      SlugCase{"", "project"}, SlugCase{" -- ", "project"}, SlugCase{"a//b..c", "a-b-c"}));

TEST(ProjectIdTest, IsStampSlugAndRandomPart) {
  const DateTime at = *DateTime::parse("2024-05-01T09:30:15.654321+00:00");
  EXPECT_EQ(id_time_stamp(at), "20240501T093015Z");
  const std::string id = new_project_id("My Video #1", at);
  // The id is the UTC stamp, the slug and eight lowercase hex digits, joined by hyphens.
  EXPECT_TRUE(Regex(R"(20240501T093015Z-My-Video-1-[0-9a-f]{8})").full_match(id)) << id;
  EXPECT_TRUE(is_safe_project_id(id));
}

TEST(ProjectIdTest, StampIsTakenInUtc) {
  // 01:30 at +02:00 is 23:30 on the previous day in UTC, so the date in the stamp rolls back to
  // 20240430.
  EXPECT_EQ(id_time_stamp(*DateTime::parse("2024-05-01T01:30:15+02:00")), "20240430T233015Z");
}

TEST(ProjectIdTest, SameNameSameSecondDiffers) {
  const DateTime at = DateTime::now_utc();
  // The same name and the same instant still give different ids, so only the random part keeps
  // them apart.
  EXPECT_NE(new_project_id("Same", at), new_project_id("Same", at));
}

TEST(ProjectIdTest, SlugEndingInHyphenGivesTwoInARow) {
  const std::string id = new_project_id(std::string(31, 'a') + " x", DateTime::now_utc());
  // The slug ends in a hyphen and the joining hyphen follows it, so two appear in a row; the id is
  // still accepted as safe.
  EXPECT_NE(id.find(std::string(31, 'a') + "--"), std::string::npos) << id;
  EXPECT_TRUE(is_safe_project_id(id));
}

// One id and whether is_safe_project_id must accept it.
struct SafeCase {
  std::string id;
  bool safe;
};

class SafeIdTest : public ::testing::TestWithParam<SafeCase> {};

TEST_P(SafeIdTest, AcceptsOnlyOneHarmlessFolderName) {
  EXPECT_EQ(is_safe_project_id(GetParam().id), GetParam().safe) << GetParam().id;
}

// Non-ASCII letters, digits, underscores and hyphens pass. The empty id, parent references,
// spaces, dots, slashes, backslashes, colons, a newline, an embedded NUL and invalid UTF-8 all
// fail.
INSTANTIATE_TEST_SUITE_P(
    Ids, SafeIdTest,
    ::testing::Values(SafeCase{"20240501T093015Z-My-Video-1-0c1d2e3f", true}, SafeCase{"项目_1-a", true},
                      SafeCase{"Ärger", true}, SafeCase{"", false}, SafeCase{"../x", false}, SafeCase{"..", false},
                      SafeCase{"a b", false}, SafeCase{"a.b", false}, SafeCase{"a/b", false},
                      SafeCase{"a\\b", false}, SafeCase{"a:b", false}, SafeCase{"abc\n", false},
                      SafeCase{std::string("a\0b", 3), false}, SafeCase{"a\xff", false},
                      // A combining mark is not a letter of its own.
                      SafeCase{"a\xcc\x81", false}));

}  // namespace

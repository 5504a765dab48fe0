/*
 * Tests normalize_chinese_text in two modes: a small fallback character table, forced through a
 * testing seam, and OpenCC conversion from traditional to simplified when its data loads. The
 * Fallback fixture switches the table on for its tests and back off afterwards, so the OpenCC
 * tests run with the converter. fail_next_conversions makes a number of upcoming OpenCC
 * conversions fail, and those calls use the table instead.
 */
#include "tavirel_api/copy_extract/text_normalization.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace tavirel_api;
namespace testing_seam = tavirel_api::text_normalization_testing;

namespace {

class Fallback : public ::testing::Test {
 protected:
  // The switch is global, so the destructor must restore it or later tests would stay on the
  // table.
  Fallback() { testing_seam::force_fallback(true); }
  ~Fallback() override { testing_seam::force_fallback(false); }
};

}  // namespace

TEST_F(Fallback, TableReplacesKnownCharactersOnly) {
  EXPECT_EQ(normalize_chinese_text(""), "");
  EXPECT_EQ(normalize_chinese_text("這裡有視頻"), "这里有视频");
  // The second character is not in the table.
  EXPECT_EQ(normalize_chinese_text("臺灣"), "台灣");
  // Two traditional forms map to one simplified.
  EXPECT_EQ(normalize_chinese_text("裡裏"), "里里");
}

TEST_F(Fallback, EverythingElseComesBackUnchanged) {
  const std::string text = "  中文 abc 123，！\n第二行\t\r\n";
  EXPECT_EQ(normalize_chinese_text(text), text);
  // Bytes that are not UTF-8 and NUL characters pass through untouched.
  const std::string odd = std::string("a\xff\xe8\xaa", 4) + std::string("\0這", 4);
  EXPECT_EQ(normalize_chinese_text(odd), std::string("a\xff\xe8\xaa", 4) + std::string("\0这", 4));
}

TEST(OpenCC, ConvertsPhrasesBeyondTheTable) {
  // These tests need the OpenCC data file and fail with this message when it cannot be opened.
  ASSERT_TRUE(opencc_converter_available()) << "libopencc-data's t2s.json did not open";
  // Unlike the table, OpenCC converts both characters.
  EXPECT_EQ(normalize_chinese_text("臺灣"), "台湾");
  EXPECT_EQ(normalize_chinese_text("這裡有視頻"), "这里有视频");
  EXPECT_EQ(normalize_chinese_text(""), "");
  EXPECT_EQ(normalize_chinese_text(" 開心 ok\n歡迎\n"), " 开心 ok\n欢迎\n");
  // A NUL splits the text but stays in it.
  EXPECT_EQ(normalize_chinese_text(std::string("歡\0迎", 7)), std::string("欢\0迎", 7));
}

TEST(OpenCC, AFailedConversionFallsBackForThatCallOnly) {
  ASSERT_TRUE(opencc_converter_available());
  // Only the next call fails, so the first result comes from the table and the second from OpenCC.
  testing_seam::fail_next_conversions(1);
  EXPECT_EQ(normalize_chinese_text("臺灣"), "台灣");
  EXPECT_EQ(normalize_chinese_text("臺灣"), "台湾");
}

// Eight threads each make 50 calls through the shared converter; each writes only its own slot, so
// results needs no lock.
TEST(OpenCC, SharedByConcurrentCallers) {
  ASSERT_TRUE(opencc_converter_available());
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) results[i] = normalize_chinese_text("後來經過開會，說話算數。");
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "后来经过开会，说话算数。");
}

#include "tavirel_api/copy_extract/douyin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tavirel_api;

TEST(ExtractAwemeId, QueryKeysThenPathPatterns) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      // aweme_id wins over modal_id whatever their order
      {"https://www.douyin.com/discover?modal_id=222&aweme_id=111", "111"},
      // an empty value is dropped, the next key answers
      {"https://www.douyin.com/x?aweme_id=&item_id=333", "333"},
      // values come back decoded, not checked to be digits
      {"https://www.douyin.com/x?modal_id=ab+c%21", "ab c!"},
      {"https://www.douyin.com/x?item_id=5&item_id=6", "5"},
      // ";" is no separator: the whole rest is the value
      {"https://www.douyin.com/x?aweme_id=7;item_id=8", "7;item_id=8"},
      {"https://www.douyin.com/video/7301234567890123456/", "7301234567890123456"},
      {"https://www.douyin.com/video/123abc", "123"},
      {"https://www.douyin.com/note/4455", "4455"},
      {"https://www.douyin.com/note/1/video/2", "2"},
      {"https://www.iesdouyin.com/share/video/998877/?region=CN", "998877"},
      {"https://www.douyin.com/video/abc/video/42", "42"},
      // full-width digits are digits
      {"https://www.douyin.com/video/１２３", "１２３"},
      // a short link before resolution, percent-encoded digits, no leading slash
      {"https://v.douyin.com/iRNBho6u/", std::nullopt},
      {"https://www.douyin.com/video/%31%32", std::nullopt},
      {"video/123", std::nullopt},
      // params of the last segment belong to no path
      {"https://www.douyin.com/a/video/;77", std::nullopt},
      // a link the splitter rejects has no identifier, and no error
      {"http://[abc/video/123", std::nullopt},
      {"https://www.douyin.com]/video/5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_aweme_id(c.url), c.id) << c.url.value_or("<none>");
}

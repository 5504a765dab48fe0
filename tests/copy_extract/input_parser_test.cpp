// Share-text parsing: links, platform, hashtags, title, copy text and warnings from pasted texts.
#include <gtest/gtest.h>

#include "tavirel_api/copy_extract/input_parser.hpp"

using namespace tavirel_api;
using namespace tavirel_api::input_parser;

namespace {

using Strings = std::vector<std::string>;

// Checks the share-text parser end to end and also calls the helpers it is built from directly, so
// each rule can be traced on its own. parse_share_text takes a pasted text and fills a
// CopyExtractResponse with the first link, a platform judged from that link, the hashtags, a
// title, the copy text, and warnings for whatever is missing. In the worked example the link is
// not resolved, so resolved_url and aweme_id stay empty and a douyin text ends as metadata_only.
// The leading share code and the trailing instruction around the link do not reach the title.
TEST(ParseShareText, WorkedExampleWithShareCodeTagsAndShortLink) {
  const std::string text = "7.43 看看【小王的作品】今天吃什么 #美食 #探店\nhttps://v.douyin.com/iAbCdEf/ 复制此链接，打开搜索";
  const CopyExtractResponse r = parse_share_text(text);
  EXPECT_EQ(r.source_platform, CopyResultPlatform::douyin);
  EXPECT_EQ(r.source_text, text);  // the line break stays
  EXPECT_EQ(r.share_url, "https://v.douyin.com/iAbCdEf/");
  EXPECT_EQ(r.resolved_url, std::nullopt);
  EXPECT_EQ(r.aweme_id, std::nullopt);
  EXPECT_EQ(r.title, "看看【小王的作品】今天吃什么");
  EXPECT_EQ(r.hashtags, (Strings{"美食", "探店"}));
  EXPECT_EQ(r.extracted_text, "看看【小王的作品】今天吃什么");
  EXPECT_EQ(r.status, CopyExtractStatus::metadata_only);
  EXPECT_TRUE(r.warnings.empty());

  // Without the space the link runs on through the Chinese words to the full-width comma.
  EXPECT_EQ(parse_share_text("看 https://v.douyin.com/iAbCdEf/复制此链接，打开搜索").share_url,
            "https://v.douyin.com/iAbCdEf/复制此链接");
}

// Each row is a text and the fields expected from it. Warnings come in a fixed order, with the
// missing-URL warning before the missing-copy-text warning, and a text that has both a link and
// copy text gets none.
TEST(ParseShareText, MissingPartsGiveWarningsInOrder) {
  struct Case {
    const char* text;
    std::optional<std::string> share_url;
    std::optional<std::string> title;
    const char* extracted;
    Strings hashtags;
    Strings warnings;
  };
  // Rows worth tracing: whitespace only, including the ideographic space U+3000, gives both
  // warnings. A bare link gives no title and empty copy text. Hashtags alone become the copy text
  // "#美食 #探店" but give no title. The leading "7.43 Vlog" is trimmed, so the title starts at the
  // Chinese words. A Latin-only text such as "Great video" is kept whole.
  const Case cases[] = {
      {" \t\u3000\n", std::nullopt, std::nullopt, "", {}, {"No URL found in source text", "No candidate copy text found"}},
      {"https://example.com/v/1", "https://example.com/v/1", std::nullopt, "", {}, {"No candidate copy text found"}},
      {"今天吃什么 #美食", std::nullopt, "今天吃什么", "今天吃什么", {"美食"}, {"No URL found in source text"}},
      {"#美食 #探店 https://v.douyin.com/x/", "https://v.douyin.com/x/", std::nullopt, "#美食 #探店", {"美食", "探店"}, {}},
      {"7.43 Vlog 今天吃什么", std::nullopt, "今天吃什么", "今天吃什么", {}, {"No URL found in source text"}},
      {"Great video #fun", std::nullopt, "Great video", "Great video", {"fun"}, {"No URL found in source text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CopyExtractResponse r = parse_share_text(c.text);
    EXPECT_EQ(r.share_url, c.share_url);
    EXPECT_EQ(r.title, c.title);
    EXPECT_EQ(r.extracted_text, c.extracted);
    EXPECT_EQ(r.hashtags, c.hashtags);
    EXPECT_EQ(r.warnings, c.warnings);
  }
  // The blank text is stored trimmed to empty, and with no link the platform falls back to
  // generic.
  const CopyExtractResponse blank = parse_share_text(" \t\u3000\n");
  EXPECT_EQ(blank.source_text, "");
  EXPECT_EQ(blank.source_platform, CopyResultPlatform::generic);
}

// Links match http or https in any letter case, even when glued to the text before them. A link
// ends at whitespace (including no-break space and NEL) or at full-width ！？。，. Trailing . , ; and
// their full-width forms are then stripped. A trailing ? stays, and so does a closing 】, because
// it is not a stop character. Repeated links are all kept in order, and other schemes such as ftp
// give nothing.
TEST(ExtractUrls, StopCharactersAndTrailingPunctuation) {
  const std::pair<const char*, Strings> cases[] = {
      {"看HTTPS://A.com/x", {"HTTPS://A.com/x"}},  // glued to text, capital scheme
      {"https://a.com/x. next", {"https://a.com/x"}},
      {"https://a.com/x；", {"https://a.com/x"}},
      {"https://a.com/x.,;，。；", {"https://a.com/x"}},
      {"https://a.com/x！好", {"https://a.com/x"}},
      {"https://a.com/x？好", {"https://a.com/x"}},
      {"https://a.com/x。好", {"https://a.com/x"}},
      {"https://a.com/x，好", {"https://a.com/x"}},
      {"https://a.com/x!", {"https://a.com/x"}},
      {"https://a.com/x?", {"https://a.com/x?"}},
      {"【https://a.com/x?a=1&b=2#f】", {"https://a.com/x?a=1&b=2#f】"}},
      {"https://a.com/1 and http://b.com/2 and https://a.com/1", {"https://a.com/1", "http://b.com/2", "https://a.com/1"}},
      {"https://a.com/x\u00a0tail", {"https://a.com/x"}},  // no-break space ends it
      {"https://a.com/x\u0085tail", {"https://a.com/x"}},  // so does NEL
      {"ftp://a.com/x", {}},
  };
  for (const auto& [text, urls] : cases) EXPECT_EQ(extract_urls(text), urls) << text;
}

TEST(RemoveUrls, WholeMatchesBecomeOneSpace) {
  EXPECT_EQ(remove_urls("a https://x.com/y. b"), "a   b");
  EXPECT_EQ(remove_urls("前https://x.com/y后，"), "前 ，");
}

// Only the first link becomes share_url, but every link is removed from the title. The three
// spaces come from the space before the first link, its one-space replacement, and the space after
// it; the second link's space is trimmed off the end.
TEST(ShareText, TwoLinksFirstIsReportedBothRemoved) {
  const CopyExtractResponse r = parse_share_text("看这个 https://a.com/1 还有 https://b.com/2");
  EXPECT_EQ(r.share_url, "https://a.com/1");
  EXPECT_EQ(r.title, "看这个   还有");
}

// detect_platform returns a string here, not the enum. It looks for a douyin host anywhere in the
// URL and ignores case, so a douyin host inside a query string also counts. No URL, or an empty
// one, is generic.
TEST(DetectPlatform, DouyinHostsAnywhereAnyCase) {
  EXPECT_EQ(detect_platform(std::nullopt), "generic");
  EXPECT_EQ(detect_platform(std::string()), "generic");
  EXPECT_EQ(detect_platform("https://V.DOUYIN.COM/abc/"), "douyin");
  EXPECT_EQ(detect_platform("https://example.com/?from=www.iesdouyin.com"), "douyin");
  EXPECT_EQ(detect_platform("https://example.com/v"), "generic");
}

// Tags are kept unique by exact text in order of first use, so case variants both stay. A tag runs
// until whitespace or the next #, so a full-width comma stays inside it. A space after # is
// skipped and a trailing ! dropped. The full-width ＃ is not a marker, tags of nothing or only
// punctuation are dropped, and a # in a link fragment still yields a tag.
TEST(ExtractHashtags, UniqueInFirstOrder) {
  const std::pair<const char*, Strings> cases[] = {
      {"#美食 #美食 #Food #food", {"美食", "Food", "food"}},
      {"#美食#探店", {"美食", "探店"}},
      {"#美食，好吃", {"美食，好吃"}},
      {"# 美食!", {"美食"}},
      {"＃美食", {}},
      {"## #。 #", {}},
      {"see https://a.com/p#frag", {"frag"}},
  };
  for (const auto& [text, tags] : cases) EXPECT_EQ(extract_hashtags(text), tags) << text;
}

// The fragment yields a hashtag, but the title still ends at the link and not at that #.
// extract_title trims colons and punctuation from both ends, so "：标题：，。 #x" gives "标题".
// trim_share_prefix keeps a bracketed number but drops a leading emoji and Latin words before the
// Chinese text.
TEST(ExtractTitle, FragmentTagDoesNotCutTheTitle) {
  const CopyExtractResponse r = parse_share_text("今天吃什么 https://a.com/p#frag");
  EXPECT_EQ(r.title, "今天吃什么");
  EXPECT_EQ(r.hashtags, Strings{"frag"});
  EXPECT_EQ(extract_title("：标题：，。 #x"), "标题");
  EXPECT_EQ(trim_share_prefix("【12】 abc"), "【12】 abc");
  EXPECT_EQ(trim_share_prefix("😀 ab 看看"), "看看");
}

// Invalid UTF-8, a 200000-character run of #, and 5000 links must all parse without throwing, and
// the first link still wins. An unclosed IPv6 bracket is returned as link text rather than causing
// a failure.
TEST(ParseShareText, HostileTextsNeverFail) {
  EXPECT_NO_THROW(parse_share_text("\xff\xfe http://a.com/\xc3 #\x80"));
  EXPECT_NO_THROW(parse_share_text(std::string(200000, '#')));
  std::string links;
  for (int i = 0; i < 5000; ++i) links += "http://x" + std::to_string(i) + ".com/ ";
  EXPECT_EQ(parse_share_text(links).share_url, "http://x0.com/");
  EXPECT_EQ(parse_share_text("http://[abc 看看").share_url, "http://[abc");
}

}  // namespace

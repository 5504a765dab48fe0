// The URL splitter: the generic split with Python's rules, ";params", form queries and
// percent-decoding with replacement characters.
#include <gtest/gtest.h>

#include "tavirel_api/core/url.hpp"

using namespace tavirel_api;

namespace {

// Expected parts of one split, empty where the input has no such part.
struct SplitCase {
  const char* input;
  const char* scheme;
  const char* netloc;
  const char* path;
  const char* query;
  const char* fragment;
};

TEST(UrlSplit, PartsAsTheGenericSyntaxGivesThem) {
  const SplitCase cases[] = {
      {"https://v.douyin.com/abc/?a=1#frag", "https", "v.douyin.com", "/abc/", "a=1", "frag"},
      {"HTTP://Example.com:80/p;x?q#f", "http", "Example.com:80", "/p;x", "q", "f"},
      // Leading controls and spaces go, tabs and line breaks go everywhere.
      {"  \t http://a\nb.com/pa\tth", "http", "ab.com", "/path", "", ""},
      {"//host/path", "", "host", "/path", "", ""},
      {"mailto:x@y", "mailto", "", "x@y", "", ""},
      {"1http://x", "", "", "1http://x", "", ""},  // a scheme begins with a letter
      {"path/only?q", "", "", "path/only", "q", ""},
      {"http://[::1]:8080/x", "http", "[::1]:8080", "/x", "", ""},
      {"http://[fe80::1%25eth0]/", "http", "[fe80::1%25eth0]", "/", "", ""},
      {"http://[v1.x]/", "http", "[v1.x]", "/", "", ""},
      {"http://a#b?c", "http", "a", "", "", "b?c"},
      {"http://a?b#c", "http", "a", "", "b", "c"},
      {"x:", "x", "", "", "", ""},
      {"", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const url::SplitUrl s = url::split(c.input);
    // The scheme comes back lower-cased, while netloc keeps its case.
    EXPECT_EQ(s.scheme, c.scheme);
    EXPECT_EQ(s.netloc, c.netloc);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.query, c.query);
    EXPECT_EQ(s.fragment, c.fragment);
  }
}

TEST(UrlSplit, MalformedAuthoritiesAreErrorsNotCrashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://[abc", "Invalid IPv6 URL"},
      {"http://abc]/x", "Invalid IPv6 URL"},
      {"http://[1.2.3.4]/", "An IPv4 address cannot be in brackets"},
      {"http://[zz::1]/", "does not appear to be an IPv4 or IPv6 address"},
      {"http://[vx]/", "IPvFuture address is invalid"},
      {"http://exa\xef\xbc\x8fmple.com/", "contains invalid characters under NFKC normalization"},  // full-width "/"
  };
  // Each malformed authority must make split throw UrlError whose message contains the text, while
  // try_split, try_parse and is_http_url report failure without throwing.
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    try {
      url::split(input);
      // Reached only when split returns normally.
      ADD_FAILURE() << "accepted";
    } catch (const url::UrlError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
    EXPECT_FALSE(url::try_split(input));
    EXPECT_FALSE(url::try_parse(input));
    EXPECT_FALSE(url::is_http_url(input));
  }
  // Non-ASCII hosts that stay hosts after normalisation are fine.
  EXPECT_EQ(url::split("http://例子.测试/x").netloc, "例子.测试");
}

TEST(UrlParse, ParamsOfTheLastSegmentForSchemesThatHaveThem) {
  // Params are whatever follows the first ';' in the last segment, so "/a;b/c;d" keeps ";b" in the
  // path. A "custom" scheme keeps ';' in the path, and a trailing slash leaves an empty last
  // segment with no params.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://h/a;b/c;d?q", "/a;b/c", "d"},
      {"HTTPS://h/p;x;y", "/p", "x;y"},
      {"ftp://h/p;x", "/p", "x"},
      {"/local/clip.mp4;v=1", "/local/clip.mp4", "v=1"},  // no scheme counts as one that has them
      {"custom://h/p;x", "/p;x", ""},
      {"http://h/a;b/", "/a;b/", ""},
  };
  for (const auto& [input, path, params] : cases) {
    SCOPED_TRACE(input);
    const url::ParsedUrl p = url::parse(input);
    EXPECT_EQ(p.path, path);
    EXPECT_EQ(p.params, params);
  }
  EXPECT_EQ(url::parse("http://h/p;x?q=1#f").query, "q=1");
}

TEST(UrlQuery, FormPairsOnAmpersandsOnly) {
  // Pairs split on '&' only, so ';' stays inside the value; with the second argument true, empty
  // values are kept.
  EXPECT_EQ(url::parse_qsl("a=1&b=2&a=3"), (url::QueryPairs{{"a", "1"}, {"b", "2"}, {"a", "3"}}));
  EXPECT_EQ(url::parse_qsl("a=&b"), url::QueryPairs{});
  EXPECT_EQ(url::parse_qsl("a=&b", true), (url::QueryPairs{{"a", ""}, {"b", ""}}));
  EXPECT_EQ(url::parse_qsl("a+b=c+d&%E8%A7%86=1"), (url::QueryPairs{{"a b", "c d"}, {"视", "1"}}));
  EXPECT_EQ(url::parse_qsl("a=1;b=2"), (url::QueryPairs{{"a", "1;b=2"}}));
  // A pair with an empty name is kept when its value is not empty, "y=" is dropped, and empty
  // pieces from "&&" are skipped. "%zz" stays literal, and a truncated UTF-8 escape becomes
  // U+FFFD.
  EXPECT_EQ(url::parse_qsl("=x&y="), (url::QueryPairs{{"", "x"}}));
  EXPECT_EQ(url::parse_qsl("&&a=%zz&b=%e8%a7"), (url::QueryPairs{{"a", "%zz"}, {"b", "\xef\xbf\xbd"}}));

  // parse_qs keeps keys in first-seen order and collects repeated values; query_values gives a
  // null pointer for an absent key.
  const url::QueryValues values = url::parse_qs("b=2&a=1&b=3");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].first, "b");
  EXPECT_EQ(*url::query_values(values, "b"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(url::query_values(values, "c"), nullptr);
}

TEST(UrlUnquote, EscapesDecodeAsUtf8WithReplacement) {
  // Adjacent escapes are decoded as one byte run, then as UTF-8 with replacements. Malformed
  // escapes stay as text, and unquote leaves '+' alone, which unquote_plus turns into a space.
  const std::pair<const char*, const char*> cases[] = {
      {"%E8%A7%86%E9%A2%91.mp4", "视频.mp4"},
      {"%E8a%A7", "\xef\xbf\xbd" "a\xef\xbf\xbd"},
      {"%zz%4", "%zz%4"},
      {"a+b", "a+b"},
      {"%E8视", "\xef\xbf\xbd视"},  // an escape run ends at literal text
      {"%C3%28", "\xef\xbf\xbd("},
      {"%F0%9F%98", "\xef\xbf\xbd"},
      {"%2f%2F", "//"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(url::unquote(input), expected) << input;
  EXPECT_EQ(url::unquote_plus("a+b%2B"), "a b+");
}

TEST(UrlQuote, SafeCharactersStay) {
  // By default '/' and '~' stay, while space, '?', '&', '=' and each byte of non-ASCII text are
  // escaped; an empty safe set escapes '/' too.
  EXPECT_EQ(url::quote("a b/中?&=~"), "a%20b/%E4%B8%AD%3F%26%3D~");
  EXPECT_EQ(url::quote("a/b", ""), "a%2Fb");
}

TEST(UrlPath, LastSegmentSkipsEmptyAndDotSegments) {
  // Trailing slashes and "." segments are skipped, and a backslash is not a separator.
  EXPECT_EQ(url::last_path_segment("/a/b/clip.mp4"), "clip.mp4");
  EXPECT_EQ(url::last_path_segment("/a/clip.mp4/"), "clip.mp4");
  EXPECT_EQ(url::last_path_segment("/a/./"), "a");
  EXPECT_EQ(url::last_path_segment("/"), "");
  EXPECT_EQ(url::last_path_segment(""), "");
  EXPECT_EQ(url::last_path_segment("a\\b"), "a\\b");
}

TEST(UrlHttp, OnlyCleanHttpLinks) {
  EXPECT_TRUE(url::is_http_url("http://a/b"));
  EXPECT_TRUE(url::is_http_url("HTTPS://a/b"));
  EXPECT_FALSE(url::is_http_url("ftp://a/b"));
  EXPECT_FALSE(url::is_http_url("file:///etc/passwd"));
  // Schemes other than http and https are refused, as is "http:/a" with a single slash.
  EXPECT_FALSE(url::is_http_url("http:/a"));
}

TEST(UrlSplit, HostileTextsEndQuickly) {
  // 200000 '[' must fail quickly, all 20000 distinct keys are returned, and 100000 bare '%' pass
  // through unchanged.
  std::string many(200000, '[');
  EXPECT_FALSE(url::try_split("http://" + many));
  std::string query;
  for (int i = 0; i < 20000; ++i) query += "k" + std::to_string(i) + "=v&";
  EXPECT_EQ(url::parse_qs(query).size(), 20000u);
  EXPECT_EQ(url::unquote(std::string(100000, '%')), std::string(100000, '%'));
}

}  // namespace

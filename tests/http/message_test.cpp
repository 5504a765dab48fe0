// Wire pieces: request targets and byte ranges.
#include <gtest/gtest.h>

#include "tavirel_api/http/message.hpp"

using namespace tavirel_api;
using Kind = http::ByteRange::Kind;

TEST(Message, TargetsAreSplitAndDecoded) {
  // %20 and %2F are decoded in the path while "+" stays literal. In the query, "+" becomes a space
  // and %26 becomes "&". "flag" gets an empty value, "=v" an empty key, both "limit" values are
  // kept, and malformed escapes stay verbatim.
  const auto target = http::parse_target("/api/items/a%20b%2Fc+d?limit=5&q=x+y%26z&flag&=v&limit=6&bad=%zz%4");
  EXPECT_EQ(target.path, "/api/items/a b/c+d");  // "+" is a space only in the query
  const std::multimap<std::string, std::string> query = {
      {"limit", "5"}, {"q", "x y&z"}, {"flag", ""}, {"", "v"}, {"limit", "6"}, {"bad", "%zz%4"}};
  EXPECT_EQ(target.query, query);
  EXPECT_TRUE(http::parse_target("/api/health").query.empty());
  // A trailing "?" with nothing after it leaves the path without the "?".
  EXPECT_EQ(http::parse_target("/a?").path, "/a");
  // For an absolute-form target, the scheme and authority are dropped.
  EXPECT_EQ(http::parse_target("http://127.0.0.1:8001/api/health?x=1").path, "/api/health");
  EXPECT_EQ(http::parse_target("http://127.0.0.1:8001/api/health?x=1").query.count("x"), 1u);
  // An authority with no path gives "/", even when a query follows.
  EXPECT_EQ(http::parse_target("http://127.0.0.1:8001").path, "/");
  EXPECT_EQ(http::parse_target("http://127.0.0.1?x=1").path, "/");
  // The asterisk form passes through as the path.
  EXPECT_EQ(http::parse_target("*").path, "*");
}

TEST(Message, ByteRanges) {
  struct Case {
    std::string header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first = 0, last = 0;
  };
  const Case cases[] = {
      {"bytes=0-1", 5, Kind::part, 0, 1},
      {"bytes=2-100", 5, Kind::part, 2, 4},
      {"bytes=3-", 5, Kind::part, 3, 4},
      {"bytes=-2", 5, Kind::part, 3, 4},
      {"bytes=-9", 5, Kind::part, 0, 4},
      {" Bytes=1-1 ", 5, Kind::part, 1, 1},
      {"bytes=4-4", 5, Kind::part, 4, 4},
      {"bytes=0-99999999999999999999999", 5, Kind::part, 0, 4},
      {"bytes=5-", 5, Kind::unsatisfiable},
      {"bytes=99999999999-", 5, Kind::unsatisfiable},
      {"bytes=99999999999999999999999-", 5, Kind::unsatisfiable},
      {"bytes=5-9", 5, Kind::unsatisfiable},
      {"bytes=-0", 5, Kind::unsatisfiable},
      {"bytes=0-", 0, Kind::unsatisfiable},
      {"bytes=-1", 0, Kind::unsatisfiable},
      // Not one well-formed range: the whole file.
      {"bytes=3-1", 5, Kind::whole},
      {"bytes=0-1,3-4", 5, Kind::whole},
      {"bytes=a-", 5, Kind::whole},
      {"bytes=-", 5, Kind::whole},
      {"bytes=1", 5, Kind::whole},
      {"items=0-1", 5, Kind::whole},
      {"", 5, Kind::whole},
  };
  for (const auto& c : cases) {
    const auto range = http::parse_range(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind) << c.header;
    // first and last are only compared for a part result.
    if (c.kind != Kind::part) continue;
    EXPECT_EQ(range.first, c.first) << c.header;
    EXPECT_EQ(range.last, c.last) << c.header;
  }
}

TEST(Message, HeaderValuesCannotSplitTheAnswer) {
  std::string head;
  http::append_header(head, "Content-Disposition", "attachment; filename=\"a\r\nSet-Cookie: x\"");
  // CR and LF each become a space, so the injected text stays inside one header line.
  EXPECT_EQ(head, "Content-Disposition: attachment; filename=\"a  Set-Cookie: x\"\r\n");
  EXPECT_EQ(http::reason_phrase(416), "Range Not Satisfiable");
  // 29 characters is the fixed length of an HTTP date in the IMF-fixdate format.
  EXPECT_EQ(http::http_date_now().size(), 29u);
}

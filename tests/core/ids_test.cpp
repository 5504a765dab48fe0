// Identifiers: random hex, version-4 and name-based version-5 UUIDs, time-stamped ids.
#include <gtest/gtest.h>

#include <set>

#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/regex.hpp"

using namespace tavirel_api;

namespace {

TEST(Ids, NameBasedUuidsMatchTheStandardOnes) {
  // uuid5(NAMESPACE_URL, "http://example.com/") and uuid5(NAMESPACE_DNS, "python.org").
  const std::string_view dns_namespace{"\x6b\xa7\xb8\x10\x9d\xad\x11\xd1\x80\xb4\x00\xc0\x4f\xd4\x30\xc8", 16};
  EXPECT_EQ(uuid5_hex(dns_namespace, "python.org"), "886313e13b8a53729b900c9aee199e5d");
  EXPECT_EQ(uuid5_hex(UUID_NAMESPACE_URL, "http://example.com/"), "0a300ee9f9e45697a51aefc7fafaba67");
  // Name-based ids are deterministic, so the same namespace and name, non-ASCII included, always
  // give the same 32 hex digits.
  EXPECT_EQ(uuid5_hex(UUID_NAMESPACE_URL, "路径/音乐.mp3"), uuid5_hex(UUID_NAMESPACE_URL, "路径/音乐.mp3"));
}

TEST(Ids, RandomIdentifiersHaveTheirShapes) {
  // The anchors and full_match together demand that the whole string matches.
  const Regex uuid4(R"(\A[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\z)");
  const Regex stamped(R"(\A\d{8}T\d{6}Z-[0-9a-f]{12}\z)");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string u = uuid_hex();
    EXPECT_TRUE(uuid4.full_match(u)) << u;
    seen.insert(u);
    EXPECT_TRUE(stamped.full_match(timestamped_id()));
  }
  // All fifty uuid_hex draws are distinct.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(random_hex(7).size(), 7u);
}

}  // namespace

/*
 * Tests CopyExtractService::extract, which finds a link in pasted text, asks the resolver where it
 * leads, and reports the platform and the Douyin video id. No link, or a failed resolution, gives
 * metadata_only with a warning; an answer from the resolver gives metadata_resolved. An empty
 * resolved address falls back to the pasted link.
 */
#include "tavirel_api/copy_extract/service.hpp"

#include <gtest/gtest.h>

#include "copy_extract/script_fakes.hpp"

using namespace tavirel_api;
using tavirel_test::FakeResolver;

namespace {

class CopyExtract : public ::testing::Test {
 protected:
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  // The service shares the resolver, so tests can script redirects after construction and inspect
  // asked.
  CopyExtractService service{resolver};
};

}  // namespace

TEST_F(CopyExtract, NoLinkMeansNoNetwork) {
  const auto r = service.extract("只是一段文字");
  EXPECT_EQ(r.status, CopyExtractStatus::metadata_only);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"No URL found in source text"});
  // No resolver call is made when the text has no link.
  EXPECT_TRUE(resolver->asked.empty());
}

TEST_F(CopyExtract, DouyinShortLinkResolvesToItsVideoId) {
  resolver->redirects["https://v.douyin.com/abc/"] = "https://www.iesdouyin.com/share/video/7301234567890123456/?region=CN";
  const auto r = service.extract("3.89 复制打开抖音，看看【作者的作品】好看的视频 #旅行 https://v.douyin.com/abc/ 8@5.com");
  EXPECT_EQ(r.status, CopyExtractStatus::metadata_resolved);
  EXPECT_EQ(r.source_platform, CopyResultPlatform::douyin);
  EXPECT_EQ(r.resolved_url, "https://www.iesdouyin.com/share/video/7301234567890123456/?region=CN");
  // The id is taken from the resolved "/share/video/" path, not from the short link.
  EXPECT_EQ(r.aweme_id, "7301234567890123456");
}

TEST_F(CopyExtract, UnreachableLinkKeepsTheParseWithTheResolverMessageLast) {
  // The fake throws for an unscripted link, and the service turns this into its last warning
  // instead of failing.
  const auto r = service.extract("https://v.douyin.com/gone/");
  EXPECT_EQ(r.status, CopyExtractStatus::metadata_only);
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_TRUE(r.warnings.back().starts_with("Failed to resolve URL: ")) << r.warnings.back();
  EXPECT_EQ(r.resolved_url, std::nullopt);
  EXPECT_EQ(r.aweme_id, std::nullopt);
}

TEST_F(CopyExtract, GenericLinksResolveWithoutAnId) {
  resolver->redirects["https://example.com/s"] = "https://example.com/video/123";
  const auto r = service.extract("看 https://example.com/s");
  EXPECT_EQ(r.status, CopyExtractStatus::metadata_resolved);
  EXPECT_EQ(r.source_platform, CopyResultPlatform::generic);
  EXPECT_EQ(r.aweme_id, std::nullopt);
}

// An empty final address makes the share link the resolved URL, and the id is read from it.
TEST_F(CopyExtract, EmptyResolvedAddressFallsBackToTheShareLink) {
  resolver->redirects["https://www.douyin.com/video/55"] = "";
  const auto r = service.extract("https://www.douyin.com/video/55");
  EXPECT_EQ(r.resolved_url, "https://www.douyin.com/video/55");
  EXPECT_EQ(r.aweme_id, "55");
}

TEST_F(CopyExtract, MalformedPastedLinkNeverFails) {
  // The real resolver reports a link the splitter rejects as unreachable.
  CopyExtractService real;
  const auto r = real.extract("看看 http://[abc 好");
  EXPECT_EQ(r.status, CopyExtractStatus::metadata_only);
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_TRUE(r.warnings.back().starts_with("Failed to resolve URL: ")) << r.warnings.back();
}

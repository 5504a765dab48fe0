// Platform-account rows: upsert, listing by platform, lookup by identity, UTC on reading.
#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::at;

namespace {

class StorePlatformAccounts : public tavirel_test::StoreTest {
 protected:
  // Passes the table and key column that the raw and set_raw calls in these tests address by
  // account id.
  StorePlatformAccounts() : StoreTest("platform_accounts", "account_id") {}

  // The counts are text, including values with unit suffixes, so they are stored and read back as
  // written, not as numbers. All stamps share created.
  PlatformAccountRecord account(const std::string& id, Platform platform = Platform::douyin,
                                const char* created = "2024-05-01T08:00:00+00:00") {
    PlatformAccountRecord a;
    a.account_id = id;
    a.platform = platform;
    a.display_name = "小店 " + id;
    a.avatar_url = "https://p3.douyinpic.com/" + id + ".jpeg";
    a.platform_user_id = "uid-" + id;
    a.following_count = "12";
    a.follower_count = "1.2万";
    a.like_count = "3.4w";
    a.profile_dir = "/data/browser-profiles/" + id;
    a.creator_url = "https://creator.douyin.com/";
    a.created_at = at(created);
    a.updated_at = at(created);
    return a;
  }

};

std::vector<std::string> ids(const std::vector<PlatformAccountRecord>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) out.push_back(a.account_id);
  return out;
}

}  // namespace

TEST_F(StorePlatformAccounts, StoredAccountReadsBackWithItsCountsAsText) {
  PlatformAccountRecord a = account("a1");
  // A one-microsecond fraction must survive the round trip.
  a.last_verified_at = at("2024-05-01T09:00:00.000001+00:00");
  store.upsert_platform_account(a);
  const auto back = store.get_platform_account("a1");
  ASSERT_TRUE(back);
  EXPECT_EQ(rec::to_json(*back), rec::to_json(a));
  EXPECT_EQ(back->follower_count, "1.2万");
  EXPECT_FALSE(store.get_platform_account("missing"));
}

TEST_F(StorePlatformAccounts, UpsertKeepsTheFirstCreationTimeAndClearsCounts) {
  store.upsert_platform_account(account("a1"));
  PlatformAccountRecord again = account("a1", Platform::douyin, "2024-06-01T00:00:00+00:00");
  // The second write clears all three counts and changes the status; cleared counts come back
  // absent.
  again.following_count.reset();
  again.follower_count.reset();
  again.like_count.reset();
  again.status = PlatformAccountStatus::expired;
  store.upsert_platform_account(again);
  const auto back = store.get_platform_account("a1");
  EXPECT_EQ(back->created_at.to_iso(), "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(back->updated_at.to_iso(), "2024-06-01T00:00:00+00:00");
  EXPECT_FALSE(back->following_count);
  EXPECT_FALSE(back->follower_count);
  EXPECT_FALSE(back->like_count);
  EXPECT_EQ(back->status, PlatformAccountStatus::expired);
}

TEST_F(StorePlatformAccounts, TimesReadBackInUtc) {
  store.upsert_platform_account(account("a1"));
  // Account times are converted to UTC when read. A stamp without an offset is taken as UTC, and
  // 16:00+08:00 becomes 08:00+00:00.
  set_raw("a1", "created_at", "2024-05-01T08:00:00");
  set_raw("a1", "updated_at", "2024-05-01T16:00:00+08:00");
  set_raw("a1", "last_verified_at", "");
  auto back = store.get_platform_account("a1");
  EXPECT_EQ(back->created_at.to_iso(), "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(back->updated_at.to_iso(), "2024-05-01T08:00:00+00:00");
  // An empty string and NULL both read as no verification time.
  EXPECT_FALSE(back->last_verified_at);
  set_raw("a1", "last_verified_at", nullptr);
  EXPECT_FALSE(store.get_platform_account("a1")->last_verified_at);
  set_raw("a1", "last_verified_at", "2024-05-01T08:00:00Z");
  // A "Z" suffix is rejected with std::invalid_argument.
  EXPECT_THROW(store.get_platform_account("a1"), std::invalid_argument);
  set_raw("a1", "last_verified_at", nullptr);
  // An unknown platform value makes the listing throw rec::InternalValidationError.
  set_raw("a1", "platform", "weibo");
  EXPECT_THROW(store.list_platform_accounts(), rec::InternalValidationError);
}

TEST_F(StorePlatformAccounts, ListsNewestFirstAndByPlatform) {
  store.upsert_platform_account(account("d-old", Platform::douyin, "2024-05-01T00:00:00+00:00"));
  store.upsert_platform_account(account("k", Platform::kuaishou, "2024-05-02T00:00:00+00:00"));
  store.upsert_platform_account(account("d-new", Platform::douyin, "2024-05-03T00:00:00+00:00"));
  // Newest first across all platforms; a platform filter keeps the same order, and a platform with
  // no rows gives an empty list.
  EXPECT_EQ(ids(store.list_platform_accounts()), (std::vector<std::string>{"d-new", "k", "d-old"}));
  EXPECT_EQ(ids(store.list_platform_accounts(Platform::douyin)), (std::vector<std::string>{"d-new", "d-old"}));
  EXPECT_TRUE(store.list_platform_accounts(Platform::channels).empty());
}

TEST_F(StorePlatformAccounts, IdentityLookupGivesTheNewestMatch) {
  PlatformAccountRecord older = account("older", Platform::douyin, "2024-05-01T00:00:00+00:00");
  PlatformAccountRecord newer = account("newer", Platform::douyin, "2024-05-02T00:00:00+00:00");
  PlatformAccountRecord other_platform = account("ks", Platform::kuaishou, "2024-05-03T00:00:00+00:00");
  PlatformAccountRecord no_identity = account("none", Platform::douyin, "2024-05-04T00:00:00+00:00");
  older.platform_user_id = newer.platform_user_id = other_platform.platform_user_id = "same";
  no_identity.platform_user_id.reset();
  for (const auto& a : {older, newer, other_platform, no_identity}) store.upsert_platform_account(a);

  // Two accounts on the first platform share the identity, and the newer creation (May 2) wins.
  // The same identity on the other platform is found separately.
  EXPECT_EQ(store.get_platform_account_by_identity(Platform::douyin, "same")->account_id, "newer");
  EXPECT_EQ(store.get_platform_account_by_identity(Platform::kuaishou, "same")->account_id, "ks");
  EXPECT_FALSE(store.get_platform_account_by_identity(Platform::douyin, "nobody"));
  // An empty identity does not match the account whose user id is absent.
  EXPECT_FALSE(store.get_platform_account_by_identity(Platform::douyin, ""));
}

TEST_F(StorePlatformAccounts, DeletesOnce) {
  store.upsert_platform_account(account("a1"));
  EXPECT_TRUE(store.delete_platform_account("a1"));
  EXPECT_FALSE(store.delete_platform_account("a1"));
  EXPECT_FALSE(store.get_platform_account("a1"));
}

// Platform accounts derived from login and open task results, and their private profile folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/browser/platform_accounts.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// lstat reports on a symlink itself instead of its target, and the 07777 mask keeps only the
// permission and special bits for comparing with 0700.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Members are built in the order they are declared, so the temp folder comes before settings, then
// the store and the services that use them. init() runs in the constructor body, so every member
// exists before the schema is set up.
class PlatformAccountsTest : public ::testing::Test {
 protected:
  PlatformAccountsTest() { store->init(); }

  // A login session's task, succeeded with `result` at `updated_at` (stored, so listings replay it).
  BrowserTaskRecord succeeded_login(Platform platform, const Json& result,
                                    const DateTime& updated_at = DateTime::now_utc()) {
    // Creating the session also queues its task; the task is read back from the task service so it
    // can be finished.
    const auto session = accounts.create_login_session({platform});
    auto task = tasks->get_task(session.task_id);
    return finish(task, result, updated_at);
  }

  // The status and result go to the store, but updated_at is set only on the returned copy. That
  // copy is what sync_from_browser_task sees, which lets a test choose how new the task looks.
  BrowserTaskRecord finish(BrowserTaskRecord task, const Json& result, const DateTime& updated_at) {
    store->update_browser_task(task.task_id, {.status = BrowserTaskStatus::succeeded, .result = result});
    task = tasks->get_task(task.task_id);
    task.updated_at = updated_at;
    return task;
  }

  BrowserTaskRecord open_result(const PlatformAccountRecord& account, const Json& result) {
    auto task = accounts.create_open_task(account.account_id);
    return finish(task, result, DateTime::now_utc());
  }

  std::vector<PlatformAccountRecord> stored() { return store->list_platform_accounts(); }

  TempDir tmp;
  std::shared_ptr<const Settings> settings = settings_in(tmp.path());
  std::shared_ptr<Store> store = std::make_shared<Store>(settings->database_path);
  std::shared_ptr<BrowserTaskService> tasks = std::make_shared<BrowserTaskService>(store);
  PlatformAccountService accounts{settings, store, tasks};
  // Matches the profile_dir values that the service writes, which are absolute paths under the
  // project's runtime folder.
  fs::path profiles = fs::absolute(settings->project_root) / "runtime" / "browser-profiles";
};

TEST_F(PlatformAccountsTest, LoginSessionMakesAPrivatePendingFolderAndATask) {
  const auto session = accounts.create_login_session({Platform::kuaishou});
  const fs::path pending = profiles / "accounts" / "kuaishou" / ("pending_" + session.task_id);
  // Task ids begin with "browser-", and the pending folder's name ends with that id, so each login
  // gets its own folder.
  EXPECT_EQ(session.task_id.rfind("browser-", 0), 0u);
  EXPECT_EQ(session.status, BrowserTaskStatus::queued);
  EXPECT_EQ(session.creator_url, "https://cp.kuaishou.com/article/publish/video");
  EXPECT_EQ(session.profile_dir, pending.string());
  EXPECT_FALSE(session.created_at.has_offset());
  EXPECT_EQ(keys_of(rec::to_json(session)),
            (std::vector<std::string>{"task_id", "platform", "status", "creator_url", "profile_dir", "created_at"}));
  // Every level from the profiles root down to the pending folder gets mode 0700, not just the
  // leaf.
  for (const auto& folder : {profiles, profiles / "accounts", profiles / "accounts" / "kuaishou", pending})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;

  const auto task = tasks->get_task(session.task_id);
  EXPECT_EQ(task.task_type, BrowserTaskType::platform_account_login);
  EXPECT_EQ(task.source_text, session.creator_url);
  EXPECT_EQ(task.metadata, (Json{{"platform", "kuaishou"},
                                 {"profile_dir", pending.string()},
                                 {"creator_url", session.creator_url}}));
}

TEST_F(PlatformAccountsTest, LoginWithoutUserIdMovesItsPendingFolderOnce) {
  const auto task = succeeded_login(Platform::douyin, {{"display_name", " 小明 "}});
  const fs::path pending = task.metadata["profile_dir"].get<std::string>();
  // A file placed in the pending folder lets the test check that the contents move along with the
  // folder.
  write_text(pending / "Default" / "Cookies", "secret");

  const auto account = accounts.sync_from_browser_task(task);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->account_id.rfind("account_", 0), 0u);
  EXPECT_EQ(account->display_name, "小明");
  EXPECT_EQ(account->status, PlatformAccountStatus::active);
  EXPECT_EQ(account->creator_url, "https://creator.douyin.com/creator-micro/content/upload");
  const fs::path folder = profiles / "accounts" / "douyin" / account->account_id;
  EXPECT_EQ(account->profile_dir, folder.string());
  // With no platform_user_id, the pending folder is renamed to accounts/douyin/<account_id>, so
  // the old path is gone and the cookie file is found in the new one.
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(read_text(folder / "Default" / "Cookies"), "secret");
  EXPECT_EQ(keys_of(rec::to_json(*account)).size(), 14u);

  // The same login again, and listings after it, make nothing more.
  EXPECT_FALSE(accounts.sync_from_browser_task(task));
  EXPECT_EQ(accounts.list_accounts().size(), 1u);
  EXPECT_EQ(accounts.list_accounts(Platform::douyin).size(), 1u);
  EXPECT_TRUE(accounts.list_accounts(Platform::channels).empty());
}

TEST_F(PlatformAccountsTest, OverlappingSyncsOfOneLoginMakeOneAccount) {
  const auto task = succeeded_login(Platform::xiaohongshu, {{"display_name", "小红"}});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Odd i syncs and even i lists, giving four of each running at once; the store must still
      // end with a single row.
      if (i % 2) accounts.sync_from_browser_task(task);
      else accounts.list_accounts();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(PlatformAccountsTest, UserIdMatchUpdatesTheAccountAndKeepsItsFolder) {
  const auto first = accounts.sync_from_browser_task(
      succeeded_login(Platform::douyin, {{"display_name", "旧名"}, {"platform_user_id", "u1"}, {"like_count", "1万"},
                                         {"avatar_url", "https://a/1.png"}}));
  ASSERT_TRUE(first);
  // The same platform_user_id "u1" matches the first account, so it is updated in place instead of
  // a new one being made.
  const auto second_task =
      succeeded_login(Platform::douyin, {{"display_name", "新名"}, {"platform_user_id", "u1"}, {"follower_count", 5}});
  const auto second = accounts.sync_from_browser_task(second_task);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->account_id, first->account_id);
  EXPECT_EQ(second->display_name, "新名");
  EXPECT_EQ(second->profile_dir, first->profile_dir);
  EXPECT_EQ(second->like_count, "1万");          // kept
  EXPECT_EQ(second->follower_count, std::nullopt);  // a number is dropped
  EXPECT_EQ(second->avatar_url, "https://a/1.png");
  // last_verified_at moves forward with the newer task, while created_at stays as it was first
  // written.
  EXPECT_GT(*second->last_verified_at, *first->last_verified_at);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_TRUE(fs::exists(second_task.metadata["profile_dir"].get<std::string>()));  // pending stays
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(PlatformAccountsTest, TaskNoNewerThanTheLastVerificationChangesNothing) {
  const auto account = accounts.sync_from_browser_task(
      succeeded_login(Platform::douyin, {{"display_name", "名"}, {"platform_user_id", "u1"}}));
  ASSERT_TRUE(account);
  // A task whose updated_at is equal to the last verification (shift 0) or 5 s before it is not
  // newer. The account comes back unchanged and keeps the name "名".
  for (double shift : {0.0, -5.0}) {
    const auto task = succeeded_login(Platform::douyin, {{"display_name", "别的"}, {"platform_user_id", "u1"}},
                                      account->last_verified_at->plus_seconds(shift));
    const auto unchanged = accounts.sync_from_browser_task(task);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->display_name, "名");
  }
  EXPECT_EQ(stored().at(0).display_name, "名");
}

TEST_F(PlatformAccountsTest, DouyinExpiryMarksOnlyAnAccountKnownById) {
  const auto account = accounts.sync_from_browser_task(succeeded_login(
      Platform::douyin, {{"display_name", "名"}, {"platform_user_id", "u1"}, {"following_count", "3"}}));
  ASSERT_TRUE(account);
  // The first two results carry only creator-centre page titles in place of a name; the third sets
  // auth_expired to a JSON boolean.
  const Json expired_results[] = {
      {{"display_name", "抖音创作者中心·创作者"}},
      {{"display_name", "欢迎来到抖音创作者中心"}},
      {{"display_name", "名"}, {"auth_expired", true}},
  };
  for (const auto& result : expired_results) {
    // Puts the active account back before each case, so each result has to mark it expired by
    // itself.
    store->upsert_platform_account(*account);  // active again
    const auto marked = accounts.sync_from_browser_task(open_result(*account, result));
    ASSERT_TRUE(marked) << result.dump();
    // Marking as expired keeps the stored name, counts and folder, and does not take them from the
    // result.
    EXPECT_EQ(marked->status, PlatformAccountStatus::expired);
    EXPECT_EQ(marked->display_name, "名");
    EXPECT_EQ(marked->following_count, "3");
    EXPECT_EQ(marked->profile_dir, account->profile_dir);
  }
  // Not expiry: a text "true", and a login without an account id writes nothing.
  store->upsert_platform_account(*account);
  // auth_expired as the string "true" is not the boolean, so the account stays active.
  EXPECT_EQ(accounts.sync_from_browser_task(open_result(*account, {{"display_name", "名"}, {"auth_expired", "true"}}))
                ->status,
            PlatformAccountStatus::active);
  // On douyin, a login whose name is a creator-centre title makes no account even with a user id,
  // and the store still holds one row.
  EXPECT_FALSE(accounts.sync_from_browser_task(
      succeeded_login(Platform::douyin, {{"display_name", "抖音创作者中心"}, {"platform_user_id", "u1"}})));
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(PlatformAccountsTest, NamesAndPlatformsOfResults) {
  struct Case {
    Platform platform;
    Json result;
    std::optional<std::string> name;  // none: no account
  } cases[] = {
      {Platform::kuaishou, {{"display_name", "抖音创作者中心"}}, std::nullopt},
      {Platform::kuaishou, {{"display_name", "抖音创作者中心"}, {"platform_user_id", "k1"}}, "抖音创作者中心"},
      {Platform::channels, {{"display_name", " 登录 "}}, std::nullopt},
      {Platform::channels, {{"display_name", ""}, {"platform_user_id", "c1"}}, "视频号账号"},
      {Platform::douyin, {{"display_name", 42}}, "42"},
      {Platform::douyin, {{"display_name", "名"}, {"platform", "Douyin"}}, std::nullopt},
      // Another platform's result: the pending folder lies under the other platform's root.
      {Platform::douyin, {{"display_name", "名"}, {"platform", "kuaishou"}}, std::nullopt},
      {Platform::douyin, {{"display_name", "名"}, {"platform", "kuaishou"}, {"platform_user_id", "k9"}}, "名"},
      {Platform::douyin, Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto account = accounts.sync_from_browser_task(succeeded_login(c.platform, c.result));
    // Compares only the display name, or its absence, so each case states just whether an account
    // comes out and under what name.
    EXPECT_EQ(account ? std::optional(account->display_name) : std::nullopt, c.name) << c.result.dump();
  }
}

TEST_F(PlatformAccountsTest, OnlySucceededLoginAndOpenTasksCount) {
  auto task = succeeded_login(Platform::douyin, {{"display_name", "名"}, {"platform_user_id", "u1"}});
  // Each copy changes one thing from a succeeded login: a failed status, a publish task type, or
  // no result. Each is ignored, and since the original is never synced, the store stays empty.
  auto other = task;
  other.status = BrowserTaskStatus::failed;
  EXPECT_FALSE(accounts.sync_from_browser_task(other));
  other = task;
  other.task_type = BrowserTaskType::douyin_publish;
  EXPECT_FALSE(accounts.sync_from_browser_task(other));
  other = task;
  other.result.reset();
  EXPECT_FALSE(accounts.sync_from_browser_task(other));
  EXPECT_TRUE(stored().empty());
}

TEST_F(PlatformAccountsTest, PendingFolderOutsideTheRootIsNeverMoved) {
  const fs::path outside = tmp / "elsewhere";
  fs::create_directories(outside);
  // One folder lies outside the profiles root, and the other uses ".." to step from douyin's
  // folder into kuaishou's. Neither may be moved into a douyin account.
  for (const std::string& profile_dir :
       {outside.string(), (profiles / "accounts" / "douyin" / ".." / "kuaishou" / "pending_x").string()}) {
    fs::create_directories(profile_dir);
    BrowserTaskRecord task;
    task.task_id = "browser-x";
    task.task_type = BrowserTaskType::platform_account_login;
    task.status = BrowserTaskStatus::succeeded;
    task.metadata = Json{{"platform", "douyin"}, {"profile_dir", profile_dir}};
    task.result = Json{{"display_name", "名"}};
    task.updated_at = DateTime::now_utc();
    // Without a user id, such a login makes no account.
    EXPECT_FALSE(accounts.sync_from_browser_task(task));
    // A different user id for each path keeps the two accounts from matching each other.
    task.result = Json{{"display_name", "名"}, {"platform_user_id", "u-" + profile_dir}};
    const auto account = accounts.sync_from_browser_task(task);
    ASSERT_TRUE(account);
    // With a user id the account is still made, but its folder is a new, empty 0700 one; the
    // outside folder is left where it was.
    EXPECT_TRUE(fs::exists(profile_dir));
    EXPECT_TRUE(fs::is_empty(account->profile_dir));
    EXPECT_EQ(mode_of(account->profile_dir), 0700u);
  }
}

TEST_F(PlatformAccountsTest, DeletedAccountWithUserIdComesBackAtTheNextListing) {
  accounts.sync_from_browser_task(succeeded_login(Platform::douyin, {{"display_name", "名"}, {"platform_user_id", "u1"}}));
  accounts.sync_from_browser_task(succeeded_login(Platform::douyin, {{"display_name", "无号"}}));
  ASSERT_EQ(stored().size(), 2u);
  for (const auto& account : stored()) {
    // Deleting an account leaves its profile folder on disk.
    EXPECT_TRUE(accounts.delete_account(account.account_id));
    EXPECT_TRUE(fs::exists(account.profile_dir));
  }
  // The listing replays succeeded login tasks. Only the one with a user id comes back, in a new
  // empty folder; the other stays deleted.
  const auto listed = accounts.list_accounts();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].platform_user_id, "u1");
  EXPECT_TRUE(fs::is_empty(listed[0].profile_dir));
  EXPECT_THROW(accounts.delete_account("account_missing"), PlatformAccountNotFoundError);
  EXPECT_THROW(accounts.create_open_task("account_missing"), PlatformAccountNotFoundError);
}

// The JSON listing keeps what it read until the task or account rows change; every kind of
// change shows, and the replay still runs on each listing.
TEST_F(PlatformAccountsTest, ListJsonIsTheRecordListAfterEveryKindOfChange) {
  // Compares the cached JSON with a fresh serialisation of the store's rows for no filter, douyin
  // and kuaishou.
  const auto same_as_records = [&](const char* after) {
    for (auto platform : {std::optional<Platform>(), std::optional(Platform::douyin), std::optional(Platform::kuaishou)}) {
      const std::string json = accounts.list_accounts_json(platform);
      EXPECT_EQ(json, dump_compact(rec::to_json_list(store->list_platform_accounts(platform)))) << after;
    }
  };
  same_as_records("nothing yet");
  // These logins are finished but not synced, so only the listing's replay turns them into
  // accounts.
  succeeded_login(Platform::douyin, {{"display_name", "甲"}, {"platform_user_id", "u1"}});
  succeeded_login(Platform::kuaishou, {{"display_name", "乙"}});
  same_as_records("two logins");
  ASSERT_EQ(stored().size(), 2u);

  for (const auto& account : stored()) accounts.delete_account(account.account_id);
  same_as_records("both deleted");
  ASSERT_EQ(stored().size(), 1u);  // the login with a user id comes back

  // This raw SQL on a separate connection changes rows without going through the service, so only
  // a check of the rows themselves can show it.
  store->connect()->execute("UPDATE platform_accounts SET display_name = '改名'");
  same_as_records("renamed by another connection");
  EXPECT_NE(accounts.list_accounts_json().find("改名"), std::string::npos);

  // A login finished by another connection is replayed by the next listing.
  const auto session = accounts.create_login_session({Platform::douyin});
  same_as_records("a login queued");
  // The result is written straight into the task row; the next listing replays it and adds the
  // account for u3.
  store->connect()->execute(
      "UPDATE browser_tasks SET status = 'succeeded', result_json = ? WHERE task_id = ?",
      {R"({"display_name": "丙", "platform_user_id": "u3"})", session.task_id});
  same_as_records("a login finished by another connection");
  EXPECT_EQ(stored().size(), 2u);

  // A separate Store instance deletes a row. Both remaining rows have user ids, so the deleted one
  // is replayed back and the count stays at 2.
  Store(settings->database_path).delete_platform_account(stored().at(0).account_id);
  same_as_records("one deleted by another store");
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(PlatformAccountsTest, OpenTaskOfADeletedAccountMovesItsFolder) {
  const auto account =
      accounts.sync_from_browser_task(succeeded_login(Platform::douyin, {{"display_name", "名"}}));
  ASSERT_TRUE(account);
  // The open task's metadata carries the account id, platform, folder and creator URL, in that key
  // order.
  const auto open = accounts.create_open_task(account->account_id);
  EXPECT_EQ(open.task_type, BrowserTaskType::platform_account_open);
  EXPECT_EQ(keys_of(open.metadata), (std::vector<std::string>{"account_id", "platform", "profile_dir", "creator_url"}));
  accounts.delete_account(account->account_id);
  // The account had no user id and was deleted, so the finished open task makes a new account and
  // moves the old folder into it.
  const auto revived = accounts.sync_from_browser_task(finish(open, {{"display_name", "名"}}, DateTime::now_utc()));
  ASSERT_TRUE(revived);
  EXPECT_NE(revived->account_id, account->account_id);
  EXPECT_FALSE(fs::exists(account->profile_dir));
  EXPECT_TRUE(fs::is_directory(revived->profile_dir));
}

TEST(ProfileFolders, CopyKeepsTheTreeWithPrivateFolders) {
  TempDir tmp;
  const fs::path from = tmp / "from";
  write_text(from / "Default" / "Cookies", "c");
  write_text(from / "Local State", "s");
  fs::create_symlink("Default/Cookies", from / "link");
  fs::permissions(from / "Default", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);
  copy_profile_tree(from, tmp / "to");
  EXPECT_EQ(read_text(tmp / "to" / "Default" / "Cookies"), "c");
  EXPECT_EQ(read_text(tmp / "to" / "Local State"), "s");
  // The symlink is copied as a link with its relative target unchanged, not as the file it points
  // to.
  EXPECT_EQ(fs::read_symlink(tmp / "to" / "link"), "Default/Cookies");
  EXPECT_EQ(mode_of(tmp / "to"), 0700u);
  EXPECT_EQ(mode_of(tmp / "to" / "Default"), 0700u);
  // create_private_profile_dirs throws std::invalid_argument for this root and runtime/other
  // target.
  EXPECT_THROW(create_private_profile_dirs(tmp.path(), tmp / "runtime" / "other"), std::invalid_argument);
}

}  // namespace

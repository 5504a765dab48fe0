// The platform account routes through the application's route table over a temporary root.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/browser/platform_accounts.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// Drives the platform-account routes end to end on an App built over a temporary folder. Most
// requests go through the support helper call, but a filtered listing needs a query string, so
// that test builds an http::Request and passes it through an http::Server wrapped around the app's
// router and CORS settings. The fixture's logged_in helper opens a login session and then marks
// that session's browser task succeeded directly in the store, carrying the given result. The
// tests then see the account that the listing route builds from the result, without any worker
// process running.
class PlatformAccountRoutesTest : public ::testing::Test {
 protected:
  // A login session whose task the worker reported succeeded with `result`.
  std::string logged_in(const std::string& platform, const Json& result) {
    // The session route answers 201 with a task_id; the helper returns that task id, not an
    // account id.
    const auto session = call(*app, "POST", "/api/platform-accounts/login-sessions", Json{{"platform", platform}}.dump());
    EXPECT_EQ(session.status, 201);
    const std::string task_id = session.body["task_id"].get<std::string>();
    // Writing status and result through the store skips the worker, yet the next listing still
    // shows an account for this login, as the first test's count of two proves.
    app->state.store.get()->update_browser_task(task_id, {.status = BrowserTaskStatus::succeeded, .result = result});
    return task_id;
  }

  // Declared before app, so it is built first and destroyed last; the settings passed to
  // create_app point inside its path.
  TempDir tmp;
  std::unique_ptr<App> app = create_app(*settings_in(tmp.path()));
};

TEST_F(PlatformAccountRoutesTest, ListingAppliesSucceededLoginsAndFiltersByPlatform) {
  EXPECT_EQ(call(*app, "GET", "/api/platform-accounts").text, "[]");
  // This login carries no platform_user_id, and it still becomes a listed account.
  logged_in("douyin", {{"display_name", "抖音号"}});
  logged_in("kuaishou", {{"display_name", "快手号"}, {"platform_user_id", "k1"}});

  const auto all = call(*app, "GET", "/api/platform-accounts");
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(all.body.size(), 2u);
  // Index 0 is the kuaishou login, made second, so the listing is ordered newest first.
  EXPECT_EQ(all.body[0]["display_name"], "快手号");  // newest created first
  // keys_of keeps order, so the field order of each account object is checked as well as its
  // contents.
  EXPECT_EQ(keys_of(all.body[0]),
            (std::vector<std::string>{"account_id", "platform", "display_name", "avatar_url", "platform_user_id",
                                      "following_count", "follower_count", "like_count", "profile_dir",
                                      "creator_url", "status", "last_verified_at", "created_at", "updated_at"}));
  EXPECT_EQ(all.body[0]["created_at"].get<std::string>().back(), 'Z');

  // call cannot attach a query, so the request is built by hand and answered by a server that uses
  // the app's own router.
  http::Request rq("GET", "/api/platform-accounts");
  rq.set_query({{"platform", "douyin"}});
  rq.set_headers({{"Host", "127.0.0.1:8001"}});
  http::Server server(app->router, app->cors, {});
  const auto douyin = parse_json(handle_request(server, rq).body);
  ASSERT_EQ(douyin.size(), 1u);
  EXPECT_EQ(douyin[0]["display_name"], "抖音号");

  // The filter is case-sensitive: an unknown casing answers 422, not an empty list.
  rq.set_query({{"platform", "Douyin"}});
  EXPECT_EQ(handle_request(server, rq).status, 422);
}

TEST_F(PlatformAccountRoutesTest, LoginSessionAnswers201OrRefusesBadBodies) {
  const auto session = call(*app, "POST", "/api/platform-accounts/login-sessions", R"({"platform": "kuaishou"})");
  ASSERT_EQ(session.status, 201);
  EXPECT_EQ(keys_of(session.body),
            (std::vector<std::string>{"task_id", "platform", "status", "creator_url", "profile_dir", "created_at"}));
  EXPECT_EQ(session.body["status"], "queued");
  EXPECT_EQ(session.body["creator_url"], "https://cp.kuaishou.com/article/publish/video");
  const std::string profile_dir = session.body["profile_dir"].get<std::string>();
  // The pending folder is named pending_ plus the task id and already exists on disk before any
  // worker runs.
  EXPECT_EQ(fs::path(profile_dir).filename().string(), "pending_" + session.body["task_id"].get<std::string>());
  EXPECT_TRUE(fs::is_directory(profile_dir));

  // Four refused bodies: no body, an array, an object without platform, and an unknown platform.
  for (const std::optional<std::string>& body :
       {std::optional<std::string>(), std::optional<std::string>("[]"), std::optional<std::string>("{}"),
        std::optional<std::string>(R"({"platform": "tiktok"})")}) {
    EXPECT_EQ(call(*app, "POST", "/api/platform-accounts/login-sessions", body).status, 422) << body.value_or("none");
  }
}

TEST_F(PlatformAccountRoutesTest, OpenAndDeleteAnswerForKnownAndUnknownAccounts) {
  // Both the open route and the delete route give the same 404 detail for an id that is not
  // stored.
  for (const auto& [method, path] : {std::pair{"POST", "/api/platform-accounts/account_x/open"},
                                     std::pair{"DELETE", "/api/platform-accounts/account_x"}}) {
    const auto answer = call(*app, method, path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, (Json{{"detail", "Platform account not found"}}));
  }

  logged_in("douyin", {{"display_name", "抖音号"}});
  // at(0) throws if the login did not produce an account, which fails the test instead of reading
  // a null.
  const auto account = call(*app, "GET", "/api/platform-accounts").body.at(0);
  const std::string id = account["account_id"].get<std::string>();
  const auto open = call(*app, "POST", "/api/platform-accounts/" + id + "/open");
  ASSERT_EQ(open.status, 201);
  EXPECT_EQ(open.body["task_type"], "platform_account_open");
  // Opening queues a browser task whose metadata reuses the account's stored profile folder.
  EXPECT_EQ(open.body["metadata"]["profile_dir"], account["profile_dir"]);

  const auto deleted = call(*app, "DELETE", "/api/platform-accounts/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.text, "");
  // Deleting drops only the record and answers 204 with an empty body; the profile folder stays on
  // disk.
  EXPECT_TRUE(fs::is_directory(account["profile_dir"].get<std::string>()));
  EXPECT_EQ(call(*app, "GET", "/api/platform-accounts").text, "[]");
}

}  // namespace

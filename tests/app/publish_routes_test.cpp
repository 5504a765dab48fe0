// The publish routes through the application's route table over a temporary root: finished
// videos of stored jobs (a real FFmpeg-made final video each), plans, and the Douyin tasks whose
// cover comes from the real preview-frame extractor.
#include <gtest/gtest.h>

#include <thread>

#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/browser/publish.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/http/message.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// Builds an App over a temporary folder, with FFmpeg set from ffmpeg_program. It adds three
// succeeded jobs, each holding a copy of one generated video, and two platform accounts, then
// drives the publish routes. Each job's stamps are shifted by its index in seconds, so job-2 is
// the newest, and only job-0 gets a preview_frame.jpg, which later becomes a publish task's cover.
// get sends a request that carries a query through an http::Server, while call from the support
// code handles requests with bodies. create_plan posts a plan for job-0's video with a padded
// title and a blank hashtag. The last test runs a real listening server and an external worker
// program against the same app.
class PublishRoutesTest : public ::testing::Test {
 protected:
  // The constructor body runs after the member initializers, so app, settings and store are ready
  // by then.
  PublishRoutesTest() {
    make_video(tmp / "final.mp4", 4.0);  // long enough for the still the extractor takes
    for (int i = 0; i < 3; ++i) add_job("job-" + std::to_string(i), i);
    PlatformAccountRecord account;
    account.account_id = "account_dy";
    account.platform = Platform::douyin;
    account.display_name = "抖音号";
    account.profile_dir = (tmp / "profile").string();
    account.creator_url = "https://creator.douyin.com/creator-micro/content/upload";
    // One timestamp serves both stamps and both accounts.
    account.created_at = account.updated_at = DateTime::now_utc();
    store->upsert_platform_account(account);
    // The same record is reused with only the id and platform changed, so the kuaishou account
    // shares its profile_dir and display name with the douyin one.
    account.account_id = "account_ks";
    account.platform = Platform::kuaishou;
    store->upsert_platform_account(account);
  }

  void add_job(const std::string& job_id, int seconds) {
    JobRecord job;
    job.job_id = job_id;
    job.status = JobStatus::succeeded;
    job.request = Json{{"script_text", "脚本 " + job_id}};
    // Jobs and their artifacts live under the settings' jobs and outputs folders, where the
    // publish routes look for them.
    job.job_dir = (settings->jobs_dir / job_id).string();
    job.artifact_dir = (settings->outputs_dir / job_id).string();
    job.created_at = job.updated_at = DateTime::now_utc().plus_seconds(seconds);
    fs::create_directories(job.artifact_dir);
    // The file name is the part after :: in source ids such as job-0::final_subtitled_video.mp4.
    fs::copy_file(tmp / "final.mp4", fs::path(job.artifact_dir) / FINAL_VIDEO_ARTIFACT_NAME);
    write_text(fs::path(job.artifact_dir) / "final_manifest.json", R"({"media": {"duration_seconds": 1.0}})");
    // The job's still, taken by FFmpeg beforehand: the publish task's cover.
    if (job_id == "job-0")
      make_media({"-i", (tmp / "final.mp4").string(), "-frames:v", "1", (fs::path(job.artifact_dir) / "preview_frame.jpg").string()});
    store->upsert_job(job);
  }

  // A request with a query, as the server hands it to the route table.
  Answer get(const std::string& path, std::string query) {
    // parse_query decodes the raw string, so %20 arrives as a space and offsets arrive as text for
    // the route to validate.
    http::Request rq("GET", path);
    rq.set_query(http::parse_query(query));
    rq.set_headers({{"Host", "127.0.0.1:8001"}});
    http::Server server(app->router, app->cors, {});
    const auto r = handle_request(server, rq);
    // The Answer holds the status, the raw body text, and that body parsed as JSON.
    return Answer{r.status, r.body, parse_json(r.body)};
  }

  std::string create_plan(const std::vector<std::string>& accounts) {
    // The spaces around the title and the blank hashtag are there to show, in DouyinTasksOfAPlan,
    // that the publish task trims the title and drops blank hashtags.
    const auto answer = call(*app, "POST", "/api/publish/plans",
                             Json{{"source_video_id", "job-0::final_subtitled_video.mp4"},
                                  {"title", " 标题 "},
                                  {"hashtags", {"#a", " "}},
                                  {"account_ids", accounts}}
                                 .dump());
    EXPECT_EQ(answer.status, 201) << answer.text;
    // value yields an empty id instead of throwing when the create failed, and the EXPECT above
    // reports that failure.
    return answer.body.value("plan_id", "");
  }

  TempDir tmp;
  // Declared before settings and store, which both read from it; members are built in declaration
  // order.
  std::unique_ptr<App> app = create_app(*settings_in(tmp.path(), {{"TAVIREL_FFMPEG_EXE", ffmpeg_program().string()}}));
  std::shared_ptr<const Settings> settings = app->state.settings.get();
  std::shared_ptr<Store> store = app->state.store.get();
};

TEST_F(PublishRoutesTest, VideosArePagedWithinTheLimits) {
  const auto page = get("/api/publish/videos", "limit=2");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(keys_of(page.body), (std::vector<std::string>{"items", "limit", "offset", "next_offset", "has_more"}));
  ASSERT_EQ(page.body["items"].size(), 2u);
  // The listing is newest first, so job-2 leads. next_offset is 0 + 2 items, and has_more is true
  // because a third job remains.
  EXPECT_EQ(page.body["items"][0]["job_id"], "job-2");
  EXPECT_EQ(page.body["next_offset"], 2);
  EXPECT_EQ(page.body["has_more"], true);

  // 50 is accepted and 51 is refused below, so limit runs from 1 to 50.
  EXPECT_EQ(get("/api/publish/videos", "limit=50").status, 200);
  // An offset at the largest 64-bit value gives an empty last page with a null next_offset, not an
  // error.
  const auto past = get("/api/publish/videos", "offset=9223372036854775807&limit=50");
  EXPECT_EQ(past.body["items"], Json::array());
  EXPECT_EQ(past.body["next_offset"], nullptr);
  EXPECT_EQ(past.body["has_more"], false);
  // A query made only of spaces counts as no filter, so all three jobs come back.
  EXPECT_EQ(get("/api/publish/videos", "query=%20%20").body["items"].size(), 3u);
  // The query match ignores case: JOB-1 finds job-1.
  EXPECT_EQ(get("/api/publish/videos", "query=JOB-1").body["items"].size(), 1u);
  // The refused cases are a limit above 50, a zero limit, a negative offset, and a limit that is
  // not a number.
  for (const char* bad : {"limit=51", "limit=0", "offset=-1", "limit=x"})
    EXPECT_EQ(get("/api/publish/videos", bad).status, 422) << bad;
}

TEST_F(PublishRoutesTest, PlansAreCreatedListedAndDeleted) {
  const auto created = call(*app, "POST", "/api/publish/plans",
                            R"({"source_video_id": "job-0::final_subtitled_video.mp4", "account_ids": ["account_dy"]})");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.body["status"], "pending");
  // With no copy fields sent, the plan gets an empty title, an empty description and no hashtags
  // under copy, with no copywriting key at all.
  EXPECT_EQ(created.body["copy"], (Json{{"title", ""}, {"description", ""}, {"hashtags", Json::array()}}));
  EXPECT_FALSE(created.body.contains("copywriting"));
  const std::string id = created.body["plan_id"];

  const auto listed = get("/api/publish/plans", "status=published");
  EXPECT_EQ(listed.body["items"], Json::array());
  // The stats count every plan whatever the status filter: the published filter shows no items
  // while pending still counts 1.
  EXPECT_EQ(listed.body["stats"], (Json{{"pending", 1}, {"publishing", 0}, {"published", 0}, {"failed", 0}}));
  EXPECT_EQ(get("/api/publish/plans", "").body["items"][0]["copy"]["title"], "");
  EXPECT_EQ(get("/api/publish/plans", "status=done").status, 422);

  const auto deleted = call(*app, "DELETE", "/api/publish/plans/" + id);
  EXPECT_EQ(deleted.status, 200);
  // Deleting answers 200 with the id, compared as exact text, so key order and spacing are fixed
  // too.
  EXPECT_EQ(deleted.text, R"({"deleted_plan":")" + id + "\"}");
  const auto again = call(*app, "DELETE", "/api/publish/plans/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, (Json{{"detail", "Publish plan not found"}}));
}

TEST_F(PublishRoutesTest, RefusedPlansStoreNothing) {
  // This is 60 seconds before now, so the schedule case below is refused as not in the future.
  const auto future = DateTime::now_utc().plus_seconds(-60).to_api();
  struct Case {
    std::string body;
    int status;
    // Only present for cases whose exact 404 or 422 detail is checked; the others check the status
    // alone.
    std::optional<std::string> detail;
  } cases[] = {
      {R"({"source_video_id": "job-0::final_subtitled_video.mp4", "account_ids": ["account_dy", "nope"]})", 404,
       "Publish account not found"},
      {R"({"source_video_id": "job-9::final_subtitled_video.mp4", "account_ids": ["account_dy"]})", 404,
       "Publish source video not found"},
      {R"({"source_video_id": "job-0::final_subtitled_video.mp4", "account_ids": ["account_dy"],
           "schedule_mode": "schedule", "scheduled_at": ")" + future + "\"}",
       422, "scheduled_at must be in the future"},
      {R"({"source_video_id": "job-0::final_subtitled_video.mp4", "account_ids": ["account_dy"],
           "schedule_mode": "schedule"})", 422, std::nullopt},
      {R"({"source_video_id": "job-0::final_subtitled_video.mp4", "account_ids": []})", 422, std::nullopt},
      {R"([1])", 422, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = call(*app, "POST", "/api/publish/plans", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    if (c.detail) {
      EXPECT_EQ(answer.body, (Json{{"detail", *c.detail}})) << c.body;
    }
  }
  // None of the cases left a plan behind, including the one that named one valid account next to
  // an unknown one.
  EXPECT_TRUE(store->list_publish_plans().empty());
}

TEST_F(PublishRoutesTest, DouyinTasksOfAPlan) {
  const std::string no_douyin = create_plan({"account_ks"});
  for (const char* action : {"upload-video", "publish"}) {
    // A plan whose only account is on kuaishou cannot start either douyin task, while an unknown
    // plan id answers 404 first.
    const auto refused = call(*app, "POST", "/api/publish/plans/" + no_douyin + "/douyin/" + action);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, (Json{{"detail", "publish plan has no Douyin account"}}));
    const auto unknown = call(*app, "POST", "/api/publish/plans/publish_x/douyin/" + std::string(action));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, (Json{{"detail", "Publish plan not found"}}));
  }

  const std::string id = create_plan({"account_ks", "account_dy"});
  const auto upload = call(*app, "POST", "/api/publish/plans/" + id + "/douyin/upload-video");
  ASSERT_EQ(upload.status, 201);
  EXPECT_EQ(upload.body["task_type"], "douyin_publish_upload");
  // The task answer has twelve keys; only the count is checked here.
  EXPECT_EQ(keys_of(upload.body).size(), 12u);
  // Queuing an upload leaves the plan pending, while queuing a publish (checked below) moves it to
  // publishing.
  EXPECT_EQ(get("/api/publish/plans", "").body["items"][0]["status"], "pending");

  const auto publish = call(*app, "POST", "/api/publish/plans/" + id + "/douyin/publish");
  ASSERT_EQ(publish.status, 201) << publish.text;
  const Json& metadata = publish.body["metadata"];
  EXPECT_EQ(metadata["account_id"], "account_dy");
  // The publish metadata carries the trimmed title and only the non-blank hashtag, taken from the
  // mixed account list's douyin entry.
  EXPECT_EQ(metadata["title"], "标题");
  EXPECT_EQ(metadata["hashtags"], Json{"#a"});
  // The cover is job-0's preview_frame.jpg, and it must be a non-empty file.
  EXPECT_EQ(fs::path(metadata["cover_path"].get<std::string>()).filename(), "preview_frame.jpg");
  EXPECT_GT(fs::file_size(metadata["cover_path"].get<std::string>()), 0u);
  EXPECT_EQ(get("/api/publish/plans", "status=publishing").body["items"].size(), 1u);
}

// A running server and the stand-in worker: an account logged in and opened, a plan's video
// uploaded and published, the plan following the worker's outcome.
TEST_F(PublishRoutesTest, StandInWorkerLogsInUploadsAndPublishes) {
  // Port 0 leaves the choice of port to the system; bind happens before the thread starts so that
  // port() is known when the URL is built.
  http::Server server(app->router, app->cors, {"127.0.0.1", 0, 8});
  ASSERT_TRUE(server.bind());
  std::thread serving([&] { server.run(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  // Runs the worker program against the live server with a 60-second limit and expects exit code
  // 0. Each run handles the task the preceding call queued.
  auto worker = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{TAVIREL_BROWSER_WORKER_STANDIN_EXE, "--server", url, "--progress", "waiting_for_user"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    const auto result = run_process(argv, options);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    return result;
  };
  // follower_count is sent as text and comes back as the same text in the listing.
  const std::string account_json = R"({"display_name":"创作者小明","platform_user_id":"dy-42","follower_count":"1.2万"})";

  const auto session = call(*app, "POST", "/api/platform-accounts/login-sessions", R"({"platform":"douyin"})");
  ASSERT_EQ(session.status, 201);
  worker({"--account", account_json});
  const auto accounts = call(*app, "GET", "/api/platform-accounts").body;
  Json account;
  // The fixture's two accounts are listed too, so the logged-in one is picked out by its
  // platform_user_id.
  for (const auto& a : accounts)
    if (a["platform_user_id"] == "dy-42") account = a;
  ASSERT_TRUE(account.is_object()) << accounts.dump();
  EXPECT_EQ(account["display_name"], "创作者小明");
  EXPECT_EQ(account["follower_count"], "1.2万");
  // The account's own folder holds a Cookies file, and the session's pending_ folder no longer
  // exists.
  EXPECT_TRUE(fs::exists(fs::path(account["profile_dir"].get<std::string>()) / "Cookies"));
  EXPECT_FALSE(fs::exists(session.body["profile_dir"].get<std::string>()));
  const std::string account_id = account["account_id"];

  const auto open = call(*app, "POST", "/api/platform-accounts/" + account_id + "/open");
  ASSERT_EQ(open.status, 201);
  worker({"--account", account_json});
  EXPECT_EQ(call(*app, "GET", "/api/browser-tasks/" + open.body["task_id"].get<std::string>()).body["status"],
            "succeeded");

  const std::string plan_id = create_plan({account_id});
  // Returns status:error-json for this plan, or none if the plan is missing from the listing.
  auto plan_status = [&] {
    const Json plans = get("/api/publish/plans", "").body;
    for (const auto& p : plans["items"])
      if (p["plan_id"] == plan_id) return p["status"].get<std::string>() + ":" + p["error"].dump();
    return std::string("none");
  };
  ASSERT_EQ(call(*app, "POST", "/api/publish/plans/" + plan_id + "/douyin/upload-video").status, 201);
  worker({});
  // A finished upload leaves the plan pending; only a publish task changes the plan's status.
  EXPECT_EQ(plan_status(), "pending:null");
  ASSERT_EQ(call(*app, "POST", "/api/publish/plans/" + plan_id + "/douyin/publish").status, 201);
  EXPECT_EQ(plan_status(), "publishing:null");
  worker({});
  EXPECT_EQ(plan_status(), "published:null");

  // A plan that is already published can be published again, and this time the worker is told to
  // report failure with a message.
  ASSERT_EQ(call(*app, "POST", "/api/publish/plans/" + plan_id + "/douyin/publish").status, 201);
  worker({"--outcome", "douyin_publish=failed", "--error", "发布页面加载失败"});
  // The plan takes the worker's failure, and its error field holds the message the worker sent.
  EXPECT_EQ(plan_status(), "failed:\"发布页面加载失败\"");

  // run blocks until stop is called, so stop must come before join or the test would hang.
  server.stop();
  serving.join();
}

}  // namespace

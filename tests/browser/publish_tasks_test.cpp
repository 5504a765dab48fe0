// The Douyin upload and publish tasks of a plan, and the plan following its publish task.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "publish_fixture.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// Job id and final artifact name joined by "::", as the plans refer to it.
constexpr const char* VIDEO_ID = "job-1::final_subtitled_video.mp4";

class PublishTasksTest : public PublishFixture {
 protected:
  // The job is kept for its artifact folder; the accounts are added as one Kuaishou account
  // followed by two Douyin accounts.
  PublishTasksTest() {
    job = add_job("job-1", JobStatus::succeeded, true, std::nullopt, Json{{"script_text", "视频脚本"}});
    add_account("account_ks", Platform::kuaishou);
    add_account("account_a", Platform::douyin);
    add_account("account_b", Platform::douyin);
  }

  std::string plan_for(std::vector<std::string> accounts) {
    auto request = plan_request(VIDEO_ID, std::move(accounts));
    return publish->create_plan(request).plan_id;
  }

  PublishPlanRecord plan(const std::string& id) { return publish->get_plan(id); }

  // A publish task of the plan as the update route hands it over.
  BrowserTaskRecord finished(const std::string& plan_id, BrowserTaskStatus status,
                             std::optional<std::string> error = std::nullopt,
                             BrowserTaskType type = BrowserTaskType::douyin_publish) {
    BrowserTaskRecord task;
    task.task_id = "browser-test";
    task.task_type = type;
    task.status = status;
    task.source_text = "https://creator.example";
    task.metadata = Json{{"platform", "douyin"}, {"plan_id", plan_id}};
    task.error = std::move(error);
    return task;
  }

  // Counts every stored browser task, so refused calls can be shown to create none.
  std::size_t task_count() { return tasks->list_tasks().size(); }

  JobRecord job;
};

TEST_F(PublishTasksTest, UploadTaskCarriesTheVideoAndLeavesThePlan) {
  const std::string id = plan_for({"account_ks", "account_a", "account_b"});
  const auto task = publish->create_douyin_upload_task(id);
  EXPECT_EQ(task.task_type, BrowserTaskType::douyin_publish_upload);
  EXPECT_EQ(task.status, BrowserTaskStatus::queued);
  EXPECT_TRUE(task.visible);
  // The Kuaishou account is passed over and the first Douyin account, account_a, supplies the
  // creator URL.
  EXPECT_EQ(task.source_text, "https://creator.example/account_a");
  EXPECT_EQ(task.metadata, (Json{{"platform", "douyin"},
                                 {"plan_id", id},
                                 {"account_id", "account_a"},
                                 {"profile_dir", (tmp.path() / "profiles" / "account_a").string()},
                                 {"creator_url", "https://creator.example/account_a"},
                                 {"source_video_id", VIDEO_ID},
                                 {"video_path", (fs::path(job.artifact_dir) / FINAL_VIDEO_ARTIFACT_NAME).string()}}));
  // Exactly seven metadata keys: an upload task carries no cover or copy.
  EXPECT_EQ(keys_of(task.metadata).size(), 7u);
  // A second upload for the same plan adds another task instead of reusing the first.
  publish->create_douyin_upload_task(id);
  EXPECT_EQ(task_count(), 2u);
  // Upload tasks leave the plan's status alone.
  EXPECT_EQ(plan(id).status, PublishPlanStatus::pending);
}

TEST_F(PublishTasksTest, PublishTaskCarriesCoverAndCopyAndMovesThePlan) {
  const std::string id = plan_for({"account_a"});
  const auto task = publish->create_douyin_publish_task(id);
  EXPECT_EQ(task.task_type, BrowserTaskType::douyin_publish);
  // A publish task adds cover path, title, description and hashtags to the upload keys, in this
  // order.
  EXPECT_EQ(keys_of(task.metadata),
            (std::vector<std::string>{"platform", "plan_id", "account_id", "profile_dir", "creator_url",
                                      "source_video_id", "video_path", "cover_path", "title", "description",
                                      "hashtags"}));
  // The cover is expected as preview_frame.jpg in the job's artifact folder.
  EXPECT_EQ(task.metadata["cover_path"], (fs::path(job.artifact_dir) / "preview_frame.jpg").string());
  EXPECT_EQ(task.metadata["title"], "标题");
  EXPECT_EQ(task.metadata["hashtags"], (Json{"#一", "#二"}));
  EXPECT_EQ(plan(id).status, PublishPlanStatus::publishing);

  // Publishing a published plan again makes a new task and clears the outcome.
  publish->sync_from_browser_task(finished(id, BrowserTaskStatus::failed, "网络错误"));
  publish->create_douyin_publish_task(id);
  EXPECT_EQ(plan(id).status, PublishPlanStatus::publishing);
  // Creating a new publish task sets the plan back to publishing and clears the stored error.
  EXPECT_EQ(plan(id).error, std::nullopt);
  EXPECT_EQ(task_count(), 2u);
}

TEST_F(PublishTasksTest, PlanWithoutHashtagsPublishesAnEmptyList) {
  auto request = plan_request(VIDEO_ID, {"account_a"});
  request.hashtags.clear();
  const auto id = publish->create_plan(request).plan_id;
  // An empty hashtag list is sent as an empty JSON array, not null.
  EXPECT_EQ(publish->create_douyin_publish_task(id).metadata["hashtags"], Json::array());
}

TEST_F(PublishTasksTest, RefusedTaskCreatesNothingAndLeavesThePlan) {
  const std::string no_douyin = plan_for({"account_ks"});
  const std::string first_deleted = plan_for({"account_a", "account_b"});
  // account_a is gone from the store; the plan still lists account_b, which is not used in its
  // place.
  store->delete_platform_account("account_a");
  for (const auto& id : {no_douyin, first_deleted}) {
    try {
      publish->create_douyin_publish_task(id);
      ADD_FAILURE();
    } catch (const PublishPlatformAccountMissingError& e) {
      EXPECT_STREQ(e.what(), "publish plan has no Douyin account");
    }
    // Upload tasks are refused the same way.
    EXPECT_THROW(publish->create_douyin_upload_task(id), PublishPlatformAccountMissingError);
  }
  EXPECT_THROW(publish->create_douyin_publish_task("publish_missing"), PublishPlanNotFoundError);

  // The account is checked before the video: with both gone the account is named.
  const std::string video_gone = plan_for({"account_b"});
  // The final video is removed, while account_b still exists.
  fs::remove(fs::path(job.artifact_dir) / FINAL_VIDEO_ARTIFACT_NAME);
  EXPECT_THROW(publish->create_douyin_upload_task(video_gone), PublishSourceVideoNotFoundError);
  EXPECT_THROW(publish->create_douyin_publish_task(video_gone), PublishSourceVideoNotFoundError);
  // The plan with no Douyin account is still refused for the account, though its video is also
  // gone.
  EXPECT_THROW(publish->create_douyin_publish_task(no_douyin), PublishPlatformAccountMissingError);

  // None of the refused calls created a task.
  EXPECT_EQ(task_count(), 0u);
  // None of the refused calls moved a plan off pending.
  for (const auto& id : {no_douyin, first_deleted, video_gone}) EXPECT_EQ(plan(id).status, PublishPlanStatus::pending);
}

TEST_F(PublishTasksTest, WithoutTaskServiceNothingIsCreated) {
  const std::string id = plan_for({"account_a"});
  // With no task service configured, creation fails before the plan is touched.
  publish->set_browser_tasks(nullptr);
  try {
    publish->create_douyin_publish_task(id);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "browser task service is not configured");
  }
  EXPECT_EQ(plan(id).status, PublishPlanStatus::pending);
}

// Each row gives a task status, an error and a task type, then the plan status and plan error that
// must follow.
TEST_F(PublishTasksTest, PlanFollowsItsPublishTask) {
  struct Case {
    BrowserTaskStatus status;
    std::optional<std::string> error;
    BrowserTaskType type;
    PublishPlanStatus plan_status;
    std::optional<std::string> plan_error;
  } cases[] = {
      {BrowserTaskStatus::succeeded, "旧的", BrowserTaskType::douyin_publish, PublishPlanStatus::published, std::nullopt},
      {BrowserTaskStatus::failed, std::nullopt, BrowserTaskType::douyin_publish, PublishPlanStatus::failed, "抖音发布失败"},
      {BrowserTaskStatus::failed, "", BrowserTaskType::douyin_publish, PublishPlanStatus::failed, "抖音发布失败"},
      {BrowserTaskStatus::failed, " 超时 ", BrowserTaskType::douyin_publish, PublishPlanStatus::failed, " 超时 "},
      {BrowserTaskStatus::partial, "x", BrowserTaskType::douyin_publish, PublishPlanStatus::publishing, std::nullopt},
      {BrowserTaskStatus::capturing, "x", BrowserTaskType::douyin_publish, PublishPlanStatus::publishing, std::nullopt},
      {BrowserTaskStatus::waiting_for_user, "x", BrowserTaskType::douyin_publish, PublishPlanStatus::publishing,
       std::nullopt},
      {BrowserTaskStatus::succeeded, "x", BrowserTaskType::douyin_publish_upload, PublishPlanStatus::publishing,
       std::nullopt},
      {BrowserTaskStatus::failed, "x", BrowserTaskType::douyin_publish_upload, PublishPlanStatus::publishing,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A new plan per row, so the rows do not affect one another.
    const std::string id = plan_for({"account_a"});
    publish->create_douyin_publish_task(id);
    const auto before = plan(id);
    publish->sync_from_browser_task(finished(id, c.status, c.error, c.type));
    const auto after = plan(id);
    EXPECT_EQ(after.status, c.plan_status) << rec::to_text(c.status);
    EXPECT_EQ(after.error, c.plan_error) << rec::to_text(c.status);
    // Syncing must not rewrite the creation time.
    EXPECT_EQ(after.created_at, before.created_at);
  }
}

TEST_F(PublishTasksTest, TaskOfNoStoredPlanChangesNothing) {
  const std::string id = plan_for({"account_a"});
  auto task = finished(id, BrowserTaskStatus::succeeded);
  // Without a plan_id, and then with an empty one, the outcome is ignored.
  task.metadata.erase("plan_id");
  publish->sync_from_browser_task(task);
  task.metadata["plan_id"] = "";
  publish->sync_from_browser_task(task);
  EXPECT_EQ(plan(id).status, PublishPlanStatus::pending);
  publish->delete_plan(id);
  // A deleted plan's outcome is accepted without error.
  EXPECT_NO_THROW(publish->sync_from_browser_task(finished(id, BrowserTaskStatus::succeeded)));
  EXPECT_THROW(publish->get_plan(id), PublishPlanNotFoundError);  // not written back
}

// A worker that finishes the new task while the publish operation is still under way: its outcome
// is applied after "publishing", never overwritten by it.
TEST_F(PublishTasksTest, FastWorkerOutcomeIsNotOverwritten) {
  const std::string id = plan_for({"account_a"});
  std::thread worker;
  // This hook runs inside create_douyin_publish_task while it makes the cover. It starts a worker
  // that syncs a succeeded outcome, then sleeps so the worker's call begins before the operation
  // finishes.
  frames->fail = [&] {
    // The publish operation holds the plan now (making the cover); the outcome arrives meanwhile.
    worker = std::thread([&] { publish->sync_from_browser_task(finished(id, BrowserTaskStatus::succeeded)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  publish->create_douyin_publish_task(id);
  // The thread is joined before the check, which also keeps the captured references valid.
  worker.join();
  // The worker's success must win over the publishing status that the operation sets.
  EXPECT_EQ(plan(id).status, PublishPlanStatus::published);
}

}  // namespace

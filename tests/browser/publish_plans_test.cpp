// Publish plans: creation with its checks (nothing stored when one fails), the schedule in UTC,
// listing with per-status counts, deletion and status changes.
#include <gtest/gtest.h>

#include "publish_fixture.hpp"

using namespace tavirel_api;
using namespace tavirel_test;

namespace {

// Source video id: the job id and the final artifact's file name joined by "::".
constexpr const char* VIDEO_ID = "job-1::final_subtitled_video.mp4";

class PublishPlansTest : public PublishFixture {
 protected:
  // The job's script_text becomes the plan's source-video title; the two accounts are on different
  // platforms.
  PublishPlansTest() {
    add_job("job-1", JobStatus::succeeded, true, std::nullopt, Json{{"script_text", "视频脚本"}});
    add_account("account_dy", Platform::douyin, "抖音号");
    add_account("account_ks", Platform::kuaishou, "快手号");
  }

  // The request as a client's body makes it, through the record's checks.
  CreatePublishPlanRequest parsed(const Json& body) {
    rec::Failures failures;
    // Failures collect every check that fails under the "body" path; on failure the test is marked
    // failed and continues with an empty request.
    auto request = rec::try_parse<CreatePublishPlanRequest>(body, failures, "body");
    EXPECT_TRUE(request) << rec::failures_to_json(failures).dump();
    return request.value_or(CreatePublishPlanRequest{});
  }

  // Counts rows straight from the store, so refused creations can be shown to write nothing.
  std::size_t stored_plans() { return store->list_publish_plans().size(); }
};

TEST_F(PublishPlansTest, CreatedPlanIsPendingWithSnapshotsAndCopy) {
  // The duplicate account id is kept: the plan snapshots all three entries in the order given.
  const auto plan = publish->create_plan(plan_request(VIDEO_ID, {"account_ks", "account_dy", "account_ks"}));
  // The id is "publish_" (8 characters) plus 32 more, 40 in total.
  EXPECT_EQ(plan.plan_id.rfind("publish_", 0), 0u);
  EXPECT_EQ(plan.plan_id.size(), 8u + 32u);
  EXPECT_EQ(plan.status, PublishPlanStatus::pending);
  EXPECT_EQ(plan.source_video.title, "视频脚本");
  ASSERT_EQ(plan.accounts.size(), 3u);
  EXPECT_EQ(plan.accounts[0].account_id, "account_ks");
  EXPECT_EQ(plan.accounts[1].display_name, "抖音号");
  EXPECT_EQ(plan.accounts[2].platform_user_id, "uid-account_ks");
  EXPECT_EQ(plan.created_at, plan.updated_at);
  EXPECT_EQ(plan.scheduled_at, std::nullopt);

  const Json json = rec::to_json(plan);
  // The key order is asserted, so to_json must emit fields in this order.
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"plan_id", "source_video", "copy", "accounts", "status",
                                                     "schedule_mode", "scheduled_at", "error", "created_at",
                                                     "updated_at"}));
  EXPECT_EQ(json["copy"], (Json{{"title", "标题"}, {"description", "描述"}, {"hashtags", {"#一", "#二"}}}));
  EXPECT_EQ(keys_of(json["accounts"][0]),
            (std::vector<std::string>{"account_id", "platform", "display_name", "avatar_url", "platform_user_id"}));
  // Reading the plan back must give the same JSON, snapshots and copy included.
  EXPECT_EQ(rec::to_json(publish->get_plan(plan.plan_id)), json);
}

TEST_F(PublishPlansTest, ScheduleIsKeptInUtcAndMustLieAhead) {
  const Json base{{"source_video_id", VIDEO_ID}, {"account_ids", {"account_dy"}}, {"schedule_mode", "schedule"}};
  Json naive = base, zoned = base, past = base, now_mode = base;
  // A time without an offset is read as UTC and stored unchanged.
  naive["scheduled_at"] = "2099-05-01T08:00:00";
  // With +08:00 the stored UTC time is eight hours earlier: 08:00 becomes 00:00Z.
  zoned["scheduled_at"] = "2099-05-01T08:00:00+08:00";
  // One second in the past is enough to be refused.
  past["scheduled_at"] = DateTime::now_utc().plus_seconds(-1).to_api();
  now_mode["schedule_mode"] = "now";
  // In "now" mode a supplied time is dropped and the plan has no schedule.
  now_mode["scheduled_at"] = "2099-05-01T08:00:00Z";

  EXPECT_EQ(publish->create_plan(parsed(naive)).scheduled_at->to_api(), "2099-05-01T08:00:00Z");
  EXPECT_EQ(publish->create_plan(parsed(zoned)).scheduled_at->to_api(), "2099-05-01T00:00:00Z");
  EXPECT_EQ(publish->create_plan(parsed(now_mode)).scheduled_at, std::nullopt);
  ASSERT_EQ(stored_plans(), 3u);
  try {
    publish->create_plan(parsed(past));
    ADD_FAILURE();
  } catch (const PublishScheduleValidationError& e) {
    EXPECT_STREQ(e.what(), "scheduled_at must be in the future");
  }
  // The refused past schedule added no row.
  EXPECT_EQ(stored_plans(), 3u);

  // A scheduled plan without a time never reaches the service.
  rec::Failures failures;
  EXPECT_FALSE(rec::try_parse<CreatePublishPlanRequest>(base, failures, "body"));
  EXPECT_NE(rec::failures_to_json(failures).dump().find("scheduled_at is required for scheduled publish plans"),
            std::string::npos);
}

TEST_F(PublishPlansTest, RefusedPlanStoresNothing) {
  try {
    // Validation stops at the unknown account and names it in the message; account_dy is valid,
    // yet no plan is stored.
    publish->create_plan(plan_request(VIDEO_ID, {"account_dy", "account_missing"}));
    ADD_FAILURE();
  } catch (const PublishAccountNotFoundError& e) {
    EXPECT_STREQ(e.what(), "account_missing");
  }
  // job-2 was never added, so its source video cannot be found.
  EXPECT_THROW(publish->create_plan(plan_request("job-2::final_subtitled_video.mp4", {"account_dy"})),
               PublishSourceVideoNotFoundError);
  EXPECT_EQ(stored_plans(), 0u);
}

TEST_F(PublishPlansTest, ListCountsEveryStatusWhateverTheFilter) {
  const auto empty = publish->list_plans();
  EXPECT_TRUE(empty.items.empty());
  // With no plans every status still appears with a count of zero.
  EXPECT_EQ(rec::to_json(empty)["stats"], (Json{{"pending", 0}, {"publishing", 0}, {"published", 0}, {"failed", 0}}));

  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(publish->create_plan(plan_request(VIDEO_ID, {"account_dy"})).plan_id);
  auto failed = publish->get_plan(ids[1]);
  failed.status = PublishPlanStatus::failed;
  // Status is changed straight through the store, bypassing the service.
  store->upsert_publish_plan(failed);

  const auto all = publish->list_plans();
  ASSERT_EQ(all.items.size(), 4u);
  // The last plan created comes first.
  EXPECT_EQ(all.items.front().plan_id, ids.back());  // newest first
  const Json expected_stats{{"pending", 3}, {"publishing", 0}, {"published", 0}, {"failed", 1}};
  EXPECT_EQ(rec::to_json(all)["stats"], expected_stats);
  const auto only_failed = publish->list_plans(PublishPlanStatus::failed);
  ASSERT_EQ(only_failed.items.size(), 1u);
  EXPECT_EQ(only_failed.items[0].plan_id, ids[1]);
  // The status filter narrows the items, but stats still count all four plans.
  EXPECT_EQ(rec::to_json(only_failed)["stats"], expected_stats);
}

TEST_F(PublishPlansTest, DeleteSucceedsOnce) {
  const auto plan = publish->create_plan(plan_request(VIDEO_ID, {"account_dy"}));
  // Deletion answers with a one-entry map naming the deleted plan.
  EXPECT_EQ(publish->delete_plan(plan.plan_id), (std::map<std::string, std::string>{{"deleted_plan", plan.plan_id}}));
  // A second delete of the same id is refused as not found.
  EXPECT_THROW(publish->delete_plan(plan.plan_id), PublishPlanNotFoundError);
  EXPECT_THROW(publish->get_plan(plan.plan_id), PublishPlanNotFoundError);
}

TEST_F(PublishPlansTest, SnapshotsKeepTheAccountAsItWas) {
  const auto plan = publish->create_plan(plan_request(VIDEO_ID, {"account_dy"}));
  store->delete_platform_account("account_dy");
  // The plan keeps the display name snapshotted at creation, even after the account row is gone.
  EXPECT_EQ(publish->get_plan(plan.plan_id).accounts.at(0).display_name, "抖音号");
}

// The JSON listing keeps each plan's text until the plan rows change; every kind of change shows.
TEST_F(PublishPlansTest, ListJsonIsTheListRecordAfterEveryKindOfChange) {
  // Compares the JSON text from list_plans_json with a fresh serialisation of list_plans, with no
  // filter and with each status filter.
  const auto same_as_record = [&](const char* after) {
    for (auto status : {std::optional<PublishPlanStatus>(), std::optional(PublishPlanStatus::pending),
                        std::optional(PublishPlanStatus::publishing), std::optional(PublishPlanStatus::published),
                        std::optional(PublishPlanStatus::failed)}) {
      EXPECT_EQ(publish->list_plans_json(status), dump_compact(rec::to_json(publish->list_plans(status)))) << after;
    }
  };
  same_as_record("no plans");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(publish->create_plan(plan_request(VIDEO_ID, {"account_dy"})).plan_id);
  same_as_record("created");

  auto plan = publish->get_plan(ids[0]);
  plan.status = PublishPlanStatus::published;
  store->upsert_publish_plan(plan);
  // A change written through the store, not the service, must still show.
  same_as_record("written through the store");
  publish->delete_plan(ids[1]);
  same_as_record("deleted");
  // Raw SQL over a separate connection; the listing must pick up the new status and error text.
  store->connect()->execute("UPDATE publish_plans SET status = 'failed', error = '失败' WHERE plan_id = ?", {ids[2]});
  same_as_record("changed by another connection");
  EXPECT_NE(publish->list_plans_json(PublishPlanStatus::failed).find("失败"), std::string::npos);
  // A second Store on the same database file deletes the row; the listing must drop it.
  Store(settings->database_path).delete_publish_plan(ids[2]);
  same_as_record("deleted by another store");
  EXPECT_EQ(publish->list_plans_json(PublishPlanStatus::failed).find(ids[2]), std::string::npos);
}

}  // namespace

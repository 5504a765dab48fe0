// Publish-plan rows: the JSON snapshots, upsert, listing by status, UTC on reading.
#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::at;

namespace {

class StorePublishPlans : public tavirel_test::StoreTest {
 protected:
  // Passes the table and key column that the raw and set_raw calls in these tests address by plan
  // id.
  StorePublishPlans() : StoreTest("publish_plans", "plan_id") {}

  // Builds a plan with a source-video snapshot, copy, and two account snapshots. One account lacks
  // an avatar and the other a user id, so null fields appear in the stored accounts. No schedule
  // is set.
  PublishPlanRecord plan(const std::string& id, PublishPlanStatus status = PublishPlanStatus::pending,
                         const char* created = "2024-05-01T08:00:00+00:00") {
    PublishPlanRecord p;
    p.plan_id = id;
    auto& v = p.source_video;
    v.id = "job-1::final.mp4";
    v.job_id = "job-1";
    v.artifact_name = "final.mp4";
    v.title = "春季新品 上市";
    v.hashtags = {"#新品"};
    v.duration_seconds = 12.0;
    v.size_bytes = 1048576;
    v.video_url = "/api/jobs/job-1/artifacts/final.mp4";
    v.thumbnail_url = "/api/jobs/job-1/artifacts/cover.jpg";
    v.created_at = at("2024-04-30T10:00:00+00:00");
    v.updated_at = at("2024-04-30T10:00:00+00:00");
    p.copywriting = {"标题", "描述 文字", {"#a", "#b"}};
    PublishPlanAccountSnapshot first{"acc-1", Platform::douyin, "账号一", std::nullopt, "uid-1"};
    PublishPlanAccountSnapshot second{"acc-2", Platform::douyin, "账号二", "https://a/2.jpg", std::nullopt};
    p.accounts = {first, second};
    p.status = status;
    p.created_at = at(created);
    p.updated_at = at(created);
    return p;
  }

};

std::string as_text(const PublishPlanRecord& p) { return dump_compact(rec::to_json(p)); }

std::vector<std::string> ids(const std::vector<PublishPlanRecord>& plans) {
  std::vector<std::string> out;
  for (const auto& p : plans) out.push_back(p.plan_id);
  return out;
}

}  // namespace

TEST_F(StorePublishPlans, StoredPlanReadsBackWithItsSnapshots) {
  PublishPlanRecord p = plan("p1");
  p.schedule_mode = PublishScheduleMode::schedule;
  p.scheduled_at = at("2024-05-02T12:00:00+00:00");
  store.upsert_publish_plan(p);
  const auto back = store.get_publish_plan("p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(as_text(*back), as_text(p));
  EXPECT_EQ(back->copywriting.title, "标题");
  EXPECT_EQ(back->copywriting.hashtags, (std::vector<std::string>{"#a", "#b"}));
  EXPECT_FALSE(store.get_publish_plan("missing"));

  const auto row = raw("p1");
  const std::string video = row["source_video_json"].text;
  EXPECT_NE(video.find("春季新品 上市"), std::string::npos);
  // Compact: no blank outside text values.
  std::string outside;
  bool in_text = false;
  // in_text flips at each quote not preceded by a backslash, and only characters outside string
  // values are collected. Spaces inside titles therefore don't count.
  for (std::size_t i = 0; i < video.size(); ++i) {
    if (video[i] == '"' && (i == 0 || video[i - 1] != '\\')) in_text = !in_text;
    else if (!in_text) outside += video[i];
  }
  EXPECT_EQ(outside.find(' '), std::string::npos);
  // The video snapshot keeps a fixed key order and writes an unset project_id as null rather than
  // leaving the key out.
  EXPECT_TRUE(video.starts_with(R"({"id":"job-1::final.mp4","job_id":"job-1","project_id":null,)"));
  // The copy column is also compact.
  EXPECT_EQ(row["copy_json"].text, R"({"title":"标题","description":"描述 文字","hashtags":["#a","#b"]})");
  // The accounts column uses the spaced form, with ", " and ": ".
  EXPECT_EQ(row["accounts_json"].text,
            R"([{"account_id": "acc-1", "platform": "douyin", "display_name": "账号一", "avatar_url": null, )"
            R"("platform_user_id": "uid-1"}, {"account_id": "acc-2", "platform": "douyin", "display_name": "账号二", )"
            R"("avatar_url": "https://a/2.jpg", "platform_user_id": null}])");
  EXPECT_EQ(row["scheduled_at"].text, "2024-05-02T12:00:00+00:00");
}

TEST_F(StorePublishPlans, PlanWithoutAccountsOrSchedule) {
  PublishPlanRecord p = plan("p1");
  p.accounts.clear();
  store.upsert_publish_plan(p);
  // An empty account list is stored as "[]", and a missing schedule as NULL.
  EXPECT_EQ(raw("p1")["accounts_json"].text, "[]");
  EXPECT_TRUE(raw("p1")["scheduled_at"].is_null());
  EXPECT_FALSE(store.get_publish_plan("p1")->scheduled_at);
  set_raw("p1", "scheduled_at", "");
  // An empty-string schedule also reads as none.
  EXPECT_FALSE(store.get_publish_plan("p1")->scheduled_at);
}

TEST_F(StorePublishPlans, UpsertKeepsTheFirstCreationTimeAndReplacesTheRest) {
  store.upsert_publish_plan(plan("p1"));
  PublishPlanRecord again = plan("p1", PublishPlanStatus::failed, "2024-06-01T00:00:00+00:00");
  again.error = "发布失败";
  again.copywriting.title = "新标题";
  again.accounts.pop_back();
  store.upsert_publish_plan(again);
  const auto back = store.get_publish_plan("p1");
  // Everything from the second write is kept, including the error, the new title and the shortened
  // account list, except created_at, which stays from the first write.
  PublishPlanRecord expected = again;
  expected.created_at = at("2024-05-01T08:00:00+00:00");
  EXPECT_EQ(as_text(*back), as_text(expected));
}

TEST_F(StorePublishPlans, TimesReadBackInUtc) {
  store.upsert_publish_plan(plan("p1"));
  set_raw("p1", "created_at", "2024-05-01T08:00:00");
  set_raw("p1", "updated_at", "2024-05-01T16:30:00+08:00");
  set_raw("p1", "scheduled_at", "2024-05-01T03:00:00-05:00");
  const auto back = store.get_publish_plan("p1");
  EXPECT_EQ(back->created_at.to_iso(), "2024-05-01T08:00:00+00:00");
  // Column times are converted to UTC: 16:30+08:00 becomes 08:30, and 03:00-05:00 becomes 08:00.
  EXPECT_EQ(back->updated_at.to_iso(), "2024-05-01T08:30:00+00:00");
  EXPECT_EQ(back->scheduled_at->to_iso(), "2024-05-01T08:00:00+00:00");
  // Times inside the video snapshot are read as the JSON says, "Z" included.
  EXPECT_EQ(back->source_video.created_at.to_iso(), "2024-04-30T10:00:00+00:00");
}

TEST_F(StorePublishPlans, SnapshotKeysMissingOrUnknown) {
  store.upsert_publish_plan(plan("p1"));
  Json video = parse_json(raw("p1")["source_video_json"].text);
  video.erase("script_text");
  video["extra"] = "ignored";
  set_raw("p1", "source_video_json", dump_compact(video));
  // A missing script_text reads as an empty string, and an unknown key is ignored.
  EXPECT_EQ(store.get_publish_plan("p1")->source_video.script_text, "");

  video.erase("video_url");
  set_raw("p1", "source_video_json", dump_compact(video));
  // video_url is required, so both the single read and the listing fail validation.
  EXPECT_THROW(store.get_publish_plan("p1"), rec::InternalValidationError);
  EXPECT_THROW(store.list_publish_plans(), rec::InternalValidationError);

  // Restores a good row before corrupting the accounts column.
  store.upsert_publish_plan(plan("p1"));
  set_raw("p1", "accounts_json", R"({"account_id": "x"})");
  // An object where a list is expected fails validation, while text that is not JSON fails in the
  // parser.
  EXPECT_THROW(store.get_publish_plan("p1"), rec::InternalValidationError);
  set_raw("p1", "accounts_json", "[");
  EXPECT_THROW(store.get_publish_plan("p1"), Json::parse_error);
}

TEST_F(StorePublishPlans, ListsNewestFirstAndByStatus) {
  store.upsert_publish_plan(plan("a", PublishPlanStatus::pending, "2024-05-01T00:00:00+00:00"));
  store.upsert_publish_plan(plan("b", PublishPlanStatus::published, "2024-05-02T00:00:00+00:00"));
  store.upsert_publish_plan(plan("c", PublishPlanStatus::pending, "2024-05-03T00:00:00+00:00"));
  EXPECT_EQ(ids(store.list_publish_plans()), (std::vector<std::string>{"c", "b", "a"}));
  // A status filter keeps the newest-first order, and a status with no plans gives an empty list.
  EXPECT_EQ(ids(store.list_publish_plans(PublishPlanStatus::pending)), (std::vector<std::string>{"c", "a"}));
  EXPECT_TRUE(store.list_publish_plans(PublishPlanStatus::publishing).empty());
}

TEST_F(StorePublishPlans, DeletesOnce) {
  store.upsert_publish_plan(plan("p1"));
  // Deletes once; a second delete returns false and the plan is gone.
  EXPECT_TRUE(store.delete_publish_plan("p1"));
  EXPECT_FALSE(store.delete_publish_plan("p1"));
  EXPECT_FALSE(store.get_publish_plan("p1"));
}

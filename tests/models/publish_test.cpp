// Platform account and publish plan records: the plan request's stripping rules and schedule
// rule, the second name of the plan's copy, and the written forms.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <string>
#include <vector>

#include "support/record_cases.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/accounts.hpp"
#include "tavirel_api/models/publish.hpp"

using namespace tavirel_api;

namespace {

using tavirel_test::keys_of;

using tavirel_test::expect_kept;
using tavirel_test::expect_refused;
using tavirel_test::Kept;
using tavirel_test::Refused;

// Checks the platform account and publish plan records by passing JSON through rec::parse,
// rec::try_parse or rec::checked and comparing what rec::to_json writes back. expect_kept asserts
// the written value of one field, and expect_refused asserts one failure's location, type and
// message. video_json and plan_json build minimal valid inputs, and each test copies one and
// changes a single key so that a refusal can be pinned to that key. Failure locations start with
// the prefix given to parse, here "body", and go down through nested records and list indexes.
// Written forms are checked for key order, filled defaults and time text.
Json video_json() {
  return Json{{"id", "job1::final_subtitled_video.mp4"},
              {"job_id", "job1"},
              {"artifact_name", "final_subtitled_video.mp4"},
              {"title", "T"},
              {"video_url", "/api/jobs/job1/artifacts/final_subtitled_video.mp4/content"},
              {"thumbnail_url", "/api/video-preview-frames/job1/content?artifact_name=final_subtitled_video.mp4"},
              {"created_at", "2024-01-02T03:04:05+00:00"},
              {"updated_at", "2024-01-02T03:04:06+00:00"}};
}

// Minimal valid plan: one account with only its three required keys, and the copy under "copy". No
// "copywriting", "scheduled_at" or "error" key is given, so the tests below see those values come
// from defaults.
Json plan_json() {
  return Json{{"plan_id", "publish_0123456789abcdef0123456789abcdef"},
              {"source_video", video_json()},
              {"copy", {{"title", "t"}, {"description", "d"}, {"hashtags", {"a"}}}},
              {"accounts", {{{"account_id", "account_1"}, {"platform", "douyin"}, {"display_name", "me"}}}},
              {"status", "pending"},
              {"schedule_mode", "now"},
              {"created_at", "2024-01-02T03:04:05Z"},
              {"updated_at", "2024-01-02T03:04:05Z"}};
}

}  // namespace

TEST(CreatePlatformAccountLoginSessionRequest, Platforms) {
  // Each of the four platform values is kept exactly as sent.
  for (const char* p : {"douyin", "channels", "xiaohongshu", "kuaishou"})
    expect_kept<CreatePlatformAccountLoginSessionRequest>({{{"platform", p}}, "platform", p});
  // Matching is case-sensitive: a capitalised value fails as enum, and the message lists the
  // allowed values in order.
  expect_refused<CreatePlatformAccountLoginSessionRequest>(
      {{{"platform", "Douyin"}}, {"body", "platform"}, "enum",
       "Input should be 'douyin', 'channels', 'xiaohongshu' or 'kuaishou'"});
  // An absent key fails as missing, so platform has no default.
  expect_refused<CreatePlatformAccountLoginSessionRequest>(
      {Json::object(), {"body", "platform"}, "missing", "Field required"});
}

TEST(PlatformAccountRecord, DefaultsCountsAndTimes) {
  const Json in = {{"account_id", "account_0123456789abcdef0123456789abcdef"},
                   {"platform", "douyin"},
                   {"display_name", "me"},
                   {"profile_dir", "/root/runtime/browser-profiles/accounts/douyin/account_x"},
                   {"creator_url", "https://creator.douyin.com/"},
                   {"created_at", "2024-01-02T03:04:05+00:00"},
                   {"updated_at", "2024-01-02T03:04:05.5+00:00"}};
  // A parse followed by a write, so the output shows what the record fills in for absent keys.
  const Json out = rec::to_json(rec::parse<PlatformAccountRecord>(in, "body"));
  // The written order follows the record's members, not the input: absent optional fields such as
  // avatar_url and the three counts appear between display_name and profile_dir.
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"account_id", "platform", "display_name", "avatar_url",
                                                    "platform_user_id", "following_count", "follower_count",
                                                    "like_count", "profile_dir", "creator_url", "status",
                                                    "last_verified_at", "created_at", "updated_at"}));
  // status defaults to active when absent.
  EXPECT_EQ(out.at("status"), "active");
  for (const char* k : {"avatar_url", "platform_user_id", "following_count", "follower_count", "like_count",
                        "last_verified_at"})
    EXPECT_TRUE(out.at(k).is_null()) << k;
  // A zero offset is written as Z. The fraction .5 in updated_at becomes six digits, .500000Z,
  // while a whole second is written with no fraction.
  EXPECT_EQ(out.at("created_at"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(out.at("updated_at"), "2024-01-02T03:04:05.500000Z");

  Json counted = in;
  // Counts are text: the string "12" is kept unchanged.
  counted["follower_count"] = "12";
  expect_kept<PlatformAccountRecord>({counted, "follower_count", "12"});
  // A JSON integer for a count is refused with string_type rather than converted.
  counted["follower_count"] = 12;
  expect_refused<PlatformAccountRecord>({counted, {"body", "follower_count"}, "string_type", nullptr});
  Json expired = in;
  // Only active and expired are allowed, so logged_out fails as enum.
  expired["status"] = "logged_out";
  expect_refused<PlatformAccountRecord>({expired, {"body", "status"}, "enum", "Input should be 'active' or 'expired'"});
}

TEST(PlatformAccountLoginSessionResponse, CreationTimeWithoutOffset) {
  PlatformAccountLoginSessionResponse r;
  r.task_id = "browser-0123456789abcdef0123456789abcdef";
  r.platform = Platform::kuaishou;
  r.creator_url = "https://cp.kuaishou.com/";
  r.profile_dir = "/p/pending_browser-x";
  r.created_at = *DateTime::parse("2024-05-06T07:08:09");
  // status was never set and is written as queued. created_at came from text with no offset and is
  // written with no Z or +00:00 added, unlike the offset times in the test above.
  EXPECT_EQ(dump_compact(rec::to_json(rec::checked(r))),
            R"({"task_id":"browser-0123456789abcdef0123456789abcdef","platform":"kuaishou","status":"queued",)"
            R"("creator_url":"https://cp.kuaishou.com/","profile_dir":"/p/pending_browser-x",)"
            R"("created_at":"2024-05-06T07:08:09"})");
  // now_utc_naive yields a time without an offset, the same kind as created_at above.
  EXPECT_FALSE(DateTime::now_utc_naive().has_offset());
}

TEST(CreatePublishPlanRequest, Stripping) {
  // Smallest request that passes: one source video id and one account id. Each case below changes
  // one key of it.
  const Json base = {{"source_video_id", "job1::final_subtitled_video.mp4"}, {"account_ids", {"account_1"}}};
  auto with = [&](const char* key, Json value) {
    Json j = base;
    j[key] = std::move(value);
    return j;
  };
  const Kept kept[] = {
      {with("hashtags", {" a ", "", "b"}), "hashtags", {"a", "b"}},
      {with("hashtags", {"a", " a"}), "hashtags", {"a", "a"}},
      {base, "hashtags", Json::array()},
      {with("account_ids", {"   "}), "account_ids", Json::array()},
      {with("account_ids", {" account_2", "\u3000", "account_1 "}), "account_ids", {"account_2", "account_1"}},
      {with("title", "   "), "title", ""},
      {base, "title", ""},
      {with("description", "\n 描述 \n"), "description", "描述"},
      {with("source_video_id", "   "), "source_video_id", ""},
      {with("source_video_id", " job1::v "), "source_video_id", "job1::v"},
  };
  for (const auto& c : kept) expect_kept<CreatePublishPlanRequest>(c);

  // Length minimums are judged on the value as sent: an empty account list or an empty id is
  // refused, though blank ones that trim to empty were kept above. The hashtag failure ends in
  // index 1, the non-string entry.
  const Refused refused[] = {
      {with("account_ids", Json::array()), {"body", "account_ids"}, "too_short", nullptr},
      {with("source_video_id", ""), {"body", "source_video_id"}, "string_too_short", nullptr},
      {with("hashtags", {"a", 1}), {"body", "hashtags", 1}, "string_type", nullptr},
      {with("schedule_mode", "later"), {"body", "schedule_mode"}, "enum", "Input should be 'now' or 'schedule'"},
      {with("scheduled_at", "tomorrow"), {"body", "scheduled_at"}, "datetime_from_date_parsing", nullptr},
  };
  for (const auto& c : refused) expect_refused<CreatePublishPlanRequest>(c);
}

TEST(CreatePublishPlanRequest, ScheduleTimeMustMatchMode) {
  // Neither schedule key is given, so the mode defaults to now.
  const Json base = {{"source_video_id", "v"}, {"account_ids", {"a"}}};
  auto with = [&](std::vector<std::pair<const char*, Json>> changes) {
    Json j = base;
    for (auto& [k, v] : changes) j[k] = std::move(v);
    return j;
  };
  // The schedule rule is record-level: its location is only ["body"], and its message carries the
  // "Value error, " prefix.
  const char* msg = "Value error, scheduled_at is required for scheduled publish plans";
  expect_refused<CreatePublishPlanRequest>({with({{"schedule_mode", "schedule"}}), {"body"}, "value_error", msg});
  // An explicit null scheduled_at counts as absent for the rule.
  expect_refused<CreatePublishPlanRequest>(
      {with({{"schedule_mode", "schedule"}, {"scheduled_at", nullptr}}), {"body"}, "value_error", msg});

  // In now mode, given or defaulted, a supplied scheduled_at is written as null, so it is dropped
  // rather than refused. In schedule mode an offset is kept as given, and "2030-01-01 08:00" is
  // read as a naive time with seconds added, 2030-01-01T08:00:00.
  const Kept kept[] = {
      {with({{"schedule_mode", "now"}, {"scheduled_at", "2030-01-01T00:00:00Z"}}), "scheduled_at", nullptr},
      {with({{"scheduled_at", "2030-01-01T00:00:00Z"}}), "scheduled_at", nullptr},
      {base, "schedule_mode", "now"},
      {with({{"schedule_mode", "schedule"}, {"scheduled_at", "2030-01-01T08:00:00+08:00"}}), "scheduled_at",
       "2030-01-01T08:00:00+08:00"},
      {with({{"schedule_mode", "schedule"}, {"scheduled_at", "2030-01-01 08:00"}}), "scheduled_at",
       "2030-01-01T08:00:00"},
  };
  for (const auto& c : kept) expect_kept<CreatePublishPlanRequest>(c);

  // The record rule doesn't run while a field fails.
  rec::Failures f;
  EXPECT_FALSE(rec::try_parse<CreatePublishPlanRequest>(Json{{"source_video_id", "v"}, {"schedule_mode", "schedule"}},
                                                        f, "body")
                   .has_value());
  // Only the account_ids failure is reported; a second entry would mean the schedule rule also ran
  // on this input.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].loc, Json::array({"body", "account_ids"}));
  EXPECT_EQ(f[0].msg, "Field required");
}

TEST(PublishPlanRecord, CopyHasASecondName) {
  // The copy is read from "copy" into the member named copywriting.
  const PublishPlanRecord plain = rec::parse<PublishPlanRecord>(plan_json(), "body");
  EXPECT_EQ(plain.copywriting.title, "t");

  Json old_name = plan_json();
  // The copy moved to the key "copywriting" still parses, but the written form uses "copy" and
  // leaves "copywriting" out.
  old_name["copywriting"] = old_name["copy"];
  old_name.erase("copy");
  const Json out = rec::to_json(rec::parse<PublishPlanRecord>(old_name, "body"));
  EXPECT_EQ(out.at("copy"), (Json{{"title", "t"}, {"description", "d"}, {"hashtags", {"a"}}}));
  EXPECT_FALSE(out.contains("copywriting"));
  // scheduled_at and error are written even though the input lacked them.
  EXPECT_EQ(keys_of(out), (std::vector<std::string>{"plan_id", "source_video", "copy", "accounts", "status",
                                                    "schedule_mode", "scheduled_at", "error", "created_at",
                                                    "updated_at"}));

  Json both = plan_json();
  // With both keys present, "copy" wins and the "copywriting" title is ignored.
  both["copywriting"] = Json{{"title", "ignored"}};
  EXPECT_EQ(rec::parse<PublishPlanRecord>(both).copywriting.title, "t");

  Json neither = plan_json();
  // With neither key, the failure names "copy", the written name, not the member.
  neither.erase("copy");
  expect_refused<PublishPlanRecord>({neither, {"body", "copy"}, "missing", "Field required"});

  // Built in code under the member name, written and checked under "copy".
  PublishPlanRecord changed = plain;
  changed.status = PublishPlanStatus::failed;
  changed.error = "publish task failed";
  // checked validates the edited copy. The original plain record still writes pending, so editing
  // the copy left it unchanged.
  const Json checked = rec::to_json(rec::checked(changed));
  EXPECT_EQ(checked.at("copy").at("title"), "t");
  EXPECT_EQ(checked.at("status"), "failed");
  EXPECT_EQ(rec::to_json(plain).at("status"), "pending");
}

TEST(PublishPlanRecord, NestedFailuresAndWrittenForm) {
  Json bad = plan_json();
  // An unknown platform on the second account fails at accounts index 1, then platform.
  bad["accounts"].push_back(Json{{"account_id", "account_2"}, {"platform", "weibo"}, {"display_name", "x"}});
  expect_refused<PublishPlanRecord>({bad, {"body", "accounts", 1, "platform"}, "enum", nullptr});
  bad = plan_json();
  // Failures inside the nested video record carry the path through source_video.
  bad["source_video"].erase("created_at");
  expect_refused<PublishPlanRecord>({bad, {"body", "source_video", "created_at"}, "missing", "Field required"});
  bad = plan_json();
  // A lone string where a list is expected is refused, not wrapped into a one-item list.
  bad["copy"]["hashtags"] = "a";
  expect_refused<PublishPlanRecord>({bad, {"body", "copy", "hashtags"}, "list_type", nullptr});

  const Json out = rec::to_json(rec::parse<PublishPlanRecord>(plan_json()));
  EXPECT_EQ(out.at("created_at"), "2024-01-02T03:04:05Z");
  EXPECT_TRUE(out.at("scheduled_at").is_null());
  EXPECT_TRUE(out.at("error").is_null());
  // An account written inside a plan has exactly five keys: the three given, plus avatar_url and
  // platform_user_id as null. None of the account record's counts, profile_dir or status appear.
  EXPECT_EQ(out.at("accounts")[0], (Json{{"account_id", "account_1"},
                                         {"platform", "douyin"},
                                         {"display_name", "me"},
                                         {"avatar_url", nullptr},
                                         {"platform_user_id", nullptr}}));
  const Json video = out.at("source_video");
  // The video record fills absent optional fields: description as "", size_bytes as 0 and
  // duration_seconds as null.
  EXPECT_EQ(keys_of(video), (std::vector<std::string>{"id", "job_id", "project_id", "artifact_name", "title",
                                                      "description", "script_text", "hashtags", "duration_seconds",
                                                      "size_bytes", "video_url", "thumbnail_url", "created_at",
                                                      "updated_at"}));
  EXPECT_EQ(video.at("description"), "");
  EXPECT_EQ(video.at("size_bytes"), 0);
  EXPECT_TRUE(video.at("duration_seconds").is_null());
}

TEST(PublishPlanListResponse, Stats) {
  // Stats map each plan status to a count.
  const Json in = {{"items", {plan_json()}},
                   {"stats", {{"pending", 2}, {"publishing", 0}, {"published", 0}, {"failed", 1}}}};
  const auto r = rec::parse<PublishPlanListResponse>(in, "body");
  // find returns a pointer, null when that status key is absent.
  ASSERT_NE(r.stats.find(PublishPlanStatus::pending), nullptr);
  EXPECT_EQ(*r.stats.find(PublishPlanStatus::pending), 2);
  const Json out = rec::to_json(r);
  EXPECT_EQ(out.at("stats"), in.at("stats"));
  // Written stats keep the order pending, publishing, published, failed.
  EXPECT_EQ(keys_of(out.at("stats")), (std::vector<std::string>{"pending", "publishing", "published", "failed"}));
  EXPECT_TRUE(out.at("items")[0].contains("copy"));

  Json bad = in;
  bad["stats"]["draft"] = 1;
  // An unknown status key fails with a location ending in "[key]", which marks the key rather than
  // its value.
  expect_refused<PublishPlanListResponse>({bad, {"body", "stats", "draft", "[key]"}, "enum", nullptr});
  bad = in;
  bad["stats"]["failed"] = "one";
  // Stat counts are integers, so the text "one" fails int_parsing, unlike the account counts,
  // which must be text.
  expect_refused<PublishPlanListResponse>({bad, {"body", "stats", "failed"}, "int_parsing", nullptr});
}

TEST(PublishVideoResourcePage, Defaults) {
  const Json out = rec::to_json(rec::parse<PublishVideoResourcePage>(
      Json{{"items", Json::array()}, {"limit", 20}, {"offset", 5}}, "body"));
  // Only items, limit and offset were given; next_offset is written as null and has_more as false.
  EXPECT_EQ(dump_compact(out), R"({"items":[],"limit":20,"offset":5,"next_offset":null,"has_more":false})");
  Json no_job = video_json();
  no_job.erase("job_id");
  // The second item lacks job_id, so the failure points at items index 1.
  expect_refused<PublishVideoResourcePage>(
      {Json{{"items", {video_json(), no_job}}, {"limit", 2}, {"offset", 0}},
       {"body", "items", 1, "job_id"},
       "missing",
       "Field required"});
}

TEST(PublishCopyRecord, DefaultsAreFresh) {
  auto a = rec::parse<PublishCopyRecord>(Json::object());
  const auto b = rec::parse<PublishCopyRecord>(Json::object());
  // Each parse gets its own hashtags list: adding to a leaves b empty.
  a.hashtags.push_back("x");
  EXPECT_TRUE(b.hashtags.empty());
  // All three copy fields have defaults, so an empty object parses.
  EXPECT_EQ(dump_compact(rec::to_json(b)), R"({"title":"","description":"","hashtags":[]})");
}

// Browser task and worker records: the trimming rules of the four requests and the time forms
// (creation without an offset, later changes with one).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/record_cases.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/browser.hpp"

using namespace tavirel_api;

namespace {

using tavirel_test::expect_kept;
using tavirel_test::expect_refused;
using tavirel_test::Kept;
using tavirel_test::Refused;

// True when s ends in Z or has a sign six characters from the end, as in "+00:00". For
// "2024-05-06T07:08:09" that position holds ':', so it returns false. s must not be empty, because
// back() is read first.
bool ends_with_offset(const std::string& s) {
  return s.back() == 'Z' || (s.size() > 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-'));
}

}  // namespace

TEST(CreateBrowserTaskRequest, Reading) {
  // base holds only the two required fields; with copies it and overrides one key.
  const Json base = {{"task_type", "douyin_extract"}, {"source_text", "x"}};
  auto with = [&](const char* key, Json value) {
    Json j = base;
    j[key] = std::move(value);
    return j;
  };
  // visible defaults to true and metadata to {}. The integer 0 is read as false. Nested metadata,
  // including a null leaf, comes back unchanged in key order b, a.
  const Kept kept[] = {
      {with("source_text", "  abc  "), "source_text", "abc"},
      {base, "visible", true},
      {base, "metadata", Json::object()},
      {with("visible", 0), "visible", false},
      {with("metadata", {{"b", 1}, {"a", {{"z", nullptr}}}}), "metadata", {{"b", 1}, {"a", {{"z", nullptr}}}}},
  };
  for (const auto& c : kept) expect_kept<CreateBrowserTaskRequest>(c);

  // "douyin_login" is not a task type; the message lists all five accepted ones. A null metadata
  // is refused as dict_type, not treated as absent. "maybe" is not read as a boolean and fails as
  // bool_parsing.
  const Refused refused[] = {
      {with("source_text", "   "), {"body", "source_text"}, "value_error",
       "Value error, source_text must not be blank"},
      {with("source_text", ""), {"body", "source_text"}, "string_too_short", nullptr},
      {with("task_type", "douyin_login"), {"body", "task_type"}, "enum",
       "Input should be 'douyin_extract', 'platform_account_login', 'platform_account_open', "
       "'douyin_publish_upload' or 'douyin_publish'"},
      {with("metadata", Json::array()), {"body", "metadata"}, "dict_type", nullptr},
      {with("metadata", nullptr), {"body", "metadata"}, "dict_type", nullptr},
      {with("visible", "maybe"), {"body", "visible"}, "bool_parsing", nullptr},
  };
  for (const auto& c : refused) expect_refused<CreateBrowserTaskRequest>(c);
}

// Setting a key in a's metadata must not show up in b's, so each record builds its own default
// object.
TEST(CreateBrowserTaskRequest, MetadataDefaultIsFreshPerRecord) {
  const Json in = {{"task_type", "douyin_extract"}, {"source_text", "x"}};
  auto a = rec::parse<CreateBrowserTaskRequest>(in);
  const auto b = rec::parse<CreateBrowserTaskRequest>(in);
  a.metadata["profile_dir"] = "/p";
  EXPECT_EQ(b.metadata, Json::object());
}

TEST(ClaimAndUpdateRequests, Reading) {
  // worker_id is trimmed. A tab-only value fails with a message naming worker_id, and an empty one
  // fails the length check instead.
  expect_kept<ClaimBrowserTaskRequest>({{{"worker_id", " w1 "}}, "worker_id", "w1"});
  expect_refused<ClaimBrowserTaskRequest>(
      {{{"worker_id", "\t"}}, {"body", "worker_id"}, "value_error", "Value error, worker_id must not be blank"});
  expect_refused<ClaimBrowserTaskRequest>({{{"worker_id", ""}}, {"body", "worker_id"}, "string_too_short", nullptr});

  // A blank message or absent error becomes null. error is trimmed, including its trailing
  // newline. result may be an object or null.
  const Kept kept[] = {
      {{{"status", "succeeded"}, {"message", "   "}}, "message", nullptr},
      {{{"status", "succeeded"}, {"message", "   "}}, "error", nullptr},
      {{{"status", "failed"}, {"error", " 登录超时 \n"}}, "error", "登录超时"},
      {{{"status", "partial"}, {"message", " done "}}, "message", "done"},
      {{{"status", "succeeded"}, {"result", {{"title", "t"}}}}, "result", {{"title", "t"}}},
      {{{"status", "succeeded"}, {"result", nullptr}}, "result", nullptr},
  };
  for (const auto& c : kept) expect_kept<BrowserTaskUpdateRequest>(c);

  // "done" is not a status; the message lists all twelve. Without status, the failure is missing
  // even when other fields are present. A string result fails as dict_type, and a numeric error as
  // string_type.
  const Refused refused[] = {
      {{{"status", "done"}}, {"body", "status"}, "enum",
       "Input should be 'queued', 'claimed', 'opening_browser', 'waiting_for_user', 'capturing', "
       "'downloading_media', 'extracting_audio', 'transcribing', 'succeeded', 'partial', 'failed' or 'cancelled'"},
      {{{"message", "x"}}, {"body", "status"}, "missing", "Field required"},
      {{{"status", "failed"}, {"result", "oops"}}, {"body", "result"}, "dict_type", nullptr},
      {{{"status", "failed"}, {"error", 3}}, {"body", "error"}, "string_type", nullptr},
  };
  for (const auto& c : refused) expect_refused<BrowserTaskUpdateRequest>(c);
}

TEST(BrowserWorkerHeartbeatRequest, Reading) {
  // worker_id and platform are trimmed; provider is matched against its hyphenated written value.
  const auto hb = rec::parse<BrowserWorkerHeartbeatRequest>(
      Json{{"worker_id", " w "}, {"provider", "chrome-for-testing"}, {"platform", " win32 "}}, "body");
  EXPECT_EQ(dump_compact(rec::to_json(hb)), R"({"worker_id":"w","provider":"chrome-for-testing","platform":"win32"})");

  rec::Failures f;
  EXPECT_FALSE(rec::try_parse<BrowserWorkerHeartbeatRequest>(
                   Json{{"worker_id", "  "}, {"provider", "electron-chromium"}, {"platform", "\u00a0"}}, f, "body")
                   .has_value());
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].loc, Json::array({"body", "worker_id"}));
  EXPECT_EQ(f[1].loc, Json::array({"body", "platform"}));
  // Both failures carry the generic message, not one naming the field.
  for (const auto& one : f) EXPECT_EQ(one.msg, "Value error, value must not be blank");

  expect_refused<BrowserWorkerHeartbeatRequest>(
      {{{"worker_id", "w"}, {"provider", "chrome"}, {"platform", "p"}},
       {"body", "provider"},
       "enum",
       "Input should be 'electron-chromium' or 'chrome-for-testing'"});
  // The underscore spelling is refused, so matching uses the written hyphenated form, not the
  // enumerator name.
  expect_refused<BrowserWorkerHeartbeatRequest>(
      {{{"worker_id", "w"}, {"provider", "electron_chromium"}, {"platform", "p"}}, {"body", "provider"}, "enum",
       nullptr});
  // An empty platform fails the length check, not the blank check.
  expect_refused<BrowserWorkerHeartbeatRequest>(
      {{{"worker_id", "w"}, {"provider", "electron-chromium"}, {"platform", ""}}, {"body", "platform"},
       "string_too_short", nullptr});
}

TEST(BrowserTaskRecord, TimesKeepTheirForm) {
  BrowserTaskRecord task;
  task.task_id = "browser-0123456789abcdef0123456789abcdef";
  task.task_type = BrowserTaskType::platform_account_login;
  task.source_text = "https://creator.douyin.com/";
  // now_utc_naive gives a time with no zone, so created_at and updated_at are written without any
  // offset.
  task.created_at = DateTime::now_utc_naive();
  task.updated_at = task.created_at;
  // checked validates the hand-built record before to_json writes it.
  Json out = rec::to_json(rec::checked(task));
  EXPECT_FALSE(ends_with_offset(out.at("created_at").get<std::string>()));
  EXPECT_FALSE(ends_with_offset(out.at("updated_at").get<std::string>()));

  // A claim stamps the update time with its zone; the creation time keeps its form.
  BrowserTaskRecord claimed = task;
  claimed.status = BrowserTaskStatus::claimed;
  claimed.claimed_by = "w1";
  // now_utc carries a zone, and the written updated_at ends in Z, while created_at keeps its naive
  // form.
  claimed.updated_at = DateTime::now_utc();
  out = rec::to_json(rec::checked(claimed));
  EXPECT_EQ(out.at("updated_at").get<std::string>().back(), 'Z');
  EXPECT_FALSE(ends_with_offset(out.at("created_at").get<std::string>()));

  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // Keys follow declaration order; unset claimed_by, message, result and error are still written.
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "task_type", "status", "source_text", "visible", "metadata",
                                            "claimed_by", "message", "result", "error", "created_at",
                                            "updated_at"}));
  EXPECT_TRUE(out.at("message").is_null());
  EXPECT_EQ(out.at("metadata"), Json::object());
}

TEST(BrowserTaskRecord, StoredRowsReadBackAsGiven) {
  const Json row = {{"task_id", "browser-x"},
                    {"task_type", "douyin_extract"},
                    {"status", "succeeded"},
                    {"source_text", "s"},
                    {"visible", true},
                    {"created_at", "2024-05-06T07:08:09.250000"},
                    {"updated_at", "2024-05-06T07:08:10+00:00"}};
  // parse_stored reads a stored row. The naive microsecond time comes back exactly, trailing zeros
  // included, while +00:00 again becomes Z.
  const Json out = rec::to_json(rec::parse_stored<BrowserTaskRecord>(row));
  EXPECT_EQ(out.at("created_at"), "2024-05-06T07:08:09.250000");
  EXPECT_EQ(out.at("updated_at"), "2024-05-06T07:08:10Z");

  Json no_visible = row;
  no_visible.erase("visible");
  // BrowserTaskRecord gives visible no default. Parsed as a body, a missing visible is a missing
  // failure at body.visible; parse_stored throws InternalValidationError instead.
  expect_refused<BrowserTaskRecord>({no_visible, {"body", "visible"}, "missing", "Field required"});
  EXPECT_THROW(rec::parse_stored<BrowserTaskRecord>(no_visible), rec::InternalValidationError);
}

TEST(BrowserWorkerHealthResponse, WrittenFormAndNestedFailures) {
  // A default-constructed response is written as inactive with zero workers and an empty list,
  // without a check.
  EXPECT_EQ(dump_compact(rec::to_json(BrowserWorkerHealthResponse{})),
            R"({"active":false,"active_worker_count":0,"workers":[]})");

  BrowserWorkerRecord worker;
  worker.worker_id = "w1";
  worker.provider = BrowserProvider::chrome_for_testing;
  worker.platform = "darwin";
  // The dereference assumes this fixed naive literal parses.
  worker.last_seen_at = *DateTime::parse("2024-05-06T07:08:09");
  worker.active = true;
  BrowserWorkerHealthResponse health{true, 1, {worker}};
  EXPECT_EQ(dump_compact(rec::to_json(rec::checked(health))),
            R"({"active":true,"active_worker_count":1,"workers":[{"worker_id":"w1","provider":"chrome-for-testing",)"
            R"("platform":"darwin","last_seen_at":"2024-05-06T07:08:09","active":true}]})");

  // bad starts from the written form of a valid response; the second worker is a copy with an
  // unknown provider, so the failure location includes the list index 1.
  Json bad = rec::to_json(health);
  bad["workers"].push_back(bad["workers"][0]);
  bad["workers"][1]["provider"] = "firefox";
  expect_refused<BrowserWorkerHealthResponse>({bad, {"body", "workers", 1, "provider"}, "enum", nullptr});
  // workers has no default, so leaving it out is a missing failure.
  expect_refused<BrowserWorkerHealthResponse>(
      {Json{{"active", false}, {"active_worker_count", 0}}, {"body", "workers"}, "missing", "Field required"});
}

TEST(BrowserTaskLogRecord, EmptyLogIsText) {
  // An empty log is kept as "" and not turned into null; a null log is refused as string_type.
  EXPECT_EQ(dump_compact(rec::to_json(rec::parse<BrowserTaskLogRecord>(Json{{"log", ""}}))), R"({"log":""})");
  expect_refused<BrowserTaskLogRecord>({{{"log", nullptr}}, {"body", "log"}, "string_type", nullptr});
}

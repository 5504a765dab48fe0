// Browser tasks and their logs: insert, listing, the atomic claim, updates, log lines.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "support/store_fixture.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::at;

namespace {

// Claiming a task writes this exact message into it.
constexpr const char* kClaimMessage = "浏览器任务已被桌面端领取。";

class StoreBrowserTasks : public tavirel_test::StoreTest {
 protected:
  StoreBrowserTasks() : StoreTest("browser_tasks", "task_id") {}

  // New tasks are stamped with UTC times without offset, as the task service makes them.
  BrowserTaskRecord task(const std::string& id, const char* created = "2024-05-01T08:00:00.000100",
                         BrowserTaskStatus status = BrowserTaskStatus::queued) {
    BrowserTaskRecord t;
    t.task_id = id;
    t.task_type = BrowserTaskType::douyin_extract;
    t.status = status;
    t.source_text = "https://v.douyin.com/abc/ 复制此链接";
    t.visible = true;
    t.metadata = Json{{"project_id", "p1"}, {"备注", "测试"}};
    t.created_at = at(created);
    t.updated_at = at(created);
    return t;
  }

};

// Records are compared as compact JSON text, so every field and its form must match.
std::string as_text(const BrowserTaskRecord& t) { return dump_compact(rec::to_json(t)); }

std::vector<std::string> ids(const std::vector<BrowserTaskRecord>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.task_id);
  return out;
}

}  // namespace

TEST_F(StoreBrowserTasks, StoredTaskReadsBackAsWritten) {
  BrowserTaskRecord t = task("t1");
  t.visible = false;
  t.result = Json{{"title", "标题"}};
  t.message = "消息";
  store.insert_browser_task(t);
  const auto back = store.get_browser_task("t1");
  ASSERT_TRUE(back);
  // The JSON text comparison also covers optional fields that were left unset.
  EXPECT_EQ(as_text(*back), as_text(t));
  EXPECT_FALSE(back->created_at.has_offset());
  const auto row = raw("t1");
  // visible=false is stored as integer 0. The stamp text keeps its microseconds and stays without
  // an offset.
  EXPECT_EQ(row["visible"].integer, 0);
  EXPECT_EQ(row["created_at"].text, "2024-05-01T08:00:00.000100");
  // Metadata and result are stored with ", " and ": " separators and unescaped non-ASCII
  // characters.
  EXPECT_EQ(row["metadata_json"].text, R"({"project_id": "p1", "备注": "测试"})");
  EXPECT_EQ(row["result_json"].text, R"({"title": "标题"})");
  EXPECT_FALSE(store.get_browser_task("missing"));
}

TEST_F(StoreBrowserTasks, DuplicateIdFailsAndKeepsTheStoredTask) {
  store.insert_browser_task(task("t1"));
  BrowserTaskRecord other = task("t1");
  other.source_text = "other";
  // A duplicate id throws, and the stored task keeps its original source_text.
  EXPECT_THROW(store.insert_browser_task(other), sql::SqliteError);
  EXPECT_EQ(store.get_browser_task("t1")->source_text, task("t1").source_text);
}

// Insert order differs from date order. Listing is oldest first by created_at, the status filter
// keeps that order, and the limit cuts from the oldest.
TEST_F(StoreBrowserTasks, ListsOldestFirstWithStatusAndLimit) {
  store.insert_browser_task(task("c", "2024-05-03T00:00:00"));
  store.insert_browser_task(task("a", "2024-05-01T00:00:00"));
  store.insert_browser_task(task("b", "2024-05-02T00:00:00", BrowserTaskStatus::failed));
  EXPECT_EQ(ids(store.list_browser_tasks()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(store.list_browser_tasks(BrowserTaskStatus::queued)), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(store.list_browser_tasks(std::nullopt, 2)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(store.list_browser_tasks(BrowserTaskStatus::queued, 1)), (std::vector<std::string>{"a"}));
  // A limit of 0 gives nothing, while -1 applies no limit and returns all three.
  EXPECT_TRUE(store.list_browser_tasks(std::nullopt, 0).empty());
  EXPECT_EQ(store.list_browser_tasks(std::nullopt, -1).size(), 3u);
}

TEST_F(StoreBrowserTasks, ClaimsTheOldestQueuedTaskOnce) {
  // An empty table yields no claim rather than an error.
  EXPECT_FALSE(store.claim_next_browser_task("worker-1"));

  // This task is the oldest, but waiting_for_user is not claimable; only queued tasks are taken.
  store.insert_browser_task(task("old-waiting", "2024-05-01T00:00:00", BrowserTaskStatus::waiting_for_user));
  BrowserTaskRecord second = task("second", "2024-05-03T00:00:00");
  store.insert_browser_task(second);
  // "first" is inserted after "second" but has the earlier created_at, so the claim orders by
  // date, not insertion.
  BrowserTaskRecord first = task("first", "2024-05-02T00:00:00");
  // The existing error and empty result are kept through the claim, and only status, claimer and
  // message change.
  first.error = "earlier";
  first.result = Json::object();
  store.insert_browser_task(first);

  const auto claimed = store.claim_next_browser_task("worker-1");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->task_id, "first");
  EXPECT_EQ(claimed->status, BrowserTaskStatus::claimed);
  EXPECT_EQ(claimed->claimed_by, "worker-1");
  EXPECT_EQ(claimed->message, kClaimMessage);
  EXPECT_EQ(claimed->error, "earlier");
  EXPECT_EQ(claimed->result, Json::object());
  EXPECT_EQ(claimed->metadata, first.metadata);
  EXPECT_TRUE(claimed->created_at.same_form(first.created_at));
  // The claim rewrites updated_at with a +00:00 offset, while created_at keeps its offset-free
  // form.
  EXPECT_TRUE(raw("first")["updated_at"].text.ends_with("+00:00"));
  // The returned record equals what is stored afterwards.
  EXPECT_EQ(as_text(*claimed), as_text(*store.get_browser_task("first")));

  EXPECT_EQ(store.claim_next_browser_task("worker-2")->task_id, "second");
  // Once both queued tasks are taken, further claims return nothing.
  EXPECT_FALSE(store.claim_next_browser_task("worker-3"));
  EXPECT_EQ(store.get_browser_task("old-waiting")->status, BrowserTaskStatus::waiting_for_user);
}

TEST_F(StoreBrowserTasks, EachTaskIsClaimedExactlyOnceUnderContention) {
  constexpr int kTasks = 64;
  constexpr int kWorkers = 8;
  for (int i = 0; i < kTasks; ++i) {
    char stamp[40];
    // i/60 and i%60 become minutes and seconds, giving distinct rising stamps. For example, i=61
    // gives "08:01:01"; with 64 tasks only minutes 0 and 1 occur.
    std::snprintf(stamp, sizeof stamp, "2024-05-01T08:%02d:%02d", i / 60, i % 60);
    store.insert_browser_task(task("t" + std::to_string(i), stamp));
  }
  std::mutex mu;
  // A multiset keeps duplicates, so a task claimed twice would show in the count.
  std::multiset<std::string> claimed;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string worker = "worker-" + std::to_string(w);
      for (;;) {
        try {
          const auto t = store.claim_next_browser_task(worker);
          if (!t) return;
          std::lock_guard lock(mu);
          // Each claimed task must name the worker that asked for it.
          if (t->claimed_by != worker) failures.push_back(t->task_id + " claimed by " + t->claimed_by.value_or(""));
          claimed.insert(t->task_id);
        } catch (const sql::SqliteError& e) {
          // A claim that waited out the busy time-out took nothing; the worker asks again.
          if (!e.is_busy()) {
            // Any other SQLite error is recorded and ends that worker.
            std::lock_guard lock(mu);
            failures.push_back(e.what());
            return;
          }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // The streamed message is evaluated only when the check fails, so front() is never reached on an
  // empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kTasks));
  // 64 claims with 64 distinct ids means each task was claimed exactly once.
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), static_cast<std::size_t>(kTasks));
  EXPECT_TRUE(store.list_browser_tasks(BrowserTaskStatus::queued).empty());
  // All 64 tasks end in claimed and none remain queued.
  EXPECT_EQ(store.list_browser_tasks(BrowserTaskStatus::claimed).size(), static_cast<std::size_t>(kTasks));
}

TEST_F(StoreBrowserTasks, UpdateSetsKeepsOrClearsEachColumn) {
  BrowserTaskRecord t = task("t1");
  t.claimed_by = "worker-1";
  t.message = "old message";
  t.result = Json{{"a", 1}};
  t.error = "old error";
  store.insert_browser_task(t);

  // Only status is given. claimed_by is kept, but message, result and error are cleared, not kept.
  store.update_browser_task("t1", {.status = BrowserTaskStatus::capturing});
  auto back = store.get_browser_task("t1");
  EXPECT_EQ(back->status, BrowserTaskStatus::capturing);
  EXPECT_EQ(back->claimed_by, "worker-1");
  EXPECT_FALSE(back->message);
  EXPECT_FALSE(back->result);
  EXPECT_FALSE(back->error);
  // A cleared result is stored as SQL NULL, not as text.
  EXPECT_TRUE(raw("t1")["result_json"].is_null());
  // updated_at is rewritten with an offset, while the other columns stay as inserted.
  EXPECT_TRUE(back->updated_at.has_offset());
  EXPECT_EQ(back->source_text, t.source_text);
  EXPECT_EQ(back->metadata, t.metadata);
  EXPECT_TRUE(back->created_at.same_form(t.created_at));

  store.update_browser_task("t1", {.status = BrowserTaskStatus::succeeded,
                                   .claimed_by = "worker-2",
                                   .message = "完成",
                                   .result = Json::object(),
                                   .error = "部分失败"});
  back = store.get_browser_task("t1");
  EXPECT_EQ(back->claimed_by, "worker-2");
  EXPECT_EQ(back->message, "完成");
  EXPECT_EQ(back->result, Json::object());
  // An empty object is stored as "{}", which is distinct from NULL.
  EXPECT_EQ(raw("t1")["result_json"].text, "{}");
  EXPECT_EQ(back->error, "部分失败");

  // An unknown task: nothing happens and nothing is reported.
  store.update_browser_task("missing", {.status = BrowserTaskStatus::failed});
  // The count of one shows the update on an unknown id inserted no row.
  EXPECT_EQ(store.list_browser_tasks().size(), 1u);
}

TEST_F(StoreBrowserTasks, RowConversion) {
  store.insert_browser_task(task("t1"));
  // Any nonzero integer reads as visible=true.
  set_raw("t1", "visible", 2);
  set_raw("t1", "metadata_json", "");
  // Empty result text reads as no result, while empty metadata text becomes an empty object.
  set_raw("t1", "result_json", "");
  auto back = store.get_browser_task("t1");
  EXPECT_TRUE(back->visible);
  EXPECT_EQ(back->metadata, Json::object());
  EXPECT_FALSE(back->result);

  // An unknown status fails conversion for a single read and for a list.
  set_raw("t1", "status", "paused");
  EXPECT_THROW(store.get_browser_task("t1"), rec::InternalValidationError);
  EXPECT_THROW(store.list_browser_tasks(), rec::InternalValidationError);
  set_raw("t1", "status", "queued");
  // A "Z" suffix is not accepted as an offset; reading it throws std::invalid_argument.
  set_raw("t1", "created_at", "2024-05-01T08:00:00Z");
  EXPECT_THROW(store.list_browser_tasks(), std::invalid_argument);
}

TEST_F(StoreBrowserTasks, LogLinesReadBackInOrder) {
  // A task with no log lines gives an empty string.
  EXPECT_EQ(store.read_browser_task_log("t1"), "");
  store.append_browser_task_log("t1", "任务已创建");
  store.append_browser_task_log("other", "elsewhere");
  // A line with an embedded newline is kept as one entry.
  store.append_browser_task_log("t1", "第二行\n带换行");
  // Each line's stored created_at carries a +00:00 offset, read here to build the expected text.
  const auto rows = store.connect()->query("SELECT created_at FROM browser_task_logs WHERE task_id = 't1' ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0]["created_at"].text.ends_with("+00:00"));
  // Lines come back in insertion order as "[stamp] text", joined by newlines with none at the end.
  // The other task's line is excluded.
  EXPECT_EQ(store.read_browser_task_log("t1"), "[" + rows[0]["created_at"].text + "] 任务已创建\n[" +
                                                   rows[1]["created_at"].text + "] 第二行\n带换行");
  EXPECT_EQ(store.read_browser_task_log("missing"), "");
}

// The browser task queue over a fresh store: creation, listing, claims, updates, cancels and the
// log, and that a final task never changes again when requests race.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::TempDir;

namespace {

// Each test gets a fresh SQLite store in its own temporary directory, and init() runs before any
// service call touches the tables.
class BrowserTasks : public ::testing::Test {
 protected:
  void SetUp() override { store->init(); }

  // An empty id lets the service generate one, while a non-empty id is used as given.
  BrowserTaskRecord create(BrowserTaskType type = BrowserTaskType::douyin_extract, const std::string& id = {}) {
    CreateBrowserTaskRequest request;
    request.task_type = type;
    request.source_text = "https://v.douyin.com/abc/";
    request.metadata = Json{{"platform", "douyin"}};
    return service.create_task(request, id);
  }
  static ClaimBrowserTaskRequest worker(const std::string& id) { return ClaimBrowserTaskRequest{id}; }
  static BrowserTaskUpdateRequest update(BrowserTaskStatus status, std::optional<std::string> message = {},
                                         std::optional<std::string> error = {}, std::optional<Json> result = {}) {
    // The request's fields run message, result, error, while this helper takes message, error,
    // result, so the arguments are placed by field order here.
    return BrowserTaskUpdateRequest{status, std::move(message), std::move(result), std::move(error)};
  }
  // The texts of the log lines, without their times.
  std::vector<std::string> log_texts(const std::string& id) {
    std::vector<std::string> texts;
    const std::string log = service.get_logs(id).log;
    std::size_t start = 0;
    while (start <= log.size()) {
      // find returns npos when no newline is left, and min clamps it to the end of the log.
      const std::size_t end = std::min(log.find('\n', start), log.size());
      const std::string line = log.substr(start, end - start);
      const std::size_t close = line.find("] ");
      EXPECT_TRUE(line.starts_with("[") && close != std::string::npos) << line;
      texts.push_back(line.substr(close + 2));
      start = end + 1;
    }
    return texts;
  }

  // Members are built in declaration order, so dir exists before the store opens its file, and the
  // store exists before the service takes it.
  TempDir dir;
  std::shared_ptr<Store> store = std::make_shared<Store>(dir / "tavirel.sqlite3");
  BrowserTaskService service{store};
};

// The ids keep the listing's order, so tests can compare order as well as membership.
std::vector<std::string> ids(const std::vector<BrowserTaskRecord>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.task_id);
  return out;
}

}  // namespace

TEST_F(BrowserTasks, CreatedTaskIsQueuedWithOneLogLine) {
  const auto task = create();
  // The id is "browser-" (8 characters) followed by 32 lowercase hex digits.
  ASSERT_EQ(task.task_id.size(), 8u + 32u);
  EXPECT_TRUE(task.task_id.starts_with("browser-"));
  EXPECT_EQ(task.task_id.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_EQ(task.status, BrowserTaskStatus::queued);
  // created_at is stored without an offset, while its log line still carries +00:00.
  EXPECT_FALSE(task.created_at.has_offset());
  EXPECT_TRUE(task.created_at.same_form(task.updated_at));
  EXPECT_FALSE(task.claimed_by || task.message || task.result || task.error);

  const auto stored = service.get_task(task.task_id);
  // The JSON dumps are compared, so every field, including each timestamp's form, must match what
  // create returned.
  EXPECT_EQ(dump_compact(rec::to_json(stored)), dump_compact(rec::to_json(task)));
  const std::string log = service.get_logs(task.task_id).log;
  EXPECT_EQ(log.find('\n'), std::string::npos);
  EXPECT_TRUE(log.ends_with("+00:00] Browser task created")) << log;

  const auto chosen = create(BrowserTaskType::platform_account_login, "browser-chosen");
  EXPECT_EQ(chosen.task_id, "browser-chosen");
  // A duplicate explicit id throws and adds no row, so exactly two tasks remain.
  EXPECT_ANY_THROW(create(BrowserTaskType::platform_account_login, "browser-chosen"));
  EXPECT_EQ(service.list_tasks().size(), 2u);
}

TEST_F(BrowserTasks, UnknownIdsAreNotFound) {
  EXPECT_THROW(service.get_task("browser-none"), BrowserTaskNotFoundError);
  EXPECT_THROW(service.get_logs("browser-none"), BrowserTaskNotFoundError);
  EXPECT_THROW(service.claim_task("browser-none", worker("w")), BrowserTaskNotFoundError);
  EXPECT_THROW(service.update_task("browser-none", update(BrowserTaskStatus::failed)), BrowserTaskNotFoundError);
  EXPECT_THROW(service.cancel_task("browser-none"), BrowserTaskNotFoundError);
  try {
    service.get_task("browser-none");
  } catch (const BrowserTaskNotFoundError& e) {
    // The not-found error's text is the bare id.
    EXPECT_STREQ(e.what(), "browser-none");
  }
  EXPECT_TRUE(service.list_tasks().empty());
}

TEST_F(BrowserTasks, ListingIsOldestFirstFilteredAndLimited) {
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) made.push_back(create().task_id);
  service.claim_task(made[1], worker("w"));
  service.claim_task(made[3], worker("w"));
  // Listing stays in creation order whatever the status, and the filter and the limit combine:
  // claimed with limit 1 gives made[1].
  EXPECT_EQ(ids(service.list_tasks()), made);
  EXPECT_EQ(ids(service.list_tasks(std::nullopt, 2)), (std::vector<std::string>{made[0], made[1]}));
  EXPECT_EQ(ids(service.list_tasks(BrowserTaskStatus::claimed)), (std::vector<std::string>{made[1], made[3]}));
  EXPECT_EQ(ids(service.list_tasks(BrowserTaskStatus::claimed, 1)), (std::vector<std::string>{made[1]}));
}

TEST_F(BrowserTasks, ClaimNextTakesTheOldestQueuedTask) {
  // With nothing queued, claim_next_task returns empty instead of throwing.
  EXPECT_FALSE(service.claim_next_task(worker("w1")));
  const auto first = create();
  const auto second = create();
  const auto third = create();
  service.claim_task(first.task_id, worker("w0"));

  // The first task is already claimed, so the oldest queued task is the second.
  const auto claimed = service.claim_next_task(worker("w1"));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->task_id, second.task_id);
  EXPECT_EQ(claimed->status, BrowserTaskStatus::claimed);
  EXPECT_EQ(claimed->claimed_by, "w1");
  EXPECT_EQ(claimed->message, BROWSER_TASK_CLAIMED_MESSAGE);
  // A claim gives updated_at an offset while created_at keeps its offset-free form.
  EXPECT_TRUE(claimed->updated_at.has_offset());
  EXPECT_FALSE(claimed->created_at.has_offset());
  EXPECT_EQ(log_texts(second.task_id), (std::vector<std::string>{"Browser task created", "Claimed by w1"}));

  EXPECT_EQ(service.claim_next_task(worker("w2"))->task_id, third.task_id);
  EXPECT_FALSE(service.claim_next_task(worker("w3")));
}

TEST_F(BrowserTasks, ClaimByIdOnlyFromQueued) {
  const auto task = create();
  const auto claimed = service.claim_task(task.task_id, worker("w1"));
  EXPECT_EQ(claimed.status, BrowserTaskStatus::claimed);
  EXPECT_EQ(claimed.claimed_by, "w1");
  EXPECT_TRUE(claimed.updated_at.has_offset());
  try {
    service.claim_task(task.task_id, worker("w2"));
    FAIL() << "a claimed task was claimed again";
  } catch (const BrowserTaskConflictError& e) {
    // The conflict text names the task's current status. The refused claim leaves the claimant and
    // the two log lines as they were.
    EXPECT_EQ(std::string(e.what()), "Browser task " + task.task_id + " cannot be claimed from claimed");
  }
  EXPECT_EQ(service.get_task(task.task_id).claimed_by, "w1");
  EXPECT_EQ(log_texts(task.task_id).size(), 2u);

  // Put back in the queue, it is handed out again, to the new claimant.
  service.update_task(task.task_id, update(BrowserTaskStatus::queued));
  // Updating a claimed task back to queued makes it claimable again.
  EXPECT_EQ(service.claim_next_task(worker("w2"))->claimed_by, "w2");
}

TEST_F(BrowserTasks, UpdateReplacesMessageResultAndErrorAndKeepsTheClaimant) {
  const auto task = create();
  service.claim_task(task.task_id, worker("w1"));
  auto progressed = service.update_task(
      task.task_id, update(BrowserTaskStatus::capturing, "读取页面", "slow", Json{{"title", "标题"}}));
  EXPECT_EQ(progressed.status, BrowserTaskStatus::capturing);
  EXPECT_EQ(progressed.result, (Json{{"title", "标题"}}));
  EXPECT_EQ(progressed.claimed_by, "w1");
  EXPECT_TRUE(progressed.updated_at.has_offset());

  const auto bare = service.update_task(task.task_id, update(BrowserTaskStatus::downloading_media));
  // Each update replaces message, result and error together, so an update without them clears all
  // three. claimed_by survives every update.
  EXPECT_FALSE(bare.message || bare.result || bare.error);
  EXPECT_EQ(bare.claimed_by, "w1");
  EXPECT_EQ(dump_compact(rec::to_json(service.get_task(task.task_id))), dump_compact(rec::to_json(bare)));
}

TEST_F(BrowserTasks, UpdateLogLines) {
  struct Case {
    BrowserTaskStatus status;
    std::optional<std::string> message, error;
    const char* line;
  };
  // A log line is the status alone, or the status followed by ": message" and then ": error" for
  // whichever are present.
  const Case cases[] = {
      {BrowserTaskStatus::queued, {}, {}, "queued"},
      {BrowserTaskStatus::waiting_for_user, "请扫码", {}, "waiting_for_user: 请扫码"},
      {BrowserTaskStatus::capturing, {}, "timeout", "capturing: timeout"},
      {BrowserTaskStatus::failed, "登录失败", "qr expired", "failed: 登录失败: qr expired"},
  };
  for (const auto& c : cases) {
    const auto task = create();
    service.update_task(task.task_id, update(c.status, c.message, c.error));
    EXPECT_EQ(log_texts(task.task_id), (std::vector<std::string>{"Browser task created", c.line}));
  }
}

TEST_F(BrowserTasks, FinalTasksRefuseUpdatesAndCancelsLeaveThemAsTheyAre) {
  // succeeded, partial and failed are all final: an update or claim throws, while a cancel returns
  // the task unchanged and writes no log line.
  for (auto final_status : {BrowserTaskStatus::succeeded, BrowserTaskStatus::partial, BrowserTaskStatus::failed}) {
    const auto task = create();
    const auto done = service.update_task(task.task_id, update(final_status, {}, {}, Json{{"title", "t"}}));
    const std::string before = dump_compact(rec::to_json(done));
    const std::string log_before = service.get_logs(task.task_id).log;
    try {
      service.update_task(task.task_id, update(BrowserTaskStatus::queued));
      FAIL() << "a final task was updated";
    } catch (const BrowserTaskConflictError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Browser task " + task.task_id + " is already " + std::string(rec::to_text(final_status)));
    }
    EXPECT_THROW(service.claim_task(task.task_id, worker("w")), BrowserTaskConflictError);
    EXPECT_EQ(dump_compact(rec::to_json(service.cancel_task(task.task_id))), before);
    EXPECT_EQ(dump_compact(rec::to_json(service.get_task(task.task_id))), before);
    EXPECT_EQ(service.get_logs(task.task_id).log, log_before);
  }
}

TEST_F(BrowserTasks, CancelClearsResultAndKeepsTheClaimant) {
  const auto task = create();
  service.claim_task(task.task_id, worker("w1"));
  service.update_task(task.task_id, update(BrowserTaskStatus::capturing, "m", "e", Json{{"x", 1}}));
  const auto cancelled = service.cancel_task(task.task_id);
  EXPECT_EQ(cancelled.status, BrowserTaskStatus::cancelled);
  // Cancelling a task that isn't final sets the fixed cancel message, clears result and error, and
  // keeps the claimant.
  EXPECT_EQ(cancelled.message, BROWSER_TASK_CANCELLED_MESSAGE);
  EXPECT_FALSE(cancelled.result || cancelled.error);
  EXPECT_EQ(cancelled.claimed_by, "w1");
  EXPECT_EQ(log_texts(task.task_id).back(), "cancelled: 用户已取消浏览器任务。");
  const auto again = service.cancel_task(task.task_id);
  EXPECT_EQ(dump_compact(rec::to_json(again)), dump_compact(rec::to_json(cancelled)));
  // A repeated cancel changes nothing and logs nothing. The four lines are created, claimed,
  // capturing and cancelled.
  EXPECT_EQ(log_texts(task.task_id).size(), 4u);
  EXPECT_THROW(service.update_task(task.task_id, update(BrowserTaskStatus::succeeded)), BrowserTaskConflictError);
}

TEST_F(BrowserTasks, ReleasePrivacySanitizesTheLogWhenOn) {
  const auto task = create();
  service.claim_task(task.task_id, worker("CosyVoice-worker"));
  // Release privacy is applied when the log is read: the stored text keeps the worker name, which
  // shows again once privacy is off.
  EXPECT_NE(service.get_logs(task.task_id).log.find("Claimed by CosyVoice-worker"), std::string::npos);
  service.set_release_privacy(true);
  const std::string sanitized = service.get_logs(task.task_id).log;
  EXPECT_EQ(sanitized.find("CosyVoice"), std::string::npos) << sanitized;
  EXPECT_NE(sanitized.find("Browser task created"), std::string::npos);
  service.set_release_privacy(false);
  EXPECT_NE(service.get_logs(task.task_id).log.find("CosyVoice"), std::string::npos);
}

// Requests race on one task: a cancel against final updates, and claims by id. Exactly one
// change wins; a final task is never written over and its log ends with the winner's line.
TEST_F(BrowserTasks, ConcurrentChangesLeaveOneFinalOutcome) {
  // Eight rounds give the six threads more chances to interleave. Threads 0 and 3 cancel, 1 and 4
  // set succeeded, and 2 and 5 set failed.
  for (int round = 0; round < 8; ++round) {
    const auto task = create();
    service.claim_task(task.task_id, worker("w"));
    std::atomic<int> applied{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        try {
          if (i % 3 == 0) {
            // Never refused: a cancel that comes too late returns the final task unchanged.
            EXPECT_TRUE(is_terminal_browser_task_status(service.cancel_task(task.task_id).status));
          } else {
            service.update_task(task.task_id, update(i % 3 == 1 ? BrowserTaskStatus::succeeded
                                                                : BrowserTaskStatus::failed,
                                                     "m" + std::to_string(i)));
            // applied is counted only after update_task returns. The four updaters end up either
            // applied or refused, and at most one can apply, because a winning cancel leaves none.
            ++applied;
          }
        } catch (const BrowserTaskConflictError& e) {
          EXPECT_TRUE(std::string(e.what()).starts_with("Browser task " + task.task_id + " is already "));
          ++refused;
        }
      });
    }
    // Every thread is joined before the task and its log are read.
    for (auto& t : threads) t.join();
    const auto final_task = service.get_task(task.task_id);
    ASSERT_TRUE(is_terminal_browser_task_status(final_task.status));
    const auto lines = log_texts(task.task_id);
    // Created, claimed, and exactly one final change.
    ASSERT_EQ(lines.size(), 3u) << service.get_logs(task.task_id).log;
    // The third log line starts with the final status, so the winner's change is the one logged.
    EXPECT_TRUE(lines[2].starts_with(std::string(rec::to_text(final_task.status))));
    EXPECT_EQ(applied + refused, 4);
    EXPECT_LE(applied.load(), 1);
  }

  // Six claims by id race on one queued task. Exactly one succeeds, the rest see it already
  // claimed, and the log gains a single claim line.
  const auto task = create();
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      try {
        service.claim_task(task.task_id, worker("w" + std::to_string(i)));
        ++claimed;
      } catch (const BrowserTaskConflictError& e) {
        EXPECT_EQ(std::string(e.what()), "Browser task " + task.task_id + " cannot be claimed from claimed");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(log_texts(task.task_id).size(), 2u);
}

// Eight workers drain the queue, half through a second store on the same file (as another
// process would): every task goes to one worker, and its one claim line names that worker.
TEST_F(BrowserTasks, ConcurrentClaimNextHandsOutEachTaskOnce) {
  std::set<std::string> made;
  for (int i = 0; i < 40; ++i) made.insert(create().task_id);
  // The second Store opens the same SQLite file without init(), since the fixture has already
  // created the tables.
  BrowserTaskService other{std::make_shared<Store>(dir / "tavirel.sqlite3")};
  std::mutex mutex;
  std::map<std::string, std::string> claimant;
  std::multiset<std::string> got;
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      // Even-numbered workers claim through the fixture's service and odd-numbered ones through
      // the second store.
      const BrowserTaskService& through = w % 2 == 0 ? service : other;
      const std::string worker_id = "w" + std::to_string(w);
      // Each worker loops until claim_next_task finds no queued task.
      while (auto task = through.claim_next_task(worker(worker_id))) {
        EXPECT_EQ(task->claimed_by, worker_id);
        // The lock guards the shared containers, which all eight threads fill.
        std::lock_guard lock(mutex);
        got.insert(task->task_id);
        claimant[task->task_id] = worker_id;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Equal sets show every task was handed out. Equal sizes, with got a multiset, show that no task
  // was handed out twice.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), made);
  EXPECT_EQ(got.size(), made.size());
  // claimant keeps the last worker recorded per task, which with no duplicates is its only
  // claimant, and the log's claim line must name that worker.
  for (const auto& [task_id, worker_id] : claimant)
    EXPECT_EQ(log_texts(task_id), (std::vector<std::string>{"Browser task created", "Claimed by " + worker_id}));
}

// Row versions: a write of the store to a table changes that table's version only; a commit of any
// other connection changes every version.
#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::at;

namespace {

class RowsVersions : public tavirel_test::StoreTest {
 protected:
  // Hands the fixture the table this test's raw writes go to and that table's key column, so
  // set_raw("a1", ...) below names the row whose account_id is "a1".
  RowsVersions() : StoreTest("platform_accounts", "account_id") {}

  // Fills every field the account record needs, with the profile folder taken from the id ("a1"
  // gives "/profiles/a1") and the same fixed time for creation and update, so two calls with one
  // id build equal records.
  PlatformAccountRecord account(const std::string& id) {
    PlatformAccountRecord a;
    a.account_id = id;
    a.platform = Platform::douyin;
    a.display_name = "账号";
    a.profile_dir = "/profiles/" + id;
    a.creator_url = "https://creator.example/";
    a.created_at = a.updated_at = at("2024-05-01T08:00:00+00:00");
    return a;
  }

  // One reading of the three tracked tables' versions, taken together so a step can be checked
  // against every table at once.
  struct Versions {
    RowsVersion tasks, accounts, plans;
  };
  Versions versions() {
    return {store.rows_version(RowsTable::browser_tasks), store.rows_version(RowsTable::platform_accounts),
            store.rows_version(RowsTable::publish_plans)};
  }
};

TEST_F(RowsVersions, OwnWritesChangeTheirTableAndOthersChangeEveryTable) {
  // Two readings with no write in between must agree, which shows that reading a version does not
  // move it.
  const Versions start = versions();
  const Versions again = versions();
  EXPECT_EQ(again.tasks, start.tasks);
  EXPECT_EQ(again.accounts, start.accounts);
  EXPECT_EQ(again.plans, start.plans);

  // A write through this store to platform_accounts, which should move only that table's version.
  store.upsert_platform_account(account("a1"));
  const Versions written = versions();
  EXPECT_NE(written.accounts, start.accounts);
  EXPECT_EQ(written.tasks, start.tasks);
  EXPECT_EQ(written.plans, start.plans);

  // A write that changes no row leaves every version as it was.
  EXPECT_FALSE(store.delete_platform_account("missing"));
  // With no browser task stored there is nothing to claim, so the call returns false and changes
  // no row.
  EXPECT_FALSE(store.claim_next_browser_task("w1"));
  const Versions unchanged = versions();
  EXPECT_EQ(unchanged.tasks, written.tasks);
  EXPECT_EQ(unchanged.accounts, written.accounts);

  // Pairs each outside write with a label so a failed expectation names the writer that caused it.
  struct OtherWriter {
    const char* name;
    std::function<void()> write;
  };
  // Three writes the store did not make itself: a plain statement, a second Store opened on the
  // same file, and a statement on a fresh connection to the jobs table, which none of the three
  // tracked versions covers.
  const std::vector<OtherWriter> others{
      {"raw statement", [&] { set_raw("a1", "display_name", "改名"); }},
      {"another store", [&] { Store(store.database_path()).upsert_platform_account(account("a2")); }},
      {"another table", [&] { store.connect()->execute("DELETE FROM jobs"); }},
  };
  for (const auto& other : others) {
    // The versions are read again before each writer, so each one is judged on its own change and
    // not on the ones before it.
    const Versions before = versions();
    other.write();
    const Versions after = versions();
    EXPECT_NE(after.tasks, before.tasks) << other.name;
    EXPECT_NE(after.accounts, before.accounts) << other.name;
    EXPECT_NE(after.plans, before.plans) << other.name;
  }
}

TEST_F(RowsVersions, RefusedWriteLeavesTheRowsAndTheStoreUsable) {
  BrowserTaskRecord task;
  task.task_id = "t1";
  task.source_text = "https://v.douyin.com/abc/";
  task.created_at = task.updated_at = at("2024-05-01T08:00:00");
  // The second argument is a log line written with the task in the same transaction.
  store.insert_browser_task(task, std::string("Browser task created"));
  // The same id again fails in its transaction, log line included; the kept connection goes on.
  EXPECT_THROW(store.insert_browser_task(task, std::string("Browser task created")), sql::SqliteError);
  // With no newline the log holds at most one line, so the refused insert's log line was rolled
  // back along with its row.
  EXPECT_EQ(store.read_browser_task_log("t1").find("\n"), std::string::npos);
  task.task_id = "t2";
  // Inserting without a log line on the same store shows the refused insert left it usable.
  store.insert_browser_task(task);
  // Two rows, t1 and t2: the refused duplicate added none.
  EXPECT_EQ(store.list_browser_tasks().size(), 2u);
}

}  // namespace

// The store's schema, start-up migrations, connection discipline and column conventions.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/store/store.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;

namespace {

std::vector<std::string> column_names(Store& store, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : store.connect()->query("PRAGMA table_info(" + table + ")")) names.push_back(row["name"].text);
  return names;
}

// Returns the declared type of one column, or an empty string when the table has no such column.
std::string column_type(Store& store, const std::string& table, const std::string& column) {
  for (const auto& row : store.connect()->query("PRAGMA table_info(" + table + ")"))
    if (row["name"].text == column) return row["type"].text;
  return "";
}

// Names come from sqlite_master; names starting with sqlite_ are SQLite's own objects, such as the
// indexes it makes for keys, so the index sets below hold only the store's named indexes.
std::set<std::string> schema_objects(Store& store, const std::string& type) {
  std::set<std::string> names;
  for (const auto& row : store.connect()->query(
           "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", {type}))
    names.insert(row["name"].text);
  return names;
}

// Joins type, name and defining SQL of every schema object in a fixed order, so two texts are
// equal only when no object was added, dropped or redefined.
std::string schema_text(Store& store) {
  std::string text;
  for (const auto& row : store.connect()->query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"))
    text += row["type"].text + " " + row["name"].text + " " + row["sql"].text + "\n";
  return text;
}

// Builds the older database with the sqlite3 command-line tool from its committed SQL text.
void make_older_database(const fs::path& db) {
  // The sqlite3 tool does not create the data folder itself, so the folder is made first.
  fs::create_directories(db.parent_path());
  const fs::path sql = fs::path(TAVIREL_SOURCE_DIR) / "tests/fixtures/store/older_schema.sql";
  ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  // ".read" runs the SQL file's statements against the new database file.
  const auto result = run_process({"sqlite3", db.string(), ".read " + sql.string()}, options);
  // A failed ASSERT here returns only from this helper; the test that called it still goes on to
  // init().
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
}

}  // namespace

// Constructing a Store only records the path; neither the folder nor the file is created until
// init().
TEST(StoreSchema, ConstructionTouchesNothing) {
  tavirel_test::TempDir dir;
  Store store(dir / "data" / "tavirel.sqlite3");
  EXPECT_EQ(store.database_path(), dir / "data" / "tavirel.sqlite3");
  EXPECT_FALSE(fs::exists(dir / "data"));
}

// The path is two folders deep and neither exists, so init() must create every missing folder on
// the way.
TEST(StoreSchema, InitCreatesFolderFileTablesAndIndexes) {
  tavirel_test::TempDir dir;
  Store store(dir / "data" / "nested" / "tavirel.sqlite3");
  store.init();
  EXPECT_TRUE(fs::is_regular_file(store.database_path()));
  EXPECT_EQ(schema_objects(store, "table"),
            (std::set<std::string>{"jobs", "workflow_runs", "assets", "browser_tasks", "browser_task_logs",
                                   "library_categories", "library_items", "platform_accounts", "publish_plans"}));
  // Exactly these three indexes, so an index left out or added shows up here.
  EXPECT_EQ(schema_objects(store, "index"),
            (std::set<std::string>{"idx_browser_tasks_status_created_at", "idx_platform_accounts_platform",
                                   "idx_publish_plans_status_created_at"}));
}

TEST(StoreSchema, FreshTablesHaveTheirColumnsInOrder) {
  tavirel_test::TempDir dir;
  Store store(dir / "tavirel.sqlite3");
  store.init();
  const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
      {"jobs",
       {"job_id", "project_id", "status", "request_json", "job_dir", "artifact_dir", "error", "created_at",
        "updated_at", "started_at", "finished_at"}},
      {"workflow_runs",
       {"workflow_id", "project_id", "display_name", "mode", "status", "current_stage", "progress",
        "workspace_snapshot_json", "stage_job_ids_json", "error", "created_at", "updated_at", "started_at",
        "finished_at"}},
      {"assets",
       {"asset_id", "asset_type", "original_name", "stored_name", "path", "size_bytes", "mime_type",
        "metadata_json", "created_at"}},
      {"browser_tasks",
       {"task_id", "task_type", "status", "source_text", "visible", "metadata_json", "claimed_by", "message",
        "result_json", "error", "created_at", "updated_at"}},
      {"browser_task_logs", {"id", "task_id", "message", "created_at"}},
      {"library_categories", {"library_type", "name", "created_at", "updated_at"}},
      {"library_items",
       {"item_id", "library_type", "asset_id", "name", "category", "tags_json", "metadata_json", "created_at",
        "updated_at"}},
      {"platform_accounts",
       {"account_id", "platform", "display_name", "avatar_url", "platform_user_id", "following_count",
        "follower_count", "like_count", "profile_dir", "creator_url", "status", "last_verified_at", "created_at",
        "updated_at"}},
      {"publish_plans",
       {"plan_id", "source_video_json", "copy_json", "accounts_json", "status", "schedule_mode", "scheduled_at",
        "error", "created_at", "updated_at"}},
  };
  // Vectors are compared in order, so a column in the wrong place fails as much as a missing one.
  for (const auto& [table, columns] : tables) EXPECT_EQ(column_names(store, table), columns) << table;
}

TEST(StoreSchema, SecondInitChangesNothing) {
  tavirel_test::TempDir dir;
  Store store(dir / "tavirel.sqlite3");
  store.init();
  const std::string before = schema_text(store);
  store.init();
  EXPECT_EQ(schema_text(store), before);
}

TEST(StoreSchema, OlderDatabaseGainsItsMissingColumnsAndKeepsItsRows) {
  tavirel_test::TempDir dir;
  Store store(dir / "data" / "tavirel.sqlite3");
  make_older_database(store.database_path());
  store.init();

  // Added columns stand at the end of the migrated tables.
  const auto jobs = column_names(store, "jobs");
  // Columns added by the migration land after the older table's own columns, so the last three are
  // checked in the order they are added.
  EXPECT_EQ(std::vector<std::string>(jobs.end() - 3, jobs.end()),
            (std::vector<std::string>{"project_id", "started_at", "finished_at"}));
  EXPECT_EQ(column_names(store, "assets").back(), "metadata_json");
  EXPECT_EQ(column_names(store, "browser_tasks").back(), "metadata_json");
  const auto accounts = column_names(store, "platform_accounts");
  EXPECT_EQ(std::vector<std::string>(accounts.end() - 2, accounts.end()),
            (std::vector<std::string>{"following_count", "follower_count"}));
  // Only presence is compared: the existing like_count keeps its own type.
  EXPECT_EQ(column_type(store, "platform_accounts", "like_count"), "INTEGER");
  // The three indexes exist on the migrated database too, not only on a fresh one.
  EXPECT_EQ(schema_objects(store, "index").size(), 3u);

  const auto job = store.get_job("job-old");
  ASSERT_TRUE(job);
  // The row written before the migration has no value in the added columns, so these read back as
  // absent.
  EXPECT_FALSE(job->project_id);
  EXPECT_FALSE(job->started_at);
  EXPECT_FALSE(job->finished_at);
  EXPECT_EQ(job->request["script"], "旧的脚本");

  const auto asset = store.get_asset("asset-old");
  ASSERT_TRUE(asset);
  // An asset row from before metadata_json existed reads back with an empty object.
  EXPECT_EQ(asset->metadata, Json::object());

  const auto task = store.get_browser_task("task-old");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->metadata, Json::object());
  // The old task's time stamp was stored without an offset and keeps none when read.
  EXPECT_FALSE(task->created_at.has_offset());

  const auto account = store.get_platform_account("account-old");
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->following_count);
  EXPECT_FALSE(account->follower_count);
  EXPECT_FALSE(account->like_count);

  // The later tables exist and work.
  EXPECT_TRUE(store.list_workflow_runs().empty());
  EXPECT_TRUE(store.list_publish_plans().empty());
  // A second init on the migrated file must leave the schema text as the first one left it.
  const std::string after_first = schema_text(store);
  store.init();
  EXPECT_EQ(schema_text(store), after_first);
}

// After the folder is removed, the next read finds a file at the path again but without the
// store's tables, so the query fails on the missing table.
TEST(StoreSchema, DeletedDatabaseFileFailsOnMissingTable) {
  tavirel_test::TempDir dir;
  Store store(dir / "data" / "tavirel.sqlite3");
  store.init();
  fs::remove_all(dir / "data");
  EXPECT_THROW(store.list_jobs(), sql::SqliteError);
  EXPECT_TRUE(fs::exists(store.database_path()));
}

// BEGIN IMMEDIATE makes the holder connection take the write lock at once, so the store's delete
// must wait and then fail as busy.
TEST(StoreSchema, WriterBlockedPastTheBusyWaitFailsAndChangesNothing) {
  tavirel_test::TempDir dir;
  Store store(dir / "tavirel.sqlite3");
  store.init();
  auto holder = store.connect();
  holder->begin_immediate();
  try {
    store.delete_job("any");
    FAIL() << "expected a busy error";
  } catch (const sql::SqliteError& e) {
    EXPECT_TRUE(e.is_busy()) << e.what();
  }
  // Once the lock is released the same delete runs, and false shows the failed attempt left
  // nothing for it to delete.
  holder->rollback();
  EXPECT_FALSE(store.delete_job("any"));
}

// ---- time-stamp columns

TEST(StoreTimeStamps, AsUtcReaderNormalisesToUtc) {
  // A time with no offset is taken as UTC and gains "+00:00" unchanged.
  const DateTime naive = Store::datetime_from_iso_as_utc("2024-03-01T08:15:30");
  EXPECT_EQ(naive.to_iso(), "2024-03-01T08:15:30+00:00");
  // The +08:00 time is moved back eight hours, 08:15:30 to 00:15:30, and the fraction .25 is
  // written as six digits, .250000.
  const DateTime shifted = Store::datetime_from_iso_as_utc("2024-03-01T08:15:30.250000+08:00");
  EXPECT_EQ(shifted.to_iso(), "2024-03-01T00:15:30.250000+00:00");
  // A -05:00 offset moves the time forward five hours, 02:00 to 07:00.
  EXPECT_EQ(Store::datetime_from_iso_as_utc("2024-03-01T02:00:00-05:00").to_iso(), "2024-03-01T07:00:00+00:00");
  // This reader rejects the "Z" suffix even though DateTime::parse accepts it, as the next test
  // shows.
  EXPECT_THROW(Store::datetime_from_iso_as_utc("2024-03-01T08:15:30Z"), std::invalid_argument);
}

TEST(StoreTimeStamps, WriterKeepsTheOffsetOrItsAbsence) {
  // A "Z" time is written with the numeric offset "+00:00".
  EXPECT_EQ(Store::datetime_to_iso(*DateTime::parse("2024-03-01T08:15:30Z")), "2024-03-01T08:15:30+00:00");
  // A time without an offset is written without one, with its microseconds as six digits.
  EXPECT_EQ(Store::datetime_to_iso(*DateTime::parse("2024-03-01T08:15:30.000001")), "2024-03-01T08:15:30.000001");
  // For these texts, parsing and writing back gives the same text, offset or no offset.
  for (const char* text : {"2024-03-01T08:15:30+00:00", "2024-03-01T08:15:30.123456", "2024-12-31T23:59:59-03:00"})
    EXPECT_EQ(Store::datetime_to_iso(DateTime::from_isoformat(text)), text);
}


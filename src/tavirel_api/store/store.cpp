/*
 * Sets up the store's single SQLite database. connect opens a fresh connection for each caller,
 * first creating the file's folder. init enables write-ahead logging, creates every table and
 * index that is absent, and uses ensure_column to add columns an older file lacks. It then keeps
 * one connection open. The schema texts below are used only by init, and datetime_from_iso_as_utc
 * turns stored time stamps into UTC values.
 */
#include "tavirel_api/store/store.hpp"

#include <set>
#include <stdexcept>


namespace tavirel_api {
namespace {

// Every connection opened by connect waits up to this many milliseconds for another connection's
// lock before SQLite reports busy.
constexpr int kBusyTimeoutMs = 5000;

// project_id, started_at and finished_at are nullable because init may add them with ALTER TABLE
// ADD COLUMN, which accepts NOT NULL only together with a non-null default.
const char* const kCreateJobs = R"(CREATE TABLE IF NOT EXISTS jobs (
  job_id TEXT PRIMARY KEY,
  project_id TEXT,
  status TEXT NOT NULL,
  request_json TEXT NOT NULL,
  job_dir TEXT NOT NULL,
  artifact_dir TEXT NOT NULL,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT
))";

const char* const kCreateWorkflowRuns = R"(CREATE TABLE IF NOT EXISTS workflow_runs (
  workflow_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  mode TEXT NOT NULL,
  status TEXT NOT NULL,
  current_stage TEXT,
  progress INTEGER NOT NULL,
  workspace_snapshot_json TEXT NOT NULL,
  stage_job_ids_json TEXT NOT NULL,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT
))";

// The '{}' default matches the definition ensure_column adds, so rows that existed before the
// column read back as an empty object.
const char* const kCreateAssets = R"(CREATE TABLE IF NOT EXISTS assets (
  asset_id TEXT PRIMARY KEY,
  asset_type TEXT NOT NULL,
  original_name TEXT NOT NULL,
  stored_name TEXT NOT NULL,
  path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  mime_type TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
))";

const char* const kCreateBrowserTasks = R"(CREATE TABLE IF NOT EXISTS browser_tasks (
  task_id TEXT PRIMARY KEY,
  task_type TEXT NOT NULL,
  status TEXT NOT NULL,
  source_text TEXT NOT NULL,
  visible INTEGER NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  claimed_by TEXT,
  message TEXT,
  result_json TEXT,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// Covers a status filter ordered by created_at without a separate sort step.
const char* const kCreateBrowserTaskIndex =
    "CREATE INDEX IF NOT EXISTS idx_browser_tasks_status_created_at ON browser_tasks (status, created_at DESC)";

// AUTOINCREMENT ids only grow and are never reused, so ordering by id follows append order even
// when two lines share a created_at.
const char* const kCreateBrowserTaskLogs = R"(CREATE TABLE IF NOT EXISTS browser_task_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at TEXT NOT NULL
))";

// The key is the pair, so one name may exist once per library type, and inserting a duplicate pair
// is a constraint error.
const char* const kCreateLibraryCategories = R"(CREATE TABLE IF NOT EXISTS library_categories (
  library_type TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (library_type, name)
))";

const char* const kCreateLibraryItems = R"(CREATE TABLE IF NOT EXISTS library_items (
  item_id TEXT PRIMARY KEY,
  library_type TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  name TEXT NOT NULL,
  category TEXT NOT NULL,
  tags_json TEXT NOT NULL,
  metadata_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// The three counts are nullable TEXT so that ensure_column can add them to older tables.
const char* const kCreatePlatformAccounts = R"(CREATE TABLE IF NOT EXISTS platform_accounts (
  account_id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  display_name TEXT NOT NULL,
  avatar_url TEXT,
  platform_user_id TEXT,
  following_count TEXT,
  follower_count TEXT,
  like_count TEXT,
  profile_dir TEXT NOT NULL,
  creator_url TEXT NOT NULL,
  status TEXT NOT NULL,
  last_verified_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

const char* const kCreatePlatformAccountIndex =
    "CREATE INDEX IF NOT EXISTS idx_platform_accounts_platform ON platform_accounts (platform, created_at DESC)";

const char* const kCreatePublishPlans = R"(CREATE TABLE IF NOT EXISTS publish_plans (
  plan_id TEXT PRIMARY KEY,
  source_video_json TEXT NOT NULL,
  copy_json TEXT NOT NULL,
  accounts_json TEXT NOT NULL,
  status TEXT NOT NULL,
  schedule_mode TEXT NOT NULL,
  scheduled_at TEXT,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

const char* const kCreatePublishPlanIndex =
    "CREATE INDEX IF NOT EXISTS idx_publish_plans_status_created_at ON publish_plans (status, created_at DESC)";

}  // namespace

Store::Store(std::filesystem::path database_path) : database_path_(std::move(database_path)) {}

// The caller owns the returned connection, and it closes when the pointer is destroyed. Nothing
// here is shared between calls.
std::unique_ptr<sql::Connection> Store::connect() const {
  const auto folder = database_path_.parent_path();
  // A bare file name has an empty parent path, so there is no folder to create.
  if (!folder.empty()) std::filesystem::create_directories(folder);
  return std::make_unique<sql::Connection>(database_path_, kBusyTimeoutMs);
}

// Each statement commits on its own, so a failure leaves the earlier steps in place. Rerunning is
// harmless: CREATE uses IF NOT EXISTS, and ensure_column skips columns that are already present.
void Store::init() const {
  auto c = connect();
  // Write-ahead logging: readers never wait for a writer, and a commit costs one sync, not three.
  c->exec("PRAGMA journal_mode=WAL");
  c->exec(kCreateJobs);
  // ensure_column must follow the CREATE, because table_info of a missing table gives no rows and
  // the ALTER would then fail. On a freshly created table these calls return early.
  ensure_column(*c, "jobs", "project_id", "TEXT");
  ensure_column(*c, "jobs", "started_at", "TEXT");
  ensure_column(*c, "jobs", "finished_at", "TEXT");
  c->exec(kCreateWorkflowRuns);
  c->exec(kCreateAssets);
  ensure_column(*c, "assets", "metadata_json", "TEXT NOT NULL DEFAULT '{}'");
  c->exec(kCreateBrowserTasks);
  ensure_column(*c, "browser_tasks", "metadata_json", "TEXT NOT NULL DEFAULT '{}'");
  c->exec(kCreateBrowserTaskIndex);
  c->exec(kCreateBrowserTaskLogs);
  c->exec(kCreateLibraryCategories);
  c->exec(kCreateLibraryItems);
  c->exec(kCreatePlatformAccounts);
  c->exec(kCreatePlatformAccountIndex);
  ensure_column(*c, "platform_accounts", "following_count", "TEXT");
  ensure_column(*c, "platform_accounts", "follower_count", "TEXT");
  ensure_column(*c, "platform_accounts", "like_count", "TEXT");
  c->exec(kCreatePublishPlans);
  c->exec(kCreatePublishPlanIndex);
  // The kept connection stays open from here on: while one connection is open, closing the
  // others neither checkpoints the log nor deletes and recreates its files at every operation.
  keep_connection_open();
}

// Table and column names come only from the fixed calls of init, never from outside input.
void Store::ensure_column(sql::Connection& connection, const std::string& table_name,
                          const std::string& column_name, const std::string& column_definition) {
  std::set<std::string> names;
  for (const auto& row : connection.query("PRAGMA table_info(" + table_name + ")")) names.insert(row["name"].text);
  if (names.contains(column_name)) return;
  connection.exec("ALTER TABLE " + table_name + " ADD COLUMN " + column_name + " " + column_definition);
}

// A text without an offset is read as UTC, so 12:00 stays 12:00 with offset +00:00. A text at
// 12:00+02:00 is converted to 10:00 UTC.
DateTime Store::datetime_from_iso_as_utc(std::string_view text) {
  const DateTime parsed = DateTime::from_isoformat(text);
  if (!parsed.has_offset()) return parsed.with_offset(0);
  return parsed.to_utc();
}


}  // namespace tavirel_api

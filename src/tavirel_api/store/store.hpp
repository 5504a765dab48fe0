#pragma once
// The one database of the server. Every operation runs in its own transaction, so any thread may
// call any operation. Reads and most writes open their own connection and release it before they
// return; the writes of browser tasks, platform accounts and publish plans share one connection
// that the store keeps, taken in turn under a mutex: those rows change in bursts (eight workers
// claiming at once), and queueing on a mutex beats SQLite's sleeping busy wait. SQLite's file
// locking orders the rest, each writer waiting up to 5 seconds for another connection's lock (then
// sql::SqliteError, busy).
//
// Missing rows are no error (absent, false or 0); a plain insert of an existing key throws
// sql::SqliteError (constraint). Rows are read back through the records' own checks: a row that
// fails them throws rec::InternalValidationError, a bad JSON column nlohmann's parse error and a
// bad time stamp std::invalid_argument.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/accounts.hpp"
#include "tavirel_api/models/assets.hpp"
#include "tavirel_api/models/browser.hpp"
#include "tavirel_api/models/enums.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/models/publish.hpp"
#include "tavirel_api/models/workflows.hpp"
#include "tavirel_api/store/sqlite.hpp"

namespace tavirel_api {

// A library entry as the items table holds it: every field of LibraryItemRecord but `asset`,
// which the library service adds from the asset rows.
struct LibraryItemRow {
  std::string item_id;
  LibraryType library_type = LibraryType::voice;
  std::string asset_id;
  std::string name;
  std::string category;
  std::vector<std::string> tags;
  Json metadata = Json::object();
  DateTime created_at;
  DateTime updated_at;
  static const rec::Schema<LibraryItemRow>& schema();

  static LibraryItemRow from_record(const LibraryItemRecord& item);
  LibraryItemRecord with_asset(AssetRecord asset) const;
};

// The changes of Store::update_workflow_run. `status` is always written; a null `current_stage`
// or `error` clears the stored one; a null `progress`, `stage_job_ids`, `started_at` or
// `finished_at` keeps the stored one.
struct WorkflowRunUpdate {
  WorkflowRunStatus status = WorkflowRunStatus::queued;
  std::optional<WorkflowStage> current_stage = std::nullopt;
  std::optional<int> progress = std::nullopt;
  std::optional<rec::Map<std::string, std::string>> stage_job_ids = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<DateTime> started_at = std::nullopt;
  std::optional<DateTime> finished_at = std::nullopt;
};

// The outcome of Store::swap_workflow_run: the run as stored after the call (none when no run has
// the id) and whether the update was written.
struct WorkflowRunSwap {
  std::optional<WorkflowRunRecord> run;
  bool applied = false;
};

// The changes of Store::update_browser_task. A null `claimed_by` keeps the stored claimant;
// a null `message`, `result` or `error` clears the stored one.
struct BrowserTaskUpdate {
  BrowserTaskStatus status = BrowserTaskStatus::queued;
  std::optional<std::string> claimed_by = std::nullopt;
  std::optional<std::string> message = std::nullopt;
  std::optional<Json> result = std::nullopt;
  std::optional<std::string> error = std::nullopt;
};

// What Store::update_browser_task_from found: `applied` when the task's status allowed the change;
// `task` is the task after the change, or as found when refused; none when the id names no task.
struct BrowserTaskChange {
  bool applied = false;
  std::optional<BrowserTaskRecord> task;
};

// The tables whose rows a service may keep derived copies of (see Store::rows_version).
enum class RowsTable { browser_tasks, platform_accounts, publish_plans };

// Compared whole: a different value means the table's rows may have changed.
struct RowsVersion {
  std::int64_t database = -1;    // the data version of the kept connection: commits of others
  std::uint64_t own_writes = 0;  // writes of this store to the table
  bool operator==(const RowsVersion&) const = default;
};

struct AssetDeletion {
  bool asset_deleted = false;
  std::int64_t library_items_deleted = 0;
};

class Store {
 public:
  // Nothing on disk is touched until the first operation.
  explicit Store(std::filesystem::path database_path);

  const std::filesystem::path& database_path() const { return database_path_; }

  // Creates the database's folder when missing and opens the file (created when missing).
  std::unique_ptr<sql::Connection> connect() const;

  // Creates the tables and indexes and adds the columns an older database lacks. Safe to run
  // any number of times; statements take effect one by one.
  void init() const;

  // ---- jobs
  void upsert_job(const JobRecord& job) const;
  std::vector<JobRecord> list_jobs() const;  // newest created_at first
  // The same list handed over a batch at a time (of about `batch_bytes` of stored requests, or
  // fewer rows), so that no more than one batch is held at once.
  void list_jobs_in_batches(std::size_t batch_bytes,
                            const std::function<void(std::vector<JobRecord>)>& batch) const;
  // The bytes the list's stored texts take: a bound for the size of its answer.
  std::size_t job_list_text_bytes() const;
  std::optional<JobRecord> get_job(const std::string& job_id) const;
  // Records a status change and decides started_at / finished_at from the stored row.
  void update_job_status(const std::string& job_id, JobStatus status,
                         const std::optional<std::string>& error = std::nullopt) const;
  bool delete_job(const std::string& job_id) const;

  // ---- workflow runs
  // What a read or a status write gives back: the whole run, or the run without its workspace
  // snapshot (left an empty object) for callers that look only at its status or index it.
  enum class RunReadBack { whole, without_snapshot };
  void upsert_workflow_run(const WorkflowRunRecord& run) const;
  std::vector<WorkflowRunRecord> list_workflow_runs(std::optional<WorkflowRunStatus> status = std::nullopt,
                                                    RunReadBack read_back = RunReadBack::whole) const;
  std::optional<WorkflowRunRecord> get_workflow_run(const std::string& workflow_id,
                                                    RunReadBack read_back = RunReadBack::whole) const;
  // Gives the record written, or none (nothing written) when no run has that id.
  std::optional<WorkflowRunRecord> update_workflow_run(const std::string& workflow_id,
                                                       const WorkflowRunUpdate& update) const;
  // The same update, written only while the stored status is one of `expected` (a compare and
  // set, so a cancel and a status write of another thread never overwrite one another).
  WorkflowRunSwap swap_workflow_run(const std::string& workflow_id, const std::vector<WorkflowRunStatus>& expected,
                                    const WorkflowRunUpdate& update,
                                    RunReadBack read_back = RunReadBack::whole) const;

  // ---- assets
  void insert_asset(const AssetRecord& asset) const;
  std::vector<AssetRecord> list_assets(std::optional<AssetType> asset_type = std::nullopt) const;
  std::optional<AssetRecord> get_asset(const std::string& asset_id) const;
  bool update_asset_metadata(const std::string& asset_id, const Json& metadata) const;
  // Deletes the library items pointing at the asset and the asset, together.
  AssetDeletion delete_asset_with_library_items(const std::string& asset_id) const;

  // ---- library categories and items
  void upsert_library_category(const LibraryCategoryRecord& category) const;
  std::vector<LibraryCategoryRecord> list_library_categories(LibraryType library_type) const;
  std::optional<LibraryCategoryRecord> rename_library_category(LibraryType library_type, const std::string& old_name,
                                                               const std::string& new_name,
                                                               const DateTime& updated_at) const;
  std::int64_t delete_library_category(LibraryType library_type, const std::string& name) const;
  void insert_library_item(const LibraryItemRow& item) const;
  std::vector<LibraryItemRow> list_library_items(LibraryType library_type) const;
  std::optional<LibraryItemRow> get_library_item(LibraryType library_type, const std::string& item_id) const;
  void update_library_item(const LibraryItemRow& item) const;
  bool delete_library_item(LibraryType library_type, const std::string& item_id) const;

  // ---- browser tasks and their logs
  // With `log_message`, the task's first log line is written in the same transaction.
  void insert_browser_task(const BrowserTaskRecord& task,
                           const std::optional<std::string>& log_message = std::nullopt) const;
  // Oldest created_at first; a negative limit means no limit.
  std::vector<BrowserTaskRecord> list_browser_tasks(std::optional<BrowserTaskStatus> status = std::nullopt,
                                                    std::optional<std::int64_t> limit = std::nullopt) const;
  // Marks the oldest queued task claimed by `worker_id` in one statement; none when none is queued.
  // With `log_message`, the claimed task's log line is written in the same transaction.
  std::optional<BrowserTaskRecord> claim_next_browser_task(const std::string& worker_id,
                                                           const std::optional<std::string>& log_message = std::nullopt) const;
  std::optional<BrowserTaskRecord> get_browser_task(const std::string& task_id) const;
  void update_browser_task(const std::string& task_id, const BrowserTaskUpdate& update) const;
  // The same change made only while the task's status is one of `from`: the check and the write
  // are one statement, so of two concurrent changes at most one sees the status it expects.
  // With `log_message`, a change that is made writes that log line in the same transaction.
  BrowserTaskChange update_browser_task_from(const std::string& task_id, const BrowserTaskUpdate& update,
                                             const std::vector<BrowserTaskStatus>& from,
                                             const std::optional<std::string>& log_message = std::nullopt) const;
  void append_browser_task_log(const std::string& task_id, const std::string& message) const;
  // "[<created_at>] <message>" lines in the order they were appended, joined by "\n".
  std::string read_browser_task_log(const std::string& task_id) const;

  // ---- platform accounts
  void upsert_platform_account(const PlatformAccountRecord& account) const;
  std::vector<PlatformAccountRecord> list_platform_accounts(std::optional<Platform> platform = std::nullopt) const;
  std::optional<PlatformAccountRecord> get_platform_account(const std::string& account_id) const;
  std::optional<PlatformAccountRecord> get_platform_account_by_identity(Platform platform,
                                                                        const std::string& platform_user_id) const;
  bool delete_platform_account(const std::string& account_id) const;

  // ---- publish plans
  void upsert_publish_plan(const PublishPlanRecord& plan) const;
  std::vector<PublishPlanRecord> list_publish_plans(std::optional<PublishPlanStatus> status = std::nullopt) const;
  std::optional<PublishPlanRecord> get_publish_plan(const std::string& plan_id) const;
  bool delete_publish_plan(const std::string& plan_id) const;

  // A value that differs whenever the rows of `table` may have changed since it was last taken:
  // after a write of this store to the table, or after any other connection (another store, a
  // raw statement, another process) committed to the database. Taken before reading the rows, it
  // lets a caller keep what it derived from them until they change.
  RowsVersion rows_version(RowsTable table) const;

  // ---- time-stamp columns (read with DateTime::from_isoformat)
  // A stored text in UTC: a text without offset is taken as UTC. Throws std::invalid_argument.
  static DateTime datetime_from_iso_as_utc(std::string_view text);
  // The stored form: seconds always, ".ffffff" only when non-zero, the offset as "+HH:MM".
  static std::string datetime_to_iso(const DateTime& value) { return value.to_iso(); }

 private:
  static void ensure_column(sql::Connection& connection, const std::string& table_name,
                            const std::string& column_name, const std::string& column_definition);

  static JobRecord job_from_row(const sql::Row& row);
  static WorkflowRunRecord workflow_run_from_row(const sql::Row& row);
  static AssetRecord asset_from_row(const sql::Row& row);
  static LibraryCategoryRecord library_category_from_row(const sql::Row& row);
  static LibraryItemRow library_item_from_row(const sql::Row& row);
  static BrowserTaskRecord browser_task_from_row(const sql::Row& row);
  static PlatformAccountRecord platform_account_from_row(const sql::Row& row);
  static PublishPlanRecord publish_plan_from_row(const sql::Row& row);

  // Runs `fn` in one write transaction on the kept connection, then counts a write of `table`.
  void write(RowsTable table, const std::function<void(sql::Connection&)>& fn) const;

  class Writer;
  static std::shared_ptr<Writer> make_writer();
  void keep_connection_open() const;

  std::filesystem::path database_path_;
  std::shared_ptr<Writer> writer_ = make_writer();
};

// A value derived from one table's rows, kept until those rows change. The version is read
// before the rows, so a write in between makes the next call derive again.
template <class T>
class RowsCache {
 public:
  template <class Derive>
  std::shared_ptr<const T> get(const Store& store, RowsTable table, Derive&& derive) const {
    const RowsVersion version = store.rows_version(table);
    {
      std::lock_guard lock(mutex_);
      if (value_ && version_ == version) return value_;
    }
    auto fresh = std::make_shared<const T>(derive());
    std::lock_guard lock(mutex_);
    value_ = fresh;
    version_ = version;
    return fresh;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const T> value_;
  mutable RowsVersion version_;
};

}  // namespace tavirel_api

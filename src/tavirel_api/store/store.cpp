#include "tavirel_api/store/store.hpp"

#include <set>
#include <stdexcept>


namespace tavirel_api {
namespace {

constexpr int kBusyTimeoutMs = 5000;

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

const char* const kCreateBrowserTaskIndex =
    "CREATE INDEX IF NOT EXISTS idx_browser_tasks_status_created_at ON browser_tasks (status, created_at DESC)";

const char* const kCreateBrowserTaskLogs = R"(CREATE TABLE IF NOT EXISTS browser_task_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at TEXT NOT NULL
))";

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

// ---- the column time-stamp parser

[[noreturn]] void invalid_iso(std::string_view text) {
  throw std::invalid_argument("Invalid isoformat string: '" + std::string(text) + "'");
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// HH, HH:MM, HH:MM:SS or HH:MM:SS.fff / .ffffff — the whole of `s`.
bool clock(std::string_view s, int& hour, int& minute, int& second, int& micros) {
  hour = minute = second = micros = 0;
  if (!digits(s, 0, 2, hour)) return false;
  if (s.size() == 2) return true;
  if (s[2] != ':' || !digits(s, 3, 2, minute)) return false;
  if (s.size() == 5) return true;
  if (s[5] != ':' || !digits(s, 6, 2, second)) return false;
  if (s.size() == 8) return true;
  if (s[8] != '.') return false;
  const std::string_view fraction = s.substr(9);
  if (fraction.size() != 3 && fraction.size() != 6) return false;
  if (!digits(fraction, 0, fraction.size(), micros)) return false;
  if (fraction.size() == 3) micros *= 1000;
  return true;
}

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// ---- the JSON column writer

void write_json_text(std::string& out, const Json& v) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      write_json_text(out, item);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ", ";
      first = false;
      out += dump_compact(Json(key));
      out += ": ";
      write_json_text(out, item);
    }
    out += '}';
  } else {
    // Scalars share the system's one writer (shortest floats, unescaped UTF-8, no NaN).
    out += dump_compact(v);
  }
}

}  // namespace

Store::Store(std::filesystem::path database_path) : database_path_(std::move(database_path)) {}

std::unique_ptr<sql::Connection> Store::connect() const {
  const auto folder = database_path_.parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  return std::make_unique<sql::Connection>(database_path_, kBusyTimeoutMs);
}

void Store::init() const {
  auto c = connect();
  // Write-ahead logging: readers never wait for a writer, and a commit costs one sync, not three.
  c->exec("PRAGMA journal_mode=WAL");
  c->exec(kCreateJobs);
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
}

// Table and column names come only from the fixed calls of init, never from outside input.
void Store::ensure_column(sql::Connection& connection, const std::string& table_name,
                          const std::string& column_name, const std::string& column_definition) {
  std::set<std::string> names;
  for (const auto& row : connection.query("PRAGMA table_info(" + table_name + ")")) names.insert(row["name"].text);
  if (names.contains(column_name)) return;
  connection.exec("ALTER TABLE " + table_name + " ADD COLUMN " + column_name + " " + column_definition);
}

DateTime Store::parse_iso_datetime(std::string_view text) {
  int year = 0, month = 0, day = 0;
  if (text.size() < 10 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day))
    invalid_iso(text);
  // The date is checked by the general parser (month lengths, leap years).
  const auto date = DateTime::parse(text.substr(0, 10));
  if (!date || year < 1) invalid_iso(text);
  if (text.size() == 10) return *date;

  // One separator character, of any kind.
  const std::size_t time_start = 10 + utf8_length(static_cast<unsigned char>(text[10]));
  if (time_start >= text.size()) invalid_iso(text);
  std::string_view time = text.substr(time_start);

  std::optional<int> offset;
  const std::size_t sign_pos = time.find_first_of("+-");
  if (sign_pos != std::string_view::npos) {
    const std::string_view tz = time.substr(sign_pos + 1);
    int oh = 0, om = 0, os = 0, ous = 0;
    if ((tz.size() != 5 && tz.size() != 8 && tz.size() != 15) || !clock(tz, oh, om, os, ous)) invalid_iso(text);
    // An offset is kept in whole minutes; no stored text has seconds in its offset.
    if (oh > 23 || om > 59 || os != 0 || ous != 0) invalid_iso(text);
    offset = (time[sign_pos] == '-' ? -1 : 1) * (oh * 60 + om);
    time = time.substr(0, sign_pos);
  }
  int hour = 0, minute = 0, second = 0, micros = 0;
  if (!clock(time, hour, minute, second, micros)) invalid_iso(text);
  if (hour > 23 || minute > 59 || second > 59) invalid_iso(text);
  const std::int64_t local = date->local_micros() +
                             ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 1'000'000 + micros;
  return DateTime(local, offset);
}

DateTime Store::datetime_from_iso_as_utc(std::string_view text) {
  const DateTime parsed = parse_iso_datetime(text);
  if (!parsed.has_offset()) return parsed.with_offset(0);
  return parsed.to_utc();
}

std::string Store::json_text(const Json& value) {
  std::string out;
  write_json_text(out, value);
  return out;
}

}  // namespace tavirel_api

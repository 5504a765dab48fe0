// Rows of the platform_accounts table. Account times always read back in UTC.
#include "tavirel_api/store/columns.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {
namespace col = store_columns;

// Upsert keyed on account_id, with fourteen values for fourteen placeholders. created_at is left
// out of the update list, so the first creation time is kept.
void Store::upsert_platform_account(const PlatformAccountRecord& account) const {
  write(RowsTable::platform_accounts, [&](sql::Connection& tx) {
    tx.execute(R"(INSERT INTO platform_accounts (
  account_id, platform, display_name, avatar_url, platform_user_id,
  following_count, follower_count, like_count, profile_dir, creator_url,
  status, last_verified_at, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(account_id) DO UPDATE SET
  platform = excluded.platform,
  display_name = excluded.display_name,
  avatar_url = excluded.avatar_url,
  platform_user_id = excluded.platform_user_id,
  following_count = excluded.following_count,
  follower_count = excluded.follower_count,
  like_count = excluded.like_count,
  profile_dir = excluded.profile_dir,
  creator_url = excluded.creator_url,
  status = excluded.status,
  last_verified_at = excluded.last_verified_at,
  updated_at = excluded.updated_at)",
               {account.account_id, col::enum_param(account.platform), account.display_name, account.avatar_url,
                account.platform_user_id, account.following_count, account.follower_count, account.like_count,
                account.profile_dir, account.creator_url, col::enum_param(account.status),
                col::time_param(account.last_verified_at), col::time_param(account.created_at),
                col::time_param(account.updated_at)});
  });
}

// Without a platform, the query has no WHERE clause and params stays empty. With one, it becomes
// "SELECT * FROM platform_accounts WHERE platform = ? ORDER BY created_at DESC" with a single
// parameter.
std::vector<PlatformAccountRecord> Store::list_platform_accounts(std::optional<Platform> platform) const {
  std::string query = "SELECT * FROM platform_accounts";
  sql::Params params;
  if (platform) {
    query += " WHERE platform = ?";
    params.push_back(col::enum_param(*platform));
  }
  query += " ORDER BY created_at DESC";
  const auto rows = connect()->query(query, params);
  std::vector<PlatformAccountRecord> accounts;
  accounts.reserve(rows.size());
  for (const auto& row : rows) accounts.push_back(platform_account_from_row(row));
  return accounts;
}

std::optional<PlatformAccountRecord> Store::get_platform_account(const std::string& account_id) const {
  const auto rows = connect()->query("SELECT * FROM platform_accounts WHERE account_id = ?", {account_id});
  if (rows.empty()) return std::nullopt;
  return platform_account_from_row(rows.front());
}

// Several rows can share a platform and platform_user_id. The newest by created_at is the one
// returned.
std::optional<PlatformAccountRecord> Store::get_platform_account_by_identity(Platform platform,
                                                                             const std::string& platform_user_id) const {
  const auto rows = connect()->query(
      "SELECT * FROM platform_accounts WHERE platform = ? AND platform_user_id = ? ORDER BY created_at DESC LIMIT 1",
      {col::enum_param(platform), platform_user_id});
  if (rows.empty()) return std::nullopt;
  return platform_account_from_row(rows.front());
}

bool Store::delete_platform_account(const std::string& account_id) const {
  // The result leaves the write callback through this captured flag. It is true only when a row
  // was removed.
  bool deleted = false;
  write(RowsTable::platform_accounts, [&](sql::Connection& tx) {
    deleted = tx.execute("DELETE FROM platform_accounts WHERE account_id = ?", {account_id}) > 0;
  });
  return deleted;
}

// Eleven columns are copied as they are, so counts arrive as numbers and text as text, and the
// record check judges them. The three times are read as UTC.
PlatformAccountRecord Store::platform_account_from_row(const sql::Row& row) {
  Json j = Json::object();
  for (const char* name : {"account_id", "platform", "display_name", "avatar_url", "platform_user_id",
                           "following_count", "follower_count", "like_count", "profile_dir", "creator_url", "status"})
    j[name] = col::plain(row[name]);
  // A NULL or empty last_verified_at becomes null.
  j["last_verified_at"] = col::optional_time(row["last_verified_at"], /*as_utc=*/true);
  j["created_at"] = col::time(row["created_at"], /*as_utc=*/true);
  j["updated_at"] = col::time(row["updated_at"], /*as_utc=*/true);
  return rec::parse_stored<PlatformAccountRecord>(j);
}

}  // namespace tavirel_api

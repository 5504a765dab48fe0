#pragma once
// Platform accounts, derived only from the results of succeeded login and open tasks of the
// desktop browser worker. Each account owns a browser profile folder under the project's
// `runtime/browser-profiles/accounts/<platform>`; those folders hold the platform's login cookies,
// so every one of them is created owner-only and the server never reads, lists or logs them.
//
// One lock covers every sync and every account deletion, so overlapping syncs of one login (the
// task update route and a listing's replay) make one account, and a replay's view of the
// accounts stays true while it runs.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/slot.hpp"
#include "tavirel_api/models/accounts.hpp"
#include "tavirel_api/models/browser.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

struct Settings;
class BrowserTaskService;

// The account identifier that names no account.
class PlatformAccountNotFoundError : public std::out_of_range {
 public:
  explicit PlatformAccountNotFoundError(const std::string& account_id) : std::out_of_range(account_id) {}
};

// The creator page for uploads of each platform.
std::string creator_url_for(Platform platform);
// "抖音", "视频号", "小红书", "快手".
std::string platform_label(Platform platform);
// A display name containing this marks a Douyin login as expired.
inline constexpr std::string_view DOUYIN_EXPIRED_AUTH_DISPLAY_KEYWORD = "抖音创作者中心";
// Names a result carries in place of a user's name (compared after trimming).
bool is_generic_platform_account_name(std::string_view name);

// `<project root>/runtime/browser-profiles`: the folder of every browser profile.
std::filesystem::path browser_profiles_root(const std::filesystem::path& project_root);
// Creates `folder` and its missing parents; the profiles root and every folder below it that is
// created here is owner-only (0700). `folder` must lie in or below the profiles root.
void create_private_profile_dirs(const std::filesystem::path& project_root, const std::filesystem::path& folder);
// Copies a profile folder tree to `to` (which must not exist): folders owner-only, files with
// their permissions, symbolic links as links. The move's fallback when a rename is refused.
void copy_profile_tree(const std::filesystem::path& from, const std::filesystem::path& to);

class PlatformAccountService {
 public:
  PlatformAccountService(std::shared_ptr<const Settings> settings, std::shared_ptr<const Store> store,
                         std::shared_ptr<const BrowserTaskService> browser_tasks);

  std::shared_ptr<const Settings> settings() const { return settings_.get(); }
  void set_settings(std::shared_ptr<const Settings> settings) { settings_.set(std::move(settings)); }

  // A login task for the platform's creator page, with a fresh pending profile folder.
  PlatformAccountLoginSessionResponse create_login_session(const CreatePlatformAccountLoginSessionRequest& request);
  // Replays every succeeded login first, then lists newest created first.
  std::vector<PlatformAccountRecord> list_accounts(std::optional<Platform> platform = std::nullopt);
  // The same list as the answer's compact JSON array, byte for byte what the records write.
  std::string list_accounts_json(std::optional<Platform> platform = std::nullopt);
  PlatformAccountRecord get_account(const std::string& account_id) const;  // PlatformAccountNotFoundError
  // Only the row goes; the profile folder stays. PlatformAccountNotFoundError.
  bool delete_account(const std::string& account_id);
  // A task that opens the account's profile on its creator page. PlatformAccountNotFoundError.
  BrowserTaskRecord create_open_task(const std::string& account_id);
  // The account a succeeded login or open task writes (or finds unchanged); none when the task
  // yields no account.
  std::optional<PlatformAccountRecord> sync_from_browser_task(const BrowserTaskRecord& task);
  void reconcile_succeeded_login_tasks();

  // The profile folders, under the project root of the current settings.
  std::filesystem::path platform_root(Platform platform) const;
  std::filesystem::path pending_profile_dir(Platform platform, const std::string& task_id) const;
  std::filesystem::path account_profile_dir(Platform platform, const std::string& account_id) const;

  class Accounts;  // how a sync reads and writes accounts

 private:
  // What a replay and a listing read, kept until the rows they come from change: the succeeded
  // login tasks (final, so they change only by arriving), the accounts and their JSON texts.
  struct LoginTasks;
  struct AccountRows;
  std::shared_ptr<const LoginTasks> succeeded_login_tasks() const;
  std::shared_ptr<const AccountRows> account_rows() const;

  std::optional<PlatformAccountRecord> sync_locked(const BrowserTaskRecord& task, Accounts& accounts);
  std::optional<PlatformAccountRecord> mark_account_expired(const std::optional<PlatformAccountRecord>& existing,
                                                            Accounts& accounts) const;
  void promote_profile_dir(const std::filesystem::path& pending, const std::filesystem::path& account_dir) const;
  std::shared_ptr<const BrowserTaskService> task_service() const;

  Slot<const Settings> settings_;
  std::shared_ptr<const Store> store_;
  std::shared_ptr<const BrowserTaskService> browser_tasks_;
  std::mutex sync_mutex_;
  RowsCache<LoginTasks> login_tasks_;
  RowsCache<AccountRows> account_rows_;
};

}  // namespace tavirel_api

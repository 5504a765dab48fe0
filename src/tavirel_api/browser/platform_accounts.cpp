// Platform accounts from the results of succeeded login and open tasks, and their browser
// profile folders.
#include "tavirel_api/browser/platform_accounts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// Owner read, write and search only. make_private_dir applies it with chmod after mkdir, because
// mkdir alone is narrowed by the umask.
constexpr mode_t PRIVATE_DIR_MODE = 0700;

// A shared null returned by reference, so a missing member needs no temporary and the returned
// reference stays valid.
const Json NULL_JSON;

// Gives null for a value that is not an object or lacks the key, so lookups into results and
// metadata of any shape never throw.
const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) return NULL_JSON;
  const auto it = object.find(key);
  return it == object.end() ? NULL_JSON : *it;
}

// The first value that is not empty (null, false, 0, "", [] or {}), or null.
const Json& first_non_empty(const Json& a, const Json& b) {
  if (json_truthy(a)) return a;
  if (json_truthy(b)) return b;
  return NULL_JSON;
}

// A text trimmed; anything else, and a text with nothing left, is none.
std::optional<std::string> optional_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string trimmed = text::trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Exactly one of the four platform texts.
std::optional<Platform> platform_value(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return rec::from_text<Platform>(value.get_ref<const std::string&>());
}

// Empty for any falsy value. Other values that are not text are first written out by json_text and
// then trimmed.
std::string display_name_of(const Json& value) {
  if (!json_truthy(value)) return {};
  return text::trim(value.is_string() ? value.get<std::string>() : json_text(value));
}

// Only douyin results can be expired: either auth_expired is exactly true, or the display name
// contains the creator-centre keyword where a user's name should be.
bool is_expired_auth_result(Platform platform, const std::string& display_name, const Json& auth_expired) {
  if (platform != Platform::douyin) return false;
  if (auth_expired.is_boolean() && auth_expired.get<bool>()) return true;
  return display_name.find(DOUYIN_EXPIRED_AUTH_DISPLAY_KEYWORD) != std::string::npos;
}

// An absolute path without "." and ".." parts or a trailing separator.
fs::path normalised(const fs::path& path) {
  // For "/a/./b/", lexically_normal gives "/a/b/" with an empty filename, and parent_path then
  // gives "/a/b". The root "/" has no relative path and is kept.
  fs::path out = fs::absolute(path).lexically_normal();
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// mkdir with the owner-only mode, exact whatever the umask; an existing folder is left as it is.
void make_private_dir(const fs::path& folder) {
  // On a fresh folder the chmod makes the mode exactly 0700. On an existing folder, neither step
  // touches its mode.
  if (::mkdir(folder.c_str(), PRIVATE_DIR_MODE) == 0) {
    if (::chmod(folder.c_str(), PRIVATE_DIR_MODE) != 0)
      throw fs::filesystem_error("cannot restrict folder", folder, std::error_code(errno, std::generic_category()));
    return;
  }
  // errno is saved before is_directory runs, since that call may overwrite it. An existing plain
  // file under the name still throws, with EEXIST.
  const int error = errno;
  std::error_code ec;
  if (error == EEXIST && fs::is_directory(folder, ec)) return;
  throw fs::filesystem_error("cannot create folder", folder, std::error_code(error, std::generic_category()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Platforms, names and folders

std::string creator_url_for(Platform platform) {
  // Every enumerator returns its own page; the empty text after the switch only serves a value
  // outside the enumeration.
  switch (platform) {
    case Platform::douyin:
      return "https://creator.douyin.com/creator-micro/content/upload";
    case Platform::channels:
      return "https://channels.weixin.qq.com/platform";
    case Platform::xiaohongshu:
      return "https://creator.xiaohongshu.com/publish/publish";
    case Platform::kuaishou:
      return "https://cp.kuaishou.com/article/publish/video";
  }
  return {};
}

std::string platform_label(Platform platform) {
  switch (platform) {
    case Platform::douyin:
      return "抖音";
    case Platform::channels:
      return "视频号";
    case Platform::xiaohongshu:
      return "小红书";
    case Platform::kuaishou:
      return "快手";
  }
  return {};
}

// The match must be whole after trimming: a padded generic name counts as generic, but a longer
// name that only contains one does not.
bool is_generic_platform_account_name(std::string_view name) {
  static constexpr std::string_view GENERIC_NAMES[] = {
      "小红书", "Creator Center", "扫码登录", "平台账号", "视频号", "快手", "抖音创作者中心·创作者", "抖音创作者中心", "登录"};
  const std::string trimmed = text::trim(name);
  for (auto generic : GENERIC_NAMES)
    if (trimmed == generic) return true;
  return false;
}

fs::path browser_profiles_root(const fs::path& project_root) {
  // Absolute but not normalised; callers that compare paths run it through normalised first.
  return fs::absolute(project_root) / "runtime" / "browser-profiles";
}

void create_private_profile_dirs(const fs::path& project_root, const fs::path& folder) {
  // Both paths are normalised before the check, so ".." parts cannot carry the target outside the
  // root. For example, "<root>/../x" normalises to a sibling of the root and is refused.
  const fs::path root = normalised(browser_profiles_root(project_root));
  const fs::path target = normalised(folder);
  if (target != root && !lies_below(root, target))
    throw std::invalid_argument("profile folder outside the browser profiles: " + target.string());
  // The runtime folder is the product's own; from the profiles root on, folders are private.
  fs::create_directories(root.parent_path());
  // Walks down from the root one part at a time, so every level below the root that has to be
  // created gets 0700, while levels that already exist keep their modes.
  fs::path current = root;
  make_private_dir(current);
  for (const auto& part : target.lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    current /= part;
    make_private_dir(current);
  }
}

// Entries are read with symlink_status, so a link to a folder is copied as a link and never
// descended into. copy_file with default options throws when a destination file already exists.
void copy_profile_tree(const fs::path& from, const fs::path& to) {
  // An explicit stack: a profile tree may be deep, and nothing here recurses.
  std::vector<std::pair<fs::path, fs::path>> pending{{from, to}};
  while (!pending.empty()) {
    auto [source, target] = std::move(pending.back());
    pending.pop_back();
    make_private_dir(target);
    for (const auto& entry : fs::directory_iterator(source)) {
      const fs::path destination = target / entry.path().filename();
      const auto status = entry.symlink_status();
      if (fs::is_symlink(status)) {
        fs::copy_symlink(entry.path(), destination);
      } else if (fs::is_directory(status)) {
        pending.emplace_back(entry.path(), destination);
      } else {
        fs::copy_file(entry.path(), destination);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// How a sync reads and writes accounts: straight through the store, or, for a replay of every
// login, from one reading of the accounts kept current by its own writes. Both run under the
// service's lock, which every account write of the service takes.

class PlatformAccountService::Accounts {
 public:
  // The two implementations differ only in where reads come from; both send every write to the
  // store.
  virtual ~Accounts() = default;
  virtual std::optional<PlatformAccountRecord> get(const std::string& account_id) = 0;
  virtual std::optional<PlatformAccountRecord> by_identity(Platform platform, const std::string& user_id) = 0;
  virtual void upsert(const PlatformAccountRecord& account) = 0;
};

namespace {

// Passes every call straight to the store, so each read sees the store's current rows.
class StoreAccounts : public PlatformAccountService::Accounts {
 public:
  explicit StoreAccounts(const Store& store) : store_(store) {}
  std::optional<PlatformAccountRecord> get(const std::string& account_id) override {
    return store_.get_platform_account(account_id);
  }
  std::optional<PlatformAccountRecord> by_identity(Platform platform, const std::string& user_id) override {
    return store_.get_platform_account_by_identity(platform, user_id);
  }
  void upsert(const PlatformAccountRecord& account) override { store_.upsert_platform_account(account); }

 private:
  const Store& store_;
};

// Serves reads from a vector of the listed accounts, indexed by id and by (platform, user id), and
// keeps that vector and both indexes in step with its own writes.
class SnapshotAccounts : public PlatformAccountService::Accounts {
 public:
  // `accounts` as the store lists them, newest created first.
  SnapshotAccounts(const Store& store, std::vector<PlatformAccountRecord> accounts)
      : store_(store), accounts_(std::move(accounts)) {
    // Newest created first: the first of an identity is the one the store would give.
    for (std::size_t i = 0; i < accounts_.size(); ++i) {
      by_id_.emplace(accounts_[i].account_id, i);
      // try_emplace keeps the first index of an identity. With [B created 10:05, A created 10:00],
      // both with user id u, the identity maps to B at index 0.
      if (accounts_[i].platform_user_id) by_identity_.try_emplace(identity(accounts_[i]), i);
    }
  }

  std::optional<PlatformAccountRecord> get(const std::string& account_id) override {
    const auto it = by_id_.find(account_id);
    if (it == by_id_.end()) return std::nullopt;
    return accounts_[it->second];
  }

  std::optional<PlatformAccountRecord> by_identity(Platform platform, const std::string& user_id) override {
    const auto it = by_identity_.find({platform, user_id});
    if (it == by_identity_.end()) return std::nullopt;
    return accounts_[it->second];
  }

  void upsert(const PlatformAccountRecord& account) override {
    // The store is written first, so a throwing write leaves the snapshot unchanged.
    store_.upsert_platform_account(account);
    const auto it = by_id_.find(account.account_id);
    if (it == by_id_.end()) {
      // A new account is the newest of its identity.
      accounts_.push_back(account);
      by_id_.emplace(account.account_id, accounts_.size() - 1);
      if (account.platform_user_id) by_identity_[identity(account)] = accounts_.size() - 1;
      return;
    }
    PlatformAccountRecord& stored = accounts_[it->second];
    const auto old_identity = stored.platform_user_id ? std::optional(identity(stored)) : std::nullopt;
    const DateTime created_at = stored.created_at;  // the store keeps the first creation time
    stored = account;
    stored.created_at = created_at;
    // If the user id changed or was cleared, the old identity is recomputed from the remaining
    // accounts, or dropped when none is left. The new identity is then pointed at its newest
    // account, which may be a different account than this one.
    if (old_identity && (!stored.platform_user_id || identity(stored) != *old_identity)) rebuild_identity(*old_identity);
    if (stored.platform_user_id) rebuild_identity(identity(stored));
  }

 private:
  using Identity = std::pair<Platform, std::string>;
  static Identity identity(const PlatformAccountRecord& a) { return {a.platform, *a.platform_user_id}; }

  // The most recently created account of an identity, after a change of user id.
  void rebuild_identity(const Identity& key) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < accounts_.size(); ++i) {
      const auto& a = accounts_[i];
      if (!a.platform_user_id || identity(a) != key) continue;
      // The comparison is strict, so on equal creation times the account found first in the vector
      // keeps the identity.
      if (!best || accounts_[*best].created_at < a.created_at) best = i;
    }
    if (best)
      by_identity_[key] = *best;
    else
      by_identity_.erase(key);
  }

  const Store& store_;
  std::vector<PlatformAccountRecord> accounts_;
  // Account id to its index in accounts_.
  std::map<std::string, std::size_t> by_id_;
  // (platform, user id) to the index of that identity's most recently created account.
  std::map<Identity, std::size_t> by_identity_;
};

}  // namespace

struct PlatformAccountService::LoginTasks {
  std::vector<BrowserTaskRecord> tasks;  // oldest created first
};

struct PlatformAccountService::AccountRows {
  std::vector<PlatformAccountRecord> accounts;  // newest created first
  std::vector<std::string> texts;               // each account's compact JSON
};

// ---------------------------------------------------------------------------------------------

PlatformAccountService::PlatformAccountService(std::shared_ptr<const Settings> settings,
                                               std::shared_ptr<const Store> store,
                                               std::shared_ptr<const BrowserTaskService> browser_tasks)
    : store_(std::move(store)), browser_tasks_(std::move(browser_tasks)) {
  // The settings sit in a Slot so set_settings can replace them later. Every path method reads the
  // current settings when it is called.
  settings_.set(std::move(settings));
}

std::shared_ptr<const BrowserTaskService> PlatformAccountService::task_service() const {
  // Login sessions, open tasks and replays all fail with this error when no task service was
  // given.
  if (!browser_tasks_) throw std::runtime_error("browser task service is not configured");
  return browser_tasks_;
}

fs::path PlatformAccountService::platform_root(Platform platform) const {
  // <project root>/runtime/browser-profiles/accounts/<platform text>. Both pending and account
  // folders are direct children of this folder.
  return browser_profiles_root(settings_.get()->project_root) / "accounts" / std::string(rec::to_text(platform));
}

fs::path PlatformAccountService::pending_profile_dir(Platform platform, const std::string& task_id) const {
  // The task id already begins "browser-", so the folder is named "pending_browser-<hex>".
  return platform_root(platform) / ("pending_" + task_id);
}

fs::path PlatformAccountService::account_profile_dir(Platform platform, const std::string& account_id) const {
  return platform_root(platform) / account_id;
}

PlatformAccountLoginSessionResponse PlatformAccountService::create_login_session(
    const CreatePlatformAccountLoginSessionRequest& request) {
  const auto tasks = task_service();
  // The id is chosen here, rather than by the task service, so the pending folder can be named
  // after the task and created before the task is stored.
  const std::string task_id = "browser-" + uuid_hex();
  const fs::path pending = pending_profile_dir(request.platform, task_id);
  create_private_profile_dirs(settings_.get()->project_root, pending);
  const std::string creator_url = creator_url_for(request.platform);

  CreateBrowserTaskRequest task_request;
  task_request.task_type = BrowserTaskType::platform_account_login;
  task_request.source_text = creator_url;
  task_request.visible = true;
  task_request.metadata = Json::object();
  task_request.metadata["platform"] = std::string(rec::to_text(request.platform));
  task_request.metadata["profile_dir"] = pending.string();
  task_request.metadata["creator_url"] = creator_url;
  // The pre-chosen id is passed in, so the task and its pending folder share a name.
  const BrowserTaskRecord task = tasks->create_task(rec::checked(task_request), task_id);

  PlatformAccountLoginSessionResponse response;
  response.task_id = task.task_id;
  response.platform = request.platform;
  response.status = task.status;
  response.creator_url = creator_url;
  response.profile_dir = pending.string();
  response.created_at = task.created_at;
  return response;
}

std::vector<PlatformAccountRecord> PlatformAccountService::list_accounts(std::optional<Platform> platform) {
  // The replay runs first, so logins that have succeeded but were never synced show up in this
  // listing.
  reconcile_succeeded_login_tasks();
  return store_->list_platform_accounts(platform);
}

std::string PlatformAccountService::list_accounts_json(std::optional<Platform> platform) {
  reconcile_succeeded_login_tasks();
  // The cached rows come newest created first, together with their JSON texts. Filtering only
  // skips rows, so no text is rebuilt.
  const auto rows = account_rows();
  std::string body = "[";
  for (std::size_t i = 0; i < rows->accounts.size(); ++i) {
    if (platform && rows->accounts[i].platform != *platform) continue;
    // body starts as "[", so a size above one means an item is already written. Two rows a and b
    // give "[a,b]".
    if (body.size() > 1) body += ',';
    body += rows->texts[i];
  }
  body += ']';
  return body;
}

std::shared_ptr<const PlatformAccountService::LoginTasks> PlatformAccountService::succeeded_login_tasks() const {
  // Rebuilt only when the browser task rows change, and otherwise shared between calls.
  return login_tasks_.get(*store_, RowsTable::browser_tasks, [&] {
    LoginTasks logins;
    // Only succeeded tasks are fetched; of those, only login tasks are kept, in the order
    // list_tasks returns them.
    for (auto& task : task_service()->list_tasks(BrowserTaskStatus::succeeded))
      if (task.task_type == BrowserTaskType::platform_account_login) logins.tasks.push_back(std::move(task));
    return logins;
  });
}

std::shared_ptr<const PlatformAccountService::AccountRows> PlatformAccountService::account_rows() const {
  // Rebuilt only when the account rows change. Each text is the compact JSON of the record,
  // computed once per rebuild.
  return account_rows_.get(*store_, RowsTable::platform_accounts, [&] {
    AccountRows rows;
    rows.accounts = store_->list_platform_accounts();
    rows.texts.reserve(rows.accounts.size());
    for (const auto& account : rows.accounts) rows.texts.push_back(dump_compact(rec::to_json(account)));
    return rows;
  });
}

PlatformAccountRecord PlatformAccountService::get_account(const std::string& account_id) const {
  auto account = store_->get_platform_account(account_id);
  if (!account) throw PlatformAccountNotFoundError(account_id);
  return std::move(*account);
}

bool PlatformAccountService::delete_account(const std::string& account_id) {
  // Under the sync lock: a replay running now must not write the account back from its view.
  std::lock_guard lock(sync_mutex_);
  if (!store_->delete_platform_account(account_id)) throw PlatformAccountNotFoundError(account_id);
  return true;
}

// The account id goes into the metadata, so the sync of this task finds the account by id even
// when the result omits it.
BrowserTaskRecord PlatformAccountService::create_open_task(const std::string& account_id) {
  const PlatformAccountRecord account = get_account(account_id);
  CreateBrowserTaskRequest request;
  request.task_type = BrowserTaskType::platform_account_open;
  request.source_text = account.creator_url;
  request.visible = true;
  request.metadata = Json::object();
  request.metadata["account_id"] = account.account_id;
  request.metadata["platform"] = std::string(rec::to_text(account.platform));
  request.metadata["profile_dir"] = account.profile_dir;
  request.metadata["creator_url"] = account.creator_url;
  return task_service()->create_task(rec::checked(request));
}

std::optional<PlatformAccountRecord> PlatformAccountService::sync_from_browser_task(const BrowserTaskRecord& task) {
  // Syncs straight against the store, one task at a time, under the same lock as replays and
  // deletions.
  std::lock_guard lock(sync_mutex_);
  StoreAccounts accounts(*store_);
  return sync_locked(task, accounts);
}

void PlatformAccountService::reconcile_succeeded_login_tasks() {
  // The task list is read before the lock is taken. The account view is read under the lock, so it
  // includes every write made by syncs that finished earlier.
  const auto logins = succeeded_login_tasks();
  std::lock_guard lock(sync_mutex_);
  SnapshotAccounts accounts(*store_, account_rows()->accounts);
  // The first sync of an identity stamps last_verified_at with the current time. A later replay of
  // the same, older tasks then stops at the verification check and writes nothing.
  for (const auto& task : logins->tasks) sync_locked(task, accounts);
}

std::optional<PlatformAccountRecord> PlatformAccountService::sync_locked(const BrowserTaskRecord& task,
                                                                         Accounts& accounts) {
  // Only login and open tasks that succeeded with a non-empty object result can yield an account.
  if (task.task_type != BrowserTaskType::platform_account_login &&
      task.task_type != BrowserTaskType::platform_account_open)
    return std::nullopt;
  if (task.status != BrowserTaskStatus::succeeded) return std::nullopt;
  if (!task.result || !json_truthy(*task.result) || !task.result->is_object()) return std::nullopt;
  const Json& result = *task.result;
  const Json& metadata = task.metadata;

  std::optional<PlatformAccountRecord> existing;
  // The result's account_id wins over the metadata's. An id that names no account leaves existing
  // empty, and a lookup by identity may still find one later.
  if (const auto account_id = optional_text(first_non_empty(member(result, "account_id"), member(metadata, "account_id"))))
    existing = accounts.get(*account_id);

  std::optional<Platform> platform;
  // A truthy platform value that is not one of the known texts yields none and ends the sync; it
  // does not fall back to the existing account's platform. Only a missing or empty value falls
  // back.
  if (const Json& value = first_non_empty(member(result, "platform"), member(metadata, "platform")); json_truthy(value))
    platform = platform_value(value);
  else if (existing)
    platform = existing->platform;
  if (!platform) return std::nullopt;

  std::string display_name = display_name_of(member(result, "display_name"));
  // This runs before the identity lookup, so an expired result updates only an account found by
  // id; otherwise it yields none.
  if (is_expired_auth_result(*platform, display_name, member(result, "auth_expired")))
    return mark_account_expired(existing, accounts);

  const auto platform_user_id = optional_text(member(result, "platform_user_id"));
  const auto following_count = optional_text(member(result, "following_count"));
  const auto follower_count = optional_text(member(result, "follower_count"));
  const auto like_count = optional_text(member(result, "like_count"));

  // The lookup by identity runs only when no account was found by id.
  if (platform_user_id && !existing) existing = accounts.by_identity(*platform, *platform_user_id);

  // A task no newer than the account's last verification changes nothing.
  if (existing && existing->last_verified_at && task.updated_at <= *existing->last_verified_at) return existing;

  std::optional<fs::path> pending;
  // A profile folder is used only when its parent is exactly this platform's folder. "<platform
  // root>/pending_x" is accepted; a folder deeper down or under another platform is ignored.
  if (const Json& value = member(metadata, "profile_dir"); value.is_string() && !value.get_ref<const std::string&>().empty()) {
    const fs::path candidate = normalised(value.get<std::string>());
    if (candidate.parent_path() == normalised(platform_root(*platform))) pending = candidate;
  }
  const bool pending_exists = pending && path_exists(*pending);

  // A result without a user id makes an account only when its pending folder still exists and its
  // name is not one of the generic names.
  if (!platform_user_id && !pending_exists) return std::nullopt;
  if (!platform_user_id && is_generic_platform_account_name(display_name)) return std::nullopt;
  // A name that is still empty takes the existing account's name, or else the platform label
  // followed by "账号".
  if (display_name.empty()) display_name = existing ? existing->display_name : platform_label(*platform) + "账号";

  const DateTime now = DateTime::now_utc();
  PlatformAccountRecord account;
  fs::path profile_dir;
  // A new account gets a fresh id and its own folder, moved from the pending folder when that
  // exists, or created empty otherwise.
  if (!existing) {
    account.account_id = "account_" + uuid_hex();
    profile_dir = account_profile_dir(*platform, account.account_id);
    promote_profile_dir(pending_exists ? *pending : fs::path(), profile_dir);
    account.created_at = now;
  } else {
    account.account_id = existing->account_id;
    // An existing account keeps its folder; this task's pending folder is left where it is.
    profile_dir = existing->profile_dir;
    account.created_at = existing->created_at;
  }
  // A new value wins, then the existing account's value, then none. A result without
  // follower_count keeps an existing "12".
  const auto kept = [&](const std::optional<std::string>& value, const std::optional<std::string> PlatformAccountRecord::*field) {
    return value ? value : existing ? (*existing).*field : std::nullopt;
  };
  account.platform = *platform;
  account.display_name = display_name;
  account.avatar_url = kept(optional_text(member(result, "avatar_url")), &PlatformAccountRecord::avatar_url);
  account.platform_user_id = kept(platform_user_id, &PlatformAccountRecord::platform_user_id);
  account.following_count = kept(following_count, &PlatformAccountRecord::following_count);
  account.follower_count = kept(follower_count, &PlatformAccountRecord::follower_count);
  account.like_count = kept(like_count, &PlatformAccountRecord::like_count);
  account.profile_dir = profile_dir.string();
  // The creator page comes from the result, then the metadata, then the existing account, and
  // finally the platform's default page.
  if (auto url = optional_text(member(result, "creator_url")))
    account.creator_url = *url;
  else if (auto meta_url = optional_text(member(metadata, "creator_url")))
    account.creator_url = *meta_url;
  else if (existing && !existing->creator_url.empty())
    account.creator_url = existing->creator_url;
  else
    account.creator_url = creator_url_for(*platform);
  // Any successful sync reactivates the account, including one that was marked expired.
  account.status = PlatformAccountStatus::active;
  account.last_verified_at = now;
  account.updated_at = now;
  accounts.upsert(account);
  return account;
}

std::optional<PlatformAccountRecord> PlatformAccountService::mark_account_expired(
    const std::optional<PlatformAccountRecord>& existing, Accounts& accounts) const {
  // With no known account, an expired login writes nothing.
  if (!existing) return std::nullopt;
  // Every field but the status and the two times is copied unchanged from the existing account.
  PlatformAccountRecord account = *existing;
  const DateTime now = DateTime::now_utc();
  account.status = PlatformAccountStatus::expired;
  account.last_verified_at = now;
  account.updated_at = now;
  accounts.upsert(account);
  return account;
}

void PlatformAccountService::promote_profile_dir(const fs::path& pending, const fs::path& account_dir) const {
  const fs::path project_root = settings_.get()->project_root;
  // The platform folder and its parents are made private before the account folder is placed
  // inside them.
  create_private_profile_dirs(project_root, account_dir.parent_path());
  // An account folder that already exists is kept as it is, and the pending folder is then not
  // removed.
  if (path_exists(account_dir)) return;
  if (!pending.empty() && path_exists(pending)) {
    std::error_code ec;
    // The error-code form is used, so a refused rename falls through to the copy instead of
    // throwing.
    fs::rename(pending, account_dir, ec);
    if (!ec) return;
    // Refused (another file system, for one): copy the tree, then remove the source.
    copy_profile_tree(pending, account_dir);
    // The source is removed only after the whole tree has been copied.
    fs::remove_all(pending);
    return;
  }
  // Without a pending folder, the account starts with an empty owner-only folder.
  make_private_dir(account_dir);
}

}  // namespace tavirel_api

#pragma once
// The queue of browser tasks handed to the desktop browser worker. All task state lives in the
// store; the service keeps none of it in memory, so one instance serves every request thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavirel_api/models/browser.hpp"

namespace tavirel_api {

class Store;

// The other message the server writes on a task (the claim's is beside the records).
inline constexpr const char* BROWSER_TASK_CANCELLED_MESSAGE = "用户已取消浏览器任务。";

// "partial", "cancelled", "failed" and "succeeded": a task in one of them never changes again.
bool is_terminal_browser_task_status(BrowserTaskStatus status);

// An identifier that names no task; the message is the identifier.
struct BrowserTaskNotFoundError : std::runtime_error {
  explicit BrowserTaskNotFoundError(const std::string& task_id) : std::runtime_error(task_id) {}
};

// The task's current status does not allow the operation; the message says which status.
struct BrowserTaskConflictError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class BrowserTaskService {
 public:
  explicit BrowserTaskService(std::shared_ptr<const Store> store, bool release_privacy = false);

  // A new "queued" task; an empty `task_id` gets "browser-" and 32 random hex digits. A chosen id
  // that already exists is refused by the store.
  BrowserTaskRecord create_task(const CreateBrowserTaskRequest& request, const std::string& task_id = {}) const;
  // Oldest first; only `status` when given; only the first `limit` when given.
  std::vector<BrowserTaskRecord> list_tasks(std::optional<BrowserTaskStatus> status = std::nullopt,
                                            std::optional<std::int64_t> limit = std::nullopt) const;
  BrowserTaskRecord get_task(const std::string& task_id) const;  // BrowserTaskNotFoundError
  BrowserTaskLogRecord get_logs(const std::string& task_id) const;
  // The oldest queued task, already claimed for the worker; none when nothing is queued.
  std::optional<BrowserTaskRecord> claim_next_task(const ClaimBrowserTaskRequest& request) const;
  // Only a "queued" task can be claimed; anything else is a BrowserTaskConflictError.
  BrowserTaskRecord claim_task(const std::string& task_id, const ClaimBrowserTaskRequest& request) const;
  // Any status may follow a status that is not final; a final task is a BrowserTaskConflictError.
  BrowserTaskRecord update_task(const std::string& task_id, const BrowserTaskUpdateRequest& request) const;
  // A final task comes back unchanged; any other becomes "cancelled".
  BrowserTaskRecord cancel_task(const std::string& task_id) const;

  bool release_privacy() const { return release_privacy_.load(std::memory_order_relaxed); }
  void set_release_privacy(bool on) { release_privacy_.store(on, std::memory_order_relaxed); }

 private:
  std::shared_ptr<const Store> store_;
  std::atomic<bool> release_privacy_;
};

}  // namespace tavirel_api

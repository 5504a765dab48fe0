/*
 * Implements the browser task queue on top of the store. Creation writes a queued record, and
 * reads pass through to the store. Every status change goes through update_browser_task_from with
 * the statuses it may start from, so the check and the write happen together. An outcome without a
 * task means not found. An outcome with applied false means the status was outside the allowed
 * set: claim and update turn that into a conflict, while cancel returns the task as it stands.
 */
#include "tavirel_api/browser/browser_tasks.hpp"

#include "tavirel_api/config/release_privacy.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

namespace {

// The eight statuses that are not terminal, built once on first use. A status added to neither
// this list nor is_terminal_browser_task_status would be refused by update and cancel, yet not
// reported as terminal.
const std::vector<BrowserTaskStatus>& open_statuses() {
  static const std::vector<BrowserTaskStatus> statuses = [] {
    std::vector<BrowserTaskStatus> all;
    for (auto status : {BrowserTaskStatus::queued, BrowserTaskStatus::claimed, BrowserTaskStatus::opening_browser,
                        BrowserTaskStatus::waiting_for_user, BrowserTaskStatus::capturing,
                        BrowserTaskStatus::downloading_media, BrowserTaskStatus::extracting_audio,
                        BrowserTaskStatus::transcribing}) {
      all.push_back(status);
    }
    return all;
  }();
  return statuses;
}

// Shared by both claim paths so they log the same line, for example "Claimed by worker-3".
std::string claim_log_text(const std::string& worker_id) { return "Claimed by " + worker_id; }

}  // namespace

bool is_terminal_browser_task_status(BrowserTaskStatus status) {
  return status == BrowserTaskStatus::partial || status == BrowserTaskStatus::cancelled ||
         status == BrowserTaskStatus::failed || status == BrowserTaskStatus::succeeded;
}

BrowserTaskService::BrowserTaskService(std::shared_ptr<const Store> store, bool release_privacy)
    : store_(std::move(store)), release_privacy_(release_privacy) {}

BrowserTaskRecord BrowserTaskService::create_task(const CreateBrowserTaskRequest& request,
                                                  const std::string& task_id) const {
  // One naive UTC timestamp serves as both created_at and updated_at.
  const DateTime now = DateTime::now_utc_naive();
  BrowserTaskRecord task;
  task.task_id = task_id.empty() ? "browser-" + uuid_hex() : task_id;
  task.task_type = request.task_type;
  task.status = BrowserTaskStatus::queued;
  task.source_text = request.source_text;
  task.visible = request.visible;
  task.metadata = request.metadata;
  task.created_at = now;
  task.updated_at = now;
  store_->insert_browser_task(task, std::string("Browser task created"));
  return task;
}

std::vector<BrowserTaskRecord> BrowserTaskService::list_tasks(std::optional<BrowserTaskStatus> status,
                                                              std::optional<std::int64_t> limit) const {
  return store_->list_browser_tasks(status, limit);
}

BrowserTaskRecord BrowserTaskService::get_task(const std::string& task_id) const {
  auto task = store_->get_browser_task(task_id);
  if (!task) throw BrowserTaskNotFoundError(task_id);
  return std::move(*task);
}

BrowserTaskLogRecord BrowserTaskService::get_logs(const std::string& task_id) const {
  // Called only for its BrowserTaskNotFoundError, so an unknown id throws instead of returning an
  // empty log.
  get_task(task_id);
  BrowserTaskLogRecord record;
  record.log = store_->read_browser_task_log(task_id);
  // Sanitizing happens on each read; the stored log is left as written.
  if (release_privacy()) record.log = sanitize_release_text(record.log);
  return record;
}

std::optional<BrowserTaskRecord> BrowserTaskService::claim_next_task(const ClaimBrowserTaskRequest& request) const {
  // The claim and its log line are one transaction on the store's write connection: eight workers
  // asking at once queue for it instead of racing for SQLite's lock.
  return store_->claim_next_browser_task(request.worker_id, claim_log_text(request.worker_id));
}

// Claim, update and cancel check the status in the statement that writes, so a task that another
// request has just finished (or claimed) is refused instead of overwritten.
BrowserTaskRecord BrowserTaskService::claim_task(const std::string& task_id,
                                                 const ClaimBrowserTaskRequest& request) const {
  BrowserTaskUpdate change;
  change.status = BrowserTaskStatus::claimed;
  change.claimed_by = request.worker_id;
  change.message = BROWSER_TASK_CLAIMED_MESSAGE;
  auto outcome =
      store_->update_browser_task_from(task_id, change, {BrowserTaskStatus::queued}, claim_log_text(request.worker_id));
  if (!outcome.task) throw BrowserTaskNotFoundError(task_id);
  if (!outcome.applied) {
    throw BrowserTaskConflictError("Browser task " + task_id + " cannot be claimed from " +
                                   std::string(rec::to_text(outcome.task->status)));
  }
  return std::move(*outcome.task);
}

BrowserTaskRecord BrowserTaskService::update_task(const std::string& task_id,
                                                  const BrowserTaskUpdateRequest& request) const {
  BrowserTaskUpdate change;
  change.status = request.status;
  change.message = request.message;
  change.result = request.result;
  change.error = request.error;
  std::string text(rec::to_text(request.status));
  // Empty texts are skipped: status failed, message "timeout" and error "net" give "failed:
  // timeout: net".
  if (request.message && !request.message->empty()) text += ": " + *request.message;
  if (request.error && !request.error->empty()) text += ": " + *request.error;
  auto outcome = store_->update_browser_task_from(task_id, change, open_statuses(), text);
  if (!outcome.task) throw BrowserTaskNotFoundError(task_id);
  if (!outcome.applied) {
    throw BrowserTaskConflictError("Browser task " + task_id + " is already " +
                                   std::string(rec::to_text(outcome.task->status)));
  }
  return std::move(*outcome.task);
}

BrowserTaskRecord BrowserTaskService::cancel_task(const std::string& task_id) const {
  BrowserTaskUpdate change;
  change.status = BrowserTaskStatus::cancelled;
  change.message = BROWSER_TASK_CANCELLED_MESSAGE;
  auto outcome = store_->update_browser_task_from(task_id, change, open_statuses(),
                                                  std::string("cancelled: ") + BROWSER_TASK_CANCELLED_MESSAGE);
  // Applied is not checked, so a final task is returned unchanged instead of raising a conflict.
  if (!outcome.task) throw BrowserTaskNotFoundError(task_id);
  return std::move(*outcome.task);
}

}  // namespace tavirel_api

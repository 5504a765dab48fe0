#pragma once
// The browser task queue shared with the desktop browser worker, and the worker heartbeats.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

// Written on a task when a worker claims it, shown to the user as it is.
inline constexpr const char* BROWSER_TASK_CLAIMED_MESSAGE = "浏览器任务已被桌面端领取。";

struct CreateBrowserTaskRequest {
  BrowserTaskType task_type = BrowserTaskType::douyin_extract;
  std::string source_text;
  bool visible = true;
  Json metadata = Json::object();
  static const rec::Schema<CreateBrowserTaskRequest>& schema();
};

struct ClaimBrowserTaskRequest {
  std::string worker_id;
  static const rec::Schema<ClaimBrowserTaskRequest>& schema();
};

// Replaces the task's status, message, result and error as a whole: null clears a value.
struct BrowserTaskUpdateRequest {
  BrowserTaskStatus status = BrowserTaskStatus::queued;
  std::optional<std::string> message;
  std::optional<Json> result;
  std::optional<std::string> error;
  static const rec::Schema<BrowserTaskUpdateRequest>& schema();
};

struct BrowserWorkerHeartbeatRequest {
  std::string worker_id;
  BrowserProvider provider = BrowserProvider::electron_chromium;
  std::string platform;
  static const rec::Schema<BrowserWorkerHeartbeatRequest>& schema();
};

// Times keep the form they are given: the task service stamps creation with a UTC reading
// without offset (DateTime::now_utc_naive()), the store stamps later changes with the offset.
struct BrowserTaskRecord {
  std::string task_id;
  BrowserTaskType task_type = BrowserTaskType::douyin_extract;
  BrowserTaskStatus status = BrowserTaskStatus::queued;
  std::string source_text;
  bool visible = true;
  Json metadata = Json::object();
  std::optional<std::string> claimed_by;
  std::optional<std::string> message;
  std::optional<Json> result;
  std::optional<std::string> error;
  DateTime created_at;
  DateTime updated_at;
  static const rec::Schema<BrowserTaskRecord>& schema();
};

struct BrowserTaskLogRecord {
  std::string log;
  static const rec::Schema<BrowserTaskLogRecord>& schema();
};

// `last_seen_at` is a UTC reading without offset (DateTime::now_utc_naive()).
struct BrowserWorkerRecord {
  std::string worker_id;
  BrowserProvider provider = BrowserProvider::electron_chromium;
  std::string platform;
  DateTime last_seen_at;
  bool active = false;
  static const rec::Schema<BrowserWorkerRecord>& schema();
};

struct BrowserWorkerHealthResponse {
  bool active = false;
  std::int64_t active_worker_count = 0;
  std::vector<BrowserWorkerRecord> workers;
  static const rec::Schema<BrowserWorkerHealthResponse>& schema();
};

}  // namespace tavirel_api

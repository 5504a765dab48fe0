/*
 * Declares the schemas of the browser task queue: creating, claiming and updating tasks, worker
 * heartbeats, and the task, log, worker and health records. Each is built once in a function-local
 * static and returned by reference. Requests that name text require it non-empty and not blank
 * after trimming; update messages and errors are trimmed or turned to null, while result stays
 * free-form JSON. Record schemas mark identity, status and timestamps as required and leave claim,
 * message, result and error optional.
 */
#include "tavirel_api/models/browser.hpp"

namespace tavirel_api {

const rec::Schema<CreateBrowserTaskRequest>& CreateBrowserTaskRequest::schema() {
  static const auto s = rec::Schema<CreateBrowserTaskRequest>("CreateBrowserTaskRequest", [](auto& s) {
    // Required on read, even though the struct gives it a default.
    s.field("task_type", &CreateBrowserTaskRequest::task_type).required();
    // The text the task works from must be neither empty nor blank.
    s.field("source_text", &CreateBrowserTaskRequest::source_text).required().min_len(1).rule(
        rec::trim_require("source_text must not be blank"));
    // visible and metadata are optional and keep the struct defaults (true, an empty object) when
    // built in code.
    s.field("visible", &CreateBrowserTaskRequest::visible);
    s.field("metadata", &CreateBrowserTaskRequest::metadata);
  });
  return s;
}

const rec::Schema<ClaimBrowserTaskRequest>& ClaimBrowserTaskRequest::schema() {
  static const auto s = rec::Schema<ClaimBrowserTaskRequest>("ClaimBrowserTaskRequest", [](auto& s) {
    // A claim must name the worker; the same empty and blank checks apply.
    s.field("worker_id", &ClaimBrowserTaskRequest::worker_id).required().min_len(1).rule(
        rec::trim_require("worker_id must not be blank"));
  });
  return s;
}

const rec::Schema<BrowserTaskUpdateRequest>& BrowserTaskUpdateRequest::schema() {
  static const auto s = rec::Schema<BrowserTaskUpdateRequest>("BrowserTaskUpdateRequest", [](auto& s) {
    s.field("status", &BrowserTaskUpdateRequest::status).required();
    // A blank message or error becomes null, which the update then writes as a cleared value.
    s.field("message", &BrowserTaskUpdateRequest::message).rule(rec::trim_or_null());
    // result is free-form JSON with no rule applied.
    s.field("result", &BrowserTaskUpdateRequest::result);
    s.field("error", &BrowserTaskUpdateRequest::error).rule(rec::trim_or_null());
  });
  return s;
}

const rec::Schema<BrowserWorkerHeartbeatRequest>& BrowserWorkerHeartbeatRequest::schema() {
  static const auto s = rec::Schema<BrowserWorkerHeartbeatRequest>("BrowserWorkerHeartbeatRequest", [](auto& s) {
    // One rule shared by worker_id and platform, so both fail with the same generic message.
    const auto not_blank = rec::trim_require("value must not be blank");
    s.field("worker_id", &BrowserWorkerHeartbeatRequest::worker_id).required().min_len(1).rule(not_blank);
    // provider is required but gets no text rule.
    s.field("provider", &BrowserWorkerHeartbeatRequest::provider).required();
    s.field("platform", &BrowserWorkerHeartbeatRequest::platform).required().min_len(1).rule(not_blank);
  });
  return s;
}

const rec::Schema<BrowserTaskRecord>& BrowserTaskRecord::schema() {
  static const auto s = rec::Schema<BrowserTaskRecord>("BrowserTaskRecord", [](auto& s) {
    s.field("task_id", &BrowserTaskRecord::task_id).required();
    s.field("task_type", &BrowserTaskRecord::task_type).required();
    s.field("status", &BrowserTaskRecord::status).required();
    s.field("source_text", &BrowserTaskRecord::source_text).required();
    s.field("visible", &BrowserTaskRecord::visible).required();
    s.field("metadata", &BrowserTaskRecord::metadata);
    // claimed_by, message, result and error are the only optional fields of a task record besides
    // metadata.
    s.field("claimed_by", &BrowserTaskRecord::claimed_by);
    s.field("message", &BrowserTaskRecord::message);
    s.field("result", &BrowserTaskRecord::result);
    s.field("error", &BrowserTaskRecord::error);
    s.field("created_at", &BrowserTaskRecord::created_at).required();
    s.field("updated_at", &BrowserTaskRecord::updated_at).required();
  });
  return s;
}

const rec::Schema<BrowserTaskLogRecord>& BrowserTaskLogRecord::schema() {
  static const auto s = rec::Schema<BrowserTaskLogRecord>("BrowserTaskLogRecord", [](auto& s) {
    // A log response holds one required text field.
    s.field("log", &BrowserTaskLogRecord::log).required();
  });
  return s;
}

const rec::Schema<BrowserWorkerRecord>& BrowserWorkerRecord::schema() {
  static const auto s = rec::Schema<BrowserWorkerRecord>("BrowserWorkerRecord", [](auto& s) {
    s.field("worker_id", &BrowserWorkerRecord::worker_id).required();
    s.field("provider", &BrowserWorkerRecord::provider).required();
    s.field("platform", &BrowserWorkerRecord::platform).required();
    s.field("last_seen_at", &BrowserWorkerRecord::last_seen_at).required();
    // Whether the worker counts as active is carried in the record and required.
    s.field("active", &BrowserWorkerRecord::active).required();
  });
  return s;
}

const rec::Schema<BrowserWorkerHealthResponse>& BrowserWorkerHealthResponse::schema() {
  static const auto s = rec::Schema<BrowserWorkerHealthResponse>("BrowserWorkerHealthResponse", [](auto& s) {
    // All three fields are required; the schema does not tie the count to the length of the worker
    // list.
    s.field("active", &BrowserWorkerHealthResponse::active).required();
    s.field("active_worker_count", &BrowserWorkerHealthResponse::active_worker_count).required();
    s.field("workers", &BrowserWorkerHealthResponse::workers).required();
  });
  return s;
}

}  // namespace tavirel_api

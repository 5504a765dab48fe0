/*
 * Defines the schemas of the workflow run request and of the stored run. It also builds the name
 * of a run the user left unnamed, from the project name and the run's creation time in UTC.
 */
#include "tavirel_api/models/workflows.hpp"

#include <chrono>
#include <cstdio>

namespace tavirel_api {

const rec::Schema<CreateWorkflowRunRequest>& CreateWorkflowRunRequest::schema() {
  using R = CreateWorkflowRunRequest;
  static const auto s = rec::Schema<R>("CreateWorkflowRunRequest", [](auto& s) {
    // Trimming may leave nothing; a blank id is refused here rather than carried on as null.
    s.field("project_id", &R::project_id).required().min_len(1).rule(
        rec::trim_require("project_id must not be blank"));
    s.field("display_name", &R::display_name).rule(rec::trim_or_null());
    s.field("mode", &R::mode);
    s.field("workspace_snapshot", &R::workspace_snapshot);
    s.field("start_immediately", &R::start_immediately);
  });
  return s;
}

const rec::Schema<WorkflowRunRecord>& WorkflowRunRecord::schema() {
  using R = WorkflowRunRecord;
  static const auto s = rec::Schema<R>("WorkflowRunRecord", [](auto& s) {
    s.field("workflow_id", &R::workflow_id).required();
    s.field("project_id", &R::project_id).required();
    s.field("display_name", &R::display_name).required();
    s.field("mode", &R::mode).required();
    s.field("status", &R::status).required();
    s.field("current_stage", &R::current_stage);
    // progress is held to the range 0 to 100.
    s.field("progress", &R::progress).ge(0).le(100);
    s.field("workspace_snapshot", &R::workspace_snapshot);
    s.field("stage_job_ids", &R::stage_job_ids);
    s.field("error", &R::error);
    s.field("created_at", &R::created_at).required();
    s.field("updated_at", &R::updated_at).required();
    s.field("started_at", &R::started_at);
    s.field("finished_at", &R::finished_at);
  });
  return s;
}

std::string auto_workflow_display_name(const std::string& project_name, const DateTime& created_at) {
  using namespace std::chrono;
  // The instant becomes a system-clock time point counted in microseconds.
  const sys_time<microseconds> t{microseconds{created_at.utc_micros()}};
  // floor is used rather than a cast, so an instant before the epoch still falls in the day that
  // contains it, not in the following day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  // The time of day is the distance from the day start, cut to whole seconds. For example,
  // 13:05:59.9 becomes 13:05:59 and is shown as 13:05; minutes are never rounded up.
  const hh_mm_ss hms{floor<seconds>(t - day)};
  // Sixteen bytes hold the eleven characters of MM-DD HH:MM and its terminator.
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02u-%02u %02d:%02d", static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return project_name + " · 自动生成 · " + stamp;
}

}  // namespace tavirel_api

/*
 * Sets up a run service over a fresh store and one project in a temporary directory, and hooks its
 * index observer so each indexed write of any run is appended to writes under that run's id. Tests
 * build runs with create(), put them in the running state with running() as the scheduler would,
 * then read status_of() and writes_of(). Write's equality and stream operator let gtest compare
 * and print those logs. The observer may fire from other threads, so writes is only touched under
 * writes_mutex.
 */
#pragma once
// The fixture of the workflow tests: a store, a project and a run service on a fixed clock that
// records every indexed write of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "workflows/workflow_job_fakes.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"
#include "tavirel_api/workflows/workflow_executor.hpp"
#include "tavirel_api/workflows/workflows.hpp"

namespace tavirel_test {

using namespace tavirel_api;

// One indexed write of a run, as the checkpoint table reads.
struct Write {
  std::string status;
  std::string stage;
  int progress;
  std::string error;
  // Only the stage names of stage_job_ids, in the record's entry order; the job ids themselves are
  // dropped.
  std::vector<std::string> job_keys;
  // Compares all five fields, so two logs that differ only in key order are unequal.
  bool operator==(const Write&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Write& w) {
  os << w.status << "/" << w.stage << "/" << w.progress << "/" << w.error << "/[";
  for (const auto& k : w.job_keys) os << k << ",";
  return os << "]";
}

// Keeps the pairs in the given order and as given, without merging duplicate keys.
inline rec::Map<std::string, std::string> job_ids(std::vector<std::pair<std::string, std::string>> entries) {
  rec::Map<std::string, std::string> map;
  map.entries = std::move(entries);
  return map;
}

// An empty string means the stage has no job id in the record.
inline std::string job_of(const WorkflowRunRecord& run, const std::string& stage) {
  const std::string* id = run.stage_job_ids.find(stage);
  return id ? *id : std::string();
}

inline DateTime fixed_time() { return *DateTime::parse("2024-12-31T23:30:00+00:00"); }

class WorkflowFixture : public ::testing::Test {
 protected:
  // Each step uses the one before: the store opens the database path from settings, and the run
  // service takes the store and the project service.
  WorkflowFixture() {
    settings = settings_in(tmp.path());
    settings->ensure_dirs();
    store = std::make_shared<Store>(settings->database_path);
    store->init();
    projects = std::make_shared<ProjectService>(settings);
    project_id = projects->create_project("Demo").project_id;
    workflows = std::make_shared<WorkflowRunService>(store, projects, fixed_time);
    workflows->set_index_observer([this](const WorkflowRunRecord& run) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : run.stage_job_ids.entries) keys.push_back(k);
      std::lock_guard lock(writes_mutex);
      // An absent current stage or error is logged as an empty string.
      writes[run.workflow_id].push_back(Write{std::string(rec::to_text(run.status)),
                                              run.current_stage ? std::string(rec::to_text(*run.current_stage)) : "",
                                              run.progress, run.error.value_or(""), keys});
    });
  }

  static Json good_workspace() {
    return Json{{"script", {{"source_text", " 原文 "}}},
                {"voice", {{"selected_voice_id", "voice-item"}, {"engine", "index_tts2"}}},
                {"avatar", {{"selected_avatar_id", "face-item"}}},
                {"final_video", {{"voice_volume", 35}}},
                {"cover", {{"main_title", "封面"}, {"selected_index", 2.9}}}};
  }

  // An empty project argument falls back to the fixture's project, so this helper cannot send an
  // empty id.
  WorkflowRunRecord create(Json workspace = good_workspace(), const std::string& project = {}) {
    CreateWorkflowRunRequest request;
    request.project_id = project.empty() ? project_id : project;
    request.workspace_snapshot = std::move(workspace);
    return workflows->create_run(request);
  }
  // The run as the scheduler hands it to the runner.
  WorkflowRunRecord running(const WorkflowRunRecord& run) {
    // Writes through the store directly, then reads back through the service so the returned
    // record holds the new status, progress and start time.
    WorkflowRunUpdate u;
    u.status = WorkflowRunStatus::running;
    u.progress = 1;
    u.started_at = fixed_time();
    store->update_workflow_run(run.workflow_id, u);
    return workflows->get_run(run.workflow_id);
  }
  WorkflowRunStatus status_of(const std::string& id) { return workflows->get_run(id).status; }
  // Returns a copy taken under the lock; an id with no writes gives an empty list and adds an
  // empty entry to writes.
  std::vector<Write> writes_of(const std::string& id) {
    std::lock_guard lock(writes_mutex);
    return writes[id];
  }

  TempDir tmp;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Store> store;
  std::shared_ptr<ProjectService> projects;
  std::string project_id;
  std::shared_ptr<WorkflowRunService> workflows;
  std::mutex writes_mutex;
  std::map<std::string, std::vector<Write>> writes;
};

}  // namespace tavirel_test

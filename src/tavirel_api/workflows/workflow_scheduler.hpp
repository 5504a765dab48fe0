#pragma once
// The workflow scheduler: a polling thread marks queued runs "running" as far as its slots allow
// and hands each to a fixed pool of threads, where the stage runner performs it; the same pool
// thread then writes the run's final status and wakes the polling thread, so that the freed
// slot is taken at once.
//
// Lifetimes: the application rebuilds the scheduler after every settings change while runs of the
// old one go on. Nothing here joins a thread from a request: the pool's threads are detached and
// hold their own state, and each task holds the runner (and through it the governor) it runs
// with; shutdown waits at most two seconds for the polling thread and never for a run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tavirel_api/models/workflows.hpp"
#include "tavirel_api/workflows/workflows.hpp"

namespace tavirel_api {

class Store;
struct WorkflowRunUpdate;

// Performs one run; WorkflowRunCancelledError for a cancel, any other error for a failure.
using WorkflowRunner = std::function<void(const WorkflowRunRecord&)>;

class WorkflowScheduler : public std::enable_shared_from_this<WorkflowScheduler> {
 public:
  // A maximum of 0 or less gives one slot. Creates the pool's threads; starts no polling.
  WorkflowScheduler(std::shared_ptr<Store> store, std::shared_ptr<WorkflowRunService> workflows,
                    WorkflowRunner runner, std::int64_t max_parallel_workflows = 1);
  ~WorkflowScheduler();
  WorkflowScheduler(const WorkflowScheduler&) = delete;
  WorkflowScheduler& operator=(const WorkflowScheduler&) = delete;

  // Starts the polling thread (passes every max(0.05, interval) seconds), or wakes it when it runs.
  // The scheduler must be owned by a shared_ptr.
  void start(double interval_seconds = 1.0);
  // The polling thread makes a pass at once.
  void wake();
  // One pass: the number of runs started.
  int start_queued_runs();
  void reap_finished_runs();
  // Stops polling and the pool: runs not yet begun go back to "queued" (a later scheduler starts
  // them); runs executing go on to their end.
  void shutdown();

  std::int64_t max_parallel_workflows() const { return max_parallel_; }
  bool polling() const;
  // Runs handed to the pool and not yet reaped.
  std::size_t active_runs() const;
  // Waits until the pool has no run left, or until `deadline`; true when none is left.
  bool wait_for_runs(std::chrono::steady_clock::time_point deadline) const;

  class Pool;

 private:
  void loop(double interval_seconds);
  void run_workflow(const WorkflowRunRecord& run);
  void reap_finished_runs_locked();
  // A status write, indexed in the run's project when written; the run comes back without its
  // workspace snapshot.
  std::optional<WorkflowRunRecord> update_workflow_run(const std::string& workflow_id,
                                                       const std::vector<WorkflowRunStatus>& expected,
                                                       const WorkflowRunUpdate& update);
  void requeue_unstarted(const WorkflowRunRecord& run);

  std::shared_ptr<Store> store_;
  std::shared_ptr<WorkflowRunService> workflows_;
  WorkflowRunner runner_;
  const std::int64_t max_parallel_;
  std::shared_ptr<Pool> pool_;

  mutable std::mutex lock_;  // guards active_ for a whole pass
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> active_;  // workflow id -> task ended

  // The polling thread's signals.
  mutable std::mutex signal_mutex_;
  std::condition_variable signal_;
  bool stop_ = false;
  bool wake_ = false;
  bool thread_alive_ = false;
  std::condition_variable thread_ended_;
};

}  // namespace tavirel_api

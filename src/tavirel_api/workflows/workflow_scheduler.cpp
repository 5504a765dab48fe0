/*
 * Starts queued workflow runs on a fixed pool of threads and records how each one ends. A detached
 * polling thread calls start_queued_runs on a timed interval or when woken. Each pass moves queued
 * runs to "running" by a compare-and-set write, hands them to the pool and tracks each in active_
 * by an atomic ended flag, and reaping drops entries whose flag is set. run_workflow calls the
 * runner and writes the terminal status, again by compare-and-set. shutdown stops the polling
 * first and then the pool, whose tasks not yet begun are put back to "queued".
 */
#include "tavirel_api/workflows/workflow_scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "tavirel_api/core/log.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

namespace {

// How long shutdown waits for the polling thread to notice stop_ before it goes on to shut the
// pool.
constexpr auto POLLING_JOIN_LIMIT = std::chrono::seconds(2);
// A final write that races a cancel is decided again from the stored status.
constexpr int FINAL_WRITE_ATTEMPTS = 8;

// Thread names are limited to 15 bytes; the log says which thread is meant in full.
void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

std::string message_of(const std::exception& e) { return e.what(); }

}  // namespace

// A fixed set of detached threads. A task that has not begun when the pool shuts down is dropped
// (its drop handler runs instead); tasks that run go on to their end.
class WorkflowScheduler::Pool {
 public:
  // run does the work on a pool thread; drop is called instead, on the thread calling shutdown,
  // for a task still queued at that point.
  struct Task {
    std::function<void()> run;
    std::function<void()> drop;
  };

  // core_ is shared with every thread, so the threads can outlive the Pool that started them; live
  // counts the threads that have not yet returned from work.
  explicit Pool(std::size_t threads) : core_(std::make_shared<Core>()) {
    core_->live = threads;
    for (std::size_t i = 0; i < threads; ++i) {
      std::thread([core = core_, i] {
        name_this_thread("tavirel-wf-" + std::to_string(i + 1));
        core->work();
      }).detach();
    }
  }
  ~Pool() { shutdown(); }

  void submit(Task task) {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->stopping) throw std::runtime_error("tavirel-workflow threads are stopping");
      core_->tasks.push_back(std::move(task));
    }
    core_->ready.notify_one();
  }

  // The queue is swapped out under the lock and the drop handlers run after it is released, so
  // they never run while the pool mutex is held. A second call finds the queue empty and drops
  // nothing.
  void shutdown() {
    std::deque<Task> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
      dropped.swap(core_->tasks);
    }
    core_->ready.notify_all();
    // idle is notified too, so a wait_idle caller rechecks at once and returns true when no task
    // is still running.
    core_->idle.notify_all();
    for (auto& task : dropped) {
      try {
        if (task.drop) task.drop();
      } catch (const std::exception& e) {
        log_error(std::string("tavirel-workflow: a run not begun could not be put back: ") + e.what());
      }
    }
  }

  bool wait_idle(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(core_->mutex);
    return core_->idle.wait_until(lock, deadline, [this] { return core_->tasks.empty() && core_->running == 0; });
  }

 private:
  struct Core {
    std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable idle;
    std::deque<Task> tasks;
    std::size_t running = 0;
    std::size_t live = 0;
    bool stopping = false;

    void work() {
      for (;;) {
        Task task;
        {
          std::unique_lock lock(mutex);
          // A thread returns only when it wakes to an empty queue, which after shutdown's swap is
          // the case for every thread.
          ready.wait(lock, [this] { return stopping || !tasks.empty(); });
          if (tasks.empty()) {
            --live;
            return;
          }
          task = std::move(tasks.front());
          tasks.pop_front();
          // running is raised under the same lock that popped the task, so wait_idle never sees an
          // empty queue while that task is still uncounted.
          ++running;
        }
        // Errors are logged and swallowed, so a failing run never ends a pool thread.
        try {
          task.run();
        } catch (const std::exception& e) {
          log_error(std::string("tavirel-workflow thread: ") + e.what());
        } catch (...) {
          log_error("tavirel-workflow thread: unknown error");
        }
        task = Task{};  // what the task holds goes before the pool counts as idle
        {
          std::lock_guard lock(mutex);
          --running;
        }
        idle.notify_all();
      }
    }
  };
  std::shared_ptr<Core> core_;
};

// max_parallel_ is raised to at least one and also sizes the pool, so there is one thread for each
// run slot.
WorkflowScheduler::WorkflowScheduler(std::shared_ptr<Store> store, std::shared_ptr<WorkflowRunService> workflows,
                                     WorkflowRunner runner, std::int64_t max_parallel_workflows)
    : store_(std::move(store)),
      workflows_(std::move(workflows)),
      runner_(std::move(runner)),
      max_parallel_(std::max<std::int64_t>(1, max_parallel_workflows)),
      pool_(std::make_shared<Pool>(static_cast<std::size_t>(max_parallel_))) {}

WorkflowScheduler::~WorkflowScheduler() {
  // The polling thread holds the scheduler, so it has ended by now; queued tasks hold it too.
  pool_->shutdown();
}

// The first call starts the polling thread, which holds a shared pointer to the scheduler, so the
// scheduler must be owned by a shared_ptr. Later calls made while that thread lives only wake it
// for an immediate pass.
void WorkflowScheduler::start(double interval_seconds) {
  {
    std::lock_guard lock(signal_mutex_);
    if (!thread_alive_) {
      stop_ = false;
      thread_alive_ = true;
      // Intervals below 0.05 s are raised to 0.05 s, so the loop cannot spin.
      const double interval = std::max(0.05, interval_seconds);
      std::thread([self = shared_from_this(), interval] {
        name_this_thread("tavirel-wf-poll");
        self->loop(interval);
      }).detach();
      return;
    }
  }
  wake();
}

void WorkflowScheduler::wake() {
  {
    std::lock_guard lock(signal_mutex_);
    wake_ = true;
  }
  signal_.notify_all();
}

bool WorkflowScheduler::polling() const {
  std::lock_guard lock(signal_mutex_);
  return thread_alive_;
}

void WorkflowScheduler::loop(double interval_seconds) {
  const auto interval = std::chrono::duration<double>(interval_seconds);
  for (;;) {
    {
      std::lock_guard lock(signal_mutex_);
      if (stop_) break;
    }
    // A failing pass (a busy database, a project folder gone) must not end the polling.
    try {
      start_queued_runs();
    } catch (const std::exception& e) {
      log_error("tavirel-workflow-scheduler: pass failed: " + message_of(e));
    } catch (...) {
      log_error("tavirel-workflow-scheduler: pass failed");
    }
    std::unique_lock lock(signal_mutex_);
    // Waits out the interval unless wake or shutdown sets a flag first. wake_ is cleared
    // afterwards, so several wakes during one pass cause only one extra pass.
    signal_.wait_for(lock, interval, [this] { return wake_ || stop_; });
    wake_ = false;
  }
  {
    std::lock_guard lock(signal_mutex_);
    thread_alive_ = false;
  }
  thread_ended_.notify_all();
}

void WorkflowScheduler::shutdown() {
  {
    std::unique_lock lock(signal_mutex_);
    stop_ = true;
    wake_ = true;
    signal_.notify_all();
    // Bounded by POLLING_JOIN_LIMIT, so a long pass cannot hold shutdown indefinitely.
    thread_ended_.wait_for(lock, POLLING_JOIN_LIMIT, [this] { return !thread_alive_; });
  }
  pool_->shutdown();
}

std::size_t WorkflowScheduler::active_runs() const {
  std::lock_guard lock(lock_);
  return active_.size();
}

bool WorkflowScheduler::wait_for_runs(std::chrono::steady_clock::time_point deadline) const {
  return pool_->wait_idle(deadline);
}

void WorkflowScheduler::reap_finished_runs() {
  std::lock_guard lock(lock_);
  reap_finished_runs_locked();
}

void WorkflowScheduler::reap_finished_runs_locked() {
  // The acquire load pairs with the release store made when a task ends, so once an entry is
  // removed its slot counts as free.
  std::erase_if(active_, [](const auto& entry) { return entry.second->load(std::memory_order_acquire); });
}

std::optional<WorkflowRunRecord> WorkflowScheduler::update_workflow_run(
    const std::string& workflow_id, const std::vector<WorkflowRunStatus>& expected, const WorkflowRunUpdate& update) {
  // Indexing needs no snapshot, and callers only ask whether the write was made.
  auto swap = store_->swap_workflow_run(workflow_id, expected, update, Store::RunReadBack::without_snapshot);
  // The swap was not applied because the stored status matched none of expected, so nothing is
  // indexed.
  if (!swap.applied) return std::nullopt;
  try {
    workflows_->index(*swap.run);
  } catch (const std::exception& e) {
    // The store holds the status; a project that can't index it must not strand the run.
    log_warning("workflow " + workflow_id + " not indexed in its project: " + message_of(e));
  }
  return std::move(swap.run);
}

int WorkflowScheduler::start_queued_runs() {
  std::lock_guard lock(lock_);
  reap_finished_runs_locked();
  // For example, max_parallel_ 3 with two unfinished runs in active_ leaves one free slot, so at
  // most one queued run starts in this pass.
  const std::int64_t free_slots = max_parallel_ - static_cast<std::int64_t>(active_.size());
  if (free_slots <= 0) return 0;
  int started = 0;
  // Only the run handed to the runner needs its snapshot.
  constexpr auto summary = Store::RunReadBack::without_snapshot;
  for (const WorkflowRunRecord& listed : store_->list_workflow_runs(WorkflowRunStatus::queued, summary)) {
    if (started >= free_slots) break;
    // Each listed run is read again before the swap, because the list may be stale by the time the
    // loop reaches it.
    const WorkflowRunRecord fresh = workflows_->get_run_summary(listed.workflow_id);
    if (fresh.status != WorkflowRunStatus::queued) continue;
    WorkflowRunUpdate running;
    running.status = WorkflowRunStatus::running;
    running.current_stage = fresh.current_stage;
    // Progress is at least 1, so a started run never shows 0, and a run that already has
    // started_at keeps it.
    running.progress = std::max(fresh.progress, 1);
    running.started_at = fresh.started_at ? *fresh.started_at : workflows_->now();
    // Compared with "queued": a run cancelled since the re-read never starts.
    if (!update_workflow_run(fresh.workflow_id, {WorkflowRunStatus::queued}, running)) continue;
    // Read after the swap, so the record handed to the runner already shows "running".
    const WorkflowRunRecord handed = workflows_->get_run(fresh.workflow_id);
    // The task's run or drop sets this flag when the run ends or is dropped. If that happens
    // before the entry below is added, the next reap removes the entry at once.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto self = shared_from_this();
    Pool::Task task;
    task.run = [self, handed, ended] {
      // However the run ends, its slot is marked free and the polling thread woken, so a queued
      // run takes the slot at once rather than at the next timed pass.
      struct MarkEnded {
        WorkflowScheduler& scheduler;
        std::atomic<bool>& flag;
        ~MarkEnded() {
          flag.store(true, std::memory_order_release);
          scheduler.wake();
        }
      } mark{*self, *ended};
      self->run_workflow(handed);
    };
    task.drop = [self, handed, ended] {
      ended->store(true, std::memory_order_release);
      self->requeue_unstarted(handed);
    };
    pool_->submit(std::move(task));
    active_[handed.workflow_id] = std::move(ended);
    ++started;
  }
  return started;
}

void WorkflowScheduler::requeue_unstarted(const WorkflowRunRecord& run) {
  // It never began: a later scheduler starts it, rather than it staying "running" until a restart.
  WorkflowRunUpdate queued;
  queued.status = WorkflowRunStatus::queued;
  queued.current_stage = run.current_stage;
  // Compared with "running": a run whose status changed in the meantime keeps its stored status.
  update_workflow_run(run.workflow_id, {WorkflowRunStatus::running}, queued);
}

void WorkflowScheduler::run_workflow(const WorkflowRunRecord& run) {
  const std::string& id = run.workflow_id;
  // Terminal writes expect one of these statuses, so a run already cancelled or failed elsewhere
  // is not overwritten.
  const std::vector<WorkflowRunStatus> live{WorkflowRunStatus::running, WorkflowRunStatus::cancelling};
  std::optional<std::string> cancelled_message;
  std::optional<std::string> failure;
  try {
    runner_(run);
  } catch (const WorkflowRunCancelledError& e) {
    cancelled_message = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }

  if (cancelled_message) {
    // The cancelled write keeps the latest stored stage, progress and job ids, because the
    // runner's checkpoints have moved them past the handed record. An empty cancel text becomes
    // WORKFLOW_CANCELLED_MESSAGE.
    const WorkflowRunRecord latest = workflows_->get_run_summary(id);
    WorkflowRunUpdate update;
    update.status = WorkflowRunStatus::cancelled;
    update.current_stage = latest.current_stage;
    update.progress = latest.progress;
    update.stage_job_ids = latest.stage_job_ids;
    update.error = cancelled_message->empty() ? std::string(WORKFLOW_CANCELLED_MESSAGE) : *cancelled_message;
    update.finished_at = workflows_->now();
    update_workflow_run(id, live, update);
    return;
  }
  if (failure) {
    WorkflowRunUpdate update;
    update.status = WorkflowRunStatus::failed;
    // A failure records the stage and progress of the handed record rather than the latest
    // checkpoint.
    update.current_stage = run.current_stage;
    update.progress = run.progress;
    update.error = *failure;
    update.finished_at = workflows_->now();
    update_workflow_run(id, live, update);
    return;
  }
  // A runner that returned normally can still race a cancel. Each attempt reads the status again
  // and writes against exactly that status, so a cancel landing between the read and the write
  // makes the swap miss and the next attempt decide again.
  for (int attempt = 0; attempt < FINAL_WRITE_ATTEMPTS; ++attempt) {
    const WorkflowRunRecord latest = workflows_->get_run_summary(id);
    if (latest.status == WorkflowRunStatus::cancelled || latest.status == WorkflowRunStatus::failed) return;
    WorkflowRunUpdate update;
    update.current_stage = latest.current_stage;
    update.finished_at = workflows_->now();
    // A cancel requested while the last stage was finishing wins: the run ends cancelled, with its
    // stored cancel text or the default message.
    if (latest.status == WorkflowRunStatus::cancelling) {
      update.status = WorkflowRunStatus::cancelled;
      update.progress = latest.progress;
      update.error = latest.error && !latest.error->empty() ? *latest.error : std::string(WORKFLOW_CANCELLED_MESSAGE);
    } else {
      update.status = WorkflowRunStatus::succeeded;
      update.progress = 100;
      update.stage_job_ids = latest.stage_job_ids;
    }
    if (update_workflow_run(id, {latest.status}, update)) return;
  }
  log_warning("workflow " + id + ": its final status kept changing; left as stored");
}

}  // namespace tavirel_api

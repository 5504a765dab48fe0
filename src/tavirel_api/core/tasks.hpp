#pragma once
// Background work with one owner. A service hands its tasks to a TaskRunner; the application owns
// the TaskGroup behind it and, before the services go away, stops new tasks and waits for the
// running ones, so no task ever runs on a destroyed service.
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tavirel_api {

// Where a service submits work it doesn't wait for. Tests put a fake here that queues the tasks.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Starts `task` off the caller's thread. Throws when it can't be started (cancelled, or no
  // thread to be had); the task has then not run and never will.
  virtual void submit(std::function<void()> task) = 0;
  // True once the owner is shutting down: a task checks it before each long step and stops early.
  virtual bool cancelled() const { return false; }
};

// Each task runs on a thread of its own. An exception escaping a task is logged, never passed on:
// it would end the whole server.
class TaskGroup final : public TaskRunner {
 public:
  TaskGroup() = default;
  // Cancels and waits for every task.
  ~TaskGroup() override;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void submit(std::function<void()> task) override;
  bool cancelled() const override { return cancelled_.load(std::memory_order_acquire); }
  // From now on submit refuses and cancelled() is true; running tasks carry on to their next check.
  void cancel();
  // Waits until every task submitted so far has ended. Not to be called from a task.
  void join();
  // Tasks started and not yet ended.
  std::size_t running() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void reap_finished();  // joins the threads of ended tasks; mutex_ held

  mutable std::mutex mutex_;
  std::list<Worker> workers_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tavirel_api

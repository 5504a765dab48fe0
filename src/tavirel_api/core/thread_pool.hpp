#pragma once
// A fixed set of threads that run tasks in the order they come: the server's request threads,
// the job pipelines' threads. An exception escaping a task is logged, never passed on.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavirel_api {

class ThreadPool {
 public:
  explicit ThreadPool(std::string name) : name_(std::move(name)) {}
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() { stop(); }

  void start(std::size_t threads);
  // Runs `task` on a free thread, or as soon as one is free. Throws std::runtime_error once the
  // pool is stopping: the task has then not run and never will.
  void submit(std::function<void()> task);
  // Tasks waiting for a thread.
  std::size_t queued() const;
  // Waits until no task waits or runs, or `deadline` passes; true when idle.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);
  // Runs what is queued, then joins every thread.
  void stop();

 private:
  void work();

  const std::string name_;  // for the log
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace tavirel_api

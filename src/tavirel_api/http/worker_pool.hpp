#pragma once
// The threads that run route handlers, apart from the threads that move bytes, so a handler
// that runs a long pipeline never holds up reading, writing or accepting.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavirel_api::http {

class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { stop(); }

  void start(std::size_t threads);
  // Runs `task` on a free thread, or as soon as one is free.
  void submit(std::function<void()> task);
  // Runs what is queued, then joins every thread.
  void stop();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace tavirel_api::http

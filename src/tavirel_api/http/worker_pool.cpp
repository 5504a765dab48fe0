/*
 * A fixed set of threads takes tasks from one shared queue guarded by one mutex. submit wakes one
 * thread; stop sets the flag, wakes every thread and joins them. A thread leaves only once the
 * queue is empty.
 */
#include "tavirel_api/http/worker_pool.hpp"

#include <exception>
#include <string>

#include "tavirel_api/core/log.hpp"

namespace tavirel_api::http {

void WorkerPool::start(std::size_t threads) {
  std::lock_guard lock(mutex_);
  stopping_ = false;
  while (threads_.size() < threads) threads_.emplace_back([this] { work(); });
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // A thread also wakes on stop but returns only when nothing is queued, so tasks submitted
      // before stop still run.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // An escaping exception would end the server.
    try {
      task();
    } catch (const std::exception& e) {
      log_error(std::string("request thread: ") + e.what());
    } catch (...) {
      log_error("request thread: unknown error");
    }
  }
}

}  // namespace tavirel_api::http

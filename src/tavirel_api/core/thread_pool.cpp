/*
 * Feeds the threads made by start from a mutex-guarded deque. submit pushes a task and wakes one
 * thread; a thread pops from the front, counts itself in running_ while the task runs, then
 * signals idle_. stop sets stopping_, wakes every thread, lets them drain the queue and joins
 * them.
 */
#include "tavirel_api/core/thread_pool.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "tavirel_api/core/log.hpp"

namespace tavirel_api {

void ThreadPool::start(std::size_t threads) {
  std::lock_guard lock(mutex_);
  // Clearing stopping_ lets a stopped pool take tasks again; only the threads missing up to the
  // requested count are added.
  stopping_ = false;
  while (threads_.size() < threads) threads_.emplace_back([this] { work(); });
}

void ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw std::runtime_error(name_ + " threads are stopping");
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

bool ThreadPool::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [this] { return tasks_.empty() && running_ == 0; });
}

std::size_t ThreadPool::queued() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void ThreadPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // The queue can be empty here only when stopping_ is set, so a thread leaves only once
      // nothing is left to take.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      ++running_;
    }
    // An escaping exception would end the server.
    try {
      task();
    } catch (const std::exception& e) {
      log_error(name_ + " thread: " + e.what());
    } catch (...) {
      log_error(name_ + " thread: unknown error");
    }
    task = nullptr;  // what it holds goes before the pool counts as idle
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    idle_.notify_all();
  }
}

}  // namespace tavirel_api

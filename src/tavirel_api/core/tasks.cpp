/*
 * Runs each submitted task on a thread of its own, tracked in a list under one mutex. A finished
 * thread marks itself done and is joined and dropped on a later submit. join takes the whole list
 * out under the lock and joins it outside. The destructor cancels before joining, so no new task
 * can start while it waits.
 */
#include "tavirel_api/core/tasks.hpp"

#include <stdexcept>
#include <string>

#include "tavirel_api/core/log.hpp"

namespace tavirel_api {

TaskGroup::~TaskGroup() {
  cancel();
  join();
}

void TaskGroup::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (cancelled()) throw std::runtime_error("the server is shutting down");
  reap_finished();
  auto& worker = workers_.emplace_back();
  Worker* self = &worker;  // list elements keep their address
  try {
    worker.thread = std::thread([this, self, task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        log_error(std::string("background task failed: ") + e.what());
      } catch (...) {
        log_error("background task failed");
      }
      // Set under mutex_ because reap_finished and running read done while holding it.
      std::lock_guard done(mutex_);
      self->done = true;
    });
  } catch (...) {
    // The thread could not be created, so its empty entry goes: join and reap_finished would
    // otherwise call join on a thread that never started, which throws.
    workers_.pop_back();
    throw;
  }
}

void TaskGroup::cancel() { cancelled_.store(true, std::memory_order_release); }

void TaskGroup::join() {
  std::list<Worker> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.splice(waiting.end(), workers_);
  }
  // Joined outside the lock: an ending task takes it to mark itself done.
  for (auto& worker : waiting) worker.thread.join();
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& worker : workers_) n += worker.done ? 0 : 1;
  return n;
}

void TaskGroup::reap_finished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();  // its body has ended; this returns at once
    it = workers_.erase(it);
  }
}

}  // namespace tavirel_api

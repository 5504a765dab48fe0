/*
 * Runs a body on a detached thread and tracks its life through an object shared by the caller and
 * the thread. start creates the object, and the lambda holds a shared_ptr to it, so the object
 * lives at least until the body ends even if the caller lets go. The thread records its id, sets
 * its name, runs the body and logs any exception. It then sets finished_ under mutex_ and wakes
 * ended_. is_alive, is_current and wait read that same state under the same mutex.
 */
#include "tavirel_api/avatar_runtime/background_thread.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>

#include "tavirel_api/core/log.hpp"

namespace tavirel_api {

std::shared_ptr<BackgroundThread> BackgroundThread::start(std::string name, std::function<void()> body) {
  auto thread = std::make_shared<BackgroundThread>(std::move(name));
  std::thread([self = thread, body = std::move(body)]() mutable {
    {
      std::lock_guard lock(self->mutex_);
      // Until this runs, id_ is a default id, which equals no running thread's id, so is_current
      // answers false.
      self->id_ = std::this_thread::get_id();
    }
    // The system keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), self->name_.substr(0, 15).c_str());
    try {
      body();
    } catch (const std::exception& e) {
      log_error(self->name_ + " failed: " + e.what());
    } catch (...) {
      log_error(self->name_ + " failed");
    }
    body = nullptr;  // what the body held goes before the end is announced
    {
      std::lock_guard lock(self->mutex_);
      // finished_ is set under the lock before the notify, so a waiter that checks it cannot miss
      // the end.
      self->finished_ = true;
    }
    self->ended_.notify_all();
  }).detach();
  return thread;
}

bool BackgroundThread::is_alive() const {
  std::lock_guard lock(mutex_);
  return !finished_;
}

bool BackgroundThread::is_current() const {
  std::lock_guard lock(mutex_);
  return id_ == std::this_thread::get_id();
}

void BackgroundThread::wait(std::optional<double> timeout_seconds) const {
  std::unique_lock lock(mutex_);
  if (!timeout_seconds) {
    ended_.wait(lock, [this] { return finished_; });
    return;
  }
  // A negative timeout counts as zero, which checks once and returns. The call does not tell
  // whether the body ended, so callers ask is_alive afterwards.
  ended_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, *timeout_seconds)), [this] { return finished_; });
}

}  // namespace tavirel_api

/*
 * Implements the one-shot timer with one detached thread per timer, which sleeps on a condition
 * variable until the deadline or a cancel. The timer and its thread share a Shared block through
 * shared_ptr, so the thread still has its mutex and flag after the timer object is gone.
 */
#include "tavirel_api/avatar_runtime/one_shot_timer.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "tavirel_api/core/log.hpp"

namespace tavirel_api {

namespace {

class ThreadTimer final : public OneShotTimer {
 public:
  void cancel() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->cancelled = true;
    }
    shared_->wake.notify_all();
  }

  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace

std::shared_ptr<OneShotTimer> start_one_shot_timer(double interval_seconds, std::function<void()> callback) {
  auto timer = std::make_shared<ThreadTimer>();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(interval_seconds > 0 ? interval_seconds : 0.0));
  // Detached, so nobody joins it at exit; it owns its callback and the shared flag, nothing else.
  std::thread([shared = timer->shared_, deadline, callback = std::move(callback)]() mutable {
    {
      std::unique_lock lock(shared->mutex);
      // True means the cancel came first. On timeout the predicate is checked once more, so a
      // cancel that landed just in time still wins.
      if (shared->wake.wait_until(lock, deadline, [&] { return shared->cancelled; })) return;
      // From here on a cancel comes too late.
      shared->cancelled = true;
    }
    try {
      callback();
    } catch (const std::exception& e) {
      log_error(std::string("idle timer callback failed: ") + e.what());
    } catch (...) {
      log_error("idle timer callback failed");
    }
    // Releases whatever the callback captured, on this thread, right after the run.
    callback = nullptr;
  }).detach();
  return timer;
}

}  // namespace tavirel_api

#pragma once
// A callback run once, on a background thread of its own, after an interval, unless cancelled
// first. Cancelling after the callback has begun has no effect. The thread does not keep the
// program from ending; whatever the callback holds stays alive until it has run or is cancelled.
#include <functional>
#include <memory>

namespace tavirel_api {

class OneShotTimer {
 public:
  virtual ~OneShotTimer() = default;
  virtual void cancel() = 0;
};

// Starts a timer; tests put a factory here whose timers they fire themselves.
using TimerFactory =
    std::function<std::shared_ptr<OneShotTimer>(double interval_seconds, std::function<void()> callback)>;

std::shared_ptr<OneShotTimer> start_one_shot_timer(double interval_seconds, std::function<void()> callback);

}  // namespace tavirel_api

/*
 * Clock functions, and a StageTimer that records the time between successive marks under
 * "<name>_seconds" keys, in the order the names were first marked.
 */
#include "tavirel_api/runners/stage_timer.hpp"

#include <chrono>

#include "tavirel_api/core/numbers.hpp"

namespace tavirel_api::runners {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

StageTimer::StageTimer(Clock clock) : clock_(std::move(clock)), started_(clock_()), last_(started_) {}

void StageTimer::mark(const std::string& name) {
  const double now = clock_();
  const std::string key = name + "_seconds";
  // Each stage counts from the previous mark or from construction, rounded to milliseconds; e.g.
  // marks 1.2344 s and 3.0 s after the start give 1.234 and 1.766.
  const double value = round_to(now - last_, 3);
  last_ = now;
  for (auto& [k, v] : stages_) {
    // Marking a name again replaces its value but keeps its original position.
    if (k == key) {
      v = value;
      return;
    }
  }
  stages_.emplace_back(key, value);
}

Json StageTimer::snapshot() const {
  Json out = Json::object();
  for (const auto& [k, v] : stages_) out[k] = v;
  // The total counts from construction, independent of any marks.
  out["total_elapsed_seconds"] = round_to(clock_() - started_, 3);
  return out;
}

}  // namespace tavirel_api::runners

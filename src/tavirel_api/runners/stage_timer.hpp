#pragma once
// The runners' per-run stage timer: each mark stores the seconds since the previous one.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::runners {

// Seconds on a monotonic clock.
double monotonic_seconds();
// Seconds since the epoch on the wall clock.
double wall_seconds();

class StageTimer {
 public:
  using Clock = std::function<double()>;
  explicit StageTimer(Clock clock = monotonic_seconds);

  // Stores "<name>_seconds" = seconds since the last mark, rounded to 3 decimals; a name marked
  // again keeps its first place.
  void mark(const std::string& name);
  // The stages in first-stored order, then "total_elapsed_seconds" since creation.
  Json snapshot() const;
  // The clock itself, for callers that time sub-steps (chunks).
  double now() const { return clock_(); }

 private:
  Clock clock_;
  double started_;
  double last_;
  std::vector<std::pair<std::string, double>> stages_;
};

}  // namespace tavirel_api::runners

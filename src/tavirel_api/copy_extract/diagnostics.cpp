/*
 * Builds and updates the per-request diagnostics record. start_timer gives a monotonic reading,
 * record_timing turns the time since such a reading into rounded milliseconds under "timings", and
 * finish_diagnostics adds "total_ms" last.
 */
#include "tavirel_api/copy_extract/diagnostics.hpp"

#include <algorithm>
#include <chrono>

#include "tavirel_api/core/numbers.hpp"

namespace tavirel_api {

double start_timer() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // Seconds as a double so two readings subtract directly; readings 10.0 and 10.25 give 250 ms in
  // record_timing.
  return std::chrono::duration<double>(now).count();
}

Json new_extraction_diagnostics(std::string_view pipeline) {
  Json record = Json::object();
  record["pipeline"] = std::string(pipeline);
  record["cache_hit"] = false;
  record["timings"] = Json::object();
  return record;
}

void record_timing(Json& diagnostics, const std::string& name, double started_at) {
  // The clock never goes back, but a reading from elsewhere must not give a negative time.
  const double elapsed_ms = std::max(0.0, (start_timer() - started_at) * 1000.0);
  if (!diagnostics.contains("timings") || !diagnostics["timings"].is_object())
    diagnostics["timings"] = Json::object();
  diagnostics["timings"][name] = round_to(elapsed_ms, 3);
}

Json& finish_diagnostics(Json& diagnostics, double started_at) {
  record_timing(diagnostics, "total_ms", started_at);
  return diagnostics;
}

}  // namespace tavirel_api

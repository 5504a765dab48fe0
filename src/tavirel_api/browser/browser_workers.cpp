/*
 * Keeps, in memory, the last heartbeat of each worker id and reports which workers were heard
 * within the active window. heartbeat stamps the entry with the injected clock and overwrites any
 * earlier one. health copies the map under the single mutex and judges activity only after
 * releasing it, so heartbeats never wait on that loop.
 */
#include "tavirel_api/browser/browser_workers.hpp"

#include <vector>

namespace tavirel_api {

BrowserWorkerRegistry::BrowserWorkerRegistry(Clock clock, std::chrono::microseconds active_window)
    : clock_(clock ? std::move(clock) : Clock([] { return DateTime::now_utc_naive(); })),
      active_window_(active_window) {}

BrowserWorkerRecord BrowserWorkerRegistry::heartbeat(const std::string& worker_id, BrowserProvider provider,
                                                     const std::string& platform) {
  const DateTime now = clock_();
  {
    std::lock_guard lock(mutex_);
    workers_.insert_or_assign(worker_id, Entry{provider, platform, now});
  }
  return BrowserWorkerRecord{worker_id, provider, platform, now, true};
}

BrowserWorkerHealthResponse BrowserWorkerRegistry::health() const {
  const DateTime now = clock_();
  std::vector<std::pair<std::string, Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    entries.assign(workers_.begin(), workers_.end());
  }
  BrowserWorkerHealthResponse response;
  response.workers.reserve(entries.size());
  // With the default 15-second window, a worker last seen exactly 15,000,000 µs before now is
  // active, and one last seen a microsecond earlier is not.
  for (auto& [worker_id, entry] : entries) {
    // A reading later than now (the clock went back) counts as active.
    const bool active = now.utc_micros() - entry.last_seen_at.utc_micros() <= active_window_.count();
    if (active) ++response.active_worker_count;
    response.workers.push_back(
        BrowserWorkerRecord{worker_id, entry.provider, std::move(entry.platform), entry.last_seen_at, active});
  }
  response.active = response.active_worker_count > 0;
  return response;
}

}  // namespace tavirel_api

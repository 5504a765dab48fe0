#pragma once
// The latest heartbeat of every desktop browser worker, in memory only, and whether any worker
// has been heard from recently. Task claiming does not consult it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tavirel_api/models/browser.hpp"

namespace tavirel_api {

class BrowserWorkerRegistry {
 public:
  using Clock = std::function<DateTime()>;
  static constexpr std::chrono::microseconds DEFAULT_ACTIVE_WINDOW{std::chrono::seconds(15)};

  // Without a clock, the current UTC time without offset.
  explicit BrowserWorkerRegistry(Clock clock = {}, std::chrono::microseconds active_window = DEFAULT_ACTIVE_WINDOW);

  // Replaces the worker's entry; the answer is always active.
  BrowserWorkerRecord heartbeat(const std::string& worker_id, BrowserProvider provider, const std::string& platform);
  // Every worker ever heard, by id code point by code point; active within the window (inclusive).
  BrowserWorkerHealthResponse health() const;

 private:
  struct Entry {
    BrowserProvider provider;
    std::string platform;
    DateTime last_seen_at;
  };
  Clock clock_;
  std::chrono::microseconds active_window_;
  mutable std::mutex mutex_;
  // UTF-8 byte order is code point order.
  std::map<std::string, Entry> workers_;
};

}  // namespace tavirel_api

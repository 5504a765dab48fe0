// The worker registry with a test clock: heartbeats, the active window and the listing order.
#include <gtest/gtest.h>

#include "tavirel_api/browser/browser_workers.hpp"

using namespace tavirel_api;

namespace {

// Holds the reading behind a shared pointer, and the lambda from clock() copies that pointer, so
// the registry sees every later advance_us on the same DateTime.
struct TestClock {
  std::shared_ptr<DateTime> now = std::make_shared<DateTime>(*DateTime::parse("2026-01-02T03:04:05"));
  BrowserWorkerRegistry::Clock clock() const {
    return [now = now] { return *now; };
  }
  // Rebuilds the reading from its local microseconds with no offset, so it stays offset-free like
  // the registry's own readings; a negative step moves it back.
  void advance_us(std::int64_t us) { *now = DateTime(now->local_micros() + us, std::nullopt); }
};

// Keeps the listing order of health().workers, so tests can compare the sort order directly.
std::vector<std::string> ids(const BrowserWorkerHealthResponse& health) {
  std::vector<std::string> out;
  for (const auto& w : health.workers) out.push_back(w.worker_id);
  return out;
}

}  // namespace

TEST(BrowserWorkers, NoHeartbeatNoWorker) {
  const auto health = BrowserWorkerRegistry().health();
  EXPECT_FALSE(health.active);
  EXPECT_EQ(health.active_worker_count, 0);
  EXPECT_TRUE(health.workers.empty());
}

TEST(BrowserWorkers, HeartbeatIsActiveAndCarriesTheClockReading) {
  BrowserWorkerRegistry registry;
  const auto record = registry.heartbeat("w1", BrowserProvider::electron_chromium, "windows");
  EXPECT_TRUE(record.active);
  EXPECT_FALSE(record.last_seen_at.has_offset());
  // The record returned by heartbeat serialises the same as the one health() lists afterwards.
  EXPECT_EQ(rec::to_json(record).dump(), rec::to_json(registry.health().workers.at(0)).dump());
  const auto health = registry.health();
  EXPECT_TRUE(health.active);
  EXPECT_EQ(health.active_worker_count, 1);
}

TEST(BrowserWorkers, ActiveWindowIsInclusive) {
  TestClock clock;
  BrowserWorkerRegistry registry(clock.clock());
  registry.heartbeat("w1", BrowserProvider::electron_chromium, "windows");
  clock.advance_us(15'000'000);
  EXPECT_TRUE(registry.health().workers.at(0).active);
  clock.advance_us(1);
  const auto health = registry.health();
  ASSERT_EQ(health.workers.size(), 1u);
  EXPECT_FALSE(health.workers[0].active);
  EXPECT_FALSE(health.active);
  EXPECT_EQ(health.active_worker_count, 0);

  // A clock that went back counts the worker as active.
  clock.advance_us(-60'000'000);
  // The reading is now 15 s + 1 µs − 60 s, about 45 s before the heartbeat.
  EXPECT_TRUE(registry.health().active);
}

TEST(BrowserWorkers, LatestHeartbeatWinsAndIdsSortByCodePoint) {
  TestClock clock;
  BrowserWorkerRegistry registry(clock.clock());
  registry.heartbeat("b", BrowserProvider::electron_chromium, "windows");
  registry.heartbeat("a", BrowserProvider::electron_chromium, "windows");
  registry.heartbeat("C", BrowserProvider::electron_chromium, "windows");
  registry.heartbeat("é", BrowserProvider::electron_chromium, "windows");
  clock.advance_us(2'000'000);
  registry.heartbeat("a", BrowserProvider::chrome_for_testing, "darwin");
  const auto health = registry.health();
  // Ordered by code point: "C" (U+0043) comes before "a" (U+0061), and "é" (U+00E9) comes last.
  // The second heartbeat from "a" replaced its record, so the count stays at 4.
  EXPECT_EQ(ids(health), (std::vector<std::string>{"C", "a", "b", "é"}));
  EXPECT_EQ(health.active_worker_count, 4);
  const auto& a = health.workers[1];
  EXPECT_EQ(a.provider, BrowserProvider::chrome_for_testing);
  EXPECT_EQ(a.platform, "darwin");
  // The record shows the provider, platform and time of the latest heartbeat, taken at the 2 s
  // advance.
  EXPECT_EQ(a.last_seen_at, *clock.now);
}

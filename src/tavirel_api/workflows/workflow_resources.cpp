/*
 * Builds one counting semaphore per resource name. acquire blocks on that semaphore's condition
 * variable until held_ is below its capacity, then returns a Guard whose destructor gives the slot
 * back. The map is read without a lock because only the constructor fills it, and each semaphore
 * guards its own counters with its own mutex.
 */
#include "tavirel_api/workflows/workflow_resources.hpp"

#include <algorithm>

namespace tavirel_api {

WorkflowResourceGovernor::WorkflowResourceGovernor(Sizes sizes) {
  // Each size is raised to at least one slot, so a size of 0 or -3 gives capacity 1 rather than a
  // semaphore that blocks every acquire forever.
  const auto slots = [](std::int64_t n) { return std::max<std::int64_t>(1, n); };
  semaphores_.emplace("gpu_heavy", std::make_unique<Semaphore>(slots(sizes.gpu_heavy_concurrency)));
  semaphores_.emplace("ffmpeg", std::make_unique<Semaphore>(slots(sizes.ffmpeg_concurrency)));
  semaphores_.emplace("browser", std::make_unique<Semaphore>(slots(sizes.browser_concurrency)));
}

WorkflowResourceGovernor::Semaphore& WorkflowResourceGovernor::semaphore(const WorkflowResourceName& name) const {
  auto it = semaphores_.find(name);
  if (it == semaphores_.end()) throw std::out_of_range("Unknown workflow resource: " + name);
  return *it->second;
}

WorkflowResourceGovernor::Guard WorkflowResourceGovernor::acquire(const WorkflowResourceName& name) {
  Semaphore& s = semaphore(name);
  s.acquire();
  return Guard(&s);
}

std::int64_t WorkflowResourceGovernor::capacity(const WorkflowResourceName& name) const {
  return semaphore(name).capacity();
}
std::int64_t WorkflowResourceGovernor::held(const WorkflowResourceName& name) const { return semaphore(name).held(); }
std::int64_t WorkflowResourceGovernor::peak(const WorkflowResourceName& name) const { return semaphore(name).peak(); }

WorkflowResourceGovernor::Guard::~Guard() {
  // A moved-from guard holds a null pointer, so only the guard that last owned the slot releases
  // it.
  if (semaphore_) semaphore_->release();
}

void WorkflowResourceGovernor::Semaphore::acquire() {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups. With capacity 2 and two holders, a third caller waits
  // here until a release lowers held_ to 1, and peak_ is then updated under the same lock.
  freed_.wait(lock, [this] { return held_ < capacity_; });
  ++held_;
  peak_ = std::max(peak_, held_);
}

void WorkflowResourceGovernor::Semaphore::release() {
  {
    std::lock_guard lock(mutex_);
    // Bounded: a release never raises the free count above the capacity.
    if (held_ > 0) --held_;
  }
  // The notify comes after the lock is released, and one waiter is enough because at most one slot
  // was freed.
  freed_.notify_one();
}

std::int64_t WorkflowResourceGovernor::Semaphore::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::int64_t WorkflowResourceGovernor::Semaphore::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace tavirel_api

#pragma once
// Named bounded semaphores that bound the heavy stages of workflow runs across all runs of one
// scheduler: "gpu_heavy" (voice and avatar video), "ffmpeg" (final video and cover) and
// "browser" (taken by no stage). Jobs started directly through the job routes don't take them.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tavirel_api {

using WorkflowResourceName = std::string;

class WorkflowResourceGovernor {
 public:
  struct Sizes {
    std::int64_t gpu_heavy_concurrency = 1;
    std::int64_t ffmpeg_concurrency = 2;
    std::int64_t browser_concurrency = 1;
  };
  // A size of 0 or less gives one slot.
  WorkflowResourceGovernor() : WorkflowResourceGovernor(Sizes{}) {}
  explicit WorkflowResourceGovernor(Sizes sizes);
  WorkflowResourceGovernor(const WorkflowResourceGovernor&) = delete;
  WorkflowResourceGovernor& operator=(const WorkflowResourceGovernor&) = delete;

  class Semaphore;

  // One slot of a named resource, held until the guard goes.
  class Guard {
   public:
    explicit Guard(Semaphore* semaphore) : semaphore_(semaphore) {}
    Guard(Guard&& other) noexcept : semaphore_(other.semaphore_) { other.semaphore_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    Semaphore* semaphore_;
  };

  // Waits, without a time limit, for a slot of `name`. An unknown name throws std::out_of_range
  // "Unknown workflow resource: <name>" before anything is taken.
  [[nodiscard]] Guard acquire(const WorkflowResourceName& name);

  // For tests and benchmarks: the capacity, the slots held now and the most ever held at once.
  std::int64_t capacity(const WorkflowResourceName& name) const;
  std::int64_t held(const WorkflowResourceName& name) const;
  std::int64_t peak(const WorkflowResourceName& name) const;

  class Semaphore {
   public:
    explicit Semaphore(std::int64_t capacity) : capacity_(capacity) {}
    void acquire();
    void release();
    std::int64_t capacity() const { return capacity_; }
    std::int64_t held() const;
    std::int64_t peak() const;

   private:
    const std::int64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::int64_t held_ = 0;
    std::int64_t peak_ = 0;
  };

 private:
  Semaphore& semaphore(const WorkflowResourceName& name) const;

  // Filled by the constructor, never changed after.
  std::map<std::string, std::unique_ptr<Semaphore>> semaphores_;
};

}  // namespace tavirel_api

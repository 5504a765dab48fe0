#pragma once
// In-process guards keyed by job id: which jobs this server is running, and one mutex per job
// whose video frames are being extracted.
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tavirel_api {

// The jobs whose pipeline (or another change that must not overlap one) runs in this server.
class RunningJobs {
 public:
  class Claim {
   public:
    Claim() = default;
    Claim(RunningJobs* owner, std::string job_id) : owner_(owner), job_id_(std::move(job_id)) {}
    Claim(Claim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), job_id_(std::move(other.job_id_)) {}
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release();

   private:
    RunningJobs* owner_ = nullptr;
    std::string job_id_;
  };

  // An empty claim when the job is already claimed.
  Claim try_claim(const std::string& job_id);
  bool contains(const std::string& job_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> ids_;
};

// One mutex per job id, dropped when nobody holds or waits for it.
class KeyedMutex {
 public:
  class Lock {
   public:
    Lock() = default;
    Lock(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

   private:
    KeyedMutex* owner_ = nullptr;
    std::string key_;
  };

  Lock lock(const std::string& key);

 private:
  struct Entry {
    bool held = false;
    int users = 0;
  };
  std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavirel_api

/*
 * Holds the claims on running job ids, kept in a set guarded by a mutex, and a per-key mutex built
 * on one condition variable. A Claim removes its id when it is released, destroyed or overwritten.
 * A KeyedMutex entry counts its holders and waiters and is erased when that count reaches zero.
 */
#include "tavirel_api/jobs/job_locks.hpp"

namespace tavirel_api {

RunningJobs::Claim& RunningJobs::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // The claim held before is released first, so its id does not stay in the set.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    job_id_ = std::move(other.job_id_);
  }
  return *this;
}

void RunningJobs::Claim::release() {
  if (!owner_) return;
  std::lock_guard guard(owner_->mutex_);
  owner_->ids_.erase(job_id_);
  owner_ = nullptr;
}

RunningJobs::Claim RunningJobs::try_claim(const std::string& job_id) {
  std::lock_guard guard(mutex_);
  // A duplicate id fails to insert and gets an empty claim.
  if (!ids_.insert(job_id).second) return {};
  return Claim(this, job_id);
}

bool RunningJobs::contains(const std::string& job_id) const {
  std::lock_guard guard(mutex_);
  return ids_.contains(job_id);
}

KeyedMutex::Lock KeyedMutex::lock(const std::string& key) {
  std::unique_lock guard(mutex_);
  Entry& entry = entries_[key];
  // The count is raised before waiting, so the entry cannot be erased while this thread waits on
  // it.
  ++entry.users;
  released_.wait(guard, [&] { return !entry.held; });
  entry.held = true;
  return Lock(this, key);
}

KeyedMutex::Lock::~Lock() {
  if (!owner_) return;
  {
    std::lock_guard guard(owner_->mutex_);
    auto it = owner_->entries_.find(key_);
    it->second.held = false;
    if (--it->second.users == 0) owner_->entries_.erase(it);
  }
  // One condition variable serves every key, so all waiters are woken and each rechecks its own
  // entry.
  owner_->released_.notify_all();
}

}  // namespace tavirel_api

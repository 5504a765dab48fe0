#pragma once
// A job service for the stage runner whose stages sleep, wait or fail, and a prewarmer: for the
// workflow tests and benchmarks.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/workflows/workflow_executor.hpp"

namespace tavirel_test {

using namespace tavirel_api;

// Job ids are "<kind>-<n>" with the kinds "voice", "video", "final" and "cover".
class FakeWorkflowJobs : public WorkflowJobs {
 public:
  // Called with the kind when a job starts (the cover: when it is created), before it "works".
  std::function<void(const std::string& kind)> on_work;
  // Called with the kind when a job is created, before it exists.
  std::function<void(const std::string& kind)> on_create;
  std::set<std::string> failing;                    // kinds whose work fails
  std::map<std::string, std::chrono::milliseconds> work_time;  // by kind

  JobRecord create_job(const CreateJobRequest& r) override {
    std::lock_guard lock(mutex_);
    voice_requests.push_back(r);
    return made("voice");
  }
  JobRecord create_video_job(const CreateVideoJobRequest& r) override {
    std::lock_guard lock(mutex_);
    video_requests.push_back(r);
    return made("video");
  }
  JobRecord create_final_video_job(const CreateFinalVideoJobRequest& r) override {
    std::lock_guard lock(mutex_);
    final_requests.push_back(r);
    return made("final");
  }
  JobRecord create_cover_job(const CreateCoverJobRequest& r) override {
    std::string id;
    {
      std::lock_guard lock(mutex_);
      cover_requests.push_back(r);
      id = made("cover").job_id;
    }
    work(id);
    return job(id);
  }
  void start_job(const std::string& job_id) override { work(job_id); }

  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(mutex_);
    return f();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::vector<CreateJobRequest> voice_requests;
  std::vector<CreateVideoJobRequest> video_requests;
  std::vector<CreateFinalVideoJobRequest> final_requests;
  std::vector<CreateCoverJobRequest> cover_requests;
  // When each job was created and when it began to work (its resource held).
  std::map<std::string, std::chrono::steady_clock::time_point> created_at, started_at;

 private:
  static JobRecord job(const std::string& id) {
    JobRecord j;
    j.job_id = id;
    return j;
  }
  JobRecord made(const std::string& kind) {
    if (on_create) on_create(kind);
    const std::string id = kind + "-" + std::to_string(++count_);
    calls_.push_back("create " + id);
    created_at[id] = std::chrono::steady_clock::now();
    return job(id);
  }
  void work(const std::string& id) {
    const std::string kind = id.substr(0, id.find('-'));
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("start " + id);
      started_at[id] = std::chrono::steady_clock::now();
    }
    if (on_work) on_work(kind);
    if (auto it = work_time.find(kind); it != work_time.end()) std::this_thread::sleep_for(it->second);
    if (failing.count(kind)) throw std::runtime_error(kind + " job failed");
    std::lock_guard lock(mutex_);
    calls_.push_back("done " + id);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  int count_ = 0;
};

class FakePrewarmer : public WorkflowPrewarmer {
 public:
  explicit FakePrewarmer(std::shared_ptr<const Settings> s) : settings_(std::move(s)) {}
  bool prewarm(const std::string& reason) override {
    std::lock_guard lock(mutex);
    reasons.push_back(reason);
    if (raises) throw std::runtime_error("engine gone");
    return answer;
  }
  std::shared_ptr<const Settings> settings() const override { return settings_; }

  std::mutex mutex;
  std::vector<std::string> reasons;
  bool answer = true;
  bool raises = false;

 private:
  std::shared_ptr<const Settings> settings_;
};

}  // namespace tavirel_test

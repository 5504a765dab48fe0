#pragma once
// Publishing: the catalogue of finished final videos (derived afresh from the jobs on every
// call), publish plans pairing one video with its copy and platform accounts, and the Douyin
// browser tasks through which the desktop worker uploads and publishes a plan, the plan
// following its publish task's outcome.
//
// Writes of one plan are serialised: a status change re-reads the plan under the plan's lock, and
// the publish operation keeps that lock from creating its task to writing "publishing", so a
// worker that finishes the task at once never has its outcome overwritten.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/slot.hpp"
#include "tavirel_api/jobs/job_locks.hpp"
#include "tavirel_api/models/accounts.hpp"
#include "tavirel_api/models/browser.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/models/publish.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

class JobService;
class BrowserTaskService;

// The only artifact that becomes a catalogue entry.
inline constexpr const char* FINAL_VIDEO_ARTIFACT_NAME = "final_subtitled_video.mp4";
// A failed publish task that names no error.
inline constexpr const char* DOUYIN_PUBLISH_FAILED_MESSAGE = "抖音发布失败";

// The not-found errors carry the identifier looked for; the two invalid-value errors their
// message. No class derives from another.
class PublishSourceVideoNotFoundError : public std::out_of_range {
 public:
  explicit PublishSourceVideoNotFoundError(const std::string& source_video_id) : std::out_of_range(source_video_id) {}
};

class PublishAccountNotFoundError : public std::out_of_range {
 public:
  explicit PublishAccountNotFoundError(const std::string& account_id) : std::out_of_range(account_id) {}
};

class PublishScheduleValidationError : public std::invalid_argument {
 public:
  PublishScheduleValidationError() : std::invalid_argument("scheduled_at must be in the future") {}
};

class PublishPlanNotFoundError : public std::out_of_range {
 public:
  explicit PublishPlanNotFoundError(const std::string& plan_id) : std::out_of_range(plan_id) {}
};

class PublishPlatformAccountMissingError : public std::invalid_argument {
 public:
  PublishPlatformAccountMissingError() : std::invalid_argument("publish plan has no Douyin account") {}
};

struct PublishVideoQuery {
  std::int64_t limit = 20;
  std::int64_t offset = 0;
  std::optional<std::string> query;
};

class PublishService {
 public:
  // `browser_tasks` may be null: the two task operations then fail.
  PublishService(std::shared_ptr<const Store> store, std::shared_ptr<JobService> jobs,
                 std::shared_ptr<const BrowserTaskService> browser_tasks = nullptr);

  // ---- catalogue
  PublishVideoResourcePage list_videos(const PublishVideoQuery& query = {}) const;
  // PublishSourceVideoNotFoundError.
  PublishVideoResourceRecord get_video(const std::string& source_video_id) const;

  // ---- plans
  PublishPlanListResponse list_plans(std::optional<PublishPlanStatus> status = std::nullopt) const;
  // The same list as the answer's compact JSON, byte for byte what list_plans' record writes. Each
  // plan's JSON is kept until the plan rows change, so a listing of many plans only joins texts.
  std::string list_plans_json(std::optional<PublishPlanStatus> status = std::nullopt) const;
  PublishPlanRecord get_plan(const std::string& plan_id) const;  // PublishPlanNotFoundError
  // {"deleted_plan": plan_id}; PublishPlanNotFoundError when no plan was stored.
  std::map<std::string, std::string> delete_plan(const std::string& plan_id);
  // Every check runs before anything is stored.
  PublishPlanRecord create_plan(const CreatePublishPlanRequest& request);

  // ---- Douyin tasks
  BrowserTaskRecord create_douyin_upload_task(const std::string& plan_id);
  // The plan becomes "publishing" once its task exists.
  BrowserTaskRecord create_douyin_publish_task(const std::string& plan_id);
  // A finished "douyin_publish" task moves its plan to "published" or "failed".
  void sync_from_browser_task(const BrowserTaskRecord& task);

  // ---- collaborators a settings change re-points
  std::shared_ptr<JobService> jobs() const { return jobs_.get(); }
  void set_jobs(std::shared_ptr<JobService> jobs) { jobs_.set(std::move(jobs)); }
  std::shared_ptr<const BrowserTaskService> browser_tasks() const { return browser_tasks_.get(); }
  void set_browser_tasks(std::shared_ptr<const BrowserTaskService> tasks) { browser_tasks_.set(std::move(tasks)); }

  // The stored video file and the cover image of a plan's copy of a catalogue entry, resolved
  // now. PublishSourceVideoNotFoundError.
  std::filesystem::path artifact_path_from_source_video(const PublishVideoResourceRecord& source_video) const;
  std::filesystem::path cover_path_from_source_video(const PublishVideoResourceRecord& source_video) const;

 private:
  std::shared_ptr<JobService> job_service() const;
  PublishPlanAccountSnapshot account_snapshot(const std::string& account_id) const;
  // The script sections read during one listing, by project.
  using ScriptCache = std::map<std::string, Json>;
  std::optional<PublishVideoResourceRecord> resource_from_job(const JobRecord& job, const std::string& artifact_name,
                                                              const JobService& jobs, ScriptCache* cache) const;
  std::optional<std::filesystem::path> latest_project_cover_path(const std::optional<std::string>& project_id,
                                                                 const JobService& jobs) const;
  Json project_script_payload(const std::optional<std::string>& project_id, const JobService& jobs) const;
  PlatformAccountRecord douyin_account_for_plan(const PublishPlanRecord& plan) const;
  // The caller holds the plan's lock.
  void update_plan_status(const PublishPlanRecord& plan, PublishPlanStatus status,
                          const std::optional<std::string>& error) const;
  enum class DouyinTask { upload, publish };
  BrowserTaskRecord create_douyin_task(const std::string& plan_id, DouyinTask kind);

  struct PlanTexts;
  std::shared_ptr<const PlanTexts> plan_texts() const;

  std::shared_ptr<const Store> store_;
  Slot<JobService> jobs_;
  Slot<const BrowserTaskService> browser_tasks_;
  KeyedMutex plan_locks_;
  RowsCache<PlanTexts> plan_texts_;
};

// ---- value rules of the catalogue, exposed for their tests

// (job id, artifact name) of "<job id>::<artifact name>", split at the first "::", both trimmed;
// PublishSourceVideoNotFoundError with the value when either part is blank or "::" is missing.
std::pair<std::string, std::string> parse_source_video_id(const std::string& value);
// A JSON object read from a file; a missing or unreadable file, bytes that are not UTF-8, text
// that is not JSON and any value but an object all give an empty object.
Json read_json_object(const std::filesystem::path& path);
// The first value that is a text with something left after trimming, trimmed; else "".
std::string first_text(std::initializer_list<const Json*> values);
// A text value trimmed, cut to `max_length` code points followed by "..." when longer; "" for a
// value that is not a text.
std::string truncate_text(const Json& value, std::size_t max_length = 24);
// A number (true/false as 1/0) or a text holding one; none for anything else or a non-finite value.
std::optional<double> optional_float(const Json& value);

}  // namespace tavirel_api

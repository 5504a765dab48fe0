// The Douyin upload and publish tasks of a plan, and the plan following its publish task.
#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/browser/publish.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

PlatformAccountRecord PublishService::douyin_account_for_plan(const PublishPlanRecord& plan) const {
  // Only the first Douyin snapshot counts, even when its account is gone and a later one is not.
  for (const auto& snapshot : plan.accounts) {
    if (snapshot.platform != Platform::douyin) continue;
    auto account = store_->get_platform_account(snapshot.account_id);
    if (!account) break;
    return std::move(*account);
  }
  throw PublishPlatformAccountMissingError();
}

BrowserTaskRecord PublishService::create_douyin_upload_task(const std::string& plan_id) {
  return create_douyin_task(plan_id, DouyinTask::upload);
}

BrowserTaskRecord PublishService::create_douyin_publish_task(const std::string& plan_id) {
  return create_douyin_task(plan_id, DouyinTask::publish);
}

BrowserTaskRecord PublishService::create_douyin_task(const std::string& plan_id, DouyinTask kind) {
  const auto tasks = browser_tasks_.get();
  if (!tasks) throw std::runtime_error("browser task service is not configured");
  // Held until the plan reads "publishing": a worker's outcome for the new task waits for it.
  const auto lock = plan_locks_.lock(plan_id);
  const PublishPlanRecord plan = get_plan(plan_id);
  const PlatformAccountRecord account = douyin_account_for_plan(plan);
  const std::string video_path = artifact_path_from_source_video(plan.source_video).string();

  CreateBrowserTaskRequest request;
  request.task_type = kind == DouyinTask::publish ? BrowserTaskType::douyin_publish
                                                  : BrowserTaskType::douyin_publish_upload;
  request.source_text = account.creator_url;
  request.visible = true;
  Json metadata = Json::object();
  metadata["platform"] = "douyin";
  metadata["plan_id"] = plan.plan_id;
  metadata["account_id"] = account.account_id;
  metadata["profile_dir"] = account.profile_dir;
  metadata["creator_url"] = account.creator_url;
  metadata["source_video_id"] = plan.source_video.id;
  metadata["video_path"] = video_path;
  if (kind == DouyinTask::publish) {
    metadata["cover_path"] = cover_path_from_source_video(plan.source_video).string();
    metadata["title"] = plan.copywriting.title;
    metadata["description"] = plan.copywriting.description;
    metadata["hashtags"] = plan.copywriting.hashtags;
  }
  request.metadata = std::move(metadata);
  // The request passes the same checks as one from a client (a blank creator address fails).
  BrowserTaskRecord task = tasks->create_task(rec::checked(request));
  if (kind == DouyinTask::publish) update_plan_status(plan, PublishPlanStatus::publishing, std::nullopt);
  return task;
}

void PublishService::sync_from_browser_task(const BrowserTaskRecord& task) {
  if (task.task_type != BrowserTaskType::douyin_publish) return;
  std::string plan_id;
  if (task.metadata.is_object()) {
    const auto it = task.metadata.find("plan_id");
    if (it != task.metadata.end() && json_truthy(*it)) plan_id = json_text(*it);
  }
  if (plan_id.empty()) return;
  if (task.status != BrowserTaskStatus::succeeded && task.status != BrowserTaskStatus::failed) return;

  const auto lock = plan_locks_.lock(plan_id);
  const auto plan = store_->get_publish_plan(plan_id);
  if (!plan) return;  // deleted meanwhile
  if (task.status == BrowserTaskStatus::succeeded) {
    update_plan_status(*plan, PublishPlanStatus::published, std::nullopt);
  } else {
    const bool has_error = task.error && !task.error->empty();
    update_plan_status(*plan, PublishPlanStatus::failed,
                       has_error ? *task.error : std::string(DOUYIN_PUBLISH_FAILED_MESSAGE));
  }
}

}  // namespace tavirel_api

// Publish plans: created after every check has passed, listed with a count per status, deleted,
// and moved along by the Douyin publish task.
#include "tavirel_api/browser/publish.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

namespace {

constexpr PublishPlanStatus PUBLISH_PLAN_STATUSES[] = {PublishPlanStatus::pending, PublishPlanStatus::publishing,
                                                      PublishPlanStatus::published, PublishPlanStatus::failed};

// A time without zone is taken as UTC already; one with a zone is converted.
DateTime as_utc(const DateTime& value) { return value.has_offset() ? value.to_utc() : value.with_offset(0); }

}  // namespace

PublishPlanListResponse PublishService::list_plans(std::optional<PublishPlanStatus> status) const {
  std::vector<PublishPlanRecord> all = store_->list_publish_plans();
  PublishPlanListResponse response;
  std::int64_t counts[std::size(PUBLISH_PLAN_STATUSES)] = {};
  for (const auto& plan : all) ++counts[static_cast<std::size_t>(plan.status)];
  for (std::size_t i = 0; i < std::size(PUBLISH_PLAN_STATUSES); ++i)
    response.stats.entries.emplace_back(PUBLISH_PLAN_STATUSES[i], counts[i]);
  if (!status) {
    response.items = std::move(all);
  } else {
    for (auto& plan : all)
      if (plan.status == *status) response.items.push_back(std::move(plan));
  }
  return response;
}

PublishPlanRecord PublishService::get_plan(const std::string& plan_id) const {
  auto plan = store_->get_publish_plan(plan_id);
  if (!plan) throw PublishPlanNotFoundError(plan_id);
  return std::move(*plan);
}

std::map<std::string, std::string> PublishService::delete_plan(const std::string& plan_id) {
  // Under the plan's lock, so a status change in flight can't write the plan back.
  const auto lock = plan_locks_.lock(plan_id);
  if (!store_->delete_publish_plan(plan_id)) throw PublishPlanNotFoundError(plan_id);
  return {{"deleted_plan", plan_id}};
}

PublishPlanRecord PublishService::create_plan(const CreatePublishPlanRequest& request) {
  const DateTime now = DateTime::now_utc();
  std::optional<DateTime> scheduled_at;
  if (request.schedule_mode == PublishScheduleMode::schedule && request.scheduled_at) {
    scheduled_at = as_utc(*request.scheduled_at);
    if (*scheduled_at <= now) throw PublishScheduleValidationError();
  }
  PublishVideoResourceRecord source_video = get_video(request.source_video_id);
  std::vector<PublishPlanAccountSnapshot> accounts;
  accounts.reserve(request.account_ids.size());
  for (const auto& account_id : request.account_ids) accounts.push_back(account_snapshot(account_id));

  PublishPlanRecord plan;
  plan.plan_id = "publish_" + uuid_hex();
  plan.source_video = std::move(source_video);
  plan.copywriting.title = request.title;
  plan.copywriting.description = request.description;
  plan.copywriting.hashtags = request.hashtags;
  plan.accounts = std::move(accounts);
  plan.status = PublishPlanStatus::pending;
  plan.schedule_mode = request.schedule_mode;
  plan.scheduled_at = scheduled_at;
  plan.created_at = now;
  plan.updated_at = now;
  store_->upsert_publish_plan(plan);
  return plan;
}

PublishPlanAccountSnapshot PublishService::account_snapshot(const std::string& account_id) const {
  const auto account = store_->get_platform_account(account_id);
  if (!account) throw PublishAccountNotFoundError(account_id);
  PublishPlanAccountSnapshot snapshot;
  snapshot.account_id = account->account_id;
  snapshot.platform = account->platform;
  snapshot.display_name = account->display_name;
  snapshot.avatar_url = account->avatar_url;
  snapshot.platform_user_id = account->platform_user_id;
  return snapshot;
}

void PublishService::update_plan_status(const PublishPlanRecord& plan, PublishPlanStatus status,
                                        const std::optional<std::string>& error) const {
  PublishPlanRecord copy = plan;
  copy.status = status;
  copy.error = error;
  copy.updated_at = DateTime::now_utc();
  store_->upsert_publish_plan(copy);
}

}  // namespace tavirel_api

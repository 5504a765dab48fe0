// Publish plans: created after every check has passed, listed with a count per status, deleted,
// and moved along by the Douyin publish task.
#include <array>
#include <string_view>

#include "tavirel_api/browser/publish.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

namespace {

// Counts are indexed by the status cast to an integer, so this array must list the statuses in
// their enum order for stats_of to label each count correctly.
constexpr PublishPlanStatus PUBLISH_PLAN_STATUSES[] = {PublishPlanStatus::pending, PublishPlanStatus::publishing,
                                                      PublishPlanStatus::published, PublishPlanStatus::failed};

using StatusCounts = std::array<std::int64_t, std::size(PUBLISH_PLAN_STATUSES)>;

// A time without zone is taken as UTC already; one with a zone is converted.
DateTime as_utc(const DateTime& value) { return value.has_offset() ? value.to_utc() : value.with_offset(0); }

// Every status gets an entry, including those with a count of zero.
PublishPlanStats stats_of(const StatusCounts& counts) {
  PublishPlanStats stats;
  for (std::size_t i = 0; i < std::size(PUBLISH_PLAN_STATUSES); ++i)
    stats.entries.emplace_back(PUBLISH_PLAN_STATUSES[i], counts[i]);
  return stats;
}

}  // namespace

// Every plan's compact JSON, newest first, as of one version of the plan rows.
struct PublishService::PlanTexts {
  // Each text keeps its plan's status, so filtering and counting need no parsing of the JSON.
  std::vector<std::pair<PublishPlanStatus, std::string>> items;
};

PublishPlanListResponse PublishService::list_plans(std::optional<PublishPlanStatus> status) const {
  std::vector<PublishPlanRecord> all = store_->list_publish_plans();
  PublishPlanListResponse response;
  StatusCounts counts{};
  // Counted over all plans before filtering, so the stats cover every status whatever filter is
  // asked for.
  for (const auto& plan : all) ++counts[static_cast<std::size_t>(plan.status)];
  response.stats = stats_of(counts);
  if (!status) {
    response.items = std::move(all);
  } else {
    for (auto& plan : all)
      if (plan.status == *status) response.items.push_back(std::move(plan));
  }
  return response;
}

std::shared_ptr<const PublishService::PlanTexts> PublishService::plan_texts() const {
  // The builder runs through plan_texts_, keyed on the store and the publish_plans rows, so the
  // texts are built from one listing of the plans.
  return plan_texts_.get(*store_, RowsTable::publish_plans, [&] {
    PlanTexts texts;
    const std::vector<PublishPlanRecord> plans = store_->list_publish_plans();
    texts.items.reserve(plans.size());
    for (const auto& plan : plans) texts.items.emplace_back(plan.status, dump_compact(rec::to_json(plan)));
    return texts;
  });
}

std::string PublishService::list_plans_json(std::optional<PublishPlanStatus> status) const {
  const auto texts = plan_texts();
  StatusCounts counts{};
  std::size_t size = 0;
  for (const auto& [plan_status, text] : texts->items) {
    ++counts[static_cast<std::size_t>(plan_status)];
    // The extra byte per kept text reserves room for its separating comma.
    if (!status || plan_status == *status) size += text.size() + 1;
  }
  // The record's own JSON without items, with the kept texts put into its empty list.
  PublishPlanListResponse no_items;
  no_items.stats = stats_of(counts);
  const std::string rest = dump_compact(rec::to_json(no_items));
  constexpr std::string_view EMPTY_ITEMS = R"({"items":[])";
  // Splicing needs the serializer to write "items" first and as an empty list; any other form
  // throws rather than produce broken JSON.
  if (!rest.starts_with(EMPTY_ITEMS)) throw std::logic_error("unexpected form of the plan list");
  std::string body;
  body.reserve(size + rest.size());
  // Writes {"items":[ without the closing bracket, so the kept texts follow inside the list.
  body += EMPTY_ITEMS.substr(0, EMPTY_ITEMS.size() - 1);
  bool first = true;
  for (const auto& [plan_status, text] : texts->items) {
    if (status && plan_status != *status) continue;
    if (!first) body += ',';
    body += text;
    first = false;
  }
  // Appends rest from its "]" onward, e.g. {"items":[] ,"stats":…} becomes
  // {"items":[a,b],"stats":…}.
  body.append(rest, EMPTY_ITEMS.size() - 1);
  return body;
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
  // A time is used only in schedule mode; otherwise any given time is dropped and scheduled_at
  // stays empty.
  if (request.schedule_mode == PublishScheduleMode::schedule && request.scheduled_at) {
    scheduled_at = as_utc(*request.scheduled_at);
    // The time must lie strictly after now, both compared in UTC.
    if (*scheduled_at <= now) throw PublishScheduleValidationError();
  }
  // The source video is resolved before any account, so an unknown video fails first.
  PublishVideoResourceRecord source_video = get_video(request.source_video_id);
  std::vector<PublishPlanAccountSnapshot> accounts;
  accounts.reserve(request.account_ids.size());
  // Each account must exist; ids are kept as given, duplicates included.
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
  // The whole plan as passed in is written back, replacing whatever the store held; the callers
  // shown hold the plan's lock while doing this.
  PublishPlanRecord copy = plan;
  copy.status = status;
  copy.error = error;
  copy.updated_at = DateTime::now_utc();
  store_->upsert_publish_plan(copy);
}

}  // namespace tavirel_api

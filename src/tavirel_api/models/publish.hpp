#pragma once
// Publish plans: which finished video goes to which platform accounts, with what text, and when.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

struct PublishVideoResourceRecord {
  std::string id;  // "<job_id>::<artifact_name>"
  std::string job_id;
  std::optional<std::string> project_id;
  std::string artifact_name;
  std::string title;
  std::string description;
  std::string script_text;
  std::vector<std::string> hashtags;
  std::optional<double> duration_seconds;
  std::int64_t size_bytes = 0;
  std::string video_url;
  std::string thumbnail_url;
  DateTime created_at;
  DateTime updated_at;
  static const rec::Schema<PublishVideoResourceRecord>& schema();
};

struct PublishVideoResourcePage {
  std::vector<PublishVideoResourceRecord> items;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::optional<std::int64_t> next_offset;
  bool has_more = false;
  static const rec::Schema<PublishVideoResourcePage>& schema();
};

struct PublishCopyRecord {
  std::string title;
  std::string description;
  std::vector<std::string> hashtags;
  static const rec::Schema<PublishCopyRecord>& schema();
};

// A copy of the account taken when the plan is made; later account changes don't reach it.
struct PublishPlanAccountSnapshot {
  std::string account_id;
  Platform platform = Platform::douyin;
  std::string display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> platform_user_id;
  static const rec::Schema<PublishPlanAccountSnapshot>& schema();
};

struct CreatePublishPlanRequest {
  std::string source_video_id;
  std::string title;
  std::string description;
  std::vector<std::string> hashtags;
  std::vector<std::string> account_ids;
  PublishScheduleMode schedule_mode = PublishScheduleMode::now;
  std::optional<DateTime> scheduled_at;  // always null for "now"
  static const rec::Schema<CreatePublishPlanRequest>& schema();
};

// `copywriting` is written under the key "copy"; reading also accepts "copywriting".
struct PublishPlanRecord {
  std::string plan_id;
  PublishVideoResourceRecord source_video;
  PublishCopyRecord copywriting;
  std::vector<PublishPlanAccountSnapshot> accounts;
  PublishPlanStatus status = PublishPlanStatus::pending;
  PublishScheduleMode schedule_mode = PublishScheduleMode::now;
  std::optional<DateTime> scheduled_at;
  std::optional<std::string> error;
  DateTime created_at;
  DateTime updated_at;
  static const rec::Schema<PublishPlanRecord>& schema();
};

using PublishPlanStats = rec::Map<PublishPlanStatus, std::int64_t>;

struct PublishPlanListResponse {
  std::vector<PublishPlanRecord> items;
  PublishPlanStats stats;  // every status, in declared order, zero included
  static const rec::Schema<PublishPlanListResponse>& schema();
};

}  // namespace tavirel_api

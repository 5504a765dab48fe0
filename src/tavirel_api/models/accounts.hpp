#pragma once
// Platform accounts the browser worker has logged in to, and the login session records.
#include <optional>
#include <string>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

// The counts are kept as the platform page shows them ("1.2万"), never converted to numbers.
struct PlatformAccountRecord {
  std::string account_id;
  Platform platform = Platform::douyin;
  std::string display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> platform_user_id;
  std::optional<std::string> following_count;
  std::optional<std::string> follower_count;
  std::optional<std::string> like_count;
  std::string profile_dir;
  std::string creator_url;
  PlatformAccountStatus status = PlatformAccountStatus::active;
  std::optional<DateTime> last_verified_at;
  DateTime created_at;
  DateTime updated_at;
  static const rec::Schema<PlatformAccountRecord>& schema();
};

struct CreatePlatformAccountLoginSessionRequest {
  Platform platform = Platform::douyin;
  static const rec::Schema<CreatePlatformAccountLoginSessionRequest>& schema();
};

// `created_at` is the login task's creation time, a UTC reading without offset.
struct PlatformAccountLoginSessionResponse {
  std::string task_id;
  Platform platform = Platform::douyin;
  BrowserTaskStatus status = BrowserTaskStatus::queued;
  std::string creator_url;
  std::string profile_dir;
  DateTime created_at;
  static const rec::Schema<PlatformAccountLoginSessionResponse>& schema();
};

}  // namespace tavirel_api

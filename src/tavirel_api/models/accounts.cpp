/*
 * Defines the JSON schemas of the platform account records. Each binds a JSON key of the same name
 * to a member, and marks with required() the members a record must carry. Every schema is a
 * function-local static, built on its first call and shared after that.
 */
#include "tavirel_api/models/accounts.hpp"

namespace tavirel_api {

const rec::Schema<PlatformAccountRecord>& PlatformAccountRecord::schema() {
  static const auto s = rec::Schema<PlatformAccountRecord>("PlatformAccountRecord", [](auto& s) {
    // Seven members are required: account_id, platform, display_name, profile_dir, creator_url,
    // created_at and updated_at. The avatar, user id, the three counts, status and
    // last_verified_at carry no such mark.
    s.field("account_id", &PlatformAccountRecord::account_id).required();
    s.field("platform", &PlatformAccountRecord::platform).required();
    s.field("display_name", &PlatformAccountRecord::display_name).required();
    s.field("avatar_url", &PlatformAccountRecord::avatar_url);
    s.field("platform_user_id", &PlatformAccountRecord::platform_user_id);
    s.field("following_count", &PlatformAccountRecord::following_count);
    s.field("follower_count", &PlatformAccountRecord::follower_count);
    s.field("like_count", &PlatformAccountRecord::like_count);
    s.field("profile_dir", &PlatformAccountRecord::profile_dir).required();
    s.field("creator_url", &PlatformAccountRecord::creator_url).required();
    // status has no required() mark and is initialised to active in the struct.
    s.field("status", &PlatformAccountRecord::status);
    s.field("last_verified_at", &PlatformAccountRecord::last_verified_at);
    s.field("created_at", &PlatformAccountRecord::created_at).required();
    s.field("updated_at", &PlatformAccountRecord::updated_at).required();
  });
  return s;
}

const rec::Schema<CreatePlatformAccountLoginSessionRequest>& CreatePlatformAccountLoginSessionRequest::schema() {
  // The request carries a single member, platform, and it is required.
  static const auto s = rec::Schema<CreatePlatformAccountLoginSessionRequest>(
      "CreatePlatformAccountLoginSessionRequest",
      [](auto& s) { s.field("platform", &CreatePlatformAccountLoginSessionRequest::platform).required(); });
  return s;
}

const rec::Schema<PlatformAccountLoginSessionResponse>& PlatformAccountLoginSessionResponse::schema() {
  static const auto s =
      rec::Schema<PlatformAccountLoginSessionResponse>("PlatformAccountLoginSessionResponse", [](auto& s) {
        // Every field of the login session response is marked required.
        s.field("task_id", &PlatformAccountLoginSessionResponse::task_id).required();
        s.field("platform", &PlatformAccountLoginSessionResponse::platform).required();
        s.field("status", &PlatformAccountLoginSessionResponse::status).required();
        s.field("creator_url", &PlatformAccountLoginSessionResponse::creator_url).required();
        s.field("profile_dir", &PlatformAccountLoginSessionResponse::profile_dir).required();
        s.field("created_at", &PlatformAccountLoginSessionResponse::created_at).required();
      });
  return s;
}

}  // namespace tavirel_api

/*
 * Builds the record schemas of publish plans and of the videos they are made from. Each schema
 * sits in a function-local static that is built on the first schema() call and returned by every
 * later call. Each schema binds a JSON key to a member and marks the keys that must be present.
 * Only the plan creation request carries rules: its text fields are trimmed, its hashtag and
 * account lists pass a list rule, and one record rule ties the schedule time to the schedule mode.
 */
#include "tavirel_api/models/publish.hpp"

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

// This rule never throws; it only hands back a trimmed copy, so surrounding whitespace alone never
// makes a field fail here.
std::string text_must_be_stripped(std::string value) { return text::trim(value); }

// Registered as a record rule because it reads two fields. A scheduled plan with no time is
// refused with a RuleError. A plan for now loses any time it was sent, so a body with mode now and
// a time keeps only the mode.
void schedule_time_must_match_mode(CreatePublishPlanRequest& r) {
  if (r.schedule_mode == PublishScheduleMode::schedule && !r.scheduled_at)
    throw rec::RuleError("scheduled_at is required for scheduled publish plans");
  if (r.schedule_mode == PublishScheduleMode::now) r.scheduled_at.reset();
}

}  // namespace

const rec::Schema<PublishVideoResourceRecord>& PublishVideoResourceRecord::schema() {
  // The lambda only registers fields, and it runs once, while this static is being built.
  static const auto s = rec::Schema<PublishVideoResourceRecord>("PublishVideoResourceRecord", [](auto& s) {
    s.field("id", &PublishVideoResourceRecord::id).required();
    s.field("job_id", &PublishVideoResourceRecord::job_id).required();
    s.field("project_id", &PublishVideoResourceRecord::project_id);
    s.field("artifact_name", &PublishVideoResourceRecord::artifact_name).required();
    s.field("title", &PublishVideoResourceRecord::title).required();
    s.field("description", &PublishVideoResourceRecord::description);
    s.field("script_text", &PublishVideoResourceRecord::script_text);
    s.field("hashtags", &PublishVideoResourceRecord::hashtags);
    s.field("duration_seconds", &PublishVideoResourceRecord::duration_seconds);
    s.field("size_bytes", &PublishVideoResourceRecord::size_bytes);
    // Both URLs are required, while description, script_text, hashtags, duration and size are not.
    s.field("video_url", &PublishVideoResourceRecord::video_url).required();
    s.field("thumbnail_url", &PublishVideoResourceRecord::thumbnail_url).required();
    s.field("created_at", &PublishVideoResourceRecord::created_at).required();
    s.field("updated_at", &PublishVideoResourceRecord::updated_at).required();
  });
  return s;
}

const rec::Schema<PublishVideoResourcePage>& PublishVideoResourcePage::schema() {
  static const auto s = rec::Schema<PublishVideoResourcePage>("PublishVideoResourcePage", [](auto& s) {
    s.field("items", &PublishVideoResourcePage::items).required();
    s.field("limit", &PublishVideoResourcePage::limit).required();
    s.field("offset", &PublishVideoResourcePage::offset).required();
    // next_offset and has_more are the only keys of a page not marked required.
    s.field("next_offset", &PublishVideoResourcePage::next_offset);
    s.field("has_more", &PublishVideoResourcePage::has_more);
  });
  return s;
}

const rec::Schema<PublishCopyRecord>& PublishCopyRecord::schema() {
  static const auto s = rec::Schema<PublishCopyRecord>("PublishCopyRecord", [](auto& s) {
    // No key of the copy is marked required.
    s.field("title", &PublishCopyRecord::title);
    s.field("description", &PublishCopyRecord::description);
    s.field("hashtags", &PublishCopyRecord::hashtags);
  });
  return s;
}

const rec::Schema<PublishPlanAccountSnapshot>& PublishPlanAccountSnapshot::schema() {
  static const auto s = rec::Schema<PublishPlanAccountSnapshot>("PublishPlanAccountSnapshot", [](auto& s) {
    // The snapshot requires the id, platform and display name; the avatar URL and platform user id
    // may be missing.
    s.field("account_id", &PublishPlanAccountSnapshot::account_id).required();
    s.field("platform", &PublishPlanAccountSnapshot::platform).required();
    s.field("display_name", &PublishPlanAccountSnapshot::display_name).required();
    s.field("avatar_url", &PublishPlanAccountSnapshot::avatar_url);
    s.field("platform_user_id", &PublishPlanAccountSnapshot::platform_user_id);
  });
  return s;
}

const rec::Schema<CreatePublishPlanRequest>& CreatePublishPlanRequest::schema() {
  static const auto s = rec::Schema<CreatePublishPlanRequest>("CreatePublishPlanRequest", [](auto& s) {
    // The video id must be present and at least one character long, and the rule trims it.
    s.field("source_video_id", &CreatePublishPlanRequest::source_video_id)
        .required()
        .min_len(1)
        .rule(text_must_be_stripped);
    s.field("title", &CreatePublishPlanRequest::title).rule(text_must_be_stripped);
    s.field("description", &CreatePublishPlanRequest::description).rule(text_must_be_stripped);
    s.field("hashtags", &CreatePublishPlanRequest::hashtags).rule(rec::trim_list_drop_blank());
    // account_ids is the one list here marked required with a minimum length of 1; hashtags may be
    // left out.
    s.field("account_ids", &CreatePublishPlanRequest::account_ids)
        .required()
        .min_len(1)
        .rule(rec::trim_list_drop_blank());
    s.field("schedule_mode", &CreatePublishPlanRequest::schedule_mode);
    s.field("scheduled_at", &CreatePublishPlanRequest::scheduled_at);
    s.record_rule(schedule_time_must_match_mode);
  });
  return s;
}

const rec::Schema<PublishPlanRecord>& PublishPlanRecord::schema() {
  static const auto s = rec::Schema<PublishPlanRecord>("PublishPlanRecord", [](auto& s) {
    s.field("plan_id", &PublishPlanRecord::plan_id).required();
    s.field("source_video", &PublishPlanRecord::source_video).required();
    // The member copywriting is bound to the key copy, the only field in this file whose key
    // differs from its member name.
    s.field("copy", &PublishPlanRecord::copywriting).required().alias("copywriting");
    s.field("accounts", &PublishPlanRecord::accounts).required();
    // status and schedule_mode are required here, though both members have defaults.
    s.field("status", &PublishPlanRecord::status).required();
    s.field("schedule_mode", &PublishPlanRecord::schedule_mode).required();
    s.field("scheduled_at", &PublishPlanRecord::scheduled_at);
    s.field("error", &PublishPlanRecord::error);
    s.field("created_at", &PublishPlanRecord::created_at).required();
    s.field("updated_at", &PublishPlanRecord::updated_at).required();
  });
  return s;
}

const rec::Schema<PublishPlanListResponse>& PublishPlanListResponse::schema() {
  static const auto s = rec::Schema<PublishPlanListResponse>("PublishPlanListResponse", [](auto& s) {
    s.field("items", &PublishPlanListResponse::items).required();
    // stats is required alongside items.
    s.field("stats", &PublishPlanListResponse::stats).required();
  });
  return s;
}

}  // namespace tavirel_api

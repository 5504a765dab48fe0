/*
 * Registers the JSON schemas of the provider and engine settings pages, and masks API keys for
 * display. The response schemas mark the values they always report as required. The update
 * requests trim text, refuse blank values and bound numbers. The engine fields are registered once
 * in engine_fields and shared by the engine response and update request, which differ in whether
 * those fields are marked required. Each schema is built once, in a function-local static.
 */
#include "tavirel_api/models/provider_settings.hpp"

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {
constexpr const char* BLANK_VALUE = "value must not be blank";
// A secret of this length or shorter is never partly shown: at 8 characters, the first four and
// last four together would be the whole secret.
constexpr std::size_t SHORT_SECRET_LENGTH = 8;
// This is signed because it is also passed negated to text::slice_from, which then counts from the
// end.
constexpr std::int64_t SHOWN_SECRET_CHARS = 4;
}  // namespace

std::optional<std::string> mask_secret(std::optional<std::string> secret) {
  // An absent secret and an empty one both give null, so no preview is produced.
  if (!secret || secret->empty()) return std::nullopt;
  if (text::length(*secret) <= SHORT_SECRET_LENGTH) return "configured";
  // Example: a 12-character key abcdefghijkl becomes abcd...ijkl.
  return text::slice(*secret, 0, SHOWN_SECRET_CHARS) + "..." + text::slice_from(*secret, -SHOWN_SECRET_CHARS);
}

const rec::Schema<BailianSettingsResponse>& BailianSettingsResponse::schema() {
  using R = BailianSettingsResponse;
  static const auto s = rec::Schema<R>("BailianSettingsResponse", [](auto& s) {
    s.field("provider", &R::provider);
    s.field("api_key_configured", &R::api_key_configured).required();
    s.field("api_key_preview", &R::api_key_preview);
    s.field("app_id", &R::app_id);
    s.field("base_url", &R::base_url).required();
    s.field("timeout_seconds", &R::timeout_seconds).required();
    s.field("config_path", &R::config_path).required();
  });
  return s;
}

const rec::Schema<UpdateBailianSettingsRequest>& UpdateBailianSettingsRequest::schema() {
  using R = UpdateBailianSettingsRequest;
  static const auto s = rec::Schema<R>("UpdateBailianSettingsRequest", [](auto& s) {
    // A blank api_key becomes null. app_id and base_url below are different: they must be present
    // and are refused when blank.
    s.field("api_key", &R::api_key).rule(rec::trim_or_null());
    s.field("app_id", &R::app_id).required().min_len(1).rule(rec::trim_require(BLANK_VALUE));
    s.field("base_url", &R::base_url).required().min_len(1).rule(rec::trim_require(BLANK_VALUE));
    s.field("timeout_seconds", &R::timeout_seconds).ge(1).le(600);
  });
  return s;
}

const rec::Schema<DeepSeekSettingsResponse>& DeepSeekSettingsResponse::schema() {
  using R = DeepSeekSettingsResponse;
  static const auto s = rec::Schema<R>("DeepSeekSettingsResponse", [](auto& s) {
    s.field("provider", &R::provider);
    s.field("api_key_configured", &R::api_key_configured).required();
    s.field("api_key_preview", &R::api_key_preview);
    s.field("base_url", &R::base_url).required();
    s.field("model", &R::model).required();
    s.field("timeout_seconds", &R::timeout_seconds).required();
    s.field("config_path", &R::config_path).required();
  });
  return s;
}

const rec::Schema<UpdateDeepSeekSettingsRequest>& UpdateDeepSeekSettingsRequest::schema() {
  using R = UpdateDeepSeekSettingsRequest;
  static const auto s = rec::Schema<R>("UpdateDeepSeekSettingsRequest", [](auto& s) {
    s.field("api_key", &R::api_key).rule(rec::trim_or_null());
    // Unlike in the Bailian request, base_url and model are not marked required here, but a value
    // that is given still must not be blank.
    s.field("base_url", &R::base_url).min_len(1).rule(rec::trim_require(BLANK_VALUE));
    s.field("model", &R::model).min_len(1).rule(rec::trim_require(BLANK_VALUE));
    s.field("timeout_seconds", &R::timeout_seconds).ge(1).le(600);
  });
  return s;
}

namespace {
// The thirteen engine fields shared, with the same defaults and bounds, by the response and
// the update request.
template <class R, class S>
void engine_fields(S& s, bool required) {
  // Returns the same field builder either way, marking it required only when asked. The bounded
  // fields and duix_render_profile below are never marked required.
  auto maybe_required = [required](auto& f) -> auto& { return required ? f.required() : f; };
  maybe_required(s.field("voice_engine", &R::voice_engine));
  maybe_required(s.field("voice_precision", &R::voice_precision));
  maybe_required(s.field("avatar_engine", &R::avatar_engine));
  maybe_required(s.field("asr_engine", &R::asr_engine));
  maybe_required(s.field("asr_compute_type", &R::asr_compute_type));
  s.field("asr_beam_size", &R::asr_beam_size).ge(1).le(10);
  maybe_required(s.field("rewrite_provider", &R::rewrite_provider));
  // Reference durations are bounded to 3 to 30 seconds, with both ends allowed.
  s.field("cosyvoice3_reference_duration_seconds", &R::cosyvoice3_reference_duration_seconds).ge(3.0).le(30.0);
  s.field("duix_render_profile", &R::duix_render_profile);
  s.field("max_parallel_workflows", &R::max_parallel_workflows).ge(1).le(8);
  s.field("gpu_heavy_concurrency", &R::gpu_heavy_concurrency).ge(1).le(4);
  s.field("ffmpeg_concurrency", &R::ffmpeg_concurrency).ge(1).le(8);
  s.field("browser_concurrency", &R::browser_concurrency).ge(1).le(4);
}
}  // namespace

const rec::Schema<ModelEngineSettingsResponse>& ModelEngineSettingsResponse::schema() {
  using R = ModelEngineSettingsResponse;
  static const auto s = rec::Schema<R>("ModelEngineSettingsResponse", [](auto& s) {
    engine_fields<R>(s, /*required=*/true);
    s.field("release_privacy", &R::release_privacy);
    s.field("config_path", &R::config_path).required();
  });
  return s;
}

const rec::Schema<UpdateModelEngineSettingsRequest>& UpdateModelEngineSettingsRequest::schema() {
  using R = UpdateModelEngineSettingsRequest;
  static const auto s = rec::Schema<R>("UpdateModelEngineSettingsRequest",
                                       [](auto& s) { engine_fields<R>(s, /*required=*/false); });
  return s;
}

}  // namespace tavirel_api

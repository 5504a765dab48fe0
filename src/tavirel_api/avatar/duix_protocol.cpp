// The render client's side of the engine's task protocol: readiness probe, submit, and the poll
// that turns the engine's progress into the job's.
#include <cmath>

#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/http/message.hpp"
#include "tavirel_api/avatar/duix_json_client.hpp"
#include "tavirel_api/avatar/duix_render_steps.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

// The engine's codes and states compare as numbers: 2 and 2.0 are equal, the text "2" is not.
bool number_equals(const Json& value, double expected) {
  // Booleans and strings never match, whatever they hold.
  return value.is_number() && value.get<double>() == expected;
}

// Missing keys and non-object values both yield one shared null, so nested look-ups such as
// member(member(a, "data"), "status") never throw.
const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

}  // namespace

// Examples: 37.9 gives 37, -5 gives 0 and 150 gives 100. NaN, or a value that json_to_float
// rejects, gives no progress.
std::optional<int> coerce_progress(const Json& value) {
  const std::optional<double> number = json_to_float(value);
  if (!number || std::isnan(*number)) return std::nullopt;
  if (*number >= 100.0) return 100;
  if (*number <= 0.0) return 0;
  return static_cast<int>(std::trunc(*number));
}

// Status 2 maps to 95. Otherwise the engine's progress is halved, added to 45 and kept within 49
// to 94: 30 gives 60, 0 gives 49, 100 gives 94, and unknown progress gives 50.
int map_duix_progress(const Json& status, std::optional<int> progress) {
  if (number_equals(status, 2)) return 95;
  if (!progress) return 50;
  return std::max(49, std::min(94, 45 + *progress / 2));
}

std::string format_duix_status_message(const Json& status, std::optional<int> progress) {
  if (number_equals(status, 2)) return "Duix render completed";
  if (!progress) return "Duix render running";
  return "Duix render progress " + std::to_string(*progress) + "%";
}

std::string DuixRenderSteps::url(std::string_view path) const {
  std::string base = settings_->duix_service_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// Only an unreachable engine counts as not ready. Any other error, such as a reply that is not a
// JSON object, propagates. Codes 10000 and 10004 both count as ready.
bool DuixRenderSteps::is_ready() const {
  Json answer;
  try {
    answer = http_client_->get_json(url("/easy/query?" + http::form_encode({{"code", "duix-ready-check"}})),
                                     settings_->duix_request_timeout_seconds);
  } catch (const DuixAvatarUnavailableError&) {
    return false;
  }
  const Json& code = member(answer, "code");
  return number_equals(code, 10000) || number_equals(code, 10004);
}

// The job id becomes the task code that poll later queries with. chaofen and pn come from the
// render profile and are null when it lacks them.
Json DuixRenderSteps::request_payload(const RunnerContext& context, const StagedDuixInputs& staged,
                                      const Json& render_profile) const {
  Json payload = Json::object();
  payload["audio_url"] = staged.audio_url;
  payload["video_url"] = staged.video_url;
  payload["code"] = context.job_id;
  payload["watermark_switch"] = 0;
  payload["digital_auth"] = 0;
  payload["chaofen"] = member(render_profile, "chaofen");
  payload["pn"] = member(render_profile, "pn");
  return payload;
}

void DuixRenderSteps::submit(const Json& payload) const {
  const Json answer = http_client_->post_json(url("/easy/submit"), payload, settings_->duix_request_timeout_seconds);
  // Any code other than 10000, including a missing one, fails the submit.
  if (!number_equals(member(answer, "code"), 10000))
    throw DuixAvatarExecutionError("Duix submit failed code=" + json_text(member(answer, "code")) +
                                   " msg=" + json_text(member(answer, "msg")));
}

Json DuixRenderSteps::poll(const RunnerContext& context) const {
  // With a zero or negative render timeout no query is made, and the timeout error reports null as
  // the last response.
  const double deadline = clock_() + static_cast<double>(settings_->duix_render_timeout_seconds);
  const std::string query_url = url("/easy/query?" + http::form_encode({{"code", context.job_id}}));
  Json last_answer = nullptr;
  std::optional<std::tuple<Json, std::optional<int>, std::string>> last_signature;
  // The deadline is tested before each query only: a task seen done on the last query counts.
  while (clock_() < deadline) {
    last_answer = http_client_->get_json(query_url, settings_->duix_request_timeout_seconds);
    if (!number_equals(member(last_answer, "code"), 10000))
      throw DuixAvatarExecutionError("Duix query failed code=" + json_text(member(last_answer, "code")) +
                                     " msg=" + json_text(member(last_answer, "msg")));
    const Json& data = member(last_answer, "data");
    if (!data.is_object()) throw DuixAvatarExecutionError("Duix query returned invalid data");

    const Json& status = member(data, "status");
    const std::optional<int> progress = coerce_progress(member(data, "progress"));
    const Json& msg = member(data, "msg");
    const std::string message = json_truthy(msg) ? text::trim(json_text(msg)) : std::string();
    // The job is told only when the status, progress or trimmed message has changed, so a long,
    // stable render does not flood it with identical reports.
    auto signature = std::make_tuple(status, progress, message);
    if (signature != last_signature) {
      context.report_progress(map_duix_progress(status, progress), format_duix_status_message(status, progress),
                              "Duix poll status=" + json_text(status) +
                                  " progress=" + (progress ? std::to_string(*progress) : std::string("unknown")) +
                                  " msg=" + message);
      last_signature = std::move(signature);
    }
    // Status 2 returns the task data. Status 3 throws with the engine's message, or with the whole
    // data when the message is falsy. Any other status waits and queries again.
    if (number_equals(status, 2)) return data;
    if (number_equals(status, 3))
      throw DuixAvatarExecutionError("Duix render failed: " + (json_truthy(msg) ? json_text(msg) : dump_compact(data)));
    // The pause comes after each query, so the real interval is the query time plus this setting.
    sleep_(settings_->duix_poll_interval_seconds);
  }
  throw DuixAvatarExecutionError("Duix render timed out; last response=" + dump_one_line(last_answer));
}

}  // namespace tavirel_api

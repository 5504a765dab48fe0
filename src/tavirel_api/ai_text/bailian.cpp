/*
 * Implements the Bailian application-completion client and the service that uses it. from_settings
 * requires both an API key and an application id. Each rewrite goes through complete, which builds
 * the completion URL, refuses to send the key where credential_may_travel_to rejects it, and posts
 * through the injected post_json or the default transport. The reply's text is parsed into the
 * structured rewrite fields, and the request id, session id and usage are copied from the raw
 * reply.
 */
#include "tavirel_api/ai_text/bailian.hpp"

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

constexpr std::string_view BAILIAN = "Bailian";

// Walks the fields that decide whether a nested value is present and usable.
const Json* member(const Json& object, const char* key) {
  // A non-object yields null, so callers can chain lookups on any reply shape without checking
  // types first.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Unlike normalized_text, this does not trim, so a string of blanks still counts as present.
std::optional<std::string> non_empty_text(const Json* value) {
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

BailianRewriteClient BailianRewriteClient::from_settings(const Settings& settings) {
  // An empty string counts the same as an unset value, so a blank key in the settings fails here
  // rather than at the first request.
  const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (!present(settings.bailian_api_key) || !present(settings.bailian_app_id))
    throw BailianConfigurationError("Bailian credentials are not configured");
  return {*settings.bailian_api_key, *settings.bailian_app_id, settings.bailian_base_url,
          settings.bailian_timeout_seconds, {}};
}

RewriteResponse BailianRewriteClient::rewrite_script(const std::string& script_text) const {
  const Json reply = complete(build_rewrite_prompt(script_text));
  RewriteGeneration structured = parse_rewrite_generation(extract_rewritten_text(reply));

  RewriteResponse r = rewrite_response_of(RewriteProvider::bailian, script_text, std::move(structured));
  // The top-level "request_id" wins, and "id" is used only when the first is missing, empty or not
  // a string.
  r.request_id = non_empty_text(member(reply, "request_id"));
  if (!r.request_id) r.request_id = non_empty_text(member(reply, "id"));
  const Json* output = member(reply, "output");
  // The session id is read only from inside an "output" object, never from the top level.
  if (output && output->is_object()) r.session_id = non_empty_text(member(*output, "session_id"));
  if (const Json* usage = member(reply, "usage"); usage && usage->is_object()) r.usage = *usage;
  return r;
}

std::string BailianRewriteClient::generate_text(const std::string& prompt) const {
  return extract_rewritten_text(complete(prompt));
}

std::string BailianRewriteClient::completion_url() const {
  // Trailing slashes are cut first, so a base ending in "/v1//" still yields
  // "/v1/apps/<app_id>/completion" with no doubled slash.
  return without_trailing_slashes(base_url) + "/apps/" + app_id + "/completion";
}

Json BailianRewriteClient::complete(const std::string& prompt) const {
  const std::string url = completion_url();
  // The key goes out as a bearer credential: never over plain HTTP to another machine.
  if (!credential_may_travel_to(url)) throw BailianConfigurationError("Bailian base URL must use https");
  const HttpHeaders headers{{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
  const Json payload = {{"input", {{"prompt", prompt}}}, {"parameters", Json::object()}};
  try {
    return post_json ? post_json(url, headers, payload, timeout_seconds)
                     : default_post_json(BAILIAN, url, headers, payload, timeout_seconds);
  } catch (const AiTransportError& e) {
    // Only AiTransportError is converted here. Its message loses any copy of the API key before it
    // leaves as BailianRequestError, and other exception types pass through unchanged.
    throw BailianRequestError(without_secrets(e.what(), {api_key}));
  }
}

RewriteResponse BailianRewriteService::rewrite_script(const std::string& script_text) const {
  if (client) return client->rewrite_script(script_text);
  // A client is built for this call alone, so a missing credential surfaces as
  // BailianConfigurationError on every call until the settings change.
  return BailianRewriteClient::from_settings(*settings).rewrite_script(script_text);
}

}  // namespace tavirel_api

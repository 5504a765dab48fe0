/*
 * Implements the client for the Tavirel cloud AI service. from_settings gathers the version,
 * channel, package mode, platform, architecture, machine id, activation id and token. base_payload
 * stamps each request with them plus a fresh request id and UTC time. post_with_fallback checks
 * the token and servers, tries each server in order, and moves on after retryable failures but
 * throws a non-retryable one at once. Errors found in a reply body or in a transport message are
 * converted into TavirelCloudRequestError, with the token scrubbed from every error it throws.
 */
#include "tavirel_api/ai_text/tavirel_cloud.hpp"

#include <algorithm>
#include <limits>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/host/updates.hpp"

namespace tavirel_api {
namespace {

// The service names itself so in its messages and in the transport's.
constexpr std::string_view CLOUD_PROVIDER_NAME = "Tavirel AI";
constexpr const char* FALLBACK_MESSAGE = "Tavirel AI request failed";

std::optional<std::string> optional_text(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string s = text::trim(value->get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return s;
}

// Only arrays are read, so a single string gives an empty list. Blank, non-text and duplicate
// items are dropped.
std::vector<std::string> text_list(const Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const Json& item : *value) {
    auto t = optional_text(&item);
    if (t && std::find(out.begin(), out.end(), *t) == out.end()) out.push_back(std::move(*t));
  }
  return out;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// An error without a status code counts as retryable, so failures of unknown cause move on to the
// next server.
bool TavirelCloudRequestError::retryable() const {
  return !status_code ||
         std::find(RETRYABLE_STATUS_CODES.begin(), RETRYABLE_STATUS_CODES.end(), *status_code) !=
             RETRYABLE_STATUS_CODES.end();
}

// The message is error.message, else error.code, else the fallback text. The status comes from
// error.status_code when truthy, else from the top level. For example,
// {"error":{"code":"quota"},"status_code":429} gives message "quota", status 429 and code "quota".
// A status that is not an integer, such as the string "503", becomes none and is therefore
// retryable.
std::optional<TavirelCloudRequestError> cloud_error_from_response(const Json& response) {
  const Json* error = member(response, "error");
  if (!error || !error->is_object()) return std::nullopt;
  const Json* code = member(*error, "code");
  const Json* message = member(*error, "message");
  const Json* status = member(*error, "status_code");
  if (!status || !json_truthy(*status)) status = member(response, "status_code");

  std::string text = FALLBACK_MESSAGE;
  if (message && json_truthy(*message)) text = json_text(*message);
  else if (code && json_truthy(*code)) text = json_text(*code);
  std::optional<std::int64_t> status_code;
  if (status && status->is_number_integer()) status_code = status->get<std::int64_t>();
  std::optional<std::string> error_code;
  if (code && code->is_string()) error_code = code->get<std::string>();
  return TavirelCloudRequestError(text, status_code, error_code, optional_text(member(response, "request_id")));
}

// Digits must follow "HTTP " directly. "HTTP 503: busy" gives 503, while "HTTP/1.1 500" and "HTTP
// error" give none.
std::optional<std::int64_t> http_status_from_message(std::string_view message) {
  const std::size_t at = message.find("HTTP ");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 5;
  std::int64_t value = 0;
  bool any = false;
  for (; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
    any = true;
    const int digit = message[i] - '0';
    // Absurdly long runs saturate: they are statuses no server sends, never retried.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) value = std::numeric_limits<std::int64_t>::max();
    else value = value * 10 + digit;
  }
  if (!any) return std::nullopt;
  return value;
}

std::optional<Json> json_object_from_message(std::string_view message) {
  const std::size_t open = message.find('{');
  const std::size_t close = message.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
  std::optional<Json> value = try_parse_json(message.substr(open, close - open + 1));
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The whole transport text is the message unless an embedded JSON body has a non-blank
// error.message. The status is always read from the text, and the request id from the body's top
// level.
TavirelCloudRequestError cloud_error_from_transport_error(const ProviderRequestError& error) {
  std::string message = error.what();
  const std::optional<std::int64_t> status = http_status_from_message(message);
  std::optional<std::string> error_code, request_id;
  if (const std::optional<Json> body = json_object_from_message(message)) {
    request_id = optional_text(member(*body, "request_id"));
    const Json* inner = member(*body, "error");
    if (inner && inner->is_object()) {
      if (const Json* code = member(*inner, "code"); code && code->is_string()) error_code = code->get<std::string>();
      const Json* text_value = member(*inner, "message");
      if (text_value && text_value->is_string() && !text::is_blank(text_value->get_ref<const std::string&>()))
        message = text::trim(text_value->get_ref<const std::string&>());
    }
  }
  return TavirelCloudRequestError(message, status, error_code, request_id);
}

TavirelCloudRewriteClient TavirelCloudRewriteClient::from_settings(const Settings& settings) {
  // package_mode falls back to "unknown" when the release manifest has none.
  const VersionInfo version = read_version_info(settings.project_root);
  const ReleaseManifest manifest = read_release_manifest(settings.project_root);
  TavirelCloudRewriteClient c;
  c.server_urls = settings.tavirel_ai_server_urls;
  c.data_dir = settings.data_dir;
  c.project_root = settings.project_root;
  c.version = version.version;
  c.channel = version.channel;
  c.package_mode = manifest.package_mode.value_or("unknown");
  c.platform = settings.platform;
  c.arch = normalize_arch(host_machine_type());
  c.machine_id = host_machine_id();
  c.activation_id = settings.tavirel_ai_activation_id;
  c.timeout_seconds = settings.tavirel_ai_timeout_seconds;
  // The token is copied now, so a later change to the settings reaches only clients built
  // afterwards.
  c.access_token = [token = settings.tavirel_ai_access_token] { return token; };
  return c;
}

// base_payload is called once per request, and the same payload goes to every server tried, so all
// fallback attempts share one request_id and client_time.
Json TavirelCloudRewriteClient::base_payload() const {
  return {
      {"product", "Tavirel"},
      {"client_version", version},
      {"channel", channel},
      {"platform", platform},
      {"arch", arch},
      {"machine_id", machine_id},
      {"activation_id", activation_id ? Json(*activation_id) : Json(nullptr)},
      {"request_id", uuid4()},
      {"client_time", DateTime::now_utc().to_iso()},
  };
}

Json TavirelCloudRewriteClient::post_with_fallback(std::string_view path, const Json& payload) const {
  const std::optional<std::string> token = access_token ? access_token() : std::nullopt;
  if (!token || token->empty()) throw TavirelCloudConfigurationError("Tavirel cloud access token is not configured");
  if (server_urls.empty()) throw TavirelCloudConfigurationError("Tavirel cloud AI server is not configured");
  // The credential goes out as a bearer token: never over plain HTTP to another machine.
  for (const std::string& url : server_urls)
    if (!credential_may_travel_to(url))
      throw TavirelCloudConfigurationError("Tavirel cloud AI server must use https: " + url);

  const HttpHeaders headers{{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  // The service's words may quote the credential; they leave this client without it.
  const auto without_token = [&token](const TavirelCloudRequestError& e) {
    return TavirelCloudRequestError(without_secrets(e.what(), {*token}), e.status_code, e.error_code, e.request_id);
  };
  std::optional<std::string> last_error;
  for (const std::string& server : server_urls) {
    const std::string url = without_trailing_slashes(server) + std::string(path);
    Json reply;
    try {
      reply = post_json ? post_json(url, headers, payload, timeout_seconds)
                        : default_post_json(CLOUD_PROVIDER_NAME, url, headers, payload, timeout_seconds);
    } catch (const TavirelCloudRequestError& e) {
      if (!e.retryable()) throw without_token(e);
      last_error = e.what();
      continue;
    } catch (const ProviderRequestError& e) {
      TavirelCloudRequestError converted = cloud_error_from_transport_error(e);
      if (!converted.retryable()) throw without_token(converted);
      last_error = converted.what();
      continue;
    } catch (const HttpDeliveryError& e) {
      last_error = e.what();
      continue;
    } catch (const HttpReplyError& e) {
      last_error = e.what();
      continue;
    }
    // A reply that is not an object counts as a retryable failure.
    if (!reply.is_object()) {
      last_error = "Tavirel AI response JSON must be an object";
      continue;
    }
    std::optional<TavirelCloudRequestError> error = cloud_error_from_response(reply);
    // A reply with no "error" object is returned whole, and the caller picks its fields.
    if (!error) return reply;
    if (!error->retryable()) throw without_token(*error);
    last_error = error->what();
  }
  // Reached only when every server failed retryably. The last failure's text is thrown without a
  // status, for example a delivery error from the second server after the first returned a
  // retryable status.
  throw without_token(TavirelCloudRequestError(last_error.value_or(FALLBACK_MESSAGE)));
}

RewriteResponse TavirelCloudRewriteClient::rewrite_script(const std::string& script_text) const {
  Json payload = base_payload();
  payload["script_text"] = script_text;
  const Json reply = post_with_fallback(CLOUD_REWRITE_PATH, payload);
  const std::optional<std::string> rewritten = optional_text(member(reply, "rewritten_text"));
  // A missing or blank rewritten_text fails the call even though the server answered.
  if (!rewritten) throw TavirelCloudRequestError("Tavirel AI response did not contain rewritten text");

  RewriteResponse r;
  r.provider = RewriteProvider::tavirel;
  const Json* source = member(reply, "source_text");
  // The source text falls back to the script that was sent when the reply has none.
  r.source_text = source && json_truthy(*source) ? json_text(*source) : script_text;
  r.rewritten_text = *rewritten;
  // Cloud fields are taken as sent: cover texts are not fitted and lists are not capped, unlike
  // the texts read by parse_rewrite_generation.
  r.work_title = optional_text(member(reply, "work_title"));
  r.cover_title = optional_text(member(reply, "cover_title"));
  r.title = optional_text(member(reply, "title"));
  r.title_candidates = text_list(member(reply, "title_candidates"));
  r.sub_title = optional_text(member(reply, "sub_title"));
  r.hashtags = text_list(member(reply, "hashtags"));
  r.request_id = optional_text(member(reply, "request_id"));
  r.session_id = optional_text(member(reply, "session_id"));
  if (const Json* usage = member(reply, "usage"); usage && usage->is_object()) r.usage = *usage;
  return r;
}

std::string TavirelCloudRewriteClient::generate_text(const std::string& prompt, const std::string& purpose,
                                                     const std::string& response_format) const {
  Json payload = base_payload();
  // Purpose, prompt and response format are added to the shared base payload, which go to the
  // generate path.
  payload["purpose"] = purpose;
  payload["prompt"] = prompt;
  payload["response_format"] = response_format;
  const Json reply = post_with_fallback(CLOUD_GENERATE_TEXT_PATH, payload);
  std::optional<std::string> generated = optional_text(member(reply, "text"));
  if (!generated) throw TavirelCloudRequestError("Tavirel AI response did not contain text");
  return *generated;
}

}  // namespace tavirel_api

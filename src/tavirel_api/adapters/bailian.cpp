/*
 * Implements the Bailian application-completion client and its JSON transport. complete() builds
 * the URL from the base URL and app id, refuses to send the bearer key over plain HTTP to another
 * machine, and posts the prompt through an injected or default PostJson. post_json_via turns
 * transport failures, non-2xx statuses, non-UTF-8 and non-object replies into BailianRequestError.
 * rewrite_script reads the rewritten text, then copies request id, session id and usage from the
 * reply when present. BailianRewriteService uses a held client or builds one from settings on each
 * call.
 */
#include "tavirel_api/adapters/bailian.hpp"

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

// Error bodies are quoted on one line: control characters, line breaks and the Unicode line
// separators become blanks, which keeps any JSON inside readable.
std::string one_line(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t cp : text::decode_utf8(bytes)) {
    const bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
    text::append_utf8(out, control ? U' ' : cp);
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Walks the fields that decide whether a nested value is present and usable.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer refers into `object` and stays valid only while that object lives unchanged.
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> non_empty_text(const Json* value) {
  // An empty string counts as absent, so the caller's fallback (such as "id" after "request_id")
  // still applies.
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

Json post_json_via(const HttpTransport& transport, const std::string& url, const HttpHeaders& headers,
                   const Json& payload, std::int64_t timeout_seconds) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = dump_compact(payload);
  // With 60 seconds, connecting and each read wait get 60 s each, and the whole exchange gets 600
  // s.
  const std::chrono::seconds timeout(timeout_seconds);
  request.connect_timeout = timeout;
  request.read_timeout = timeout;
  // A server that keeps trickling bytes must not hold the caller forever.
  request.total_timeout = timeout * 10;
  request.max_body_bytes = MAX_AI_REPLY_BYTES;

  HttpResponse reply;
  try {
    reply = transport(request);
  } catch (const HttpDeliveryError& e) {
    throw BailianRequestError(std::string("Bailian request failed: ") + e.what());
  } catch (const HttpReplyError& e) {
    // A reply that never came whole is a failed request too, so routes and jobs report it.
    throw BailianRequestError(std::string("Bailian request failed: ") + e.what());
  }
  // A 404 becomes "Bailian request failed with HTTP 404: <body>", with the body flattened by
  // one_line.
  if (reply.status < 200 || reply.status > 299)
    throw BailianRequestError("Bailian request failed with HTTP " + std::to_string(reply.status) + ": " +
                              one_line(reply.body));
  // Bytes that are not UTF-8 can't be JSON text either.
  std::optional<Json> parsed;
  // try_parse_json only sees valid UTF-8; otherwise `parsed` stays empty and falls into the "not
  // valid JSON" error.
  if (text::is_valid_utf8(reply.body)) parsed = try_parse_json(reply.body);
  if (!parsed) throw BailianRequestError("Bailian response was not valid JSON");
  if (!parsed->is_object()) throw BailianRequestError("Bailian response JSON must be an object");
  return std::move(*parsed);
}

Json default_post_json(const std::string& url, const HttpHeaders& headers, const Json& payload,
                       std::int64_t timeout_seconds) {
  return post_json_via(http_send, url, headers, payload, timeout_seconds);
}

bool credential_may_travel_to(std::string_view url) {
  const std::string lower = text::ascii_lower(url.substr(0, 8));
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view authority = url.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    // "[::1]:8080" yields "::1", which is_loopback_host accepts.
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    // The port is dropped: "localhost:8000" yields "localhost".
    host = authority.substr(0, authority.find(':'));
  }
  return is_loopback_host(text::ascii_lower(host));
}

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

BailianRewriteClient BailianRewriteClient::from_settings(const Settings& settings) {
  // An empty string counts as missing, the same as an unset value.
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
  // When "request_id" is missing or empty, the top-level "id" is used instead.
  r.request_id = non_empty_text(member(reply, "request_id"));
  if (!r.request_id) r.request_id = non_empty_text(member(reply, "id"));
  const Json* output = member(reply, "output");
  // session_id is read only from an object "output"; usage is copied whole when it is an object.
  if (output && output->is_object()) r.session_id = non_empty_text(member(*output, "session_id"));
  if (const Json* usage = member(reply, "usage"); usage && usage->is_object()) r.usage = *usage;
  return r;
}

std::string BailianRewriteClient::generate_text(const std::string& prompt) const {
  return extract_rewritten_text(complete(prompt));
}

std::string BailianRewriteClient::completion_url() const {
  return without_trailing_slashes(base_url) + "/apps/" + app_id + "/completion";
}

Json BailianRewriteClient::complete(const std::string& prompt) const {
  const std::string url = completion_url();
  // The key goes out as a bearer credential: never over plain HTTP to another machine.
  if (!credential_may_travel_to(url)) throw BailianConfigurationError("Bailian base URL must use https");
  const HttpHeaders headers{{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
  const Json payload = {{"input", {{"prompt", prompt}}}, {"parameters", Json::object()}};
  // A set post_json replaces the transport entirely, but the scheme check above still applies.
  return post_json ? post_json(url, headers, payload, timeout_seconds)
                   : default_post_json(url, headers, payload, timeout_seconds);
}

RewriteResponse BailianRewriteService::rewrite_script(const std::string& script_text) const {
  if (client) return client->rewrite_script(script_text);
  // Without a held client, credentials are checked on every call, so a missing key or app id
  // throws BailianConfigurationError here.
  return BailianRewriteClient::from_settings(*settings).rewrite_script(script_text);
}

}  // namespace tavirel_api

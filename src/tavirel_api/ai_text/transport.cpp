/*
 * Builds and sends one JSON POST for an AI provider and turns every failure into an
 * AiTransportError with a message that is fit to log. It also holds the small URL and secret
 * helpers that the provider clients share. post_json_via fills an HttpRequest and lets the
 * transport send it. It then rejects any status outside 200-299 and accepts only a valid UTF-8
 * body that parses to a JSON object. default_post_json is post_json_via bound to http_send.
 */
#include "tavirel_api/ai_text/transport.hpp"

#include <chrono>

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

// Error bodies are quoted on one line: control characters, line breaks and the Unicode line
// separators become blanks, which keeps any JSON inside readable.
std::string one_line(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t cp : text::decode_utf8(bytes)) {
    // C0 controls, DEL, the C1 range 0x80 to 0x9F, and U+2028 and U+2029 each become one space;
    // every other code point is written back unchanged.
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

}  // namespace

Json post_json_via(const HttpTransport& transport, std::string_view provider, const std::string& url,
                   const HttpHeaders& headers, const Json& payload, std::int64_t timeout_seconds) {
  const std::string name(provider);
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = dump_compact(payload);
  // With 60 seconds, connecting and each wait for data may take 60 seconds, and the whole exchange
  // may take 600.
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
    throw AiTransportError(name + " request failed: " + e.what());
  } catch (const HttpReplyError& e) {
    // A reply that never came whole is a failed request too, so routes and jobs report it.
    throw AiTransportError(name + " request failed: " + e.what());
  }
  if (reply.status < 200 || reply.status > 299)
    throw AiTransportError(name + " request failed with HTTP " + std::to_string(reply.status) + ": " +
                           one_line(reply.body));
  // Bytes that are not UTF-8 can't be JSON text either.
  std::optional<Json> parsed;
  // Parsing is skipped for invalid UTF-8, so parsed stays empty and the same not-valid-JSON error
  // follows.
  if (text::is_valid_utf8(reply.body)) parsed = try_parse_json(reply.body);
  if (!parsed) throw AiTransportError(name + " response was not valid JSON");
  if (!parsed->is_object()) throw AiTransportError(name + " response JSON must be an object");
  return std::move(*parsed);
}

Json default_post_json(std::string_view provider, const std::string& url, const HttpHeaders& headers,
                       const Json& payload, std::int64_t timeout_seconds) {
  return post_json_via(http_send, provider, url, headers, payload, timeout_seconds);
}

std::string without_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
  // Secrets under 8 characters, the empty one included, are left in the text; each longer one has
  // every occurrence replaced.
  for (std::string_view secret : secrets)
    if (secret.size() >= 8) text = text::replace_all(text, secret, "***");
  return text;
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
    // A bracketed IPv6 host loses its brackets, so "[::1]:9000" gives "::1".
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return is_loopback_host(text::ascii_lower(host));
}

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace tavirel_api

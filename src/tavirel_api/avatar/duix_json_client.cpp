/*
 * Sends the render client's GET and POST requests to the engine and turns each reply into a JSON
 * object. Both methods build a request with make_request and pass it to send, which uses the
 * injected transport or http_send. send maps delivery failures and non-2xx statuses to
 * DuixAvatarUnavailableError. Bodies that are not UTF-8, are not JSON, or are not an object raise
 * the reply errors.
 */
#include "tavirel_api/avatar/duix_json_client.hpp"

#include <chrono>
#include <exception>

#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/message.hpp"

namespace tavirel_api {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// The engine's answers are small; a bound keeps a runaway one out of memory.
constexpr std::size_t MAX_REPLY_BYTES = 16u << 20;

HttpRequest make_request(std::string method, const std::string& url, std::int64_t timeout_seconds) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = url;
  // One value bounds both connecting and reading; a negative value is clamped to zero.
  request.connect_timeout = request.read_timeout = std::chrono::seconds(std::max<std::int64_t>(timeout_seconds, 0));
  request.max_body_bytes = MAX_REPLY_BYTES;
  return request;
}

}  // namespace

Json UrllibJsonClient::get_json(const std::string& url, std::int64_t timeout_seconds) {
  return send(make_request("GET", url, timeout_seconds));
}

Json UrllibJsonClient::post_json(const std::string& url, const Json& payload, std::int64_t timeout_seconds) {
  HttpRequest request = make_request("POST", url, timeout_seconds);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_one_line(payload);
  return send(request);
}

Json UrllibJsonClient::send(const HttpRequest& request) {
  HttpResponse response;
  try {
    response = transport_ ? transport_(request) : http_send(request);
  } catch (const HttpDeliveryError& e) {
    // The delivery error stays attached as the nested exception.
    std::throw_with_nested(DuixAvatarUnavailableError(std::string("Duix API is not reachable: ") + e.what()));
  }
  if (response.status < 200 || response.status > 299)
    throw DuixAvatarUnavailableError("Duix API is not reachable: HTTP Error " + std::to_string(response.status) + ": " +
                                     std::string(http::reason_phrase(response.status)));
  std::string_view body = response.body;
  // One leading byte-order mark, three bytes long, is dropped before decoding.
  if (body.starts_with(UTF8_BOM)) body.remove_prefix(3);
  if (!text::is_valid_utf8(body)) throw DuixReplyDecodeError("Duix API answered bytes that are not UTF-8");
  Json parsed;
  try {
    // A second mark is no JSON (the parser would skip it).
    if (body.starts_with(UTF8_BOM)) throw std::invalid_argument("Unexpected UTF-8 BOM");
    parsed = parse_json(body);
  } catch (const std::exception&) {
    // The start of the body, sliced at 500, goes into the message, with the parser's error nested.
    std::throw_with_nested(DuixAvatarExecutionError("Duix API returned invalid JSON: " + text::slice(body, 0, 500)));
  }
  if (!parsed.is_object()) throw DuixAvatarExecutionError("Duix API returned a non-object response");
  return parsed;
}

}  // namespace tavirel_api

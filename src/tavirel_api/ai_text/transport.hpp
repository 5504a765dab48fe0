#pragma once
// What every AI provider's client shares: the JSON POST transport, its error, and where a
// credential may be sent.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tavirel_api/core/http_client.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"

namespace tavirel_api {

// One JSON POST: (url, headers in order, payload, time-out in seconds) -> the reply's top-level
// object. Failures are ProviderRequestError or a subclass.
using PostJson = std::function<Json(const std::string& url, const HttpHeaders& headers, const Json& payload,
                                    std::int64_t timeout_seconds)>;

// Longest reply an AI provider may send.
inline constexpr std::size_t MAX_AI_REPLY_BYTES = 16u << 20;

// A POST to a provider failed, or its reply is no JSON object; the provider's client turns it
// into its own request error with the same text.
class AiTransportError : public ProviderRequestError {
 public:
  using ProviderRequestError::ProviderRequestError;
};

// The standard PostJson over `transport`, for the provider named `provider`. The time-out bounds
// connecting and each wait for data; the whole exchange is bounded at ten times it. Messages:
//   "<provider> request failed with HTTP <status>: <error body>"  (any status outside 200-299)
//   "<provider> request failed: <reason>"  (not delivered, or no whole reply came back)
//   "<provider> response was not valid JSON" / "<provider> response JSON must be an object"
// The error body is decoded with replacement and quoted on one line (control characters and
// line breaks become blanks), so the message is safe to log.
Json post_json_via(const HttpTransport& transport, std::string_view provider, const std::string& url,
                   const HttpHeaders& headers, const Json& payload, std::int64_t timeout_seconds);
Json default_post_json(std::string_view provider, const std::string& url, const HttpHeaders& headers,
                       const Json& payload, std::int64_t timeout_seconds);

// A provider's text with every given credential (of 8 characters or more) replaced by "***":
// a reply that quotes the key must not carry it into a log, a status file or an answer.
std::string without_secrets(std::string text, std::initializer_list<std::string_view> secrets);

// True when a credential may be sent to `url`: https, or plain http to this machine only.
bool credential_may_travel_to(std::string_view url);

// The base URL without its trailing "/" characters.
std::string without_trailing_slashes(std::string_view url);

}  // namespace tavirel_api

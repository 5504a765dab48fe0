#pragma once
// The Bailian application-completion client, and what every AI provider shares: the two error
// families, the JSON POST transport, the rewrite prompt and the tolerant reading of a model's reply.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/adapters/engine_errors.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/http_client.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/models/rewrite.hpp"

namespace tavirel_api {

// A provider lacks a setting it needs (routes answer 503). Every provider's configuration
// error derives from it.
class BailianConfigurationError : public ProviderConfigurationError {
 public:
  using ProviderConfigurationError::ProviderConfigurationError;
};

// A provider request failed or its reply held nothing usable (routes answer 502). Every
// provider's request error derives from it.
class BailianRequestError : public ProviderRequestError {
 public:
  using ProviderRequestError::ProviderRequestError;
};

// One JSON POST: (url, headers in order, payload, time-out in seconds) -> the reply's top-level
// object. Failures are BailianRequestError or a subclass.
using PostJson = std::function<Json(const std::string& url, const HttpHeaders& headers, const Json& payload,
                                    std::int64_t timeout_seconds)>;

// Longest reply an AI provider may send.
inline constexpr std::size_t MAX_AI_REPLY_BYTES = 16u << 20;

// The standard PostJson over `transport`. The time-out bounds connecting and each wait for
// data; the whole exchange is bounded at ten times it. Messages:
//   "Bailian request failed with HTTP <status>: <error body>"  (any status outside 200-299)
//   "Bailian request failed: <reason>"  (not delivered, or no whole reply came back)
//   "Bailian response was not valid JSON" / "Bailian response JSON must be an object"
// The error body is decoded with replacement and quoted on one line (control characters and
// line breaks become blanks), so the message is safe to log.
Json post_json_via(const HttpTransport& transport, const std::string& url, const HttpHeaders& headers,
                   const Json& payload, std::int64_t timeout_seconds);
Json default_post_json(const std::string& url, const HttpHeaders& headers, const Json& payload,
                       std::int64_t timeout_seconds);

// True when a credential may be sent to `url`: https, or plain http to this machine only.
bool credential_may_travel_to(std::string_view url);

// The base URL without its trailing "/" characters.
std::string without_trailing_slashes(std::string_view url);

// ---- The rewrite prompt and the reading of a model's reply -------------------------------

// The rewrite instruction, two line feeds, then the script unchanged.
std::string build_rewrite_prompt(std::string_view script_text);

// The stripped text of a Bailian reply ("output"."text", else "output_text"); throws
// BailianRequestError "Bailian response did not contain rewritten text".
std::string extract_rewritten_text(const Json& response);

// The JSON object inside a model's answer (a leading Markdown fence and prose around it are
// tolerated), or none.
std::optional<Json> parse_json_object(std::string_view text);

// The seven rewrite fields read from a model's answer; never fails.
struct RewriteGeneration {
  std::string rewritten_text;
  std::optional<std::string> work_title;
  std::optional<std::string> cover_title;  // already fitted
  std::optional<std::string> title;
  std::vector<std::string> title_candidates;  // at most 4, distinct
  std::optional<std::string> sub_title;       // already fitted
  std::vector<std::string> hashtags;          // at most 6, distinct, no leading "#"

  bool operator==(const RewriteGeneration&) const = default;
};
RewriteGeneration parse_rewrite_generation(std::string_view text);
// A provider's result: the script as given and the fields read from the model's answer.
RewriteResponse rewrite_response_of(RewriteProvider provider, const std::string& source_text,
                                    RewriteGeneration structured);

inline constexpr int COVER_TITLE_MIN_CHARS = 6;
inline constexpr int COVER_TITLE_MAX_CHARS = 16;
inline constexpr int COVER_SUBTITLE_MIN_CHARS = 4;
inline constexpr int COVER_SUBTITLE_MAX_CHARS = 10;
inline constexpr std::size_t MAX_TITLE_CANDIDATES = 4;
inline constexpr std::size_t MAX_HASHTAGS = 6;

// Length of a cover text: one per Han character (U+4E00-U+9FFF), one per run of ASCII letters
// and digits, one per other character that is not white space.
std::size_t cover_text_length(std::string_view value);
// The whole text when it fits, else one whole separator-delimited segment or the head of one.
std::optional<std::string> fit_cover_text(const std::optional<std::string>& value, std::size_t min_chars,
                                          std::size_t max_chars, bool allow_one_punctuation);
std::optional<std::string> normalize_cover_title(const std::optional<std::string>& value);
std::optional<std::string> normalize_cover_subtitle(const std::optional<std::string>& value);

// A text value stripped, or none when it is not a text or strips to nothing.
std::optional<std::string> normalized_text(const Json& value);
// normalized_text of the object's member `key`; none when the value is no object or lacks it.
std::optional<std::string> normalized_member(const Json& object, const char* key);
// The value (or the one-element list of it) as distinct stripped non-empty texts, in order.
std::vector<std::string> normalize_text_list(const Json& value);
// At most 6 distinct tags without their leading "#" or "＃".
std::vector<std::string> normalize_hashtags(const Json& value);

// ---- The Bailian client -------------------------------------------------------------------

// Immutable once built; safe to share between threads.
struct BailianRewriteClient {
  std::string api_key;
  std::string app_id;
  std::string base_url = std::string(DEFAULT_BAILIAN_BASE_URL);
  std::int64_t timeout_seconds = 60;
  PostJson post_json;  // empty: default_post_json

  // Throws BailianConfigurationError "Bailian credentials are not configured" without a key or
  // application id.
  static BailianRewriteClient from_settings(const Settings& settings);
  RewriteResponse rewrite_script(const std::string& script_text) const;
  std::string generate_text(const std::string& prompt) const;
  std::string completion_url() const;

 private:
  Json complete(const std::string& prompt) const;
};

// Builds a client from the settings on every call unless it holds one.
struct BailianRewriteService {
  std::shared_ptr<const Settings> settings;
  std::optional<BailianRewriteClient> client;
  RewriteResponse rewrite_script(const std::string& script_text) const;
};

}  // namespace tavirel_api

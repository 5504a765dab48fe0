#pragma once
// The client of the product's own cloud AI service: every request carries the installation's
// identity, and transient failures move on to the next configured server.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/ai_text/model_reply.hpp"
#include "tavirel_api/ai_text/transport.hpp"
#include "tavirel_api/config/settings.hpp"

namespace tavirel_api {

class TavirelCloudConfigurationError : public ProviderConfigurationError {
 public:
  using ProviderConfigurationError::ProviderConfigurationError;
};

inline constexpr std::array<int, 3> RETRYABLE_STATUS_CODES{502, 503, 504};

// The service's own servers, in the order they are tried; the settings default to the same pair.
inline constexpr const auto& DEFAULT_AI_SERVER_URLS = DEFAULT_TAVIREL_AI_SERVER_URLS;

class TavirelCloudRequestError : public ProviderRequestError {
 public:
  explicit TavirelCloudRequestError(const std::string& message, std::optional<std::int64_t> status_code = std::nullopt,
                                    std::optional<std::string> error_code = std::nullopt,
                                    std::optional<std::string> request_id = std::nullopt)
      : ProviderRequestError(message),
        status_code(status_code),
        error_code(std::move(error_code)),
        request_id(std::move(request_id)) {}

  std::optional<std::int64_t> status_code;  // of the failed exchange, or named by the service
  std::optional<std::string> error_code;
  std::optional<std::string> request_id;

  // No status, or a gateway status: another server may do better.
  bool retryable() const;
};

inline constexpr std::string_view CLOUD_REWRITE_PATH = "/api/client/ai/rewrite";
inline constexpr std::string_view CLOUD_GENERATE_TEXT_PATH = "/api/client/ai/generate-text";

// Asked afresh for every request; none when no access credential is configured.
using AccessTokenSource = std::function<std::optional<std::string>()>;

// Immutable once built; safe to share between threads.
struct TavirelCloudRewriteClient {
  std::vector<std::string> server_urls;  // tried in this order
  std::filesystem::path data_dir;
  std::filesystem::path project_root;
  std::string version;
  std::string channel;
  std::string package_mode;
  std::string platform;
  std::string arch;
  std::string machine_id;
  std::optional<std::int64_t> activation_id;
  std::int64_t timeout_seconds = 60;
  PostJson post_json;  // empty: default_post_json
  AccessTokenSource access_token;

  // Reads the installation's version, release manifest, architecture and machine identifier
  // now; contacts nothing and fails for nothing.
  static TavirelCloudRewriteClient from_settings(const Settings& settings);
  RewriteResponse rewrite_script(const std::string& script_text) const;
  std::string generate_text(const std::string& prompt, const std::string& purpose = "generate_text",
                            const std::string& response_format = "json_object") const;

  // The common identity fields with a new request id and client time.
  Json base_payload() const;
  // Posts to each server in turn until one answers without a transient failure.
  Json post_with_fallback(std::string_view path, const Json& payload) const;
};

// An error object inside a reply, or none.
std::optional<TavirelCloudRequestError> cloud_error_from_response(const Json& response);
// A transport error read for its HTTP status and the service's error object.
TavirelCloudRequestError cloud_error_from_transport_error(const ProviderRequestError& error);
// The digits right after the first "HTTP ", or none.
std::optional<std::int64_t> http_status_from_message(std::string_view message);
// The text from the first "{" to the last "}" read as a JSON object, or none.
std::optional<Json> json_object_from_message(std::string_view message);

}  // namespace tavirel_api

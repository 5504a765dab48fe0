#pragma once
// The Bailian application-completion client.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/ai_text/model_reply.hpp"
#include "tavirel_api/ai_text/transport.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"
#include "tavirel_api/models/rewrite.hpp"

namespace tavirel_api {

class BailianConfigurationError : public ProviderConfigurationError {
 public:
  using ProviderConfigurationError::ProviderConfigurationError;
};

class BailianRequestError : public ProviderRequestError {
 public:
  using ProviderRequestError::ProviderRequestError;
};

// The stripped text of a Bailian reply ("output"."text", else "output_text"); throws
// BailianRequestError "Bailian response did not contain rewritten text".
std::string extract_rewritten_text(const Json& response);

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

#pragma once
// The DeepSeek chat-completions client, always in JSON mode.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavirel_api/ai_text/model_reply.hpp"
#include "tavirel_api/ai_text/transport.hpp"
#include "tavirel_api/config/settings.hpp"

namespace tavirel_api {

class DeepSeekConfigurationError : public ProviderConfigurationError {
 public:
  using ProviderConfigurationError::ProviderConfigurationError;
};

class DeepSeekRequestError : public ProviderRequestError {
 public:
  using ProviderRequestError::ProviderRequestError;
};

inline constexpr std::string_view DEEPSEEK_REWRITE_SYSTEM_PROMPT =
    "你是 Tavirel 的中文短视频口播文案改写助手。你必须只返回一个 JSON 对象，不要输出 Markdown。";
inline constexpr std::string_view DEEPSEEK_GENERATE_SYSTEM_PROMPT =
    "你是 Tavirel 的结构化 JSON 生成助手。你必须只返回一个 JSON 对象，不要输出 Markdown。";

// The stripped text of the first choice ("message"."content", else "text"); throws
// DeepSeekRequestError "DeepSeek response did not contain rewritten text".
std::string extract_deepseek_text(const Json& response);

// Immutable once built; safe to share between threads.
struct DeepSeekRewriteClient {
  std::string api_key;
  std::string base_url = std::string(DEFAULT_DEEPSEEK_BASE_URL);
  std::string model = std::string(DEFAULT_DEEPSEEK_MODEL);
  std::int64_t timeout_seconds = 60;
  PostJson post_json;  // empty: default_post_json

  // Throws DeepSeekConfigurationError "DeepSeek API Key is not configured" without a key.
  static DeepSeekRewriteClient from_settings(const Settings& settings);
  RewriteResponse rewrite_script(const std::string& script_text) const;
  std::string generate_text(const std::string& prompt) const;
  std::string completion_url() const;

 private:
  // Transport failures come back as DeepSeekRequestError.
  Json chat(std::string_view system_prompt, const std::string& user_content) const;
};

// Builds a client from the settings on every call unless it holds one.
struct DeepSeekRewriteService {
  std::shared_ptr<const Settings> settings;
  std::optional<DeepSeekRewriteClient> client;
  RewriteResponse rewrite_script(const std::string& script_text) const;
};

}  // namespace tavirel_api

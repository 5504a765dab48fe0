/*
 * Implements the DeepSeek chat-completions client and its service. from_settings needs only an API
 * key. Every request goes through chat, which sends a system and a user message in JSON response
 * mode and refuses a destination that credential_may_travel_to rejects. The reply's first choice
 * is read by extract_deepseek_text, which is shared by rewrite_script and generate_text.
 * rewrite_script then parses the text into structured fields and copies the reply's id and usage.
 */
#include "tavirel_api/ai_text/deepseek.hpp"

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

std::string extract_deepseek_text(const Json& response) {
  if (response.is_object()) {
    auto choices = response.find("choices");
    // Only the first choice counts, even when a later one holds text.
    if (choices != response.end() && choices->is_array() && !choices->empty()) {
      const Json& choice = choices->front();
      // A choice that is not an object uses its own end() as a sentinel. normalized_member then
      // also yields none for it, so such a reply ends in the throw.
      auto message = choice.is_object() ? choice.find("message") : choice.end();
      if (message != choice.end())
        if (auto content = normalized_member(*message, "content")) return *content;
      if (auto t = normalized_member(choice, "text")) return *t;
    }
  }
  throw DeepSeekRequestError("DeepSeek response did not contain rewritten text");
}

DeepSeekRewriteClient DeepSeekRewriteClient::from_settings(const Settings& settings) {
  // An empty key is treated the same as no key.
  if (!settings.deepseek_api_key || settings.deepseek_api_key->empty())
    throw DeepSeekConfigurationError("DeepSeek API Key is not configured");
  return {*settings.deepseek_api_key, settings.deepseek_base_url, settings.deepseek_model,
          settings.deepseek_timeout_seconds, {}};
}

RewriteResponse DeepSeekRewriteClient::rewrite_script(const std::string& script_text) const {
  // Rewrites use the rewrite system prompt, while generate_text uses the general JSON one. Both
  // demand a bare JSON object.
  const Json reply = chat(DEEPSEEK_REWRITE_SYSTEM_PROMPT, build_rewrite_prompt(script_text));
  RewriteGeneration structured = parse_rewrite_generation(extract_deepseek_text(reply));

  RewriteResponse r = rewrite_response_of(RewriteProvider::deepseek, script_text, std::move(structured));
  // Only a non-empty string "id" becomes the request id. There is no session id for this provider.
  if (auto id = reply.find("id"); id != reply.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
    r.request_id = id->get<std::string>();
  if (auto usage = reply.find("usage"); usage != reply.end() && usage->is_object()) r.usage = *usage;
  return r;
}

std::string DeepSeekRewriteClient::generate_text(const std::string& prompt) const {
  return extract_deepseek_text(chat(DEEPSEEK_GENERATE_SYSTEM_PROMPT, prompt));
}

std::string DeepSeekRewriteClient::completion_url() const {
  return without_trailing_slashes(base_url) + "/chat/completions";
}

Json DeepSeekRewriteClient::chat(std::string_view system_prompt, const std::string& user_content) const {
  const std::string url = completion_url();
  // The key goes out as a bearer credential: never over plain HTTP to another machine.
  if (!credential_may_travel_to(url)) throw DeepSeekConfigurationError("DeepSeek base URL must use https");
  const HttpHeaders headers{{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}};
  // JSON mode is always requested, even for generate_text. With stream set to false the reply
  // arrives as one JSON document, which post_json returns whole.
  const Json payload = {
      {"model", model},
      {"messages",
       Json::array({Json{{"role", "system"}, {"content", system_prompt}}, Json{{"role", "user"}, {"content", user_content}}})},
      {"response_format", {{"type", "json_object"}}},
      {"stream", false},
  };
  try {
    return post_json ? post_json(url, headers, payload, timeout_seconds)
                     : default_post_json("DeepSeek", url, headers, payload, timeout_seconds);
  } catch (const AiTransportError& e) {
    // The key is scrubbed from the transport message before it becomes a DeepSeekRequestError.
    // Configuration errors raised above this try are not converted.
    throw DeepSeekRequestError(without_secrets(e.what(), {api_key}));
  }
}

RewriteResponse DeepSeekRewriteService::rewrite_script(const std::string& script_text) const {
  if (client) return client->rewrite_script(script_text);
  // Without a held client, each call reads the settings afresh and fails with
  // DeepSeekConfigurationError while the key is missing.
  return DeepSeekRewriteClient::from_settings(*settings).rewrite_script(script_text);
}

}  // namespace tavirel_api

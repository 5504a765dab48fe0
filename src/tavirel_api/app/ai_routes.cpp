/*
 * Serves the AI text routes. Each handler checks its request body and closes the checks before
 * acting, then takes the current rewrite service from the app state. Provider configuration errors
 * become 503 answers and provider request errors become 502. The two provider settings updates
 * share update_provider_settings, which picks the key to keep and lets update_settings write the
 * local env file and apply the rebuilt settings. It then answers with the masked view from the
 * matching settings response builder.
 */
#include "tavirel_api/app/ai_routes.hpp"

#include <mutex>
#include <stdexcept>

#include "tavirel_api/app/error_answers.hpp"
#include "tavirel_api/app/settings_lifecycle.hpp"
#include "tavirel_api/config/provider_env.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/jobs/stages/text_generator.hpp"

namespace tavirel_api {
namespace {

// Returns a shared owner, so a request keeps using the service it took even if
// apply_runtime_settings installs a new one meanwhile. The handlers call this before
// answering_provider_errors, so a missing service is not turned into 502 or 503.
std::shared_ptr<TextGenerator> rewriter_of(App& app) {
  auto rewriter = app.state.rewriter.get();
  if (!rewriter) throw std::logic_error("rewrite service is not set up");
  return rewriter;
}

// Provider errors become answers: a missing setting 503, a failed request 502.
template <class Fn>
auto answering_provider_errors(Fn&& fn) {
  return answering({answer<ProviderConfigurationError>(503), answer<ProviderRequestError>(502)}, std::forward<Fn>(fn));
}

// scheme://host[:port] in lower case, without credentials: where a key would be sent.
std::string origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return text::ascii_lower(url);
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return text::ascii_lower(url.substr(0, scheme_end + 3)) + text::ascii_lower(authority);
}

// The key an update stores: the one it sends, else the one in force, but only while the key
// keeps going to the same place. Without one the update is refused with `missing` (400).
std::string key_to_store(const std::optional<std::string>& sent, const std::optional<std::string>& in_force,
                         const std::string& new_base_url, const std::string& old_base_url, const char* missing) {
  if (sent) return *sent;
  // Re-pointing a stored key at another server would hand it to whoever runs that server.
  if (!in_force || in_force->empty() || origin_of(new_base_url) != origin_of(old_base_url))
    throw http::HttpError(400, missing);
  return *in_force;
}

// A provider settings update: choose the key, write ".env.local", rebuild the settings over it,
// apply them to the running server, and show the new settings.
template <class Body, class Answer>
http::Response update_provider_settings(App& app, http::Request& rq, std::optional<std::string> Settings::*key_field,
                                        std::string Settings::*base_url_field, const char* missing,
                                        EnvEntries (*entries)(const Body&, const std::string&),
                                        Answer (*answer)(const Settings&)) {
  // The body is parsed and the checks closed before any setting changes, so a bad request leaves
  // the env file as it was.
  http::Checks chk(rq);
  auto body = chk.body<Body>();
  chk.done();
  // update_settings runs this lambda under its update lock, so the key in force is read from the
  // same settings the write replaces. A 400 from key_to_store is thrown before write_local_env is
  // called.
  const Settings next = update_settings(app, [&](const Settings& current) {
    return entries(body, key_to_store(body.api_key, current.*key_field, body.base_url, current.*base_url_field, missing));
  });
  return http::record_response(answer(next));
}

std::string config_path_of(const Settings& settings) { return (settings.project_root / LOCAL_ENV_FILE_NAME).string(); }

// An empty key counts as unset, the same as none.
bool has_key(const std::optional<std::string>& key) { return key && !key->empty(); }

}  // namespace

std::string script_text_with_rewrite_word_limit(const std::string& script_text, std::optional<std::int64_t> limit) {
  // Without a limit the script passes unchanged; with 300 it gains two line feeds and the
  // instruction naming 300.
  if (!limit) return script_text;
  return script_text + "\n\n改写要求：改写后的正文请控制在 " + std::to_string(*limit) + " 字以内。";
}

BailianSettingsResponse build_bailian_settings_response(const Settings& settings) {
  BailianSettingsResponse r;
  r.api_key_configured = has_key(settings.bailian_api_key);
  r.api_key_preview = mask_secret(settings.bailian_api_key);
  r.app_id = settings.bailian_app_id;
  r.base_url = settings.bailian_base_url;
  r.timeout_seconds = settings.bailian_timeout_seconds;
  r.config_path = config_path_of(settings);
  return r;
}

DeepSeekSettingsResponse build_deepseek_settings_response(const Settings& settings) {
  DeepSeekSettingsResponse r;
  r.api_key_configured = has_key(settings.deepseek_api_key);
  r.api_key_preview = mask_secret(settings.deepseek_api_key);
  r.base_url = settings.deepseek_base_url;
  r.model = settings.deepseek_model;
  r.timeout_seconds = settings.deepseek_timeout_seconds;
  r.config_path = config_path_of(settings);
  return r;
}

namespace routes {

http::Response rewrite_script(App& app, http::Request& rq) {
  http::Checks chk(rq);
  auto body = chk.body<RewriteRequest>();
  chk.done();
  auto rewriter = rewriter_of(app);
  return http::record_response(answering_provider_errors([&] {
    // The word-limit instruction is appended to the script before it reaches the rewriter, which
    // also receives the requested provider.
    return rewriter->rewrite_script(script_text_with_rewrite_word_limit(body.script_text, body.target_word_limit),
                                    body.provider);
  }));
}

http::Response generate_text(App& app, http::Request& rq) {
  http::Checks chk(rq);
  auto body = chk.body<GenerateTextRequest>();
  chk.done();
  auto rewriter = rewriter_of(app);
  GenerateTextResponse answer;
  answer.provider = body.provider;
  answer.text =
      answering_provider_errors([&] { return rewriter->generate_text(body.prompt, body.provider, body.purpose); });
  return http::record_response(answer);
}

http::Response get_bailian_settings(App& app, http::Request&) {
  // The settings record is taken once, so the answer is built from one snapshot even while an
  // update replaces it.
  return http::record_response(build_bailian_settings_response(*app.state.settings.get()));
}

http::Response update_bailian_settings(App& app, http::Request& rq) {
  // Bailian's key and base URL fields decide which key is kept; bailian_env_values turns the body
  // and that key into the entries written.
  return update_provider_settings<UpdateBailianSettingsRequest>(app, rq, &Settings::bailian_api_key,
                                                                &Settings::bailian_base_url, "Bailian API Key is required",
                                                                bailian_env_values, build_bailian_settings_response);
}

http::Response get_deepseek_settings(App& app, http::Request&) {
  return http::record_response(build_deepseek_settings_response(*app.state.settings.get()));
}

http::Response update_deepseek_settings(App& app, http::Request& rq) {
  // The same flow for DeepSeek, over its own key, base URL and env values.
  return update_provider_settings<UpdateDeepSeekSettingsRequest>(
      app, rq, &Settings::deepseek_api_key, &Settings::deepseek_base_url, "DeepSeek API Key is required",
      deepseek_env_values, build_deepseek_settings_response);
}

}  // namespace routes
}  // namespace tavirel_api

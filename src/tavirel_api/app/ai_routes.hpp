#pragma once
// Handlers of the AI text routes: rewrite a script, generate a text, and read and change the
// Bailian and DeepSeek provider settings.
#include <cstdint>
#include <optional>
#include <string>

#include "tavirel_api/app/app.hpp"
#include "tavirel_api/http/router.hpp"
#include "tavirel_api/models/provider_settings.hpp"

namespace tavirel_api {

// The script, then (with a limit) two line feeds and the instruction to keep within it.
std::string script_text_with_rewrite_word_limit(const std::string& script_text, std::optional<std::int64_t> limit);

// What the settings pages show: never a key, only whether one is set and its masked preview.
BailianSettingsResponse build_bailian_settings_response(const Settings& settings);
DeepSeekSettingsResponse build_deepseek_settings_response(const Settings& settings);

namespace routes {

http::Response rewrite_script(App& app, http::Request& rq);            // POST /api/rewrite/script
http::Response generate_text(App& app, http::Request& rq);             // POST /api/ai/generate-text
http::Response get_bailian_settings(App& app, http::Request& rq);      // GET /api/settings/bailian
http::Response update_bailian_settings(App& app, http::Request& rq);   // POST /api/settings/bailian
http::Response get_deepseek_settings(App& app, http::Request& rq);     // GET /api/settings/deepseek
http::Response update_deepseek_settings(App& app, http::Request& rq);  // POST /api/settings/deepseek

}  // namespace routes
}  // namespace tavirel_api

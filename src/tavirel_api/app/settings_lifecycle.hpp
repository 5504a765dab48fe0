#pragma once
// The settings record around the server's life: start-up migration, rebuilds after an update,
// and the flat configuration map.
#include <string>
#include <vector>

#include "tavirel_api/config/settings.hpp"

namespace tavirel_api {

// Rewrites engine choices an older configuration left as defaults; the same record when nothing
// was migrated, otherwise a rebuilt one.
Settings migrate_legacy_voice_engine_default(const Settings& settings);
// A fresh record for the same project root and platform, over the current ".env.local".
Settings reload_settings_for_current_project(const Settings& settings);
// The project's ".env.local" under the process environment (the process wins), then
// TAVIREL_PROJECT_ROOT and TAVIREL_PLATFORM of the settings. A ".env.local" that can't be read
// counts as empty.
EnvMap merged_runtime_env(const Settings& settings);
// The comma list of `urls_name`, then the legacy single server (with the default fallbacks when it
// names the first default), without duplicates.
std::vector<std::string> env_server_urls(const EnvMap& env, const std::string& urls_name,
                                         const std::string& legacy_url_name,
                                         const std::vector<std::string>& default_server_urls);

}  // namespace tavirel_api

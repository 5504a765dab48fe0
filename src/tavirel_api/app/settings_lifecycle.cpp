/*
 * Derives settings records and environment maps around the project's local env file. A record can
 * be rebuilt from the process environment plus the project root and platform. The migration first
 * rewrites legacy engine defaults in the local env file, then rebuilds the record so the new
 * values are read. merged_runtime_env and env_server_urls build flat maps and URL lists from the
 * same sources.
 */
#include "tavirel_api/app/settings_lifecycle.hpp"

#include "tavirel_api/config/env_file.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

// Unlike merged_runtime_env, this does not load the local env file itself: it uses the process
// environment and the two values from the settings.
EnvMap current_project_env(const Settings& settings) {
  EnvMap env = process_environment();
  env["TAVIREL_PROJECT_ROOT"] = settings.project_root.string();
  env["TAVIREL_PLATFORM"] = settings.platform;
  return env;
}

// One migration: when the in-force value and the file's entry both equal legacy, key is rewritten
// to replacement. marker is then written as "0", so the rule is skipped on every later start.
struct MigrationRule {
  std::string_view (*field)(const Settings&);  // the record's value, as text
  const char* legacy;
  const char* key;
  const char* replacement;
  const char* marker;
};

const MigrationRule MIGRATION_RULES[] = {
    {[](const Settings& s) { return rec::to_text(s.voice_engine); }, "index_tts2", "TAVIREL_VOICE_ENGINE",
     "index_tts1", "TAVIREL_VOICE_ENGINE_USER_SELECTED"},
    {[](const Settings& s) { return rec::to_text(s.asr_engine); }, "whisper", "TAVIREL_ASR_ENGINE", "funasr",
     "TAVIREL_ASR_ENGINE_USER_SELECTED"},
    {[](const Settings& s) { return rec::to_text(s.subtitle_alignment_mode); }, "whisper",
     "TAVIREL_SUBTITLE_ALIGNMENT_MODE", "funasr", "TAVIREL_SUBTITLE_ALIGNMENT_MODE_USER_SELECTED"},
};

}  // namespace

Settings reload_settings_for_current_project(const Settings& settings) {
  return Settings::from_env(current_project_env(settings));
}

Settings migrate_legacy_voice_engine_default(const Settings& settings) {
  const EnvMap file = load_local_env(settings.project_root);
  EnvEntries updates;
  for (const auto& rule : MIGRATION_RULES) {
    auto value = file.find(rule.key);
    // Example: voice engine index_tts2 both in force and in the file, with no marker, gives
    // TAVIREL_VOICE_ENGINE=index_tts1 plus the marker. A process-environment value that differs
    // from the file makes the in-force value differ from legacy, so nothing changes.
    if (rule.field(settings) != rule.legacy || value == file.end() || value->second != rule.legacy) continue;
    if (file.count(rule.marker)) continue;
    updates.emplace_back(rule.key, rule.replacement);
    updates.emplace_back(rule.marker, "0");
  }
  // With nothing to migrate, the input is returned untouched and the file is not written.
  if (updates.empty()) return settings;
  write_local_env(settings.project_root, updates);
  return reload_settings_for_current_project(settings);
}

EnvMap merged_runtime_env(const Settings& settings) {
  EnvMap env;
  try {
    env = load_local_env(settings.project_root);
  } catch (const std::exception&) {
  }
  // Process values overwrite file values key by key. The two settings values are then applied over
  // both.
  for (auto& [key, value] : process_environment()) env[key] = value;
  env["TAVIREL_PROJECT_ROOT"] = settings.project_root.string();
  env["TAVIREL_PLATFORM"] = settings.platform;
  return env;
}

std::vector<std::string> env_server_urls(const EnvMap& env, const std::string& urls_name,
                                         const std::string& legacy_url_name,
                                         const std::vector<std::string>& default_server_urls) {
  // An absent variable reads as an empty string, so it behaves exactly like one set to empty.
  const auto lookup = [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  // Unlike the settings' server lists, trailing slashes stay and there is no default list.
  std::vector<std::string> urls = split_comma_list(lookup(urls_name));
  const std::string legacy = text::trim(lookup(legacy_url_name));
  if (!legacy.empty()) {
    urls.push_back(legacy);
    std::string bare = legacy;
    while (!bare.empty() && bare.back() == '/') bare.pop_back();
    // Example: legacy "S/" trims to "S". With defaults {S, T}, the list gains "S/" and then "T".
    // "S/" and "S" differ as text, so without_repeats keeps both if "S" was also listed.
    if (!default_server_urls.empty() && bare == default_server_urls.front())
      urls.insert(urls.end(), default_server_urls.begin() + 1, default_server_urls.end());
  }
  return without_repeats(std::move(urls));
}

}  // namespace tavirel_api

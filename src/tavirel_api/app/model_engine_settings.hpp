#pragma once
// The engine and concurrency choices of the installation: read and update.
#include <string>
#include <utility>
#include <vector>

#include "tavirel_api/config/model_registry.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/models/provider_settings.hpp"

namespace tavirel_api {

using EngineModelMap = std::vector<std::pair<std::string, std::string>>;  // engine -> model key, in order

// The engine to show: the selected one when its model is installed and supported here, else the
// first such engine of the map, else `fallback`; unchanged when the registry knows none of them.
std::string available_engine_or_fallback(const std::string& selected_engine, const ModelRegistry& models,
                                         const EngineModelMap& engine_to_model_key, const std::string& fallback);

// `models` may be null: then the engines are shown as configured.
ModelEngineSettingsResponse build_model_engine_settings_response(const Settings& settings,
                                                                 const ModelRegistry* models);

}  // namespace tavirel_api

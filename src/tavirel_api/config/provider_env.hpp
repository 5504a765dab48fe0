#pragma once
// The `.env.local` entries each settings page's update writes.
#include <string>

#include "tavirel_api/config/env_file.hpp"
#include "tavirel_api/models/provider_settings.hpp"

namespace tavirel_api {

// `.env.local` entries an update writes, in the order handed to the writer.
// `api_key` is the key to store: the request's own, or the one already held when it gave none.
EnvEntries bailian_env_values(const UpdateBailianSettingsRequest& request, const std::string& api_key);
EnvEntries deepseek_env_values(const UpdateDeepSeekSettingsRequest& request, const std::string& api_key);
// All thirteen choices plus the two markers that the user picked the voice and ASR engines.
EnvEntries model_engine_env_values(const UpdateModelEngineSettingsRequest& request);

}  // namespace tavirel_api

#pragma once
// The workspace document (workspace.json) and the six section configs (configs/<section>.json)
// that every save splits it into.
#include <filesystem>
#include <string_view>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"

namespace tavirel_api::projects {

// The workspace of a new project: `_meta` then one empty object per section.
Json default_workspace(const DateTime& now);

// The config a new project starts with for one section.
Json default_config(std::string_view section, const DateTime& now);

// The config a save writes: the workspace member of that name when it is an object, else {}.
Json saved_config(std::string_view section, const Json& workspace, const DateTime& now);

// Rewrites all six section configs of the folder from the workspace.
void split_workspace_configs(const std::filesystem::path& project_dir, const Json& workspace, const DateTime& now);

// The workspace file named by the manifest, refused unless it stays inside the project folder.
std::filesystem::path workspace_file(const std::filesystem::path& project_dir, std::string_view workspace_path);

}  // namespace tavirel_api::projects

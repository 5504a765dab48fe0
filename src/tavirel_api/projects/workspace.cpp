/*
 * Builds the workspace document and the per-section config files, rewrites the configs from a
 * saved workspace, and resolves the workspace file inside a project folder. Each section in
 * CONFIG_NAMES gets one workspace member and one configs/<section>.json file.
 */
#include "tavirel_api/projects/workspace.hpp"

#include "tavirel_api/projects/errors.hpp"
#include "tavirel_api/projects/layout.hpp"
#include "tavirel_api/projects/project_json.hpp"

namespace tavirel_api::projects {

Json default_workspace(const DateTime& now) {
  const std::string at = now.to_iso();
  Json ws = Json::object();
  ws["_meta"] = Json{{"schema_version", 1}, {"created_at", at}, {"updated_at", at}};
  for (std::string_view section : CONFIG_NAMES) ws[std::string(section)] = Json::object();
  return ws;
}

Json default_config(std::string_view section, const DateTime& now) {
  const std::string at = now.to_iso();
  return Json{{"schema_version", 1},
              {"section", std::string(section)},
              {"created_at", at},
              {"updated_at", at},
              {"data", Json::object()}};
}

Json saved_config(std::string_view section, const Json& workspace, const DateTime& now) {
  Json data = Json::object();
  if (workspace.is_object()) {
    auto it = workspace.find(std::string(section));
    if (it != workspace.end() && it->is_object()) data = *it;
  }
  // A saved config carries only updated_at, so the created_at from default_config is not kept; a
  // section that is missing or not an object is saved with {} as its data.
  return Json{{"schema_version", 1}, {"section", std::string(section)}, {"updated_at", now.to_iso()}, {"data", data}};
}

void split_workspace_configs(const std::filesystem::path& project_dir, const Json& workspace, const DateTime& now) {
  for (std::string_view section : CONFIG_NAMES)
    write_json(project_dir / "configs" / (std::string(section) + ".json"), saved_config(section, workspace, now));
}

std::filesystem::path workspace_file(const std::filesystem::path& project_dir, std::string_view workspace_path) {
  const std::filesystem::path relative(workspace_path);
  // Refuses an empty path, a rooted path and any path with a ".." part anywhere: "../w.json" and
  // "a/../w.json" both fail, while "sub/w.json" passes.
  bool safe = !relative.empty() && relative.is_relative() && !relative.has_root_name() && !relative.has_root_directory();
  for (const auto& part : relative)
    if (part == "..") safe = false;
  if (!safe) throw ProjectFileError("project workspace path leaves the project folder: " + std::string(workspace_path));
  return project_dir / relative;
}

}  // namespace tavirel_api::projects

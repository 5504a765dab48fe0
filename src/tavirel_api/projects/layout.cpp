/*
 * Creates a project's folder tree from the layout's fixed name lists.
 */
#include "tavirel_api/projects/layout.hpp"

namespace tavirel_api::projects {

void create_directory_contract(const std::filesystem::path& project_dir) {
  namespace fs = std::filesystem;
  fs::create_directories(project_dir);
  // The four top sections come first. Then assets and outputs each get one sub-folder per listed
  // kind, and their parents are made along the way.
  for (const char* name : {"configs", "jobs", "logs", "records"}) fs::create_directories(project_dir / name);
  for (std::string_view name : ASSET_DIRS) fs::create_directories(project_dir / "assets" / name);
  for (std::string_view name : OUTPUT_DIRS) fs::create_directories(project_dir / "outputs" / name);
}

}  // namespace tavirel_api::projects

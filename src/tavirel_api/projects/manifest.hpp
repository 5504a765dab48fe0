#pragma once
// The project manifest, project.json: the project's name, dates and folder layout, and the
// project record built from it.
#include <filesystem>
#include <string>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/models/projects.hpp"

namespace tavirel_api::projects {

// The manifest of a new project; the two times become "+00:00" ISO texts.
Json build_manifest(const std::string& project_id, const std::string& name, const std::filesystem::path& project_dir,
                    const DateTime& created_at, const DateTime& updated_at);

// The record of a manifest read from `project_dir`. The record names that folder, never the
// manifest's own `project_dir` member: a stale or edited member must not send later writes
// elsewhere. Throws ProjectFileError when the manifest doesn't make a valid record.
ProjectRecord record_from_manifest(const Json& manifest, const std::filesystem::path& project_dir);

}  // namespace tavirel_api::projects

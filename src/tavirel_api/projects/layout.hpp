#pragma once
// The fixed layout of a project folder: section names, asset and output folders, and the
// folders every project has.
#include <array>
#include <filesystem>
#include <string_view>

namespace tavirel_api::projects {

// In this order: the order of folders made, files written and manifest members.
inline constexpr std::array<std::string_view, 6> CONFIG_NAMES{"script", "voice", "avatar", "final_video", "cover",
                                                              "publish"};
inline constexpr std::array<std::string_view, 3> ASSET_DIRS{"audio", "video", "image"};
inline constexpr std::array<std::string_view, 4> OUTPUT_DIRS{"voice", "video", "final", "cover"};

inline constexpr std::string_view MANIFEST_FILE = "project.json";

// Creates the project folder and its sub-folders (configs, jobs, logs, records, assets/<kind>,
// outputs/<kind>); what exists is left alone. Throws std::filesystem::filesystem_error.
void create_directory_contract(const std::filesystem::path& project_dir);

}  // namespace tavirel_api::projects

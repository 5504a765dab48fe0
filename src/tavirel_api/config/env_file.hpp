#pragma once
// The local settings file ".env.local" in the project root: lines of KEY=value.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tavirel_api/config/readers.hpp"

namespace tavirel_api {

inline constexpr const char* LOCAL_ENV_FILE_NAME = ".env.local";

// Every entry of the file (the last line of a repeated key wins); empty when the file is missing.
// Throws std::runtime_error when the file can't be read or isn't valid UTF-8.
EnvMap load_local_env(const std::filesystem::path& project_root);

// Keys and values in the caller's order.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// Rewrites the file in place: every entry line of each given key is replaced, the other keys
// are appended in order, every other line is kept. Refuses (ConfigError, nothing written) a value
// or key holding a line break. The file is replaced atomically with owner-only permissions, one
// rewrite at a time. Returns the path of the file.
std::filesystem::path write_local_env(const std::filesystem::path& project_root, const EnvEntries& values);

}  // namespace tavirel_api

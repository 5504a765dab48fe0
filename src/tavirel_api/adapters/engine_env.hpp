#pragma once
// What every program started in a model environment gets: the server's environment without its
// secrets, path lists in the host's notation, and the folder of the server's own package.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavirel_api {

using EngineEnv = std::map<std::string, std::string>;

// The separator of PATH-like lists on this host.
#ifdef _WIN32
inline constexpr char PATH_LIST_SEPARATOR = ';';
#else
inline constexpr char PATH_LIST_SEPARATOR = ':';
#endif

// Variables that hold provider API keys; model code has no use for them.
inline constexpr std::string_view ENGINE_ENV_DROPPED[] = {"DASHSCOPE_API_KEY", "DEEPSEEK_API_KEY",
                                                          "TAVIREL_BAILIAN_API_KEY", "TAVIREL_DEEPSEEK_API_KEY"};

// The folder of the server program, which holds the server's own package: first on the module
// search path of every runner.
const std::filesystem::path& api_src_dir();

// A copy of this process's environment as it is now, less the API keys (names upper-cased on
// Windows, where they are case-insensitive).
EngineEnv engine_base_environment();

// The parts joined with the host's separator; empty parts are the caller's to leave out.
std::string join_path_list(const std::vector<std::string>& parts);

// The value of `name` in `env` when it is set and not empty.
const std::string* non_empty(const EngineEnv& env, const std::string& name);

}  // namespace tavirel_api

#pragma once
// What the model engines share: their errors thrown by message, the installation checks, and
// what every program started in a model environment gets (the server's environment without its
// secrets, path lists in the host's notation, the folder of the server's own package).
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/models/model_manifest.hpp"

namespace tavirel_api {

struct Settings;

// One of an engine's own error classes, thrown with a message.
struct EngineError {
  void (*throw_error)(const std::string& message);
  [[noreturn]] void operator()(const std::string& message) const {
    throw_error(message);
    std::terminate();  // not reached: throw_error throws
  }
};
template <class E>
constexpr EngineError engine_error() {
  return EngineError{[](const std::string& message) { throw E(message); }};
}

// The status of `model_key`, or `unavailable` with "<name> manifest is missing ...".
ModelStatus require_model_status(const Settings& settings, std::string_view model_key, std::string_view name,
                                 const EngineError& unavailable);
// `unavailable` unless the platform is supported and every required file is there.
void require_model_installed(const ModelStatus& status, std::string_view name, const std::string& platform,
                             const EngineError& unavailable);

using EngineEnv = std::map<std::string, std::string>;

// The separator of PATH-like lists on this host.
#ifdef _WIN32
inline constexpr char PATH_LIST_SEPARATOR = ';';
#else
inline constexpr char PATH_LIST_SEPARATOR = ':';
#endif

// Variables that hold provider credentials; model code has no use for them.
inline constexpr std::string_view ENGINE_ENV_DROPPED[] = {"DASHSCOPE_API_KEY",       "DEEPSEEK_API_KEY",
                                                          "TAVIREL_BAILIAN_API_KEY", "TAVIREL_DEEPSEEK_API_KEY",
                                                          "TAVIREL_AI_ACCESS_TOKEN"};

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

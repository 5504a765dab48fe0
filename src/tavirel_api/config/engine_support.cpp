/*
 * Turns model registry results into an engine's own errors and builds what engine processes start
 * with. require_model_status and require_model_installed report every failure through an
 * EngineError, which never returns, so code after a failed check does not run. The remaining
 * helpers copy the server's environment without the listed credential variables, join path lists
 * with the host's separator, and locate the server program's folder once per process.
 */
#include "tavirel_api/config/engine_support.hpp"

#include <algorithm>
#include <system_error>

#include "tavirel_api/config/model_registry.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {

ModelStatus require_model_status(const Settings& settings, std::string_view model_key, std::string_view name,
                                 const EngineError& unavailable) {
  std::optional<ModelStatus> status;
  try {
    // A registry is built from the settings on each call, so manifests are read as they are now,
    // not as they were at start-up.
    status = ModelRegistry(settings).get_model_status(model_key);
  } catch (const ModelManifestError& e) {
    // Only this engine's own manifest is at fault: it can't run until the file is mended.
    unavailable(std::string(name) + " model is not installed: " + e.what());
  }
  // The text names the usual folder whatever the configured models folder is.
  if (!status) unavailable(std::string(name) + " manifest is missing from runtime/models/manifests");
  // Reaching here means status is set, because each failure path above goes through unavailable,
  // which always throws.
  return std::move(*status);
}

void require_model_installed(const ModelStatus& status, std::string_view name, const std::string& platform,
                             const EngineError& unavailable) {
  if (!status.platform_supported) unavailable(std::string(name) + " is not supported on platform " + platform);
  if (status.installed) return;
  std::string missing;
  // Files are joined with ", ", so {"a.bin", "b.json"} reads "missing a.bin, b.json"; an empty
  // list reads "unknown files".
  for (const std::string& file : status.missing_files) missing += (missing.empty() ? "" : ", ") + file;
  unavailable(std::string(name) + " model is not installed: missing " + (missing.empty() ? "unknown files" : missing));
}

const fs::path& api_src_dir() {
  static const fs::path dir = [] {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // The link is computed once and reused; where /proc/self/exe cannot be read, the working
    // directory at first call is used instead.
    return ec ? fs::current_path() : self.parent_path();
  }();
  return dir;
}

EngineEnv engine_base_environment() {
  EngineEnv env;
  for (auto& [name, value] : process_environment()) {
#ifdef _WIN32
    std::string key = text::upper(name);
#else
    const std::string& key = name;
#endif
    // Names are matched exactly against the dropped list; on Windows the key is upper-cased first,
    // so a lower-case spelling is dropped too.
    const bool dropped = std::any_of(std::begin(ENGINE_ENV_DROPPED), std::end(ENGINE_ENV_DROPPED),
                                     [&](std::string_view secret) { return key == secret; });
    if (!dropped) env[key] = value;
  }
  return env;
}

std::string join_path_list(const std::vector<std::string>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A separator goes only between parts, so {"a", "b"} gives "a:b" on POSIX and "a;b" on
    // Windows, and {} gives "".
    if (i) joined.push_back(PATH_LIST_SEPARATOR);
    joined += parts[i];
  }
  return joined;
}

const std::string* non_empty(const EngineEnv& env, const std::string& name) {
  const auto it = env.find(name);
  // The pointer refers into env and stays valid only while that entry is neither erased nor
  // reassigned.
  return it == env.end() || it->second.empty() ? nullptr : &it->second;
}

}  // namespace tavirel_api

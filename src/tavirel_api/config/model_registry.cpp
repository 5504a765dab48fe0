/*
 * Reports which models are installed by reading every manifest file in the manifests folder on
 * each call; nothing is cached between calls. load_manifest turns one file into a ModelManifest,
 * or into a ModelManifestError naming the file. status_for_manifest checks that manifest's
 * required files under its model folder, and its platform list against the settings. list_models
 * stops at any broken manifest. get_model_status tolerates broken manifests of other models and
 * logs each once per change of its file.
 */
#include "tavirel_api/config/model_registry.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// Absolute, with symbolic links followed as far as the path exists; the plain absolute path
// when the file system refuses to say more.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p), ec);
  if (ec) return fs::absolute(p).lexically_normal();
  std::string s = out.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool exists_resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  // Any resolution error counts as absent rather than being thrown.
  if (ec) return false;
  return fs::exists(r, ec);
}

// Entries named "*.json" directly inside `dir`, folders and dot-files included, sorted by name.
std::vector<fs::path> manifest_paths(const fs::path& dir) {
  std::vector<fs::path> paths;
  // The iterator throws filesystem_error when the folder can't be read; callers turn it into
  // ModelManifestError.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (text::ends_with(entry.path().filename().string(), ".json")) paths.push_back(entry.path());
  }
  // Comparing whole paths within one folder gives file-name byte order, so "B.json" sorts before
  // "a.json".
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return paths;
}

// Whether a manifest that fails its checks still names `model_key`.
bool manifest_names_key(const fs::path& path, std::string_view model_key) {
  try {
    // Any read or parse failure answers false, so a broken manifest's error is rethrown only when
    // the file plainly claims the key.
    const std::optional<Json> document = try_parse_json(read_file(path));
    if (!document || !document->is_object()) return false;
    const auto key = document->find("model_key");
    return key != document->end() && key->is_string() && key->get_ref<const std::string&>() == model_key;
  } catch (const std::exception&) {
    return false;
  }
}

// Logs a broken manifest when it is first seen and again only after its file changed.
void log_broken_manifest_once(const fs::path& path, const std::string& problem) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<std::int64_t, std::uintmax_t>> logged;  // path -> (mtime, size)
  std::error_code ec;
  // With an error code, an unreadable file gives the minimal time and the largest size value, so a
  // file that can't be examined still logs only once until that changes.
  const auto time = fs::last_write_time(path, ec).time_since_epoch().count();
  const auto size = fs::file_size(path, ec);
  std::lock_guard lock(mutex);
  // The map gains one entry per distinct path and never drops any.
  auto& seen = logged[path.string()];
  if (seen == std::pair<std::int64_t, std::uintmax_t>{time, size}) return;
  seen = {time, size};
  log_warning(problem + " (its model is unavailable)");
}

}  // namespace

std::vector<ModelStatus> ModelRegistry::list_models() const {
  const fs::path dir = manifests_dir();
  std::error_code ec;
  // A failed check counts the same as a missing folder.
  if (!fs::is_directory(dir, ec)) return {};
  std::vector<ModelStatus> statuses;
  std::vector<fs::path> paths;
  try {
    paths = manifest_paths(dir);
  } catch (const fs::filesystem_error& e) {
    throw ModelManifestError(std::string("cannot list model manifests: ") + e.what());
  }
  // A ModelManifestError from any file propagates and ends the listing with no partial result.
  for (const fs::path& path : paths) statuses.push_back(status_for_manifest(load_manifest(path)));
  std::stable_sort(statuses.begin(), statuses.end(),
                   [](const ModelStatus& a, const ModelStatus& b) { return a.model_key < b.model_key; });
  return statuses;
}

std::optional<ModelStatus> ModelRegistry::get_model_status(std::string_view model_key) const {
  const fs::path dir = manifests_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  std::vector<fs::path> paths;
  try {
    paths = manifest_paths(dir);
  } catch (const fs::filesystem_error& e) {
    throw ModelManifestError(std::string("cannot list model manifests: ") + e.what());
  }
  for (const fs::path& path : paths) {
    try {
      const ModelManifest manifest = load_manifest(path);
      // The scan returns at the first match, so manifests after it are neither read nor logged.
      if (manifest.model_key == model_key) return status_for_manifest(manifest);
    } catch (const ModelManifestError& e) {
      // A bare rethrow keeps the original ModelManifestError and its message.
      if (manifest_names_key(path, model_key)) throw;
      log_broken_manifest_once(path, e.what());
    }
  }
  return std::nullopt;
}

ModelManifest ModelRegistry::load_manifest(const fs::path& path) const {
  try {
    const std::string data = read_file(path);
    if (!text::is_valid_utf8(data)) throw std::runtime_error("not valid UTF-8");
    return rec::parse_stored<ModelManifest>(parse_json(data));
  } catch (const std::exception& e) {
    // Read errors, bad UTF-8 and JSON or field errors all arrive here and get the file's path in
    // front.
    throw ModelManifestError("invalid model manifest " + path.string() + ": " + e.what());
  }
}

ModelStatus ModelRegistry::status_for_manifest(const ModelManifest& manifest) const {
  fs::path model_dir;
  // The engines' own settings name their model folders; the manifest's install folder is for the rest.
  if (manifest.model_key == "cosyvoice3") model_dir = settings_.cosyvoice3_model_dir;
  else if (manifest.model_key == "index_tts2") model_dir = settings_.index_tts2_model_dir;
  else if (manifest.model_key == "index_tts1") model_dir = settings_.index_tts1_model_dir;
  else if (manifest.model_key == "whisper_asr") model_dir = settings_.whisper_asr_model_dir;
  else model_dir = install_dir_for_manifest(manifest);

  ModelStatus status;
  status.model_key = manifest.model_key;
  status.model_id = manifest.model_id;
  status.model_type = manifest.model_type;
  status.runner = manifest.runner;
  status.recommended_device = manifest.recommended_device;
  status.model_dir = model_dir.string();
  // Missing files keep the manifest's order, and each is checked under the chosen folder with
  // links followed.
  for (const std::string& file : manifest.required_files)
    if (!exists_resolved(model_dir / file)) status.missing_files.push_back(file);
  // Only the manifest side is lower-cased, so "Linux" matches a settings platform of "linux". An
  // empty platform list makes the model unsupported and so not installed.
  status.platform_supported =
      std::any_of(manifest.supported_platforms.begin(), manifest.supported_platforms.end(),
                  [&](const std::string& p) { return text::lower(p) == settings_.platform; });
  status.installed = status.platform_supported && status.missing_files.empty();
  return status;
}

fs::path ModelRegistry::install_dir_for_manifest(const ModelManifest& manifest) const {
  // The models root is used unless the manifest names the tools or repos root.
  const fs::path* root = &settings_.models_dir;
  if (manifest.install_root == ModelInstallRoot::tools) root = &settings_.tools_dir;
  else if (manifest.install_root == ModelInstallRoot::repos) root = &settings_.repos_dir;
  // An absolute install_dir replaces the root entirely, as operator/ does for absolute paths.
  return resolved(*root / manifest.install_dir);
}

}  // namespace tavirel_api

#pragma once
// Which models are installed on this host, read from the manifest files at every call.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/models/model_manifest.hpp"

namespace tavirel_api {

// A manifest that can't be read, isn't JSON or fails its checks. Never skipped: it ends the whole
// listing (an internal error for the API).
class ModelManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ModelRegistry {
 public:
  explicit ModelRegistry(Settings settings) : settings_(std::move(settings)) {}

  const Settings& settings() const { return settings_; }
  std::filesystem::path manifests_dir() const { return settings_.models_dir / "manifests"; }

  // One status per "*.json" manifest, ordered by model_key (equal keys keep file-name order);
  // empty when the manifests folder doesn't exist. Throws ModelManifestError.
  std::vector<ModelStatus> list_models() const;
  // The status of the first manifest (in file-name order) that names this key, or null. Another
  // model's broken manifest is skipped (and logged once per change of its file); ModelManifestError
  // when the first manifest naming this key is itself broken.
  std::optional<ModelStatus> get_model_status(std::string_view model_key) const;

  ModelManifest load_manifest(const std::filesystem::path& path) const;
  ModelStatus status_for_manifest(const ModelManifest& manifest) const;
  std::filesystem::path install_dir_for_manifest(const ModelManifest& manifest) const;

 private:
  Settings settings_;
};

}  // namespace tavirel_api

#pragma once
// Installable models: the manifest file of one model and the status derived from it for this host.
#include <string>
#include <vector>

#include "tavirel_api/core/record.hpp"

namespace tavirel_api {

// The settings folder a manifest's install_dir is relative to.
enum class ModelInstallRoot { models, tools, repos };
TAVIREL_LITERAL_TEXTS(ModelInstallRoot, "models", "tools", "repos")

struct ModelManifest {
  std::string model_key;
  std::string model_id;
  std::string model_type;
  ModelInstallRoot install_root = ModelInstallRoot::models;
  std::string install_dir;
  std::vector<std::string> supported_platforms;
  std::vector<std::string> required_files;
  std::string runner;
  std::string recommended_device;
  static const rec::Schema<ModelManifest>& schema();
};

struct ModelStatus {
  std::string model_key;
  std::string model_id;
  std::string model_type;
  std::string runner;
  std::string recommended_device;
  std::string model_dir;
  bool platform_supported = false;
  bool installed = false;
  std::vector<std::string> missing_files;
  static const rec::Schema<ModelStatus>& schema();
  bool operator==(const ModelStatus&) const = default;
};

}  // namespace tavirel_api

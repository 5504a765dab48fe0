/*
 * Registers the JSON schemas of a model's manifest and of the status reported for it. Each schema
 * is built once, in a function-local static on the first call.
 */
#include "tavirel_api/models/model_manifest.hpp"

namespace tavirel_api {

const rec::Schema<ModelManifest>& ModelManifest::schema() {
  using R = ModelManifest;
  static const auto s = rec::Schema<R>("ModelManifest", [](auto& s) {
    s.field("model_key", &R::model_key).required();
    s.field("model_id", &R::model_id).required();
    s.field("model_type", &R::model_type).required();
    // install_root is the only manifest field not marked required; the struct defaults it to
    // ModelInstallRoot::models.
    s.field("install_root", &R::install_root);
    s.field("install_dir", &R::install_dir).required();
    s.field("supported_platforms", &R::supported_platforms).required();
    s.field("required_files", &R::required_files).required();
    s.field("runner", &R::runner).required();
    s.field("recommended_device", &R::recommended_device).required();
  });
  return s;
}

const rec::Schema<ModelStatus>& ModelStatus::schema() {
  using R = ModelStatus;
  static const auto s = rec::Schema<R>("ModelStatus", [](auto& s) {
    s.field("model_key", &R::model_key).required();
    s.field("model_id", &R::model_id).required();
    s.field("model_type", &R::model_type).required();
    s.field("runner", &R::runner).required();
    s.field("recommended_device", &R::recommended_device).required();
    s.field("model_dir", &R::model_dir).required();
    s.field("platform_supported", &R::platform_supported).required();
    s.field("installed", &R::installed).required();
    // Every ModelStatus field is marked required, missing_files included, unlike the manifest's
    // install_root.
    s.field("missing_files", &R::missing_files).required();
  });
  return s;
}

}  // namespace tavirel_api

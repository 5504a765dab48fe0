#include "tavirel_api/app/app.hpp"

#include "tavirel_api/app/settings_lifecycle.hpp"
#include "tavirel_api/asr.hpp"
#include "tavirel_api/audio_extraction.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/library.hpp"
#include "tavirel_api/model_registry.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

App::App() : cors(http::DESKTOP_ORIGIN_PATTERN) {}

// The services are built in a fixed order: each uses only what was built before it.
std::unique_ptr<App> create_app(std::optional<Settings> given) {
  auto app = std::make_unique<App>();
  auto& state = app->state;

  Settings settings = given ? std::move(*given) : Settings::from_env();
  // Nothing may change before this server owns its data directory.
  app->data_dir_lock = std::make_unique<DataDirLock>(settings.data_dir);
  // Engine choices an older configuration left as defaults.
  settings = migrate_legacy_voice_engine_default(settings);
  settings.ensure_dirs();
  state.settings.set(std::make_shared<const Settings>(settings));

  // The store is created and migrated before anything is built on it.
  auto store = std::make_shared<Store>(settings.database_path);
  store->init();
  state.store.set(store);

  state.projects.set(std::make_shared<ProjectService>(state.settings.get()));

  state.models.set(std::make_shared<ModelRegistry>(settings));

  // Assets import the built-in background music; voice references are transcribed by the
  // configured recogniser.
  AssetServiceParts asset_parts;
  asset_parts.voice_reference_transcriber = build_voice_reference_asr_transcriber(state.settings.get());
  auto assets = std::make_shared<AssetService>(state.settings.get(), store, std::move(asset_parts));
  assets->sync_builtin_background_music_assets();
  state.assets.set(assets);
  state.library.set(std::make_shared<LibraryService>(store, assets));

  state.audio_extractor.set(std::make_shared<AudioExtractionService>(state.settings.get(), assets));
  state.asr_transcriber.set(std::make_shared<AsrTranscriptionService>(assets, state.settings.get()));

  register_routes(*app);
  return app;
}

void apply_runtime_settings(App& app, const Settings& settings) {
  auto& state = app.state;
  auto record = std::make_shared<const Settings>(settings);
  state.settings.set(record);
  state.projects.get()->set_settings(record);
  state.models.set(std::make_shared<ModelRegistry>(settings));
  state.assets.get()->set_settings(record);
  state.assets.get()->set_voice_reference_transcriber(build_voice_reference_asr_transcriber(record));
  // Extraction keeps its instance; transcription is rebuilt around the new engines.
  state.audio_extractor.get()->set_settings(record);
  state.asr_transcriber.set(std::make_shared<AsrTranscriptionService>(state.assets.get(), record));
}

}  // namespace tavirel_api

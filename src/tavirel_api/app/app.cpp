#include "tavirel_api/app/app.hpp"

#include <limits>

#include "tavirel_api/ai_text/rewrite.hpp"
#include "tavirel_api/app/duix_runtime_routes.hpp"
#include "tavirel_api/app/host_routes.hpp"
#include "tavirel_api/app/settings_lifecycle.hpp"
#include "tavirel_api/app/workflow_routes.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/assets/library.hpp"
#include "tavirel_api/avatar/duix.hpp"
#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/browser/browser_workers.hpp"
#include "tavirel_api/browser/platform_accounts.hpp"
#include "tavirel_api/browser/publish.hpp"
#include "tavirel_api/config/model_registry.hpp"
#include "tavirel_api/copy_extract/browser_task_script.hpp"
#include "tavirel_api/copy_extract/media_fetchers.hpp"
#include "tavirel_api/copy_extract/script_service.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/http_client.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/jobs/job_service.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/speech/asr.hpp"
#include "tavirel_api/speech/audio_extraction.hpp"
#include "tavirel_api/store/store.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"
#include "tavirel_api/voice/voice_worker.hpp"
#include "tavirel_api/workflows/workflow_scheduler.hpp"
#include "tavirel_api/workflows/workflows.hpp"

namespace tavirel_api {

App::App() : cors(http::DESKTOP_ORIGIN_PATTERN) { job_threads->start(JOB_THREADS); }

App::~App() {
  stop_workflow_scheduler(*this, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  background_tasks->cancel();
  job_threads->stop();
  background_tasks->join();
  if (voice_workers) voice_workers->stop_all();
}

bool App::stop_work(std::chrono::steady_clock::time_point deadline) {
  auto jobs = state.jobs.get();
  if (auto scheduler = state.workflow_scheduler.get()) scheduler->shutdown();
  if (jobs) jobs->interrupt_runs();
  background_tasks->cancel();
  ChildProcess::stop_all();
  cancel_http_transfers();
  if (voice_workers) voice_workers->stop_all();
  const bool idle = job_threads->wait_idle(deadline);
  if (jobs) jobs->mark_interrupted_jobs_failed(JOBS_INTERRUPTED_MESSAGE, /*held=*/!idle);
  return idle;
}

namespace {

// A server killed mid-write leaves temporary files and staged uploads that nothing owns.
void remove_interrupted_writes(const Settings& settings) {
  const std::size_t removed = remove_atomic_write_temporaries(settings.data_dir) + remove_staged_uploads(settings);
  if (removed > 0) log_info("removed " + std::to_string(removed) + " unfinished files of an earlier run");
}

}  // namespace

namespace {

// Copy and script extraction, in their order: share texts, the script cache, the two media
// downloaders over the one asset service, and the two script extractions sharing that cache.
void build_copy_extraction(App& app) {
  auto& state = app.state;
  const auto settings = state.settings.get();
  state.copy_extractor.set(std::make_shared<CopyExtractService>());
  state.copy_script_cache.set(
      std::make_shared<CopyScriptExtractionCache>(settings->data_dir / "cache" / "copy-script-extract"));
  state.media_downloader.set(std::make_shared<MediaDownloader>(state.assets.get()));
  state.browser_stream_media_downloader.set(std::make_shared<MediaDownloader>(
      state.assets.get(), FfmpegRemoteMediaFetcher(settings->ffmpeg_exe, settings->outputs_dir / "browser_media", {},
                                                   static_cast<int>(std::min<std::int64_t>(settings->media_download_timeout_seconds,
                                                                            std::numeric_limits<int>::max())))));
  const auto downloader = script_media_downloader(state.media_downloader.get());
  const auto extractor = script_audio_extractor(state.audio_extractor.get());
  const auto transcriber = script_transcriber(state.asr_transcriber.get());
  const std::string engine(rec::to_text(settings->asr_engine));
  state.copy_script_extractor.set(std::make_shared<CopyScriptExtractionService>(CopyScriptExtractionParts{
      .copy_extractor = state.copy_extractor.get(),
      .media_downloader = downloader,
      .audio_extractor = extractor,
      .asr_transcriber = transcriber,
      .script_cache = state.copy_script_cache.get(),
      .asr_engine = engine}));
  state.browser_task_script_extractor.set(
      std::make_shared<BrowserTaskScriptExtractionService>(BrowserTaskScriptExtractionParts{
          .browser_tasks = state.browser_tasks.get(),
          .media_downloader = downloader,
          .stream_media_downloader = script_media_downloader(state.browser_stream_media_downloader.get()),
          .audio_extractor = extractor,
          .asr_transcriber = transcriber,
          .script_cache = state.copy_script_cache.get(),
          .asr_engine = engine}));
}

}  // namespace

// The services are built in a fixed order: each uses only what was built before it.
std::unique_ptr<App> create_app(std::optional<Settings> given, AppParts parts) {
  auto app = std::make_unique<App>();
  auto& state = app->state;

  Settings settings = given ? std::move(*given) : Settings::from_env();
  // Nothing may change before this server owns its data directory.
  app->data_dir_lock = std::make_unique<DataDirLock>(settings.data_dir);
  // Engine choices an older configuration left as defaults.
  settings = migrate_legacy_voice_engine_default(settings);
  settings.ensure_dirs();
  remove_interrupted_writes(settings);
  state.settings.set(std::make_shared<const Settings>(settings));
  state.update_service.set(make_update_service(state.settings.get()));
  // May run the bundled Visual C++ installer before anything else is built.
  ensure_windows_runtime_prerequisites(*app, settings);

  // The store is created and migrated before anything is built on it.
  auto store = std::make_shared<Store>(settings.database_path);
  store->init();
  state.store.set(store);
  state.browser_tasks.set(std::make_shared<BrowserTaskService>(store, settings.release_privacy));
  state.platform_accounts.set(
      std::make_shared<PlatformAccountService>(state.settings.get(), store, state.browser_tasks.get()));
  state.browser_workers.set(std::make_shared<BrowserWorkerRegistry>());

  // Providers are checked per call, so a missing key never stops the server.
  state.rewriter.set(std::make_shared<RewriteService>(state.settings.get()));

  state.projects.set(std::make_shared<ProjectService>(state.settings.get()));
  state.duix_runtime.set(std::make_shared<DuixRuntimeManager>(state.settings.get()));
  state.duix_runtime_provisioner.set(make_duix_runtime_provisioner(state.settings.get(), state.duix_runtime.get()));
  // The render client asks its ready provider to bring the engine up before each render.
  auto duix_ready_provider = select_duix_runtime_ready_provider(settings, state.duix_runtime.get(),
                                                                state.duix_runtime_provisioner.get());

  // No job of a previous process can still be running: its pipeline ended with that process.
  app->voice_workers = std::make_shared<VoiceWorkerPool>();
  JobServiceParts job_parts;
  job_parts.project_service = state.projects.get();
  job_parts.runner.rewriter = state.rewriter.get();
  job_parts.runner.voice_workers = app->voice_workers;
  job_parts.runner.avatar_adapter = std::make_shared<DuixAvatarAdapter>(
      state.settings.get(), DuixAvatarAdapterOptions{.runtime_manager = std::move(duix_ready_provider)});
  auto jobs = std::make_shared<JobService>(state.settings.get(), store, std::move(job_parts));
  jobs->mark_interrupted_jobs_failed(JOBS_INTERRUPTED_MESSAGE);
  state.jobs.set(jobs);
  state.publish.set(std::make_shared<PublishService>(store, jobs, state.browser_tasks.get()));

  // Runs a previous process left running can't go on: their threads ended with it.
  state.workflows.set(std::make_shared<WorkflowRunService>(store, state.projects.get()));
  state.workflows.get()->mark_interrupted_runs_failed(WORKFLOWS_INTERRUPTED_MESSAGE);
  configure_workflow_runtime(*app);

  state.models.set(std::make_shared<ModelRegistry>(settings));
  state.system_fonts.set(make_system_font_service(settings));
  state.system_telemetry.set(make_gpu_telemetry_service(state.settings.get()));

  // Assets import the built-in background music; voice references are transcribed by the
  // configured recogniser.
  if (!parts.assets.background_task_runner) parts.assets.background_task_runner = app->background_tasks;
  if (!parts.assets.voice_reference_transcriber)
    parts.assets.voice_reference_transcriber = build_voice_reference_asr_transcriber(state.settings.get());
  auto assets = std::make_shared<AssetService>(state.settings.get(), store, std::move(parts.assets));
  assets->sync_builtin_background_music_assets();
  state.assets.set(assets);
  state.library.set(std::make_shared<LibraryService>(store, assets));

  state.audio_extractor.set(std::make_shared<AudioExtractionService>(state.settings.get(), assets));
  state.asr_transcriber.set(std::make_shared<AsrTranscriptionService>(assets, state.settings.get()));
  build_copy_extraction(*app);

  // A template that fails its validation stops the start; later look-ups then cost nothing.
  subtitle_templates::load_subtitle_templates();
  register_routes(*app);
  // The start-up handler: the server serves as soon as this returns.
  auto_start_managed_duix_runtime(*app);
  return app;
}

Settings update_settings(App& app, const std::function<EnvEntries(const Settings& current)>& entries) {
  std::lock_guard update(app.settings_update_mutex);
  auto current = app.state.settings.get();
  try {
    write_local_env(current->project_root, entries(*current));
  } catch (const ConfigError& e) {
    // A line break in a value; the message names the key, never the value.
    throw http::HttpError(400, e.what());
  }
  Settings next = reload_settings_for_current_project(*current);
  next.ensure_dirs();
  apply_runtime_settings(app, next);
  return next;
}

void apply_runtime_settings(App& app, const Settings& settings) {
  auto& state = app.state;
  auto record = std::make_shared<const Settings>(settings);
  state.settings.set(record);
  ensure_windows_runtime_prerequisites(app, settings);
  state.rewriter.set(std::make_shared<RewriteService>(record));
  state.platform_accounts.get()->set_settings(record);
  state.publish.get()->set_jobs(state.jobs.get());
  state.publish.get()->set_browser_tasks(state.browser_tasks.get());
  state.browser_tasks.get()->set_release_privacy(record->release_privacy);
  state.projects.get()->set_settings(record);
  if (auto jobs = state.jobs.get()) {
    jobs->set_settings(record);
    jobs->set_project_service(state.projects.get());
    jobs->set_rewriter(state.rewriter.get());
  }
  auto duix_runtime = std::make_shared<DuixRuntimeManager>(record);
  state.duix_runtime.set(duix_runtime);
  // The previous provisioner is dropped; its timers and threads keep it until they end.
  auto duix_provisioner = make_duix_runtime_provisioner(record, duix_runtime);
  state.duix_runtime_provisioner.set(duix_provisioner);
  // The live render client keeps its object; only its settings and provider change.
  auto duix_ready_provider = select_duix_runtime_ready_provider(settings, duix_runtime, duix_provisioner);
  if (auto jobs = state.jobs.get()) {
    auto adapter = jobs->avatar_adapter();
    if (!adapter)
      jobs->set_avatar_adapter(std::make_shared<DuixAvatarAdapter>(
          record, DuixAvatarAdapterOptions{.runtime_manager = std::move(duix_ready_provider)}));
    else if (auto duix = std::dynamic_pointer_cast<DuixAvatarAdapter>(adapter)) {
      duix->set_settings(record);
      duix->set_runtime_manager(std::move(duix_ready_provider));
    }
  }
  state.models.set(std::make_shared<ModelRegistry>(settings));
  state.system_fonts.set(make_system_font_service(settings));
  state.system_telemetry.set(make_gpu_telemetry_service(record));
  state.assets.get()->set_settings(record);
  state.assets.get()->set_voice_reference_transcriber(build_voice_reference_asr_transcriber(record));
  // Extraction keeps its instance; transcription is rebuilt around the new engines.
  state.audio_extractor.get()->set_settings(record);
  state.asr_transcriber.set(std::make_shared<AsrTranscriptionService>(state.assets.get(), record));
  if (auto workflows = state.workflows.get()) {
    workflows->set_projects(state.projects.get());
    configure_workflow_runtime(app);
  }
  // Both script extractions move to the new recogniser and engine, each pair in one step.
  const auto transcriber = script_transcriber(state.asr_transcriber.get());
  const std::string engine(rec::to_text(record->asr_engine));
  if (auto copy_scripts = state.copy_script_extractor.get()) copy_scripts->set_asr(transcriber, engine);
  if (auto task_scripts = state.browser_task_script_extractor.get()) task_scripts->set_asr(transcriber, engine);
}

}  // namespace tavirel_api

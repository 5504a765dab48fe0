#pragma once
// The application state: one slot per service, each swapped atomically when settings change.
// A handler takes its snapshot (a shared_ptr) at the start of a request and keeps it to the end.
#include <memory>
#include <vector>

#include "tavirel_api/core/slot.hpp"

namespace tavirel_api {

struct Settings;
class Store;
class ModelRegistry;
class ProjectService;
class AssetService;
class LibraryService;
class TextGenerator;
class JobService;
class AudioExtractionService;
class AsrTranscriptionService;
class DuixRuntimeManager;
class DuixRuntimeProvisioner;
class WorkflowRunService;
class WorkflowResourceGovernor;
class WorkflowAutoRunner;
class WorkflowScheduler;
class BrowserTaskService;
class BrowserWorkerRegistry;
class PlatformAccountService;
class PublishService;
class CopyExtractService;
class CopyScriptExtractionCache;
class MediaDownloader;
class CopyScriptExtractionService;
class BrowserTaskScriptExtractionService;
class LocalUpdateService;
class SystemFontService;
class GpuTelemetryService;
struct WindowsPrerequisiteResult;

struct AppState {
  Slot<const Settings> settings;
  Slot<LocalUpdateService> update_service;  // built once at start-up, never replaced
  // The outcome of the Visual C++ runtime check; empty until a check has run (Windows only).
  Slot<const std::vector<WindowsPrerequisiteResult>> windows_prerequisites;
  Slot<SystemFontService> system_fonts;
  Slot<GpuTelemetryService> system_telemetry;
  Slot<Store> store;
  Slot<ProjectService> projects;
  Slot<ModelRegistry> models;
  Slot<AssetService> assets;
  Slot<LibraryService> library;
  Slot<TextGenerator> rewriter;  // the rewrite service
  Slot<JobService> jobs;
Slot<AudioExtractionService> audio_extractor;
  Slot<AsrTranscriptionService> asr_transcriber;
  Slot<DuixRuntimeManager> duix_runtime;  // the runtime status; rebuilt by a settings change
  // Installs, starts and stops the managed runtime; rebuilt with the manager.
  Slot<DuixRuntimeProvisioner> duix_runtime_provisioner;
  Slot<WorkflowRunService> workflows;
  // The workflow runtime, rebuilt by a settings change; runs of the previous one finish with it.
  Slot<WorkflowResourceGovernor> workflow_resource_governor;
  Slot<WorkflowAutoRunner> workflow_runner;
  Slot<WorkflowScheduler> workflow_scheduler;  // its polling starts with the first immediate run
  Slot<BrowserTaskService> browser_tasks;  // release privacy re-set by a settings change
  Slot<BrowserWorkerRegistry> browser_workers;
  Slot<PlatformAccountService> platform_accounts;  // settings re-pointed by a settings change
  Slot<PublishService> publish;  // jobs and browser tasks re-pointed by a settings change
  Slot<CopyExtractService> copy_extractor;
  Slot<CopyScriptExtractionCache> copy_script_cache;  // shared by both script extractions
  Slot<MediaDownloader> media_downloader;               // plain HTTP
  Slot<MediaDownloader> browser_stream_media_downloader;  // FFmpeg stream copies
  // Both keep their instance; a settings change swaps their transcriber and engine.
  Slot<CopyScriptExtractionService> copy_script_extractor;
  Slot<BrowserTaskScriptExtractionService> browser_task_script_extractor;
};

}  // namespace tavirel_api

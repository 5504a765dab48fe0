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
};

}  // namespace tavirel_api

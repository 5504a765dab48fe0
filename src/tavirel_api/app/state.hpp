#pragma once
// The application state: one slot per service, each swapped atomically when settings change.
// A handler takes its snapshot (a shared_ptr) at the start of a request and keeps it to the end.
#include <atomic>
#include <memory>

namespace tavirel_api {

struct Settings;
class Store;
class ModelRegistry;
class ProjectService;
class AssetService;
class LibraryService;
class AudioExtractionService;
class AsrTranscriptionService;

template <class T>
class Slot {
 public:
  std::shared_ptr<T> get() const { return value_.load(std::memory_order_acquire); }
  void set(std::shared_ptr<T> value) { value_.store(std::move(value), std::memory_order_release); }
  explicit operator bool() const { return get() != nullptr; }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

struct AppState {
  Slot<const Settings> settings;
  Slot<Store> store;
  Slot<ProjectService> projects;
  Slot<ModelRegistry> models;
  Slot<AssetService> assets;
  Slot<LibraryService> library;
  Slot<AudioExtractionService> audio_extractor;
  Slot<AsrTranscriptionService> asr_transcriber;
};

}  // namespace tavirel_api

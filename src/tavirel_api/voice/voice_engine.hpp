#pragma once
// The voice engine adapters: a job's script becomes "generated_voice.wav" and its 16 kHz lip-sync
// copy through IndexTTS2, IndexTTS1 or CosyVoice3, served by an injected worker, the engine's
// compiled runner, its shared long-lived worker or its one-shot runner module. The three
// engines are one implementation over a table of what differs between them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/config/engine_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/jobs/stages/voice_stage.hpp"
#include "tavirel_api/models/enums.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/models/model_manifest.hpp"

namespace tavirel_api {

class VoiceWorkerPool;

// Three errors per engine, siblings so a handler of one never catches another: the engine can't
// run here (the user installs or configures something), a run failed or left no usable output,
// the engine's long-lived worker can't serve (the adapter then turns to the one-shot runner).
// The first two join the families a job start answers as a whole.
#define TAVIREL_VOICE_ENGINE_ERROR(Name, Base) \
  class Name : public Base {                   \
    using base_type = Base;                    \
                                               \
   public:                                     \
    using base_type::base_type;                \
  };
TAVIREL_VOICE_ENGINE_ERROR(IndexTTS2UnavailableError, VoiceEngineUnavailableError)
TAVIREL_VOICE_ENGINE_ERROR(IndexTTS2ExecutionError, VoiceEngineExecutionError)
TAVIREL_VOICE_ENGINE_ERROR(IndexTTS2WorkerUnavailableError, std::runtime_error)
TAVIREL_VOICE_ENGINE_ERROR(IndexTTS1UnavailableError, VoiceEngineUnavailableError)
TAVIREL_VOICE_ENGINE_ERROR(IndexTTS1ExecutionError, VoiceEngineExecutionError)
TAVIREL_VOICE_ENGINE_ERROR(IndexTTS1WorkerUnavailableError, std::runtime_error)
TAVIREL_VOICE_ENGINE_ERROR(CosyVoice3UnavailableError, VoiceEngineUnavailableError)
TAVIREL_VOICE_ENGINE_ERROR(CosyVoice3ExecutionError, VoiceEngineExecutionError)
TAVIREL_VOICE_ENGINE_ERROR(CosyVoice3WorkerUnavailableError, std::runtime_error)
#undef TAVIREL_VOICE_ENGINE_ERROR

// The same for all three engines: one artifact folder holds one voice whichever engine made it.
inline constexpr std::string_view GENERATED_VOICE = "generated_voice.wav";
inline constexpr std::string_view GENERATED_VOICE_LIP = "generated_voice_lip16k.wav";
// The prepared reference clip, removed with the request file after a synthesis.
inline constexpr std::string_view REFERENCE_PROMPT_NAME = "reference_prompt.wav";
// Bytes of a one-shot runner's output kept for quoting its tail (2,000 characters at most).
inline constexpr std::size_t RUNNER_OUTPUT_TAIL_BYTES = 64 * 1024;

// Everything that differs between the engines.
struct VoiceEngineTraits {
  VoiceEngine engine;
  std::string_view name;                  // "IndexTTS2": begins every message and progress text
  std::string_view model_key;             // MODEL_KEY: the manifest, the result's provider
  std::string_view request_name;          // REQUEST_NAME
  std::string_view report_name;           // REPORT_NAME
  std::string_view compiled_runner_name;  // COMPILED_RUNNER_NAME, in the runtime's "runner-bin"
  std::string_view runner_module;         // the one-shot runner by module name
  std::string_view worker_module;         // the long-lived worker
  std::string_view worker_log_name;       // the worker's standard error, under logs/runtime
  std::string_view worker_thread_name;    // its reader thread
  std::string_view env_prefix;            // "TAVIREL_INDEX_TTS2": <prefix>_REPO_DIR, <prefix>_MODEL_DIR
  bool compiled_runner_before_worker;     // a present compiled runner serves before the shared worker
  bool repo_on_module_path;
  bool hugging_face_cache;                // offline cache variables in the environment
  bool hf_cache_dir_in_request;
  bool converts_reference;                // a reference that is not WAV is converted by FFmpeg first
  bool recovers_outputs;                  // a worker that ends with complete outputs still succeeded
  std::filesystem::path Settings::*python;
  std::filesystem::path Settings::*repo_dir;
  std::filesystem::path Settings::*model_dir;
  std::optional<std::filesystem::path> Settings::*extra_path;
  std::int64_t Settings::*timeout_seconds;
  EngineError raise_unavailable;
  EngineError raise_execution;
  EngineError raise_worker_unavailable;
  bool (*is_worker_unavailable)(const std::exception& error);
};

const VoiceEngineTraits& voice_engine_traits(VoiceEngine engine);

// The environment of every program of an engine: one-shot runners, workers, the FFmpeg
// reference conversion. Built anew for each start.
EngineEnv voice_runner_env(const VoiceEngineTraits& traits, const Settings& settings);

// Serves one request file; the result is the one a one-shot runner would have given.
class VoiceWorker {
 public:
  virtual ~VoiceWorker() = default;
  virtual ProcessResult run(const std::filesystem::path& request_path, std::int64_t timeout_seconds,
                            const ProgressReporter& progress_callback) = 0;
};

// The shared implementation of the three adapters. Built fresh for each synthesis.
class VoiceEngineAdapter : public VoiceAdapter {
 public:
  VoiceGenerationResult synthesize(const RunnerContext& context, const std::string& text) override;

  const VoiceEngineTraits& traits() const { return traits_; }
  const Settings& settings() const { return *settings_; }

  // The steps of a synthesis, in the order it takes them.
  ModelStatus model_status() const;
  void ensure_available(const ModelStatus& status) const;
  void ensure_python() const;
  std::filesystem::path write_request(const RunnerContext& context, const std::string& text,
                                      const ModelStatus& status) const;
  Json voice_params(const RunnerContext& context) const;
  // The job's reference clip as the request carries it (IndexTTS2, CosyVoice3).
  Json checked_reference(const RunnerContext& context) const;
  // IndexTTS1: the reference clip as the request carries it, converted to a mono 16 kHz WAV
  // when it is not a WAV file.
  std::optional<std::string> prepare_reference_audio(const RunnerContext& context) const;
  std::filesystem::path compiled_runner_path() const;
  std::vector<std::string> subprocess_command(const std::filesystem::path& request_path) const;
  EngineEnv runner_env() const { return voice_runner_env(traits_, *settings_); }
  std::filesystem::path hf_home_dir() const;
  std::filesystem::path hf_cache_dir() const;
  VoiceGenerationResult read_result(const RunnerContext& context, const std::string& text,
                                    const ModelStatus& status) const;
  void cleanup_delivery_debug_artifacts(const RunnerContext& context,
                                        const std::filesystem::path& request_path) const noexcept;

 protected:
  VoiceEngineAdapter(const VoiceEngineTraits& traits, std::shared_ptr<const Settings> settings, ProcessRunner process_runner,
                     ProcessRunner ffmpeg_runner, std::shared_ptr<VoiceWorker> worker_client,
                     std::shared_ptr<VoiceWorkerPool> worker_pool);

 private:
  ProcessResult execute_request(const std::filesystem::path& request_path, const RunnerContext& context);
  ProcessResult run_worker_client(VoiceWorker& worker, const std::filesystem::path& request_path,
                                  const ProgressReporter& progress_callback) const;
  ProcessResult execute_subprocess(const std::filesystem::path& request_path) const;

  const VoiceEngineTraits& traits_;
  std::shared_ptr<const Settings> settings_;
  bool process_runner_provided_;
  ProcessRunner process_runner_;  // empty: the real process runner
  ProcessRunner ffmpeg_runner_;
  std::shared_ptr<VoiceWorker> worker_client_;
  std::shared_ptr<VoiceWorkerPool> worker_pool_;  // empty: no shared worker, the one-shot runner serves
};

class IndexTTS2Adapter final : public VoiceEngineAdapter {
 public:
  explicit IndexTTS2Adapter(std::shared_ptr<const Settings> settings, ProcessRunner process_runner = {},
                            std::shared_ptr<VoiceWorker> worker_client = {},
                            std::shared_ptr<VoiceWorkerPool> worker_pool = {});
};

class IndexTTS1Adapter final : public VoiceEngineAdapter {
 public:
  explicit IndexTTS1Adapter(std::shared_ptr<const Settings> settings, ProcessRunner process_runner = {},
                            ProcessRunner ffmpeg_runner = {}, std::shared_ptr<VoiceWorker> worker_client = {},
                            std::shared_ptr<VoiceWorkerPool> worker_pool = {});
};

class CosyVoice3Adapter final : public VoiceEngineAdapter {
 public:
  explicit CosyVoice3Adapter(std::shared_ptr<const Settings> settings, ProcessRunner process_runner = {},
                             std::shared_ptr<VoiceWorker> worker_client = {},
                             std::shared_ptr<VoiceWorkerPool> worker_pool = {});
};

// The adapter of a job's voice engine as the job runner builds it for every synthesis: from the
// settings, with the application's worker pool (none: no shared worker).
std::unique_ptr<VoiceAdapter> make_voice_adapter(VoiceEngine engine, std::shared_ptr<const Settings> settings,
                                                 std::shared_ptr<VoiceWorkerPool> worker_pool = {});

}  // namespace tavirel_api

#pragma once
// The long-lived worker of a voice engine: one process per engine per server, started on demand,
// kept across jobs so the model stays loaded, fed one request line at a time. Lines on its
// standard output are progress lines and one final line per request.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "tavirel_api/voice/voice_engine.hpp"

namespace tavirel_api {

class VoiceWorkerClient : public VoiceWorker {
 public:
  VoiceWorkerClient(const VoiceEngineTraits& traits, std::shared_ptr<const Settings> settings);
  ~VoiceWorkerClient() override;
  VoiceWorkerClient(const VoiceWorkerClient&) = delete;
  VoiceWorkerClient& operator=(const VoiceWorkerClient&) = delete;

  // Serves one request; one at a time per client. Throws the engine's worker-unavailable error
  // when the worker can't be started, times out, answers something that is not a reply, or
  // ends mid-request. A failed synthesis is a result with exit code 1.
  ProcessResult run(const std::filesystem::path& request_path, std::int64_t timeout_seconds,
                    const ProgressReporter& progress_callback) override;
  // Kills the current worker, if any (without waiting for a request in flight).
  void stop();

  const VoiceEngineTraits& traits() const { return traits_; }
  // Used at the next worker start; a running worker keeps what it was started with.
  void set_settings(std::shared_ptr<const Settings> settings);
  std::shared_ptr<const Settings> settings() const;
  // The current worker's process id, when one runs.
  std::optional<pid_t> worker_pid() const;

 private:
  struct Worker;
  std::shared_ptr<Worker> ensure_process();
  void stop_worker(const std::shared_ptr<Worker>& worker);
  // The reply for a worker that ended or closed its output mid-request.
  ProcessResult worker_ended(const std::shared_ptr<Worker>& worker, const std::filesystem::path& request_path);

  const VoiceEngineTraits& traits_;
  mutable std::mutex state_mutex_;  // guards settings_ and worker_; held only briefly
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<Worker> worker_;
  std::mutex run_mutex_;  // one request at a time
};

class IndexTTS2WorkerClient final : public VoiceWorkerClient {
 public:
  explicit IndexTTS2WorkerClient(std::shared_ptr<const Settings> settings);
};
class IndexTTS1WorkerClient final : public VoiceWorkerClient {
 public:
  explicit IndexTTS1WorkerClient(std::shared_ptr<const Settings> settings);
};
class CosyVoice3WorkerClient final : public VoiceWorkerClient {
 public:
  explicit CosyVoice3WorkerClient(std::shared_ptr<const Settings> settings);
};

// The engines' long-lived workers, one client per engine, owned by the application: a client is
// made on first use and handed the settings in force on every later use. Destroying the pool
// stops its workers; each worker also dies with this process if it is killed.
class VoiceWorkerPool {
 public:
  VoiceWorkerPool() = default;
  ~VoiceWorkerPool();
  VoiceWorkerPool(const VoiceWorkerPool&) = delete;
  VoiceWorkerPool& operator=(const VoiceWorkerPool&) = delete;

  std::shared_ptr<VoiceWorkerClient> client(const VoiceEngineTraits& traits, std::shared_ptr<const Settings> settings);
  // Stops and forgets the client of an engine, or of all of them.
  void stop(const VoiceEngineTraits& traits);
  void stop_all();

 private:
  std::mutex mutex_;
  std::map<VoiceEngine, std::shared_ptr<VoiceWorkerClient>> clients_;
};

// When a request's outputs are complete although its worker did not say so: a success result.
std::optional<ProcessResult> recover_completed_outputs_after_worker_exit(const std::filesystem::path& request_path);

}  // namespace tavirel_api

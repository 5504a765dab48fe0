#pragma once
// The digital-human render client: a job's lip-sync audio and an avatar video become a
// lip-synced "generated_video.mp4" through the local Duix engine's HTTP API. Inputs are staged
// into the engine's data folder through content-keyed caches, one task is submitted and polled,
// the result is validated (or rebuilt from the engine's raw AVI) and kept in a render cache that
// later identical renders reuse without the engine.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/slot.hpp"
#include "tavirel_api/jobs/stages/avatar_stage.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"
#include "tavirel_api/models/duix_runtime.hpp"

namespace tavirel_api {

struct RunnerContext;
struct Settings;
class DuixJsonClient;
class DuixRenderSteps;

// The delivered video's name, in the job's artifact folder and in a render-cache entry.
inline constexpr std::string_view GENERATED_VIDEO = "generated_video.mp4";

// What brings the engine up before a render and, when it counts uses, gives it back after: the
// runtime manager (external mode) or the runtime provisioner (managed mode).
class DuixReadyProvider {
 public:
  virtual ~DuixReadyProvider() = default;
  // Returns once the engine's API answers; throws the provider's own error when it can't.
  virtual DuixRuntimeStatusResponse ensure_ready() = 0;
  // Whether release_after_use is offered; a render then calls it once after every ensure_ready
  // that returned.
  virtual bool offers_release_after_use() const { return false; }
  virtual void release_after_use() {}
};

// The pause between two engine queries, and a monotonic clock in seconds.
using DuixSleep = std::function<void(double seconds)>;
using DuixMonotonicClock = std::function<double()>;

struct DuixAvatarAdapterOptions {
  std::shared_ptr<DuixJsonClient> http_client;         // a UrllibJsonClient when empty
  DuixSleep sleep;                                     // the blocking sleep when empty
  std::shared_ptr<DuixReadyProvider> runtime_manager;  // none: the legacy start script
  DuixMonotonicClock monotonic_clock;                  // steady_clock when empty
  ProcessRunner process_runner;                        // FFmpeg, FFprobe, PowerShell (run_process when empty)
};

class DuixAvatarAdapter : public AvatarAdapter {
 public:
  explicit DuixAvatarAdapter(std::shared_ptr<const Settings> settings, DuixAvatarAdapterOptions options = {});

  // Blocks until the render has ended. Reads the settings and the provider once, at its start: a
  // settings change during a render applies to the next one.
  DuixAvatarRenderResult render(const RunnerContext& context, const std::filesystem::path& audio_path,
                                const std::filesystem::path& avatar_video_path) override;

  // Re-pointed by a settings change.
  std::shared_ptr<const Settings> settings() const { return settings_.get(); }
  void set_settings(std::shared_ptr<const Settings> settings) { settings_.set(std::move(settings)); }
  std::shared_ptr<DuixReadyProvider> runtime_manager() const { return runtime_manager_.get(); }
  void set_runtime_manager(std::shared_ptr<DuixReadyProvider> provider) { runtime_manager_.set(std::move(provider)); }

  // The steps of a render over the settings in force now.
  DuixRenderSteps steps() const;

 private:
  // Legacy start path: the start script when the engine does not answer.
  void ensure_service_ready(const DuixRenderSteps& steps, DuixReadyProvider* provider) const;

  Slot<const Settings> settings_;
  Slot<DuixReadyProvider> runtime_manager_;
  std::shared_ptr<DuixJsonClient> http_client_;
  DuixSleep sleep_;
  DuixMonotonicClock clock_;
  ProcessRunner process_runner_;
};

}  // namespace tavirel_api

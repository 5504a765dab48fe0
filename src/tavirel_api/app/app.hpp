#pragma once
// The one application object: its state (the services) and its route table.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tavirel_api/app/data_dir_lock.hpp"
#include "tavirel_api/app/state.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/config/env_file.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/tasks.hpp"
#include "tavirel_api/core/thread_pool.hpp"
#include "tavirel_api/http/cors.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api {

class VoiceWorkerPool;

inline constexpr std::string_view APP_TITLE = "Tavirel Local API";
// Pipelines that run at once; the engines they start bound the real work far below this.
inline constexpr std::size_t JOB_THREADS = 16;

class App {
 public:
  App();
  // Stops the background tasks and waits for them before any service goes away.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  http::Router router;
  http::CorsRule cors;
  AppState state;
  std::unique_ptr<DataDirLock> data_dir_lock;
  // Serialises settings updates: their ".env.local" writes and their re-pointing of services.
  std::mutex settings_update_mutex;
  // The voice engines' long-lived workers, stopped with the application.
  std::shared_ptr<VoiceWorkerPool> voice_workers;
  // Job pipelines (and cover renders) run here, never on a request thread; more starts than
  // threads wait their turn.
  std::shared_ptr<ThreadPool> job_threads = std::make_shared<ThreadPool>("job");

  // Hands `task` to the job threads (throws once they stop).
  void run_job_task(std::function<void()> task) const { job_threads->submit(std::move(task)); }

  // For a prompt stop: every running child is killed, runs end as interrupted (and begun ones
  // never start), background work is told to stop; waits for the job threads until `deadline`.
  // Then every job still "running" reads failed as a restart would leave it. False when a job
  // thread was still busy at the deadline.
  bool stop_work(std::chrono::steady_clock::time_point deadline);
  // The one owner of work that outlives a request.
  std::shared_ptr<TaskGroup> background_tasks = std::make_shared<TaskGroup>();
};

// Collaborators the factory would otherwise build itself; tests put fakes here.
struct AppParts {
  AssetServiceParts assets;  // an empty task runner means the application's background tasks
};

// Builds the settings (from the environment unless given), the services in their fixed order and
// the route table. Throws when any step fails; the server then does not start.
std::unique_ptr<App> create_app(std::optional<Settings> settings = std::nullopt, AppParts parts = {});

// Puts a new settings record on the state and re-points or rebuilds every service that depends on it.
void apply_runtime_settings(App& app, const Settings& settings);

// One settings update, start to end, one at a time: `entries` (given the settings in force)
// names the ".env.local" values to write; the file is rewritten, the settings are rebuilt over
// it, their folders made and the running server re-pointed. Returns the settings now in force.
// A value holding a line break answers 400 naming its key; nothing is written then.
Settings update_settings(App& app, const std::function<EnvEntries(const Settings& current)>& entries);

// The route table, in its fixed order.
void register_routes(App& app);

}  // namespace tavirel_api

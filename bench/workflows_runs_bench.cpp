// Workflow runs under load: 20 runs queued at once over a job service whose stages sleep (the
// makespan against the bound the capacities allow, each run's waits, the semaphores' peaks), one
// checkpoint with a 100 kB snapshot, GET /api/workflow-runs over 1,000 runs, and status polls
// while 20 runs execute.
//
//   workflows_runs_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"
#include "tavirel_api/workflows/workflow_executor.hpp"
#include "tavirel_api/workflows/workflow_resources.hpp"
#include "tavirel_api/workflows/workflow_scheduler.hpp"
#include "tavirel_api/workflows/workflows.hpp"
#include "workflows/workflow_job_fakes.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// /dev/shm is memory-backed on Linux, which keeps disk speed out of the store timings. Without it,
// the system temp folder is used.
fs::path scratch_base() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The list is taken by value, so sorting leaves the caller's list alone. The index is round(p × (n
// − 1)). For 200 values and p = 0.99, that is 197.01 + 0.5, cut to 197. p = 1 gives the maximum,
// and an empty list gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The padding fills notes with 'x' to grow the snapshot. 100 × 1024 gives a snapshot of about 100
// kB.
Json workspace(std::size_t padding = 0) {
  return Json{{"script", {{"source_text", "今天天气很好。"}, {"notes", std::string(padding, 'x')}}},
              {"voice", {{"selected_voice_id", "voice-item"}}},
              {"avatar", {{"selected_avatar_id", "face-item"}}},
              {"final_video", {{"voice_volume", 80}}},
              {"cover", {{"main_title", "封面"}}}};
}

// Stage times within 20-100 ms; GPU-heavy work dominates.
constexpr int VOICE_MS = 60, VIDEO_MS = 100, FINAL_MS = 40, COVER_MS = 20;

// Each stage name is mapped to how long the fake jobs take for it.
void slow_stages(tavirel_test::FakeWorkflowJobs& jobs) {
  jobs.work_time = {{"voice", milliseconds(VOICE_MS)},
                    {"video", milliseconds(VIDEO_MS)},
                    {"final", milliseconds(FINAL_MS)},
                    {"cover", milliseconds(COVER_MS)}};
}

// A store, a project and a run service over a fresh folder.
struct Services {
  // Members are built in the order they are declared. dir must come before settings, which uses
  // its path. The constructor body then needs settings' folders in place before it opens and
  // initialises the store.
  tavirel_test::TempDir dir{scratch_base()};
  std::shared_ptr<const Settings> settings = tavirel_test::settings_in(dir.path());
  std::shared_ptr<Store> store;
  std::shared_ptr<ProjectService> projects;
  std::shared_ptr<WorkflowRunService> workflows;
  std::string project_id;
  Services() {
    settings->ensure_dirs();
    store = std::make_shared<Store>(settings->database_path);
    store->init();
    projects = std::make_shared<ProjectService>(settings);
    workflows = std::make_shared<WorkflowRunService>(store, projects);
    project_id = projects->create_project("Bench").project_id;
  }
  WorkflowRunRecord create(Json snapshot = workspace()) {
    CreateWorkflowRunRequest request;
    request.project_id = project_id;
    request.workspace_snapshot = std::move(snapshot);
    return workflows->create_run(request);
  }
};

// ---- 20 runs queued at once: GPU 1, FFmpeg 2, 4 runs at a time

void BM_TwentyQueuedRuns(benchmark::State& state) {
  // The GPU and FFMPEG values are the governor's capacities. PARALLEL is the scheduler's limit on
  // runs at once.
  constexpr int RUNS = 20, GPU = 1, FFMPEG = 2, PARALLEL = 4;
  for (auto _ : state) {
    // Every iteration gets a fresh store and folder, so no runs carry over.
    Services s;
    auto jobs = std::make_shared<tavirel_test::FakeWorkflowJobs>();
    slow_stages(*jobs);
    auto governor = std::make_shared<WorkflowResourceGovernor>(WorkflowResourceGovernor::Sizes{GPU, FFMPEG, 1});
    auto runner = std::make_shared<WorkflowAutoRunner>(s.workflows, jobs, governor);
    auto scheduler = std::make_shared<WorkflowScheduler>(
        s.store, s.workflows, [runner](const WorkflowRunRecord& run) { (*runner)(run); }, PARALLEL);
    std::vector<WorkflowRunRecord> runs;
    for (int i = 0; i < RUNS; ++i) runs.push_back(s.create());
    // begin is taken after all 20 runs exist, so the makespan leaves out their creation.
    const auto begin = Clock::now();
    scheduler->start(0.05);
    bool all_done = false;
    // Statuses are checked every 5 ms, so the makespan can run up to about 5 ms late.
    while (!all_done) {
      std::this_thread::sleep_for(milliseconds(5));
      all_done = true;
      for (const auto& run : runs) {
        const auto status = s.workflows->get_run(run.workflow_id).status;
        all_done = all_done && (status == WorkflowRunStatus::succeeded || status == WorkflowRunStatus::failed);
      }
    }
    const double makespan = ms_between(begin, Clock::now());
    // After the shutdown, it waits up to 10 s for runs still unwinding, before the services go out
    // of scope.
    scheduler->shutdown();
    scheduler->wait_for_runs(Clock::now() + std::chrono::seconds(10));
    int succeeded = 0;
    for (const auto& run : runs) succeeded += s.workflows->get_run(run.workflow_id).status == WorkflowRunStatus::succeeded;
    // GPU work can't overlap beyond its capacity, and the last run still needs its final video and
    // cover after its last GPU stage.
    const double bound = std::max(RUNS * double(VOICE_MS + VIDEO_MS) / GPU + FINAL_MS + COVER_MS,
                                  RUNS * double(FINAL_MS + COVER_MS) / FFMPEG);
    // With these constants, the GPU term is 20 × 160 / 1 + 40 + 20 = 3260 ms and the FFmpeg term
    // is 20 × 60 / 2 = 600 ms, so the bound is 3260 ms.
    state.counters["makespan_ms"] = makespan;
    state.counters["bound_ms"] = bound;
    // For example, a makespan of 3500 ms over a bound of 3260 ms gives about 7.4 %.
    state.counters["over_bound_pct"] = 100.0 * (makespan / bound - 1.0);
    state.counters["succeeded"] = succeeded;
    // These can be compared with the GPU and FFMPEG capacities set above.
    state.counters["gpu_peak"] = double(governor->peak("gpu_heavy"));
    state.counters["ffmpeg_peak"] = double(governor->peak("ffmpeg"));

    // Each run's waits: queued until its first job, and for its resources (created -> started).
    std::fprintf(stderr, "run  queued_ms  resource_wait_ms\n");
    jobs->locked([&] {
      for (std::size_t i = 0; i < runs.size(); ++i) {
        // Job numbers follow creation order across runs: this run's jobs are in its map.
        const auto stored = s.workflows->get_run(runs[i].workflow_id);
        double resource_wait = 0;
        // The resource wait adds up the voice, video and final jobs. The cover job is left out.
        for (const char* stage : {"voice", "video", "final"}) {
          const std::string& id = *stored.stage_job_ids.find(stage);
          resource_wait += ms_between(jobs->created_at.at(id), jobs->started_at.at(id));
        }
        // Queued time runs from begin to the creation of the run's voice job.
        const double queued = ms_between(begin, jobs->created_at.at(*stored.stage_job_ids.find("voice")));
        std::fprintf(stderr, "%3zu  %9.1f  %16.1f\n", i + 1, queued, resource_wait);
      }
      return 0;
    });
  }
}
BENCHMARK(BM_TwentyQueuedRuns)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- one checkpoint (store write, project index, log) with a 100 kB snapshot

void BM_Checkpoint100kB(benchmark::State& state) {
  Services s;
  // 100 × 1024 characters of padding go into the snapshot.
  const auto run = s.create(workspace(100 * 1024));
  WorkflowRunUpdate checkpoint;
  checkpoint.status = WorkflowRunStatus::running;
  checkpoint.current_stage = WorkflowStage::video;
  // The checkpoint carries a job map holding only the voice job.
  checkpoint.stage_job_ids = rec::Map<std::string, std::string>{};
  checkpoint.stage_job_ids->entries.emplace_back("voice", "voice-1");
  int progress = 0;
  // The first swap moves the run from queued to running. Every later swap goes from running to
  // running, so each iteration passes the compare-and-set check.
  for (auto _ : state) {
    // Progress cycles through 1 to 90.
    checkpoint.progress = (progress++ % 90) + 1;
    // What a checkpoint of the stage runner does: a compare-and-set write, then the project index.
    auto swap = s.store->swap_workflow_run(run.workflow_id, {WorkflowRunStatus::queued, WorkflowRunStatus::running},
                                           checkpoint, Store::RunReadBack::without_snapshot);
    s.workflows->index(*swap.run);
  }
}
BENCHMARK(BM_Checkpoint100kB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A server on a loopback port over a fresh data folder, served from a thread.
struct RunningServer {
  tavirel_test::TempDir dir{scratch_base()};
  std::unique_ptr<App> app = create_app(*tavirel_test::settings_in(dir.path()));
  // Port 0 lets the system choose a free port, which server.port() reads back for the clients.
  http::Server server{app->router, app->cors, {"127.0.0.1", 0, 64}};
  std::thread thread;
  RunningServer() {
    // Binding fails before any thread starts, so nothing needs stopping.
    if (!server.bind()) throw std::runtime_error("cannot bind");
    thread = std::thread([this] { server.run(); });
  }
  // stop must come before join, or the serving thread would not return and join would block.
  ~RunningServer() {
    server.stop();
    thread.join();
  }
};

// ---- GET /api/workflow-runs over 1,000 runs

void BM_ListRuns(benchmark::State& state) {
  // The runs are created through the service, not over HTTP, so only the list request is timed.
  RunningServer running;
  auto workflows = running.app->state.workflows.get();
  const std::string project =
      running.app->state.projects.get()->create_project("Bench").project_id;
  // range(0) is the number of runs, 1000 as registered, each with 512 bytes of padding.
  for (int i = 0; i < state.range(0); ++i) {
    CreateWorkflowRunRequest request;
    request.project_id = project;
    request.workspace_snapshot = workspace(512);
    workflows->create_run(request);
  }
  httplib::Client client("127.0.0.1", running.server.port());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = client.Get("/api/workflow-runs");
    if (!r || r->status != 200) state.SkipWithError("list failed");
    // The counter keeps the body size of the last response.
    bytes = r ? r->body.size() : 0;
  }
  state.counters["body_kB"] = double(bytes) / 1024;
}
BENCHMARK(BM_ListRuns)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- status polls while 20 runs execute (fake stages), 50 polls a second per run

void BM_StatusPollsWhileRunsExecute(benchmark::State& state) {
  // Each iteration gets a fresh server and data folder.
  for (auto _ : state) {
    RunningServer running;
    auto& st = running.app->state;
    auto jobs = std::make_shared<tavirel_test::FakeWorkflowJobs>();
    slow_stages(*jobs);
    auto governor = std::make_shared<WorkflowResourceGovernor>(WorkflowResourceGovernor::Sizes{1, 2, 1});
    auto runner = std::make_shared<WorkflowAutoRunner>(st.workflows.get(), jobs, governor);
    // The app's own scheduler is shut down and replaced with one that drives the slow fake stages,
    // up to 8 runs at a time. The runs posted with start_immediately then go through it.
    st.workflow_scheduler.get()->shutdown();
    st.workflow_scheduler.set(std::make_shared<WorkflowScheduler>(
        st.store.get(), st.workflows.get(), [runner](const WorkflowRunRecord& run) { (*runner)(run); }, 8));
    const std::string project = st.projects.get()->create_project("Bench").project_id;
    httplib::Client client("127.0.0.1", running.server.port());
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
      auto r = client.Post("/api/workflow-runs",
                           Json{{"project_id", project}, {"workspace_snapshot", workspace()}, {"start_immediately", true}}
                               .dump(),
                           "application/json");
      ids.push_back(Json::parse(r->body)["workflow_id"]);
    }
    std::vector<double> latencies;
    bool done = false;
    // Each round polls all 20 runs once and sleeps 20 ms, which gives the 50 polls a second per
    // run. Each poll's round trip is timed on its own.
    while (!done) {
      done = true;
      for (const auto& id : ids) {
        const auto t0 = Clock::now();
        auto r = client.Get("/api/workflow-runs/" + id);
        latencies.push_back(ms_between(t0, Clock::now()));
        const std::string status = Json::parse(r->body)["status"];
        done = done && (status == "succeeded" || status == "failed");
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    // Waits up to 10 s for runs still finishing before the server shuts down.
    st.workflow_scheduler.get()->wait_for_runs(Clock::now() + std::chrono::seconds(10));
    state.counters["polls"] = double(latencies.size());
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    // A percentile of 1.0 is the largest latency.
    state.counters["max_ms"] = percentile(latencies, 1.0);
  }
}
BENCHMARK(BM_StatusPollsWhileRunsExecute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

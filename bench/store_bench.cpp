// The store's hot paths: a connection and a transaction per call, so the figures include
// opening the file and SQLite's commit (journal and fsync) every time.
//
//   store_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/store/store.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;

namespace {

// 10,000 jobs, 1,000 queued tasks and 8 claiming threads.
constexpr int kJobs = 10'000;
constexpr int kTasks = 1'000;
constexpr int kClaimThreads = 8;

// Ids have fixed width from …-100000 to …-109999, so their string order follows i.
std::string job_id(int i) { return "20240501T080000Z-" + std::to_string(100000 + i); }

// Projects cycle through 50 ids. created_at moves on one second per job, and finished_at comes 30
// s after it.
JobRecord make_job(int i) {
  JobRecord j;
  j.job_id = job_id(i);
  j.project_id = "project-" + std::to_string(i % 50);
  j.status = JobStatus::succeeded;
  j.request = Json{{"script", "这是第" + std::to_string(i) + "条测试脚本。"}, {"voice_engine", "index_tts1"}};
  j.job_dir = "/data/jobs/" + j.job_id;
  j.artifact_dir = j.job_dir + "/artifacts";
  j.created_at = DateTime::now_utc().plus_seconds(i);
  j.updated_at = j.created_at;
  j.started_at = j.created_at;
  j.finished_at = j.created_at.plus_seconds(30);
  return j;
}

// The database of 10,000 jobs shared by the job benchmarks, filled by the first that runs.
struct JobsDatabase {
  // The members are built in declaration order, so the temporary folder exists before the Store
  // opens its file inside it.
  tavirel_test::TempDir dir;
  Store store{dir.path() / "tavirel.sqlite3"};
  bool filled = false;
  JobsDatabase() { store.init(); }
  // Upserts one job at a time, each through its own connection and transaction, and only then
  // marks the database filled.
  void fill() {
    for (int i = 0; i < kJobs; ++i) store.upsert_job(make_job(i));
    filled = true;
  }
};

// Built on first call and kept for the whole process, so every job benchmark reads the same rows.
JobsDatabase& jobs_database() {
  static JobsDatabase db;
  return db;
}

void BM_UpsertJobs(benchmark::State& state) {
  auto& db = jobs_database();
  for (auto _ : state) {
    // If another benchmark has already filled the database, the run is flagged rather than timing
    // updates of rows that already exist.
    if (db.filled) {
      state.SkipWithError("the jobs database is already filled");
      break;
    }
    db.fill();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kJobs);
}
BENCHMARK(BM_UpsertJobs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListJobs(benchmark::State& state) {
  auto& db = jobs_database();
  // Fills the database before the loop when this benchmark runs first, so filling is never part of
  // the measured time.
  if (!db.filled) db.fill();
  std::size_t n = 0;
  for (auto _ : state) {
    auto jobs = db.store.list_jobs();
    n = jobs.size();
    benchmark::DoNotOptimize(jobs);
  }
  state.counters["rows"] = static_cast<double>(n);
  // Rows read per call times iterations, so items per second counts rows, not calls.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ListJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetJob(benchmark::State& state) {
  auto& db = jobs_database();
  if (!db.filled) db.fill();
  int i = 0;
  for (auto _ : state) {
    auto job = db.store.get_job(job_id(i));
    if (!job) state.SkipWithError("job missing");
    benchmark::DoNotOptimize(job);
    // 7919 and 10,000 share no factor, so the steps 0, 7919, 5838, 3757, … reach every id once
    // before any repeats, spread across the table.
    i = (i + 7919) % kJobs;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 1,000 queued tasks claimed by 8 threads, each claim its own connection and transaction. A
// claim that waits out the 5-second busy time-out takes nothing and is asked again; the
// counter shows how often that happened.
void BM_ClaimTasks(benchmark::State& state) {
  std::int64_t busy_retries = 0;
  std::int64_t claimed_total = 0;
  // Every iteration builds a fresh store and task table with the timer paused, so each run claims
  // from a full queue.
  for (auto _ : state) {
    state.PauseTiming();
    tavirel_test::TempDir dir;
    Store store(dir.path() / "tavirel.sqlite3");
    store.init();
    {
      // Filled in one transaction: the set-up is not what is measured.
      auto c = store.connect();
      // All 1000 tasks are inserted as queued in one transaction. Their creation times step by one
      // second.
      sql::write_transaction(*c, [&](sql::Connection& tx) {
        for (int i = 0; i < kTasks; ++i) {
          BrowserTaskRecord t;
          t.task_id = "task-" + std::to_string(i);
          t.created_at = t.updated_at = DateTime::now_utc_naive().plus_seconds(i);
          tx.execute(
              "INSERT INTO browser_tasks (task_id, task_type, status, source_text, visible, metadata_json, "
              "created_at, updated_at) VALUES (?, 'douyin_extract', 'queued', 'https://v.douyin.com/x', 1, '{}', ?, ?)",
              {t.task_id, t.created_at.to_iso(), t.updated_at.to_iso()});
        }
      });
    }
    // Atomic because all eight workers increment them at the same time.
    std::atomic<std::int64_t> claimed{0}, busy{0};
    state.ResumeTiming();

    std::vector<std::thread> workers;
    for (int w = 0; w < kClaimThreads; ++w) {
      workers.emplace_back([&, w] {
        const std::string worker = "worker-" + std::to_string(w);
        // A worker stops when a claim returns nothing or on any SQLite error other than busy. A
        // busy error is counted and the claim is tried again.
        for (;;) {
          try {
            if (!store.claim_next_browser_task(worker)) return;
            ++claimed;
          } catch (const sql::SqliteError& e) {
            if (!e.is_busy()) return;
            ++busy;
          }
        }
      });
    }
    // All workers are joined before the timer is paused, so the measured time runs until the last
    // claim ends.
    for (auto& t : workers) t.join();

    state.PauseTiming();
    claimed_total += claimed.load();
    busy_retries += busy.load();
    // A total other than 1000 means a task was claimed twice, or a worker stopped on an error
    // while tasks were left.
    if (claimed.load() != kTasks) state.SkipWithError("not every task was claimed exactly once");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(claimed_total);
  // The busy retries summed over all iterations.
  state.counters["busy_retries"] = static_cast<double>(busy_retries);
}
BENCHMARK(BM_ClaimTasks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

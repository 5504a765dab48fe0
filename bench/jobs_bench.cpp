// The job list over many jobs, and status polls while pipelines run, through a running server.
// The poll benchmark gives latency percentiles of GET /api/jobs/{id}/status at 50 polls a second
// while 16 pipelines run (half of them after a dry run), their preview stage asleep or the real
// FFmpeg preview of a one-minute voice, at the lower priority of long work or at normal priority.
//
//   jobs_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/run_command.hpp"
#include "tavirel_api/final_video/preview.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/jobs/job_service.hpp"
#include "tavirel_api/jobs/status_files.hpp"
#include "tavirel_api/store/store.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using Clock = std::chrono::steady_clock;

namespace {

// In memory when the machine has a RAM disk: filling 10,000 jobs then costs no disk flushes,
// and the measured reads come from the page cache either way.
fs::path scratch_base() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// A server on a loopback port over a fresh data folder, served from a thread.
struct RunningServer {
  tavirel_test::TempDir dir{scratch_base()};
  std::unique_ptr<App> app = create_app(*tavirel_test::settings_in(dir.path(), {{"TAVIREL_FFMPEG_EXE", "/usr/bin/ffmpeg"}}));
  http::Server server{app->router, app->cors, {"127.0.0.1", 0, 64}};
  std::thread thread;
  RunningServer() {
    if (!server.bind()) throw std::runtime_error("cannot bind");
    thread = std::thread([this] { server.run(); });
  }
  ~RunningServer() {
    server.stop();
    thread.join();
  }
  int port() { return server.port(); }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// ---- GET /api/jobs over N jobs, each with its status document

void BM_ListJobs(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RunningServer running;
  const auto settings = running.app->state.settings.get();
  const auto store = running.app->state.store.get();
  const DateTime base = DateTime::now_utc();
  for (int i = 0; i < count; ++i) {
    JobRecord job;
    job.job_id = "20240501T080000Z-" + std::to_string(100000000000 + i);
    job.status = i % 3 == 0 ? JobStatus::running : JobStatus::succeeded;
    job.request = Json{{"script_text", "这是第" + std::to_string(i) + "条测试脚本。"},
                       {"rewrite_enabled", true},
                       {"voice_engine", "index_tts1"},
                       {"voice_emotion", "natural"},
                       {"voice_speed", 1.0},
                       {"voice_precision", "fp16"}};
    job.job_dir = (settings->jobs_dir / job.job_id).string();
    job.artifact_dir = (settings->outputs_dir / job.job_id).string();
    job.created_at = job.updated_at = base.plus_seconds(i);
    fs::create_directories(fs::path(job.job_dir) / "logs");
    write_runner_status(job.job_dir, job.status, i % 101, "Audio synthesis completed");
    store->upsert_job(job);
  }
  httplib::Client client("127.0.0.1", running.port());
  client.set_read_timeout(60, 0);
  client.set_tcp_nodelay(true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto r = client.Get("/api/jobs");
    if (!r || r->status != 200) {
      state.SkipWithError("GET /api/jobs failed");
      break;
    }
    bytes = r->body.size();
  }
  state.counters["jobs"] = count;
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ListJobs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- status polls while 16 pipelines run

// How the preview stage spends its time.
enum class PreviewLoad { sleep, ffmpeg, ffmpeg_normal_priority };

// Five seconds asleep, reporting progress as a real encode would.
struct SleepingPreview : PreviewBuilder {
  PreviewGenerationResult build(const RunnerContext& context, const fs::path&, const fs::path&,
                                std::optional<double>) override {
    for (int p = 91; p < 99; ++p) {
      context.report_progress(p, "Preview encoding", "Preview progress " + std::to_string(p));
      std::this_thread::sleep_for(std::chrono::milliseconds(625));
    }
    return {context.artifact_dir / "preview.mp4", context.artifact_dir / "preview_report.json", 0};
  }
};

// The product's preview builder; at normal priority it runs FFmpeg as it did before long work
// was given a lower one.
std::shared_ptr<PreviewBuilder> preview_builder(PreviewLoad load, std::shared_ptr<const Settings> settings) {
  if (load == PreviewLoad::sleep) return std::make_shared<SleepingPreview>();
  if (load == PreviewLoad::ffmpeg) return std::make_shared<FfmpegPreviewBuilder>(settings);
  return std::make_shared<FfmpegPreviewBuilder>(settings, [](const std::vector<std::string>& command, const fs::path& cwd) {
    ProcessOptions options;
    options.cwd = cwd;
    options.timeout = std::chrono::minutes(30);
    run_to_success(command, options);
  });
}

// A minute of voice, shared by every job.
struct SharedVoice : VoiceAdapter {
  fs::path wav;
  explicit SharedVoice(fs::path w) : wav(std::move(w)) {}
  VoiceGenerationResult synthesize(const RunnerContext&, const std::string& text) override {
    VoiceGenerationResult r;
    r.audio_path = r.lip_audio_path = r.report_path = wav.string();
    r.text = text;
    r.duration_seconds = 60.0;
    return r;
  }
};

// Twenty three-second cues over that minute.
struct TimedSubtitles : SubtitleBuilder {
  SubtitleGenerationResult build(const RunnerContext& context, const std::string&,
                                 const VoiceGenerationResult&) override {
    std::string ass =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 1280\nPlayResY: 720\n\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, Alignment, MarginV\n"
        "Style: Default,Microsoft YaHei,48,&H00FFFFFF,2,60\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Text\n";
    for (int i = 0; i < 20; ++i) {
      char line[160];
      std::snprintf(line, sizeof line, "Dialogue: 0,0:00:%02d.00,0:00:%02d.90,Default,第%d句字幕，测试渲染。\n", i * 3,
                    i * 3 + 2, i + 1);
      ass += line;
    }
    SubtitleGenerationResult r;
    r.ass_path = context.artifact_dir / "subtitle.ass";
    write_file_atomic(r.ass_path, ass);
    return r;
  }
};

void BM_StatusPollsWhilePipelinesRun(benchmark::State& state) {
  constexpr int kPipelines = 16;
  for (auto _ : state) {
    RunningServer running;
    const fs::path voice = running.dir.path() / "voice.wav";
    const ProcessResult made = run_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                            "sine=frequency=220:sample_rate=22050:duration=60", voice.string()});
    if (made.exit_code != 0) state.SkipWithError("cannot make the voice");
    JobServiceParts parts;
    parts.runner.voice_adapter = std::make_shared<SharedVoice>(voice);
    parts.runner.subtitle_builder = std::make_shared<TimedSubtitles>();
    parts.runner.preview_builder =
        preview_builder(static_cast<PreviewLoad>(state.range(0)), running.app->state.settings.get());
    parts.project_service = running.app->state.projects.get();
    auto jobs = std::make_shared<JobService>(running.app->state.settings.get(), running.app->state.store.get(), parts);
    running.app->state.jobs.set(jobs);

    std::vector<std::string> ids;
    for (int i = 0; i < kPipelines; ++i) {
      CreateJobRequest request;
      request.script_text = "脚本 " + std::to_string(i);
      request.rewrite_enabled = false;
      ids.push_back(jobs->create_job(request).job_id);
    }
    // Half the pipelines encode a preview; the other half start with a dry run first.
    std::atomic<int> finished{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < kPipelines; ++i)
      starters.emplace_back([&, i] {
        httplib::Client client("127.0.0.1", running.port());
        client.set_read_timeout(600, 0);
        if (i % 2) client.Post("/api/jobs/" + ids[i] + "/start", "{}", "application/json");
        client.Post("/api/jobs/" + ids[i] + "/start", R"({"dry_run":false})", "application/json");
        ++finished;
      });

    std::vector<double> latencies_ms;
    std::mt19937 pick(7);
    httplib::Client poller("127.0.0.1", running.port());
    auto next = Clock::now();
    while (finished < kPipelines) {
      next += std::chrono::milliseconds(20);  // 50 polls a second
      const std::string& id = ids[pick() % ids.size()];
      const auto start = Clock::now();
      const auto r = poller.Get("/api/jobs/" + id + "/status");
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!r || r->status != 200) state.SkipWithError("a status poll failed");
      std::this_thread::sleep_until(next);
    }
    for (auto& t : starters) t.join();
    int succeeded = 0;
    for (const auto& id : ids) succeeded += jobs->get_job(id).status == JobStatus::succeeded;
    if (succeeded != kPipelines) state.SkipWithError("a pipeline did not succeed");
    state.counters["polls"] = static_cast<double>(latencies_ms.size());
    state.counters["p50_ms"] = percentile(latencies_ms, 0.50);
    state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
    state.counters["max_ms"] = percentile(latencies_ms, 1.0);
  }
}
// 0: the preview stage sleeps; 1: the product's FFmpeg preview of a 60 s voice (at the lower
// priority of long work); 2: the same encode at normal priority.
BENCHMARK(BM_StatusPollsWhilePipelinesRun)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

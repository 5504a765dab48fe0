// Publishing and account listings through a running server:
//   GET /api/publish/plans over 10,000 plans (cpp-httplib's client, a lean socket client, and
//     the server's own work on the body);
//   GET /api/publish/videos beside GET /api/jobs over 1,000 and 10,000 jobs (two in three
//     succeeded with a final video and manifest, projects shared by ten jobs each);
//   GET /api/platform-accounts with 10,000 succeeded logins already applied.
//
//   browser_publish_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/browser/platform_accounts.hpp"
#include "tavirel_api/browser/publish.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/jobs/status_files.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;

namespace {

// /dev/shm is memory-backed on Linux, so the store and files stay off the disk when it exists; the
// error_code overload makes a missing path give false instead of throwing.
fs::path scratch_base() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// Members are built in declaration order: dir before app, whose settings point into it, and app
// before server, which takes its router and cors. The destructor stops and joins the serving
// thread before the members are destroyed in reverse order, so the thread never outlives the app.
struct RunningServer {
  tavirel_test::TempDir dir{scratch_base()};
  std::unique_ptr<App> app = create_app(*tavirel_test::settings_in(dir.path()));
  http::Server server{app->router, app->cors, {"127.0.0.1", 0, 64}};
  std::thread thread;
  RunningServer() {
    // Binding happens before the thread starts, so port() is known to clients and a failed bind
    // throws from the constructor.
    if (!server.bind()) throw std::runtime_error("cannot bind");
    thread = std::thread([this] { server.run(); });
  }
  ~RunningServer() {
    server.stop();
    thread.join();
  }
};

// One client serves every iteration; bytes keeps the size of the last body, and the first failed
// answer marks the run and stops it.
void get_repeatedly(benchmark::State& state, RunningServer& running, const std::string& path) {
  httplib::Client client("127.0.0.1", running.server.port());
  client.set_read_timeout(120, 0);
  client.set_tcp_nodelay(true);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto r = client.Get(path);
    if (!r || r->status != 200) {
      state.SkipWithError(("GET " + path + " failed").c_str());
      break;
    }
    bytes = r->body.size();
  }
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}

// ---- plans

// The server's own time for the plan list (the route's body), apart from moving 10 MB through
// the test client.
void fill_plans(RunningServer& running, int count);

void BM_ListPublishPlans(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RunningServer running;
  // The plans are stored before the timing loop, so only the GETs are measured.
  fill_plans(running, count);
  get_repeatedly(state, running, "/api/publish/plans");
  state.counters["plans"] = count;
}
BENCHMARK(BM_ListPublishPlans)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same answer read by a lean client: one kept-alive socket, 256 KiB reads into one reused
// buffer, so the figure is the server's and the loopback's, not a client's string growth.
void BM_ListPublishPlansLeanClient(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RunningServer running;
  fill_plans(running, count);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(running.server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("cannot connect");
    ::close(fd);
    return;
  }
  // HTTP/1.1 without Connection: close keeps the socket open, so each iteration sends on the same
  // connection.
  constexpr std::string_view REQUEST = "GET /api/publish/plans HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // 16u << 20 is 16,777,216 bytes, which must hold the whole answer; each recv asks for at most
  // 256u << 10, that is 262,144 bytes.
  std::vector<char> buffer(16u << 20);
  std::size_t body_bytes = 0;
  for (auto _ : state) {
    if (::send(fd, REQUEST.data(), REQUEST.size(), 0) != static_cast<ssize_t>(REQUEST.size())) {
      state.SkipWithError("send failed");
      break;
    }
    std::size_t have = 0, head_end = 0, total = 0;
    // total stays 0 until the head and its length are read; then the loop runs until have reaches
    // head plus body.
    while (total == 0 || have < total) {
      // Once the buffer is full room is 0, recv returns 0 and the loop ends, which is then
      // reported as a short answer.
      const std::size_t room = std::min<std::size_t>(buffer.size() - have, 256u << 10);
      const ssize_t n = ::recv(fd, buffer.data() + have, room, 0);
      // n of 0 is a closed connection and a negative n an error; both end the read.
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      if (total == 0) {
        const std::string_view seen(buffer.data(), have);
        head_end = seen.find("\r\n\r\n");
        // The head has not fully arrived, so keep reading.
        if (head_end == std::string_view::npos) continue;
        const std::size_t at = seen.find("Content-Length: ");
        // The length must appear inside the head, found case-sensitively; an answer without it
        // ends the read with total still 0.
        if (at == std::string_view::npos || at > head_end) break;
        // The offset of 16 skips the text "Content-Length: ". With the head's blank line at 120
        // and a 10,000,000-byte body, total is 120 + 4 + 10,000,000 = 10,000,124.
        body_bytes = std::strtoull(buffer.data() + at + 16, nullptr, 10);
        total = head_end + 4 + body_bytes;
      }
    }
    // have must equal total exactly, so bytes beyond one answer also count as failure.
    if (total == 0 || have != total) {
      state.SkipWithError("short answer");
      break;
    }
  }
  ::close(fd);
  state.counters["body_MB"] = static_cast<double>(body_bytes) / 1e6;
}
BENCHMARK(BM_ListPublishPlansLeanClient)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ListPublishPlansServerOwn(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RunningServer running;
  fill_plans(running, count);
  // Calls the service directly with std::nullopt, skipping HTTP, so the figure is the body's build
  // alone.
  const auto service = running.app->state.publish.get();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = service->list_plans_json(std::nullopt).size();
  state.counters["body_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ListPublishPlansServerOwn)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One record is reused; each pass changes only its id, status and times before upserting it.
void fill_plans(RunningServer& running, int count) {
  const auto store = running.app->state.store.get();
  const DateTime base = DateTime::now_utc();
  PublishPlanRecord plan;
  plan.source_video.id = "20260101T000000Z-000000000000::final_subtitled_video.mp4";
  plan.source_video.job_id = "20260101T000000Z-000000000000";
  plan.source_video.artifact_name = "final_subtitled_video.mp4";
  plan.source_video.title = "一条测试视频的标题";
  plan.source_video.script_text = plan.source_video.description = "这是一段用于发布的测试脚本文本。";
  plan.source_video.hashtags = {"#测试", "#发布"};
  plan.source_video.duration_seconds = 12.5;
  plan.source_video.size_bytes = 1234567;
  plan.source_video.video_url = "/api/jobs/x/artifacts/final_subtitled_video.mp4/content";
  plan.source_video.thumbnail_url = "/api/video-preview-frames/x/content?artifact_name=final_subtitled_video.mp4";
  plan.source_video.created_at = plan.source_video.updated_at = base;
  plan.copywriting = {"标题", "描述", {"#一", "#二"}};
  plan.accounts = {{"account_1", Platform::douyin, "抖音号", std::nullopt, "u1"}};
  for (int i = 0; i < count; ++i) {
    plan.plan_id = "publish_" + std::to_string(100000 + i);
    // i % 4 cycles the status through its first four values, 2,500 plans each at 10,000.
    plan.status = static_cast<PublishPlanStatus>(i % 4);
    // Each plan is one second after the previous one, so no two share a time.
    plan.created_at = plan.updated_at = base.plus_seconds(i);
    store->upsert_publish_plan(plan);
  }
}

// ---- videos beside the job list

void fill_jobs(RunningServer& running, int count) {
  const auto settings = running.app->state.settings.get();
  const auto store = running.app->state.store.get();
  const auto projects = running.app->state.projects.get();
  const DateTime base = DateTime::now_utc();
  // One 200,000-byte file is hard-linked into each succeeded job's artifact folder instead of
  // written once per job.
  const fs::path video = running.dir / "final.bin";
  write_file_atomic(video, std::string(200000, 'v'));
  std::vector<std::string> project_ids;
  // count / 10 + 1 projects are made: 101 for 1,000 jobs, and job i uses project i / 10, so ten
  // jobs share each project and the last one is left unused.
  for (int i = 0; i < count / 10 + 1; ++i) {
    const auto project = projects->create_project("项目" + std::to_string(i));
    write_file_atomic(fs::path(project.project_dir) / "workspace.json",
                      R"({"script": {"rewrite_work_title": "作品 )" + std::to_string(i) +
                          R"(", "rewritten_text": "改写后的脚本", "rewrite_hashtags": ["#一", "#二"]}})");
    project_ids.push_back(project.project_id);
  }
  for (int i = 0; i < count; ++i) {
    JobRecord job;
    // Adding i to a twelve-digit base gives every id the same length up to 10,000 jobs.
    job.job_id = "20240501T080000Z-" + std::to_string(100000000000 + i);
    job.project_id = project_ids[static_cast<std::size_t>(i / 10)];
    // Multiples of three run; the rest succeed: at 1,000 jobs that is 334 running and 666
    // succeeded.
    job.status = i % 3 == 0 ? JobStatus::running : JobStatus::succeeded;
    job.request = Json{{"script_text", "这是第" + std::to_string(i) + "条测试脚本。"}, {"rewrite_enabled", true}};
    job.job_dir = (settings->jobs_dir / job.job_id).string();
    job.artifact_dir = (settings->outputs_dir / job.job_id).string();
    job.created_at = job.updated_at = base.plus_seconds(i);
    fs::create_directories(fs::path(job.job_dir) / "logs");
    fs::create_directories(job.artifact_dir);
    // Every job, running or not, gets a runner status file at 100.
    write_runner_status(job.job_dir, job.status, 100, "Final video completed");
    if (job.status == JobStatus::succeeded) {
      // Only succeeded jobs get the final video and its manifest.
      fs::create_hard_link(video, fs::path(job.artifact_dir) / FINAL_VIDEO_ARTIFACT_NAME);
      write_file_atomic(fs::path(job.artifact_dir) / "final_manifest.json", R"({"media": {"duration_seconds": 12.5}})");
    }
    store->upsert_job(job);
  }
}

void BM_ListJobs(benchmark::State& state) {
  RunningServer running;
  fill_jobs(running, static_cast<int>(state.range(0)));
  get_repeatedly(state, running, "/api/jobs");
  state.counters["jobs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ListJobs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ListPublishVideos(benchmark::State& state) {
  RunningServer running;
  fill_jobs(running, static_cast<int>(state.range(0)));
  // Asks for the first page of 20 over the same jobs that BM_ListJobs lists in full.
  get_repeatedly(state, running, "/api/publish/videos?limit=20&offset=0");
  state.counters["jobs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ListPublishVideos)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- accounts with every login already applied

void BM_ListPlatformAccounts(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  RunningServer running;
  const auto store = running.app->state.store.get();
  const auto accounts = running.app->state.platform_accounts.get();
  for (int i = 0; i < count; ++i) {
    // Half log in with a user id, half without (their pending folders move to the accounts).
    const auto session = accounts->create_login_session({static_cast<Platform>(i % 4)});
    Json result{{"display_name", "账号" + std::to_string(i)}};
    if (i % 2 == 0) result["platform_user_id"] = "user-" + std::to_string(i);
    // The task is marked succeeded straight in the store, with the login's result.
    store->update_browser_task(session.task_id, {.status = BrowserTaskStatus::succeeded, .result = result});
  }
  accounts->list_accounts();  // applies them all once
  get_repeatedly(state, running, "/api/platform-accounts");
  state.counters["logins"] = count;
  // Counted from the store after the listing, which can differ from the number of logins.
  state.counters["accounts"] = static_cast<double>(store->list_platform_accounts().size());
}
BENCHMARK(BM_ListPlatformAccounts)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

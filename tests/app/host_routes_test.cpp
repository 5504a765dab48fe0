// The desktop host routes over a real socket, each application on a temporary data folder: the
// update check and events against loopback update servers, the font catalogue and its import with
// Debian's fonts, GPU telemetry with the NVML stand-in and an nvidia-smi stand-in on PATH, and the
// Visual C++ runtime check at start-up and after a settings update with stand-in programs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/config/env_file.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/host/system_telemetry.hpp"
#include "tavirel_api/host/windows_prerequisites.hpp"
#include "tavirel_api/http/server.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* WQY = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// An application on a socket of its own, with a client for it.
class Served {
 public:
  explicit Served(const Settings& settings) : app(create_app(settings)) {
    server = std::make_unique<http::Server>(app->router, app->cors, http::ServerOptions{"127.0.0.1", 0, 8});
    if (!server->bind()) throw std::runtime_error("cannot bind a loopback port");
    thread = std::thread([this] { server->run(); });
    // A stop before the server listens would be lost, and the join would hang.
    for (int i = 0; i < 2000 && !server->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_read_timeout(60, 0);
  }
  ~Served() {
    server->stop();
    thread.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  httplib::Result post(const std::string& path, const std::string& body, const char* type = "application/json") {
    return client->Post(path.c_str(), body, type);
  }

  std::unique_ptr<App> app;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

Json json_of(const httplib::Result& r) { return parse_json(r->body); }

// The update server variables of the process would shadow the project's own file.
struct NoUpdateServersInTheEnvironment {
  ScopedEnv list{"TAVIREL_UPDATE_SERVER_URLS", std::nullopt};
  ScopedEnv single{"TAVIREL_UPDATE_SERVER_URL", std::nullopt};
};

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(HostRoutes, UpdateCheckAndEventsTryTheServersInOrder) {
  NoUpdateServersInTheEnvironment no_env;
  TempDir root;
  FakeHttpServer update;
  // The first server refuses connections; the second is spelled with a trailing "/".
  write_text(root / ".env.local", "TAVIREL_UPDATE_SERVER_URLS=" + refused_url() + " , ," + update.url() + "/\n");
  Served s(*settings_in(root.path()));

  update.queue(200, R"({"update_available":true,"latest_version":"0.2.0","notes":"新"})");
  auto check = s.post("/api/updates/check", "");
  ASSERT_EQ(check->status, 200) << check->body;
  EXPECT_EQ(check->body, R"({"update_available":true,"latest_version":"0.2.0","notes":"新"})");
  const RecordedRequest sent = update.last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/client/updates/check");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_TRUE(sent.body.starts_with(R"({"product": "Tavirel", "current_version": "0.1.0", "channel": "alpha", )"))
      << sent.body;

  // An event that is not an object is refused before any server is asked.
  for (const char* body : {"[1]", "\"event\"", "null", ""}) {
    auto r = s.post("/api/updates/events", body);
    EXPECT_EQ(r->status, 422) << body;
  }
  EXPECT_EQ(update.count(), 1u);

  // The event goes over the context, but the client's own time stays; the body is ASCII.
  auto event = s.post("/api/updates/events", R"({"event":"installed","machine_id":"mine","client_time":"then","note":"中文"})");
  ASSERT_EQ(event->status, 200);
  EXPECT_EQ(event->body, "{}");
  const RecordedRequest reported = update.last();
  EXPECT_EQ(reported.path, "/api/client/updates/events");
  EXPECT_NE(reported.body.find(R"("note": "\u4e2d\u6587")"), std::string::npos) << reported.body;
  const Json payload = parse_json(reported.body);
  EXPECT_EQ(payload["machine_id"], "mine");
  EXPECT_NE(payload["client_time"], "then");
  EXPECT_EQ(keys_of(payload).back(), "note");

  // Data that is not an object: the check fails with 502, the event answers only "ok" false.
  update.queue(200, "<html>maintenance</html>");
  auto unreadable = s.post("/api/updates/check", "");
  EXPECT_EQ(unreadable->status, 502);
  EXPECT_EQ(json_of(unreadable)["detail"], "更新服务器返回了无法识别的数据。");
  update.queue(200, "[]");
  EXPECT_EQ(s.post("/api/updates/events", "{}")->body, R"({"ok":false})");

  // No server reached.
  update.answer(500, "{}");
  auto unreachable = s.post("/api/updates/check", "");
  EXPECT_EQ(unreachable->status, 502);
  EXPECT_EQ(json_of(unreachable)["detail"], "无法连接更新服务器，请稍后重试。");
  auto event_unreachable = s.post("/api/updates/events", "{}");
  EXPECT_EQ(event_unreachable->status, 200);
  EXPECT_EQ(event_unreachable->body, R"({"ok":false,"message":"无法连接更新服务器，请稍后重试。"})");
}

TEST(HostRoutes, UpdateRoutesWithoutServersAnswerAtOnce) {
  NoUpdateServersInTheEnvironment no_env;
  TempDir root;
  write_text(root / "version.json", R"({"version": "1.4.0", "channel": "beta"})");
  Served s(*settings_in(root.path()));
  auto check = s.post("/api/updates/check", "");
  EXPECT_EQ(check->status, 200);
  EXPECT_EQ(check->body, R"({"update_available":false,"current_version":"1.4.0","latest_version":"1.4.0",)"
                         R"("channel":"beta","message":"当前已是最新版本。"})");
  auto event = s.post("/api/updates/events", R"({"event":"x"})");
  EXPECT_EQ(event->status, 200);
  EXPECT_EQ(event->body, R"({"ok":false,"message":"更新服务器未配置。"})");
}

TEST(HostRoutes, FontsAreImportedCheckedAndListed) {
  TempDir root;
  const auto settings = settings_in(root.path());
  Served s(*settings);
  const fs::path custom = settings->data_dir / "fonts" / "custom";
  EXPECT_EQ(s.client->Get("/api/system/fonts")->body, R"({"fonts":[]})");

  const std::string dejavu = read_text(DEJAVU), wqy = read_text(WQY);
  auto imported = s.client->Post("/api/system/fonts/import",
                                 httplib::MultipartFormDataItems{{"file", dejavu, "DejaVuSans.TTF", "font/ttf"}});
  ASSERT_EQ(imported->status, 200) << imported->body;
  const std::string dejavu_path = (custom / (sha256_hex(dejavu).substr(0, 16) + ".ttf")).string();
  EXPECT_EQ(imported->body, Json({{"family", "DejaVu Sans"}, {"display_name", "DejaVu Sans"}, {"path", dejavu_path},
                                  {"source", "custom"}})
                                .dump());
  auto collection = s.client->Post("/api/system/fonts/import",
                                   httplib::MultipartFormDataItems{{"file", wqy, "wqy.ttc", "font/collection"}});
  ASSERT_EQ(collection->status, 200) << collection->body;
  EXPECT_EQ(json_of(collection)["family"], "文泉驿微米黑");
  const std::string wqy_path = json_of(collection)["path"];

  // Both listed, by display name.
  const Json listed = json_of(s.client->Get("/api/system/fonts"));
  ASSERT_EQ(listed["fonts"].size(), 2u);
  EXPECT_EQ(listed["fonts"][0]["path"], dejavu_path);
  EXPECT_EQ(listed["fonts"][1]["path"], wqy_path);
  EXPECT_EQ(listed["fonts"][1]["source"], "custom");
  const auto stored = file_names(custom);
  ASSERT_EQ(stored.size(), 2u);

  // Each refusal answers 400 with its words and leaves no file behind, not even a partial one.
  struct Refusal {
    const char* filename;
    std::string content;
    const char* detail;
  };
  const Refusal refusals[] = {
      {"DejaVuSans.woff2", dejavu, "只支持导入 .ttf、.otf、.ttc 字体文件。"},
      {"DejaVuSans", dejavu, "只支持导入 .ttf、.otf、.ttc 字体文件。"},
      {"empty.ttf", "", "字体文件为空。"},
      {"fake.otf", "this is not a font file", "无法识别该字体文件，请选择有效的字体文件。"},
  };
  for (const Refusal& r : refusals) {
    auto refused = s.client->Post("/api/system/fonts/import",
                                  httplib::MultipartFormDataItems{{"file", r.content, r.filename, "font/ttf"}});
    ASSERT_TRUE(refused) << r.detail << ": " << httplib::to_string(refused.error());
    EXPECT_EQ(refused->status, 400) << r.detail;
    EXPECT_EQ(json_of(refused)["detail"], r.detail);
    EXPECT_EQ(file_names(custom), stored) << r.detail;
  }

  // One byte past 50 MiB: the upload stops as it streams, streamed here too so no copy is held.
  const std::string boundary = "----font-upload";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"huge.ttc\"\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::size_t font_bytes = 52428800 + 1, total = head.size() + font_bytes + tail.size();
  const std::string zeros(1 << 20, '\0');
  auto huge = s.client->Post(
      "/api/system/fonts/import", total,
      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
        if (offset < head.size() + font_bytes)
          return sink.write(zeros.data(), std::min(zeros.size(), head.size() + font_bytes - offset));
        return sink.write(tail.data() + (offset - head.size() - font_bytes), total - offset);
      },
      "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(huge) << httplib::to_string(huge.error());
  EXPECT_EQ(huge->status, 400);
  EXPECT_EQ(json_of(huge)["detail"], "字体文件过大，请选择 50MB 以内的字体文件。");
  EXPECT_EQ(file_names(custom), stored);

  // Without the file part, or without a form at all, the request fails validation.
  const std::string missing = R"({"detail":[{"type":"missing","loc":["body","file"],"msg":"Field required","input":null}]})";
  auto no_file =
      s.client->Post("/api/system/fonts/import", httplib::MultipartFormDataItems{{"name", "DejaVu", "", ""}});
  EXPECT_EQ(no_file->status, 422);
  EXPECT_EQ(no_file->body, missing);
  auto not_a_form = s.post("/api/system/fonts/import", R"({"file":"x.ttf"})");
  EXPECT_EQ(not_a_form->status, 422);
  EXPECT_EQ(not_a_form->body, missing);
  EXPECT_EQ(file_names(custom), stored);
}

// The GPU route needs the stand-in NVML found through LD_LIBRARY_PATH, which only a new process
// takes: the parent starts this test binary again, and the child runs the server and asserts.
TEST(HostRoutesGpuChild, GpuRouteThroughTheStandIns) {
  if (!std::getenv("TAVIREL_HOST_ROUTES_GPU_CHILD")) GTEST_SKIP() << "run by HostRoutes.GpuTelemetryThroughTheStandIns";
  TempDir root;
  const fs::path bin = root / "bin", calls = root / "nvidia-smi.calls";
  fs::create_directories(bin);
  // Only the stand-ins are on PATH: no PowerShell, so the Windows inventory can't run.
  ScopedEnv path("PATH", bin.string());
  const auto stand_in = [&](const std::string& body) {
    write_script(bin, "nvidia-smi", "echo \"$*\" >> '" + calls.string() + "'\n" + body);
  };
  const auto calls_made = [&] { return fs::exists(calls) ? std::ranges::count(read_text(calls), '\n') : 0; };
  const auto settings = settings_in(root.path(), {{"TAVIREL_PLATFORM", "windows"}});
  Served s(*settings);
  // The start-up service, but with a time-to-live no loaded machine outlasts between two polls.
  s.app->state.system_telemetry.set(
      std::make_shared<GpuTelemetryService>(settings, GpuTelemetryOptions{.cache_ttl_seconds = 600}));
  const auto gpu = [&] {
    auto r = s.client->Get("/api/system/gpu");
    EXPECT_EQ(r->status, 200) << r->body;
    return r->body;
  };

  // NVML fails to start, nvidia-smi answers; a second poll within the cache is the same answer.
  // The stand-in library reads its script at each nvmlInit_v2.
  ScopedEnv restored("TAVIREL_NVML_STANDIN", std::nullopt);
  const auto nvml_script = [](const char* script) { ::setenv("TAVIREL_NVML_STANDIN", script, 1); };
  nvml_script(R"({"init":9})");
  stand_in("printf '0, NVIDIA GeForce RTX 4070, 551.23, 7, 1024, 12288, 48, 85.07\\n'\n");
  const std::string first = gpu();
  const Json answer = parse_json(first);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"status", "source", "updated_at", "gpus", "warnings"}));
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["source"], "nvidia-smi");
  EXPECT_EQ(answer["warnings"], Json::array({"NVML GPU telemetry failed: Driver Not Loaded"}));
  ASSERT_EQ(answer["gpus"].size(), 1u) << first;
  EXPECT_EQ(answer["gpus"][0].dump(),
            R"({"index":0,"vendor":"NVIDIA","name":"NVIDIA GeForce RTX 4070","driver_version":"551.23",)"
            R"("cuda_version":null,"utilization_percent":7,"memory_used_mb":1024,"memory_total_mb":12288,)"
            R"("memory_percent":8,"temperature_c":48,"power_w":85.1})");
  EXPECT_EQ(gpu(), first);
  EXPECT_EQ(calls_made(), 1);

  // A settings update starts with an empty cache. No NVML device, nvidia-smi failing: every
  // collector's words in chain order.
  nvml_script(R"({"cuda":12020,"devices":[]})");
  stand_in("echo boom >&2\nexit 3\n");
  apply_runtime_settings(*s.app, *settings);
  const Json failing = parse_json(gpu());
  EXPECT_EQ(failing["status"], "unavailable");
  EXPECT_EQ(failing["source"], "none");
  EXPECT_EQ(failing["gpus"], Json::array());
  EXPECT_EQ(failing["warnings"], Json::array({"nvidia-smi GPU telemetry failed: boom",
                                              "PowerShell is not available for GPU inventory fallback"}));

  // An nvidia-smi that can't start is that collector's warning, not a failed request.
  write_text(bin / "nvidia-smi", "#!/nonexistent/interpreter\n");
  nvml_script(R"({"init":9})");
  s.app->state.system_telemetry.set(std::make_shared<GpuTelemetryService>(settings));
  const Json broken = parse_json(gpu());
  ASSERT_EQ(broken["warnings"].size(), 3u) << broken.dump();
  EXPECT_TRUE(broken["warnings"][1].get<std::string>().starts_with("nvidia-smi GPU telemetry failed: [Errno 2]"))
      << broken.dump();

  // NVML with a device answers first; nvidia-smi is not asked.
  nvml_script(
      R"({"cuda":12020,"devices":[{"name":"NVIDIA RTX A4000","util":0,"used":6442450944,"total":8589934592,"temp":40,"power":35123}]})");
  stand_in("exit 0\n");
  const auto before = calls_made();
  s.app->state.system_telemetry.set(std::make_shared<GpuTelemetryService>(settings));
  const Json from_nvml = parse_json(gpu());
  EXPECT_EQ(from_nvml["source"], "nvml");
  EXPECT_EQ(from_nvml["status"], "ok");
  EXPECT_EQ(from_nvml["warnings"], Json::array());
  ASSERT_EQ(from_nvml["gpus"].size(), 1u) << from_nvml.dump();
  EXPECT_EQ(from_nvml["gpus"][0]["memory_percent"], 75);
  EXPECT_EQ(from_nvml["gpus"][0]["cuda_version"], "12.2");
  EXPECT_EQ(from_nvml["gpus"][0]["power_w"], 35.1);
  EXPECT_EQ(calls_made(), before);
}

TEST(HostRoutes, GpuTelemetryThroughTheStandIns) {
  auto env = process_environment();
  env["TAVIREL_HOST_ROUTES_GPU_CHILD"] = "1";
  env["LD_LIBRARY_PATH"] = TAVIREL_NVML_STANDIN_DIR;
  ProcessOptions options;
  options.env = std::map<std::string, std::string>(env.begin(), env.end());
  options.timeout = std::chrono::seconds(60);
  const auto run = run_process(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=HostRoutesGpuChild.GpuRouteThroughTheStandIns"},
      options);
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run.stdout_text;
}

TEST(HostRoutes, VisualCppRuntimeAtStartUpAndAfterASettingsUpdate) {
  TempDir dir;
  const fs::path root = dir / "project", log = dir / "calls.log", repaired = dir / "repaired";
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* key : {"TAVIREL_DATA_DIR", "TAVIREL_RUNTIME_DIR", "TAVIREL_ASR_PYTHON", "TAVIREL_VCREDIST_SHA256",
                          "TAVIREL_UPDATE_SERVER_URLS", "TAVIREL_UPDATE_SERVER_URL"})
    env.push_back(std::make_unique<ScopedEnv>(key, std::nullopt));
  // The environment's interpreter: PyTorch fails to load its runtime until the installer ran.
  const fs::path python = write_script(
      dir / "env", "python.exe",
      "echo \"probe $* in $(pwd) with $PYTHONIOENCODING\" >> '" + log.string() + "'\n"
      "if [ -f '" + repaired.string() + "' ]; then echo torch-ok; exit 0; fi\n"
      "echo 'OSError: [WinError 126] Error loading \"C:\\\\env\\\\torch\\\\lib\\\\c10.dll\"' >&2\nexit 1\n");
  const fs::path installer = write_script(root / "runtime/tools/installers/vcredist", "vc_redist.x64.exe",
                                          "echo \"installer $*\" >> '" + log.string() + "'\ntouch '" +
                                              repaired.string() + "'\n");
  write_text(root / ".env.local", "TAVIREL_ASR_PYTHON=" + python.string() + "\nTAVIREL_VCREDIST_SHA256=" +
                                      sha256_hex(read_text(installer)) + "\n");
  EnvMap start = process_environment();
  start["TAVIREL_PROJECT_ROOT"] = root.string();
  start["TAVIREL_PLATFORM"] = "windows";
  const ProcessRunner no_host_tools = [](const auto&, const auto&) { return ProcessResult{127, "", "", ENOENT}; };
  Served s(Settings::from_env(start, no_host_tools));

  const auto results = [&] { return s.app->state.windows_prerequisites.get(); };
  ASSERT_TRUE(results());
  ASSERT_EQ(results()->size(), 1u);
  EXPECT_EQ(results()->at(0).status, "installed");
  EXPECT_EQ(results()->at(0).installer_path, installer.string());
  const std::string probe_line = "probe -c import torch; print('torch-ok') in " + root.string() + " with utf-8\n";
  EXPECT_EQ(read_text(log), probe_line + "installer /install /quiet /norestart\n" + probe_line);

  // A settings save runs the check again: a changed pin lets nothing start, and the save succeeds.
  fs::remove(repaired);
  fs::remove(log);
  write_local_env(root, {{"TAVIREL_VCREDIST_SHA256", sha256_hex("another build")}});
  auto saved = s.post("/api/settings/model-engine", "{}");
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(results()->at(0).status, "missing_installer");
  EXPECT_EQ(results()->at(0).message, "Bundled Visual C++ Runtime installer failed verification: " + installer.string());
  EXPECT_EQ(read_text(log), probe_line);

  // An interpreter that can't start stores its error and the save still succeeds.
  fs::permissions(python, fs::perms::owner_read | fs::perms::owner_write);
  saved = s.post("/api/settings/model-engine", "{}");
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(results()->at(0).status, "not_applicable");
  EXPECT_EQ(results()->at(0).message, "[Errno 13] Permission denied: '" + python.string() + "'");
  EXPECT_EQ(results()->at(0).installer_path, std::nullopt);
}

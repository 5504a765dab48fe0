// An avatar-video job in managed mode on "windows" against the host stand-ins: the render client
// asks the application's provisioner, which installs the runtime from the offline package on
// demand, the engine that `docker run` starts renders, and the low-memory host (the PowerShell
// stand-in reports 16 GiB) reclaims the runtime after the idle delay.
#include <gtest/gtest.h>

#include <thread>

#include "avatar/job_inputs.hpp"
#include "avatar_runtime/runtime_package.hpp"
#include "fixtures/host_standin/host_standin.hpp"
#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

TEST(ManagedJob, InstallsTheRuntimeOnDemandRendersAndReclaimsIt) {
  HostStandin host;
  TempDir root;
  const int port = free_port();
  host.set_engine({{"port", port}});
  fs::create_directories(root / "media");
  make_wav(root / "media/voice.wav", 2.0);
  make_video(root / "media/face.mp4", 1.0, "64x36");
  const fs::path data_dir = root / "duix-data";
  const auto settings = settings_in(root.path(), {{"TAVIREL_PLATFORM", "windows"},
                                                  {"TAVIREL_DUIX_SERVICE_URL", "http://127.0.0.1:" + std::to_string(port)},
                                                  {"TAVIREL_DUIX_DATA_DIR", data_dir.string()},
                                                  {"TAVIREL_FFMPEG_EXE", ffmpeg_program().string()},
                                                  {"TAVIREL_FFPROBE_EXE", ffprobe_program().string()},
                                                  {"TAVIREL_DUIX_POLL_INTERVAL_SECONDS", "0.05"},
                                                  {"TAVIREL_DUIX_REQUEST_TIMEOUT_SECONDS", "10"},
                                                  {"TAVIREL_DUIX_IDLE_RECLAIM_DELAY_SECONDS", "2"}});
  write_offline_runtime_package(settings->tools_dir / "duix" / "runtime", root / "work");
  auto app = create_app(*settings);

  insert_avatar_job_inputs(*app->state.store.get(), root / "media");

  const auto created = call(*app, "POST", "/api/video-jobs",
                            R"({"source_audio_asset_id": "voice-asset", "avatar_item_id": "face-item"})");
  ASSERT_EQ(created.status, 201) << created.text;
  const std::string id = created.body["job_id"];
  const auto started = call(*app, "POST", "/api/jobs/" + id + "/start", R"({"dry_run": false})");
  const std::string runtime_log_path = (settings->logs_dir / "runtime/duix-runtime.log").string();
  ASSERT_EQ(started.status, 200) << started.text << read_text(runtime_log_path);
  EXPECT_EQ(started.body["status"], "succeeded") << started.text;

  // Installed through its stages on demand, to "ready" at 100.
  const auto installed = call(*app, "GET", "/api/runtime/duix/provision-state");
  EXPECT_EQ(installed.body["last_action"], "install");
  EXPECT_EQ(installed.body["progress_stage"], "ready");
  EXPECT_EQ(installed.body["progress_percent"], 100);
  const std::string log = read_text(runtime_log_path);
  for (const char* step : {"$ powershell.exe -ExecutionPolicy Bypass -File ", "$ wsl.exe --import Tavirel-Duix ",
                           "docker load -i ", "managed_process_pid="})
    EXPECT_NE(log.find(step), std::string::npos) << step;
  bool imported = false;
  for (const auto& args : host.calls_of("wsl.exe")) imported = imported || (!args.empty() && args[0] == "--import");
  EXPECT_TRUE(imported);

  // The render's release on a 16 GiB host: the runtime is reclaimed after the delay.
  EXPECT_TRUE(soon([&] {
    return read_text(runtime_log_path).find("Duix Runtime idle reclaim finished policy=low reason=low-resource-idle") !=
           std::string::npos;
  }));
  const auto state = call(*app, "GET", "/api/runtime/duix/provision-state");
  EXPECT_EQ(state.body["last_action"], "idle-reclaim");
  EXPECT_EQ(state.body["container_running"], false);
  EXPECT_EQ(state.body["installed"], true);
}

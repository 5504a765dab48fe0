// The command runner, Docker and the engine image, the engine container's start and stop, the
// distribution import, host preparation and the install flow, against fakes.
#include "avatar_runtime/provisioner_fakes.hpp"
#include "tavirel_api/avatar_runtime/command_text.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

using FlowTest = ProvisionerFixture;

namespace {

// Builds a command result from an exit code, stdout and stderr in that order; the empty defaults
// make `exit_with(0)` a clean success with no output.
CommandResult exit_with(int code, std::string out = "", std::string err = "") {
  return CommandResult{code, std::move(out), std::move(err)};
}

// A `wsl.exe -l -v` listing that shows Tavirel-Duix as a stopped version 2 distribution, which the
// import step treats as an existing WSL2 install rather than as absent.
const char* LISTED_V2 = "  NAME            STATE           VERSION\n* Tavirel-Duix    Stopped         2\n";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Commands

TEST_F(FlowTest, RunLogsBeforeAndAfter) {
  // `run` writes two log lines per command. The first is the shell-quoted command line, so "a b"
  // gains quotes because it holds a blank. The second gives the exit code and both streams.
  auto p = make();
  commands.on("echo", exit_with(0, "   ", "warn"));
  p->run({"echo", "a b"});
  const auto lines = log_messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "$ echo 'a b'");
  // The whitespace-only stdout "   " is reported as `<empty>`, while the stderr "warn" is kept as
  // it is.
  EXPECT_EQ(lines[1], "exit_code=0\nstdout=<empty>\nstderr=warn");
  // With no explicit timeout, `run` uses the render timeout rather than the command timeout, and
  // it always runs from the project root.
  EXPECT_EQ(commands.calls()[0].timeout, settings->duix_render_timeout_seconds);
  EXPECT_EQ(commands.calls()[0].cwd, settings->project_root);
  p->run({"echo"}, false, 30);
  EXPECT_EQ(commands.calls()[1].timeout, 30);
}

TEST_F(FlowTest, RunFailureMessages) {
  auto p = make();
  // The failure message prefers the trimmed stderr ("boom") over stdout ("out").
  commands.on("boom", exit_with(2, "out", "  boom  "));
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->run({"boom"}); }), "Duix Runtime command failed: boom");
  // When stdout and stderr are both blank after trimming, the message falls back to "no output".
  commands.on("quiet", exit_with(1, " ", "\n"));
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->run({"quiet"}); }), "Duix Runtime command failed: no output");
  // A timeout-style exit of 124 with the second argument true comes back as a result, with no
  // exception.
  commands.on("slow", exit_with(124, "", "Command timed out after 7200s"));
  EXPECT_EQ(p->run({"slow"}, true).exit_code, 124);
  // Six lines means each of the three runs logged its two lines, including the two that threw, so
  // the log is written before the failure is raised.
  EXPECT_EQ(log_messages().size(), 6u);
}

TEST_F(FlowTest, RunInDistroCarriesTheScriptAsOneArgument) {
  auto p = make();
  // The script is passed whole after `bash -lc`, so "docker info" stays one argv element; only the
  // logged line shows it quoted.
  p->run_in_distro("Tavirel-Duix", "docker info");
  EXPECT_EQ(commands.calls()[0].args, (std::vector<std::string>{"wsl.exe", "-d", "Tavirel-Duix", "-u", "root", "--",
                                                                "bash", "-lc", "docker info"}));
  EXPECT_EQ(log_messages()[0], "$ wsl.exe -d Tavirel-Duix -u root -- bash -lc 'docker info'");
}

TEST_F(FlowTest, MaterializeArchive) {
  auto p = make();
  const fs::path out = root / "cache/wsl/a.tar";
  // A source already ending in `.tar` is returned unchanged, and no extractor is run.
  EXPECT_EQ(p->materialize_archive(root / "a.tar", out, "7z"), root / "a.tar");
  EXPECT_TRUE(commands.calls().empty());
  // A `.tar.zst` source is extracted with the given 7z binary into the parent directory of `out`.
  // `-aoa` overwrites existing files, and the expected `out` path is returned.
  EXPECT_EQ(p->materialize_archive(root / "a.tar.zst", out, root / "bin/7z"), out);
  EXPECT_EQ(commands.calls()[0].args,
            (std::vector<std::string>{(root / "bin/7z").string(), "x", "-aoa", "-o" + (root / "cache/wsl").string(),
                                      (root / "a.tar.zst").string()}));
  // Here the extraction reports success but `out` has just been removed, so no tar appears and the
  // error names the expected path.
  commands.on(" x -aoa", exit_with(0));
  fs::remove(out);
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->materialize_archive(root / "a.tar.zst", out, "7z"); }),
            "Failed to extract archive to expected tar: " + out.string());
}

// ---------------------------------------------------------------------------------------------
// Docker and the image

TEST_F(FlowTest, DockerStartRecoversOnceFromAnUnstableWsl) {
  auto p = make();
  // Both attempts exit 0 but complain on stderr about the systemd user session. The first
  // complaint causes one terminate and one retry. The second result is returned as it stands, so
  // recovery happens at most once.
  commands.on_sequence("systemctl start docker", {exit_with(0, "", "Failed to start the systemd user session"),
                                                  exit_with(0, "", "failed to start the systemd user session")});
  const auto result = p->start_docker_with_recovery("Tavirel-Duix");
  EXPECT_EQ(result.stderr_text, "failed to start the systemd user session");
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"docker-start", "terminate", "docker-start"}));
  // Starting Docker uses the command timeout, not the render timeout that plain `run` defaults to.
  EXPECT_EQ(commands.calls()[0].timeout, settings->duix_runtime_command_timeout_seconds);
  EXPECT_TRUE(has_line_starting(log_messages(), "Duix Runtime detected WSL startup instability; terminating distro and "
                                                "retrying docker start. details=Failed to start the systemd user session"));
}

TEST_F(FlowTest, DockerStartFailureIsNotRetried) {
  auto p = make();
  // A nonzero exit such as a 124 timeout throws straight away. Only the instability text in a
  // completed result leads to the terminate-and-retry path, as the single `docker-start` kind
  // shows.
  commands.on("systemctl start docker", exit_with(124, "", "Command timed out after 120s"));
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->start_docker_with_recovery("D"); }),
            "Duix Runtime command failed: Command timed out after 120s");
  EXPECT_EQ(commands.kinds(), std::vector<std::string>{"docker-start"});
}

TEST_F(FlowTest, GpuCheck) {
  auto p = make();
  // With the default fake answers, `nvidia-smi` succeeds and the check passes silently.
  p->ensure_wsl_gpu_available("D");
  const std::string prefix =
      "WSL 内无法访问 NVIDIA GPU，Duix 数字人渲染服务无法启动。请确认系统为 Windows 10 21H2 或 Windows 11，并安装或升级支持 "
      "WSL GPU 的 NVIDIA Studio/Game Ready 驱动；完成后重启 Windows 再打开 Tavirel。 详情：";
  // A failing check with no output gets the fixed GPU prefix followed by a fallback detail.
  commands.on("nvidia-smi", exit_with(1));
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->ensure_wsl_gpu_available("D"); }),
            prefix + "WSL 内无法访问 NVIDIA GPU");
  // The detail comes from stderr in preference to stdout ("ignored") and keeps only the last 800
  // characters. Of 200 'a' plus 800 'b', 1000 characters in all, the kept tail is the 800 'b'.
  commands.on("nvidia-smi", exit_with(1, "ignored", std::string(200, 'a') + std::string(800, 'b')));
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->ensure_wsl_gpu_available("D"); }), prefix + std::string(800, 'b'));
}

TEST_F(FlowTest, ImageLoadSignatures) {
  auto p = make();
  // `docker load` exits 0 here, yet stderr carries the out-of-space signature, so the step still
  // fails. The detail shown after the fixed message is the stdout text.
  commands.on("docker load", exit_with(0, "Loaded image: x", "NO SPACE LEFT ON DEVICE"));
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->run_docker_load("D", "/c/img.tar"); }),
            "Docker 镜像加载失败，可能是磁盘空间不足或镜像缓存损坏。请释放 C 盘空间后点击修复 Runtime，Tavirel 会重新加载 "
            "Duix 镜像。 详情：Loaded image: x");
  commands.on("docker load", exit_with(0, "Loaded image: x"));
  // Without a failure signature, the load result is returned as is.
  EXPECT_EQ(p->run_docker_load("D", "/c/img.tar").stdout_text, "Loaded image: x");
  // The load runs inside the distribution, with the script `docker load -i <path>` as its last
  // argument.
  EXPECT_NE(commands.calls().back().args.back().find("docker load -i /c/img.tar"), std::string::npos);
}

TEST_F(FlowTest, ImageStepSkipsOnlyAMatchingPresentImage) {
  // With no earlier state, the image tar is extracted and loaded. The state records stage
  // `load_image` at 74 percent and marks the distribution as installed.
  write_package();
  auto p = make();
  const auto plan = p->build_install_plan();
  p->ensure_image_loaded(plan, std::nullopt);
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"extract", "load"}));
  EXPECT_EQ(state_json()["progress_stage"], "load_image");
  EXPECT_EQ(state_json()["progress_percent"], 74);
  EXPECT_TRUE(state_json()["distro_installed"].get<bool>());

  // An installed state whose stored fingerprint equals the plan's lets the step check only that
  // the image exists before skipping.
  DuixRuntimeProvisionState installed;
  installed.installed = installed.distro_installed = true;
  installed.details = Json{{"runtime_fingerprint", p->runtime_fingerprint(plan)}};
  commands.clear();
  p->ensure_image_loaded(plan, installed);
  EXPECT_EQ(commands.kinds(), std::vector<std::string>{"image-exists"});
  EXPECT_TRUE(log_messages().back().starts_with("Duix Runtime image already exists with matching runtime fingerprint"));
  commands.clear();
  // When the image inspect fails, a matching fingerprint is not enough, and the extract and load
  // run again.
  commands.on("docker image inspect", exit_with(1));
  p->ensure_image_loaded(plan, installed);
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"image-exists", "extract", "load"}));
}

// ---------------------------------------------------------------------------------------------
// The engine container

TEST_F(FlowTest, StartWhenAlreadyReadyRunsNothing) {
  // A full status report that is already ready makes `start` a no-op. No command runs, nothing
  // launches, and the state is written with `start-noop`, all flags true and details holding only
  // the fingerprint and status.
  write_package();
  status->full = [] { return full_report(true); };
  auto p = make();
  const auto result = p->start();
  EXPECT_TRUE(result.ready);
  EXPECT_TRUE(commands.calls().empty());
  EXPECT_TRUE(launcher.launches.empty());
  const Json state = state_json();
  EXPECT_EQ(state["last_action"], "start-noop");
  for (const char* flag : {"ready", "installed", "distro_installed", "image_loaded", "container_running"})
    EXPECT_TRUE(state[flag].get<bool>()) << flag;
  std::vector<std::string> keys;
  for (const auto& [k, v] : state["details"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime_fingerprint", "status"}));
  const auto lines = log_messages();
  // The start request log embeds the resource snapshot in a Python-dict style, here with the
  // fixture's 16384 MB, low policy and no active uses.
  EXPECT_EQ(lines[0], "Duix Runtime start requested resource_snapshot={'system_memory_total_mb': 16384, "
                      "'resource_policy': 'low', 'active_uses': 0}");
  EXPECT_TRUE(lines[1].starts_with("Duix Runtime start skipped; service already ready total_seconds=0.0 resource_snapshot={"));
}

TEST_F(FlowTest, StartLaunchesTheContainerAndWaits) {
  write_package();
  // `ready_after(2)` makes the status turn ready on the wait's second check. That gives three full
  // checks in all: the first pre-start check and two during the wait.
  status->ready_after(2);
  auto p = make();
  const auto result = p->start();
  EXPECT_TRUE(result.ready);
  // The GPU is checked and Docker started, and any old container is removed, before the container
  // command is launched. Its output goes to the runtime log file under the logs directory.
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"gpu", "docker-start", "rm"}));
  ASSERT_EQ(launcher.launches.size(), 1u);
  const auto& launch = launcher.launches[0];
  EXPECT_EQ(launch.cwd, settings->project_root);
  EXPECT_EQ(launch.out, settings->logs_dir / "runtime/duix-avatar.out.log");
  EXPECT_EQ(launch.args, p->run_container_command("Tavirel-Duix", "tavirel-duix-avatar",
                                                  "guiji2025/duix.avatar-5090:0.1.0_sdk_slim"));
  // The container is removed twice: on its own and inside the launched command line.
  EXPECT_NE(launch.args.back().find("docker rm -f tavirel-duix-avatar"), std::string::npos);
  // The launched process is kept as the managed avatar process so that `stop` can end it later.
  EXPECT_EQ(p->avatar_process(), launch.process);
  const auto lines = log_messages();
  EXPECT_TRUE(has_line_starting(lines, "managed_process_pid=4242 stdout=" + launch.out.string() + " stderr="));
  // The finish line reports the whole start as 2.0 seconds, all of it spent waiting for the API,
  // with Docker taking 0.0.
  EXPECT_TRUE(has_line_starting(lines, "Duix Runtime start finished ready=True total_seconds=2.0 docker_seconds=0.0 "
                                       "api_seconds=2.0 resource_snapshot="));
  const Json state = state_json();
  EXPECT_EQ(state["last_action"], "start");
  EXPECT_TRUE(state["container_running"].get<bool>());
  EXPECT_TRUE(state["details"].contains("diagnostic"));
  EXPECT_EQ(status->full_calls, 3);  // the first check, then the wait's two
}

TEST_F(FlowTest, StartThatNeverGetsReadyRaisesAndKeepsTheChild) {
  write_package();
  // Every launched process here has no process id, so the launch log has to fall back to
  // "unknown".
  launcher.make = [] {
    auto process = std::make_shared<FakeProcess>();
    process->process_id.reset();
    return process;
  };
  // A startup wait of 0 seconds allows exactly one readiness check inside the wait before `start`
  // gives up.
  auto p = make([](auto& o) { o.startup_wait_seconds = 0; });
  const std::string error = error_of<DuixRuntimeProvisioningError>([&] { p->start(); });
  EXPECT_TRUE(error.starts_with("数字人引擎启动流程已完成，但服务未就绪。Duix API 未就绪：duix_api is down。Tavirel 已记录诊断信息")) << error;
  EXPECT_EQ(status->full_calls, 2);  // the first check and exactly one in the wait
  // After the not-ready error the child is still held, so a later `stop` can still end it.
  EXPECT_NE(p->avatar_process(), nullptr);
  const Json state = state_json();
  // The failed start clears `ready`, `installed` and `container_running`, but keeps
  // `distro_installed` and `image_loaded`, because those steps did complete.
  EXPECT_FALSE(state["ready"].get<bool>() || state["installed"].get<bool>() || state["container_running"].get<bool>());
  EXPECT_TRUE(state["distro_installed"].get<bool>() && state["image_loaded"].get<bool>());
  EXPECT_TRUE(has_line_starting(log_messages(), "managed_process_pid=unknown stdout="));
}

TEST_F(FlowTest, StopRemovesAndTerminates) {
  write_package();
  status->ready_after(1);
  auto p = make();
  p->start();
  // A child that ignores the request to end is killed after the wait.
  launcher.launches[0].process->ends_on_terminate = false;
  status->full = [] { return full_report(false, {{"duix_api", RuntimeCheckStatus::missing}}); };
  commands.clear();
  // `stop` runs only the container removal, then terminates once and kills once. It clears the
  // managed process and logs the still-running warning.
  const auto result = p->stop();
  EXPECT_FALSE(result.ready);
  EXPECT_EQ(commands.kinds(), std::vector<std::string>{"rm"});
  EXPECT_EQ(launcher.launches[0].process->terminated, 1);
  EXPECT_EQ(launcher.launches[0].process->killed, 1);
  EXPECT_EQ(p->avatar_process(), nullptr);
  EXPECT_TRUE(has_line_starting(log_messages(), "managed_process_terminate_warning=still running after 5 seconds"));
  const Json state = state_json();
  EXPECT_EQ(state["last_action"], "stop");
  // Stopping clears the ready and running flags but leaves the install flags alone, so a later
  // start need not reinstall.
  EXPECT_FALSE(state["ready"].get<bool>() || state["container_running"].get<bool>());
  EXPECT_TRUE(state["installed"].get<bool>() && state["distro_installed"].get<bool>() && state["image_loaded"].get<bool>());

  // A child that had ended by itself is only forgotten.
  status->ready_after(1);
  p->start();
  // The second child already reports an exit code of 0, so `stop` sends it no terminate and only
  // drops the reference.
  launcher.launches[1].process->exit_code = 0;
  p->stop();
  EXPECT_EQ(launcher.launches[1].process->terminated, 0);
  EXPECT_EQ(p->avatar_process(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Distribution import

TEST_F(FlowTest, ImportDecisions) {
  write_package();
  auto p = make();
  const auto plan = p->build_install_plan();
  // A state that marks the distribution installed with the plan's own fingerprint, which is the
  // "matching" case for the import decisions below.
  DuixRuntimeProvisionState matching;
  matching.installed = matching.distro_installed = true;
  matching.details = Json{{"runtime_fingerprint", p->runtime_fingerprint(plan)}};

  // Not listed (or listed as version 1): imported straight away.
  commands.on("wsl.exe -l -v", exit_with(0, "* Tavirel-Duix Stopped 1\n"));
  p->ensure_distro_imported(plan, matching);
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"list", "extract", "import"}));
  EXPECT_EQ(commands.calls_with("--import")[0].args,
            (std::vector<std::string>{"wsl.exe", "--import", "Tavirel-Duix", plan.install_root, plan.distro_tar,
                                      "--version", "2"}));

  // Listed as version 2 and matching: kept, whatever else the probe says.
  commands.clear();
  // Listed as version 2 with a matching state, the distribution is kept even though the probe
  // fails with an unrelated error.
  commands.on("wsl.exe -l -v", exit_with(0, LISTED_V2));
  commands.on("bash -lc true", exit_with(1, "", "some other failure"));
  p->ensure_distro_imported(plan, matching);
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"list", "probe"}));
  EXPECT_EQ(log_messages().back(), "Tavirel-Duix distro already exists as WSL2, skipping import: Tavirel-Duix");

  // No stored state: not matching, so unregistered and imported again.
  commands.clear();
  // With no stored state the fingerprint cannot match, so the distribution is terminated,
  // unregistered and imported afresh. The log shows `existing=None` beside the expected
  // fingerprint fields.
  p->ensure_distro_imported(plan, std::nullopt);
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"list", "probe", "terminate", "unregister", "extract", "import"}));
  EXPECT_TRUE(has_line_starting(log_messages(), "Detected existing Tavirel-Duix distro without a matching runtime "
                                                "fingerprint; unregistering and reimporting: Tavirel-Duix existing=None "
                                                "expected={'schema_version': '1', 'runtime_version': '1.0.0'"));

  // The disk is gone: reimported as an orphan.
  commands.clear();
  // A probe error about a missing disk path marks the distribution as orphaned. It is reimported
  // even though the state matches.
  commands.on("bash -lc true", exit_with(1, "", "Failed to mount disk: ERROR_PATH_NOT_FOUND"));
  p->ensure_distro_imported(plan, matching);
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"list", "probe", "terminate", "unregister", "extract", "import"}));
}

TEST_F(FlowTest, ImportRecoveries) {
  write_package();
  auto p = make();
  const auto plan = p->build_install_plan();
  // A location in use: the user-scoped root, which then succeeds.
  commands.on_sequence("--import", {exit_with(1, "", "ERROR_FILE_EXISTS"), exit_with(0)});
  ScopedEnv user("USERNAME", "ann");
  ScopedEnv domain("USERDOMAIN", std::nullopt);
  EXPECT_EQ(p->import_distro_from_plan(plan).exit_code, 0);
  const auto imports = commands.calls_with("--import");
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(imports[1].args[3], (p->state_dir() / "wsl/users/ann/Tavirel-Duix").string());

  // Missing kernel, no installer in the package: one log line, the kernel error, no state.
  commands.clear();
  // The kernel-update text appears in stdout this time, and the packaged kernel installer is
  // deleted. The flow can only log the skip and raise the kernel error, and it writes no state
  // file.
  commands.on("--import", exit_with(1, "WSL 2 requires an update to its kernel component. https://aka.ms/wsl2kernel"));
  fs::remove(package() / "installers/wsl/wsl_update_x64.msi");
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->import_distro_from_plan(plan); }),
            "WSL2 Linux 内核组件缺失，无法导入 Tavirel-Duix。请点击“准备宿主机”或“安装 Runtime”，Tavirel 会使用内置 "
            "wsl_update_x64.msi 修复后继续安装。");
  EXPECT_TRUE(has_line_starting(log_messages(), "WSL2 kernel update skipped; packaged installer is missing: "));
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(FlowTest, KernelUpdateOutcomes) {
  write_package();
  auto p = make();
  const auto plan = p->build_install_plan();
  // Every import in this test fails with the kernel link on stderr, so each call goes through the
  // packaged kernel installer.
  commands.on("--import", exit_with(1, "", "see aka.ms/wsl2kernel"));

  // 3010: restart needed; no further import.
  commands.on("msiexec.exe", exit_with(3010));
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->import_distro_from_plan(plan); }),
            "WSL2 Linux 内核组件已修复，需要重启 Windows 后继续准备数字人引擎。");
  EXPECT_EQ(commands.count("--import"), 1u);
  Json state = state_json();
  EXPECT_EQ(state["progress_stage"], "needs_restart");
  EXPECT_EQ(state["progress_percent"], 30);
  EXPECT_EQ(state["last_action"], "install-needs-restart");
  EXPECT_EQ(state["details"]["requires_reboot"], true);
  // The installer runs with the command timeout.
  EXPECT_EQ(commands.calls_with("msiexec.exe")[0].timeout, settings->duix_runtime_command_timeout_seconds);

  // Installed, but the retry still reports the kernel: the needs-WSL-update state.
  commands.clear();
  // When the installer succeeds, the import is retried once, for two in this call. When the retry
  // still names the kernel, the state becomes `needs_wsl_update` at 28 percent and records that
  // the offline installer exists and where.
  commands.on("msiexec.exe", exit_with(0));
  EXPECT_TRUE(error_of<DuixRuntimeProvisioningError>([&] { p->import_distro_from_plan(plan); }).starts_with("WSL2 Linux 内核组件缺失"));
  EXPECT_EQ(commands.count("--import"), 2u);
  state = state_json();
  EXPECT_EQ(state["progress_stage"], "needs_wsl_update");
  EXPECT_EQ(state["progress_percent"], 28);
  EXPECT_EQ(state["last_action"], "install-needs-wsl-update");
  EXPECT_EQ(state["progress_message"], "WSL2 Linux 内核组件缺失，需要使用 Tavirel 内置修复包处理后继续准备数字人引擎。");
  EXPECT_EQ(state["details"]["offline_installer_available"], true);
  EXPECT_EQ(state["details"]["offline_installer_path"], *plan.wsl_kernel_installer);

  // Another installer failure: logged with its exit code.
  commands.on("msiexec.exe", exit_with(1603));
  EXPECT_ANY_THROW(p->import_distro_from_plan(plan));
  EXPECT_EQ(log_messages().back().rfind("WSL2 kernel update installer failed: exit_code=1603", 0), 0u);
}

TEST_F(FlowTest, PublicImportOfAHealthyDistribution) {
  write_package();
  auto p = make();
  // With a healthy WSL2 listing, the public `import_distro` returns a result that reports the
  // existing distribution and never calls `--import`.
  commands.on("wsl.exe -l -v", exit_with(0, LISTED_V2));
  const auto result = p->import_distro();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stdout_text, "Tavirel-Duix distro already exists as WSL2.\n");
  EXPECT_EQ(commands.count("--import"), 0u);
}

// ---------------------------------------------------------------------------------------------
// Host preparation

TEST_F(FlowTest, PrepareHostReadsTheScriptsAnswer) {
  write_package();
  auto p = make();
  const auto plan = p->build_install_plan();
  // Each case pairs a canned script run with the result fields it should produce, and every case
  // also checks that the exit code passes through.
  struct Case {
    CommandResult run;
    bool ready, elevation;
    std::optional<std::string> installer;
    std::string message;
  };
  // Exit 10 with no JSON asks for elevation and gives the default "finished" message.
  const Case cases[] = {
      {exit_with(10), false, true, std::nullopt, "Duix host preparation finished."},
      {exit_with(0, R"({"ready": false, "message": "not yet"})"), false, false, std::nullopt, "not yet"},
      {exit_with(3, R"({"requires_elevation": true})"), false, true, std::nullopt, R"({"requires_elevation": true})"},
      {exit_with(0, R"(noise {"offline_installer_path": 12, "message": ""})", "err text"), true, false, "12", "err text"},
      {exit_with(1, "", "   "), false, false, std::nullopt, ""},
      {exit_with(1, "", std::string(3000, 'e')), false, false, std::nullopt, std::string(800, 'e')},
  };
  for (const auto& c : cases) {
    commands.on("prepare-host.ps1", c.run);
    const auto result = p->prepare_host();
    EXPECT_EQ(result.ready, c.ready) << c.run.stdout_text;
    EXPECT_EQ(result.requires_elevation, c.elevation) << c.run.stdout_text;
    EXPECT_EQ(result.offline_installer_path, c.installer) << c.run.stdout_text;
    EXPECT_EQ(result.message, c.message) << c.run.stdout_text;
    EXPECT_EQ(result.exit_code, c.run.exit_code);
  }
  // The script gets both packaged WSL installers from the plan as named arguments. It runs through
  // PowerShell with the execution policy bypassed.
  EXPECT_EQ(commands.calls().back().args,
            (std::vector<std::string>{"powershell.exe", "-ExecutionPolicy", "Bypass", "-File",
                                      (p->runtime_root() / "scripts/prepare-host.ps1").string(), "-WslInstaller",
                                      *plan.wsl_installer, "-WslKernelInstaller", *plan.wsl_kernel_installer}));
}

TEST_F(FlowTest, PrepareHostStates) {
  write_package();
  auto p = make();
  // The state written beforehand checks that `prepare_host` merges into the existing state:
  // `installed` and the old `error_message` survive the update.
  write_state(Json{{"installed", true}, {"details", {{"error_message", "old"}}}});
  commands.on("prepare-host.ps1", exit_with(0, R"({"ready": false, "requires_reboot": true, "message": "重启"})"));
  p->prepare_host();
  Json state = state_json();
  EXPECT_FALSE(state["ready"].get<bool>());
  EXPECT_TRUE(state["installed"].get<bool>());
  EXPECT_EQ(state["last_action"], "prepare-host");
  // A reboot answer puts the state at stage `needs_restart` and 20 percent. The details keys then
  // appear in this fixed order, with the older key first.
  EXPECT_EQ(state["progress_stage"], "needs_restart");
  EXPECT_EQ(state["progress_percent"], 20);
  EXPECT_EQ(state["details"]["requires_reboot"], true);
  EXPECT_EQ(state["details"]["error_message"], "old");
  std::vector<std::string> keys;
  for (const auto& [k, v] : state["details"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"error_message", "runtime_fingerprint", "progress", "ready",
                                            "requires_elevation", "requires_reboot", "requires_wsl_update",
                                            "offline_installer_available", "offline_installer_path", "exit_code",
                                            "message"}));
  // A `requires_wsl_update` answer alone also maps to the `needs_restart` stage.
  commands.on("prepare-host.ps1", exit_with(0, R"({"requires_wsl_update": true})"));
  p->prepare_host();
  EXPECT_EQ(state_json()["progress_stage"], "needs_restart");
  // A ready host gives stage `host_ready` at 12 percent. The service's own `ready` flag stays
  // false, because nothing is running yet.
  commands.on("prepare-host.ps1", exit_with(0, R"({"ready": true})"));
  p->prepare_host();
  EXPECT_EQ(state_json()["progress_stage"], "host_ready");
  EXPECT_EQ(state_json()["progress_percent"], 12);
  EXPECT_FALSE(state_json()["ready"].get<bool>());
}

TEST_F(FlowTest, PrepareHostEarlyReturnsTouchNothing) {
  auto p = make();
  // Without a package the script is missing. Exit code 127 and a message naming the script path
  // are returned before anything runs.
  auto result = p->prepare_host();
  EXPECT_EQ(result.exit_code, 127);
  EXPECT_EQ(result.message, "Duix host preparation script is missing: " +
                                (p->runtime_root() / "scripts/prepare-host.ps1").string());
  // Empty settings make the platform macOS. The Windows step is skipped with exit 0 and a
  // not-ready result, and it neither runs a command nor writes state.
  use_settings({});
  result = make()->prepare_host();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_FALSE(result.ready);
  EXPECT_EQ(result.message, "当前平台为 macos，无需执行 Windows 宿主机准备。");
  EXPECT_TRUE(commands.calls().empty());
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(FlowTest, ElevatedPrepareHost) {
  write_package();
  auto p = make();
  // The elevated script writes its answer (with a byte-order mark) and the wrapper its exit code.
  commands.on("-Command", [&](const FakeCommands::Call&) {
    write_text(p->state_dir() / "prepare-host-elevated-result.json", "\xEF\xBB\xBF{\"ready\": true}");
    return exit_with(0);
  });
  auto result = p->request_elevated_prepare_host();
  EXPECT_TRUE(result.ready);
  EXPECT_EQ(result.message, "已请求管理员权限准备数字人引擎，请在 Windows 弹窗中确认。");
  const auto call = commands.calls_with("-Command")[0];
  // The elevation wrapper uses the render timeout.
  EXPECT_EQ(call.timeout, settings->duix_render_timeout_seconds);
  const std::string& wrapper = call.args.back();
  // Every argument of the elevated run stays one argument, blanks and all.
  EXPECT_NE(wrapper.find("-ArgumentList @('\"-NoProfile\"', '\"-ExecutionPolicy\"', '\"Bypass\"', '\"-File\"', '\"" +
                         (p->runtime_root() / "scripts/prepare-host.ps1").string() + "\"'"),
            std::string::npos)
      << wrapper;
  // The wrapper waits for the elevated process, then writes `exit_code=<n>` to the error file and
  // exits with the same code.
  EXPECT_NE(wrapper.find(") -Verb RunAs -Wait -PassThru; Set-Content -LiteralPath '" +
                         (p->state_dir() / "prepare-host-elevated-error.txt").string() +
                         "' -Value ('exit_code=' + $process.ExitCode) -Encoding UTF8; exit $process.ExitCode"),
            std::string::npos);
  EXPECT_EQ(state_json()["last_action"], "prepare-host");

  // No answer file: the error file's text.
  commands.on("-Command", [&](const FakeCommands::Call&) {
    write_text(p->state_dir() / "prepare-host-elevated-error.txt", "\xEF\xBB\xBF" "exit_code=1223\r\n");
    return exit_with(1223);
  });
  result = p->request_elevated_prepare_host();
  EXPECT_FALSE(result.ready);
  EXPECT_EQ(result.message, "exit_code=1223");
  EXPECT_EQ(result.exit_code, 1223);
}

// ---------------------------------------------------------------------------------------------
// Install flow

TEST_F(FlowTest, InstallFromNothingToReady) {
  write_package();
  status->ready_after(1);
  auto p = make();
  commands.on("prepare-host.ps1", exit_with(0, R"({"ready": true})"));
  const auto result = p->install();
  EXPECT_TRUE(result.ready);
  // A full install runs host preparation, the distribution list, the extract and the import. It
  // then checks the GPU, starts Docker, extracts and loads the image, and removes the old
  // container before one launch, which is why `extract` appears twice.
  EXPECT_EQ(commands.kinds(), (std::vector<std::string>{"prepare-host", "list", "extract", "import", "gpu", "docker-start",
                                                        "extract", "load", "rm"}));
  EXPECT_EQ(launcher.launches.size(), 1u);
  const Json state = state_json();
  // Success leaves the state at `ready`, 100 percent, with the details keys in this order.
  EXPECT_EQ(state["progress_stage"], "ready");
  EXPECT_EQ(state["progress_percent"], 100);
  EXPECT_EQ(state["last_action"], "install");
  std::vector<std::string> keys;
  for (const auto& [k, v] : state["details"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime_fingerprint", "plan", "status", "diagnostic"}));
}

TEST_F(FlowTest, InstallWithAnIncompletePackageChangesNothing) {
  auto p = make();
  // A package with no manifest fails while the plan is being built. No command runs and no state
  // file is created.
  const std::string error = error_of<DuixRuntimeProvisioningError>([&] { p->install(); });
  EXPECT_TRUE(error.starts_with("Duix Runtime install plan is incomplete: " + p->manifest_path().string() + ", "));
  EXPECT_TRUE(commands.calls().empty());
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(FlowTest, InstallStops) {
  write_package();
  auto p = make();
  // Rights needed and WSL2 not working: the administrator message, a failed state at 12.
  commands.on("prepare-host.ps1", exit_with(10));
  status->full = [] { return full_report(false, {{"wsl2", RuntimeCheckStatus::missing}}); };
  EXPECT_TRUE(error_of<DuixRuntimeProvisioningError>([&] { p->install(); }).starts_with("数字人引擎首次准备需要管理员权限"));
  Json state = state_json();
  EXPECT_EQ(state["last_action"], "install-failed");
  EXPECT_EQ(state["progress_stage"], "failed");
  EXPECT_EQ(state["progress_percent"], 12);

  // Rights needed but WSL2 works: the flow goes on (here to a Docker failure at 52).
  status->full = [] { return full_report(false, {{"duix_api", RuntimeCheckStatus::missing}}); };
  commands.on("systemctl start docker", exit_with(1, "", "dockerd failed"));
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->install(); }), "Duix Runtime command failed: dockerd failed");
  state = state_json();
  EXPECT_EQ(state["progress_percent"], 52);
  EXPECT_EQ(state["details"]["error_message"], "Duix Runtime command failed: dockerd failed");

  // A restart needed: the restart stop, not resumed at start-up.
  commands.on("prepare-host.ps1", exit_with(0, R"({"ready": false, "requires_reboot": true, "message": "请重启"})"));
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->install(); }), "请重启");
  state = state_json();
  EXPECT_EQ(state["last_action"], "install-needs-restart");
  EXPECT_EQ(state["progress_stage"], "needs_restart");
  EXPECT_EQ(state["progress_percent"], 20);
  EXPECT_EQ(state["details"]["requires_reboot"], true);

  // An error text naming the kernel update, at any stage: the needs-WSL-update state.
  commands.on("prepare-host.ps1", exit_with(0, R"({"ready": true})"));
  // A Docker error that mentions the kernel update, with no packaged installer, still yields
  // `needs_wsl_update`, with `offline_installer_available` false.
  commands.on("systemctl start docker", exit_with(1, "", "WSL 2 kernel component update needed"));
  fs::remove(package() / "installers/wsl/wsl_update_x64.msi");
  EXPECT_ANY_THROW(p->install());
  state = state_json();
  EXPECT_EQ(state["progress_stage"], "needs_wsl_update");
  EXPECT_EQ(state["details"]["offline_installer_available"], false);
}

TEST_F(FlowTest, InstallOnMacosFailsWithTheHostMessage) {
  use_settings({});
  write_package();
  auto p = make();
  // On macOS, install turns the host message into an error and records a failed state at 8
  // percent.
  EXPECT_EQ(error_of<DuixRuntimeProvisioningError>([&] { p->install(); }), "当前平台为 macos，无需执行 Windows 宿主机准备。");
  EXPECT_EQ(state_json()["last_action"], "install-failed");
  EXPECT_EQ(state_json()["progress_percent"], 8);
}

TEST_F(FlowTest, InstallThatEndsNotReadyKeepsItsFinalState) {
  write_package();
  commands.on("prepare-host.ps1", exit_with(0, R"({"ready": true})"));
  // With a startup wait of 0 the install runs every step, but the service is never ready.
  auto p = make([](auto& o) { o.startup_wait_seconds = 0; });
  const std::string error = error_of<DuixRuntimeProvisioningError>([&] { p->install(); });
  EXPECT_TRUE(error.starts_with("数字人引擎安装流程已完成，但服务未就绪。")) << error;
  const Json state = state_json();
  EXPECT_EQ(state["last_action"], "install");
  // The final state keeps `last_action` as "install" but the stage as `failed` at 95 percent.
  // `installed` is false, while the distribution and image flags stay true.
  EXPECT_EQ(state["progress_stage"], "failed");
  EXPECT_EQ(state["progress_percent"], 95);
  EXPECT_FALSE(state["installed"].get<bool>());
  EXPECT_TRUE(state["distro_installed"].get<bool>() && state["image_loaded"].get<bool>());
}

// A changed package is imported and loaded again although an earlier install of the old package
// ended ready: the comparison sees the state from before this install's own progress writes.
TEST_F(FlowTest, InstallOfAChangedPackageReimports) {
  write_package(Json{{"runtime_version", "1.0.0"}, {"build", 1}});
  commands.on("prepare-host.ps1", exit_with(0, R"({"ready": true})"));
  commands.on("wsl.exe -l -v", exit_with(0, LISTED_V2));
  status->ready_after(0);
  auto p = make();
  p->install();
  // The same package again: distribution and image kept.
  commands.clear();
  // A second install of the same package finds the WSL2 listing and a matching fingerprint, so it
  // neither imports nor loads.
  p->install();
  EXPECT_EQ(commands.count("--import"), 0u);
  EXPECT_EQ(commands.count("docker load"), 0u);
  // A new package: reimported and reloaded.
  write_text(p->manifest_path(), R"({"runtime_version": "1.0.0", "build": 2})");
  commands.clear();
  p->install();
  // After the manifest changes, the install unregisters and imports once, and loads the image
  // once.
  EXPECT_EQ(commands.count("--unregister"), 1u);
  EXPECT_EQ(commands.count("--import"), 1u);
  EXPECT_EQ(commands.count("docker load"), 1u);
}

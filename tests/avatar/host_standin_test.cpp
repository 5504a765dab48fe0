// The host stand-in keeps what the runtime's provisioning relies on: distributions registered
// with wsl.exe, images and containers of Docker inside them (a container serving the engine
// stand-in until it is removed), the WSL kernel installer and 7-Zip's extraction.
#include <gtest/gtest.h>

#include <thread>

#include "fixtures/host_standin/host_standin.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/core/process.hpp"

using namespace tavirel_api;
using tavirel_test::HostStandin;
using tavirel_test::TempDir;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

class HostStandinTest : public ::testing::Test {
 protected:
  // Runs the command through execute_command with the temporary folder as its working folder;
  // timeout defaults to 30 in execute_command's units.
  CommandResult run(const std::vector<std::string>& args, std::int64_t timeout = 30) {
    return execute_command(args, timeout, work.path());
  }
  // Builds the same wsl.exe -d <distro> -u root -- bash -lc <script> vector that distro_command
  // produces; the default name matches the distro_name a provision state gets by default.
  CommandResult in_distro(const std::string& script, const std::string& distro = "Tavirel-Duix") {
    return run({"wsl.exe", "-d", distro, "-u", "root", "--", "bash", "-lc", script});
  }
  // A tar whose manifest names the image, as `docker save` writes it.
  fs::path image_tar(const std::string& reference) {
    // The reference is pasted into the JSON unescaped, so it must not contain a double quote or a
    // backslash; the manifest is the only member of the tar.
    write_text(work / "image" / "manifest.json", R"([{"Config": "c.json", "RepoTags": [")" + reference + R"("]}])");
    const fs::path tar = work / "image.tar";
    // A packing failure is only an EXPECT, so the path is still returned and the later docker load
    // check also fails.
    EXPECT_EQ(run_process({"tar", "-cf", tar.string(), "-C", (work / "image").string(), "manifest.json"}).exit_code, 0);
    return tar;
  }

  TempDir work;
  HostStandin host;
};

}  // namespace

// Walks one distribution through its life: empty listing, failed and successful import, duplicate
// import, Running and Stopped states, missing disk, occupied install folder and unregistering.
TEST_F(HostStandinTest, DistributionsAreImportedListedTerminatedAndUnregistered) {
  CommandResult list = run({"wsl.exe", "-l", "-v"});
  // With nothing registered, the listing exits 1 with the text that
  // looks_like_wsl_no_distribution_output recognises.
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_TRUE(looks_like_wsl_no_distribution_output(list.stdout_text));

  write_text(work / "rootfs.tar", "rootfs");
  const fs::path install = work / "wsl" / "Tavirel-Duix";
  // Importing from a tar that does not exist exits 1 and registers nothing, so the next import
  // under the same name succeeds.
  EXPECT_EQ(run({"wsl.exe", "--import", "Tavirel-Duix", install.string(), (work / "missing.tar").string(), "--version", "2"})
                .exit_code,
            1);
  EXPECT_EQ(run({"wsl.exe", "--import", "Tavirel-Duix", install.string(), (work / "rootfs.tar").string(), "--version", "2"})
                .exit_code,
            0);
  // A successful import leaves ext4.vhdx in the install folder; later steps move and delete this
  // file.
  EXPECT_TRUE(fs::exists(install / "ext4.vhdx"));
  const CommandResult again =
      run({"wsl.exe", "--import", "Tavirel-Duix", install.string(), (work / "rootfs.tar").string(), "--version", "2"});
  // A second import under a registered name is refused with wsl.exe's CRLF-terminated text,
  // matched exactly.
  EXPECT_EQ(again.stderr_text, "A distribution with the supplied name already exists.\r\n");

  list = run({"wsl.exe", "-l", "-v"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_TRUE(wsl_distro_is_version2(list.stdout_text, "Tavirel-Duix"));
  EXPECT_NE(list.stdout_text.find("Stopped"), std::string::npos);
  // Under bash -lc, $0 is the shell's name, so "bash inside" shows that the script ran in bash
  // inside the distribution.
  EXPECT_EQ(in_distro("echo $0 inside").stdout_text, "bash inside\n");
  // Running a command moves the distribution to Running; --terminate puts it back to Stopped.
  EXPECT_NE(run({"wsl.exe", "-l", "-v"}).stdout_text.find("Running"), std::string::npos);
  EXPECT_EQ(run({"wsl.exe", "--terminate", "Tavirel-Duix"}).exit_code, 0);
  EXPECT_NE(run({"wsl.exe", "-l", "-v"}).stdout_text.find("Stopped"), std::string::npos);

  // A distribution whose disk went missing does not start; its install location stays taken
  // while a disk lies there.
  fs::rename(install / "ext4.vhdx", work / "ext4.vhdx");
  EXPECT_NE(in_distro("true").stderr_text.find("ERROR_PATH_NOT_FOUND"), std::string::npos);
  fs::rename(work / "ext4.vhdx", install / "ext4.vhdx");
  // A folder that already holds an ext4.vhdx counts as taken even though no distribution is
  // registered there, so importing "Other" into it reports ERROR_FILE_EXISTS.
  write_text(work / "taken" / "ext4.vhdx", "old disk");
  EXPECT_NE(run({"wsl.exe", "--import", "Other", (work / "taken").string(), (work / "rootfs.tar").string()})
                .stderr_text.find("ERROR_FILE_EXISTS"),
            std::string::npos);

  // Unregistering deletes the disk; a second unregister exits 1, and commands then get the
  // no-such-distribution text.
  EXPECT_EQ(run({"wsl.exe", "--unregister", "Tavirel-Duix"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(install / "ext4.vhdx"));
  EXPECT_EQ(run({"wsl.exe", "--unregister", "Tavirel-Duix"}).exit_code, 1);
  EXPECT_EQ(in_distro("true").stderr_text, "There is no distribution with the supplied name.\r\n");
  // calls_of keeps calls in order without the program name, so the first recorded wsl.exe call is
  // the opening listing.
  EXPECT_EQ(host.calls_of("wsl.exe").front(), (std::vector<std::string>{"-l", "-v"}));
}

TEST_F(HostStandinTest, RulesAnswerFirstAndCountTheirUses) {
  host.add_rule({{"program", "wsl.exe"}, {"args_prefix", {"--import"}}, {"times", 1}, {"exit_code", 1},
                 {"stderr", "Please run 'wsl --update'"}, {"encoding", "utf-16le"}});
  write_text(work / "rootfs.tar", "rootfs");
  const std::vector<std::string> import{"wsl.exe", "--import", "D", (work / "d").string(), (work / "rootfs.tar").string()};
  // The rule's stderr is stored UTF-16LE and comes back decoded, with stdout empty and exit 1.
  EXPECT_EQ(run(import), (CommandResult{1, "", "Please run 'wsl --update'"}));
  EXPECT_EQ(run(import).exit_code, 0);
  // Encoding applies to stdout too: GBK bytes decode back to the same text.
  host.add_rule({{"program", "nvidia-smi"}, {"exit_code", 9}, {"stdout", "无 GPU"}, {"encoding", "gbk"}});
  EXPECT_EQ(run({"nvidia-smi"}), (CommandResult{9, "无 GPU", ""}));
}

TEST_F(HostStandinTest, DockerImagesAndTheEngineContainer) {
  host.add_distro("Tavirel-Duix");
  host.set_docker_state({{"running", false}});
  // With the daemon marked stopped, docker version exits 1 until systemctl start docker brings it
  // up.
  EXPECT_EQ(in_distro("docker version --format '{{.Server.Version}}'").exit_code, 1);
  // The start script's first step brings the daemon up.
  EXPECT_EQ(in_distro("timeout 30s systemctl start docker && docker version --format '{{.Server.Version}}'").stdout_text,
            "24.0.7\n");

  const std::string image = "guiji2025/duix.avatar-5090:0.1.0_sdk_slim";
  EXPECT_EQ(in_distro("docker image inspect " + image + " --format '{{.RepoTags}}'").exit_code, 1);
  // docker load reports the name taken from the tar manifest's RepoTags, and inspect then lists it
  // as the only tag.
  EXPECT_EQ(in_distro("docker load -i " + image_tar(image).string()).stdout_text, "Loaded image: " + image + "\n");
  EXPECT_EQ(in_distro("docker image inspect " + image + " --format '{{.RepoTags}}'").stdout_text, "[" + image + "]\n");

  // `docker run` serves the engine in the foreground until the container is removed.
  const int port = tavirel_test::free_port();
  host.set_engine({{"port", port}});
  const fs::path data = work / "face2face";
  fs::create_directories(data);
  const std::string run_script = "docker run --rm --name tavirel-duix-avatar --network host --gpus all --runtime nvidia "
                                 "--privileged --shm-size 8g -v " + data.string() + ":/code/data " + image +
                                 " bash -lc 'cd /code && python -u /code/app_local.py'";
  SpawnOptions quiet;
  // Output is not piped, so nothing has to drain the long-running container's output.
  quiet.pipe_stdout = quiet.pipe_stderr = false;
  auto container =
      ChildProcess::spawn({"wsl.exe", "-d", "Tavirel-Duix", "-u", "root", "--", "bash", "-lc", run_script}, quiet);
  DuixRuntimeHttpClient http;
  std::string answer;
  // Up to 500 attempts with a 20 ms sleep after each network error give the engine about 10
  // seconds plus request time; the first non-empty reply ends the loop.
  for (int i = 0; i < 500 && answer.empty(); ++i) {
    try {
      answer = http.get_text("http://127.0.0.1:" + std::to_string(port) + "/easy/query?code=duix-runtime-status-check", 2);
    } catch (const DuixRuntimeNetworkError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Any reply proves the engine is serving; an unknown task code gets 10004 "task not found".
  EXPECT_EQ(answer, R"({"code":10004,"msg":"task not found"})");
  EXPECT_EQ(in_distro("docker ps --filter name=tavirel-duix-avatar --format '{{.Status}}'").stdout_text, "Up 1 second\n");
  // A second run under a name still in use exits 125.
  EXPECT_EQ(in_distro("docker run --rm --name tavirel-duix-avatar -v " + data.string() + ":/code/data " + image).exit_code,
            125);
  EXPECT_EQ(in_distro("docker rm -f tavirel-duix-avatar").exit_code, 0);
  // Removing the container ends the foreground docker run with a non-zero status.
  EXPECT_NE(container->wait(), 0);
  EXPECT_EQ(in_distro("docker ps --filter name=tavirel-duix-avatar --format '{{.Status}}'").stdout_text, "");
  // The removal script's form is silent and exits 0 even when nothing is left to remove.
  EXPECT_EQ(in_distro("docker rm -f tavirel-duix-avatar >/dev/null 2>&1 || true"), (CommandResult{0, "", ""}));
}

TEST_F(HostStandinTest, KernelInstallerAndArchiveExtraction) {
  write_text(work / "wsl_update_x64.msi", "msi");
  // Installing an existing .msi quietly exits 0.
  EXPECT_EQ(run({"msiexec.exe", "/i", (work / "wsl_update_x64.msi").string(), "/qn", "/norestart"}).exit_code, 0);
  // 1619 ("package could not be opened"), as far as an exit status of this system reaches.
  EXPECT_EQ(run({"msiexec.exe", "/i", (work / "none.msi").string(), "/qn", "/norestart"}).exit_code, 1619 & 0xFF);

  // A .tar.zst gives its tar, as 7-Zip does; a tar is unpacked.
  write_text(work / "pkg" / "rootfs.txt", "root file system");
  // ASSERT is used because every later step needs both the tar and its .zst.
  ASSERT_EQ(run_process({"tar", "-cf", (work / "Tavirel-Duix-1.0.0.tar").string(), "-C", (work / "pkg").string(),
                         "rootfs.txt"})
                .exit_code,
            0);
  ASSERT_EQ(run_process({"zstd", "-q", (work / "Tavirel-Duix-1.0.0.tar").string(), "-o",
                         (work / "Tavirel-Duix-1.0.0.tar.zst").string()})
                .exit_code,
            0);
  const fs::path cache = work / "cache";
  // On a .tar.zst, 7z writes only the decompressed tar into the -o folder, named by dropping .zst;
  // its size equals the original tar's.
  EXPECT_EQ(run({"7z", "x", "-aoa", "-o" + cache.string(), (work / "Tavirel-Duix-1.0.0.tar.zst").string()}).exit_code, 0);
  EXPECT_EQ(fs::file_size(cache / "Tavirel-Duix-1.0.0.tar"), fs::file_size(work / "Tavirel-Duix-1.0.0.tar"));
  // With -aoa, repeating the extraction overwrites the cached tar and still exits 0.
  EXPECT_EQ(run({"7z", "x", "-aoa", "-o" + cache.string(), (work / "Tavirel-Duix-1.0.0.tar.zst").string()}).exit_code, 0);
  EXPECT_EQ(run({"7z", "x", "-aoa", "-o" + (work / "out").string(), (work / "Tavirel-Duix-1.0.0.tar").string()}).exit_code,
            0);
  EXPECT_TRUE(fs::exists(work / "out" / "rootfs.txt"));
  // A missing archive makes 7z exit 2.
  EXPECT_EQ(run({"7z", "x", "-aoa", "-o" + cache.string(), (work / "none.zst").string()}).exit_code, 2);
  // The call log names the folder each tool ran in.
  EXPECT_EQ(host.calls().back()["cwd"], work.path().string());
}

// The Visual C++ runtime check through an injected runner (a Linux child can't exit 3010 or 740):
// every road from the probe to its one result, the programs each road starts, their argv, working
// folder, time-outs and environment, the elevated script's quoting, and the pinned installer digest.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <deque>

#include "support/process_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/host/windows_prerequisites.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

const char* WINERROR_126 =
    "OSError: [WinError 126] The specified module could not be found. Error loading "
    "\"C:\\env\\Lib\\site-packages\\torch\\lib\\c10.dll\" or one of its dependencies.";
const char* INSTALLER_BYTES = "MZ stand-in redistributable";

ProcessResult timed_out() { return result(124, "", ""); }
ProcessResult not_started() { return ProcessResult{127, "", "No such file or directory", ENOENT}; }

// A manager over a project root (with the bundled installer unless told otherwise) and a runner
// that answers each call from a script, in order.
struct Rig {
  TempDir dir;
  fs::path root;
  fs::path python = "C:/env/python.exe";
  std::deque<ProcessResult> answers;
  FakeRunner runner;

  explicit Rig(const std::string& root_name = "project") : root(dir / root_name) {
    write_text(installer(), INSTALLER_BYTES);
    runner.answer = [this](const auto&) {
      if (answers.empty()) throw std::logic_error("an unexpected child process");
      ProcessResult r = answers.front();
      answers.pop_front();
      return r;
    };
  }
  fs::path installer() const { return root / "runtime/tools/installers/vcredist/vc_redist.x64.exe"; }
  WindowsPrerequisiteResult check(std::string pinned = sha256_hex(INSTALLER_BYTES)) {
    WindowsPrerequisiteManager manager(root, {.process_runner = runner.runner(), .pinned_installer_sha256 = pinned});
    return manager.ensure_visual_cpp_runtime_for_python(python);
  }
  // The programs started, each by its first argument's last path component.
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& c : runner.commands) out.push_back(fs::path(c.at(0)).filename().string());
    return out;
  }
};

}  // namespace

TEST(WindowsPrerequisites, EveryRoadEndsInOneResult) {
  struct Case {
    const char* name;
    std::vector<ProcessResult> answers;  // probe, install, then elevation or the verifying probe
    const char* status;
    std::string message;  // "<path>" stands for the installer path
    std::vector<std::string> programs;
  };
  const std::vector<std::string> probe{"python.exe"}, install{"python.exe", "vc_redist.x64.exe"};
  const auto verified = std::vector<std::string>{"python.exe", "vc_redist.x64.exe", "python.exe"};
  const auto elevated = std::vector<std::string>{"python.exe", "vc_redist.x64.exe", "powershell.exe"};
  const Case cases[] = {
      {"probe passes without printing", {result(0)}, "present",
       "Visual C++ Runtime is already available to PyTorch.", probe},
      {"no torch module", {result(1, "", "ModuleNotFoundError: No module named 'torch'")}, "not_applicable",
       "ModuleNotFoundError: No module named 'torch'", probe},
      {"error 126 without torch", {result(1, "WINERROR 126 loading foo.dll")}, "not_applicable",
       "WINERROR 126 loading foo.dll", probe},
      {"silent failed probe", {result(1, " \n", "\n")}, "not_applicable",
       "PyTorch probe failed for a non-VC++ Runtime reason.", probe},
      {"probe times out", {timed_out()}, "not_applicable",
       "Command '['C:/env/python.exe', '-c', 'import torch; print('torch-ok')']' timed out after 30 seconds", probe},
      {"probe can't start", {not_started()}, "not_applicable", "No such file or directory", probe},
      {"3010 then a working probe", {result(1, "", WINERROR_126), result(3010), result(0)}, "installed",
       "Visual C++ Runtime was installed and PyTorch import now works.", verified},
      {"installed but still failing", {result(1, WINERROR_126), result(0), result(1, "still", "broken")},
       "install_unverified", "still\nbroken", verified},
      {"installed, silent verifying probe", {result(1, WINERROR_126), result(0), result(1)}, "install_unverified",
       "Visual C++ Runtime installer completed but PyTorch import still fails.", verified},
      {"740 then an approved elevation", {result(1, "Visual C++ Redistributable is NOT installed"), result(740), result(0)},
       "elevation_requested",
       "Visual C++ Runtime installer was started with Windows elevation; restart Tavirel after approving the "
       "installer if ASR is still unavailable.",
       elevated},
      {"access denied then an elevation that exits 3010", {result(1, WINERROR_126), result(5), result(3010)},
       "elevation_failed", "Windows elevation request failed.", elevated},
      {"1603 with the words, elevation refused",
       {result(1, WINERROR_126), result(1603, "", "Access Is Denied."), result(1, "", "The operation was canceled by the user.")},
       "elevation_failed", "The operation was canceled by the user.", elevated},
      {"other install failure", {result(1, WINERROR_126), result(1618)}, "install_failed",
       "Visual C++ Runtime installer exited with 1618.", install},
      {"other install failure with output", {result(1, WINERROR_126), result(1638, "newer version", "")},
       "install_failed", "newer version", install},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.answers.assign(c.answers.begin(), c.answers.end());
    const WindowsPrerequisiteResult r = rig.check();
    EXPECT_EQ(r.key, "visual_cpp_runtime") << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(rig.programs(), c.programs) << c.name;
    EXPECT_TRUE(rig.answers.empty()) << c.name;
    // The path is set on every road that got as far as the installer.
    const bool past_probe = r.status != "present" && r.status != "not_applicable";
    EXPECT_EQ(r.installer_path, past_probe ? std::optional(rig.installer().string()) : std::nullopt) << c.name;
  }
}

TEST(WindowsPrerequisites, NothingUnverifiedRuns) {
  // A missing installer, one that differs from the pinned digest, and a release that pinned
  // nothing: the probe alone runs, whatever the installer would do.
  struct Case {
    const char* name;
    bool present;
    std::string pinned;
    const char* message_prefix;
  };
  const Case cases[] = {
      {"missing", false, sha256_hex(INSTALLER_BYTES), "Bundled Visual C++ Runtime installer is missing: "},
      {"other digest", true, sha256_hex("the real one"), "Bundled Visual C++ Runtime installer failed verification: "},
      {"nothing pinned", true, "", "Bundled Visual C++ Runtime installer failed verification: "},
      {"blank pin", true, "  ", "Bundled Visual C++ Runtime installer failed verification: "},
  };
  for (const Case& c : cases) {
    Rig rig;
    if (!c.present) fs::remove(rig.installer());
    rig.answers = {result(1, "", WINERROR_126), result(0), result(0)};
    const auto r = rig.check(c.pinned);
    EXPECT_EQ(r.status, "missing_installer") << c.name;
    EXPECT_EQ(r.message, c.message_prefix + rig.installer().string()) << c.name;
    EXPECT_EQ(r.installer_path, rig.installer().string()) << c.name;
    EXPECT_EQ(rig.programs(), std::vector<std::string>{"python.exe"}) << c.name;
  }
  // The pin is compared whatever its letter case and surrounding blanks.
  Rig rig;
  rig.answers = {result(1, WINERROR_126), result(0), result(0)};
  std::string upper = sha256_hex(INSTALLER_BYTES);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(rig.check(" " + upper + "\n").status, "installed");
}

TEST(WindowsPrerequisites, ChildrenRunAsTheirRoadsSay) {
  // A project root whose name holds all five quotes PowerShell ends a single-quoted text at.
  Rig rig("O'Neil \u2018a\u2019 \u201Ab\u201B");
  ScopedEnv encoding("PYTHONIOENCODING", "latin-1");
  rig.answers = {result(1, WINERROR_126), result(740), result(0)};
  ASSERT_EQ(rig.check().status, "elevation_requested");
  const auto& commands = rig.runner.commands;
  const auto& options = rig.runner.options;
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{"C:/env/python.exe", "-c", "import torch; print('torch-ok')"}));
  EXPECT_EQ(commands[1], (std::vector<std::string>{rig.installer().string(), "/install", "/quiet", "/norestart"}));
  const std::string quoted_root =
      (rig.dir.path() / "O''Neil \u2018\u2018a\u2019\u2019 \u201A\u201Ab\u201B\u201B").string();
  EXPECT_EQ(commands[2],
            (std::vector<std::string>{
                "powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                "$p = Start-Process -FilePath '" + quoted_root +
                    "/runtime/tools/installers/vcredist/vc_redist.x64.exe' -ArgumentList '/install','/quiet','/norestart' "
                    "-Verb RunAs -Wait -PassThru; exit $p.ExitCode"}));
  const int timeouts[] = {30, 300, 600};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(options[i].cwd, rig.root) << i;
    EXPECT_EQ(options[i].timeout, std::chrono::seconds(timeouts[i])) << i;
  }
  // Only the probe gets an environment of its own: ours, with Python writing UTF-8.
  ASSERT_TRUE(options[0].env.has_value());
  EXPECT_EQ(options[0].env->at("PYTHONIOENCODING"), "utf-8");
  EXPECT_EQ(options[0].env->at("PATH"), std::getenv("PATH"));
  EXPECT_FALSE(options[1].env.has_value());
  EXPECT_FALSE(options[2].env.has_value());

  // The verifying probe is the first one again.
  Rig verify;
  verify.answers = {result(1, WINERROR_126), result(3010), result(0)};
  ASSERT_EQ(verify.check().status, "installed");
  EXPECT_EQ(verify.runner.commands[2], verify.runner.commands[0]);
  EXPECT_EQ(verify.runner.options[2].env, verify.runner.options[0].env);
  EXPECT_EQ(verify.runner.options[2].timeout, std::chrono::seconds(30));
}

TEST(WindowsPrerequisites, InstallerThatHangsOrCantStartReachesTheCaller) {
  // Past the probe, a child that outlives its time-out or can't start is the caller's error.
  Rig hang;
  hang.answers = {result(1, WINERROR_126), timed_out()};
  EXPECT_THROW(hang.check(), ProcessTimeoutError);
  Rig elevation;
  elevation.answers = {result(1, WINERROR_126), result(740), not_started()};
  EXPECT_THROW(elevation.check(), ProcessStartError);
}

TEST(WindowsPrerequisites, Classifiers) {
  EXPECT_TRUE(is_missing_visual_cpp_runtime_error("error loading \"c10.dll\""));
  EXPECT_TRUE(is_missing_visual_cpp_runtime_error("[winerror 126] ... torch"));
  EXPECT_FALSE(is_missing_visual_cpp_runtime_error("WinError 126 while loading foo.dll"));
  EXPECT_FALSE(is_missing_visual_cpp_runtime_error("No module named 'torch'"));
  EXPECT_TRUE(is_elevation_required(740, ""));
  EXPECT_TRUE(is_elevation_required(5, ""));
  EXPECT_TRUE(is_elevation_required(1603, "The requested operation REQUIRES ELEVATION."));
  EXPECT_FALSE(is_elevation_required(1603, "fatal error during installation"));
}

/*
 * Exercises run_process. It captures stdout and stderr as text, with invalid UTF-8 replaced by
 * U+FFFD. A signalled child reports 128 plus the signal number. A program that cannot start gives
 * 127 without throwing, and a time-out gives 124 after the child's whole process group is killed.
 * Options supply the child's environment, working folder and stdin text, and the command is looked
 * up on the child environment's PATH. The last test runs eight children at once from separate
 * threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/text.hpp"

using namespace tavirel_api;

namespace {

// Builds options that differ from the defaults only in their time limit.
ProcessOptions with_timeout(std::chrono::milliseconds t) {
  ProcessOptions o;
  o.timeout = t;
  return o;
}

TEST(Process, CapturesOutputsAndExitCodes) {
  struct Case {
    std::string script;
    int code;
    std::string out, err;
  };
  // The third case sends byte 0xff to stdout and the first two bytes of a three-byte sequence to
  // stderr; each invalid run becomes one U+FFFD. The fourth case kills the shell with SIGTERM,
  // which is reported as 128 + 15 = 143.
  const Case cases[] = {
      {"echo hello; echo oops >&2", 0, "hello\n", "oops\n"},
      {"printf '中文'; exit 3", 3, "中文", ""},
      {"printf 'a\\377b'; printf '\\344\\270' >&2", 0, "a\uFFFDb", "\uFFFD"},
      {"kill -TERM $$", 128 + SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_process({"sh", "-c", c.script});
    EXPECT_EQ(r.exit_code, c.code) << c.script;
    EXPECT_EQ(r.stdout_text, c.out) << c.script;
    EXPECT_EQ(r.stderr_text, c.err) << c.script;
    // started() is true even for nonzero exits and signals; it only says the program was launched.
    EXPECT_TRUE(r.started());
    EXPECT_TRUE(text::is_valid_utf8(r.stdout_text));
  }
}

TEST(Process, ProgramThatCannotStartGives127WithoutThrowing) {
  // The launch failure is reported on stderr, naming the program, instead of being thrown.
  const ProcessResult missing = run_process({"tavirel-no-such-program-x"});
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_FALSE(missing.started());
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_NE(missing.stderr_text.find("tavirel-no-such-program-x"), std::string::npos) << missing.stderr_text;

  tavirel_test::TempDir dir;
  ProcessOptions bad_cwd;
  // A working folder that does not exist also counts as a failed start.
  bad_cwd.cwd = dir / "absent";
  const ProcessResult r = run_process({"pwd"}, bad_cwd);
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_FALSE(r.started());

  // Present but not executable.
  tavirel_test::write_text(dir / "plain.sh", "echo hi\n");
  const ProcessResult denied = run_process({(dir / "plain.sh").string()});
  EXPECT_EQ(denied.exit_code, 127);
  // An empty argument list is treated as a failed start too.
  EXPECT_EQ(run_process({}).exit_code, 127);
}

// Counts a process as gone when its /proc entry is missing or its state letter is Z (zombie) or X
// (dead).
bool process_gone(pid_t pid) {
  // A killed process may linger as a zombie until its new parent reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself contain spaces or ')', so the last ')' is used; the state
  // letter comes one space after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

TEST(Process, TimeOutKillsTheWholeProcessGroup) {
  tavirel_test::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  // The shell starts a sleep in the background, writes its pid, prints a line and then sleeps. The
  // background sleep is not a direct child of run_process, so only killing the whole group reaches
  // it.
  const ProcessResult r = run_process(
      {"sh", "-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo partial; sleep 30"},
      with_timeout(std::chrono::milliseconds(300)));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_TRUE(r.timed_out());
  // Output written before the time-out is kept.
  EXPECT_EQ(r.stdout_text, "partial\n");
  EXPECT_LT(elapsed, std::chrono::seconds(10));  // not the 30 s the children wanted

  const pid_t grandchild = std::stoi(tavirel_test::read_text(pid_file));
  bool gone = false;
  // Polls up to 200 times at 10 ms intervals, about two seconds, for the grandchild to be killed
  // and reaped.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "background child " << grandchild << " survived the time-out";
}

TEST(Process, HonoursEnvironmentFolderAndInput) {
  tavirel_test::TempDir dir;
  ProcessOptions o;
  // The child sees only this map, so HOME is unset, which ${HOME-unset} makes visible.
  o.env = std::map<std::string, std::string>{{"FOO", "bar baz"}, {"PATH", "/usr/bin:/bin"}};
  o.cwd = dir.path();
  const ProcessResult r = run_process({"sh", "-c", "echo \"$FOO\"; echo \"${HOME-unset}\"; pwd"}, o);
  EXPECT_EQ(r.exit_code, 0);
  // pwd prints the resolved path, so the expected folder is canonicalised the same way.
  EXPECT_EQ(r.stdout_text, "bar baz\nunset\n" + std::filesystem::canonical(dir.path()).string() + "\n");

  ProcessOptions in;
  in.stdin_text = "héllo\n中文";
  EXPECT_EQ(run_process({"cat"}, in).stdout_text, "héllo\n中文");

  // Large input and output at once must not deadlock on full pipes.
  ProcessOptions big;
  // One MiB echoed back is more than a pipe buffer holds, so stdin has to be written while stdout
  // is being read.
  big.stdin_text = std::string(1 << 20, 'x');
  const ProcessResult echoed = run_process({"sh", "-c", "cat; cat /dev/null >&2"}, big);
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_EQ(echoed.stdout_text.size(), std::size_t{1} << 20);

  // A child that ignores its input still finishes normally.
  ProcessOptions unread;
  unread.stdin_text = std::string(1 << 20, 'y');
  // The child exits without reading its stdin, and the run must still finish with code 0.
  EXPECT_EQ(run_process({"true"}, unread).exit_code, 0);

  // Without input the child reads an empty stdin rather than ours.
  EXPECT_EQ(run_process({"cat"}, with_timeout(std::chrono::seconds(20))).exit_code, 0);
}

TEST(Process, SearchesThePathOfTheChildEnvironment) {
  tavirel_test::TempDir dir;
  // Creates an executable script in a folder that is only on the child's PATH.
  tavirel_test::write_script(dir / "bin", "stand-in", "echo stand-in \"$@\"\n");
  ProcessOptions o;
  o.env = std::map<std::string, std::string>{{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
  const ProcessResult r = run_process({"stand-in", "a b"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "stand-in a b\n");

  // find_executable searches this process's own PATH, so PATH is set for this scope.
  tavirel_test::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(find_executable("stand-in"), dir / "bin" / "stand-in");
  EXPECT_TRUE(find_executable("sh").has_value());
  EXPECT_FALSE(find_executable("tavirel-no-such-program-x").has_value());
  // The default runner called with empty options finds the script the same way and runs it.
  EXPECT_EQ(default_process_runner()({"stand-in"}, {}).stdout_text, "stand-in\n");
}

TEST(Process, RunsConcurrently) {
  std::vector<std::thread> threads;
  std::vector<ProcessResult> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { results[i] = run_process({"sh", "-c", "echo " + std::to_string(i)}); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].stdout_text, std::to_string(i) + "\n");
}

}  // namespace

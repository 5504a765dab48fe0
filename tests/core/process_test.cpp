/*
 * Tests running child programs through run_process, run_checked, run_with and ChildProcess. It
 * checks the exit-code rules the tests rely on: 128 plus the signal for a killed child, 127 for a
 * start failure, and 124 for a time-out. It also checks UTF-8 repair of output, the process-group
 * kill, niceness, environment, folder, stdin, PATH lookup, line callbacks, the tail limit and the
 * pipe grace. Two tests re-run this same binary as a child. One is driven by an environment
 * variable that a static initializer checks before gtest runs, and the other by a gtest filter.
 * This lets effects that kill the parent or stop every child happen in a separate process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <unistd.h>
#include <cstdio>

#include "support/test_support.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/text.hpp"

using namespace tavirel_api;

namespace {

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
  // The third case writes an invalid byte and a truncated UTF-8 sequence, each expected as one
  // U+FFFD. In the last case the shell signals itself, so the code is 128 + SIGTERM.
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
    EXPECT_TRUE(r.started());
    // The captured text must be valid UTF-8 even when the child wrote invalid bytes.
    EXPECT_TRUE(text::is_valid_utf8(r.stdout_text));
  }
}

TEST(Process, ProgramThatCannotStartGives127WithoutThrowing) {
  // A missing program is reported in the result, not thrown: code 127, started() false, and the
  // program named on stderr.
  const ProcessResult missing = run_process({"tavirel-no-such-program-x"});
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_FALSE(missing.started());
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_NE(missing.stderr_text.find("tavirel-no-such-program-x"), std::string::npos) << missing.stderr_text;

  tavirel_test::TempDir dir;
  ProcessOptions bad_cwd;
  // The working folder does not exist, which also counts as a failed start.
  bad_cwd.cwd = dir / "absent";
  const ProcessResult r = run_process({"pwd"}, bad_cwd);
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_FALSE(r.started());

  // Present but not executable.
  tavirel_test::write_text(dir / "plain.sh", "echo hi\n");
  // The file exists but has no execute bit; an empty argv fails the same way.
  const ProcessResult denied = run_process({(dir / "plain.sh").string()});
  EXPECT_EQ(denied.exit_code, 127);
  EXPECT_EQ(run_process({}).exit_code, 127);
}

TEST(Process, TimeOutKillsTheWholeProcessGroup) {
  tavirel_test::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  // The shell starts a background sleep and records its pid, prints one line, then sleeps itself.
  // After 300 ms both must be gone, showing the kill reaches the whole process group, and the line
  // written before the time-out is kept.
  const ProcessResult r = run_process(
      {"sh", "-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo partial; sleep 30"},
      with_timeout(std::chrono::milliseconds(300)));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 124);
  EXPECT_TRUE(r.timed_out());
  EXPECT_EQ(r.stdout_text, "partial\n");
  EXPECT_LT(elapsed, std::chrono::seconds(10));  // not the 30 s the children wanted

  const pid_t grandchild = std::stoi(tavirel_test::read_text(pid_file));
  EXPECT_TRUE(tavirel_test::process_ends_soon(grandchild)) << "background child " << grandchild << " survived the time-out";
}

TEST(Process, LongWorkRunsAtALowerPriorityWithItsChildren) {
  errno = 0;
  // getpriority can legitimately return -1, so errno is cleared before the call and checked after
  // it.
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // Niceness is capped at 19. For example, if ours is 15 and the step is 10, the child reports 19.
  const int lowered = std::min(ours + LONG_WORK_NICENESS, 19);
  ProcessOptions options = with_timeout(std::chrono::seconds(30));
  options.niceness = LONG_WORK_NICENESS;
  // The program and what it starts, with the input, folder and time-out of any other run.
  options.stdin_text = "x";
  // nice with no arguments prints the current niceness. The child and its own child each print it,
  // showing the lowered priority is inherited, while stdin is still fed.
  const ProcessResult r = run_process({"sh", "-c", "cat >/dev/null; nice; sh -c nice"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, std::to_string(lowered) + "\n" + std::to_string(lowered) + "\n");
  EXPECT_EQ(run_process({"nice"}).stdout_text, std::to_string(ours) + "\n");  // the default keeps ours

  options.timeout = std::chrono::milliseconds(300);
  // With niceness set, time-outs and start failures keep their 124 and 127 codes.
  EXPECT_EQ(run_process({"sleep", "30"}, options).exit_code, 124);
  EXPECT_EQ(run_process({"/nonexistent/program"}, options).exit_code, 127);
}

TEST(Process, HonoursEnvironmentFolderAndInput) {
  tavirel_test::TempDir dir;
  ProcessOptions o;
  // The given map replaces the whole environment, so HOME comes out unset.
  o.env = std::map<std::string, std::string>{{"FOO", "bar baz"}, {"PATH", "/usr/bin:/bin"}};
  o.cwd = dir.path();
  const ProcessResult r = run_process({"sh", "-c", "echo \"$FOO\"; echo \"${HOME-unset}\"; pwd"}, o);
  EXPECT_EQ(r.exit_code, 0);
  // The folder is compared in canonical form, since the path given may pass through symlinks.
  EXPECT_EQ(r.stdout_text, "bar baz\nunset\n" + std::filesystem::canonical(dir.path()).string() + "\n");

  ProcessOptions in;
  in.stdin_text = "héllo\n中文";
  EXPECT_EQ(run_process({"cat"}, in).stdout_text, "héllo\n中文");

  // Large input and output at once must not deadlock on full pipes.
  ProcessOptions big;
  // 1 MiB is far larger than a pipe buffer. Feeding stdin and draining stdout must overlap, or
  // both sides block.
  big.stdin_text = std::string(1 << 20, 'x');
  const ProcessResult echoed = run_process({"sh", "-c", "cat; cat /dev/null >&2"}, big);
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_EQ(echoed.stdout_text.size(), std::size_t{1} << 20);

  // A child that ignores its input still finishes normally.
  ProcessOptions unread;
  unread.stdin_text = std::string(1 << 20, 'y');
  // The child exits without reading its input, so writing the rest of stdin must not block or end
  // the run.
  EXPECT_EQ(run_process({"true"}, unread).exit_code, 0);

  // Without input the child reads an empty stdin rather than ours.
  EXPECT_EQ(run_process({"cat"}, with_timeout(std::chrono::seconds(20))).exit_code, 0);
}

TEST(Process, SearchesThePathOfTheChildEnvironment) {
  tavirel_test::TempDir dir;
  tavirel_test::write_script(dir / "bin", "stand-in", "echo stand-in \"$@\"\n");
  ProcessOptions o;
  o.env = std::map<std::string, std::string>{{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
  // The program is found through the PATH in o.env, not through the parent's PATH.
  const ProcessResult r = run_process({"stand-in", "a b"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "stand-in a b\n");

  // ScopedEnv sets the parent's PATH for this scope, which find_executable and the default runner
  // read.
  tavirel_test::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(find_executable("stand-in"), dir / "bin" / "stand-in");
  EXPECT_TRUE(find_executable("sh").has_value());
  EXPECT_FALSE(find_executable("tavirel-no-such-program-x").has_value());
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

// ---------------------------------------------------------------------------------------------
// Output handling

namespace {

// Re-run of this test program as a helper process (see DiesWithItsParent).
const bool helper_mode_done = [] {
  // The initializer runs when the binary loads. Only with the marker variable set does it spawn a
  // sleep, print its pid and pause forever, so gtest never runs in the helper.
  const char* mode = std::getenv("TAVIREL_PROCESS_TEST_HELPER");
  if (!mode) return false;
  // Default options: every child of the server ends with it, however it ends.
  SpawnOptions o;
  // Only the helper's own stdout carries the pid line back to the test.
  o.pipe_stdout = false;
  o.pipe_stderr = false;
  auto child = ChildProcess::spawn({"sleep", "30"}, o);
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) pause();  // until the test kills this helper
}();

}  // namespace

TEST(Process, UniversalNewlinesAndLinesAsTheyArrive) {
  ProcessOptions o;
  o.universal_newlines = true;
  std::vector<std::string> out_lines, err_lines;
  o.on_stdout_line = [&](std::string_view line) { out_lines.emplace_back(line); };
  o.on_stderr_line = [&](std::string_view line) { err_lines.emplace_back(line); };
  // The CR LF pair is split across two writes; the last line has no end.
  const ProcessResult r =
      run_process({"sh", "-c", "printf 'a\\r\\nb\\r'; sleep 0.05; printf '\\nc\\rd'; printf 'x\\n\\ny' >&2"}, o);
  EXPECT_EQ(r.stdout_text, "a\nb\nc\nd");
  EXPECT_EQ(out_lines, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(text::normalize_line_ends("a\r\nb\rc\n"), "a\nb\nc\n");

  ProcessOptions raw;
  // Without universal_newlines the bytes are kept as written.
  EXPECT_EQ(run_process({"printf", "a\\r\\nb"}, raw).stdout_text, "a\r\nb");
}

TEST(Process, OutputLimitKeepsOnlyTheTail) {
  ProcessOptions o;
  // Only about the last 1000 bytes of stderr are kept. The line callback still sees all 400000
  // numbers plus the-end, i.e. 400001 lines.
  o.output_limit = 1000;
  std::size_t lines = 0;
  o.on_stderr_line = [&](std::string_view) { ++lines; };
  // 3 MB of numbered lines on stderr, then a last line that must survive.
  const ProcessResult r =
      run_process({"sh", "-c", "seq 1 400000 >&2; echo the-end >&2; exit 3"}, o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_LE(r.stderr_text.size(), 1000u);
  EXPECT_GE(r.stderr_text.size(), 900u);
  EXPECT_TRUE(text::ends_with(r.stderr_text, "399999\n400000\nthe-end\n")) << r.stderr_text;
  EXPECT_EQ(lines, 400001u);
}

TEST(Process, AGrandchildHoldingThePipesDoesNotHoldTheCaller) {
  tavirel_test::TempDir dir;
  const auto pid_file = dir / "sleeper.pid";
  ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  // After the child exits, its pipes are read for only 200 ms more, even though the background
  // sleep still holds stdout open.
  o.pipe_grace = std::chrono::milliseconds(200);
  // The child ends at once; its background child keeps stdout open for 30 s.
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult r =
      run_process({"sh", "-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo done; exit 4"}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.stdout_text, "done\n");
  ::kill(std::stoi(tavirel_test::read_text(pid_file)), SIGKILL);

  // At a time-out, a grandchild that left the process group can't hold the caller either.
  ProcessOptions t;
  t.timeout = std::chrono::milliseconds(200);
  t.pipe_grace = std::chrono::milliseconds(200);
  const auto escaped = dir / "escaped.pid";
  const ProcessResult killed = run_process(
      {"sh", "-c", "setsid sh -c 'echo $$ > \"" + escaped.string() + "\"; exec sleep 30' & echo started; sleep 30"}, t);
  EXPECT_EQ(killed.exit_code, 124);
  EXPECT_EQ(killed.stdout_text, "started\n");
  // The pid file is written asynchronously, so this polls for up to about 2 s before reading it.
  for (int i = 0; i < 200 && !std::filesystem::exists(escaped); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(std::stoi(tavirel_test::read_text(escaped)), SIGKILL);
}

// A program that the child started (as a model library may) does not outlive it.
TEST(Process, WhatAChildStartedEndsWhenItEnds) {
  tavirel_test::TempDir dir;
  const auto pid_file = dir / "left.pid";
  ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  o.pipe_grace = std::chrono::milliseconds(200);
  // The background sleep writes nothing to the pipes, and the child exits 0 at once; the sleep
  // must still end soon after.
  const ProcessResult r =
      run_process({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'; exit 0"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(tavirel_test::process_ends_soon(std::stoi(tavirel_test::read_text(pid_file))));
}

// A stop ends every running child at once, and no child starts after it.
TEST(Process, StopAllEndsEveryChildAndRefusesNewOnes) {
  // The branch runs only inside the re-run child. A run is started in a thread and given 300 ms to
  // begin, then stop_all must end it within 10 s, and a new run must fail with 127.
  if (std::getenv("TAVIREL_PROCESS_TEST_STOP_ALL")) {
    std::thread runner([] { run_process({"sleep", "30"}, with_timeout(std::chrono::seconds(60))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    ChildProcess::stop_all();
    runner.join();
    const bool prompt = std::chrono::steady_clock::now() - started < std::chrono::seconds(10);
    const ProcessResult refused = run_process({"true"}, with_timeout(std::chrono::seconds(5)));
    // The result goes back as the exit status; _Exit skips gtest's reporting and exit handlers.
    std::_Exit(prompt && refused.exit_code == 127 ? 0 : 1);
  }
  // In a child of its own: the stop is for good.
  ProcessOptions o = with_timeout(std::chrono::seconds(60));
  // stop_all is permanent for the process, so the test re-runs itself. The child gets the marker,
  // a minimal PATH and any sanitizer or platform settings of ours.
  std::map<std::string, std::string> env{{"TAVIREL_PROCESS_TEST_STOP_ALL", "1"}, {"PATH", "/usr/bin:/bin"}};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TAVIREL_PLATFORM"})
    if (const char* v = std::getenv(keep)) env[keep] = v;
  o.env = env;
  // /proc/self/exe names this test binary, and the filter limits the re-run to this one test.
  const ProcessResult r = run_process({std::filesystem::read_symlink("/proc/self/exe").string(),
                                       "--gtest_filter=Process.StopAllEndsEveryChildAndRefusesNewOnes"},
                                      o);
  EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
}

TEST(Process, CheckedRunsTurnStartFailuresAndTimeOutsIntoErrors) {
  ProcessOptions o;
  o.timeout = std::chrono::milliseconds(100);
  try {
    // The message follows Python's subprocess form: 100 ms prints as 0.1 seconds, and the output
    // captured before the time-out stays on the error.
    run_checked({}, {"sh", "-c", "echo partial; sleep 30"}, o);
    FAIL() << "no time-out";
  } catch (const ProcessTimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Command '['sh', '-c', 'echo partial; sleep 30']' timed out after 0.1 seconds");
    EXPECT_EQ(e.stdout_text(), "partial\n");
  }
  try {
    run_checked({}, {"tavirel-no-such-program-x"}, {});
    FAIL() << "started";
  } catch (const ProcessStartError& e) {
    // The start error carries the errno and a Python-style message.
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: 'tavirel-no-such-program-x'");
  }
  // A nonzero exit is not an error here; the result is simply returned.
  EXPECT_EQ(run_checked({}, {"sh", "-c", "exit 5"}, {}).exit_code, 5);
  // An empty runner is the real one; a given runner is used as it is.
  int calls = 0;
  const ProcessRunner fake = [&](const std::vector<std::string>&, const ProcessOptions&) {
    ++calls;
    return ProcessResult{};
  };
  // A non-empty runner is called exactly once in place of a real process.
  EXPECT_EQ(run_with(fake, {"anything"}).exit_code, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(run_with({}, {"sh", "-c", "echo real"}).stdout_text, "real\n");
}

TEST(ChildProcessTest, TalksLinesWithALongLivedChild) {
  SpawnOptions o;
  o.pipe_stdin = true;
  o.pipe_stderr = false;
  // The shell answers each stdin line with "got " and exits 7 once stdin is closed.
  auto child = ChildProcess::spawn({"sh", "-c", "while read -r line; do echo \"got $line\"; done; exit 7"}, o);
  std::string received;
  LineSplitter splitter;
  for (const char* request : {"one\n", "two\n"}) {
    ASSERT_TRUE(child->write_stdin(request));
    std::vector<std::string> lines;
    // The LineSplitter keeps partial lines between reads, so each reply waits until a whole line
    // has arrived.
    while (lines.empty()) {
      char buf[256];
      const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)),
                    [&](std::string_view line) { lines.emplace_back(line); });
    }
    received += lines.front() + ";";
  }
  EXPECT_EQ(received, "got one;got two;");
  // poll_exit gives nullopt while the child runs. After close_stdin ends the loop, wait returns 7
  // and poll_exit then repeats it.
  EXPECT_EQ(child->poll_exit(), std::nullopt);
  child->close_stdin();
  EXPECT_EQ(child->wait(), 7);
  EXPECT_EQ(child->poll_exit(), 7);
  // A write after the child has exited returns false instead of raising SIGPIPE.
  EXPECT_FALSE(child->write_stdin("late\n"));  // closed: no SIGPIPE, just false

  auto killed = ChildProcess::spawn({"sleep", "30"}, {});
  killed->kill_group();
  // kill_group sends SIGKILL, so the code is 128 + SIGKILL.
  EXPECT_EQ(killed->wait(), 128 + SIGKILL);

  // Unlike run_process, spawn throws on a start failure.
  EXPECT_THROW(ChildProcess::spawn({"tavirel-no-such-program-x"}, {}), ProcessStartError);
  SpawnOptions forked;
  // With die_with_parent set, the missing folder is still reported as the start error and named in
  // the message.
  forked.die_with_parent = true;
  forked.cwd = "/tavirel-no-such-folder";
  try {
    ChildProcess::spawn({"pwd"}, forked);
    FAIL() << "started in a missing folder";
  } catch (const ProcessStartError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '/tavirel-no-such-folder'");
  }
}

TEST(ChildProcessTest, DiesWithItsParent) {
  // In a normal run the helper branch must not have fired.
  ASSERT_FALSE(helper_mode_done);
  SpawnOptions o;
  o.env = std::map<std::string, std::string>{{"TAVIREL_PROCESS_TEST_HELPER", "1"}, {"PATH", "/usr/bin:/bin"}};
  o.pipe_stderr = false;
  // The re-run sees the marker variable and becomes the helper, which prints the pid of the sleep
  // it spawned.
  auto helper = ChildProcess::spawn({std::filesystem::read_symlink("/proc/self/exe").string()}, o);
  const std::string line = tavirel_test::read_first_line(helper->stdout_fd());
  ASSERT_FALSE(line.empty());
  const pid_t sleeper = std::stoi(line);
  // Signal 0 only checks that the sleeper exists.
  EXPECT_EQ(::kill(sleeper, 0), 0);
  helper->kill_group();  // SIGKILL: no exit handler of the helper runs
  helper->wait();
  // The helper dies by SIGKILL, so none of its own cleanup runs; the sleeper must still end
  // because its parent died.
  EXPECT_TRUE(tavirel_test::process_ends_soon(sleeper)) << "the child outlived its parent";
}

// The default launcher of the engine container's host process.
#include "tavirel_api/avatar_runtime/managed_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/core/process.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

// Two launches write to the same pair of files. The expected text shows that both runs are
// appended in order, that pwd prints dir (so the child runs in the given folder), and that the
// missing parent folders logs/runtime and logs/other are created.
TEST(ManagedProcess, AppendsBothLogsAndCreatesTheirFolders) {
  TempDir dir;
  const fs::path out = dir / "logs/runtime/out.log", err = dir / "logs/other/err.log";
  for (const char* word : {"first", "second"}) {
    auto process = launch_managed_process({"/bin/sh", "-c", std::string("echo ") + word + "; echo e-" + word + " >&2; pwd"},
                                          dir.path(), out, err);
    ASSERT_TRUE(process->pid());
    EXPECT_EQ(process->wait(10.0), 0);
    // After wait has reaped the process, poll reports the same exit code again.
    EXPECT_EQ(process->poll(), 0);
  }
  EXPECT_EQ(read_text(out), "first\n" + dir.path().string() + "\nsecond\n" + dir.path().string() + "\n");
  EXPECT_EQ(read_text(err), "e-first\ne-second\n");
}

TEST(ManagedProcess, StandardInputIsEmpty) {
  TempDir dir;
  // cat reads standard input to its end. It returning at once with no output shows the child's
  // input is empty, so only "done" reaches the out file.
  auto process = launch_managed_process({"/bin/sh", "-c", "cat; echo done"}, dir.path(), dir / "o", dir / "e");
  EXPECT_EQ(process->wait(10.0), 0);
  EXPECT_EQ(read_text(dir / "o"), "done\n");
}

TEST(ManagedProcess, TerminateWaitAndKill) {
  TempDir dir;
  auto process = launch_managed_process({"sleep", "30"}, dir.path(), dir / "o", dir / "e");
  EXPECT_EQ(process->poll(), std::nullopt);
  // While the process is still running, a short wait throws ProcessWaitTimeout rather than
  // returning.
  EXPECT_THROW(process->wait(0.05), ProcessWaitTimeout);
  process->terminate();
  // An exit caused by a signal is reported as 128 plus the signal number.
  EXPECT_EQ(process->wait(5.0), 128 + SIGTERM);

  // One that ignores the request to end.
  auto stubborn = launch_managed_process({"/bin/sh", "-c", "trap '' TERM; sleep 30"}, dir.path(), dir / "o", dir / "e");
  // The pause lets the shell install its trap first; otherwise SIGTERM could arrive before the
  // trap and end the shell.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stubborn->terminate();
  EXPECT_THROW(stubborn->wait(0.2), ProcessWaitTimeout);
  ASSERT_TRUE(stubborn->has_kill());
  stubborn->kill();
  EXPECT_EQ(stubborn->wait(5.0), 128 + SIGKILL);
}

TEST(ManagedProcess, AFailedStartStillLeavesBothFiles) {
  TempDir dir;
  write_text(dir / "o", "earlier\n");
  // A launch that fails leaves the existing out log untouched, not truncated, and still creates
  // the err file.
  EXPECT_THROW(launch_managed_process({"no-such-program-here"}, dir.path(), dir / "o", dir / "e"), ProcessStartError);
  EXPECT_EQ(read_text(dir / "o"), "earlier\n");
  EXPECT_TRUE(fs::exists(dir / "e"));
}

// A dropped handle neither stops its process nor leaves a zombie once it ends.
TEST(ManagedProcess, ADroppedHandleKeepsTheProcessAndReapsIt) {
  TempDir dir;
  int pid = 0;
  {
    auto process = launch_managed_process({"/bin/sh", "-c", "sleep 0.3; echo lived"}, dir.path(), dir / "o", dir / "e");
    pid = *process->pid();
  }
  EXPECT_TRUE(process_ends_soon(pid));
  // Reaped: the number no longer names a process, not even a zombie.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(read_text(dir / "o"), "lived\n");
}

// The task group: tasks run off the caller's thread, their errors stay inside, and cancel and join
// leave nothing running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tavirel_api/core/tasks.hpp"

using namespace tavirel_api;

namespace {

// A std::exception and a thrown int both stay inside their tasks, and join waits until all 20
// counting tasks have run and none is left running.
TEST(TaskGroup, RunsTasksAndContainsTheirErrors) {
  TaskGroup group;
  std::atomic<int> done{0};
  group.submit([] { throw std::runtime_error("task error"); });
  group.submit([] { throw 42; });
  for (int i = 0; i < 20; ++i) group.submit([&] { ++done; });
  group.join();
  EXPECT_EQ(done, 20);
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, CancelStopsNewTasksAndRaisesTheFlag) {
  TaskGroup group;
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> started{false};
  // The task loops until cancel raises the flag, so it is still live when running() is checked.
  group.submit([&] {
    started = true;
    while (!group.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    saw_cancel = true;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(group.running(), 1u);
  group.cancel();
  // After cancel, submit refuses new work with runtime_error; join then returns once the looping
  // task sees the flag.
  EXPECT_THROW(group.submit([] {}), std::runtime_error);
  group.join();
  EXPECT_TRUE(saw_cancel);
}

TEST(TaskGroup, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  {
    // The destructor waits for the 100 ms task, so finished is already true when the scope ends.
    TaskGroup group;
    group.submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

}  // namespace

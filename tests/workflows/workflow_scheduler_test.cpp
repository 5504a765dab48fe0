// The scheduler over a real store: passes, slots, the running and final writes, polling, a
// failing pass, and shutdown; runners are small functions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/jobs_fakes.hpp"
#include "workflows/workflow_fakes.hpp"
#include "tavirel_api/store/sqlite.hpp"
#include "tavirel_api/workflows/workflow_scheduler.hpp"

using namespace tavirel_api;
using namespace tavirel_test;

namespace {

// Every scheduler made here is kept so that the destructor can shut each one down and wait up to
// ten seconds for its runs. This keeps runner threads from using the test's captured locals after
// the test ends.
class SchedulerTest : public WorkflowFixture {
 protected:
  ~SchedulerTest() override {
    for (auto& s : schedulers) {
      s->shutdown();
      s->wait_for_runs(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
  }
  std::shared_ptr<WorkflowScheduler> scheduler(WorkflowRunner runner, std::int64_t max_parallel = 1) {
    schedulers.push_back(std::make_shared<WorkflowScheduler>(store, workflows, std::move(runner), max_parallel));
    return schedulers.back();
  }
  // The test fails when wait_for_runs returns false, meaning runs are still active at the
  // ten-second deadline.
  void settle(WorkflowScheduler& s) {
    ASSERT_TRUE(s.wait_for_runs(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  }
  std::vector<std::shared_ptr<WorkflowScheduler>> schedulers;
};

TEST_F(SchedulerTest, OneSlotStartsTheNewestRunFirstAndMarksItRunning) {
  // The runner blocks on the gate, so its slot stays taken until open(). The mutex guards handed,
  // because runners execute on scheduler threads.
  Gate gate;
  std::vector<WorkflowRunRecord> handed;
  std::mutex m;
  auto s = scheduler(
      [&](const WorkflowRunRecord& run) {
        {
          std::lock_guard lock(m);
          handed.push_back(run);
        }
        gate.wait();
      },
      0);
  // A requested parallelism of 0 reads back as one slot.
  EXPECT_EQ(s->max_parallel_workflows(), 1);
  const auto older = create();
  const auto newer = create();
  // The fixed clock gave both the same creation time: the older one goes back a day.
  store->connect()->execute("UPDATE workflow_runs SET created_at = ? WHERE workflow_id = ?",
                            {std::string("2024-12-30T23:30:00+00:00"), older.workflow_id});
  // One slot and two queued runs means a pass starts one run, the newer by created_at. The record
  // handed over is already marked running, with progress 1, the fixed start time and no error.
  EXPECT_EQ(s->start_queued_runs(), 1);
  gate.await_waiting(1);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].workflow_id, newer.workflow_id);
  EXPECT_EQ(handed[0].status, WorkflowRunStatus::running);
  EXPECT_EQ(handed[0].progress, 1);
  EXPECT_EQ(handed[0].started_at, fixed_time());
  EXPECT_EQ(handed[0].error, std::nullopt);
  // Every slot taken: nothing starts.
  EXPECT_EQ(s->start_queued_runs(), 0);
  gate.open();
  settle(*s);
  // A runner that has returned still counts as active until the next pass reaps it. That same pass
  // then starts the older run.
  EXPECT_EQ(s->active_runs(), 1u);  // reaped by the next pass
  EXPECT_EQ(s->start_queued_runs(), 1);
  settle(*s);
  EXPECT_EQ(status_of(older.workflow_id), WorkflowRunStatus::succeeded);
  const auto done = workflows->get_run(newer.workflow_id);
  EXPECT_EQ(done.status, WorkflowRunStatus::succeeded);
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_TRUE(done.finished_at.has_value());
}

TEST_F(SchedulerTest, ARunCancelledBeforeItsTurnNeverStartsAndKeepsItsProgress) {
  int runs = 0;
  auto s = scheduler([&](const WorkflowRunRecord&) { ++runs; });
  // This queued run already carries progress 30 and a start time, which the scheduler's running
  // write must keep.
  const auto kept = create();
  WorkflowRunUpdate earlier;
  earlier.status = WorkflowRunStatus::queued;
  earlier.progress = 30;
  earlier.started_at = *DateTime::parse("2024-01-01T00:00:00+00:00");
  store->update_workflow_run(kept.workflow_id, earlier);
  const auto cancelled = create();
  // The run cancelled while queued is never handed to the runner, so the pass starts only one run.
  workflows->cancel_run(cancelled.workflow_id);
  EXPECT_EQ(s->start_queued_runs(), 1);
  settle(*s);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(status_of(cancelled.workflow_id), WorkflowRunStatus::cancelled);
  // The running write kept the earlier progress and start.
  const auto w = writes_of(kept.workflow_id);
  // w[0] is the creation write and w[1] is the scheduler's running write.
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[1].status, "running");
  EXPECT_EQ(w[1].progress, 30);
  EXPECT_EQ(workflows->get_run(kept.workflow_id).started_at, earlier.started_at);
}

TEST_F(SchedulerTest, FinalStatusFollowsHowTheRunnerEnded) {
  struct Case {
    std::function<void(const WorkflowRunRecord&)> runner;
    WorkflowRunStatus status;
    std::optional<std::string> error;
    std::optional<int> progress;
  };
  const auto checkpoint = [&](const WorkflowRunRecord& run) {
    WorkflowRunUpdate u;
    u.status = WorkflowRunStatus::running;
    u.current_stage = WorkflowStage::final;
    u.progress = 65;
    u.stage_job_ids = job_ids({{"voice", "v"}});
    store->update_workflow_run(run.workflow_id, u);
  };
  // A normal return gives succeeded at 100. A thrown runtime_error gives failed with its message
  // and the progress and stage the runner was handed. WorkflowRunCancelledError gives cancelled
  // with the default message, since its own is empty, and keeps the checkpoint's 65. A run the
  // runner cancelled itself ends cancelled with the cancel message. A failed status written by the
  // runner itself is kept as it stands.
  const Case cases[] = {
      {[&](const WorkflowRunRecord& r) { checkpoint(r); }, WorkflowRunStatus::succeeded, std::nullopt, 100},
      {[&](const WorkflowRunRecord& r) {
         checkpoint(r);
         throw std::runtime_error("final job failed");
       },
       WorkflowRunStatus::failed, "final job failed", 1},
      {[&](const WorkflowRunRecord& r) {
         checkpoint(r);
         throw WorkflowRunCancelledError("");
       },
       WorkflowRunStatus::cancelled, "用户已取消工作流", 65},
      {[&](const WorkflowRunRecord& r) {
         checkpoint(r);
         workflows->cancel_run(r.workflow_id);
       },
       WorkflowRunStatus::cancelled, "用户请求取消，当前阶段结束后停止", 65},
      {[&](const WorkflowRunRecord& r) {
         WorkflowRunUpdate u;
         u.status = WorkflowRunStatus::failed;
         u.error = "elsewhere";
         store->update_workflow_run(r.workflow_id, u);
       },
       WorkflowRunStatus::failed, "elsewhere", 1},
  };
  for (const auto& c : cases) {
    // Each case gets its own scheduler and run, so earlier cases cannot take its slot.
    auto s = scheduler(c.runner);
    const auto run = create();
    ASSERT_EQ(s->start_queued_runs(), 1);
    settle(*s);
    const auto done = workflows->get_run(run.workflow_id);
    EXPECT_EQ(done.status, c.status) << c.error.value_or("");
    EXPECT_EQ(done.error, c.error);
    EXPECT_EQ(done.progress, c.progress);
    if (c.status == WorkflowRunStatus::failed && c.error != "elsewhere") {
      EXPECT_EQ(done.current_stage, std::nullopt);     // the stage handed to the runner
      EXPECT_EQ(done.stage_job_ids.size(), 1u);        // the map as last stored
    }
    // Every write of the scheduler was indexed in the project.
    if (c.error != "elsewhere") {
      EXPECT_EQ(writes_of(run.workflow_id).back().status, std::string(rec::to_text(done.status)));
    }
  }
}

// A run that ends wakes the polling thread: a queued run takes the freed slot at once, long
// before the next timed pass.
TEST_F(SchedulerTest, AFreedSlotIsTakenWithoutWaitingForTheNextPass) {
  Gate gate;
  auto s = scheduler([&](const WorkflowRunRecord&) { gate.wait(); });
  const auto first = create();
  // The interval of 3600 s means only the wake from the finished run, not a timed pass, can start
  // the second run within the wait.
  s->start(3600);
  gate.await_waiting(1);
  const auto second = create();  // queued while the only slot is taken
  gate.open();
  EXPECT_TRUE(soon([&] {
    return status_of(first.workflow_id) == WorkflowRunStatus::succeeded &&
           status_of(second.workflow_id) == WorkflowRunStatus::succeeded;
  }));
}

TEST_F(SchedulerTest, PollingSurvivesAFailingPassAndStartsOnce) {
  std::atomic<int> runs{0};
  auto s = scheduler([&](const WorkflowRunRecord&) { ++runs; }, 2);
  s->shutdown();  // before any start: nothing to stop
  auto polling = scheduler([&](const WorkflowRunRecord&) { ++runs; }, 2);
  // The table is away: every pass fails.
  store->connect()->execute("ALTER TABLE workflow_runs RENAME TO workflow_runs_away");
  polling->start(0.01);
  polling->start(0.01);  // only wakes
  EXPECT_TRUE(polling->polling());
  // At a 10 ms interval, 200 ms is many failing passes. The polling thread must survive all of
  // them and keep running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  store->connect()->execute("ALTER TABLE workflow_runs_away RENAME TO workflow_runs");
  const auto a = create();
  const auto b = create();
  // The wake triggers a pass at once, and two slots let both runs start together.
  polling->wake();
  EXPECT_TRUE(soon([&] {
    return status_of(a.workflow_id) == WorkflowRunStatus::succeeded &&
           status_of(b.workflow_id) == WorkflowRunStatus::succeeded;
  }));
  // Each run was handed to a runner exactly once, despite the repeated start and the many passes.
  EXPECT_EQ(runs, 2);
  polling->shutdown();
  EXPECT_FALSE(polling->polling());
}

}  // namespace

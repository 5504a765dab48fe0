// Workflow-run rows: upsert, listing by status, the partial update, row conversion.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/store_fixture.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::at;

namespace {

// Builds the stage-to-job map the record holds from pairs, in the order given.
rec::Map<std::string, std::string> stage_ids(std::vector<std::pair<std::string, std::string>> entries) {
  return rec::Map<std::string, std::string>{std::move(entries)};
}

class StoreWorkflowRuns : public tavirel_test::StoreTest {
 protected:
  StoreWorkflowRuns() : StoreTest("workflow_runs", "workflow_id") {}

  // Every run starts queued in project-1 with the same nested snapshot; created and updated times
  // are equal and default to a fixed moment.
  WorkflowRunRecord run(const std::string& id, const char* created = "2024-05-01T08:00:00+00:00") {
    WorkflowRunRecord r;
    r.workflow_id = id;
    r.project_id = "project-1";
    r.display_name = "新品介绍 · 自动生成 · 05-01 08:00";
    r.status = WorkflowRunStatus::queued;
    r.workspace_snapshot = Json{{"script", "第一段"}, {"voice", Json{{"speed", 1.0}}}};
    r.created_at = at(created);
    r.updated_at = at(created);
    return r;
  }

};

// Compares whole records through their compact JSON, so a difference in any field fails the check.
std::string as_text(const WorkflowRunRecord& r) { return dump_compact(rec::to_json(r)); }

}  // namespace

TEST_F(StoreWorkflowRuns, StoredRunReadsBackAndKeepsItsFirstCreationTime) {
  WorkflowRunRecord first = run("wf-1");
  first.current_stage = WorkflowStage::voice;
  first.progress = 40;
  first.stage_job_ids = stage_ids({{"extract", "job-a"}, {"rewrite", "job-b"}});
  first.started_at = at("2024-05-01T08:00:05.5+00:00");
  store.upsert_workflow_run(first);
  // The read-back record equals the written one in every field, the half second of started_at
  // included.
  EXPECT_EQ(as_text(*store.get_workflow_run("wf-1")), as_text(first));
  // The store writes JSON with ", " and ": " separators and keeps Chinese text unescaped; the
  // snapshot test below relies on a text in another form.
  EXPECT_EQ(raw("wf-1")["workspace_snapshot_json"].text, R"({"script": "第一段", "voice": {"speed": 1.0}})");
  EXPECT_EQ(raw("wf-1")["stage_job_ids_json"].text, R"({"extract": "job-a", "rewrite": "job-b"})");

  // Same id, later creation time and other values.
  WorkflowRunRecord second = run("wf-1", "2024-07-01T00:00:00+00:00");
  second.display_name = "renamed";
  second.status = WorkflowRunStatus::failed;
  second.error = "bad";
  store.upsert_workflow_run(second);
  const auto back = store.get_workflow_run("wf-1");
  WorkflowRunRecord expected = second;
  // Upsert keeps the first row's creation time and replaces every other field with the second
  // record's, clearing the stage and start time that the second record leaves unset.
  expected.created_at = first.created_at;
  EXPECT_EQ(as_text(*back), as_text(expected));
}

TEST_F(StoreWorkflowRuns, ListsNewestFirstAndFiltersByStatus) {
  auto a = run("a", "2024-05-01T00:00:00+00:00");
  auto b = run("b", "2024-05-03T00:00:00+00:00");
  auto c = run("c", "2024-05-02T00:00:00+00:00");
  b.status = WorkflowRunStatus::running;
  // Creation order is a, c, b, so newest first gives b, c, a; only b is running, so the queued
  // filter returns c then a.
  for (const auto& r : {a, b, c}) store.upsert_workflow_run(r);
  auto ids = [](const std::vector<WorkflowRunRecord>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.workflow_id);
    return out;
  };
  EXPECT_EQ(ids(store.list_workflow_runs()), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ids(store.list_workflow_runs(WorkflowRunStatus::queued)), (std::vector<std::string>{"c", "a"}));
  // No run has this status, so the list is empty rather than an error.
  EXPECT_TRUE(store.list_workflow_runs(WorkflowRunStatus::cancelling).empty());
}

TEST_F(StoreWorkflowRuns, UpdateReplacesKeepsOrClearsEachField) {
  WorkflowRunRecord r = run("wf-1");
  r.status = WorkflowRunStatus::running;
  r.current_stage = WorkflowStage::rewrite;
  r.progress = 35;
  r.stage_job_ids = stage_ids({{"extract", "job-a"}});
  r.error = "old";
  r.started_at = at("2024-05-01T08:01:00+00:00");
  store.upsert_workflow_run(r);

  // Nothing but the status passed: stage and error clear, the rest stays.
  auto updated = store.update_workflow_run("wf-1", {.status = WorkflowRunStatus::cancelling});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, WorkflowRunStatus::cancelling);
  EXPECT_FALSE(updated->current_stage);
  EXPECT_FALSE(updated->error);
  EXPECT_EQ(updated->progress, 35);
  EXPECT_EQ(updated->stage_job_ids, r.stage_job_ids);
  EXPECT_EQ(updated->started_at, r.started_at);
  EXPECT_FALSE(updated->finished_at);
  EXPECT_EQ(updated->created_at, r.created_at);
  EXPECT_EQ(updated->workspace_snapshot, r.workspace_snapshot);
  // The update stamps updated_at itself and writes it with a UTC offset.
  EXPECT_TRUE(raw("wf-1")["updated_at"].text.ends_with("+00:00"));
  // The record the update returns is the row as stored afterwards.
  EXPECT_EQ(as_text(*updated), as_text(*store.get_workflow_run("wf-1")));

  // Given values replace: progress 0 included, an empty map included.
  updated = store.update_workflow_run("wf-1", {.status = WorkflowRunStatus::failed,
                                               .current_stage = WorkflowStage::video,
                                               .progress = 0,
                                               .stage_job_ids = stage_ids({}),
                                               .error = "中断",
                                               .finished_at = at("2024-05-01T09:00:00+00:00")});
  ASSERT_TRUE(updated);
  EXPECT_EQ(raw("wf-1")["progress"].integer, 0);
  // An empty map is stored as the text "{}".
  EXPECT_EQ(raw("wf-1")["stage_job_ids_json"].text, "{}");
  EXPECT_EQ(raw("wf-1")["current_stage"].text, "video");
  EXPECT_EQ(raw("wf-1")["error"].text, "中断");
  EXPECT_EQ(raw("wf-1")["finished_at"].text, "2024-05-01T09:00:00+00:00");
  EXPECT_EQ(as_text(*updated), as_text(*store.get_workflow_run("wf-1")));
}

TEST_F(StoreWorkflowRuns, UpdateOfAnUnknownRunWritesNothing) {
  store.upsert_workflow_run(run("wf-1"));
  const std::string before = as_text(*store.get_workflow_run("wf-1"));
  // An unknown id returns no record, and the row count shows no row was created for it.
  EXPECT_FALSE(store.update_workflow_run("missing", {.status = WorkflowRunStatus::running}));
  EXPECT_EQ(store.list_workflow_runs().size(), 1u);
  EXPECT_EQ(as_text(*store.get_workflow_run("wf-1")), before);
}

TEST_F(StoreWorkflowRuns, NeverStartedRunKeepsNoStartTime) {
  store.upsert_workflow_run(run("wf-1"));
  // Moving a run that never started to cancelled leaves started_at null; the update does not stamp
  // a start time.
  const auto updated = store.update_workflow_run("wf-1", {.status = WorkflowRunStatus::cancelled});
  EXPECT_FALSE(updated->started_at);
  EXPECT_TRUE(raw("wf-1")["started_at"].is_null());
}

TEST_F(StoreWorkflowRuns, RowConversion) {
  store.upsert_workflow_run(run("wf-1"));
  // An empty text in a time column reads as an absent time.
  set_raw("wf-1", "started_at", "");
  // A stored time without an offset reads back naive here, unlike datetime_from_iso_as_utc, which
  // would add UTC.
  set_raw("wf-1", "created_at", "2024-05-01T08:00:00");
  // The fraction .123 comes back as six digits, .123000.
  set_raw("wf-1", "updated_at", "2024-05-01T08:00:00.123");
  // Progress stored as the text "42" still reads as the integer 42.
  set_raw("wf-1", "progress", "42");
  const auto back = store.get_workflow_run("wf-1");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->started_at);
  EXPECT_FALSE(back->created_at.has_offset());
  EXPECT_EQ(back->updated_at.to_iso(), "2024-05-01T08:00:00.123000");
  EXPECT_EQ(back->progress, 42);

  // Each value breaks one rule of the row: progress 101 is refused where 42 and 60 pass, "manual"
  // and "upload" are not accepted for mode and stage, and stage job ids must be strings, not the
  // number 1.
  for (const auto& [column, value] : std::vector<std::pair<std::string, std::string>>{
           {"progress", "101"}, {"mode", "manual"}, {"current_stage", "upload"}, {"stage_job_ids_json", R"({"a": 1})"}}) {
    SCOPED_TRACE(column);
    // Upserting "bad" afresh each round replaces the previous round's broken column, so only one
    // column is broken at a time.
    store.upsert_workflow_run(run("bad"));
    set_raw("bad", column, value);
    EXPECT_THROW(store.get_workflow_run("bad"), rec::InternalValidationError);
    // One broken row makes the whole listing fail, not just that row.
    EXPECT_THROW(store.list_workflow_runs(), rec::InternalValidationError);
    // The update reads the row before writing it, so it fails on the broken value too.
    EXPECT_THROW(store.update_workflow_run("bad", {.status = WorkflowRunStatus::failed}),
                 rec::InternalValidationError);
  }
}

// The update copies the row as it stands when it takes the write lock, so a change committed
// by another writer meanwhile survives.
TEST_F(StoreWorkflowRuns, UpdateWaitsForAConcurrentWriterInsteadOfOverwritingIt) {
  WorkflowRunRecord r = run("wf-1");
  r.status = WorkflowRunStatus::running;
  store.upsert_workflow_run(r);
  auto other = store.connect();
  // The other connection holds the write lock with its progress change not yet committed.
  other->begin_immediate();
  other->execute("UPDATE workflow_runs SET progress = 60 WHERE workflow_id = 'wf-1'");

  std::thread updater([&] {
    store.update_workflow_run("wf-1", {.status = WorkflowRunStatus::running,
                                       .current_stage = WorkflowStage::video,
                                       .stage_job_ids = stage_ids({{"video", "job-v"}})});
  });
  // The pause gives the updater time to start waiting on the lock; the store's busy wait must
  // outlast it, or the update in the thread would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  other->commit();
  updater.join();

  const auto back = store.get_workflow_run("wf-1");
  // Progress 60 from the other writer survives, because the update copied the row only after it
  // got the lock and did not pass a progress of its own.
  EXPECT_EQ(back->progress, 60);
  EXPECT_EQ(back->stage_job_ids, stage_ids({{"video", "job-v"}}));
}

TEST_F(StoreWorkflowRuns, ConcurrentUpdatesOfDifferentFieldsKeepEachOther) {
  WorkflowRunRecord r = run("wf-1");
  r.status = WorkflowRunStatus::running;
  r.stage_job_ids = stage_ids({{"extract", "job-0"}});
  store.upsert_workflow_run(r);
  // One thread moves the progress, the other records stage jobs; neither passes the other's
  // field, so each call keeps what the other stored.
  std::thread progress([&] {
    for (int p = 1; p <= 30; ++p) store.update_workflow_run("wf-1", {.status = WorkflowRunStatus::running, .progress = p});
  });
  std::thread stages([&] {
    for (int i = 1; i <= 30; ++i)
      store.update_workflow_run("wf-1", {.status = WorkflowRunStatus::running,
                                         .stage_job_ids = stage_ids({{"extract", "job-" + std::to_string(i)}})});
  });
  progress.join();
  stages.join();
  const auto back = store.get_workflow_run("wf-1");
  // Whatever the interleaving, each thread's last value is the one kept: progress 30 and job-30.
  EXPECT_EQ(back->progress, 30);
  EXPECT_EQ(back->stage_job_ids, stage_ids({{"extract", "job-30"}}));
}

// Status writes and status reads leave the snapshot out: the stored text stays byte for byte, and
// a summary is the whole run but for its snapshot.
TEST_F(StoreWorkflowRuns, StatusWritesAndSummariesLeaveTheSnapshotAlone) {
  WorkflowRunRecord r = run("wf-1");
  r.status = WorkflowRunStatus::running;
  // A snapshot text the store's writer would not make: a status write must not rewrite it.
  store.upsert_workflow_run(r);
  // Holds the same JSON value as the run's snapshot, but compact and with escapes, so any rewrite
  // by the store would show as a change of bytes.
  const std::string foreign = R"({"script":"\u7b2c\u4e00\u6bb5","voice":{"speed":1.0}})";
  set_raw("wf-1", "workspace_snapshot_json", foreign);
  // Read-back mode that leaves the snapshot out of the returned records.
  constexpr auto summary = Store::RunReadBack::without_snapshot;

  // The swap writes only when the stored status is one of the expected ones; running matches, so
  // it applies and returns the run in summary form.
  const auto swap = store.swap_workflow_run("wf-1", {WorkflowRunStatus::running},
                                            {.status = WorkflowRunStatus::running,
                                             .current_stage = WorkflowStage::voice,
                                             .progress = 12,
                                             .stage_job_ids = stage_ids({{"voice", "job-v"}})},
                                            summary);
  ASSERT_TRUE(swap.applied);
  EXPECT_EQ(raw("wf-1")["workspace_snapshot_json"].text, foreign);
  const auto whole = store.get_workflow_run("wf-1");
  // A full read still parses the foreign text to the original snapshot value.
  EXPECT_EQ(whole->workspace_snapshot, r.workspace_snapshot);
  WorkflowRunRecord expected = *whole;
  expected.workspace_snapshot = Json::object();
  // The summary is the full record with the snapshot replaced by an empty object.
  EXPECT_EQ(as_text(*swap.run), as_text(expected));
  EXPECT_EQ(as_text(*store.get_workflow_run("wf-1", summary)), as_text(expected));
  EXPECT_EQ(as_text(store.list_workflow_runs(WorkflowRunStatus::running, summary).at(0)), as_text(expected));

  // A status the write does not expect: nothing written, the run as stored comes back.
  const auto refused = store.swap_workflow_run("wf-1", {WorkflowRunStatus::queued},
                                               {.status = WorkflowRunStatus::cancelled, .progress = 0}, summary);
  EXPECT_FALSE(refused.applied);
  // The stored run was running, not queued, so nothing changed: progress stays 12, not 0, and the
  // status is not cancelled.
  EXPECT_EQ(as_text(*refused.run), as_text(expected));
  // For an unknown id, even with no expected status, no run comes back.
  EXPECT_FALSE(store.swap_workflow_run("missing", {}, {.status = WorkflowRunStatus::failed}, summary).run);
}

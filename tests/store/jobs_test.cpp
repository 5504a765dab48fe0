// Job rows: upsert, listing, status changes with their time stamps, deletion, row conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/store_fixture.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::at;

namespace {

class StoreJobs : public tavirel_test::StoreTest {
 protected:
  // Passes the table and key column that the raw and set_raw calls in these tests address by job
  // id.
  StoreJobs() : StoreTest("jobs", "job_id") {}

  // Builds a queued job in project-1 but does not store it; callers upsert it. The request holds
  // non-ASCII text so every round trip also checks that UTF-8 survives. Both directories derive
  // from the id: "job-1" gives "/data/jobs/job-1" and "/data/jobs/job-1/artifacts". created_at and
  // updated_at share one stamp, and started_at, finished_at and error stay unset.
  JobRecord job(const std::string& id, const char* created = "2024-05-01T08:00:00+00:00") {
    JobRecord j;
    j.job_id = id;
    j.project_id = "project-1";
    j.status = JobStatus::queued;
    j.request = Json{{"script", "你好，世界"}, {"count", 2}};
    j.job_dir = "/data/jobs/" + id;
    j.artifact_dir = "/data/jobs/" + id + "/artifacts";
    j.created_at = at(created);
    j.updated_at = at(created);
    return j;
  }

};

// Compares records as compact JSON from rec::to_json, so one EXPECT_EQ covers every serialised
// field and prints readable text on a mismatch.
std::string as_text(const JobRecord& j) { return dump_compact(rec::to_json(j)); }

}  // namespace

TEST_F(StoreJobs, StoredJobReadsBackUnchanged) {
  JobRecord j = job("job-1");
  j.error = "旧的错误";
  j.started_at = at("2024-05-01T08:01:00.250000+00:00");
  j.progress = 55;  // not stored
  j.status_message = "working";
  store.upsert_job(j);

  // The read-back is compared against j after the two fields that the row does not keep have been
  // reset.
  const auto back = store.get_job("job-1");
  ASSERT_TRUE(back);
  JobRecord expected = j;
  // progress reads back as 0 and status_message as absent, whatever was set before the upsert.
  expected.progress = 0;
  expected.status_message.reset();
  EXPECT_EQ(as_text(*back), as_text(expected));
  // Matching JSON text is not enough here: the read-back created_at must also pass same_form
  // against the original stamp.
  EXPECT_TRUE(back->created_at.same_form(j.created_at));
  // The request column is spaced JSON (": " and ", "), keeps the keys in insertion order and
  // leaves non-ASCII text unescaped.
  EXPECT_EQ(raw("job-1")["request_json"].text, R"({"script": "你好，世界", "count": 2})");
  // The .250000 fraction is stored with all six digits and an explicit +00:00.
  EXPECT_EQ(raw("job-1")["started_at"].text, "2024-05-01T08:01:00.250000+00:00");
}

TEST_F(StoreJobs, UpsertKeepsTheFirstCreationTimeAndReplacesTheRest) {
  JobRecord first = job("job-1");
  first.error = "boom";
  first.finished_at = at("2024-05-01T09:00:00+00:00");
  store.upsert_job(first);

  // Second write to the same id with a later creation stamp, no project, a new status, request and
  // directory, and no error or finish time.
  JobRecord second = job("job-1", "2024-06-01T00:00:00+00:00");
  second.project_id.reset();
  second.status = JobStatus::running;
  second.request = Json{{"other", true}};
  second.job_dir = "/elsewhere";
  store.upsert_job(second);

  const auto back = store.get_job("job-1");
  ASSERT_TRUE(back);
  // created_at keeps the first write's 2024-05-01 value, while updated_at takes the second write's
  // 2024-06-01.
  EXPECT_EQ(back->created_at.to_iso(), "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(back->updated_at.to_iso(), "2024-06-01T00:00:00+00:00");
  // Fields unset on the second record come back unset. An upsert replaces these columns and does
  // not merge them with the old row.
  EXPECT_FALSE(back->project_id);
  EXPECT_EQ(back->status, JobStatus::running);
  EXPECT_EQ(back->request, second.request);
  EXPECT_EQ(back->job_dir, "/elsewhere");
  EXPECT_FALSE(back->error);
  EXPECT_FALSE(back->finished_at);
}

TEST_F(StoreJobs, ListsNewestFirstAndDeletes) {
  // Listing an empty table gives an empty vector and does not throw.
  EXPECT_TRUE(store.list_jobs().empty());
  // Inserted as b, a, c, but the listing must order them by creation time, newest first: c, b, a.
  store.upsert_job(job("b", "2024-05-02T00:00:00+00:00"));
  store.upsert_job(job("a", "2024-05-01T00:00:00+00:00"));
  store.upsert_job(job("c", "2024-05-03T00:00:00+00:00"));
  std::vector<std::string> ids;
  for (const auto& j : store.list_jobs()) ids.push_back(j.job_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "b", "a"}));

  // delete_job returns true only when a row was removed, so deleting the same id a second time
  // returns false.
  EXPECT_TRUE(store.delete_job("b"));
  EXPECT_FALSE(store.get_job("b"));
  EXPECT_FALSE(store.delete_job("b"));
  EXPECT_EQ(store.list_jobs().size(), 2u);
}

// A long list is converted in chunks on several threads: order and content stay those of the
// rows, and a bad row anywhere still fails the whole listing.
TEST_F(StoreJobs, LongListKeepsOrderAndContent) {
  constexpr int count = 800;  // several chunks
  const DateTime base = at("2024-05-01T08:00:00+00:00");
  for (int i = 0; i < count; ++i) {
    JobRecord j = job("job-" + std::to_string(i));
    // Job i is created i seconds after base, so higher indices are newer.
    j.created_at = j.updated_at = base.plus_seconds(i);
    j.request = Json{{"index", i}};
    store.upsert_job(j);
  }
  const auto jobs = store.list_jobs();
  ASSERT_EQ(jobs.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The listing is newest first, so job-i sits at index count-1-i. For example, job-0 is the
    // last entry, at index 799.
    const JobRecord& listed = jobs[static_cast<std::size_t>(count - 1 - i)];
    ASSERT_EQ(listed.job_id, "job-" + std::to_string(i));
    ASSERT_EQ(listed.request, (Json{{"index", i}}));
    // Every 97th job (0, 97, …, 776: nine jobs) is checked field by field against get_job. This
    // shows that chunked conversion gives the same record as a single read.
    if (i % 97 == 0) {
      ASSERT_EQ(as_text(listed), as_text(*store.get_job(listed.job_id)));
    }
  }
  // job-500 lies deep in the list. An unreadable status there must make the whole listing throw a
  // record fault rather than drop that row.
  set_raw("job-500", "status", "cancelled");
  tavirel_test::expect_row_fault(tavirel_test::RowFault::record, [&] { store.list_jobs(); });
}

TEST_F(StoreJobs, StatusChangesDecideTheRunTimes) {
  const char* S = "2024-05-01T08:10:00+00:00";
  const char* F = "2024-05-01T08:20:00+00:00";
  const char* created = "2024-05-01T08:00:00+00:00";
  // Each case gives the stamps before the call, the new status, and the stamps expected after it.
  struct Case {
    const char* start_before;   // null: none
    const char* finish_before;
    JobStatus status;
    const char* start_after;    // "now": the call's time
    const char* finish_after;
  };
  // From these cases: running sets a start of "now" only when there was none, and then also drops
  // any finish. Succeeded and failed take created_at as the start when there is none, and set a
  // finish of "now" only when there is none. Queued changes neither stamp, and stamps already
  // present are never replaced.
  const Case cases[] = {
      {nullptr, nullptr, JobStatus::running, "now", nullptr},
      {S, nullptr, JobStatus::running, S, nullptr},
      {S, F, JobStatus::running, S, F},
      {S, nullptr, JobStatus::succeeded, S, "now"},
      {S, nullptr, JobStatus::failed, S, "now"},
      {nullptr, nullptr, JobStatus::succeeded, created, "now"},
      {nullptr, nullptr, JobStatus::failed, created, "now"},
      {S, F, JobStatus::failed, S, F},
      {nullptr, nullptr, JobStatus::queued, nullptr, nullptr},
      {S, F, JobStatus::queued, S, F},
      {nullptr, F, JobStatus::running, "now", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "job-" + std::to_string(n++);
    JobRecord j = job(id, created);
    // An error is preset so that the check below shows a status change without a message clears
    // it.
    j.error = "earlier error";
    if (c.start_before) j.started_at = at(c.start_before);
    if (c.finish_before) j.finished_at = at(c.finish_before);
    store.upsert_job(j);

    // before and after bracket the call, so updated_at must fall between two real clock readings.
    const DateTime before = DateTime::now_utc();
    store.update_job_status(id, c.status);
    const DateTime after = DateTime::now_utc();

    const auto back = store.get_job(id);
    ASSERT_TRUE(back);
    SCOPED_TRACE(id);
    EXPECT_EQ(back->status, c.status);
    EXPECT_FALSE(back->error);
    EXPECT_TRUE(back->updated_at >= before && back->updated_at <= after);
    // The stored text of updated_at is in UTC and ends with +00:00.
    EXPECT_TRUE(raw(id)["updated_at"].text.ends_with("+00:00"));
    EXPECT_EQ(back->created_at, at(created));
    auto check = [&](const std::optional<DateTime>& value, const char* expected) {
      if (!expected) {
        EXPECT_FALSE(value);
      } else if (std::string(expected) == "now") {
        ASSERT_TRUE(value);
        // "now" means exactly the updated_at of the same call, so one clock reading serves both
        // stamps.
        EXPECT_EQ(*value, back->updated_at);
      } else {
        ASSERT_TRUE(value);
        EXPECT_EQ(value->to_iso(), expected);
      }
    };
    check(back->started_at, c.start_after);
    check(back->finished_at, c.finish_after);
  }
}

TEST_F(StoreJobs, FailureWithAnErrorAndStartUpCleanUp) {
  store.upsert_job(job("queued"));
  // A failure with a message stores that message as the error. The job never started, so
  // started_at is filled from created_at.
  store.update_job_status("queued", JobStatus::failed, "已取消");
  auto back = store.get_job("queued");
  EXPECT_EQ(back->error, "已取消");
  EXPECT_EQ(back->started_at, back->created_at);

  JobRecord running = job("running");
  running.status = JobStatus::running;
  running.started_at = at("2024-05-01T08:05:00+00:00");
  store.upsert_job(running);
  // Marks every running job failed with an explanatory message. The job keeps its own 08:05 start
  // and gains a finish time.
  for (const auto& j : store.list_jobs())
    if (j.status == JobStatus::running)
      store.update_job_status(j.job_id, JobStatus::failed, "API 重启导致任务中断，请重新提交");
  back = store.get_job("running");
  EXPECT_EQ(back->status, JobStatus::failed);
  EXPECT_EQ(back->started_at->to_iso(), "2024-05-01T08:05:00+00:00");
  EXPECT_TRUE(back->finished_at);
}

TEST_F(StoreJobs, StatusOfAnUnknownJobChangesNothing) {
  store.upsert_job(job("job-1"));
  // Expected not to throw and not to insert a row for the unknown id.
  store.update_job_status("missing", JobStatus::running);
  EXPECT_EQ(store.list_jobs().size(), 1u);
  EXPECT_FALSE(store.get_job("missing"));
}

TEST_F(StoreJobs, RowConversion) {
  store.upsert_job(job("job-1"));
  // An empty started_at reads as no start, and a stamp without an offset reads with has_offset
  // false.
  set_raw("job-1", "started_at", "");
  set_raw("job-1", "created_at", "2024-05-01T08:00:00");
  // +08:00 is 8 × 60 = 480 minutes.
  set_raw("job-1", "updated_at", "2024-05-01T16:00:00+08:00");
  const auto back = store.get_job("job-1");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->started_at);
  EXPECT_FALSE(back->created_at.has_offset());
  EXPECT_EQ(back->updated_at.offset_minutes(), 480);  // kept as written, not normalised
}

TEST_F(StoreJobs, BadRowsFailTheReadAndTheListing) {
  struct Case {
    const char* column;
    const char* value;
    tavirel_test::RowFault fault;
  };
  using tavirel_test::RowFault;
  // The fault kind depends on the value: text that is not JSON gives json; valid JSON that is not
  // an object gives record; an unknown status gives record; a "Z" suffix gives time_stamp.
  const Case cases[] = {{"request_json", "{not json", RowFault::json},
                        {"request_json", "[1, 2]", RowFault::record},
                        {"status", "cancelled", RowFault::record},
                        {"created_at", "2024-05-01T08:00:00Z", RowFault::time_stamp}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // Each case starts from a freshly stored good row, because the delete at the end of the
    // previous case removed it.
    store.upsert_job(job("bad"));
    set_raw("bad", c.column, c.value);
    tavirel_test::expect_row_fault(c.fault, [&] { store.get_job("bad"); });
    tavirel_test::expect_row_fault(c.fault, [&] { store.list_jobs(); });
    // A status change of that job fails in its read and writes nothing.
    const std::string updated_before = raw("bad")["updated_at"].text;
    tavirel_test::expect_row_fault(c.fault, [&] { store.update_job_status("bad", JobStatus::running); });
    // The stored updated_at is compared as text before and after, so the failed status change is
    // shown to have written nothing.
    EXPECT_EQ(raw("bad")["updated_at"].text, updated_before);
    // Deleting works even though the row can no longer be read, and it clears the id for the next
    // case.
    EXPECT_TRUE(store.delete_job("bad"));
  }
  store.upsert_job(job("bad"));
  set_raw("bad", "status", "cancelled");
  // For these two rows the faults surface as concrete types: an unknown status as
  // rec::InternalValidationError, and a "Z" stamp as std::invalid_argument.
  EXPECT_THROW(store.get_job("bad"), rec::InternalValidationError);
  set_raw("bad", "status", "queued");
  set_raw("bad", "created_at", "2024-05-01T08:00:00Z");
  EXPECT_THROW(store.get_job("bad"), std::invalid_argument);
}

// A status change decides its time stamps from the row as it stands when it takes the write
// lock: a writer that committed meanwhile is not overwritten with a stale copy.
TEST_F(StoreJobs, StatusChangeWaitsForAConcurrentWriterInsteadOfOverwritingIt) {
  store.upsert_job(job("job-1"));
  auto other = store.connect();
  // A second connection holds the write lock and changes started_at without committing yet.
  other->begin_immediate();
  other->execute("UPDATE jobs SET started_at = ? WHERE job_id = ?", {"2024-05-01T08:07:00+00:00", "job-1"});

  // The status change runs on its own thread and must wait for the lock held above.
  std::thread updater([&] { store.update_job_status("job-1", JobStatus::succeeded); });
  // The 300 ms pause lets the updater reach the lock before the other writer commits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  other->commit();
  updater.join();

  const auto back = store.get_job("job-1");
  EXPECT_EQ(back->status, JobStatus::succeeded);
  // The start is the other writer's 08:07. A decision made from a stale read would have found no
  // start and used created_at, which is 08:00.
  EXPECT_EQ(back->started_at->to_iso(), "2024-05-01T08:07:00+00:00");
  EXPECT_TRUE(back->finished_at);
}

TEST_F(StoreJobs, ConcurrentStatusChangesAllLand) {
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i) store.upsert_job(job("job-" + std::to_string(i)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Eight threads each touch all eight jobs, starting at offset t, so every job sees interleaved
  // changes from every thread.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kJobs; ++i) {
          const std::string id = "job-" + std::to_string((i + t) % kJobs);
          store.update_job_status(id, JobStatus::running);
          // Odd threads finish jobs as succeeded and even threads as failed, each with the message
          // "t<t>".
          store.update_job_status(id, t % 2 ? JobStatus::succeeded : JobStatus::failed, "t" + std::to_string(t));
        }
      } catch (...) {
        // Any exception from either call counts as a failure, and the test requires none.
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& j : store.list_jobs()) {
    SCOPED_TRACE(j.job_id);
    ASSERT_TRUE(j.started_at);
    ASSERT_TRUE(j.finished_at);
    // Whatever the interleaving, each job ends with both stamps set, the finish not before the
    // start, and a final status.
    EXPECT_LE(*j.started_at, *j.finished_at);
    EXPECT_TRUE(j.status == JobStatus::succeeded || j.status == JobStatus::failed);
  }
}

// The run service, the resource governor, the workspace-to-request converters and the stage
// runner, over a real store and project folder with a fake job service and prewarmer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "workflows/workflow_fakes.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/projects/errors.hpp"
#include "tavirel_api/workflows/workflow_resources.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;
namespace rq = tavirel_api::workflow_requests;

namespace {

class RunServiceTest : public WorkflowFixture {};

// When the request carries no snapshot, create_run copies the project's saved workspace into the
// run. The assertions that follow check the generated display name, the queued status, the
// fixed-clock creation time and the shape of the workflow id.
TEST_F(RunServiceTest, CreateNamesInUtcAndFreezesTheSnapshot) {
  projects->update_workspace(project_id, Json{{"script", {{"source_text", "saved"}}}});
  CreateWorkflowRunRequest request;
  request.project_id = project_id;
  const WorkflowRunRecord from_project = workflows->create_run(request);
  // The generated name joins the project name "Demo", a fixed marker and the creation time as
  // month-day hour:minute, which here is the fixture's fixed clock.
  EXPECT_EQ(from_project.display_name, "Demo · 自动生成 · 12-31 23:30");
  EXPECT_EQ(from_project.workspace_snapshot["script"]["source_text"], "saved");
  EXPECT_EQ(from_project.status, WorkflowRunStatus::queued);
  EXPECT_EQ(from_project.created_at, fixed_time());
  // The id must be eight digits, "T", six digits, "Z", a dash and twelve lowercase hex characters.
  // The id is streamed on failure so a bad value shows up in the log.
  EXPECT_TRUE(Regex("^\\d{8}T\\d{6}Z-[0-9a-f]{12}$").search(from_project.workflow_id).has_value())
      << from_project.workflow_id;

  // An explicitly empty object is kept as the snapshot instead of being replaced by the saved
  // workspace. A given display name likewise wins over the generated one.
  request.workspace_snapshot = Json::object();
  request.display_name = "我的运行";
  const WorkflowRunRecord given = workflows->create_run(request);
  EXPECT_TRUE(given.workspace_snapshot.empty());
  EXPECT_EQ(given.display_name, "我的运行");
  EXPECT_EQ(workflows->list_runs().size(), 2u);
  // Indexed in the project, newest first.
  const Json index = read_json_file(settings->projects_dir / project_id / "records" / "workflow_runs.json");
  // This compares where the two ids sit in the serialized index. The run created second must
  // appear first, which is what newest first means here.
  EXPECT_EQ(index.dump().find(given.workflow_id) < index.dump().find(from_project.workflow_id), true);

  // An unknown project throws before anything is stored. The run count below stays at two, which
  // proves it.
  request.project_id = "no-such-project";
  EXPECT_THROW(workflows->create_run(request), ProjectNotFoundError);
  EXPECT_EQ(workflows->list_runs().size(), 2u);
  EXPECT_THROW(workflows->get_run("nope"), WorkflowRunNotFoundError);
}

// cancel_run branches on status. A queued run goes straight to cancelled with a finish time and no
// start time. A running run only moves to cancelling and keeps its stage, progress and job map.
// Any other status throws.
TEST_F(RunServiceTest, CancelMovesQueuedAndRunningRunsOnly) {
  const auto queued = create();
  const auto cancelled = workflows->cancel_run(queued.workflow_id);
  EXPECT_EQ(cancelled.status, WorkflowRunStatus::cancelled);
  EXPECT_EQ(cancelled.error, "用户已取消排队工作流");
  EXPECT_EQ(cancelled.progress, 0);
  EXPECT_TRUE(cancelled.finished_at.has_value());
  EXPECT_FALSE(cancelled.started_at.has_value());

  // The checkpoint stores stage video, progress 35 and one voice job, so the cancel can be shown
  // to leave all three untouched.
  const auto run = running(create());
  WorkflowRunUpdate checkpoint;
  checkpoint.status = WorkflowRunStatus::running;
  checkpoint.current_stage = WorkflowStage::video;
  checkpoint.progress = 35;
  checkpoint.stage_job_ids = job_ids({{"voice", "voice-1"}});
  store->update_workflow_run(run.workflow_id, checkpoint);
  const auto cancelling = workflows->cancel_run(run.workflow_id);
  EXPECT_EQ(cancelling.status, WorkflowRunStatus::cancelling);
  EXPECT_EQ(cancelling.error, "用户请求取消，当前阶段结束后停止");
  EXPECT_EQ(cancelling.progress, 35);
  EXPECT_EQ(cancelling.current_stage, WorkflowStage::video);
  EXPECT_EQ(cancelling.stage_job_ids.size(), 1u);
  // No finish time is written, because the run has not stopped yet. Only its status and error
  // changed.
  EXPECT_FALSE(cancelling.finished_at.has_value());

  // A second cancel, and a cancel of a finished run, change nothing.
  EXPECT_THROW(workflows->cancel_run(run.workflow_id), WorkflowRunNotCancellableError);
  // Both finished statuses are written straight through the store, bypassing the service.
  // Cancelling must then throw the fixed message and leave the stored status as it was.
  for (auto status : {WorkflowRunStatus::succeeded, WorkflowRunStatus::failed}) {
    const auto done = create();
    WorkflowRunUpdate u;
    u.status = status;
    store->update_workflow_run(done.workflow_id, u);
    try {
      workflows->cancel_run(done.workflow_id);
      ADD_FAILURE() << "cancelled a finished run";
    } catch (const WorkflowRunNotCancellableError& e) {
      EXPECT_STREQ(e.what(), "Only queued or running workflow runs can be cancelled");
    }
    EXPECT_EQ(status_of(done.workflow_id), status);
  }
  EXPECT_THROW(workflows->cancel_run("nope"), WorkflowRunNotFoundError);
}

// mark_interrupted_runs_failed fails every run left running or cancelling with the given message
// and returns those records. Queued runs are left alone so they can still be started.
TEST_F(RunServiceTest, StartUpSweepFailsUnfinishedRunsAndSurvivesAProjectThatIsGone) {
  // With no runs at all, the sweep returns an empty list instead of throwing.
  EXPECT_TRUE(workflows->mark_interrupted_runs_failed("r").empty());
  const auto queued = create();
  const auto run = running(create());
  WorkflowRunUpdate checkpoint;
  checkpoint.status = WorkflowRunStatus::running;
  checkpoint.current_stage = WorkflowStage::final;
  checkpoint.progress = 65;
  checkpoint.stage_job_ids = job_ids({{"voice", "v"}, {"video", "w"}});
  store->update_workflow_run(run.workflow_id, checkpoint);
  // A third run is moved to cancelling, so the sweep must handle both in-flight statuses.
  const auto cancelling = workflows->cancel_run(running(create()).workflow_id);

  // A run of a project whose folder was removed.
  const std::string other = projects->create_project("Other").project_id;
  const auto orphan = running(create(good_workspace(), other));
  fs::remove_all(settings->projects_dir / other);

  const auto failed = workflows->mark_interrupted_runs_failed("API 重启导致工作流中断，请重新提交");
  // The three runs are the checkpointed running run, the orphan and the cancelling run. The queued
  // run is excluded, as its unchanged status below confirms.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed.back().workflow_id, cancelling.workflow_id);  // "running" ones first
  // The swept record keeps its stage, progress, job map and start time. Only the status, error and
  // finish time change.
  const auto swept = workflows->get_run(run.workflow_id);
  EXPECT_EQ(swept.status, WorkflowRunStatus::failed);
  EXPECT_EQ(swept.error, "API 重启导致工作流中断，请重新提交");
  EXPECT_EQ(swept.current_stage, WorkflowStage::final);
  EXPECT_EQ(swept.progress, 65);
  EXPECT_EQ(swept.stage_job_ids.size(), 2u);
  EXPECT_EQ(swept.started_at, fixed_time());
  EXPECT_TRUE(swept.finished_at.has_value());
  EXPECT_EQ(status_of(orphan.workflow_id), WorkflowRunStatus::failed);
  EXPECT_EQ(status_of(queued.workflow_id), WorkflowRunStatus::queued);
}

// ---- governor

TEST(ResourceGovernor, CapacitiesUnknownNamesAndReleaseOnError) {
  // Capacities below one read back as one, so 0 and -3 both become 1, while 2 is kept.
  WorkflowResourceGovernor governor({.gpu_heavy_concurrency = 0, .ffmpeg_concurrency = 2, .browser_concurrency = -3});
  EXPECT_EQ(governor.capacity("gpu_heavy"), 1);
  EXPECT_EQ(governor.capacity("ffmpeg"), 2);
  EXPECT_EQ(governor.capacity("browser"), 1);
  // Only the resource names are accepted. A stage name such as "video" throws out_of_range naming
  // it, and no slot of any resource ends up held.
  try {
    (void)governor.acquire("video");
    ADD_FAILURE() << "a stage name is no resource";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Unknown workflow resource: video");
  }
  EXPECT_EQ(governor.held("gpu_heavy") + governor.held("ffmpeg") + governor.held("browser"), 0);

  // The guard returned by acquire gives its slot back when destroyed. An exception thrown while
  // the guard is alive still leaves gpu_heavy at zero.
  try {
    const auto slot = governor.acquire("gpu_heavy");
    throw std::runtime_error("stage failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(governor.held("gpu_heavy"), 0);

  // With one slot, a second holder waits for the first to leave.
  std::atomic<bool> second_in{false};
  // An optional holds the first guard so that reset() can release it at a chosen moment while the
  // waiter is blocked.
  std::optional<WorkflowResourceGovernor::Guard> first(governor.acquire("gpu_heavy"));
  std::thread waiter([&] {
    const auto slot = governor.acquire("gpu_heavy");
    second_in = true;
  });
  // The 50 ms sleep gives the waiter time to reach acquire. second_in still being false shows that
  // acquire blocks while the single slot is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_in);
  first.reset();
  waiter.join();
  EXPECT_TRUE(second_in);
  // The peak is 1 after both holders, because the second was only admitted once the first had
  // left.
  EXPECT_EQ(governor.peak("gpu_heavy"), 1);
  // Two final-video stages go together with the default ffmpeg capacity.
  const auto a = governor.acquire("ffmpeg");
  // With capacity 2, the second ffmpeg guard is granted at once without blocking, so two are held
  // together.
  const auto b = governor.acquire("ffmpeg");
  EXPECT_EQ(governor.held("ffmpeg"), 2);
}

// ---- workspace to requests

TEST(WorkspaceRequests, Converters) {
  // number_of reads true and false as 1 and 0 and keeps JSON numbers. A string is not parsed:
  // "1.2" yields the default 1.0, as does a null pointer.
  const auto num = [](const Json& v, double d) { return rq::number_of(&v, d); };
  EXPECT_EQ(num(Json(true), 5), 1.0);
  EXPECT_EQ(num(Json(false), 5), 0.0);
  EXPECT_EQ(num(Json("1.2"), 1.0), 1.0);
  EXPECT_EQ(num(Json(3), 1.0), 3.0);
  EXPECT_EQ(rq::number_of(nullptr, 7.0), 7.0);
  EXPECT_EQ(rq::optional_number_of(nullptr), std::nullopt);

  // In volume_of, values above 1 are divided by 100 (35 gives 0.35, 1.5 gives 0.015), while 1
  // itself stays 1.0. Results are clamped into 0..1, so 250 ends at 1.0 and -2 at 0.0. true counts
  // as 1, and strings, JSON null and arrays give the default 1.0 passed here.
  const struct {
    Json value;
    double expected;
  } volumes[] = {{0.35, 0.35}, {1, 1.0},  {1.5, 0.015}, {35, 0.35},    {250, 1.0},
                 {-2, 0.0},    {"35", 1.0}, {true, 1.0},  {nullptr, 1.0}, {Json::array(), 1.0}};
  for (const auto& c : volumes) EXPECT_DOUBLE_EQ(rq::volume_of(&c.value, 1.0), c.expected) << c.value.dump();
  // Only a null pointer returns the caller's default. NaN comes back as 1.0 and minus infinity as
  // 0.0, not as the default 0.2.
  EXPECT_DOUBLE_EQ(rq::volume_of(nullptr, 0.2), 0.2);
  const Json nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(rq::volume_of(&nan, 0.2), 1.0);
  const Json minus_inf = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(rq::volume_of(&minus_inf, 0.2), 0.0);

  // string_of trims ordinary whitespace and the ideographic space U+3000. It returns nullopt when
  // the trimmed text is empty or the value is not a string. section returns an empty object when
  // the named entry is not an object.
  const Json blank = "  \u3000", number = 42, padded = " index_tts2 ";
  EXPECT_EQ(rq::string_of(&blank), std::nullopt);
  EXPECT_EQ(rq::string_of(&number), std::nullopt);
  EXPECT_EQ(rq::string_of(&padded), "index_tts2");
  EXPECT_EQ(rq::section(Json{{"voice", Json::array()}}, "voice"), Json::object());
}

TEST(WorkspaceRequests, ScriptVoiceAndAvatar) {
  // A blank rewritten_text is skipped in favour of source_text, trimmed to "原文". When neither is
  // present, copy_source_text is accepted.
  EXPECT_EQ(rq::script_text(Json{{"script", {{"rewritten_text", "   "}, {"source_text", " 原文 "}}}}), "原文");
  EXPECT_EQ(rq::script_text(Json{{"script", {{"copy_source_text", "抄写"}}}}), "抄写");
  // A missing script, a script given as a plain string, and a numeric source_text all throw
  // invalid_argument with the same message.
  for (const Json& ws : {Json::object(), Json{{"script", "text"}}, Json{{"script", {{"source_text", 5}}}}}) {
    try {
      rq::script_text(ws);
      ADD_FAILURE() << ws.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Workflow requires script.source_text or script.rewritten_text");
    }
  }
  WorkflowRunRecord run;
  run.project_id = "p1";
  // voice_request needs selected_voice_id as a string. Both an array voice section and a numeric
  // id throw.
  for (const Json& voice : {Json::array(), Json{{"selected_voice_id", 42}}}) {
    try {
      rq::voice_request(run, Json{{"voice", voice}}, "s");
      ADD_FAILURE() << voice.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Workflow requires voice.selected_voice_id");
    }
  }
  // The string speed "1.2" is not parsed, so the speed falls back to 1.0. The run's project id is
  // copied, and the voice id becomes reference_voice_item_id with engine index_tts1 and rewrite
  // off.
  const auto voice = rq::voice_request(run, Json{{"voice", {{"selected_voice_id", "v"}, {"speed", "1.2"}}}}, "s");
  EXPECT_EQ(voice.project_id, "p1");
  EXPECT_FALSE(voice.rewrite_enabled);
  EXPECT_EQ(voice.voice_engine, VoiceEngine::index_tts1);
  EXPECT_EQ(voice.voice_speed, 1.0);
  EXPECT_EQ(voice.reference_voice_item_id, "v");
  // false reads as 0.0, which the record refuses.
  EXPECT_THROW(rq::voice_request(run, Json{{"voice", {{"selected_voice_id", "v"}, {"speed", false}}}}, "s"),
               rec::ValidationError);
  // video_request throws when there is no avatar section. A given id is trimmed, so " a " becomes
  // "a", and the voice job id becomes the source job.
  EXPECT_THROW(rq::video_request(run, Json::object(), "voice-1"), std::invalid_argument);
  const auto video = rq::video_request(run, Json{{"avatar", {{"selected_avatar_id", " a "}}}}, "voice-1");
  EXPECT_EQ(video.source_job_id, "voice-1");
  EXPECT_EQ(video.avatar_item_id, "a");
}

TEST(WorkspaceRequests, FinalVideoAndCover) {
  WorkflowRunRecord run;
  run.project_id = "p1";
  // A null subtitle, an empty title object and an empty pip array still convert. The result has no
  // title, voice volume 1.0, bgm volume 0.2 and the fixed source artifact name.
  const auto plain = rq::final_video_request(
      run, Json{{"final_video", {{"subtitle", nullptr}, {"title", Json::object()}, {"pip", Json::array()}}}}, "video-2",
      "脚本");
  EXPECT_EQ(plain.source_video_job_id, "video-2");
  EXPECT_EQ(plain.source_video_artifact_name, "generated_video.mp4");
  EXPECT_EQ(plain.script_text, "脚本");
  EXPECT_EQ(plain.voice_volume, 1.0);
  EXPECT_DOUBLE_EQ(plain.bgm_volume, 0.2);
  EXPECT_EQ(plain.title, std::nullopt);
  // A pip list holding a bare number gets past conversion but is refused by record validation with
  // rec::ValidationError, not invalid_argument.
  EXPECT_THROW(rq::final_video_request(run, Json{{"final_video", {{"pip", Json::array({1})}}}}, "v", "s"),
               rec::ValidationError);

  // For selected_index, 2.9 becomes 2 and -0.5 becomes 0. true reads as 1, and the string "3" is
  // not parsed, so it falls back to 0. The video job always becomes the cover's source.
  const struct {
    Json index;
    std::int64_t expected;
  } indexes[] = {{2.9, 2}, {-0.5, 0}, {true, 1}, {"3", 0}};
  for (const auto& c : indexes) {
    const auto cover = rq::cover_request(run, Json{{"cover", {{"selected_index", c.index}}}}, "video-2");
    EXPECT_EQ(cover.source_frame_index, c.expected) << c.index.dump();
    EXPECT_EQ(cover.source_video_job_id, "video-2");
  }
  // Index 9 converts but the record refuses it with ValidationError. Infinity fails during
  // conversion and throws invalid_argument instead.
  EXPECT_THROW(rq::cover_request(run, Json{{"cover", {{"selected_index", 9}}}}, "v"), rec::ValidationError);
  EXPECT_THROW(rq::cover_request(run, Json{{"cover", {{"selected_index", std::numeric_limits<double>::infinity()}}}}, "v"),
               std::invalid_argument);
  // A blank main_title falls back to script.rewrite_work_title. With neither present, the fixed
  // default title on the last check is used.
  EXPECT_EQ(rq::cover_request(run, Json{{"cover", {{"main_title", " "}}}, {"script", {{"rewrite_work_title", "标题"}}}},
                              "v")
                .main_title,
            "标题");
  EXPECT_EQ(rq::cover_request(run, Json::object(), "v").main_title, "Tavirel 视频封面");
}

// ---- stage runner

class StageRunnerTest : public WorkflowFixture {
 protected:
  // This copies the fixture's settings and overrides the two memory totals. It also pins the
  // low-resource thresholds at 8192 MB of GPU and 18432 MB of system memory, which the prewarm
  // cases are measured against.
  std::shared_ptr<const Settings> host(std::optional<std::int64_t> gpu, std::optional<std::int64_t> system) {
    auto s = std::make_shared<Settings>(*settings);
    s->primary_gpu_memory_total_mb = gpu;
    s->system_memory_total_mb = system;
    s->duix_low_resource_gpu_memory_mb = 8192;
    s->duix_low_resource_system_memory_mb = 18432;
    return s;
  }
  // Each call builds a new runner that shares the fixture's workflows, fake jobs and governor. A
  // null prewarmer is passed straight through.
  WorkflowAutoRunner runner(std::shared_ptr<WorkflowPrewarmer> prewarmer = nullptr) {
    return WorkflowAutoRunner(workflows, jobs, governor, std::move(prewarmer));
  }
  std::shared_ptr<FakeWorkflowJobs> jobs = std::make_shared<FakeWorkflowJobs>();
  // There is one slot per resource, so a test can stall a stage by holding that slot itself.
  std::shared_ptr<WorkflowResourceGovernor> governor =
      std::make_shared<WorkflowResourceGovernor>(WorkflowResourceGovernor::Sizes{1, 1, 1});
};

TEST_F(StageRunnerTest, ARunWritesTheTwelveCheckpointsInOrder) {
  // Each total is one above its threshold, so the host does not count as low on resources.
  auto prewarmer = std::make_shared<FakePrewarmer>(host(8193, 18433));
  const auto run = running(create());
  runner(prewarmer)(run);
  using V = std::vector<std::string>;
  const V v{"voice"}, vv{"voice", "video"}, vvf{"voice", "video", "final"}, all{"voice", "video", "final", "cover"};
  // Each entry is status, stage, progress, error text and the keys of the job map. Before a GPU or
  // FFmpeg step, the runner writes a waiting message at the new progress and then repeats that
  // progress with the message cleared once the slot is granted. A stage's job id is already in the
  // map during its wait.
  const std::vector<Write> expected{
      {"running", "voice", 12, "", {}},
      {"running", "voice", 25, "等待 GPU 资源", v},
      {"running", "voice", 25, "", v},
      {"running", "video", 35, "", v},
      {"running", "video", 55, "等待 GPU 资源", vv},
      {"running", "video", 55, "", vv},
      {"running", "final", 65, "", vv},
      {"running", "final", 82, "等待 FFmpeg 资源", vvf},
      {"running", "final", 82, "", vvf},
      {"running", "cover", 90, "等待 FFmpeg 资源", vvf},
      {"running", "cover", 90, "", vvf},
      {"running", "cover", 95, "", all},
  };
  auto written = writes_of(run.workflow_id);
  written.erase(written.begin());  // the creation
  EXPECT_EQ(written, expected);
  // Jobs are numbered in creation order across kinds. Each job is created, started and finished
  // before the next kind is created.
  EXPECT_EQ(jobs->calls(), (V{"create voice-1", "start voice-1", "done voice-1", "create video-2", "start video-2",
                              "done video-2", "create final-3", "start final-3", "done final-3", "create cover-4",
                              "start cover-4", "done cover-4"}));
  // Final and cover both take the video job as their source. Frame index 2, voice volume 0.35 and
  // the script "原文" come from the workspace that create() stores.
  EXPECT_EQ(jobs->final_requests.at(0).source_video_job_id, "video-2");
  EXPECT_EQ(jobs->cover_requests.at(0).source_video_job_id, "video-2");
  EXPECT_EQ(jobs->cover_requests.at(0).source_frame_index, 2);
  EXPECT_DOUBLE_EQ(jobs->final_requests.at(0).voice_volume, 0.35);
  EXPECT_EQ(jobs->voice_requests.at(0).script_text, "原文");
  // With both totals above threshold, only the overlap prewarm is asked for. No slot is left held
  // afterwards.
  EXPECT_EQ(prewarmer->reasons, (V{"workflow-voice-overlap"}));
  EXPECT_EQ(governor->held("gpu_heavy") + governor->held("ffmpeg"), 0);
}

TEST_F(StageRunnerTest, PrewarmFollowsTheHostsMemory) {
  // A GPU total of 8192 or a system total of 16384, each at or below its threshold, gives only
  // "workflow-video". Both totals above, or a GPU total of 0, gives only the overlap reason. With
  // neither total known, a false answer or an exception from the prewarmer adds "workflow-video"
  // after the overlap attempt.
  const struct {
    std::optional<std::int64_t> gpu, system;
    bool answer, raises;
    std::vector<std::string> reasons;
  } cases[] = {
      {8192, std::nullopt, true, false, {"workflow-video"}},
      {8193, 18433, true, false, {"workflow-voice-overlap"}},
      {std::nullopt, 16384, true, false, {"workflow-video"}},
      {0, std::nullopt, true, false, {"workflow-voice-overlap"}},
      {std::nullopt, std::nullopt, false, false, {"workflow-voice-overlap", "workflow-video"}},
      {std::nullopt, std::nullopt, true, true, {"workflow-voice-overlap", "workflow-video"}},
  };
  for (const auto& c : cases) {
    auto prewarmer = std::make_shared<FakePrewarmer>(host(c.gpu, c.system));
    prewarmer->answer = c.answer;
    prewarmer->raises = c.raises;
    const auto run = running(create());
    runner(prewarmer)(run);
    EXPECT_EQ(prewarmer->reasons, c.reasons) << c.gpu.value_or(-1) << " " << c.system.value_or(-1);
    // Thirteen writes means the creation plus the twelve checkpoints. The prewarm outcome,
    // including a throwing prewarmer, never stops or shortens the run.
    EXPECT_EQ(writes_of(run.workflow_id).size(), 13u);
  }
  const auto run = running(create());
  runner()(run);  // no prewarmer at all
  EXPECT_EQ(writes_of(run.workflow_id).size(), 13u);
}

TEST_F(StageRunnerTest, ACancelDuringTheVoiceJobStopsBeforeTheVideoStage) {
  const auto run = running(create());
  // on_work runs inside the fake voice job. Cancelling there moves the run to cancelling, and the
  // runner throws with the stored message before creating any video job.
  jobs->on_work = [&](const std::string& kind) {
    if (kind == "voice") workflows->cancel_run(run.workflow_id);
  };
  try {
    runner()(run);
    ADD_FAILURE() << "the run went on";
  } catch (const WorkflowRunCancelledError& e) {
    EXPECT_STREQ(e.what(), "用户请求取消，当前阶段结束后停止");
  }
  EXPECT_EQ(jobs->calls(), (std::vector<std::string>{"create voice-1", "start voice-1", "done voice-1"}));
}

TEST_F(StageRunnerTest, ACancelWhileWaitingForTheGpuStopsOnceGranted) {
  const auto run = running(create());
  std::optional<WorkflowResourceGovernor::Guard> other_run;
  // Creating the video job takes the only gpu_heavy slot. The runner then blocks in acquire right
  // after writing its waiting checkpoint.
  jobs->on_create = [&](const std::string& kind) {
    if (kind == "video") other_run.emplace(governor->acquire("gpu_heavy"));
  };
  std::thread runs([&] { EXPECT_THROW(runner()(run), WorkflowRunCancelledError); });
  // This waits until the stored run shows the GPU waiting message and a recorded video job,
  // meaning the runner is parked in acquire.
  ASSERT_TRUE(soon([&] {
    const auto now = workflows->get_run(run.workflow_id);
    return now.error == std::optional<std::string>("等待 GPU 资源") && !job_of(now, "video").empty();
  }));
  // The cancel comes first and the slot is freed afterwards. Once granted, the runner must notice
  // the cancel and throw instead of starting the job, and its guard must release the slot again.
  workflows->cancel_run(run.workflow_id);
  other_run.reset();
  runs.join();
  // The video job exists, is recorded, and never started.
  const auto stored = workflows->get_run(run.workflow_id);
  EXPECT_EQ(job_of(stored, "video"), "video-2");
  EXPECT_EQ(jobs->calls().back(), "create video-2");
  EXPECT_EQ(governor->held("gpu_heavy"), 0);
}

// A cancel that lands between a check and the next checkpoint is kept, not overwritten.
TEST_F(StageRunnerTest, ACheckpointKeepsACancelItFinds) {
  const auto run = running(create());
  // Cancelling inside the final job's creation lands after the runner's last cancel check. The
  // following checkpoint must keep the cancelling status and its error while still writing the job
  // map, and then throw.
  jobs->on_create = [&](const std::string& kind) {
    if (kind == "final") workflows->cancel_run(run.workflow_id);
  };
  EXPECT_THROW(runner()(run), WorkflowRunCancelledError);
  const auto stored = workflows->get_run(run.workflow_id);
  EXPECT_EQ(stored.status, WorkflowRunStatus::cancelling);
  EXPECT_EQ(stored.error, "用户请求取消，当前阶段结束后停止");
  EXPECT_EQ(job_of(stored, "final"), "final-3");  // the checkpoint's map is written
  EXPECT_EQ(jobs->calls().back(), "create final-3");
}

TEST_F(StageRunnerTest, FailuresPassThroughAndFreeTheResource) {
  // A failing job's runtime_error propagates unchanged. The ffmpeg slot is released, and the cover
  // stage is never requested.
  jobs->failing = {"final"};
  const auto run = running(create());
  try {
    runner()(run);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "final job failed");
  }
  EXPECT_EQ(governor->held("ffmpeg"), 0);
  EXPECT_TRUE(jobs->cover_requests.empty());

  // A workspace with no script throws during conversion before the first checkpoint, so only the
  // creation write exists.
  const auto no_script = running(create(Json{{"voice", {{"selected_voice_id", "v"}}}}));
  EXPECT_THROW(runner()(no_script), std::invalid_argument);
  EXPECT_EQ(writes_of(no_script.workflow_id).size(), 1u);  // only its creation

  Json no_avatar = good_workspace();
  no_avatar.erase("avatar");
  const auto missing_avatar = running(create(no_avatar));
  EXPECT_THROW(runner()(missing_avatar), std::invalid_argument);
  // The voice stage completes, so the video checkpoint at progress 35 is the last write before
  // video_request throws.
  EXPECT_EQ(writes_of(missing_avatar.workflow_id).back().progress, 35);
}

}  // namespace

// The job service over a temporary data folder, a real store and project service, and
// stand-in collaborators.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/jobs_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/jobs/errors.hpp"
#include "tavirel_api/jobs/job_service.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"
#include "tavirel_api/jobs/status_files.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// A distinct subtype of VoiceEngineUnavailableError that inherits its constructors, so the failure
// test can check that start_job rethrows exactly the type the voice stage threw and not only the
// base type.
struct IndexTTS1UnavailableError : VoiceEngineUnavailableError {
  using VoiceEngineUnavailableError::VoiceEngineUnavailableError;
};

// Fixture: each test gets a fresh temporary folder, settings rooted in it, a real Store and
// ProjectService, and a JobService built from the collaborators of FakeCollaborators. The
// protected base lets tests reach those collaborators (voice, preview, avatar, cover, frames) to
// make them fail, block or report calls.
class JobServiceTest : public ::testing::Test, protected FakeCollaborators {
 protected:
  // Members initialise in declaration order, so tmp exists before settings_in reads its path. The
  // folders are created before the store opens its database, and projects is built before service
  // because parts() hands projects to the service.
  JobServiceTest() : settings(settings_in(tmp.path())) {
    settings->ensure_dirs();
    store = std::make_shared<Store>(settings->database_path);
    store->init();
    projects = std::make_shared<ProjectService>(settings);
    service = std::make_shared<JobService>(settings, store, parts());
  }

  // Builds a new JobServiceParts on each call, so a test can change one part, such as the subtitle
  // builder or frame extractor, and build a second JobService without touching the fixture's
  // service.
  JobServiceParts parts() { return service_parts(projects); }

  // A script request with rewriting switched off; the tests pass their own text when two jobs must
  // differ.
  static CreateJobRequest script(const std::string& text = "一段脚本") {
    CreateJobRequest r;
    r.script_text = text;
    r.rewrite_enabled = false;
    return r;
  }

  std::string new_project() { return projects->create_project("demo").project_id; }
  // Reads a project index file, given relative to the project folder (jobs/index.json or
  // outputs/index.json in these tests), and returns its items array.
  Json index_items(const std::string& project_id, const char* file) {
    return Json::parse(read_text(projects->resolve_project_dir(project_id) / file))["items"];
  }

  // Writes an asset row straight into the store. The file at path need not exist: several tests
  // register files they never write. Ids come from the shared counter, so they are unique within
  // one test.
  AssetRecord add_asset(AssetType type, const fs::path& path, Json metadata = Json::object()) {
    AssetRecord a;
    a.asset_id = "asset-" + std::to_string(++counter);
    a.asset_type = type;
    a.original_name = path.filename().string();
    a.stored_name = a.original_name;
    a.path = path.string();
    a.metadata = std::move(metadata);
    a.created_at = DateTime::now_utc();
    store->insert_asset(a);
    return a;
  }

  // Writes a library row that points at asset_id. The id may name no asset (the tests use "gone")
  // to check how orphaned items are handled. It shares the counter with add_asset, so after two
  // assets the first item is item-3.
  LibraryItemRow add_item(LibraryType type, const std::string& asset_id, Json metadata = Json::object()) {
    LibraryItemRow row;
    row.item_id = "item-" + std::to_string(++counter);
    row.library_type = type;
    row.asset_id = asset_id;
    row.name = "名称";
    row.category = "默认";
    row.metadata = std::move(metadata);
    row.created_at = row.updated_at = DateTime::now_utc();
    store->insert_library_item(row);
    return row;
  }

  // A finished job with a video artifact, as an avatar job leaves it.
  JobRecord video_source(const std::optional<std::string>& project = std::nullopt) {
    // The job is only created, never started, and stays queued. What later tests rely on is the
    // generated_video.mp4 file written into its artifact folder.
    CreateJobRequest r = script();
    r.project_id = project;
    JobRecord job = service->create_job(r);
    write_text(fs::path(job.artifact_dir) / "generated_video.mp4", "video");
    return job;
  }

  // Counts direct children only, without recursion. directory_iterator throws if the folder is
  // missing, so a zero here also shows that the folder exists.
  std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }

  // Declared first, so it is built before settings and, in reverse order, destroyed after the
  // service and store that use files inside it.
  TempDir tmp;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Store> store;
  std::shared_ptr<ProjectService> projects;
  std::shared_ptr<JobService> service;
  // Source of the numeric suffixes in add_asset and add_item ids.
  int counter = 0;
};

}  // namespace

// ---- creation of script jobs

TEST_F(JobServiceTest, ScriptJobOfNoProject) {
  // The parsed request has padded script text and a blank project_id. The expectations below show
  // the text trimmed and the blank project treated as none.
  const JobRecord job = service->create_job(rec::parse<CreateJobRequest>(
      Json{{"script_text", "  你好  "}, {"rewrite_enabled", false}, {"project_id", "   "}}));
  // A job id is a compact UTC timestamp, a dash and twelve lowercase hex digits.
  EXPECT_TRUE(std::regex_match(job.job_id, std::regex("\\d{8}T\\d{6}Z-[0-9a-f]{12}")));
  EXPECT_EQ(job.status, JobStatus::queued);
  EXPECT_FALSE(job.project_id);
  EXPECT_EQ(job.created_at, job.updated_at);
  // Without a project, the job folder and artifact folder sit under the global jobs_dir and
  // outputs_dir, each named by the job id.
  EXPECT_EQ(fs::path(job.job_dir), settings->jobs_dir / job.job_id);
  EXPECT_EQ(fs::path(job.artifact_dir), settings->outputs_dir / job.job_id);
  // The artifact folder exists at creation but is empty.
  EXPECT_EQ(entries(job.artifact_dir), 0u);
  // The stored request holds the trimmed text, drops the blank project_id and fills in the default
  // voice fields. The exact string also fixes the key order, so reordering the serialised fields
  // breaks this check.
  EXPECT_EQ(
      job.request.dump(),
      R"({"script_text":"你好","rewrite_enabled":false,"voice_engine":"index_tts1","voice_emotion":"natural","voice_speed":1.0,"voice_precision":"fp16"})");
  // status.json is written at creation, stamped with the creation time and the queued message.
  const Json status = Json::parse(read_text(fs::path(job.job_dir) / "status.json"));
  EXPECT_EQ(status["message"], "Job queued");
  EXPECT_EQ(status["updated_at"], job.created_at.to_iso());
  const std::string log = read_text(fs::path(job.job_dir) / "logs" / "run.log");
  // The log starts with exactly one line, ending in "Job created".
  EXPECT_TRUE(log.ends_with(" Job created\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_EQ(Json::parse(read_text(fs::path(job.job_dir) / "job.json"))["inputs"]["script_text"], "你好");
  EXPECT_EQ(store->get_job(job.job_id)->status, JobStatus::queued);
}

// A creation that fails part way (here its row can't be written) leaves no folder, file or
// project entry behind; the same for a project.
TEST_F(JobServiceTest, ARefusedCreationRemovesWhatItMade) {
  // The project is made before the database is broken, so only the job creation can fail.
  const std::string project = new_project();
  fs::rename(settings->database_path, tmp / "db-aside");
  // With a directory at the database path, every attempt to write a row fails. The two calls below
  // cover a job with a project and one without.
  fs::create_directories(settings->database_path);  // every write of a row fails now
  CreateJobRequest request = script();
  request.project_id = project;
  EXPECT_ANY_THROW(service->create_job(request));
  EXPECT_ANY_THROW(service->create_job(script()));
  // The project's jobs folder must be either empty or hold a single entry, its index file. No job
  // folder may remain.
  EXPECT_TRUE(fs::is_empty(projects->resolve_project_dir(project) / "jobs")
                  ? true
                  : std::distance(fs::directory_iterator(projects->resolve_project_dir(project) / "jobs"),
                                  fs::directory_iterator{}) == 1);  // only its index file
  // The project's voice output folder may be missing or empty, but may not hold a leftover
  // artifact folder.
  EXPECT_FALSE(fs::exists(projects->resolve_project_dir(project) / "outputs" / "voice") &&
               !fs::is_empty(projects->resolve_project_dir(project) / "outputs" / "voice"));
  EXPECT_TRUE(fs::is_empty(settings->jobs_dir));
  EXPECT_TRUE(fs::is_empty(settings->outputs_dir));
  EXPECT_TRUE(index_items(project, "jobs/index.json").empty());
}

// A job of a project lives under that project's jobs/<id> and outputs/voice/<id>. Its request
// records the project, and the project index lists it with type "voice".
TEST_F(JobServiceTest, ScriptJobOfAProjectAndOfAMissingOne) {
  const std::string project = new_project();
  CreateJobRequest request = script();
  request.project_id = project;
  const JobRecord job = service->create_job(request);
  const fs::path dir = projects->resolve_project_dir(project);
  EXPECT_EQ(fs::path(job.job_dir), dir / "jobs" / job.job_id);
  EXPECT_EQ(fs::path(job.artifact_dir), dir / "outputs" / "voice" / job.job_id);
  EXPECT_EQ(job.request["project_id"], project);
  const Json items = index_items(project, "jobs/index.json");
  EXPECT_EQ(items[0]["job_id"], job.job_id);
  EXPECT_EQ(items[0]["type"], "voice");

  // A project id that names nothing is refused with ProjectNotFoundError before anything is made.
  // The global folders stay empty and the store keeps only the first job.
  request.project_id = "20240101T000000Z-missing-00000000";
  EXPECT_THROW(service->create_job(request), ProjectNotFoundError);
  EXPECT_EQ(entries(settings->jobs_dir), 0u);
  EXPECT_EQ(entries(settings->outputs_dir), 0u);
  EXPECT_EQ(store->list_jobs().size(), 1u);
}

// Library voice items fill in the reference audio and prompt text of a request. The prepared asset
// has a padded voice_reference path, a blank prompt_text and a transcript_text. The plain asset
// has a numeric prompt_text and a reference_prompt_text. The orphan item points at no asset and
// carries its own prompt_text.
TEST_F(JobServiceTest, VoiceReferenceHydration) {
  const fs::path voice_file = tmp / "voice.wav";
  write_text(voice_file, "w");
  const fs::path own_file = tmp / "own.wav";
  write_text(own_file, "o");
  const AssetRecord prepared = add_asset(AssetType::audio, voice_file,
                                         {{"voice_reference", {{"reference_audio_path", "  /clips/ref.wav  "}}},
                                          {"prompt_text", " "},
                                          {"transcript_text", "资产文本"}});
  const AssetRecord plain =
      add_asset(AssetType::audio, voice_file, {{"prompt_text", 5}, {"reference_prompt_text", "参考"}});
  const auto with_prepared = add_item(LibraryType::voice, prepared.asset_id);
  const auto with_plain = add_item(LibraryType::voice, plain.asset_id);
  const auto orphan = add_item(LibraryType::voice, "gone", {{"prompt_text", "库文本"}});

  struct Case {
    std::string item;
    std::optional<std::string> own_audio, own_prompt;
    Json audio, prompt;
  };
  // Cases traced. The prepared asset's trimmed path and transcript override the caller's own
  // values. The plain asset gives its file path, or keeps the caller's path when one is given, and
  // its reference_prompt_text because the numeric prompt_text is skipped. The orphan gives no
  // audio and keeps the caller's trimmed prompt, or else its own metadata prompt. An unknown item
  // leaves the caller's values unchanged and raises no error.
  const Case cases[] = {
      {with_prepared.item_id, own_file.string(), "自己的", "/clips/ref.wav", "资产文本"},
      {with_plain.item_id, std::nullopt, std::nullopt, voice_file.string(), "参考"},
      {with_plain.item_id, own_file.string(), std::nullopt, own_file.string(), "参考"},
      {orphan.item_id, std::nullopt, "  自己的  ", nullptr, "自己的"},
      {orphan.item_id, std::nullopt, std::nullopt, nullptr, "库文本"},
      {"unknown", own_file.string(), "自己的", own_file.string(), "自己的"},
  };
  for (const auto& c : cases) {
    CreateJobRequest r = script();
    r.reference_voice_item_id = c.item;
    r.reference_audio_path = c.own_audio;
    r.voice_prompt_text = c.own_prompt;
    const Json request = service->create_job(r).request;
    // A missing key reads as null, so the null cases check that the request holds no such field.
    EXPECT_EQ(request.value("reference_audio_path", Json(nullptr)), c.audio) << c.item;
    EXPECT_EQ(request.value("voice_prompt_text", Json(nullptr)), c.prompt) << c.item;
  }
  // Metadata that is not an object (an array or a bare string) yields no prompt text.
  EXPECT_EQ(voice_prompt_text_from_metadata(Json::array({"x"})), std::nullopt);
  EXPECT_EQ(voice_prompt_text_from_metadata(Json("text")), std::nullopt);
}

// A reference path typed by the caller is refused with ValidationError when it is relative,
// missing, a device, a URL or a directory. No row is written for any of them, and a regular
// absolute file is stored as given.
TEST_F(JobServiceTest, ReferenceAudioTypedByTheCallerMustBeAPlainFile) {
  write_text(tmp / "ref.wav", "w");
  for (const std::string& bad : std::vector<std::string>{"ref.wav", (tmp / "missing.wav").string(), "/dev/null",
                                                         "http://host/a.wav", tmp.path().string()}) {
    CreateJobRequest r = script();
    r.reference_audio_path = bad;
    EXPECT_THROW(service->create_job(r), rec::ValidationError) << bad;
  }
  EXPECT_TRUE(store->list_jobs().empty());
  CreateJobRequest good = script();
  good.reference_audio_path = (tmp / "ref.wav").string();
  EXPECT_EQ(service->create_job(good).request["reference_audio_path"], (tmp / "ref.wav").string());
}

// ---- reads

TEST_F(JobServiceTest, ReadsOverlayTheStatusDocument) {
  // get_job lays the status document over the store row. This helper rewrites the document and
  // reads the job back.
  const JobRecord job = service->create_job(script());
  const fs::path status = fs::path(job.job_dir) / "status.json";
  const auto overlay = [&](const std::string& text) {
    write_text(status, text);
    return service->get_job(job.job_id);
  };
  // PROGRESS is a placeholder that regex_replace swaps for each number tried.
  const std::string doc =
      R"({"status":"running","progress":PROGRESS,"message":"M","updated_at":"2024-05-01T00:00:00Z"})";
  // Progress is clamped into 0..100: 150 reads as 100 and -20 as 0.
  EXPECT_EQ(overlay(std::regex_replace(doc, std::regex("PROGRESS"), "150")).progress, 100);
  EXPECT_EQ(overlay(std::regex_replace(doc, std::regex("PROGRESS"), "-20")).progress, 0);
  const JobRecord live = overlay(std::regex_replace(doc, std::regex("PROGRESS"), "40"));
  // The document's "running" does not change the status, which still comes from the row. Only
  // progress and message are taken from the document.
  EXPECT_EQ(live.status, JobStatus::queued);
  EXPECT_EQ(live.progress, 40);
  EXPECT_EQ(live.status_message, "M");
  // An empty file, non-JSON, a JSON array and a document without a message are all ignored. The
  // job then reads progress 0 and has no status message.
  for (const char* bad :
       {"", "not json", "[]", R"({"status":"running","progress":1,"updated_at":"2024-05-01T00:00:00Z"})"}) {
    const JobRecord fallback = overlay(bad);
    EXPECT_EQ(fallback.progress, 0) << bad;
    EXPECT_FALSE(fallback.status_message) << bad;
  }
  // The last bad document is still on disk, and read_status throws on it. Once the file is gone,
  // it throws the distinct StatusDocumentMissingError.
  EXPECT_THROW(service->read_status(job.job_id), std::exception);
  fs::remove(status);
  EXPECT_THROW(service->read_status(job.job_id), StatusDocumentMissingError);
  EXPECT_THROW(service->get_job("nope"), JobNotFoundError);

  // A finished row without times gets them: the start from creation, the end from the document.
  JobRecord legacy = job;
  // A copy of the row under a new id, marked succeeded with no start or end time. It shares the
  // original job's folder, whose status document was just removed.
  legacy.job_id = "legacy";
  legacy.status = JobStatus::succeeded;
  store->upsert_job(legacy);
  // With no document, the end time falls back to the row's updated_at, the start time to creation,
  // and progress reads 100.
  const JobRecord filled = service->get_job("legacy");
  EXPECT_EQ(filled.progress, 100);
  EXPECT_EQ(filled.started_at, legacy.created_at);
  EXPECT_EQ(filled.finished_at, store->get_job("legacy")->updated_at);
  // Once a succeeded document exists, its updated_at supplies the end time. The +00:00 offset is
  // returned in Z form.
  write_text(status,
             R"({"status":"succeeded","progress":100,"message":"done","updated_at":"2030-01-02T03:04:05+00:00"})");
  EXPECT_EQ(service->get_job("legacy").finished_at->to_api(), "2030-01-02T03:04:05Z");
  EXPECT_EQ(service->list_jobs().size(), 2u);
}

// The log holds an invalid byte (0xFF), a CRLF line end and a lone CR. Reading it replaces the bad
// byte with U+FFFD (EF BF BD) and turns both line ends into a plain newline.
TEST_F(JobServiceTest, LogIsReadWithReplacementAndPrivacy) {
  const JobRecord job = service->create_job(script());
  write_text(fs::path(job.job_dir) / "logs" / "run.log",
             "a\xff"
             "b\r\nIndexTTS2 started\rend\n");
  EXPECT_EQ(service->read_log(job.job_id).log,
            "a\xEF\xBF\xBD"
            "b\nIndexTTS2 started\nend\n");
  // set_settings swaps the settings of the live service. With the privacy variable set, the engine
  // name no longer appears in the log that is read back.
  auto private_settings = settings_in(tmp.path(), {{"TAVIREL_RELEASE_PRIVACY", "1"}});
  service->set_settings(private_settings);
  EXPECT_EQ(service->read_log(job.job_id).log.find("IndexTTS2"), std::string::npos);
  // A missing log reads as an empty string, not an error.
  fs::remove(fs::path(job.job_dir) / "logs" / "run.log");
  EXPECT_EQ(service->read_log(job.job_id).log, "");
}

// ---- start

TEST_F(JobServiceTest, DryRunAndRestartKeepTheFirstTimes) {
  const std::string project = new_project();
  CreateJobRequest request = script();
  request.project_id = project;
  const JobRecord job = service->create_job(request);
  // start_job runs the whole pipeline in the calling thread and returns the final status record.
  // The row, the status document and the project index all read succeeded afterwards.
  const JobStatusRecord record = service->start_job(job.job_id);
  EXPECT_EQ(record.status, JobStatus::succeeded);
  const JobRecord first = service->get_job(job.job_id);
  EXPECT_EQ(first.status, JobStatus::succeeded);
  ASSERT_TRUE(first.started_at && first.finished_at);
  EXPECT_EQ(index_items(project, "jobs/index.json")[0]["status"], "succeeded");

  // The comma expression restarts the finished job and then reads it back. The restart keeps the
  // first start and end times, leaves no error and ends with "Pipeline completed".
  const JobRecord again_row = (service->start_job(job.job_id, false), service->get_job(job.job_id));
  EXPECT_EQ(again_row.started_at, first.started_at);
  EXPECT_EQ(again_row.finished_at, first.finished_at);
  EXPECT_FALSE(again_row.error);
  EXPECT_EQ(again_row.status_message, "Pipeline completed");
  EXPECT_THROW(service->start_job("nope"), JobNotFoundError);
}

TEST_F(JobServiceTest, ReportedFailuresMarkTheRowAndTheIndex) {
  const std::string project = new_project();
  CreateJobRequest request = script();
  request.project_id = project;
  const JobRecord job = service->create_job(request);
  // The voice collaborator throws the subtype during the audio stage. start_job rethrows it
  // unchanged, the exception text becomes the row's error, the status message is "Audio failed"
  // and the project index reads failed.
  voice->fail = [] { throw IndexTTS1UnavailableError("IndexTTS1 model is not installed: missing x"); };
  EXPECT_THROW(service->start_job(job.job_id, false), IndexTTS1UnavailableError);
  const JobRecord failed = service->get_job(job.job_id);
  EXPECT_EQ(failed.status, JobStatus::failed);
  EXPECT_EQ(failed.error, "IndexTTS1 model is not installed: missing x");
  EXPECT_EQ(failed.status_message, "Audio failed");
  EXPECT_EQ(index_items(project, "jobs/index.json")[0]["status"], "failed");
}

TEST_F(JobServiceTest, AnUnexpectedErrorStillEndsTheJobFailed) {
  // A subtitle builder that throws a plain logic_error rather than a stage error. It is given to a
  // second JobService that shares the fixture's settings and store.
  struct Broken : SubtitleBuilder {
    SubtitleGenerationResult build(const RunnerContext&, const std::string&, const VoiceGenerationResult&) override {
      throw std::logic_error("subtitle timing broke");
    }
  };
  auto p = parts();
  p.runner.subtitle_builder = std::make_shared<Broken>();
  JobService broken(settings, store, p);
  const JobRecord job = broken.create_job(script());
  EXPECT_THROW(broken.start_job(job.job_id, false), std::logic_error);
  const JobRecord row = broken.get_job(job.job_id);
  EXPECT_EQ(row.status, JobStatus::failed);
  EXPECT_EQ(row.error, "subtitle timing broke");
  // The status document also reads failed. Progress stays at 80, the point the pipeline had
  // reached when the builder threw.
  const JobStatusRecord status = broken.read_status(job.job_id);
  EXPECT_EQ(status.status, JobStatus::failed);
  EXPECT_EQ(status.progress, 80);
  EXPECT_EQ(status.error, "subtitle timing broke");
  // A failed job can be deleted at once; nothing waits for a restart.
  EXPECT_NO_THROW(broken.delete_job(job.job_id));
}

TEST_F(JobServiceTest, AJobRunsOnceAtATimeAndJobsRunSideBySide) {
  // The preview collaborator blocks on the gate until it is opened, which keeps both jobs running
  // while the checks below run. Without gate.open() the joins would never return.
  Gate gate;
  preview->gate = &gate;
  const JobRecord a = service->create_job(script("A"));
  const JobRecord b = service->create_job(script("B"));
  std::thread run_a([&] { service->start_job(a.job_id, false); });
  std::thread run_b([&] { service->start_job(b.job_id, false); });
  gate.await_waiting(2);  // both pipelines are inside their preview stage at once

  // While job a runs, a second start, a delete and a cancel are each refused with their own error.
  // The row reads running and the document shows the preview stage's message.
  EXPECT_THROW(service->start_job(a.job_id, false), JobAlreadyRunningError);
  EXPECT_THROW(service->delete_job(a.job_id), JobNotDeletableError);
  EXPECT_THROW(service->cancel_queued_job(a.job_id), JobNotCancellableError);
  EXPECT_EQ(service->get_job(a.job_id).status, JobStatus::running);
  EXPECT_EQ(service->read_status(a.job_id).message, "Preview started");
  gate.open();
  run_a.join();
  run_b.join();
  // Both pipelines went through preview exactly once and both succeeded, so one running job does
  // not block another.
  EXPECT_EQ(preview->calls, 2);
  EXPECT_EQ(service->get_job(a.job_id).status, JobStatus::succeeded);
  EXPECT_EQ(service->get_job(b.job_id).status, JobStatus::succeeded);
}

// ---- cancel, delete, recovery

TEST_F(JobServiceTest, CancelAQueuedJob) {
  const JobRecord job = service->create_job(script());
  // Cancelling a queued job marks it failed with the cancel message as both error and status
  // message. Progress stays 0, the start time is set to the creation time, an end time is set, and
  // a line is added to the log.
  const JobRecord cancelled = service->cancel_queued_job(job.job_id);
  EXPECT_EQ(cancelled.status, JobStatus::failed);
  EXPECT_EQ(cancelled.error, JOB_CANCELLED_MESSAGE);
  EXPECT_EQ(cancelled.status_message, JOB_CANCELLED_MESSAGE);
  EXPECT_EQ(cancelled.progress, 0);
  EXPECT_EQ(cancelled.started_at, job.created_at);
  EXPECT_TRUE(cancelled.finished_at);
  EXPECT_TRUE(read_text(fs::path(job.job_dir) / "logs" / "run.log").ends_with(" Job cancelled by user\n"));
  // Snapshot of the document: the refused second cancel must leave it byte for byte the same.
  const std::string before = read_text(fs::path(job.job_dir) / "status.json");
  try {
    service->cancel_queued_job(job.job_id);
    FAIL();
  } catch (const JobNotCancellableError& e) {
    EXPECT_STREQ(e.what(), "Only queued jobs can be cancelled");
  }
  EXPECT_EQ(read_text(fs::path(job.job_dir) / "status.json"), before);
  EXPECT_THROW(service->cancel_queued_job("nope"), JobNotFoundError);
}

TEST_F(JobServiceTest, DeleteRemovesFoldersRowAndIndexEntries) {
  const std::string project = new_project();
  CreateJobRequest request = script();
  request.project_id = project;
  const JobRecord job = service->create_job(request);
  // The job is run first, so its folders hold the pipeline's output when it is deleted. The delete
  // then removes both folders, the row and its entries in both project indexes, and a second
  // delete finds nothing.
  service->start_job(job.job_id);
  service->delete_job(job.job_id);
  EXPECT_FALSE(fs::exists(job.job_dir));
  EXPECT_FALSE(fs::exists(job.artifact_dir));
  EXPECT_THROW(service->get_job(job.job_id), JobNotFoundError);
  EXPECT_TRUE(index_items(project, "jobs/index.json").empty());
  EXPECT_TRUE(index_items(project, "outputs/index.json").empty());
  EXPECT_THROW(service->delete_job(job.job_id), JobNotFoundError);

  // Folders removed by hand are no obstacle.
  const JobRecord gone = service->create_job(script());
  // Both folders are gone before the delete, and it still succeeds.
  fs::remove_all(gone.job_dir);
  fs::remove_all(gone.artifact_dir);
  EXPECT_NO_THROW(service->delete_job(gone.job_id));
}

// A start and a delete of one job, at the same moment, many times: each ends as one of its own
// refusals or succeeds; neither fails on what the other removed.
TEST_F(JobServiceTest, AStartRacingADeleteEndsCleanly) {
  int deleted = 0;
  // Twelve rounds, each with a new job. In each round both threads bump the atomic counter and
  // spin until it reaches two, so the start and the delete begin at nearly the same moment.
  for (int round = 0; round < 12; ++round) {
    const JobRecord job = service->create_job(script());
    std::atomic<int> ready{0};
    std::string start_failure, delete_failure;
    bool delete_done = false;
    auto await_both = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread starter([&] {
      await_both();
      try {
        // A start may find the job gone or already running. Any other exception is recorded and
        // fails the round.
        service->start_job(job.job_id, true);
      } catch (const JobNotFoundError&) {
      } catch (const JobAlreadyRunningError&) {
      } catch (const std::exception& e) {
        start_failure = e.what();
      }
    });
    std::thread deleter([&] {
      await_both();
      try {
        // A delete may find the job gone or running. delete_done marks a completed delete, after
        // which the row must be gone.
        service->delete_job(job.job_id);
        delete_done = true;
      } catch (const JobNotFoundError&) {
      } catch (const JobNotDeletableError&) {
      } catch (const std::exception& e) {
        delete_failure = e.what();
      }
    });
    starter.join();
    deleter.join();
    // The threads write these strings before join returns, so reading them here is ordered after
    // the writes.
    EXPECT_EQ(start_failure, "") << "round " << round;
    EXPECT_EQ(delete_failure, "") << "round " << round;
    if (delete_done) {
      ++deleted;
      EXPECT_THROW(service->get_job(job.job_id), JobNotFoundError);
    }
  }
  // At least one round must have ended in a delete, so the delete path was really exercised.
  EXPECT_GT(deleted, 0);
}

TEST_F(JobServiceTest, UnsafeDeletePathsChangeNothing) {
  const std::string project = new_project();
  CreateJobRequest request = script();
  request.project_id = project;
  JobRecord job = service->create_job(request);
  const fs::path outside = tmp / "elsewhere";
  write_text(outside / "keep.txt", "k");
  // Three unsafe artifact folders: the outputs root itself, a folder outside the data folders, and
  // a sibling whose name only starts with the jobs_dir string. Each is stored on the row before
  // the delete is tried.
  for (const fs::path& bad : {settings->outputs_dir, outside, fs::path(settings->jobs_dir.string() + "-sibling")}) {
    job.artifact_dir = bad.string();
    store->upsert_job(job);
    try {
      service->delete_job(job.job_id);
      FAIL() << bad;
    } catch (const JobNotDeletableError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Unsafe job delete path: ")) << e.what();
    }
    // After each refusal the job folder, the index entry and the row are all still there, so
    // nothing is removed before the path check.
    EXPECT_TRUE(fs::exists(job.job_dir)) << bad;
    EXPECT_EQ(index_items(project, "jobs/index.json").size(), 1u) << bad;
    EXPECT_TRUE(store->get_job(job.job_id)) << bad;
  }
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(settings->outputs_dir));
  // The check accepts a path inside jobs_dir and refuses jobs_dir itself.
  EXPECT_NO_THROW(ensure_job_delete_path_is_safe(*settings, fs::weakly_canonical(settings->jobs_dir / "x")));
  EXPECT_THROW(ensure_job_delete_path_is_safe(*settings, fs::weakly_canonical(settings->jobs_dir)),
               JobNotDeletableError);
}

// The row, the status document a client polls, the log and the project's indexes all read
// "failed", and what the killed run left for its engine goes.
TEST_F(JobServiceTest, InterruptedJobsFailEverywhereAtStartUp) {
  const std::string project = new_project();
  CreateJobRequest request = script();
  request.project_id = project;
  const JobRecord running = service->create_job(request);
  const JobRecord queued = service->create_job(script());
  // The job is made to look killed mid-run: the row reads running, the document stands at 45 with
  // the audio stage message, and the engine's request and prompt files sit beside the generated
  // voice.
  store->update_job_status(running.job_id, JobStatus::running);
  write_runner_status(running.job_dir, JobStatus::running, 45, "Audio synthesis started");
  write_text(fs::path(running.artifact_dir) / "index_tts2_request.json", "{}");
  write_text(fs::path(running.artifact_dir) / "reference_prompt.wav", "wav");
  write_text(fs::path(running.artifact_dir) / "generated_voice.wav", "kept");

  // The row, the status document (keeping progress 45), and the project index all read failed with
  // the given message. Only the engine's working files are removed, generated_voice.wav is kept,
  // and the queued job is left alone.
  service->mark_interrupted_jobs_failed(JOBS_INTERRUPTED_MESSAGE);
  const JobRecord failed = service->get_job(running.job_id);
  EXPECT_EQ(failed.status, JobStatus::failed);
  EXPECT_EQ(failed.error, JOBS_INTERRUPTED_MESSAGE);
  const JobStatusRecord status = service->read_status(running.job_id);
  EXPECT_EQ(status.status, JobStatus::failed);
  EXPECT_EQ(status.progress, 45);
  EXPECT_EQ(status.error, JOBS_INTERRUPTED_MESSAGE);
  EXPECT_EQ(index_items(project, "jobs/index.json").at(0)["status"], "failed");
  EXPECT_FALSE(fs::exists(fs::path(running.artifact_dir) / "index_tts2_request.json"));
  EXPECT_FALSE(fs::exists(fs::path(running.artifact_dir) / "reference_prompt.wav"));
  EXPECT_TRUE(fs::exists(fs::path(running.artifact_dir) / "generated_voice.wav"));
  EXPECT_EQ(service->get_job(queued.job_id).status, JobStatus::queued);
}

// ---- avatar video jobs

TEST_F(JobServiceTest, AvatarVideoJobSourcesAndProject) {
  const std::string project = new_project();
  // An avatar video job made from a voice job inherits that job's project, records it in its
  // request and defaults avatar_engine to "duix".
  const JobRecord voice_job = video_source(project);
  const AssetRecord avatar_video = add_asset(AssetType::video, tmp / "avatar.mp4");
  const auto avatar_item = add_item(LibraryType::avatar, avatar_video.asset_id);

  CreateVideoJobRequest request;
  request.source_job_id = voice_job.job_id;
  request.avatar_item_id = avatar_item.item_id;
  const JobRecord job = service->create_video_job(request);
  EXPECT_EQ(job.project_id, project);
  EXPECT_EQ(job.request["project_id"], project);
  EXPECT_EQ(job.request["avatar_engine"], "duix");
  // items[0] is the video job, not the earlier voice job.
  EXPECT_EQ(index_items(project, "jobs/index.json")[0]["type"], "video");
  const Json status = Json::parse(read_text(fs::path(job.job_dir) / "status.json"));
  EXPECT_EQ(status["message"], "Video job queued");
  EXPECT_EQ(status["updated_at"], job.created_at.to_iso());
  // job.json records the source job's artifact folder, which the run later reads.
  EXPECT_EQ(Json::parse(read_text(fs::path(job.job_dir) / "job.json"))["inputs"]["source_artifact_dir"],
            voice_job.artifact_dir);

  // Each refusal below must leave the number of jobs unchanged: an unknown source job; a source
  // audio asset that is a video or does not exist; a voice-library item used as an avatar,
  // reported as not found; and an avatar item whose asset is gone.
  const std::size_t jobs_before = store->list_jobs().size();
  CreateVideoJobRequest bad = request;
  bad.source_job_id = "nope";
  EXPECT_THROW(service->create_video_job(bad), JobNotFoundError);
  bad = request;
  bad.source_job_id.reset();
  bad.source_audio_asset_id = avatar_video.asset_id;
  EXPECT_THROW(service->create_video_job(bad), SourceAudioAssetInvalidError);
  bad.source_audio_asset_id = "nope";
  EXPECT_THROW(service->create_video_job(bad), SourceAudioAssetNotFoundError);
  bad = request;
  bad.avatar_item_id = add_item(LibraryType::voice, avatar_video.asset_id).item_id;
  EXPECT_THROW(service->create_video_job(bad), AvatarLibraryItemNotFoundError);
  bad.avatar_item_id = add_item(LibraryType::avatar, "gone").item_id;
  EXPECT_THROW(service->create_video_job(bad), AvatarAssetNotFoundError);
  EXPECT_EQ(store->list_jobs().size(), jobs_before);

  // The avatar job runs through the render client.
  write_text(fs::path(voice_job.artifact_dir) / "generated_voice.wav", "v");
  EXPECT_EQ(service->start_job(job.job_id, false).message, "Video render completed");
  EXPECT_EQ(avatar->avatar_video_path, avatar_video.path);
}

// ---- final video jobs

TEST_F(JobServiceTest, FinalVideoFromAJobArtifactAndItsRefusals) {
  const JobRecord source = video_source();
  CreateFinalVideoJobRequest request;
  request.source_video_job_id = source.job_id;
  // By default the final job takes generated_video.mp4 from the source job's artifact folder.
  const JobRecord job = service->create_final_video_job(request);
  const Json doc = Json::parse(read_text(fs::path(job.job_dir) / "job.json"));
  EXPECT_EQ(doc["inputs"]["source_video_path"], (fs::path(source.artifact_dir) / "generated_video.mp4").string());
  EXPECT_EQ(Json::parse(read_text(fs::path(job.job_dir) / "status.json"))["message"], "Final video job queued");

  // Returns the not-found message, or "created". Any other exception type escapes the lambda and
  // fails the test.
  const auto refused_artifact = [&](const std::string& name) {
    CreateFinalVideoJobRequest r = request;
    r.source_video_artifact_name = name;
    try {
      service->create_final_video_job(r);
      return std::string("created");
    } catch (const SourceVideoArtifactNotFoundError& e) {
      return std::string(e.what());
    }
  };
  // The message of a missing artifact is its full path.
  EXPECT_EQ(refused_artifact("missing.mp4"), (fs::path(source.artifact_dir) / "missing.mp4").string());
  write_text(tmp / "secret.mp4", "s");
  // A symlink inside the artifact folder points at a file outside it. It is refused like a path
  // that climbs out or a name that is the folder itself.
  fs::create_symlink(tmp / "secret.mp4", fs::path(source.artifact_dir) / "link.mp4");
  for (const std::string name : {"../../../secret.mp4", "link.mp4", "."})
    EXPECT_NE(refused_artifact(name), "created") << name;

  CreateFinalVideoJobRequest no_job;
  no_job.source_video_job_id = "nope";
  try {
    service->create_final_video_job(no_job);
    FAIL();
  } catch (const SourceVideoJobNotFoundError& e) {
    // An unknown source job is reported as SourceVideoJobNotFoundError, which carries the original
    // JobNotFoundError as its cause.
    EXPECT_THROW(std::rethrow_exception(e.cause()), JobNotFoundError);
  }
  CreateFinalVideoJobRequest music = request;
  // Background music must be an audio asset: a video asset is invalid, and an unknown id is not
  // found.
  music.background_music_asset_id = add_asset(AssetType::video, tmp / "x.mp4").asset_id;
  EXPECT_THROW(service->create_final_video_job(music), SourceAudioAssetInvalidError);
  music.background_music_asset_id = "nope";
  EXPECT_THROW(service->create_final_video_job(music), SourceAudioAssetNotFoundError);
  CreateFinalVideoJobRequest temp;
  temp.source_temp_asset_id = "temp-missing";
  EXPECT_THROW(service->create_final_video_job(temp), SourceVideoTemporaryAssetNotFoundError);
}

TEST_F(JobServiceTest, PictureInPictureTracksResolveToPlainFiles) {
  const JobRecord source = video_source();
  const AssetRecord image = add_asset(AssetType::image, tmp / "pic.png");
  const AssetRecord audio = add_asset(AssetType::audio, tmp / "a.wav");
  // A temporary image, placed in the type folder where find_temporary_asset looks.
  write_text(settings->jobs_dir / "temp-assets" / "image" / "temp-img.png", "i");
  write_text(tmp / "own.mp4", "o");

  // Builds a track by applying a setter to a default FinalPipTrack.
  const auto track = [](auto set) {
    FinalPipTrack t;
    set(t);
    return t;
  };
  CreateFinalVideoJobRequest request;
  request.source_video_job_id = source.job_id;
  request.pip.enabled = true;
  // Four tracks: a disabled one with an unknown asset id, kept as given without a check; a library
  // image; a temporary image; and a path typed by the caller. The expectations show each resolved
  // to a type and a plain file path.
  request.pip.tracks = {
      track([](FinalPipTrack& t) {
        t.enabled = false;
        t.source_asset_id = "nope";
      }),
      track([&](FinalPipTrack& t) { t.source_asset_id = image.asset_id; }),
      track([](FinalPipTrack& t) { t.source_temp_asset_id = "temp-img"; }),
      track([&](FinalPipTrack& t) { t.source_path = (tmp / "own.mp4").string(); }),
  };
  const JobRecord job = service->create_final_video_job(request);
  const Json doc = Json::parse(read_text(fs::path(job.job_dir) / "job.json"));
  const Json& tracks = doc["inputs"]["pip"]["tracks"];
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[0]["source_asset_id"], "nope");
  EXPECT_EQ(tracks[1]["source_type"], "image");
  EXPECT_EQ(tracks[1]["source_path"], image.path);
  EXPECT_EQ(tracks[2]["source_type"], "image");
  // A temporary asset resolves to the canonical path of its file.
  EXPECT_EQ(tracks[2]["source_path"],
            fs::weakly_canonical(settings->jobs_dir / "temp-assets/image/temp-img.png").string());
  EXPECT_EQ(tracks[3]["source_path"], (tmp / "own.mp4").string());
  EXPECT_EQ(doc["pipeline"]["pip_enabled"], true);

  // Returns a label for the refusal, or "created". An invalid-asset error with any other message
  // gives "?".
  const auto refused = [&](FinalPipTrack t) {
    CreateFinalVideoJobRequest r = request;
    r.pip.tracks = {t};
    try {
      service->create_final_video_job(r);
    } catch (const PipAssetNotFoundError&) {
      return "not found";
    } catch (const PipAssetInvalidError& e) {
      return e.what() == std::string("PiP asset must be video or image") ? "invalid" : "?";
    }
    return "created";
  };
  // An audio asset is invalid for a track. Unknown library or temporary ids, and a typed path that
  // is relative, a URL, a device, a concat: string or the root folder, all count as not found.
  EXPECT_STREQ(refused(track([&](FinalPipTrack& t) { t.source_asset_id = audio.asset_id; })), "invalid");
  EXPECT_STREQ(refused(track([](FinalPipTrack& t) { t.source_asset_id = "nope"; })), "not found");
  EXPECT_STREQ(refused(track([](FinalPipTrack& t) { t.source_temp_asset_id = "temp-none"; })), "not found");
  for (const std::string bad : {"relative.mp4", "http://h/x.mp4", "/dev/zero", "concat:/a|/b", "/"})
    EXPECT_STREQ(refused(track([&](FinalPipTrack& t) { t.source_path = bad; })), "not found") << bad;

  // Disabled picture-in-picture drops its tracks unchecked.
  CreateFinalVideoJobRequest off = request;
  // With picture-in-picture off, tracks are dropped without a check, so even the unknown id
  // creates the job with an empty track list.
  off.pip.enabled = false;
  off.pip.tracks = {track([](FinalPipTrack& t) { t.source_asset_id = "nope"; })};
  const JobRecord plain = service->create_final_video_job(off);
  EXPECT_EQ(Json::parse(read_text(fs::path(plain.job_dir) / "job.json"))["inputs"]["pip"]["tracks"], Json::array());
}

TEST_F(JobServiceTest, SubtitleTimelineOfTheVoiceBehindAVideo) {
  const JobRecord voice_job = video_source();
  const AssetRecord avatar_video = add_asset(AssetType::video, tmp / "avatar.mp4");
  CreateVideoJobRequest video_request;
  video_request.source_job_id = voice_job.job_id;
  video_request.avatar_item_id = add_item(LibraryType::avatar, avatar_video.asset_id).item_id;
  // The video job's own artifact folder gets its video below, so the final job takes that video.
  const JobRecord video_job = service->create_video_job(video_request);
  write_text(fs::path(video_job.artifact_dir) / "generated_video.mp4", "v");

  // Creates a final job from the given source and returns which job's subtitle timeline it picked,
  // and that timeline's path.
  const auto timeline_of = [&](const JobRecord& source) {
    CreateFinalVideoJobRequest r;
    r.source_video_job_id = source.job_id;
    const JobRecord job = service->create_final_video_job(r);
    const Json inputs = Json::parse(read_text(fs::path(job.job_dir) / "job.json"))["inputs"];
    return std::pair{inputs["source_audio_job_id"], inputs["source_subtitle_timeline_path"]};
  };
  // No timeline exists yet in either folder, so none is recorded.
  EXPECT_EQ(timeline_of(video_job).first, nullptr);

  const fs::path voice_timeline = fs::path(voice_job.artifact_dir) / "subtitle_timeline.json";
  // A timeline in the voice job's folder is found through the video job that was made from it.
  write_text(voice_timeline, "{}");
  EXPECT_EQ(timeline_of(video_job), (std::pair{Json(voice_job.job_id), Json(voice_timeline.string())}));

  // The voice job's row is gone but its folder is still there: found through the job document.
  store->delete_job(voice_job.job_id);
  EXPECT_EQ(timeline_of(video_job), (std::pair{Json(voice_job.job_id), Json(voice_timeline.string())}));

  // With job.json of the video job unreadable, the voice job can no longer be traced.
  write_text(fs::path(video_job.job_dir) / "job.json", "{broken");
  EXPECT_EQ(timeline_of(video_job).first, nullptr);

  // A timeline in the video job's own folder is used, with its own id, even though its job.json is
  // still broken.
  const fs::path own = fs::path(video_job.artifact_dir) / "subtitle_timeline.json";
  write_text(own, "{}");
  EXPECT_EQ(timeline_of(video_job), (std::pair{Json(video_job.job_id), Json(own.string())}));
}

TEST_F(JobServiceTest, TemporaryAssetsAreFoundByIdentifierInTheirTypeFolder) {
  // Temporary assets live at jobs_dir/temp-assets/<type>/<id>.<ext>. The lookup returns a pair
  // whose second member is the type folder where the file was found.
  const fs::path root = settings->jobs_dir / "temp-assets";
  write_text(root / "video" / "temp-v1.mp4", "v");
  write_text(root / "image" / "temp-i1.png", "i");
  fs::create_directories(root / "video" / "temp-dir");
  write_text(tmp / "outside.mp4", "o");
  fs::create_symlink(tmp / "outside.mp4", root / "video" / "temp-link.mp4");

  EXPECT_EQ(find_temporary_asset(settings->jobs_dir, "temp-v1", {"video"})->second, "video");
  // Only the listed type folders are searched, so an image id is missed when only video is
  // allowed.
  EXPECT_FALSE(find_temporary_asset(settings->jobs_dir, "temp-i1", {"video"}));
  EXPECT_EQ(find_temporary_asset(settings->jobs_dir, "temp-i1", {"video", "image"})->second, "image");
  // Refused: a directory with a matching name, a symlink, a path that climbs up, an id that names
  // no file, and an id containing a slash. A jobs folder that does not exist gives no result
  // rather than an error.
  for (const char* id : {"temp-dir", "temp-link", "../temp-v1", "v1", "temp-a/b"})
    EXPECT_FALSE(find_temporary_asset(settings->jobs_dir, id, {"video"})) << id;
  EXPECT_FALSE(find_temporary_asset(tmp / "no-jobs", "temp-v1", {"video"}));
}

// ---- covers

TEST_F(JobServiceTest, CoverFromATemporaryImage) {
  write_text(settings->jobs_dir / "temp-assets" / "image" / "temp-pic.jpg", "picture");
  CreateCoverJobRequest request;
  request.main_title = "主标题";
  request.source_temp_asset_id = "temp-pic";
  // A cover job renders inside create_cover_job and comes back already succeeded at 100. It starts
  // at its creation time and has an end time, and the renderer received the temporary file's
  // bytes.
  const JobRecord job = service->create_cover_job(request);
  EXPECT_EQ(job.status, JobStatus::succeeded);
  EXPECT_EQ(job.progress, 100);
  EXPECT_EQ(job.status_message, "Cover image rendered");
  EXPECT_EQ(job.started_at, job.created_at);
  EXPECT_TRUE(job.finished_at);
  EXPECT_EQ(cover->source_bytes, "picture");
  const std::string log = read_text(fs::path(job.job_dir) / "logs" / "run.log");
  // The log holds exactly three lines, one of which names the written cover.png.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_NE(log.find(" Cover artifact written path=" + (fs::path(job.artifact_dir) / "cover.png").string()),
            std::string::npos);

  request.source_temp_asset_id = "temp-none";
  EXPECT_THROW(service->create_cover_job(request), SourceImageTemporaryAssetNotFoundError);
}

TEST_F(JobServiceTest, FailedCoverRenderSaysWhyEverywhere) {
  write_text(settings->jobs_dir / "temp-assets" / "image" / "temp-pic.jpg", "picture");
  // The renderer throws a configuration error. create_cover_job rethrows it but keeps the row, and
  // both the row and the status document read failed with the error text.
  cover->fail = [] { throw FinalVideoConfigurationError("FFmpeg executable is not configured"); };
  CreateCoverJobRequest request;
  request.main_title = "t";
  request.source_temp_asset_id = "temp-pic";
  EXPECT_THROW(service->create_cover_job(request), FinalVideoConfigurationError);
  const auto jobs = service->list_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, JobStatus::failed);
  EXPECT_EQ(jobs[0].error, "FFmpeg executable is not configured");
  const JobStatusRecord status = service->read_status(jobs[0].job_id);
  EXPECT_EQ(status.status, JobStatus::failed);
  EXPECT_EQ(status.error, "FFmpeg executable is not configured");
}

TEST_F(JobServiceTest, CoverFromAVideoFrame) {
  const std::string project = new_project();
  const JobRecord source = video_source(project);
  CreateCoverJobRequest request;
  request.main_title = "t";
  request.source_video_job_id = source.job_id;
  // Frame index 6 with nonce n1 reaches the renderer as the bytes of the seventh frame, labelled
  // "frame 7" by the extractor used here.
  request.source_frame_index = 6;
  request.source_frame_refresh_nonce = "n1";
  const JobRecord job = service->create_cover_job(request);
  EXPECT_EQ(cover->source_bytes, "frame 7 nonce n1");
  // The cover job inherits the source job's project, and the project index lists it as a succeeded
  // "cover" job.
  EXPECT_EQ(job.project_id, project);
  EXPECT_EQ(index_items(project, "jobs/index.json")[0]["type"], "cover");
  EXPECT_EQ(index_items(project, "jobs/index.json")[0]["status"], "succeeded");

  // An extractor that returns a single frame, so any index past 0 is refused.
  struct OneFrame : FakeFrameExtractor {
    std::vector<VideoPreviewFrameResult> extract_cover_frames(const JobRecord& job, const std::string& name, int,
                                                              const std::optional<std::string>&) override {
      return {extract(job, name)};
    }
  };
  auto p = parts();
  p.preview_frame_extractor = std::make_shared<OneFrame>();
  JobService single(settings, store, p);
  request.source_frame_index = 1;
  try {
    single.create_cover_job(request);
    FAIL();
  } catch (const SourceVideoArtifactNotFoundError& e) {
    // Index 1 is past the only frame, so the job is refused with this message, while index 0 still
    // succeeds.
    EXPECT_STREQ(e.what(), "Cover frame 1 not found");
  }
  request.source_frame_index = 0;
  EXPECT_EQ(single.create_cover_job(request).status, JobStatus::succeeded);

  request.source_video_job_id = "nope";
  EXPECT_THROW(service->create_cover_job(request), SourceVideoJobNotFoundError);
  request.source_video_job_id = source.job_id;
  // An artifact name that climbs into the source's own folder by way of its parent is refused with
  // a composition error, not an artifact-not-found error.
  request.source_video_artifact_name = "../" + source.job_id + "/generated_video.mp4";
  EXPECT_THROW(service->create_cover_job(request), FinalVideoCompositionError);
}

// ---- frames

TEST_F(JobServiceTest, FramesOfAJobVideo) {
  const JobRecord source = video_source();
  const auto frame = service->create_video_preview_frame(source.job_id);
  // The preview frame is written into the source job's artifact folder as preview_frame.jpg.
  EXPECT_EQ(frame.frame_path, fs::path(source.artifact_dir) / "preview_frame.jpg");
  EXPECT_EQ(service->create_video_cover_frames(source.job_id, "generated_video.mp4", 0).size(), 1u);
  // The requested frame count is clamped: 0 gives one frame and 99 gives eight.
  EXPECT_EQ(service->create_video_cover_frames(source.job_id, "generated_video.mp4", 99).size(), 8u);
  // Index 3 returns the fourth frame with the given nonce. Index 4 and -1 return nothing rather
  // than throw.
  EXPECT_EQ(service->read_video_cover_frame(source.job_id, "generated_video.mp4", 3, "x")->bytes, "frame 4 nonce x");
  EXPECT_FALSE(service->read_video_cover_frame(source.job_id, "generated_video.mp4", 4, std::nullopt));
  EXPECT_FALSE(service->read_video_cover_frame(source.job_id, "generated_video.mp4", -1, std::nullopt));

  // Bad names are refused before the extractor is called, which the unchanged call count proves.
  const int calls = frames->preview_calls;
  for (const std::string bad : {"a/b.mp4", "..", ".", ""}) {
    try {
      service->create_video_preview_frame(source.job_id, bad);
      FAIL() << bad;
    } catch (const FinalVideoCompositionError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Preview frame source video input does not exist: ")) << e.what();
    }
  }
  EXPECT_EQ(frames->preview_calls, calls);
  try {
    service->create_video_cover_frames(source.job_id, ".");
    FAIL();
  } catch (const FinalVideoCompositionError& e) {
    // For "." the message names the artifact folder itself.
    EXPECT_EQ(e.what(), "Cover frame source video input does not exist: " + source.artifact_dir);
  }
  EXPECT_THROW(service->create_video_preview_frame("nope"), JobNotFoundError);

  // Without an extractor the default answers that frames can't be taken.
  auto p = parts();
  // With no extractor given, the service falls back to a default that refuses with a configuration
  // error.
  p.preview_frame_extractor = nullptr;
  EXPECT_THROW(JobService(settings, store, p).create_video_preview_frame(source.job_id), FinalVideoConfigurationError);
}

TEST_F(JobServiceTest, ConcurrentFrameRequestsServeTheirOwnFrames) {
  const JobRecord source = video_source();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      const std::string nonce = "n" + std::to_string(t);
      for (int i = 0; i < 10; ++i) {
        const auto frame = service->read_video_cover_frame(source.job_id, "generated_video.mp4", 2, nonce);
        if (!frame || frame->bytes != "frame 3 nonce " + nonce) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

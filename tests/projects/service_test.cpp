// The project service over a temporary data folder: creation, listing, reading, renaming, the
// workspace save, the index operations and their behaviour under concurrent writers.
#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/projects/project_json.hpp"
#include "tavirel_api/projects/project_service.hpp"

using namespace tavirel_api;
using tavirel_test::read_text;
using tavirel_test::TempDir;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

using tavirel_test::keys_of;

using tavirel_test::settings_in;

// Splits text at each newline; a trailing newline adds no empty last element, but an empty line in
// the middle is kept as an empty string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Dereferences the parse result without checking it, so the JSON member must hold a valid
// timestamp string.
DateTime time_of(const Json& text) { return *DateTime::parse(text.get<std::string>()); }

// Each test gets its own temporary folder, and settings_in places the service's projects folder
// inside it.
class ProjectServiceTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so tmp exists before settings reads its path,
  // and settings exists before service is built from it.
  ProjectServiceTest() : settings(settings_in(tmp.path())), service(settings) {}

  // Builds the path from the settings and the id rather than the record's project_dir, so tests
  // check where files actually land.
  fs::path dir_of(const ProjectRecord& p) const { return settings->projects_dir / p.project_id; }
  std::vector<std::string> log_of(const ProjectRecord& p) const { return lines_of(read_text(dir_of(p) / "logs/project.log")); }
  Json file(const ProjectRecord& p, const std::string& rel) const { return projects::read_json(dir_of(p) / rel); }

  // A project folder with a hand-written manifest.
  fs::path write_manifest(const std::string& folder, const std::string& text) const {
    const fs::path dir = settings->projects_dir / folder;
    write_text(dir / "project.json", text);
    return dir;
  }

  // A job whose paths are built from its id, with a fixed creation time, queued unless another
  // status is given.
  JobRecord job(const std::string& id, JobStatus status = JobStatus::queued) const {
    JobRecord j;
    j.job_id = id;
    j.status = status;
    j.job_dir = "/jobs/" + id;
    j.artifact_dir = "/outputs/voice/" + id;
    j.created_at = *DateTime::parse("2024-05-01T09:30:15+00:00");
    return j;
  }

  TempDir tmp;
  std::shared_ptr<const Settings> settings;
  ProjectService service;
};

TEST_F(ProjectServiceTest, CreateWritesTheWholeFolder) {
  // create_project fills the record with relative paths for each part of the folder and sets
  // created and updated to the same time.
  const ProjectRecord p = service.create_project("My Video #1");
  EXPECT_NE(p.project_id.find("-My-Video-1-"), std::string::npos);
  EXPECT_EQ(p.name, "My Video #1");
  EXPECT_EQ(p.status, ProjectStatus::draft);
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.project_dir, dir_of(p).string());
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_EQ(p.workspace_path, "workspace.json");
  EXPECT_EQ(p.jobs_path, "jobs");
  EXPECT_EQ(p.logs_path, "logs");
  // The configs map keeps section order, and each entry points at configs/<section>.json.
  EXPECT_EQ(dump_compact(rec::write_value(p.configs, {})),
            R"({"script":"configs/script.json","voice":"configs/voice.json","avatar":"configs/avatar.json",)"
            R"("final_video":"configs/final_video.json","cover":"configs/cover.json","publish":"configs/publish.json"})");
  EXPECT_EQ(dump_compact(rec::write_value(p.assets, {})), R"({"audio":"assets/audio","video":"assets/video","image":"assets/image"})");
  EXPECT_EQ(dump_compact(rec::write_value(p.outputs, {})),
            R"({"voice":"outputs/voice","video":"outputs/video","final":"outputs/final","cover":"outputs/cover"})");
  EXPECT_EQ(dump_compact(rec::write_value(p.records, {})),
            R"({"imports":"records/imports.json","exports":"records/exports.json","workflow_runs":"records/workflow_runs.json"})");

  const Json manifest = file(p, "project.json");
  // The manifest keys come in this fixed order, with project_dir last.
  EXPECT_EQ(keys_of(manifest), (std::vector<std::string>{"project_id", "name", "version", "status", "created_at",
                                                          "updated_at", "workspace", "configs", "assets", "jobs",
                                                          "outputs", "logs", "records", "project_dir"}));
  // Times are stored in UTC with an explicit +00:00 offset.
  EXPECT_TRUE(manifest["created_at"].get<std::string>().ends_with("+00:00"));

  const Json ws = file(p, "workspace.json");
  EXPECT_EQ(keys_of(ws), (std::vector<std::string>{"_meta", "script", "voice", "avatar", "final_video", "cover", "publish"}));
  // The workspace _meta and the section configs reuse the manifest's creation time, so one clock
  // reading stamps the whole new folder.
  EXPECT_EQ(ws["_meta"]["created_at"], manifest["created_at"]);
  EXPECT_EQ(ws["_meta"]["updated_at"], manifest["created_at"]);
  const Json voice = file(p, "configs/voice.json");
  EXPECT_EQ(voice["section"], "voice");
  EXPECT_EQ(voice["created_at"], manifest["created_at"]);
  EXPECT_EQ(voice["data"], Json::object());
  // Each of the five index files starts as the empty index, in exactly the layout the JSON writer
  // produces.
  for (const char* index : {"records/imports.json", "records/exports.json", "records/workflow_runs.json",
                            "jobs/index.json", "outputs/index.json"})
    EXPECT_EQ(read_text(dir_of(p) / index), "{\n  \"items\": []\n}") << index;

  const auto log = log_of(p);
  // Creation writes exactly one log line, stamped with the manifest's created_at and naming the
  // project.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], manifest["created_at"].get<std::string>() + " Project created name=My Video #1");
}

TEST_F(ProjectServiceTest, ChineseNameGivesProjectSlug) {
  const ProjectRecord p = service.create_project("未命名工程");
  // With no usable slug characters, "project" follows the stamp's trailing Z, while the stored
  // name keeps the original text.
  EXPECT_NE(p.project_id.find("Z-project-"), std::string::npos) << p.project_id;
  EXPECT_EQ(file(p, "project.json")["name"], "未命名工程");
}

TEST_F(ProjectServiceTest, ListingCreatesTheFolderAndOrdersByLatestChange) {
  // Listing when the projects folder is missing returns nothing and creates the folder.
  EXPECT_TRUE(service.list_projects().empty());
  EXPECT_TRUE(fs::is_directory(settings->projects_dir));
  const auto a = service.create_project("a");
  const auto b = service.create_project("b");
  const auto c = service.create_project("c");
  // A folder without project.json is skipped during listing.
  fs::create_directories(settings->projects_dir / "not-a-project");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& p : service.list_projects()) out.push_back(p.project_id);
    return out;
  };
  // Newest first by updated_at: c, b, a after creation. Renaming a moves its updated_at forward,
  // so it goes to the front.
  EXPECT_EQ(ids(), (std::vector<std::string>{c.project_id, b.project_id, a.project_id}));
  service.update_project(a.project_id, "a2");
  EXPECT_EQ(ids(), (std::vector<std::string>{a.project_id, c.project_id, b.project_id}));
}

TEST_F(ProjectServiceTest, ListingSkipsEveryUnusableManifest) {
  const auto good = service.create_project("good");
  const std::string valid_rest = R"("created_at": "2024-05-01T09:30:15+00:00", "updated_at": "2024-05-01T09:30:15+00:00")";
  // Each hand-written manifest is broken in one way: bad JSON, a byte-order mark, invalid UTF-8,
  // no name, unparsable times, an unknown status, a fractional version string, a null version, a
  // top-level array, null configs, numeric assets, or a map value that is not a string.
  for (const auto& [folder, text] : std::vector<std::pair<std::string, std::string>>{
           {"bad-json", "{\"project_id\": "},
           {"bom", "\xEF\xBB\xBF{\"project_id\": \"bom\", \"name\": \"n\", " + valid_rest + "}"},
           {"bad-utf8", "{\"project_id\": \"x\xff\", \"name\": \"n\", " + valid_rest + "}"},
           {"no-name", "{\"project_id\": \"no-name\", " + valid_rest + "}"},
           {"bad-time", R"({"project_id": "t", "name": "n", "created_at": "yesterday", "updated_at": "now"})"},
           {"bad-status", "{\"project_id\": \"s\", \"name\": \"n\", \"status\": \"deleted\", " + valid_rest + "}"},
           {"bad-version", "{\"project_id\": \"v\", \"name\": \"n\", \"version\": \"1.5\", " + valid_rest + "}"},
           {"null-version", "{\"project_id\": \"v\", \"name\": \"n\", \"version\": null, " + valid_rest + "}"},
           {"array", "[1, 2]"},
           {"null-configs", "{\"project_id\": \"c\", \"name\": \"n\", \"configs\": null, " + valid_rest + "}"},
           {"number-assets", "{\"project_id\": \"c\", \"name\": \"n\", \"assets\": 3, " + valid_rest + "}"},
           {"map-number", "{\"project_id\": \"c\", \"name\": \"n\", \"outputs\": {\"a\": 1}, " + valid_rest + "}"},
       })
    write_manifest(folder, text);
  // With project.json as a folder, the manifest read fails at the file level, not in parsing.
  fs::create_directories(settings->projects_dir / "unreadable/project.json");  // a folder, not a file
  const auto listed = service.list_projects();
  // Listing drops every broken folder instead of failing, so only the project created through the
  // service remains.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].project_id, good.project_id);
}

TEST_F(ProjectServiceTest, SparseManifestTakesItsDefaults) {
  write_manifest("sparse", R"({"project_id": "sparse", "name": 12, "version": 2.9,
    "created_at": "2024-05-01T09:30:15+00:00", "updated_at": "2024-05-02T09:30:15+00:00"})");
  // A numeric name becomes its text and 2.9 truncates to version 2. A missing status gives draft,
  // project_dir comes from the folder, missing paths take their standard values, and missing
  // configs stay empty.
  const ProjectRecord p = service.get_project("sparse");
  EXPECT_EQ(p.name, "12");
  EXPECT_EQ(p.version, 2);
  EXPECT_EQ(p.status, ProjectStatus::draft);
  EXPECT_EQ(p.project_dir, (settings->projects_dir / "sparse").string());
  EXPECT_EQ(p.workspace_path, "workspace.json");
  EXPECT_TRUE(p.configs.empty());
  EXPECT_EQ(p.jobs_path, "jobs");
  write_manifest("versioned", R"({"project_id": "versioned", "name": "n", "version": " 7 ",
    "created_at": "2024-05-01T09:30:15+00:00", "updated_at": "2024-05-02T09:30:15+00:00"})");
  // A version string with surrounding spaces still parses to 7, while the string "1.5" in the
  // listing test is rejected.
  EXPECT_EQ(service.get_project("versioned").version, 7);
}

TEST_F(ProjectServiceTest, UnknownOrUnsafeIdsAreNotFound) {
  const auto p = service.create_project("x");
  // A folder named like an unsafe id is never reached, even with a valid manifest.
  fs::copy(dir_of(p), settings->projects_dir / "a.b", fs::copy_options::recursive);
  fs::create_directories(settings->projects_dir / "empty-folder");
  // Ids that are unsafe, missing, empty, climbing out, or 300 characters long give
  // ProjectNotFoundError from every operation, not only from reads.
  for (const std::string& id : std::vector<std::string>{"a.b", "empty-folder", "missing", "", "../data", "..", std::string(300, 'a')}) {
    EXPECT_THROW(service.get_project(id), ProjectNotFoundError) << id;
    EXPECT_THROW(service.update_project(id, "n"), ProjectNotFoundError) << id;
    EXPECT_THROW(service.get_workspace(id), ProjectNotFoundError) << id;
    EXPECT_THROW(service.update_workspace(id, Json::object()), ProjectNotFoundError) << id;
    EXPECT_THROW(service.record_job(id, job("j"), "voice"), ProjectNotFoundError) << id;
    EXPECT_THROW(service.delete_job_record(id, "j"), ProjectNotFoundError) << id;
  }
  // Failed lookups create nothing: no jobs folder appears in the empty folder and no folder for
  // the missing id.
  EXPECT_FALSE(fs::exists(settings->projects_dir / "empty-folder/jobs"));
  EXPECT_FALSE(fs::exists(settings->projects_dir / "missing"));
}

TEST_F(ProjectServiceTest, BrokenManifestFailsASingleRead) {
  write_manifest("broken", "{");
  // An unparsable manifest is a file error rather than not-found, for reads and renames alike.
  EXPECT_THROW(service.get_project("broken"), ProjectFileError);
  EXPECT_THROW(service.update_project("broken", "n"), ProjectFileError);
  // The failed rename leaves the broken manifest exactly as it was.
  EXPECT_EQ(read_text(settings->projects_dir / "broken/project.json"), "{");
}

TEST_F(ProjectServiceTest, RenameKeepsIdAndCreationAndAddsALogLine) {
  const auto p = service.create_project("old");
  // The new name is trimmed. The id and created_at stay the same, and updated_at moves forward.
  const auto renamed = service.update_project(p.project_id, "  new name ");
  EXPECT_EQ(renamed.project_id, p.project_id);
  EXPECT_EQ(renamed.name, "new name");
  EXPECT_EQ(renamed.created_at, p.created_at);
  EXPECT_GT(renamed.updated_at, p.updated_at);
  EXPECT_EQ(service.get_project(p.project_id).name, "new name");
  const auto again = service.update_project(p.project_id, "new name");
  const auto log = log_of(p);
  // Renaming to the same name still logs, so the log holds the creation line plus two rename
  // lines.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], renamed.updated_at.to_iso() + " Project renamed name=new name");
  EXPECT_EQ(log[2], again.updated_at.to_iso() + " Project renamed name=new name");
}

TEST_F(ProjectServiceTest, RenameKeepsUnknownMembersInPlace) {
  const fs::path dir = write_manifest("hand", R"({"project_id": "hand", "extra": [1], "name": "n",
    "created_at": "2024-05-01T09:30:15+00:00", "updated_at": "2024-05-01T09:30:15+00:00"})");
  // The rename changes name and updated_at in place. The unknown member extra keeps its value and
  // position, and no standard keys missing from the hand-written manifest are added.
  service.update_project("hand", "m");
  const Json manifest = projects::read_json(dir / "project.json");
  EXPECT_EQ(keys_of(manifest), (std::vector<std::string>{"project_id", "extra", "name", "created_at", "updated_at"}));
  EXPECT_EQ(manifest["extra"], Json::array({1}));
}

TEST_F(ProjectServiceTest, StoredProjectDirCannotRedirectWrites) {
  const fs::path elsewhere = tmp / "elsewhere";
  // The manifest points project_dir outside the projects folder; reads and writes still use the
  // folder where the manifest was found.
  const fs::path dir = write_manifest("moved", R"({"project_id": "moved", "name": "n", "project_dir": ")" +
                                                   elsewhere.string() + R"(",
    "created_at": "2024-05-01T09:30:15+00:00", "updated_at": "2024-05-01T09:30:15+00:00"})");
  EXPECT_EQ(service.get_project("moved").project_dir, dir.string());
  EXPECT_EQ(service.resolve_project_dir("moved"), dir);
  service.update_project("moved", "renamed");
  service.record_job("moved", job("j1"), "voice");
  // Neither the rename nor the job record writes under elsewhere. The real folder's log holds just
  // those two lines, because the hand-written project has no creation line.
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(projects::read_json(dir / "project.json")["name"], "renamed");
  EXPECT_EQ(lines_of(read_text(dir / "logs/project.log")).size(), 2u);
}

TEST_F(ProjectServiceTest, WorkspaceSaveReplacesWorkspaceAndSplitsSections) {
  const auto p = service.create_project("ws");
  // A fresh workspace equals the file on disk and reports the project's updated_at.
  const auto fresh = service.get_workspace(p.project_id);
  EXPECT_EQ(fresh.workspace, file(p, "workspace.json"));
  EXPECT_EQ(fresh.updated_at, p.updated_at);

  // The sent _meta carries an older updated_at. It is stored as sent, while the updated_at the
  // service returns and reads back comes from the manifest's save time.
  const Json sent = Json::parse(R"({"_meta": {"schema_version": 1, "updated_at": "2020-01-01T00:00:00+00:00"},
    "script": {"text": "你好"}, "voice": "text", "avatar": [1], "cover": null, "extra": {"keep": true}})");
  const auto saved = service.update_workspace(p.project_id, sent);
  EXPECT_EQ(saved.project_id, p.project_id);
  // The workspace file is replaced by exactly the sent object, including the unknown extra member
  // and the non-object voice value.
  EXPECT_EQ(saved.workspace, sent);
  EXPECT_EQ(file(p, "workspace.json"), sent);
  const Json manifest = file(p, "project.json");
  EXPECT_EQ(time_of(manifest["updated_at"]), saved.updated_at);
  // All six section configs are rewritten on each save, with updated_at but no created_at. Each
  // takes the sent section only when it is an object, so only script gets data here.
  for (const char* section : {"script", "voice", "avatar", "final_video", "cover", "publish"}) {
    const Json config = file(p, std::string("configs/") + section + ".json");
    EXPECT_EQ(keys_of(config), (std::vector<std::string>{"schema_version", "section", "updated_at", "data"})) << section;
    EXPECT_EQ(config["updated_at"], manifest["updated_at"]);
    EXPECT_EQ(config["data"], std::string(section) == "script" ? sent["script"] : Json::object()) << section;
  }
  const auto read_back = service.get_workspace(p.project_id);
  EXPECT_EQ(read_back.workspace["_meta"], sent["_meta"]);
  EXPECT_EQ(read_back.updated_at, saved.updated_at);
  EXPECT_EQ(log_of(p).back(), manifest["updated_at"].get<std::string>() + " Workspace saved");

  // Saving an empty object empties the workspace and resets every section's data, script included.
  service.update_workspace(p.project_id, Json::object());
  EXPECT_EQ(file(p, "workspace.json"), Json::object());
  EXPECT_EQ(file(p, "configs/script.json")["data"], Json::object());
}

TEST_F(ProjectServiceTest, WorkspacePathFromManifestMustStayInside) {
  const fs::path dir = write_manifest("escape", R"({"project_id": "escape", "name": "n", "workspace": "../../escaped.json",
    "created_at": "2024-05-01T09:30:15+00:00", "updated_at": "2024-05-01T09:30:15+00:00"})");
  // A manifest workspace path that climbs out of the project makes both the save and the read fail
  // with ProjectFileError.
  EXPECT_THROW(service.update_workspace("escape", Json{{"a", 1}}), ProjectFileError);
  EXPECT_THROW(service.get_workspace("escape"), ProjectFileError);
  // The save fails before writing anything: no escaped file and no configs folder appear.
  EXPECT_FALSE(fs::exists(tmp / "data/escaped.json"));
  EXPECT_FALSE(fs::exists(dir / "configs"));
}

TEST_F(ProjectServiceTest, WorkspaceThatIsNotAnObjectFailsTheRead) {
  const auto p = service.create_project("ws");
  // A workspace file holding an array fails the read, even though it is valid JSON.
  write_text(dir_of(p) / "workspace.json", "[1]");
  EXPECT_THROW(service.get_workspace(p.project_id), ProjectFileError);
}

TEST_F(ProjectServiceTest, RecordingAJobKeepsOneItemWithItsLatestStatus) {
  const auto p = service.create_project("jobs");
  // record_job writes both the jobs and outputs indexes, keeping one item per job id with the
  // latest call first.
  service.record_job(p.project_id, job("A"), "voice");
  service.record_job(p.project_id, job("B"), "video");
  service.record_job(p.project_id, job("A", JobStatus::running), "voice");
  const Json jobs = file(p, "jobs/index.json")["items"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["job_id"], "A");
  EXPECT_EQ(jobs[0]["status"], "running");
  EXPECT_EQ(jobs[1]["job_id"], "B");
  const Json outputs = file(p, "outputs/index.json")["items"];
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0]["job_id"], "A");
  EXPECT_EQ(outputs[0]["output_type"], "voice");
  const Json manifest = file(p, "project.json");
  // The index item's updated_at is the same time written to the manifest, and that time is later
  // than creation.
  EXPECT_EQ(jobs[0]["updated_at"], manifest["updated_at"]);
  EXPECT_GT(time_of(manifest["updated_at"]), p.updated_at);
  EXPECT_EQ(log_of(p).back(), manifest["updated_at"].get<std::string>() + " Job indexed job_id=A type=voice");
}

TEST_F(ProjectServiceTest, MissingIndexesAreCreated) {
  const auto p = service.create_project("jobs");
  fs::remove(dir_of(p) / "jobs/index.json");
  fs::remove(dir_of(p) / "outputs/index.json");
  // With both indexes deleted, removing an unknown job id still recreates the empty jobs index and
  // logs the deletion.
  service.delete_job_record(p.project_id, "nothing");
  EXPECT_EQ(file(p, "jobs/index.json"), Json::parse(R"({"items": []})"));
  EXPECT_EQ(log_of(p).back(), file(p, "project.json")["updated_at"].get<std::string>() + " Job deleted job_id=nothing");
  fs::remove(dir_of(p) / "jobs/index.json");
  // Recording a job also recreates a missing jobs index, holding just the new item.
  service.record_job(p.project_id, job("A"), "cover");
  EXPECT_EQ(file(p, "jobs/index.json")["items"].size(), 1u);
}

TEST_F(ProjectServiceTest, DeletingAJobDropsItFromBothIndexes) {
  const auto p = service.create_project("jobs");
  service.record_job(p.project_id, job("A"), "voice");
  service.record_job(p.project_id, job("B"), "voice");
  // Deleting A removes it from both indexes, leaving only B in each.
  service.delete_job_record(p.project_id, "A");
  EXPECT_EQ(file(p, "jobs/index.json")["items"].size(), 1u);
  EXPECT_EQ(file(p, "outputs/index.json")["items"][0]["job_id"], "B");
}

TEST_F(ProjectServiceTest, WorkflowRunsAreIndexedAndLogged) {
  const auto p = service.create_project("runs");
  WorkflowRunRecord run;
  run.workflow_id = "20240501T093015Z-0123456789ab";
  run.project_id = p.project_id;
  run.display_name = "run";
  run.status = WorkflowRunStatus::running;
  run.created_at = p.created_at;
  service.record_workflow_run(run);
  run.status = WorkflowRunStatus::cancelling;
  run.current_stage = WorkflowStage::video;
  // The second record with the same workflow_id replaces the first, so one item carries the latest
  // status and stage.
  service.record_workflow_run(run);
  const Json items = file(p, "records/workflow_runs.json")["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["status"], "cancelling");
  EXPECT_EQ(items[0]["current_stage"], "video");
  EXPECT_EQ(log_of(p).back(), file(p, "project.json")["updated_at"].get<std::string>() +
                                  " Workflow indexed workflow_id=20240501T093015Z-0123456789ab status=cancelling");
  run.project_id = "../escape";
  // The project is looked up from the run's own project_id, so an unsafe value gives
  // ProjectNotFoundError.
  EXPECT_THROW(service.record_workflow_run(run), ProjectNotFoundError);
}

TEST_F(ProjectServiceTest, SettingsChangeMovesTheProjectsFolder) {
  const auto first = service.create_project("first");
  TempDir other;
  // After set_settings, lookups use the new projects folder, and the project created under the old
  // one is no longer found.
  service.set_settings(settings_in(other.path()));
  EXPECT_TRUE(service.list_projects().empty());
  EXPECT_THROW(service.get_project(first.project_id), ProjectNotFoundError);
}

// Eight job-recording threads, two workspace savers and one renamer all write the same project at
// once; the counts afterwards show no update overwrote another's.
TEST_F(ProjectServiceTest, ConcurrentWritersOfOneProjectLoseNothing) {
  const auto p = service.create_project("busy");
  constexpr int kThreads = 8;
  constexpr int kJobsPerThread = 12;
  constexpr int kSaves = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobsPerThread; ++i)
        service.record_job(p.project_id, job("job-" + std::to_string(t) + "-" + std::to_string(i)), "voice");
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        service.update_workspace(p.project_id, Json{{"script", {{"tag", tag}}}, {"voice", {{"tag", tag}}}});
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kSaves; ++i) service.update_project(p.project_id, "busy " + std::to_string(i));
  });
  for (auto& th : threads) th.join();

  EXPECT_EQ(file(p, "jobs/index.json")["items"].size(), std::size_t(kThreads * kJobsPerThread));
  EXPECT_EQ(file(p, "outputs/index.json")["items"].size(), std::size_t(kThreads * kJobsPerThread));
  // 1 creation line + 96 job lines + 16 workspace saves + 8 renames = 121 log lines.
  EXPECT_EQ(log_of(p).size(), std::size_t(1 + kThreads * kJobsPerThread + 2 * kSaves + kSaves));
  // The last save's workspace and section configs belong together.
  const Json ws = file(p, "workspace.json");
  // The workspace file and the section configs must come from the same save, never from two
  // different savers.
  EXPECT_EQ(file(p, "configs/script.json")["data"], ws["script"]);
  EXPECT_EQ(file(p, "configs/voice.json")["data"], ws["voice"]);
  const auto project = service.get_project(p.project_id);
  // Only one thread renames, in order, so the final name is its last one, busy 7.
  EXPECT_EQ(project.name, "busy " + std::to_string(kSaves - 1));
}

}  // namespace

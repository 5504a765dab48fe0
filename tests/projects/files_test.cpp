// Project files: the JSON reader and writer, the folder layout, the log, the default and saved
// documents and the index files.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavirel_api/projects/errors.hpp"
#include "tavirel_api/projects/index_files.hpp"
#include "tavirel_api/projects/layout.hpp"
#include "tavirel_api/projects/project_json.hpp"
#include "tavirel_api/projects/project_log.hpp"
#include "tavirel_api/projects/workspace.hpp"

using namespace tavirel_api;
using namespace tavirel_api::projects;
using tavirel_test::read_text;
using tavirel_test::TempDir;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

// The expected text shows how write_json formats output: two-space indent, an empty array kept
// inline, and no trailing newline. The "deep" folder does not exist beforehand, so write_json must
// also create missing parent folders.
TEST(ProjectJsonTest, EmptyIndexIsThreeLinesWithoutFinalLineEnd) {
  TempDir tmp;
  write_json(tmp / "deep/index.json", empty_index());
  EXPECT_EQ(read_text(tmp / "deep/index.json"), "{\n  \"items\": []\n}");
}

TEST(ProjectJsonTest, WritesChineseAsItselfAndReadsItBack) {
  TempDir tmp;
  // Non-ASCII text is written as raw UTF-8 rather than escaped, and the double 1.0 keeps its
  // fractional part. Name is written before n although n sorts first, so members keep the order
  // they were built in.
  write_json(tmp / "a.json", Json{{"name", "未命名工程"}, {"n", 1.0}});
  EXPECT_EQ(read_text(tmp / "a.json"), "{\n  \"name\": \"未命名工程\",\n  \"n\": 1.0\n}");
  EXPECT_EQ(read_json(tmp / "a.json")["name"], "未命名工程");
}

TEST(ProjectJsonTest, RefusesByteOrderMarkBadUtf8AndBadJson) {
  TempDir tmp;
  // The three texts are a leading byte-order mark, a lone 0xff byte inside a string value, and an
  // unterminated object; each must fail as ProjectFileError rather than some other error.
  for (const std::string& text : {std::string("\xEF\xBB\xBF{}"), std::string("{\"a\": \"\xff\"}"), std::string("{")}) {
    write_text(tmp / "bad.json", text);
    EXPECT_THROW(read_json(tmp / "bad.json"), ProjectFileError) << text;
  }
  // A missing file only has to throw some std::runtime_error; the test does not pin it to
  // ProjectFileError, so callers should not rely on that type for this case.
  EXPECT_THROW(read_json(tmp / "missing.json"), std::runtime_error);
}

TEST(LayoutTest, DirectoryContractIsIdempotent) {
  TempDir tmp;
  const fs::path dir = tmp / "projects/p1";
  // The contract is applied twice to the same folder: the second call must not throw and must
  // leave configs/keep.txt, written in between, untouched.
  create_directory_contract(dir);
  write_text(dir / "configs/keep.txt", "x");
  EXPECT_NO_THROW(create_directory_contract(dir));
  // These eleven folders, including the nested assets and outputs ones, are the layout the project
  // folder must have after the call.
  for (const char* sub : {"configs", "jobs", "logs", "records", "assets/audio", "assets/video", "assets/image",
                          "outputs/voice", "outputs/video", "outputs/final", "outputs/cover"})
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  EXPECT_EQ(read_text(dir / "configs/keep.txt"), "x");
}

TEST(ProjectLogTest, RecreatesItsFolderAndKeepsOneEventPerLine) {
  TempDir tmp;
  // The half second in this time is written back with six fractional digits, as .500000, in the
  // log stamp.
  const DateTime at = *DateTime::parse("2024-05-01T09:30:15.5+00:00");
  append_log(tmp.path(), at, "first");
  // Removing the whole logs folder between calls shows that append_log recreates it instead of
  // failing.
  fs::remove_all(tmp / "logs");
  // The newline inside the message is written as a backslash and n, so one call still yields
  // exactly one log line. Only this event remains because the first one was deleted along with its
  // folder.
  append_log(tmp.path(), at, "Project renamed name=a\nforged line");
  EXPECT_EQ(read_text(tmp / "logs/project.log"),
            "2024-05-01T09:30:15.500000+00:00 Project renamed name=a\\nforged line\n");
}

TEST(WorkspaceDocumentsTest, DefaultsAndSavedConfigs) {
  const DateTime at = *DateTime::parse("2024-05-01T09:30:15+00:00");
  const Json ws = default_workspace(at);
  // _meta comes first, with created_at and updated_at both set to the given time, followed by one
  // empty object per section in this fixed order.
  EXPECT_EQ(dump_compact(ws),
            R"({"_meta":{"schema_version":1,"created_at":"2024-05-01T09:30:15+00:00","updated_at":"2024-05-01T09:30:15+00:00"},)"
            R"("script":{},"voice":{},"avatar":{},"final_video":{},"cover":{},"publish":{}})");
  // A default section config carries both created_at and updated_at, while a saved config below
  // carries only updated_at.
  EXPECT_EQ(dump_compact(default_config("voice", at)),
            R"({"schema_version":1,"section":"voice","created_at":"2024-05-01T09:30:15+00:00",)"
            R"("updated_at":"2024-05-01T09:30:15+00:00","data":{}})");
  // Script is an object, voice a string, avatar an array, cover null and final_video absent, so
  // each non-object shape is covered once.
  const Json sent = Json::parse(R"({"script":{"text":"hi"},"voice":"x","avatar":[],"cover":null})");
  // saved_config takes a section's value only when it is an object; every other shape here, and
  // the absent section, gives an empty object as data.
  for (const char* section : {"voice", "avatar", "final_video", "cover"})
    EXPECT_EQ(saved_config(section, sent, at)["data"], Json::object()) << section;
  EXPECT_EQ(dump_compact(saved_config("script", sent, at)),
            R"({"schema_version":1,"section":"script","updated_at":"2024-05-01T09:30:15+00:00","data":{"text":"hi"}})");
}

TEST(WorkspaceDocumentsTest, WorkspacePathMustStayInsideTheProject) {
  const fs::path dir = "/data/projects/p";
  // Relative paths, with or without a subfolder, are joined under the project folder unchanged.
  EXPECT_EQ(workspace_file(dir, "workspace.json"), dir / "workspace.json");
  EXPECT_EQ(workspace_file(dir, "state/ws.json"), dir / "state/ws.json");
  // The empty path, a parent escape, an absolute path, and a path that climbs out after a normal
  // segment must all be refused with ProjectFileError.
  for (const char* bad : {"", "../other/workspace.json", "/etc/passwd", "a/../../b"})
    EXPECT_THROW(workspace_file(dir, bad), ProjectFileError) << bad;
}

// Builds a minimal index entry keyed by job_id with a fixed queued status.
Json item(const std::string& id) { return Json{{"job_id", id}, {"status", "queued"}}; }

// Copies the items array into a vector so tests can size and index it directly.
std::vector<Json> items_of(const fs::path& path) {
  auto items = read_json(path)["items"];
  return {items.begin(), items.end()};
}

TEST(IndexFilesTest, LatestRecordingFirstAndOncePerKey) {
  TempDir tmp;
  const fs::path index = tmp / "jobs/index.json";
  // Recording A, then B, then A again: the second A replaces the first instead of adding to it and
  // goes to the front, giving A (running) then B.
  prepend_index_item(index, item("A"));
  prepend_index_item(index, item("B"));
  prepend_index_item(index, Json{{"job_id", "A"}, {"status", "running"}});
  const auto items = items_of(index);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["job_id"], "A");
  EXPECT_EQ(items[0]["status"], "running");
  EXPECT_EQ(items[1]["job_id"], "B");
}

TEST(IndexFilesTest, KeepsElementsThatAreNotObjects) {
  TempDir tmp;
  const fs::path index = tmp / "index.json";
  // The index holds a string, a number, an object whose job_id matches the new item, and an object
  // without any job_id.
  write_text(index, R"({"items": ["text", 7, {"job_id": "A"}, {"other": 1}]})");
  prepend_index_item(index, item("A"));
  // Only the object with the same job_id is dropped. Non-objects and objects without job_id stay,
  // in their old order, behind the new item.
  EXPECT_EQ(dump_compact(read_json(index)),
            R"({"items":[{"job_id":"A","status":"queued"},"text",7,{"other":1}]})");
}

TEST(IndexFilesTest, UnusableIndexStartsOver) {
  TempDir tmp;
  const fs::path index = tmp / "index.json";
  // Five unusable contents: bad JSON, a byte-order mark, a top-level array, items that is not an
  // array, and bytes that are not UTF-8. In each case the old content is dropped and a fresh index
  // holding only the new item is written.
  for (const std::string& text : {std::string("{not json"), std::string("\xEF\xBB\xBF{\"items\": []}"),
                                  std::string("[1, 2]"), std::string("{\"items\": 5}"), std::string("\xff\xfe")}) {
    write_text(index, text);
    prepend_index_item(index, item("new"));
    EXPECT_EQ(dump_compact(read_json(index)), R"({"items":[{"job_id":"new","status":"queued"}]})") << text;
  }
}

TEST(IndexFilesTest, RemovalKeepsOthersAndWritesEvenWhenNothingMatched) {
  TempDir tmp;
  const fs::path index = tmp / "index.json";
  // Removing from a file that does not exist still writes the empty index, in the same layout
  // write_json gives.
  remove_index_item(index, "A");
  EXPECT_EQ(read_text(index), "{\n  \"items\": []\n}");
  write_text(index, R"({"items": [{"job_id": "A"}, {"name": "no id"}, "x", {"job_id": "B"}]})");
  // Only the object with job_id A goes; the object without job_id, the string and B keep their
  // order.
  remove_index_item(index, "A");
  EXPECT_EQ(dump_compact(read_json(index)), R"({"items":[{"name":"no id"},"x",{"job_id":"B"}]})");
}

TEST(IndexFilesTest, NothingIsTrimmed) {
  TempDir tmp;
  const fs::path index = tmp / "index.json";
  Json items = Json::array();
  // 1999 stored items plus one prepended must give 2000, so no cap trims the index at this size.
  for (int i = 0; i < 1999; ++i) items.push_back(item("job-" + std::to_string(i)));
  write_json(index, Json{{"items", items}});
  prepend_index_item(index, item("job-1999"));
  EXPECT_EQ(items_of(index).size(), 2000u);
}

TEST(IndexFilesTest, ItemShapes) {
  const DateTime created = *DateTime::parse("2024-05-01T09:30:15+00:00");
  const DateTime now = *DateTime::parse("2024-05-01T09:31:00.25+00:00");
  JobRecord job;
  job.job_id = "20240501T093015Z-0123456789ab";
  job.status = JobStatus::running;
  job.job_dir = "/p/jobs/j";
  job.artifact_dir = "/p/outputs/voice/j";
  job.created_at = created;
  // created_at comes from the record while updated_at is the now argument, written with six
  // fractional digits as .250000.
  EXPECT_EQ(dump_compact(job_index_item(job, "voice", now)),
            R"({"job_id":"20240501T093015Z-0123456789ab","type":"voice","status":"running","job_dir":"/p/jobs/j",)"
            R"("artifact_dir":"/p/outputs/voice/j","created_at":"2024-05-01T09:30:15+00:00",)"
            R"("updated_at":"2024-05-01T09:31:00.250000+00:00"})");
  // The output item shares job_id, artifact_dir and both times with the job item, but names the
  // type output_type and has no status or job_dir.
  EXPECT_EQ(dump_compact(output_index_item(job, "voice", now)),
            R"({"job_id":"20240501T093015Z-0123456789ab","output_type":"voice","artifact_dir":"/p/outputs/voice/j",)"
            R"("created_at":"2024-05-01T09:30:15+00:00","updated_at":"2024-05-01T09:31:00.250000+00:00"})");
  WorkflowRunRecord run;
  run.workflow_id = "w1";
  run.project_id = "p";
  run.display_name = "Run";
  run.status = WorkflowRunStatus::cancelling;
  run.progress = 40;
  run.created_at = created;
  // mode is written as auto although the test never sets it, and the unset current_stage appears
  // as null instead of being left out.
  EXPECT_EQ(dump_compact(workflow_run_index_item(run, now)),
            R"({"workflow_id":"w1","display_name":"Run","mode":"auto","status":"cancelling","current_stage":null,)"
            R"("progress":40,"created_at":"2024-05-01T09:30:15+00:00","updated_at":"2024-05-01T09:31:00.250000+00:00"})");
  run.current_stage = WorkflowStage::voice;
  // Once a stage is set, current_stage holds its name as a string.
  EXPECT_EQ(workflow_run_index_item(run, now)["current_stage"], "voice");
}

}  // namespace

// Project and workflow-run records.
#include <gtest/gtest.h>

#include "support/record_cases.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/projects.hpp"
#include "tavirel_api/models/workflows.hpp"

using namespace tavirel_api;

namespace {

using tavirel_test::expect_single_failure;
using tavirel_test::FailCase;
using tavirel_test::failures_of;

// The manifest fills every field ProjectRecord requires. configs, assets, outputs and records are
// maps from text keys to text values.
Json project_manifest_record() {
  return parse_json(R"({"project_id":"p1","name":"Demo","status":"draft","version":1,"project_dir":"/data/projects/p1",
    "created_at":"2024-05-01T08:00:00+00:00","updated_at":"2024-05-01T08:00:00+00:00",
    "workspace_path":"workspace.json","configs":{"script":"configs/script.json","voice":"configs/voice.json"},
    "assets":{"audio":"assets/audio"},"jobs_path":"jobs","outputs":{"voice":"outputs/voice"},"logs_path":"logs",
    "records":{"imports":"records/imports.json"}})");
}

// The run row leaves out progress, current_stage, workspace_snapshot, stage_job_ids and the start
// and finish times, so tests see their defaults.
Json new_run() {
  return parse_json(R"({"workflow_id":"20240501T080000Z-0123456789ab","project_id":"p1",
    "display_name":"Demo · 自动生成 · 05-01 08:00","mode":"auto","status":"queued",
    "created_at":"2024-05-01T08:00:00+00:00","updated_at":"2024-05-01T08:00:00+00:00"})");
}

}  // namespace

// For create, an empty name gives string_too_short and a whitespace name gives value_error. A null
// name gives string_type, so null is not read as "use the default". U+3000 and U+00A0 count as
// blank for rename, and rename has no default, so a missing name is refused. The workspace must be
// an object: an array or a string both give dict_type.
TEST(ProjectRequests, RefusedInputsAndTheirMessages) {
  const auto create = &failures_of<CreateProjectRequest>;
  const auto rename = &failures_of<UpdateProjectRequest>;
  const auto save = &failures_of<UpdateProjectWorkspaceRequest>;
  const FailCase cases[] = {
      {create, R"({"name":""})", "string_too_short", R"(["body","name"])", ""},
      {create, R"({"name":" \t "})", "value_error", R"(["body","name"])", "Value error, name must not be blank"},
      {create, R"({"name":null})", "string_type", R"(["body","name"])", ""},
      {rename, R"({"name":""})", "string_too_short", R"(["body","name"])", ""},
      {rename, R"({"name":"\u3000\u00a0"})", "value_error", R"(["body","name"])",
       "Value error, name must not be blank"},
      {rename, R"({})", "missing", R"(["body","name"])", "Field required"},
      {save, R"({"workspace":[]})", "dict_type", R"(["body","workspace"])", ""},
      {save, R"({"workspace":"text"})", "dict_type", R"(["body","workspace"])", ""},
  };
  for (const auto& c : cases) expect_single_failure(c);
}

// An absent name takes the default. Given names are trimmed at both ends, tabs included.
TEST(ProjectRequests, NamesAreTrimmedAndTheDefaultIsKept) {
  EXPECT_EQ(rec::parse<CreateProjectRequest>(Json::object()).name, "未命名工程");
  EXPECT_EQ(rec::parse<CreateProjectRequest>(parse_json(R"({"name":"  My video\t"})")).name, "My video");
  EXPECT_EQ(rec::parse<UpdateProjectRequest>(parse_json(R"({"name":" 新名字 "})")).name, "新名字");
}

// Each parse of an empty body builds its own workspace object. Writing into the first one must
// leave the second empty, which rules out a shared default instance.
TEST(ProjectRequests, EmptyWorkspaceDefaultsAreSeparateObjects) {
  auto first = rec::parse<UpdateProjectWorkspaceRequest>(Json::object());
  auto second = rec::parse<UpdateProjectWorkspaceRequest>(Json::object());
  first.workspace["script"] = Json::object();
  EXPECT_TRUE(second.workspace.is_object());
  EXPECT_TRUE(second.workspace.empty());
  EXPECT_EQ(dump_compact(rec::to_json(second)), R"({"workspace":{}})");
}

TEST(ProjectRecords, WrittenInDeclaredOrderWithTextMaps) {
  const auto p = rec::parse<ProjectRecord>(project_manifest_record());
  EXPECT_EQ(dump_compact(rec::to_json(p)),
            R"({"project_id":"p1","name":"Demo","status":"draft","version":1,"project_dir":"/data/projects/p1",)"
            R"("created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00Z",)"
            R"("workspace_path":"workspace.json","configs":{"script":"configs/script.json",)"
            R"("voice":"configs/voice.json"},"assets":{"audio":"assets/audio"},"jobs_path":"jobs",)"
            R"("outputs":{"voice":"outputs/voice"},"logs_path":"logs","records":{"imports":"records/imports.json"}})");
}

// try_parse with no prefix gives locations that start at the field itself. The same rows must also
// throw InternalValidationError when read as stored data.
TEST(ProjectRecords, StoredValuesOutsideTheirTypesFail) {
  struct Case {
    Json change;
    const char* loc;
  };
  const Case cases[] = {
      {{{"status", "deleted"}}, R"(["status"])"},
      {{{"configs", {{"script", 1}}}}, R"(["configs","script"])"},
      {{{"outputs", Json::array()}}, R"(["outputs"])"},
      {{{"version", "one"}}, R"(["version"])"},
  };
  for (const auto& c : cases) {
    Json row = project_manifest_record();
    // update replaces a whole top-level value, so the configs change swaps out the entire map. Its
    // one failure is at configs.script.
    row.update(c.change);
    rec::Failures f;
    EXPECT_FALSE(rec::try_parse<ProjectRecord>(row, f).has_value()) << c.change.dump();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].loc, parse_json(c.loc));
    EXPECT_THROW(rec::parse_stored<ProjectRecord>(row), rec::InternalValidationError);
  }
  Json missing = project_manifest_record();
  missing.erase("records");
  // A missing required map in stored data is also an internal error.
  EXPECT_THROW(rec::parse_stored<ProjectRecord>(missing), rec::InternalValidationError);
}

// A zero offset is written as Z and a fraction is padded to six digits. A time with no zone stays
// without a marker. A space separator and missing seconds are accepted and written with T and :00.
// A nonzero offset such as +08:00 is kept as given, not shifted to UTC.
TEST(DateTimes, WrittenForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T08:00:00+00:00", "2024-05-01T08:00:00Z"},
      {"2024-05-01T08:00:00Z", "2024-05-01T08:00:00Z"},
      {"2024-05-01T08:00:00.5Z", "2024-05-01T08:00:00.500000Z"},
      {"2024-05-01T08:00:00", "2024-05-01T08:00:00"},
      {"2024-05-01 08:00", "2024-05-01T08:00:00"},
      {"2024-05-01T16:00:00+08:00", "2024-05-01T16:00:00+08:00"},
  };
  for (const auto& [in, out] : cases) {
    const auto r = rec::parse<ProjectWorkspaceResponse>(
        Json{{"project_id", "p1"}, {"workspace", Json::object()}, {"updated_at", in}});
    EXPECT_EQ(rec::to_json(r)["updated_at"], out) << in;
  }
}

TEST(WorkflowRunRequests, RefusedInputsAndTheirMessages) {
  const auto run = &failures_of<CreateWorkflowRunRequest>;
  // project_id must hold an id: empty gives string_too_short and spaces give value_error. mode
  // accepts only "auto", and null is refused. A text start_immediately that is not a boolean word
  // gives bool_parsing.
  const FailCase cases[] = {
      {run, R"({"project_id":""})", "string_too_short", R"(["body","project_id"])", ""},
      // Trimming would leave nothing in a field that must hold an id: refused, not carried as null.
      {run, R"({"project_id":"   "})", "value_error", R"(["body","project_id"])",
       "Value error, project_id must not be blank"},
      {run, R"({})", "missing", R"(["body","project_id"])", "Field required"},
      {run, R"({"project_id":"p1","mode":"manual"})", "enum", R"(["body","mode"])", "Input should be 'auto'"},
      {run, R"({"project_id":"p1","mode":null})", "enum", R"(["body","mode"])", ""},
      {run, R"({"project_id":"p1","workspace_snapshot":[]})", "dict_type", R"(["body","workspace_snapshot"])", ""},
      {run, R"({"project_id":"p1","start_immediately":"maybe"})", "bool_parsing", R"(["body","start_immediately"])",
       ""},
  };
  for (const auto& c : cases) expect_single_failure(c);
}

// A body holding only the id gets mode auto_, no display name, no snapshot and start_immediately
// false. The id is trimmed.
TEST(WorkflowRunRequests, DefaultsAndTrimming) {
  const auto only_id = rec::parse<CreateWorkflowRunRequest>(parse_json(R"({"project_id":" p1 "})"));
  EXPECT_EQ(only_id.project_id, "p1");
  EXPECT_EQ(only_id.display_name, std::nullopt);
  EXPECT_EQ(only_id.mode, WorkflowRunMode::auto_);
  EXPECT_EQ(only_id.workspace_snapshot, std::nullopt);
  EXPECT_FALSE(only_id.start_immediately);

  // A display_name of spaces becomes nullopt, while a blank project_id is refused. An empty
  // snapshot object is kept as present but empty, which differs from absent. The text "YES" is
  // read as true.
  const auto given = rec::parse<CreateWorkflowRunRequest>(
      parse_json(R"({"project_id":"p1","display_name":"  ","workspace_snapshot":{},"start_immediately":"YES"})"));
  EXPECT_EQ(given.display_name, std::nullopt);
  ASSERT_TRUE(given.workspace_snapshot.has_value());
  EXPECT_TRUE(given.workspace_snapshot->empty());
  EXPECT_TRUE(given.start_immediately);
}

// The new run is written with every default in declared order: null current_stage, error and
// times, progress 0 and empty maps.
TEST(WorkflowRunRecords, NewRunWrittenForm) {
  const auto run = rec::parse<WorkflowRunRecord>(new_run());
  EXPECT_EQ(dump_compact(rec::to_json(run)),
            R"({"workflow_id":"20240501T080000Z-0123456789ab","project_id":"p1",)"
            R"("display_name":"Demo · 自动生成 · 05-01 08:00","mode":"auto","status":"queued","current_stage":null,)"
            R"("progress":0,"workspace_snapshot":{},"stage_job_ids":{},"error":null,)"
            R"("created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00Z","started_at":null,)"
            R"("finished_at":null})");
}

// WorkflowRunRecord uses the same 0–100 progress bounds under rec::checked as JobRecord.
TEST(WorkflowRunRecords, ProgressBoundsAndFreshMaps) {
  auto run = rec::parse<WorkflowRunRecord>(new_run());
  for (int ok : {0, 100}) {
    run.progress = ok;
    EXPECT_NO_THROW(rec::checked(run)) << ok;
  }
  for (int bad : {-1, 101}) {
    run.progress = bad;
    EXPECT_THROW(rec::checked(run), rec::InternalValidationError) << bad;
  }

  // Maps are built fresh on each parse. Adding to first's stage_job_ids entries and snapshot must
  // leave second empty.
  auto first = rec::parse<WorkflowRunRecord>(new_run());
  const auto second = rec::parse<WorkflowRunRecord>(new_run());
  first.stage_job_ids.entries.emplace_back("voice", "job-1");
  first.workspace_snapshot["script"] = "x";
  EXPECT_TRUE(second.stage_job_ids.empty());
  EXPECT_TRUE(second.workspace_snapshot.empty());

  // A non-text job id in stage_job_ids fails once, located at the map key: stage_job_ids then
  // voice.
  Json bad_map = new_run();
  bad_map["stage_job_ids"] = {{"voice", 7}};
  rec::Failures f;
  EXPECT_FALSE(rec::try_parse<WorkflowRunRecord>(bad_map, f).has_value());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].loc, parse_json(R"(["stage_job_ids","voice"])"));
}

// The automatic name formats the creation time in UTC as month-day hour:minute. Seconds are
// dropped, not rounded (08:03:59 gives 08:03). A +08:00 time of 01:02 shifts back eight hours to
// 17:02 on the previous day. A time with no zone is used as it stands.
TEST(WorkflowRunRecords, AutomaticDisplayNameUsesUtcCreationTime) {
  const auto at = [](const char* text) { return *DateTime::parse(text); };
  EXPECT_EQ(auto_workflow_display_name("Demo", at("2024-05-01T08:03:59Z")), "Demo · 自动生成 · 05-01 08:03");
  EXPECT_EQ(auto_workflow_display_name("工程", at("2024-05-01T01:02:00+08:00")), "工程 · 自动生成 · 04-30 17:02");
  EXPECT_EQ(auto_workflow_display_name("x", at("2024-12-31T23:59:00")), "x · 自动生成 · 12-31 23:59");
}

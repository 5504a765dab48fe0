// The project routes, answered through the router of an application built over a temporary
// data folder.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/projects/project_json.hpp"
#include "tavirel_api/projects/project_service.hpp"

using namespace tavirel_api;
using tavirel_test::read_text;
using tavirel_test::TempDir;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

// Exercises the project routes through tavirel_test::call on an App whose settings point at a
// temporary folder. Each test checks the JSON answers and also what appears on disk under
// settings->projects_dir. The fixture keeps settings alongside app so that tests can reach
// projects_dir directly. created posts a name and returns the created project, and project_folders
// lists the entry names under projects_dir, returning none when that folder was never made. Tests
// cover defaults and trimming, refused bodies that must leave no folder, listing order and
// renaming, 404 for unknown or unsafe ids, workspace reads and saves, JSON depth limits, numbers
// that overflow, and manifests that cannot be read.
class ProjectRoutesTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, tmp then settings then app, and the initializer list
  // relies on this: settings_in reads tmp.path() and create_app reads *settings.
  ProjectRoutesTest() : settings(tavirel_test::settings_in(tmp.path())), app(create_app(*settings)) {}

  tavirel_test::Answer call(const std::string& method, const std::string& path,
                            std::optional<std::string> body = std::nullopt) {
    return tavirel_test::call(*app, method, path, body);
  }

  Json created(const std::string& name) {
    auto a = call("POST", "/api/projects", Json{{"name", name}}.dump());
    EXPECT_EQ(a.status, 201);
    return a.body;
  }

  std::vector<std::string> project_folders() const {
    std::vector<std::string> out;
    // directory_iterator throws on a missing path, so the check is needed for tests where no
    // project was ever created.
    if (!fs::exists(settings->projects_dir)) return out;
    for (const auto& e : fs::directory_iterator(settings->projects_dir)) out.push_back(e.path().filename().string());
    return out;
  }

  TempDir tmp;
  std::shared_ptr<const Settings> settings;
  std::unique_ptr<App> app;
};

TEST_F(ProjectRoutesTest, CreateWithEmptyBodyUsesTheDefaultName) {
  const auto a = call("POST", "/api/projects", "{}");
  ASSERT_EQ(a.status, 201);
  // With no name in the body, the default name is used.
  EXPECT_EQ(a.body["name"], "未命名工程");
  // Only the Z-project- piece of the id is fixed; the rest changes with each call, so it is
  // matched with find rather than equality.
  EXPECT_NE(a.body["project_id"].get<std::string>().find("Z-project-"), std::string::npos);
  // Both stamps come from the same moment at creation.
  EXPECT_EQ(a.body["created_at"], a.body["updated_at"]);
  EXPECT_TRUE(a.body["created_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(a.body["status"], "draft");
  EXPECT_EQ(a.body["version"], 1);
  // There are six config sections, matching the six section files that WorkspaceReadAndSave reads
  // after a save.
  EXPECT_EQ(a.body["configs"].size(), 6u);
  EXPECT_EQ(a.body["assets"].size(), 3u);
  EXPECT_EQ(a.body["outputs"].size(), 4u);
  EXPECT_EQ(a.body["records"].size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.body.items()) keys.push_back(k);
  // The key order of the project object is part of what is checked, not just the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "name", "status", "version", "project_dir", "created_at",
                                            "updated_at", "workspace_path", "configs", "assets", "jobs_path", "outputs",
                                            "logs_path", "records"}));
}

TEST_F(ProjectRoutesTest, CreateTrimsTheName) {
  // Spaces are trimmed from both ends before the name is stored.
  EXPECT_EQ(created("  Demo  ")["name"], "Demo");
}

TEST_F(ProjectRoutesTest, InvalidCreateBodiesAre422AndCreateNothing) {
  // Five bodies are refused: a name of spaces, an empty name, a number, an array, and no body at
  // all.
  for (const std::optional<std::string>& body :
       {std::optional<std::string>("{\"name\": \"   \"}"), std::optional<std::string>("{\"name\": \"\"}"),
        std::optional<std::string>("{\"name\": 5}"), std::optional<std::string>("[]"), std::optional<std::string>()}) {
    const auto a = call("POST", "/api/projects", body);
    EXPECT_EQ(a.status, 422) << body.value_or("(none)");
  }
  const auto blank = call("POST", "/api/projects", "{\"name\": \" \"}");
  // The blank-name refusal names its reason in the detail text.
  EXPECT_NE(blank.body.dump().find("name must not be blank"), std::string::npos) << blank.body.dump();
  // No folder exists afterwards, so validation runs before anything is written.
  EXPECT_TRUE(project_folders().empty());
}

TEST_F(ProjectRoutesTest, ListGetAndRename) {
  const auto list0 = call("GET", "/api/projects");
  EXPECT_EQ(list0.status, 200);
  // With no projects, the listing is an empty array and not an error.
  EXPECT_EQ(list0.body, Json::array());
  const Json a = created("a");
  const Json b = created("b");
  const std::string id = a["project_id"];

  auto list = call("GET", "/api/projects");
  ASSERT_EQ(list.body.size(), 2u);
  // b was created after a, so it comes first.
  EXPECT_EQ(list.body[0]["project_id"], b["project_id"]);

  const auto got = call("GET", "/api/projects/" + id);
  EXPECT_EQ(got.status, 200);
  // A fetch returns exactly what the create call answered.
  EXPECT_EQ(got.body, a);

  const auto renamed = call("PATCH", "/api/projects/" + id, R"({"name": " renamed "})");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["name"], "renamed");
  // Renaming keeps created_at but must move updated_at strictly later, compared as parsed DateTime
  // values rather than as strings.
  EXPECT_EQ(renamed.body["created_at"], a["created_at"]);
  EXPECT_GT(*DateTime::parse(renamed.body["updated_at"].get<std::string>()),
            *DateTime::parse(a["updated_at"].get<std::string>()));
  list = call("GET", "/api/projects");
  // After the rename a leads the list although it was created first, so the listing follows
  // updated_at.
  EXPECT_EQ(list.body[0]["project_id"], id);
  EXPECT_EQ(list.body[0]["name"], "renamed");

  // A blank or missing name is refused and leaves the stored name unchanged, as the following
  // fetch confirms.
  EXPECT_EQ(call("PATCH", "/api/projects/" + id, R"({"name": "  "})").status, 422);
  EXPECT_EQ(call("PATCH", "/api/projects/" + id, "{}").status, 422);
  EXPECT_EQ(call("GET", "/api/projects/" + id).body["name"], "renamed");
}

TEST_F(ProjectRoutesTest, UnknownAndUnsafeIdsAnswer404) {
  const Json a = created("a");
  // A valid project copied under the dotted id a.b is still refused, so the id check comes before
  // any manifest is read.
  fs::copy(settings->projects_dir / a["project_id"].get<std::string>(), settings->projects_dir / "a.b",
           fs::copy_options::recursive);
  fs::create_directories(settings->projects_dir / "no-manifest");
  // The four ids are a dotted name, a folder with no project.json, an absent folder, and an
  // encoded parent-path id; every route answers the same 404 for all of them.
  for (const std::string id : {"a.b", "no-manifest", "missing", "..%2Fdata"}) {
    for (const auto& [method, suffix, body] : std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
             {"GET", "", std::nullopt},
             {"PATCH", "", R"({"name": "n"})"},
             {"GET", "/workspace", std::nullopt},
             {"PUT", "/workspace", R"({"workspace": {"script": {}}})"}}) {
      const auto r = call(method, "/api/projects/" + id + suffix, body);
      EXPECT_EQ(r.status, 404) << method << " " << id << suffix;
      EXPECT_EQ(r.body, (Json{{"detail", "Project not found"}})) << method << " " << id << suffix;
    }
  }
  // Refused writes to the folder without a manifest must not create workspace.json or configs
  // inside it.
  EXPECT_FALSE(fs::exists(settings->projects_dir / "no-manifest/workspace.json"));
  EXPECT_FALSE(fs::exists(settings->projects_dir / "no-manifest/configs"));
  // The PATCH sent to a.b left the copy's name unchanged.
  EXPECT_EQ(projects::read_json(settings->projects_dir / "a.b/project.json")["name"], "a");
}

TEST_F(ProjectRoutesTest, WorkspaceReadAndSave) {
  const std::string id = created("ws")["project_id"];
  const auto fresh = call("GET", "/api/projects/" + id + "/workspace");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body["project_id"], id);
  // A fresh workspace holds only _meta, with schema_version 1 and matching stamps.
  EXPECT_EQ(fresh.body["workspace"]["_meta"]["schema_version"], 1);
  EXPECT_EQ(fresh.body["workspace"]["_meta"]["created_at"], fresh.body["workspace"]["_meta"]["updated_at"]);

  // A body without a workspace key saves an empty object.
  const auto empty = call("PUT", "/api/projects/" + id + "/workspace", "{}");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body["workspace"], Json::object());
  const fs::path dir = settings->projects_dir / id;
  // The file is written compactly, so an empty workspace is exactly the two braces.
  EXPECT_EQ(read_text(dir / "workspace.json"), "{}");
  const Json manifest = projects::read_json(dir / "project.json");
  // The answer's updated_at and the manifest's updated_at are the same moment, compared after
  // parsing.
  EXPECT_EQ(*DateTime::parse(empty.body["updated_at"].get<std::string>()),
            *DateTime::parse(manifest["updated_at"].get<std::string>()));
  // Saving also rewrites one config file per section, and each file's data mirrors that section,
  // which is empty here.
  for (const char* section : {"script", "voice", "avatar", "final_video", "cover", "publish"})
    EXPECT_EQ(projects::read_json(dir / "configs" / (std::string(section) + ".json"))["data"], Json::object());

  const auto saved =
      call("PUT", "/api/projects/" + id + "/workspace", R"({"workspace": {"voice": "x", "extra": {"a": 1}}})");
  ASSERT_EQ(saved.status, 200);
  // Unknown keys such as extra and non-object section values are kept exactly as sent.
  EXPECT_EQ(saved.body["workspace"], Json::parse(R"({"voice": "x", "extra": {"a": 1}})"));
  EXPECT_EQ(call("GET", "/api/projects/" + id + "/workspace").body["workspace"], saved.body["workspace"]);
}

TEST_F(ProjectRoutesTest, WorkspaceThatIsNotAnObjectIs422AndWritesNothing) {
  const std::string id = created("ws")["project_id"];
  const fs::path dir = settings->projects_dir / id;
  // Snapshots taken before the refused calls let the test prove that both files stay byte-for-byte
  // the same.
  const std::string before = read_text(dir / "workspace.json");
  const std::string manifest_before = read_text(dir / "project.json");
  for (const char* body : {R"({"workspace": []})", R"({"workspace": "x"})", R"({"workspace": null})", "[]"})
    EXPECT_EQ(call("PUT", "/api/projects/" + id + "/workspace", body).status, 422) << body;
  EXPECT_EQ(read_text(dir / "workspace.json"), before);
  EXPECT_EQ(read_text(dir / "project.json"), manifest_before);
}

TEST_F(ProjectRoutesTest, DeeplyNestedWorkspacesAreRefusedBeforeAnythingRecurses) {
  const std::string id = created("ws")["project_id"];
  const fs::path dir = settings->projects_dir / id;
  const std::string before = read_text(dir / "workspace.json");
  // 40 KB nested 20,000 levels deep: once a crash, then an 800 MB file.
  const std::string deep = R"({"workspace":{"a":)" + std::string(20000, '[') + std::string(20000, ']') + "}}";
  const auto refused = call("PUT", "/api/projects/" + id + "/workspace", deep);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["detail"][0]["type"], "json_invalid");
  // 18 is the length of the prefix before the first bracket. That bracket sits at depth 3, so the
  // bracket at offset 18 + MAX_JSON_DEPTH - 2 has depth MAX_JSON_DEPTH + 1 and is the first one
  // past the limit.
  EXPECT_EQ(refused.body["detail"][0]["loc"], Json::array({"body", 18 + MAX_JSON_DEPTH - 2}));
  EXPECT_EQ(read_text(dir / "workspace.json"), before);

  // Within the limit the workspace is kept whole.
  const std::string fits = R"({"workspace":{"a":)" + std::string(500, '[') + std::string(500, ']') + "}}";
  // Accepting 500 nested arrays inside two objects means MAX_JSON_DEPTH is at least 502.
  ASSERT_EQ(call("PUT", "/api/projects/" + id + "/workspace", fits).status, 200);
  EXPECT_EQ(call("GET", "/api/projects/" + id + "/workspace").body["workspace"], parse_json(fits)["workspace"]);

  // A deep file left on disk by an older server is refused on reading, not walked.
  write_text(dir / "workspace.json", R"({"a":)" + std::string(20000, '[') + std::string(20000, ']') + "}");
  // Reading the over-deep file is the server's failure, so the answer is 500 and not 422.
  EXPECT_EQ(call("GET", "/api/projects/" + id + "/workspace").status, 500);
}

TEST_F(ProjectRoutesTest, NumbersTooLargeForADoubleAreTheCallersError) {
  // 1e400 overflows a double and is reported as a wrong type at body.name, which makes it a 422
  // instead of a server error.
  const auto a = call("POST", "/api/projects", R"({"name":1e400})");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.body["detail"][0]["type"], "string_type");
  EXPECT_EQ(a.body["detail"][0]["loc"], Json::array({"body", "name"}));
  EXPECT_TRUE(project_folders().empty());
}

TEST_F(ProjectRoutesTest, ListSkipsAnUnreadableManifest) {
  created("good");
  // One manifest has bytes before its JSON, and another parses but is an array rather than an
  // object.
  write_text(settings->projects_dir / "broken/project.json", "\xEF\xBB\xBF{}");
  write_text(settings->projects_dir / "array/project.json", "[]");
  const auto list = call("GET", "/api/projects");
  EXPECT_EQ(list.status, 200);
  // The listing skips both bad folders and still answers 200 with the good project.
  EXPECT_EQ(list.body.size(), 1u);
  // Fetching a bad folder by id does not skip it: the answer is 500.
  EXPECT_EQ(call("GET", "/api/projects/broken").status, 500);
}

}  // namespace

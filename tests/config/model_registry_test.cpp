/*
 * Tests ModelRegistry, which reads JSON manifests from the manifests folder under
 * Settings::models_dir and turns each one into a ModelStatus. The fixture builds Settings under a
 * canonical temporary root and writes manifest text with put. It makes a new registry for each
 * check, so every assertion sees the disk as it is at that moment. The tests cover listing order,
 * exact key look-up, and how a broken manifest fails a full listing but only its own key's
 * look-up. They also cover where each model's folder is resolved, how missing files and platform
 * decide installed, and the field order of a status written as JSON.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"
#include "tavirel_api/config/model_registry.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using tavirel_test::TempDir;
using tavirel_test::write_text;

namespace {

class ModelRegistryTest : public ::testing::Test {
 protected:
  // The root is canonicalised so that expected paths compare equal to what the registry resolves,
  // even when the temporary folder sits behind a symbolic link. The four engine folders lie
  // outside models_dir, so a test can tell a settings folder from an install_dir folder.
  ModelRegistryTest() : root_(fs::canonical(tmp_.path())) {
    settings_.platform = "windows";
    settings_.models_dir = root_ / "runtime" / "models";
    settings_.tools_dir = root_ / "runtime" / "tools";
    settings_.repos_dir = root_ / "runtime" / "repos";
    settings_.cosyvoice3_model_dir = root_ / "cv3";
    settings_.index_tts2_model_dir = root_ / "tts2";
    settings_.index_tts1_model_dir = root_ / "tts1";
    settings_.whisper_asr_model_dir = root_ / "whisper";
  }

  // Manifests live in a fixed subfolder of models_dir, so changing models_dir moves them too.
  fs::path manifests() const { return settings_.models_dir / "manifests"; }

  // Builds a manifest that has every required field. extra is spliced in before the closing brace,
  // so a key repeated in extra, such as model_type or install_dir, follows the default one, and
  // the tests expect the later value to win. The platform is listed as "Windows" while the
  // fixture's platform is "windows", and MissingFilesAndPlatform still expects platform_supported
  // to be true.
  static std::string manifest(const std::string& key, const std::string& extra = "") {
    return R"({"model_key": ")" + key + R"(", "model_id": ")" + key + R"(-id", "model_type": "tts",
      "install_dir": ")" + key + R"(", "supported_platforms": ["Windows", "macos"],
      "required_files": [], "runner": "r", "recommended_device": "cuda")" + extra + "}";
  }
  // Names may include a subfolder, as in "sub/z.json", once that folder exists.
  void put(const std::string& name, const std::string& text) { write_text(manifests() / name, text); }
  // Each call builds a new registry from the current settings_, so a change to settings_ later in
  // a test applies to the next registry built.
  ModelRegistry registry() const { return ModelRegistry(settings_); }

  TempDir tmp_;
  fs::path root_;
  Settings settings_;
};

// With no manifests folder at all, a listing is empty rather than an error, and even a known
// engine key looks up as nullopt.
TEST_F(ModelRegistryTest, NoManifestsFolderGivesNothing) {
  EXPECT_TRUE(registry().list_models().empty());
  EXPECT_EQ(registry().get_model_status("cosyvoice3"), std::nullopt);
}

// Files not ending in .json are skipped, and subfolders are not searched, since the broken
// sub/z.json does not fail the listing. Both "dup" manifests appear, ordered by file name, so
// "0.json" comes before "c.json". A single look-up returns the first of them. Keys sort as asr,
// dup, dup, zeta, even though a.json holds zeta.
TEST_F(ModelRegistryTest, SortedByKeyThenFileName) {
  put("b.json", manifest("asr"));
  put("a.json", manifest("zeta"));
  put("c.json", manifest("dup", R"(, "model_type": "from-c")"));
  put("0.json", manifest("dup", R"(, "model_type": "from-0")"));
  put("notes.txt", "not a manifest");
  fs::create_directories(manifests() / "sub");
  put("sub/z.json", "{broken");
  const auto models = registry().list_models();
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].model_key, "asr");
  EXPECT_EQ(models[1].model_type, "from-0");
  EXPECT_EQ(models[2].model_type, "from-c");
  EXPECT_EQ(models[3].model_key, "zeta");
  EXPECT_EQ(registry().get_model_status("dup")->model_type, "from-0");
}

// Keys are not normalised: case and surrounding blanks both make a look-up miss.
TEST_F(ModelRegistryTest, LookupIsExact) {
  put("cv.json", manifest("cosyvoice3"));
  EXPECT_TRUE(registry().get_model_status("cosyvoice3"));
  EXPECT_EQ(registry().get_model_status("CosyVoice3"), std::nullopt);
  EXPECT_EQ(registry().get_model_status(" cosyvoice3"), std::nullopt);
}

// Each breaker writes a different bad x.json next to a good a.json. The listing must throw
// ModelManifestError, while the look-up of "a" still works.
TEST_F(ModelRegistryTest, BadManifestsFailTheWholeListing) {
  put("a.json", manifest("a"));
  TempDir other;
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> breakers{
      {"trailing comma", [](const fs::path& d) { write_text(d / "x.json", R"({"model_key": "x",})"); }},
      {"folder named .json", [](const fs::path& d) { fs::create_directories(d / "x.json"); }},
      {"missing list", [](const fs::path& d) {
         // Every field is present except supported_platforms, which therefore has no default.
         write_text(d / "x.json", R"({"model_key":"x","model_id":"i","model_type":"t","install_dir":"d",
                                     "required_files":[],"runner":"r","recommended_device":"c"})");
       }},
      {"bad install root", [](const fs::path& d) { write_text(d / "x.json", manifest("x", R"(, "install_root": "Models")")); }},
      {"not utf-8", [](const fs::path& d) { write_text(d / "x.json", manifest("x\xff")); }},
  };
  for (const auto& [label, breaker] : breakers) {
    // remove_all clears whatever the previous breaker left, including the folder named x.json,
    // which plain remove could not delete.
    fs::remove_all(manifests() / "x.json");
    breaker(manifests());
    EXPECT_THROW(registry().list_models(), ModelManifestError) << label;
    // Another model's broken manifest makes only that model unavailable.
    ASSERT_TRUE(registry().get_model_status("a")) << label;
    EXPECT_EQ(registry().get_model_status("a")->model_key, "a") << label;
  }
  // A broken manifest that still names its key makes that key's look-up fail.
  put("x.json", manifest("x", R"(, "install_root": "Models")"));
  // The JSON parses and names key x, but its install_root is refused because case matters, so the
  // look-up of x throws.
  EXPECT_THROW(registry().get_model_status("x"), ModelManifestError);
  put("x.json", R"({"model_key": "x",})");
  // Text that does not parse cannot reveal its key, so looking up x finds nothing rather than
  // throwing.
  EXPECT_EQ(registry().get_model_status("x"), std::nullopt);
}

// A leading UTF-8 byte order mark is skipped before parsing.
TEST_F(ModelRegistryTest, ByteOrderMarkIsAccepted) {
  put("a.json", "\xEF\xBB\xBF" + manifest("a"));
  EXPECT_EQ(registry().list_models().at(0).model_key, "a");
}

// For these four engine keys, model_dir comes from the matching Settings field, and the manifest's
// install_dir ("elsewhere") plays no part.
TEST_F(ModelRegistryTest, EngineKeysUseTheirSettingsFolders) {
  put("cv.json", manifest("cosyvoice3", R"(, "install_dir": "elsewhere")"));
  put("w.json", manifest("whisper_asr"));
  put("t1.json", manifest("index_tts1"));
  put("t2.json", manifest("index_tts2"));
  EXPECT_EQ(registry().get_model_status("cosyvoice3")->model_dir, (root_ / "cv3").string());
  EXPECT_EQ(registry().get_model_status("whisper_asr")->model_dir, (root_ / "whisper").string());
  EXPECT_EQ(registry().get_model_status("index_tts1")->model_dir, (root_ / "tts1").string());
  EXPECT_EQ(registry().get_model_status("index_tts2")->model_dir, (root_ / "tts2").string());
}

// Other keys join the settings folder named by install_root (models when absent) with install_dir.
// The result is normalised: "sub/../gen" collapses to gen. The symbolic link at runtime/tools,
// made after the manifests were written, is followed to real-tools, so paths are resolved at
// look-up time.
TEST_F(ModelRegistryTest, OtherKeysUseTheirInstallRoot) {
  put("f.json", manifest("funasr_asr", R"(, "install_root": "tools", "install_dir": "funasr")"));
  put("g.json", manifest("generic", R"(, "install_dir": "sub/../gen")"));
  put("r.json", manifest("repo", R"(, "install_root": "repos", "install_dir": "r")"));
  fs::create_directories(root_ / "real-tools");
  fs::create_directories(root_ / "runtime");
  fs::create_directory_symlink(root_ / "real-tools", root_ / "runtime" / "tools");
  EXPECT_EQ(registry().get_model_status("funasr_asr")->model_dir, (root_ / "real-tools" / "funasr").string());
  EXPECT_EQ(registry().get_model_status("generic")->model_dir, (root_ / "runtime/models/gen").string());
  EXPECT_EQ(registry().get_model_status("repo")->model_dir, (root_ / "runtime/repos/r").string());
}

// Required entries are checked under model_dir, and a folder ("sub") counts as present.
// missing_files keeps manifest order, and installed stays false while anything is missing.
TEST_F(ModelRegistryTest, MissingFilesAndPlatform) {
  put("a.json", manifest("a", R"(, "required_files": ["model.bin", "config.yaml", "sub"])"));
  write_text(root_ / "runtime/models/a/config.yaml", "x");
  fs::create_directories(root_ / "runtime/models/a/sub");
  ModelStatus status = *registry().get_model_status("a");
  EXPECT_EQ(status.missing_files, std::vector<std::string>{"model.bin"});
  EXPECT_TRUE(status.platform_supported);
  EXPECT_FALSE(status.installed);

  write_text(root_ / "runtime/models/a/model.bin", "x");
  EXPECT_TRUE(registry().get_model_status("a")->installed);

  // Nothing required: installed whenever the platform fits, folder or not.
  put("b.json", manifest("b"));
  EXPECT_TRUE(registry().get_model_status("b")->installed);
  // The platform switches to macos, which the manifest lists in lower case.
  settings_.platform = "macos";
  EXPECT_TRUE(registry().get_model_status("b")->installed);

  // An unsupported platform alone makes installed false, even though nothing is required.
  put("c.json", manifest("c", R"(, "supported_platforms": ["linux"])"));
  status = *registry().get_model_status("c");
  EXPECT_FALSE(status.platform_supported);
  EXPECT_FALSE(status.installed);
  EXPECT_TRUE(status.missing_files.empty());
}

// A single registry object rereads the folder on each call, so files added or removed show without
// building a new one.
TEST_F(ModelRegistryTest, ChangesOnDiskShowAtTheNextCall) {
  const ModelRegistry r = registry();
  EXPECT_TRUE(r.list_models().empty());
  put("a.json", manifest("a"));
  EXPECT_EQ(r.list_models().size(), 1u);
  fs::remove(manifests() / "a.json");
  EXPECT_TRUE(r.list_models().empty());
}

// The first key being model_key shows that the Json type keeps insertion order, since a key-sorted
// object would start with "installed".
TEST_F(ModelRegistryTest, StatusesWriteTheirFieldsInOrder) {
  put("a.json", manifest("a", R"(, "required_files": ["m.bin"])"));
  const Json body = rec::to_json_list(registry().list_models());
  ASSERT_EQ(body.size(), 1u);
  const Json expected = {{"model_key", "a"},
                         {"model_id", "a-id"},
                         {"model_type", "tts"},
                         {"runner", "r"},
                         {"recommended_device", "cuda"},
                         {"model_dir", (root_ / "runtime/models/a").string()},
                         {"platform_supported", true},
                         {"installed", false},
                         {"missing_files", {"m.bin"}}};
  EXPECT_EQ(body[0], expected);
  EXPECT_EQ(body[0].begin().key(), "model_key");
}

// Parses ModelManifest on its own. install_root defaults to models when absent, and values must
// match exactly, so "Models" is refused just like the unknown "bin".
TEST(ModelManifestRecord, DefaultsAndRefusals) {
  const Json base = {{"model_key", "k"},          {"model_id", "i"},         {"model_type", "t"},
                     {"install_dir", "d"},        {"supported_platforms", Json::array()},
                     {"required_files", Json::array()}, {"runner", "r"}, {"recommended_device", "cpu"}};
  EXPECT_EQ(rec::parse<ModelManifest>(base).install_root, ModelInstallRoot::models);
  for (const char* bad : {"Models", "bin"}) {
    Json j = base;
    j["install_root"] = bad;
    EXPECT_THROW(rec::parse<ModelManifest>(j), rec::ValidationError) << bad;
  }
  Json tools = base;
  tools["install_root"] = "tools";
  EXPECT_EQ(rec::parse<ModelManifest>(tools).install_root, ModelInstallRoot::tools);
}

}  // namespace

// Built-in background music: which files of the music folder are registered, in which order,
// under which identifiers, and that one bad file never stops the others.
#include <gtest/gtest.h>

#include "support/asset_fakes.hpp"

#include "support/test_support.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/assets/builtin_music.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::TempDir;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

using tavirel_test::settings_in;

using tavirel_test::NoProcessing;

// Each test gets a fresh temporary folder, settings built from it, an initialised store and a
// service with no transcriber and no task runner. The music folder is only computed here, never
// created, so a test that writes nothing sees no folder at all.
class BuiltinMusicTest : public ::testing::Test {
 protected:
  BuiltinMusicTest() : settings(settings_in(dir.path())), store(std::make_shared<Store>(settings->database_path)) {
    store->init();
    auto none = std::make_shared<NoProcessing>();
    // One NoProcessing object serves as both the clip processor and the video probe.
    service = std::make_shared<AssetService>(settings, store, AssetServiceParts{none, none, nullptr, nullptr});
    music = settings->assets_dir / "audio" / "background-music";
  }

  // Keeps the records' order, so comparing against a vector checks which names were registered and
  // also the order they came back in.
  std::vector<std::string> names(const std::vector<AssetRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.original_name);
    return out;
  }

  TempDir dir;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Store> store;
  std::shared_ptr<AssetService> service;
  fs::path music;
};

}  // namespace

// The identifier is the fixed prefix followed by 16 lowercase hex digits. The same path string
// always gives the same identifier. Paths that differ only in letter case give different
// identifiers.
TEST(BuiltinMusicRules, IdentifiersNameThePathExactly) {
  const std::string id = builtin_background_music_asset_id("/data/assets/audio/background-music/A.MP3");
  EXPECT_TRUE(Regex(R"(\Abuiltin-bgm-[0-9a-f]{16}\z)").full_match(id)) << id;
  EXPECT_EQ(id, builtin_background_music_asset_id("/data/assets/audio/background-music/A.MP3"));
  EXPECT_NE(id, builtin_background_music_asset_id("/data/assets/audio/background-music/a.mp3"));
}

TEST_F(BuiltinMusicTest, NoFolderRegistersNothing) {
  EXPECT_TRUE(service->sync_builtin_background_music_assets().empty());
  EXPECT_TRUE(service->list_assets().empty());
}

// The folder holds a mix of files. "notes.txt" and "cover.png" are not audio. ".mp3" has no
// extension under the asset_extension rules, because a leading dot alone does not count. "x/y.mp3"
// sits in a subfolder, and only files directly in the music folder are taken.
TEST_F(BuiltinMusicTest, RegistersAudioFilesInCaseFoldedOrderOnce) {
  for (const char* name : {"b.mp3", "A.MP3", "c.wav", "notes.txt", "cover.png", ".mp3"}) write_text(music / name, name);
  write_text(music / "x" / "y.mp3", "nested");
  const auto created = service->sync_builtin_background_music_assets();
  EXPECT_EQ(names(created), (std::vector<std::string>{"A.MP3", "b.mp3", "c.wav"}));

  const AssetRecord& a = created[0];
  // The identifier comes from the weakly canonical path of the file, not from its bare name.
  EXPECT_EQ(a.asset_id, builtin_background_music_asset_id(fs::weakly_canonical(music / "A.MP3").string()));
  EXPECT_EQ(a.asset_type, AssetType::audio);
  EXPECT_EQ(a.stored_name, "background-music/A.MP3");
  EXPECT_EQ(a.path, (settings->assets_dir / "audio" / "background-music" / "A.MP3").string());
  // write_text stores the file name as the content, so "A.MP3" is 5 bytes long.
  EXPECT_EQ(a.size_bytes, 5);
  EXPECT_EQ(a.mime_type, "audio/mpeg");
  EXPECT_EQ(created[2].mime_type, "audio/x-wav");
  // Comparing the dumped text also checks key order, so the service must insert usage, builtin and
  // collection in this order.
  EXPECT_EQ(a.metadata.dump(), R"({"usage":"background_music","builtin":true,"collection":"background-music"})");
  EXPECT_EQ(service->list_assets(AssetType::audio).size(), 3u);

  // A second start changes nothing.
  EXPECT_TRUE(service->sync_builtin_background_music_assets().empty());
  // The second sync finds every path registered already, so it returns nothing and adds no rows.
  EXPECT_EQ(service->list_assets().size(), 3u);

  // Deleting a track removes its shipped file, so it does not come back.
  EXPECT_EQ(service->delete_asset(a.asset_id), 0);
  EXPECT_FALSE(fs::exists(music / "A.MP3"));
  EXPECT_TRUE(service->sync_builtin_background_music_assets().empty());
}

// The stored row points at "THEME.MP3" while the file on disk is "Theme.mp3". Sync compares the
// two paths without regard to case and treats the file as registered already.
TEST_F(BuiltinMusicTest, AnAssetWhosePathDiffersOnlyInCaseCountsAsRegistered) {
  write_text(music / "Theme.mp3", "t");
  AssetRecord row;
  row.asset_id = "uploaded-theme";
  row.original_name = "theme.mp3";
  row.stored_name = "theme.mp3";
  row.path = (music / "THEME.MP3").string();
  row.created_at = DateTime::now_utc();
  store->insert_asset(row);
  EXPECT_TRUE(service->sync_builtin_background_music_assets().empty());
}

// Two bad entries sit between good ones. b.mp3 is a dangling link, and c.mp3's identifier is held
// by a row for another path. Sync must skip both without throwing and still register a.mp3.
TEST_F(BuiltinMusicTest, ABadTrackIsSkippedAndTheRestRegistered) {
  write_text(music / "a.mp3", "a");
  write_text(music / "c.mp3", "c");
  fs::create_symlink(dir / "missing.mp3", music / "b.mp3");  // dangling: not a regular file
  // A track whose identifier is taken already (the row of another path): its insert fails.
  AssetRecord clash;
  // This computes the identifier exactly as sync would for c.mp3, so inserting the c.mp3 row
  // collides with this one.
  clash.asset_id = builtin_background_music_asset_id(fs::weakly_canonical(music / "c.mp3").string());
  clash.original_name = clash.stored_name = "other";
  clash.path = (dir / "other.mp3").string();
  clash.created_at = DateTime::now_utc();
  store->insert_asset(clash);

  const auto created = service->sync_builtin_background_music_assets();
  EXPECT_EQ(names(created), (std::vector<std::string>{"a.mp3"}));
}

// alias.mp3 and real.mp3 resolve to one canonical path, so they share one identifier. "alias.mp3"
// sorts first and is registered. real.mp3 then counts as registered already.
TEST_F(BuiltinMusicTest, LinkedTracksResolvingToOneFileRegisterOnce) {
  write_text(music / "real.mp3", "r");
  fs::create_symlink(music / "real.mp3", music / "alias.mp3");
  const auto created = service->sync_builtin_background_music_assets();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].original_name, "alias.mp3");  // first in name order
}

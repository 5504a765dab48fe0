// Asset rows: insert, listing by type, metadata replacement, deletion with library items.
#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::at;

namespace {

// The fixture is given the table and its key column. `set_raw` and `raw_metadata` later address
// rows of this table by asset_id.
class StoreAssets : public tavirel_test::StoreTest {
 protected:
  StoreAssets() : StoreTest("assets", "asset_id") {}

  // The record carries a non-ASCII name and mixed-type metadata, so round trips exercise text
  // encoding and JSON serialisation.
  AssetRecord asset(const std::string& id, AssetType type = AssetType::audio,
                    const char* created = "2024-05-01T08:00:00+00:00") {
    AssetRecord a;
    a.asset_id = id;
    a.asset_type = type;
    a.original_name = "原声.wav";
    a.stored_name = id + ".wav";
    a.path = "/data/assets/" + id + ".wav";
    a.size_bytes = 48000;
    a.mime_type = "audio/wav";
    a.metadata = Json{{"transcript", "大家好"}, {"duration", 3.5}};
    a.created_at = at(created);
    return a;
  }

  // Items are inserted directly with whatever asset_id is given. The "ghost" case below relies on
  // an id with no asset row.
  void item(const std::string& id, LibraryType type, const std::string& asset_id) {
    LibraryItemRow row;
    row.item_id = id;
    row.library_type = type;
    row.asset_id = asset_id;
    row.name = id;
    row.category = "默认";
    row.created_at = row.updated_at = at("2024-05-01T08:00:00+00:00");
    store.insert_library_item(row);
  }

  // This reads the stored JSON text itself, to check its exact serialised form rather than the
  // parsed value.
  std::string raw_metadata(const std::string& id) {
    return store.connect()->query("SELECT metadata_json FROM assets WHERE asset_id = ?", {id}).at(0)["metadata_json"].text;
  }
};

// Ids are collected in list order so tests can compare ordering.
std::vector<std::string> ids(const std::vector<AssetRecord>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a.asset_id);
  return out;
}

}  // namespace

TEST_F(StoreAssets, StoredAssetReadsBackUnchanged) {
  AssetRecord a = asset("a1");
  // The MIME type is cleared to check that an absent value reads back as an empty optional.
  a.mime_type.reset();
  store.insert_asset(a);
  const auto back = store.get_asset("a1");
  ASSERT_TRUE(back);
  // Whole records are compared through their JSON form, so every field is checked at once.
  EXPECT_EQ(rec::to_json(*back), rec::to_json(a));
  // The stored text keeps insertion key order, uses ", " and ": " separators, and leaves non-ASCII
  // characters unescaped.
  EXPECT_EQ(raw_metadata("a1"), R"({"transcript": "大家好", "duration": 3.5})");
  EXPECT_FALSE(store.get_asset("missing"));
}

TEST_F(StoreAssets, SecondInsertOfAnIdFailsAndKeepsTheFirstRow) {
  store.insert_asset(asset("a1"));
  // Same id, different type. The insert must fail on the key constraint.
  AssetRecord other = asset("a1", AssetType::video);
  try {
    store.insert_asset(other);
    FAIL() << "expected a constraint error";
  } catch (const sql::SqliteError& e) {
    EXPECT_TRUE(e.is_constraint()) << e.what();
  }
  // The first row's type is still audio, so the failed insert changed nothing.
  EXPECT_EQ(store.get_asset("a1")->asset_type, AssetType::audio);
}

// Rows are inserted out of date order. Listing sorts newest first by created_at, and a type filter
// keeps that order.
TEST_F(StoreAssets, ListsNewestFirstWithOrWithoutAType) {
  store.insert_asset(asset("old-audio", AssetType::audio, "2024-05-01T00:00:00+00:00"));
  store.insert_asset(asset("video", AssetType::video, "2024-05-02T00:00:00+00:00"));
  store.insert_asset(asset("new-audio", AssetType::audio, "2024-05-03T00:00:00+00:00"));
  EXPECT_EQ(ids(store.list_assets()), (std::vector<std::string>{"new-audio", "video", "old-audio"}));
  EXPECT_EQ(ids(store.list_assets(AssetType::audio)), (std::vector<std::string>{"new-audio", "old-audio"}));
  EXPECT_TRUE(store.list_assets(AssetType::subtitle).empty());
}

TEST_F(StoreAssets, MetadataIsReplacedWhole) {
  store.insert_asset(asset("a1"));
  // An unknown id reports false and creates no row.
  EXPECT_FALSE(store.update_asset_metadata("missing", Json{{"x", 1}}));
  const Json replacement = {{"voice_reference_text", "你好"}};
  EXPECT_TRUE(store.update_asset_metadata("a1", replacement));
  EXPECT_EQ(store.get_asset("a1")->metadata, replacement);
  EXPECT_TRUE(store.update_asset_metadata("a1", replacement));  // unchanged text still counts
  // Replacement is whole: the old transcript and duration keys are gone from the stored text.
  EXPECT_EQ(raw_metadata("a1"), R"({"voice_reference_text": "你好"})");
}

TEST_F(StoreAssets, DeletionTakesTheLibraryItemsAlong) {
  store.insert_asset(asset("a1"));
  store.insert_asset(asset("a2"));
  item("v1", LibraryType::voice, "a1");
  item("v2", LibraryType::voice, "a1");
  item("av", LibraryType::avatar, "a1");
  item("keep", LibraryType::voice, "a2");
  // Every item pointing at a1 is removed across both library types (3 items), while the item on a2
  // survives.
  auto result = store.delete_asset_with_library_items("a1");
  EXPECT_TRUE(result.asset_deleted);
  EXPECT_EQ(result.library_items_deleted, 3);
  // Repeating the delete finds nothing and reports zero items.
  result = store.delete_asset_with_library_items("a1");
  EXPECT_FALSE(result.asset_deleted);
  EXPECT_EQ(result.library_items_deleted, 0);
  EXPECT_TRUE(store.get_library_item(LibraryType::voice, "keep"));

  // Items that point at an asset without a row go too.
  item("o1", LibraryType::voice, "ghost");
  item("o2", LibraryType::avatar, "ghost");
  // Items pointing at an id with no asset row are still deleted, and asset_deleted stays false.
  result = store.delete_asset_with_library_items("ghost");
  EXPECT_FALSE(result.asset_deleted);
  EXPECT_EQ(result.library_items_deleted, 2);
  EXPECT_FALSE(store.get_library_item(LibraryType::voice, "o1"));
}

TEST_F(StoreAssets, RowConversion) {
  store.insert_asset(asset("a1"));
  // Empty metadata text reads as an empty object. A timestamp without an offset reads back without
  // one.
  set_raw("a1", "metadata_json", "");
  set_raw("a1", "created_at", "2024-05-01T08:00:00");
  auto back = store.get_asset("a1");
  EXPECT_EQ(back->metadata, Json::object());
  EXPECT_FALSE(back->created_at.has_offset());
  set_raw("a1", "created_at", "2024-05-01T08:00:00+00:00");
  back = store.get_asset("a1");
  EXPECT_EQ(back->created_at.offset_minutes(), 0);

  // An unknown asset_type fails row conversion with InternalValidationError, for a single read and
  // for a list.
  set_raw("a1", "asset_type", "model");
  EXPECT_THROW(store.get_asset("a1"), rec::InternalValidationError);
  EXPECT_THROW(store.list_assets(), rec::InternalValidationError);
  set_raw("a1", "asset_type", "audio");
  // Malformed metadata JSON surfaces as Json::parse_error from listing.
  set_raw("a1", "metadata_json", "{oops");
  EXPECT_THROW(store.list_assets(), Json::parse_error);
}

// Library categories and items: upsert, rename with the items, deletion, item reads and updates.
#include <gtest/gtest.h>

#include "support/store_fixture.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::at;

namespace {

class StoreLibrary : public tavirel_test::StoreTest {
 protected:
  // Passes the table and key column that the fixture works with in these tests; here the rows are
  // checked through store.connect queries.
  StoreLibrary() : StoreTest("library_items", "item_id") {}

  // Upserts a category row. created defaults to stamp, so a plain call gives equal creation and
  // update times.
  void category(LibraryType type, const std::string& name, const char* stamp, const char* created = nullptr) {
    store.upsert_library_category({type, name, at(created ? created : stamp), at(stamp)});
  }

  // Inserts with insert_library_item, a plain insert that fails on an existing id, and returns the
  // row for later comparison. The asset id and name derive from id, so "v1" gives "asset-v1". The
  // category name need not have a category row.
  LibraryItemRow item(const std::string& id, LibraryType type, const std::string& category,
                      const char* stamp = "2024-05-01T08:00:00+00:00") {
    LibraryItemRow row;
    row.item_id = id;
    row.library_type = type;
    row.asset_id = "asset-" + id;
    row.name = "声音 " + id;
    row.category = category;
    row.tags = {"温柔", "女声"};
    row.metadata = Json{{"language", "中文"}};
    row.created_at = row.updated_at = at(stamp);
    store.insert_library_item(row);
    return row;
  }

  // These helpers flatten listings to names or ids so that their order can be compared directly.
  std::vector<std::string> category_names(LibraryType type) {
    std::vector<std::string> out;
    for (const auto& c : store.list_library_categories(type)) out.push_back(c.name);
    return out;
  }
  std::vector<std::string> item_ids(LibraryType type) {
    std::vector<std::string> out;
    for (const auto& i : store.list_library_items(type)) out.push_back(i.item_id);
    return out;
  }
  // Dereferences the lookup without a check, so the item must exist.
  std::string category_of(LibraryType type, const std::string& id) {
    return store.get_library_item(type, id)->category;
  }
};

}  // namespace

TEST_F(StoreLibrary, UpsertKeepsTheFirstCreationTimeAndMovesTheCategoryUp) {
  category(LibraryType::voice, "旁白", "2024-05-01T08:00:00+00:00");
  category(LibraryType::voice, "对话", "2024-05-02T08:00:00+00:00");
  // Categories list by updated_at, newest first: the May 2 category comes before the May 1 one.
  EXPECT_EQ(category_names(LibraryType::voice), (std::vector<std::string>{"对话", "旁白"}));

  // Upserting the first category again with a May 3 stamp moves it to the front, while its
  // created_at stays May 1.
  category(LibraryType::voice, "旁白", "2024-05-03T08:00:00+00:00");
  const auto categories = store.list_library_categories(LibraryType::voice);
  ASSERT_EQ(categories.size(), 2u);
  EXPECT_EQ(categories[0].name, "旁白");
  EXPECT_EQ(categories[0].created_at.to_iso(), "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(categories[0].updated_at.to_iso(), "2024-05-03T08:00:00+00:00");
  EXPECT_EQ(categories[0].library_type, LibraryType::voice);
}

TEST_F(StoreLibrary, SameNameInBothLibrariesIsTwoRows) {
  // The same name under two library types makes two separate rows, each with its own times.
  category(LibraryType::voice, "默认", "2024-05-01T08:00:00+00:00");
  category(LibraryType::avatar, "默认", "2024-05-01T09:00:00+00:00");
  EXPECT_EQ(category_names(LibraryType::voice), (std::vector<std::string>{"默认"}));
  EXPECT_EQ(category_names(LibraryType::avatar), (std::vector<std::string>{"默认"}));
  EXPECT_EQ(store.list_library_categories(LibraryType::avatar)[0].updated_at.to_iso(), "2024-05-01T09:00:00+00:00");
}

TEST_F(StoreLibrary, RenameMovesTheItemsOfItsOwnLibrary) {
  category(LibraryType::voice, "旧", "2024-05-01T08:00:00+00:00");
  item("v1", LibraryType::voice, "旧");
  item("v2", LibraryType::voice, "旧");
  item("v3", LibraryType::voice, "别的");
  item("a1", LibraryType::avatar, "旧");

  // Only voice items filed under the old name move. v3 in another category and the avatar item
  // with the same name stay as they are.
  const auto renamed = store.rename_library_category(LibraryType::voice, "旧", "新", at("2024-06-01T00:00:00+00:00"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "新");
  // The returned category keeps its created_at and takes the rename time as updated_at.
  EXPECT_EQ(renamed->created_at.to_iso(), "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(renamed->updated_at.to_iso(), "2024-06-01T00:00:00+00:00");
  EXPECT_EQ(category_names(LibraryType::voice), (std::vector<std::string>{"新"}));
  EXPECT_EQ(category_of(LibraryType::voice, "v1"), "新");
  // Each moved item also gets the rename time as its updated_at.
  EXPECT_EQ(store.get_library_item(LibraryType::voice, "v2")->updated_at.to_iso(), "2024-06-01T00:00:00+00:00");
  EXPECT_EQ(category_of(LibraryType::voice, "v3"), "别的");
  EXPECT_EQ(category_of(LibraryType::avatar, "a1"), "旧");
}

TEST_F(StoreLibrary, RenameOfAMissingCategoryChangesNothing) {
  item("v1", LibraryType::voice, "无行");
  // With no category row the rename returns empty. The items with that name are not moved even
  // though they exist.
  EXPECT_FALSE(store.rename_library_category(LibraryType::voice, "无行", "新", at("2024-06-01T00:00:00+00:00")));
  EXPECT_EQ(category_of(LibraryType::voice, "v1"), "无行");
  EXPECT_TRUE(store.list_library_categories(LibraryType::voice).empty());
}

TEST_F(StoreLibrary, RenameOntoATakenNameFailsWhole) {
  category(LibraryType::voice, "甲", "2024-05-01T08:00:00+00:00");
  category(LibraryType::voice, "乙", "2024-05-02T08:00:00+00:00");
  item("v1", LibraryType::voice, "甲");
  item("v2", LibraryType::voice, "乙");
  try {
    // The target name already has a row, so the rename throws a constraint error.
    store.rename_library_category(LibraryType::voice, "甲", "乙", at("2024-06-01T00:00:00+00:00"));
    FAIL() << "expected a constraint error";
  } catch (const sql::SqliteError& e) {
    EXPECT_TRUE(e.is_constraint()) << e.what();
  }
  // The failed rename left nothing behind: both categories remain in their old order, and v1 keeps
  // its category and updated_at.
  EXPECT_EQ(category_names(LibraryType::voice), (std::vector<std::string>{"乙", "甲"}));
  EXPECT_EQ(category_of(LibraryType::voice, "v1"), "甲");
  EXPECT_EQ(store.get_library_item(LibraryType::voice, "v1")->updated_at.to_iso(), "2024-05-01T08:00:00+00:00");
}

TEST_F(StoreLibrary, RenameToItsOwnNameRefreshesTheTimes) {
  category(LibraryType::avatar, "主播", "2024-05-01T08:00:00+00:00");
  item("a1", LibraryType::avatar, "主播");
  // Renaming to the same name is not a conflict and only refreshes the times.
  const auto renamed =
      store.rename_library_category(LibraryType::avatar, "主播", "主播", at("2024-06-01T00:00:00.5+00:00"));
  ASSERT_TRUE(renamed);
  // A .5 second fraction is stored and read back as .500000.
  EXPECT_EQ(renamed->updated_at.to_iso(), "2024-06-01T00:00:00.500000+00:00");
  EXPECT_EQ(store.get_library_item(LibraryType::avatar, "a1")->updated_at.to_iso(), "2024-06-01T00:00:00.500000+00:00");
}

TEST_F(StoreLibrary, DeletingACategoryTakesItsItems) {
  category(LibraryType::voice, "甲", "2024-05-01T08:00:00+00:00");
  category(LibraryType::voice, "乙", "2024-05-01T08:00:00+00:00");
  for (const char* id : {"v1", "v2", "v3"}) item(id, LibraryType::voice, "甲");
  item("v4", LibraryType::voice, "乙");
  item("a1", LibraryType::avatar, "甲");
  // The return value counts deleted items (three here), not categories. Only the voice library is
  // touched, so the avatar item a1 survives.
  EXPECT_EQ(store.delete_library_category(LibraryType::voice, "甲"), 3);
  EXPECT_EQ(category_names(LibraryType::voice), (std::vector<std::string>{"乙"}));
  EXPECT_EQ(item_ids(LibraryType::voice), (std::vector<std::string>{"v4"}));
  EXPECT_EQ(item_ids(LibraryType::avatar), (std::vector<std::string>{"a1"}));
  // Repeating the delete finds nothing and returns 0.
  EXPECT_EQ(store.delete_library_category(LibraryType::voice, "甲"), 0);

  // A name with items but no category row: its items are deleted and counted.
  item("v5", LibraryType::voice, "无行");
  item("v6", LibraryType::voice, "无行");
  EXPECT_EQ(store.delete_library_category(LibraryType::voice, "无行"), 2);
}

TEST_F(StoreLibrary, ItemsReadBackAndAreFoundOnlyInTheirLibrary) {
  const LibraryItemRow row = item("v1", LibraryType::voice, "没有这个分类");
  const auto back = store.get_library_item(LibraryType::voice, "v1");
  ASSERT_TRUE(back);
  // The whole row round-trips, even though its category has no row.
  EXPECT_EQ(rec::to_json(*back), rec::to_json(row));
  // Lookups filter by library type as well as id.
  EXPECT_FALSE(store.get_library_item(LibraryType::avatar, "v1"));
  const auto raw = store.connect()->query("SELECT tags_json, metadata_json FROM library_items").at(0);
  // The tags and metadata columns are spaced JSON with non-ASCII text left unescaped.
  EXPECT_EQ(raw["tags_json"].text, R"(["温柔", "女声"])");
  EXPECT_EQ(raw["metadata_json"].text, R"({"language": "中文"})");

  // An existing id fails the plain insert.
  EXPECT_THROW(item("v1", LibraryType::avatar, "x"), sql::SqliteError);

  // Deletes once; a second delete returns false.
  EXPECT_TRUE(store.delete_library_item(LibraryType::voice, "v1"));
  EXPECT_FALSE(store.delete_library_item(LibraryType::voice, "v1"));
}

TEST_F(StoreLibrary, UpdateReplacesTheEditableFieldsAndMovesTheItemFirst) {
  item("v1", LibraryType::voice, "甲", "2024-05-01T08:00:00+00:00");
  item("v2", LibraryType::voice, "甲", "2024-05-02T08:00:00+00:00");
  // Items list by updated_at, newest first: v2 (May 2) before v1 (May 1).
  EXPECT_EQ(item_ids(LibraryType::voice), (std::vector<std::string>{"v2", "v1"}));

  LibraryItemRow changed = *store.get_library_item(LibraryType::voice, "v1");
  changed.name = "改名";
  changed.category = "乙";
  changed.tags = {};
  changed.metadata = Json{{"k", "值"}};
  changed.asset_id = "ignored";
  changed.created_at = at("2030-01-01T00:00:00+00:00");
  changed.updated_at = at("2024-05-03T08:00:00+00:00");
  // The update takes updated_at from the record (May 3), so v1 moves ahead of v2.
  store.update_library_item(changed);
  EXPECT_EQ(item_ids(LibraryType::voice), (std::vector<std::string>{"v1", "v2"}));
  const auto back = store.get_library_item(LibraryType::voice, "v1");
  EXPECT_EQ(back->name, "改名");
  EXPECT_EQ(back->category, "乙");
  EXPECT_TRUE(back->tags.empty());
  EXPECT_EQ(back->metadata, changed.metadata);
  // asset_id and created_at from the record are ignored; only the name, category, tags, metadata
  // and update time change.
  EXPECT_EQ(back->asset_id, "asset-v1");
  EXPECT_EQ(back->created_at.to_iso(), "2024-05-01T08:00:00+00:00");

  // An item that doesn't exist: nothing happens.
  changed.item_id = "missing";
  // Expected neither to throw nor to insert a row.
  store.update_library_item(changed);
  EXPECT_EQ(item_ids(LibraryType::voice).size(), 2u);
}

TEST_F(StoreLibrary, RowConversionHasNoFallbackForEmptyJson) {
  item("v1", LibraryType::voice, "甲");
  store.connect()->execute("UPDATE library_items SET tags_json = '' WHERE item_id = 'v1'");
  // An empty tags_json is not read as an empty list; both the single read and the listing throw
  // the parser error.
  EXPECT_THROW(store.get_library_item(LibraryType::voice, "v1"), Json::parse_error);
  EXPECT_THROW(store.list_library_items(LibraryType::voice), Json::parse_error);
  store.connect()->execute("UPDATE library_items SET tags_json = '[]', updated_at = '2024-05-01T08:00:00' WHERE item_id = 'v1'");
  // An item time without an offset stays naive when read.
  EXPECT_FALSE(store.get_library_item(LibraryType::voice, "v1")->updated_at.has_offset());
}

TEST_F(StoreLibrary, ItemRowAndRecordConvert) {
  const LibraryItemRow row = item("v1", LibraryType::voice, "甲");
  AssetRecord asset;
  asset.asset_id = row.asset_id;
  asset.original_name = "a.wav";
  // with_asset joins the row to its asset record, and from_record turns it back into the same row.
  const LibraryItemRecord record = row.with_asset(asset);
  EXPECT_EQ(record.asset.original_name, "a.wav");
  EXPECT_EQ(rec::to_json(LibraryItemRow::from_record(record)), rec::to_json(row));
}

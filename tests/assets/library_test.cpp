// The voice and avatar libraries: the service's rules over a real store, and the eight routes
// with their error answers.
#include <gtest/gtest.h>

#include "support/asset_fakes.hpp"

#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/assets/library.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::TempDir;
namespace fs = std::filesystem;

namespace {

using tavirel_test::settings_in;

using tavirel_test::NoProcessing;

// Only the asset id is taken from the record. Metadata stays at its default unless a test sets it.
CreateLibraryItemRequest item_request(const AssetRecord& asset, std::string name, std::string category,
                                      std::vector<std::string> tags = {}) {
  CreateLibraryItemRequest r;
  r.asset_id = asset.asset_id;
  r.name = std::move(name);
  r.category = std::move(category);
  r.tags = std::move(tags);
  return r;
}

class LibraryTest : public ::testing::Test {
 protected:
  // dir, settings and store are declared in that order because each is initialised from the one
  // before. The store needs the settings' database path, and init must run before any service uses
  // it.
  LibraryTest() : settings(settings_in(dir.path())), store(std::make_shared<Store>(settings->database_path)) {
    store->init();
    auto none = std::make_shared<NoProcessing>();
    // Both processing parts are the NoProcessing fake, and the other two parts are left null.
    assets = std::make_shared<AssetService>(settings, store, AssetServiceParts{none, none, nullptr, nullptr});
    library = std::make_shared<LibraryService>(store, assets);
    // Only the file names differ between the three assets. The item tests accept them as audio,
    // video and image respectively.
    audio = assets->create_asset({.original_filename = "voice.wav"}, "a");
    video = assets->create_asset({.original_filename = "avatar.mp4"}, "v");
    image = assets->create_asset({.original_filename = "avatar.png"}, "i");
  }

  // The 2 ms pause makes the next time stamp strictly later, which the GT comparisons rely on.
  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

  TempDir dir;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Store> store;
  std::shared_ptr<AssetService> assets;
  std::shared_ptr<LibraryService> library;
  AssetRecord audio, video, image;
};

}  // namespace

TEST_F(LibraryTest, CategoriesAreTrimmedAndCreatingTwiceOnlyRefreshes) {
  // The name is trimmed, and a new category starts with equal created and updated times.
  const auto first = library->create_category(LibraryType::voice, "  Narration  ");
  EXPECT_EQ(first.name, "Narration");
  EXPECT_EQ(first.created_at, first.updated_at);
  tick();
  const auto second = library->create_category(LibraryType::voice, "Narration");
  EXPECT_EQ(second.created_at, second.updated_at);
  // A repeated create returns a record stamped with the new time. The stored row keeps its first
  // created_at and only takes the new updated_at, as the listing shows.
  EXPECT_GT(second.created_at, first.created_at);
  const auto listed = library->list_categories(LibraryType::voice);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].created_at, first.created_at);
  EXPECT_EQ(listed[0].updated_at, second.updated_at);
  // A name made only of spaces or tabs is blank after trimming, so it is refused.
  EXPECT_THROW(library->create_category(LibraryType::voice, " \t "), LibraryNameBlankError);
}

TEST_F(LibraryTest, LibrariesAreIndependent) {
  library->create_item(LibraryType::voice, item_request(audio, "v", "Shared"));
  library->create_item(LibraryType::avatar, item_request(image, "a", "Shared"));
  // The same category name exists in both libraries. Renaming and deleting in the voice library
  // leave the avatar library's category and item untouched, and the delete reports one removed
  // item.
  library->rename_category(LibraryType::voice, "Shared", "Renamed");
  EXPECT_EQ(library->list_categories(LibraryType::avatar)[0].name, "Shared");
  EXPECT_EQ(library->list_items(LibraryType::avatar)[0].category, "Shared");
  EXPECT_EQ(library->delete_category(LibraryType::voice, "Renamed"), 1);
  EXPECT_EQ(library->list_items(LibraryType::avatar).size(), 1u);
}

TEST_F(LibraryTest, RenameMovesItemsAndRefusesTakenNames) {
  for (const char* name : {"one", "two", "three"}) library->create_item(LibraryType::voice, item_request(audio, name, "A"));
  library->create_category(LibraryType::voice, "C");
  const auto before = library->list_items(LibraryType::voice);
  tick();
  // The old name " A " is trimmed to find "A". Every moved item gets an updated_at later than
  // before.
  const auto renamed = library->rename_category(LibraryType::voice, " A ", "B");
  EXPECT_EQ(renamed.name, "B");
  for (const auto& item : library->list_items(LibraryType::voice)) {
    EXPECT_EQ(item.category, "B");
    EXPECT_GT(item.updated_at, before[0].updated_at);
  }
  try {
    library->rename_category(LibraryType::voice, " missing ", "X");
    FAIL();
  } catch (const LibraryCategoryNotFoundError& e) {
    // The error keeps the name exactly as the caller gave it, untrimmed.
    EXPECT_EQ(e.name(), " missing ");
  }
  // Renaming onto the existing "C" is refused with nothing changed: still two categories, and
  // every item stays in "B".
  EXPECT_THROW(library->rename_category(LibraryType::voice, "B", "C"), LibraryCategoryExistsError);
  EXPECT_EQ(library->list_categories(LibraryType::voice).size(), 2u);
  for (const auto& item : library->list_items(LibraryType::voice)) EXPECT_EQ(item.category, "B");
  // Onto its own name: fine, only the time stamps move.
  EXPECT_EQ(library->rename_category(LibraryType::voice, "B", "B").name, "B");
}

TEST_F(LibraryTest, DeleteCategoryTakesItsItems) {
  library->create_item(LibraryType::voice, item_request(audio, "x", "Gone"));
  library->create_item(LibraryType::voice, item_request(audio, "y", "Gone"));
  library->create_item(LibraryType::voice, item_request(audio, "z", "Kept"));
  // The count returned is the number of items removed with the category. A second delete returns 0
  // rather than failing, and a blank name is refused.
  EXPECT_EQ(library->delete_category(LibraryType::voice, "Gone"), 2);
  EXPECT_EQ(library->list_items(LibraryType::voice).size(), 1u);
  EXPECT_EQ(library->delete_category(LibraryType::voice, "Gone"), 0);
  EXPECT_THROW(library->delete_category(LibraryType::voice, "  "), LibraryNameBlankError);
}

TEST_F(LibraryTest, ItemsTakeOnlyTheirAssetTypes) {
  struct Case {
    LibraryType library;
    const AssetRecord* asset;
    std::string error;  // empty: accepted
  };
  // The id is set but the record was never stored, so lookups fail with "Asset not found".
  AssetRecord missing;
  missing.asset_id = "no-such-asset";
  const std::vector<Case> cases = {
      {LibraryType::voice, &video, "Voice library items require audio assets"},
      {LibraryType::voice, &image, "Voice library items require audio assets"},
      {LibraryType::avatar, &audio, "Avatar library items require image or video assets"},
      {LibraryType::voice, &missing, "Asset not found"},
      {LibraryType::avatar, &missing, "Asset not found"},
      {LibraryType::voice, &audio, ""},
      {LibraryType::avatar, &image, ""},
      {LibraryType::avatar, &video, ""},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      // Name and category are trimmed, and a missing category is created on the way. The item id
      // is a compact UTC time stamp, a dash and twelve hex digits.
      const auto item = library->create_item(c.library, item_request(*c.asset, " Name ", " New Category ", {"t"}));
      EXPECT_EQ(item.name, "Name");
      EXPECT_EQ(item.category, "New Category");
      EXPECT_EQ(item.asset.asset_id, c.asset->asset_id);
      EXPECT_TRUE(Regex(R"(\A[0-9]{8}T[0-9]{6}Z-[0-9a-f]{12}\z)").full_match(item.item_id));
      continue;
    }
    // The category count is taken before each refused create. It must not change, which shows the
    // asset is checked before the "Fresh" category could be written.
    const std::size_t categories = library->list_categories(c.library).size();
    try {
      library->create_item(c.library, item_request(*c.asset, "n", "Fresh"));
      FAIL() << c.error;
    } catch (const LibraryAssetValidationError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(library->list_categories(c.library).size(), categories);  // nothing written
  }
  // The category was created on the fly in each library.
  EXPECT_EQ(library->list_categories(LibraryType::avatar)[0].name, "New Category");
}

TEST_F(LibraryTest, PartialUpdates) {
  CreateLibraryItemRequest request = item_request(audio, "Name", "Cat", {"a", "b"});
  request.metadata = Json{{"k1", 1}, {"k2", 2}};
  const auto item = library->create_item(LibraryType::voice, request);
  tick();

  UpdateLibraryItemRequest clear_tags;
  // An engaged empty tag list clears the tags, while unset fields keep their values. updated_at
  // moves forward and created_at stays.
  clear_tags.tags = std::vector<std::string>{};
  auto updated = library->update_item(LibraryType::voice, item.item_id, clear_tags);
  EXPECT_TRUE(updated.tags.empty());
  EXPECT_EQ(updated.name, "Name");
  EXPECT_EQ(updated.category, "Cat");
  EXPECT_EQ(updated.metadata, request.metadata);
  EXPECT_GT(updated.updated_at, item.updated_at);
  EXPECT_EQ(updated.created_at, item.created_at);

  UpdateLibraryItemRequest new_metadata;
  // Metadata is replaced whole, so k1 and k2 are gone. The trimmed category "Moved" is created as
  // a category of its own.
  new_metadata.metadata = Json{{"only", true}};
  new_metadata.category = " Moved ";
  updated = library->update_item(LibraryType::voice, item.item_id, new_metadata);
  EXPECT_EQ(updated.metadata, (Json{{"only", true}}));
  EXPECT_EQ(updated.category, "Moved");
  EXPECT_EQ(library->list_categories(LibraryType::voice)[0].name, "Moved");

  // An item of the other library is not found through this one.
  EXPECT_THROW(library->update_item(LibraryType::avatar, item.item_id, {}), LibraryItemNotFoundError);
  EXPECT_THROW(library->delete_item(LibraryType::avatar, item.item_id), LibraryItemNotFoundError);

  // Its asset gone behind the service's back: the update is stored, then refused.
  UpdateLibraryItemRequest rename;
  rename.name = "Renamed";
  {
    // Delete only the asset row, keeping the item.
    auto connection = store->connect();
    // A raw statement removes only the asset row, leaving the library item in place.
    connection->execute("DELETE FROM assets WHERE asset_id = ?", {audio.asset_id});
  }
  try {
    library->update_item(LibraryType::voice, item.item_id, rename);
    FAIL();
  } catch (const LibraryAssetValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "Asset not found");
  }
  // The store shows the rename was written despite the throw. The listing leaves out an item whose
  // asset is gone.
  EXPECT_EQ(store->get_library_item(LibraryType::voice, item.item_id)->name, "Renamed");
  EXPECT_TRUE(library->list_items(LibraryType::voice).empty());  // skipped without its asset

  // Deleting still works without the asset. A second delete finds nothing and throws.
  library->delete_item(LibraryType::voice, item.item_id);
  EXPECT_THROW(library->delete_item(LibraryType::voice, item.item_id), LibraryItemNotFoundError);
}

TEST_F(LibraryTest, ListsNewestFirstWithDistinctIds) {
  const auto a = library->create_item(LibraryType::voice, item_request(audio, "a", "c"));
  const auto b = library->create_item(LibraryType::voice, item_request(audio, "b", "c"));
  EXPECT_NE(a.item_id, b.item_id);
  tick();
  // An empty update only moves updated_at, and that alone puts a ahead of b, so the list is
  // newest-updated first.
  library->update_item(LibraryType::voice, a.item_id, {});
  const auto items = library->list_items(LibraryType::voice);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].item_id, a.item_id);
}

// ---------------------------------------------------------------------------------------------
// Routes

namespace {

// The routes of the application's own table, over its own services.
class LibraryRoutesTest : public ::testing::Test {
 protected:
  // The application gets the NoProcessing fake for audio references and video probing. Every other
  // part is left at its default.
  LibraryRoutesTest() : settings(settings_in(dir.path())) {
    auto none = std::make_shared<NoProcessing>();
    AppParts parts;
    parts.assets.audio_reference_processor = none;
    parts.assets.video_metadata_probe = none;
    app = create_app(*settings, parts);
    library = app->state.library.get();
    store = app->state.store.get();
    audio = app->state.assets.get()->create_asset({.original_filename = "voice.wav"}, "a");
    image = app->state.assets.get()->create_asset({.original_filename = "avatar.png"}, "i");
  }

  // A body is sent as compact JSON only when one is given. Otherwise the request has no body.
  tavirel_test::Answer call(const std::string& method, const std::string& path, std::optional<Json> body = std::nullopt) {
    return tavirel_test::call(*app, method, path, body ? std::optional<std::string>(dump_compact(*body)) : std::nullopt);
  }

  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

  TempDir dir;
  std::shared_ptr<const Settings> settings;
  std::unique_ptr<App> app;
  std::shared_ptr<LibraryService> library;
  std::shared_ptr<Store> store;
  AssetRecord audio, image;
};

}  // namespace

TEST_F(LibraryRoutesTest, CategoryRoutes) {
  // Answers 201 with the trimmed name and echoes the library type.
  auto created = call("POST", "/api/libraries/voice/categories", Json{{"name", "  Narration "}});
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body["name"], "Narration");
  EXPECT_EQ(created.body["library_type"], "voice");

  auto blank = call("POST", "/api/libraries/voice/categories", Json{{"name", "   "}});
  // Validation failures answer 422 with a detail list whose entries hold loc and a msg prefixed
  // "Value error, ".
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(blank.body["detail"][0]["msg"], "Value error, name must not be blank");

  auto listed = call("GET", "/api/libraries/voice/categories");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(call("GET", "/api/libraries/avatar/categories").body, Json::array());

  // The category in the path is renamed. An unknown name answers 404, and a taken name answers
  // 409, each with a plain text detail.
  auto renamed = call("PATCH", "/api/libraries/voice/categories/Narration", Json{{"name", "Story"}});
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["name"], "Story");
  auto missing = call("PATCH", "/api/libraries/voice/categories/Nope", Json{{"name", "X"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "Library category not found");
  call("POST", "/api/libraries/voice/categories", Json{{"name", "Taken"}});
  auto taken = call("PATCH", "/api/libraries/voice/categories/Story", Json{{"name", "Taken"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body["detail"], "Library category already exists");

  library->create_item(LibraryType::voice, item_request(audio, "i", "Story"));
  // The path name "  Story " is trimmed to find the category, but the answer echoes it untrimmed,
  // with the one item removed.
  auto deleted = call("DELETE", "/api/libraries/voice/categories/  Story ");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, (Json{{"deleted_category", "  Story "}, {"deleted_items", 1}}));
  // Deleting a category that never existed still answers normally, with a count of 0.
  EXPECT_EQ(call("DELETE", "/api/libraries/voice/categories/Never").body["deleted_items"], 0);
  auto blank_path = call("DELETE", "/api/libraries/voice/categories/ ");
  EXPECT_EQ(blank_path.status, 422);
  // The blank path name is reported at the path parameter category_name.
  EXPECT_EQ(blank_path.body["detail"][0]["loc"], Json::array({"path", "category_name"}));
  EXPECT_EQ(blank_path.body["detail"][0]["msg"], "Value error, name must not be blank");
}

TEST_F(LibraryRoutesTest, AStoredRowThatCantBeReadBackIsAServerFault) {
  call("POST", "/api/libraries/voice/categories", Json{{"name", "Old"}});
  // Corrupting created_at means the renamed row cannot be read back, so the route answers 500.
  store->connect()->execute("UPDATE library_categories SET created_at = ? WHERE name = ?",
                            {std::string("not a time"), std::string("Old")});
  auto renamed = call("PATCH", "/api/libraries/voice/categories/Old", Json{{"name", "New"}});
  EXPECT_EQ(renamed.status, 500);
}

TEST_F(LibraryRoutesTest, ItemRoutes) {
  // Both an unknown library and a wrongly cased "Voice" are refused at the library_type path
  // parameter.
  for (const char* path : {"/api/libraries/music/items", "/api/libraries/Voice/categories"}) {
    auto refused = call("GET", path);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body["detail"][0]["loc"], Json::array({"path", "library_type"}));
  }

  struct Refusal {
    std::string library;
    Json body;
    int status;
    Json detail;
  };
  // Asset rule failures answer 400 with a plain string detail, unlike the 422 list form.
  const std::vector<Refusal> refusals = {
      {"voice", Json{{"asset_id", image.asset_id}, {"name", "n"}, {"category", "c"}}, 400,
       "Voice library items require audio assets"},
      {"avatar", Json{{"asset_id", audio.asset_id}, {"name", "n"}, {"category", "c"}}, 400,
       "Avatar library items require image or video assets"},
      {"voice", Json{{"asset_id", "missing"}, {"name", "n"}, {"category", "c"}}, 400, "Asset not found"},
  };
  for (const auto& r : refusals) {
    auto answer = call("POST", "/api/libraries/" + r.library + "/items", r.body);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_EQ(answer.body["detail"], r.detail);
  }
  auto blank = call("POST", "/api/libraries/voice/items", Json{{"asset_id", audio.asset_id}, {"name", " "}, {"category", "c"}});
  EXPECT_EQ(blank.status, 422);
  // A blank item name is a validation error with its own message.
  EXPECT_EQ(blank.body["detail"][0]["msg"], "Value error, value must not be blank");

  auto created = call("POST", "/api/libraries/voice/items",
                      Json{{"asset_id", audio.asset_id}, {"name", "Mine"}, {"category", "C"}, {"tags", {" a ", " ", "a"}}});
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body["tags"], Json::array({"a", "a"}));
  EXPECT_EQ(created.body["asset"]["asset_id"], audio.asset_id);
  const std::string id = created.body["item_id"];

  tick();
  // An empty patch changes only updated_at, and the tick above makes it differ.
  auto unchanged = call("PATCH", "/api/libraries/voice/items/" + id, Json::object());
  EXPECT_EQ(unchanged.status, 200);
  for (const char* key : {"item_id", "name", "category", "tags", "metadata", "created_at", "asset"})
    EXPECT_EQ(unchanged.body[key], created.body[key]) << key;
  EXPECT_NE(unchanged.body["updated_at"], created.body["updated_at"]);
  auto blank_name = call("PATCH", "/api/libraries/voice/items/" + id, Json{{"name", "  "}});
  // A blank name in a patch leaves the stored name unchanged.
  EXPECT_EQ(blank_name.body["name"], "Mine");

  auto listed = call("GET", "/api/libraries/voice/items");
  EXPECT_EQ(listed.body.size(), 1u);
  EXPECT_EQ(listed.body[0]["asset"]["asset_id"], audio.asset_id);

  // An item is found only through its own library, so the avatar path answers 404.
  auto wrong_library = call("PATCH", "/api/libraries/avatar/items/" + id, Json::object());
  EXPECT_EQ(wrong_library.status, 404);
  EXPECT_EQ(wrong_library.body["detail"], "Library item not found");
  auto deleted = call("DELETE", "/api/libraries/voice/items/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, (Json{{"deleted_item", id}}));
  // The item is already gone, so the second delete answers 404.
  auto again = call("DELETE", "/api/libraries/voice/items/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["detail"], "Library item not found");
}

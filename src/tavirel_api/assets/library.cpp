/*
 * Files stored assets into per-library categories through the store, checking each asset's type
 * against the library and trimming every name with normalize_name. Categories are upserted
 * whenever an item names one, so creating or updating an item never fails on an unknown category.
 * Item rows hold only the asset id and are answered joined with the asset's record from the asset
 * service. Listing drops rows whose asset is gone; creating or updating an item whose asset is
 * gone throws instead.
 */
#include "tavirel_api/assets/library.hpp"

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

// Trimming comes before the blank check, so "   " throws while " a " becomes "a".
std::string normalize_name(std::string_view value) {
  std::string name = text::trim(value);
  if (name.empty()) throw LibraryNameBlankError();
  return name;
}

// Only these two library types are checked; any other library type accepts every asset type.
void validate_asset_for_library(LibraryType library_type, AssetType asset_type) {
  if (library_type == LibraryType::voice && asset_type != AssetType::audio)
    throw LibraryAssetValidationError("Voice library items require audio assets");
  if (library_type == LibraryType::avatar && asset_type != AssetType::video && asset_type != AssetType::image)
    throw LibraryAssetValidationError("Avatar library items require image or video assets");
}

LibraryService::LibraryService(std::shared_ptr<Store> store, std::shared_ptr<AssetService> assets)
    : store_(std::move(store)), assets_(std::move(assets)) {
  if (!store_) throw std::invalid_argument("LibraryService needs a store");
  if (!assets_) throw std::invalid_argument("LibraryService needs the asset service");
}

std::string LibraryService::new_item_id() { return timestamped_id(); }

std::vector<LibraryCategoryRecord> LibraryService::list_categories(LibraryType library_type) const {
  return store_->list_library_categories(library_type);
}

LibraryCategoryRecord LibraryService::create_category(LibraryType library_type, std::string_view name) {
  LibraryCategoryRecord category;
  category.library_type = library_type;
  // A blank name throws here, before anything reaches the store.
  category.name = normalize_name(name);
  category.created_at = DateTime::now_utc();
  category.updated_at = category.created_at;
  // An existing category only gets the new updated_at; the answer still shows both as now.
  store_->upsert_library_category(category);
  return category;
}

LibraryCategoryRecord LibraryService::rename_category(LibraryType library_type, const std::string& old_name,
                                                      std::string_view new_name) {
  // Both names are trimmed before the store sees them, so stored categories match regardless of
  // surrounding spaces; the not-found error still carries old_name as given.
  const std::string old_normalized = normalize_name(old_name);
  const std::string new_normalized = normalize_name(new_name);
  const DateTime now = DateTime::now_utc();
  std::optional<LibraryCategoryRecord> renamed;
  try {
    // The store answers nullopt when no category of the old name exists in this library.
    renamed = store_->rename_library_category(library_type, old_normalized, new_normalized, now);
  } catch (const sql::SqliteError& e) {
    // The new name is taken: the store rolled everything back.
    if (e.is_constraint()) throw LibraryCategoryExistsError(new_normalized);
    throw;
  }
  if (!renamed) throw LibraryCategoryNotFoundError(old_name);
  return *renamed;
}

std::int64_t LibraryService::delete_category(LibraryType library_type, std::string_view name) {
  // The name is normalized first, so a blank name throws instead of returning 0.
  return store_->delete_library_category(library_type, normalize_name(name));
}

std::vector<LibraryItemRecord> LibraryService::list_items(LibraryType library_type) const {
  std::vector<LibraryItemRecord> items;
  // Each row costs one asset lookup through the asset service.
  for (const auto& row : store_->list_library_items(library_type)) {
    auto asset = assets_->get_asset(row.asset_id);
    if (!asset) continue;  // its asset was deleted behind the service's back
    items.push_back(row.with_asset(std::move(*asset)));
  }
  return items;
}

LibraryItemRecord LibraryService::create_item(LibraryType library_type, const CreateLibraryItemRequest& request) {
  auto asset = assets_->get_asset(request.asset_id);
  if (!asset) throw LibraryAssetValidationError("Asset not found");
  validate_asset_for_library(library_type, asset->asset_type);
  const std::string category = normalize_name(request.category);
  // The category is stored before the item, so a failure further on, such as a blank item name,
  // leaves the category created.
  create_category(library_type, category);

  LibraryItemRow item;
  item.item_id = new_item_id();
  item.library_type = library_type;
  item.asset_id = asset->asset_id;
  item.name = normalize_name(request.name);
  item.category = category;
  item.tags = request.tags;
  item.metadata = request.metadata;
  item.created_at = DateTime::now_utc();
  item.updated_at = item.created_at;
  store_->insert_library_item(item);
  return item.with_asset(std::move(*asset));
}

LibraryItemRecord LibraryService::update_item(LibraryType library_type, const std::string& item_id,
                                              const UpdateLibraryItemRequest& request) {
  auto item = store_->get_library_item(library_type, item_id);
  if (!item) throw LibraryItemNotFoundError(item_id);
  // Only the fields present in the request change; absent ones keep their stored values, while a
  // present but empty tag list replaces the tags.
  if (request.name) item->name = normalize_name(*request.name);
  if (request.category) {
    item->category = normalize_name(*request.category);
    create_category(library_type, item->category);
  }
  if (request.tags) item->tags = *request.tags;
  if (request.metadata) item->metadata = *request.metadata;
  // updated_at is refreshed even when the request carries no field at all.
  item->updated_at = DateTime::now_utc();
  store_->update_library_item(*item);

  auto asset = assets_->get_asset(item->asset_id);
  if (!asset) throw LibraryAssetValidationError("Asset not found");  // the update stays stored
  return item->with_asset(std::move(*asset));
}

void LibraryService::delete_item(LibraryType library_type, const std::string& item_id) {
  // The store answers false when no row of that id exists in this library.
  if (!store_->delete_library_item(library_type, item_id)) throw LibraryItemNotFoundError(item_id);
}

}  // namespace tavirel_api

/*
 * Declares the schemas for stored and temporary assets, asset deletion, library categories and
 * library items, each built once in a function-local static. Create requests require a trimmed,
 * non-blank asset id, name and category, and clean their tag list. Update requests treat every
 * field as optional: strings are trimmed or turned to null, and tags pass through
 * trim_optional_tags so that a null list stays null. Record schemas mostly list required fields,
 * with mime_type, metadata and tags left optional.
 */
#include "tavirel_api/models/assets.hpp"

namespace tavirel_api {

namespace {

// Trims every tag and drops the blank ones; null stays null. An all-blank list becomes empty,
// which clears the tags of an item instead of leaving them alone.
std::optional<std::vector<std::string>> trim_optional_tags(std::optional<std::vector<std::string>> tags) {
  // A null list is returned as null, so the update leaves the item's tags alone.
  if (!tags) return tags;
  // The list rule works on a plain vector, so it is applied to the value inside; [" calm ", "",
  // "warm"] becomes ["calm", "warm"].
  return rec::trim_list_drop_blank()(std::move(*tags));
}

}  // namespace

const rec::Schema<AssetRecord>& AssetRecord::schema() {
  static const auto s = rec::Schema<AssetRecord>("AssetRecord", [](auto& s) {
    s.field("asset_id", &AssetRecord::asset_id).required();
    s.field("asset_type", &AssetRecord::asset_type).required();
    s.field("original_name", &AssetRecord::original_name).required();
    s.field("stored_name", &AssetRecord::stored_name).required();
    s.field("path", &AssetRecord::path).required();
    s.field("size_bytes", &AssetRecord::size_bytes).required();
    // mime_type and metadata are the only optional fields of a stored asset.
    s.field("mime_type", &AssetRecord::mime_type);
    s.field("metadata", &AssetRecord::metadata);
    s.field("created_at", &AssetRecord::created_at).required();
  });
  return s;
}

const rec::Schema<TemporaryAssetRecord>& TemporaryAssetRecord::schema() {
  static const auto s = rec::Schema<TemporaryAssetRecord>("TemporaryAssetRecord", [](auto& s) {
    // Same layout as AssetRecord, but keyed by temp_asset_id and with no metadata field.
    s.field("temp_asset_id", &TemporaryAssetRecord::temp_asset_id).required();
    s.field("asset_type", &TemporaryAssetRecord::asset_type).required();
    s.field("original_name", &TemporaryAssetRecord::original_name).required();
    s.field("stored_name", &TemporaryAssetRecord::stored_name).required();
    s.field("path", &TemporaryAssetRecord::path).required();
    s.field("size_bytes", &TemporaryAssetRecord::size_bytes).required();
    s.field("mime_type", &TemporaryAssetRecord::mime_type);
    s.field("created_at", &TemporaryAssetRecord::created_at).required();
  });
  return s;
}

const rec::Schema<DeleteAssetResponse>& DeleteAssetResponse::schema() {
  static const auto s = rec::Schema<DeleteAssetResponse>("DeleteAssetResponse", [](auto& s) {
    s.field("deleted_asset", &DeleteAssetResponse::deleted_asset).required();
    // Reports the deleted asset's id together with how many library items went with it.
    s.field("deleted_library_items", &DeleteAssetResponse::deleted_library_items).required();
  });
  return s;
}

const rec::Schema<LibraryCategoryRequest>& LibraryCategoryRequest::schema() {
  static const auto s = rec::Schema<LibraryCategoryRequest>("LibraryCategoryRequest", [](auto& s) {
    // Category names get the same empty-string floor and blank-rejecting trim rule as other
    // required names.
    s.field("name", &LibraryCategoryRequest::name).required().min_len(1).rule(
        rec::trim_require("name must not be blank"));
  });
  return s;
}

const rec::Schema<LibraryCategoryRecord>& LibraryCategoryRecord::schema() {
  static const auto s = rec::Schema<LibraryCategoryRecord>("LibraryCategoryRecord", [](auto& s) {
    s.field("library_type", &LibraryCategoryRecord::library_type).required();
    s.field("name", &LibraryCategoryRecord::name).required();
    s.field("created_at", &LibraryCategoryRecord::created_at).required();
    s.field("updated_at", &LibraryCategoryRecord::updated_at).required();
  });
  return s;
}

const rec::Schema<CreateLibraryItemRequest>& CreateLibraryItemRequest::schema() {
  static const auto s = rec::Schema<CreateLibraryItemRequest>("CreateLibraryItemRequest", [](auto& s) {
    // Shared by three fields, which therefore all fail with the same generic message.
    const auto not_blank = rec::trim_require("value must not be blank");
    s.field("asset_id", &CreateLibraryItemRequest::asset_id).required().min_len(1).rule(not_blank);
    s.field("name", &CreateLibraryItemRequest::name).required().min_len(1).rule(not_blank);
    s.field("category", &CreateLibraryItemRequest::category).required().min_len(1).rule(not_blank);
    // tags is a plain vector here, so the list rule is used directly; the update schema needs the
    // optional wrapper instead.
    s.field("tags", &CreateLibraryItemRequest::tags).rule(rec::trim_list_drop_blank());
    s.field("metadata", &CreateLibraryItemRequest::metadata);
  });
  return s;
}

const rec::Schema<UpdateLibraryItemRequest>& UpdateLibraryItemRequest::schema() {
  static const auto s = rec::Schema<UpdateLibraryItemRequest>("UpdateLibraryItemRequest", [](auto& s) {
    // A blank name or category becomes null and so leaves the stored value unchanged instead of
    // clearing it.
    s.field("name", &UpdateLibraryItemRequest::name).rule(rec::trim_or_null());
    s.field("category", &UpdateLibraryItemRequest::category).rule(rec::trim_or_null());
    s.field("tags", &UpdateLibraryItemRequest::tags).rule(trim_optional_tags);
    // metadata has no rule; when given it replaces the item's metadata whole.
    s.field("metadata", &UpdateLibraryItemRequest::metadata);
  });
  return s;
}

const rec::Schema<LibraryItemRecord>& LibraryItemRecord::schema() {
  static const auto s = rec::Schema<LibraryItemRecord>("LibraryItemRecord", [](auto& s) {
    s.field("item_id", &LibraryItemRecord::item_id).required();
    s.field("library_type", &LibraryItemRecord::library_type).required();
    s.field("asset_id", &LibraryItemRecord::asset_id).required();
    // The item carries both the asset_id and a full AssetRecord for it, and both are required.
    s.field("asset", &LibraryItemRecord::asset).required();
    s.field("name", &LibraryItemRecord::name).required();
    s.field("category", &LibraryItemRecord::category).required();
    s.field("tags", &LibraryItemRecord::tags);
    s.field("metadata", &LibraryItemRecord::metadata);
    s.field("created_at", &LibraryItemRecord::created_at).required();
    s.field("updated_at", &LibraryItemRecord::updated_at).required();
  });
  return s;
}

}  // namespace tavirel_api

/*
 * Declares stored and temporary asset records and the library records built on them: categories,
 * item create and update requests, and item records that embed their asset. Each struct exposes a
 * static schema() defined in assets.cpp. Stored assets carry free-form JSON metadata and are
 * referenced by library items through asset_id; temporary assets have their own id field and no
 * metadata.
 */
#pragma once
// Stored and temporary assets, and the voice and avatar libraries built on them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

struct AssetRecord {
  std::string asset_id;
  // Defaults to audio when built in code; the schema requires the field on read.
  AssetType asset_type = AssetType::audio;
  std::string original_name;
  std::string stored_name;
  std::string path;
  // Size in bytes as recorded for the stored file.
  std::int64_t size_bytes = 0;
  std::optional<std::string> mime_type;
  // Starts as an empty JSON object rather than null.
  Json metadata = Json::object();
  DateTime created_at;
  static const rec::Schema<AssetRecord>& schema();
};

// A short-lived upload or intermediate file; never stored in the database.
struct TemporaryAssetRecord {
  std::string temp_asset_id;
  AssetType asset_type = AssetType::audio;
  std::string original_name;
  std::string stored_name;
  std::string path;
  std::int64_t size_bytes = 0;
  std::optional<std::string> mime_type;
  DateTime created_at;
  static const rec::Schema<TemporaryAssetRecord>& schema();
};

struct DeleteAssetResponse {
  std::string deleted_asset;
  // Count of library items removed together with the asset.
  std::int64_t deleted_library_items = 0;
  static const rec::Schema<DeleteAssetResponse>& schema();
};

struct LibraryCategoryRequest {
  std::string name;
  static const rec::Schema<LibraryCategoryRequest>& schema();
};

struct LibraryCategoryRecord {
  // Defaults to voice when built in code.
  LibraryType library_type = LibraryType::voice;
  std::string name;
  DateTime created_at;
  DateTime updated_at;
  static const rec::Schema<LibraryCategoryRecord>& schema();
};

struct CreateLibraryItemRequest {
  std::string asset_id;
  std::string name;
  std::string category;
  // Cleaned by the schema: each tag trimmed and blank ones dropped.
  std::vector<std::string> tags;
  Json metadata = Json::object();
  static const rec::Schema<CreateLibraryItemRequest>& schema();
};

// Null (or absent) leaves the item's value as it is; a value replaces it whole.
struct UpdateLibraryItemRequest {
  std::optional<std::string> name;
  std::optional<std::string> category;
  std::optional<std::vector<std::string>> tags;
  std::optional<Json> metadata;
  static const rec::Schema<UpdateLibraryItemRequest>& schema();
};

struct LibraryItemRecord {
  std::string item_id;
  LibraryType library_type = LibraryType::voice;
  std::string asset_id;
  // A full copy of the asset record, kept alongside asset_id.
  AssetRecord asset;
  std::string name;
  std::string category;
  // May be empty; the record schema does not require it.
  std::vector<std::string> tags;
  Json metadata = Json::object();
  DateTime created_at;
  DateTime updated_at;
  static const rec::Schema<LibraryItemRecord>& schema();
};

}  // namespace tavirel_api

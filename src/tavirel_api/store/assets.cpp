// Rows of the assets table.
#include "tavirel_api/store/columns.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {
namespace col = store_columns;

void Store::insert_asset(const AssetRecord& asset) const {
  // The metadata is serialized before connecting, so a serialization failure never opens a
  // transaction.
  const std::string metadata_json = dump_one_line(asset.metadata);
  auto c = connect();
  sql::write_transaction(*c, [&](sql::Connection& tx) {
    tx.execute(R"(INSERT INTO assets (
  asset_id, asset_type, original_name, stored_name,
  path, size_bytes, mime_type, metadata_json, created_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))",
               {asset.asset_id, col::enum_param(asset.asset_type), asset.original_name, asset.stored_name, asset.path,
                asset.size_bytes, asset.mime_type, metadata_json, col::time_param(asset.created_at)});
  });
}

std::vector<AssetRecord> Store::list_assets(std::optional<AssetType> asset_type) const {
  std::string query = "SELECT * FROM assets";
  sql::Params params;
  // With no type given, every asset is listed.
  if (asset_type) {
    query += " WHERE asset_type = ?";
    params.push_back(col::enum_param(*asset_type));
  }
  // Results come newest first.
  query += " ORDER BY created_at DESC";
  const auto rows = connect()->query(query, params);
  std::vector<AssetRecord> assets;
  assets.reserve(rows.size());
  for (const auto& row : rows) assets.push_back(asset_from_row(row));
  return assets;
}

std::optional<AssetRecord> Store::get_asset(const std::string& asset_id) const {
  const auto rows = connect()->query("SELECT * FROM assets WHERE asset_id = ?", {asset_id});
  if (rows.empty()) return std::nullopt;
  return asset_from_row(rows.front());
}

bool Store::update_asset_metadata(const std::string& asset_id, const Json& metadata) const {
  const std::string metadata_json = dump_one_line(metadata);
  auto c = connect();
  // The result is true only when a row with that id existed. For an unknown id nothing changes and
  // false comes back.
  return sql::write_transaction(*c, [&](sql::Connection& tx) {
    return tx.execute("UPDATE assets SET metadata_json = ? WHERE asset_id = ?", {metadata_json, asset_id}) > 0;
  });
}

AssetDeletion Store::delete_asset_with_library_items(const std::string& asset_id) const {
  auto c = connect();
  // Both deletes run in one write transaction, so library items and the asset go together or not
  // at all. An unknown id gives zero deleted items and asset_deleted false.
  return sql::write_transaction(*c, [&](sql::Connection& tx) {
    AssetDeletion result;
    result.library_items_deleted = tx.execute("DELETE FROM library_items WHERE asset_id = ?", {asset_id});
    result.asset_deleted = tx.execute("DELETE FROM assets WHERE asset_id = ?", {asset_id}) > 0;
    return result;
  });
}

// The row is rebuilt as Json so that parse_stored validates it the same way as any stored record.
AssetRecord Store::asset_from_row(const sql::Row& row) {
  Json j = Json::object();
  j["asset_id"] = col::plain(row["asset_id"]);
  j["asset_type"] = col::plain(row["asset_type"]);
  j["original_name"] = col::plain(row["original_name"]);
  j["stored_name"] = col::plain(row["stored_name"]);
  j["path"] = col::plain(row["path"]);
  j["size_bytes"] = col::plain(row["size_bytes"]);
  j["mime_type"] = col::plain(row["mime_type"]);
  // An empty metadata_json column becomes an empty object, not null.
  j["metadata"] = col::json(row["metadata_json"], /*empty_as_object=*/true);
  j["created_at"] = col::time(row["created_at"]);
  return rec::parse_stored<AssetRecord>(j);
}

}  // namespace tavirel_api

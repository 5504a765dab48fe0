// Rows of the library_categories and library_items tables. The store checks no names or
// assets: it writes what it is given and reports what the rows hold.
#include "tavirel_api/store/columns.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {
namespace col = store_columns;

namespace {

// Used by rename both to check that the old name exists and to read back the renamed row.
const char* const kSelectCategory = "SELECT * FROM library_categories WHERE library_type = ? AND name = ?";

}  // namespace

// Built once, as a function-local static. tags and metadata are the only fields not marked
// required.
const rec::Schema<LibraryItemRow>& LibraryItemRow::schema() {
  using R = LibraryItemRow;
  static const auto s = rec::Schema<R>("LibraryItemRow", [](auto& s) {
    s.field("item_id", &R::item_id).required();
    s.field("library_type", &R::library_type).required();
    s.field("asset_id", &R::asset_id).required();
    s.field("name", &R::name).required();
    s.field("category", &R::category).required();
    s.field("tags", &R::tags);
    s.field("metadata", &R::metadata);
    s.field("created_at", &R::created_at).required();
    s.field("updated_at", &R::updated_at).required();
  });
  return s;
}

// The row form keeps only asset_id. The asset itself is joined back in by with_asset.
LibraryItemRow LibraryItemRow::from_record(const LibraryItemRecord& item) {
  return {item.item_id, item.library_type, item.asset_id, item.name,      item.category,
          item.tags,    item.metadata,     item.created_at, item.updated_at};
}

// The asset is taken as given; nothing here compares it with asset_id.
LibraryItemRecord LibraryItemRow::with_asset(AssetRecord asset) const {
  LibraryItemRecord record;
  record.item_id = item_id;
  record.library_type = library_type;
  record.asset_id = asset_id;
  record.asset = std::move(asset);
  record.name = name;
  record.category = category;
  record.tags = tags;
  record.metadata = metadata;
  record.created_at = created_at;
  record.updated_at = updated_at;
  return record;
}

// ---- categories

void Store::upsert_library_category(const LibraryCategoryRecord& category) const {
  auto c = connect();
  sql::write_transaction(*c, [&](sql::Connection& tx) {
    // On a repeat of the same type and name, only updated_at changes. The first created_at stays,
    // and the repeat is not an error.
    tx.execute(R"(INSERT INTO library_categories (
  library_type, name, created_at, updated_at
) VALUES (?, ?, ?, ?)
ON CONFLICT(library_type, name) DO UPDATE SET
  updated_at = excluded.updated_at)",
               {col::enum_param(category.library_type), category.name, col::time_param(category.created_at),
                col::time_param(category.updated_at)});
  });
}

std::vector<LibraryCategoryRecord> Store::list_library_categories(LibraryType library_type) const {
  // Newest first, by updated_at.
  const auto rows = connect()->query("SELECT * FROM library_categories WHERE library_type = ? ORDER BY updated_at DESC",
                                     {col::enum_param(library_type)});
  std::vector<LibraryCategoryRecord> categories;
  categories.reserve(rows.size());
  for (const auto& row : rows) categories.push_back(library_category_from_row(row));
  return categories;
}

// The existence check runs inside the write transaction, so the category can't vanish
// between the check and the rename.
std::optional<LibraryCategoryRecord> Store::rename_library_category(LibraryType library_type,
                                                                    const std::string& old_name,
                                                                    const std::string& new_name,
                                                                    const DateTime& updated_at) const {
  // Built once and reused by every statement in the transaction.
  const auto type = col::enum_param(library_type);
  const auto stamp = col::time_param(updated_at);
  auto c = connect();
  const auto rows = sql::write_transaction(*c, [&](sql::Connection& tx) -> std::vector<sql::Row> {
    // If old_name does not exist, nothing is written and the empty result becomes nullopt.
    if (tx.query(kSelectCategory, {type, old_name}).empty()) return {};
    // The unique key behind the upsert's ON CONFLICT(library_type, name) makes this UPDATE fail
    // with a constraint error if new_name is already taken in the type.
    tx.execute("UPDATE library_categories SET name = ?, updated_at = ? WHERE library_type = ? AND name = ?",
               {new_name, stamp, type, old_name});
    // Items move to the new name and get the same stamp, so they stay attached to the renamed
    // category.
    tx.execute("UPDATE library_items SET category = ?, updated_at = ? WHERE library_type = ? AND category = ?",
               {new_name, stamp, type, old_name});
    // Reads the renamed row back inside the same transaction.
    return tx.query(kSelectCategory, {type, new_name});
  });
  if (rows.empty()) return std::nullopt;
  return library_category_from_row(rows.front());
}

// Returns the number of items deleted, not categories. A category with no items, or one that does
// not exist, gives 0 either way.
std::int64_t Store::delete_library_category(LibraryType library_type, const std::string& name) const {
  const auto type = col::enum_param(library_type);
  auto c = connect();
  return sql::write_transaction(*c, [&](sql::Connection& tx) {
    // Items are deleted first, and both deletes share one transaction.
    const std::int64_t items =
        tx.execute("DELETE FROM library_items WHERE library_type = ? AND category = ?", {type, name});
    tx.execute("DELETE FROM library_categories WHERE library_type = ? AND name = ?", {type, name});
    return items;
  });
}

LibraryCategoryRecord Store::library_category_from_row(const sql::Row& row) {
  Json j = Json::object();
  j["library_type"] = col::plain(row["library_type"]);
  j["name"] = col::plain(row["name"]);
  j["created_at"] = col::time(row["created_at"]);
  j["updated_at"] = col::time(row["updated_at"]);
  return rec::parse_stored<LibraryCategoryRecord>(j);
}

// ---- items

void Store::insert_library_item(const LibraryItemRow& item) const {
  // The JSON texts are made before the transaction, so a value that can't be written stores
  // nothing.
  const std::string tags_json = dump_one_line(rec::write_value(item.tags, {}));
  const std::string metadata_json = dump_one_line(item.metadata);
  auto c = connect();
  sql::write_transaction(*c, [&](sql::Connection& tx) {
    // A plain INSERT with no ON CONFLICT clause, unlike the category and other upserts.
    tx.execute(R"(INSERT INTO library_items (
  item_id, library_type, asset_id, name, category,
  tags_json, metadata_json, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))",
               {item.item_id, col::enum_param(item.library_type), item.asset_id, item.name, item.category,
                tags_json, metadata_json, col::time_param(item.created_at), col::time_param(item.updated_at)});
  });
}

std::vector<LibraryItemRow> Store::list_library_items(LibraryType library_type) const {
  // Newest first, by updated_at.
  const auto rows = connect()->query("SELECT * FROM library_items WHERE library_type = ? ORDER BY updated_at DESC",
                                     {col::enum_param(library_type)});
  std::vector<LibraryItemRow> items;
  items.reserve(rows.size());
  for (const auto& row : rows) items.push_back(library_item_from_row(row));
  return items;
}

std::optional<LibraryItemRow> Store::get_library_item(LibraryType library_type, const std::string& item_id) const {
  const auto rows = connect()->query("SELECT * FROM library_items WHERE library_type = ? AND item_id = ?",
                                     {col::enum_param(library_type), item_id});
  if (rows.empty()) return std::nullopt;
  return library_item_from_row(rows.front());
}

// Rewrites only name, category, tags, metadata and updated_at; asset_id and created_at are kept.
// If no row matches, nothing is written and no error is raised.
void Store::update_library_item(const LibraryItemRow& item) const {
  const std::string tags_json = dump_one_line(rec::write_value(item.tags, {}));
  const std::string metadata_json = dump_one_line(item.metadata);
  auto c = connect();
  sql::write_transaction(*c, [&](sql::Connection& tx) {
    tx.execute(R"(UPDATE library_items
SET name = ?,
    category = ?,
    tags_json = ?,
    metadata_json = ?,
    updated_at = ?
WHERE library_type = ? AND item_id = ?)",
               {item.name, item.category, tags_json, metadata_json, col::time_param(item.updated_at),
                col::enum_param(item.library_type), item.item_id});
  });
}

// Returns true only when a row of that library type with that item_id was removed.
bool Store::delete_library_item(LibraryType library_type, const std::string& item_id) const {
  auto c = connect();
  return sql::write_transaction(*c, [&](sql::Connection& tx) {
    return tx.execute("DELETE FROM library_items WHERE library_type = ? AND item_id = ?",
                      {col::enum_param(library_type), item_id}) > 0;
  });
}

// tags and metadata are parsed from their JSON columns. parse_stored then checks the result
// against the schema above.
LibraryItemRow Store::library_item_from_row(const sql::Row& row) {
  Json j = Json::object();
  j["item_id"] = col::plain(row["item_id"]);
  j["library_type"] = col::plain(row["library_type"]);
  j["asset_id"] = col::plain(row["asset_id"]);
  j["name"] = col::plain(row["name"]);
  j["category"] = col::plain(row["category"]);
  j["tags"] = col::json(row["tags_json"]);
  j["metadata"] = col::json(row["metadata_json"]);
  j["created_at"] = col::time(row["created_at"]);
  j["updated_at"] = col::time(row["updated_at"]);
  return rec::parse_stored<LibraryItemRow>(j);
}

}  // namespace tavirel_api

#pragma once
// The voice and avatar libraries: stored assets filed under named categories. Items point to an
// asset and are always answered with its full record; categories are created on the fly.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/models/assets.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

class Store;
class AssetService;

// No item of that id in that library.
class LibraryItemNotFoundError : public std::out_of_range {
 public:
  explicit LibraryItemNotFoundError(std::string item_id)
      : std::out_of_range(item_id), item_id_(std::move(item_id)) {}
  const std::string& item_id() const { return item_id_; }

 private:
  std::string item_id_;
};

// No category of that name in that library; carries the name as the caller gave it.
class LibraryCategoryNotFoundError : public std::out_of_range {
 public:
  explicit LibraryCategoryNotFoundError(std::string name) : std::out_of_range(name), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The asset is missing or of a type the library does not take.
class LibraryAssetValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A category name that is taken already in that library.
class LibraryCategoryExistsError : public std::invalid_argument {
 public:
  explicit LibraryCategoryExistsError(std::string name)
      : std::invalid_argument(name), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A category or item name with nothing left once trimmed: the caller's error.
class LibraryNameBlankError : public std::invalid_argument {
 public:
  LibraryNameBlankError() : std::invalid_argument("name must not be blank") {}
};

// The name trimmed; throws LibraryNameBlankError when nothing is left.
std::string normalize_name(std::string_view value);
// Voice items take audio assets; avatar items image or video assets.
void validate_asset_for_library(LibraryType library_type, AssetType asset_type);

class LibraryService {
 public:
  LibraryService(std::shared_ptr<Store> store, std::shared_ptr<AssetService> assets);

  std::vector<LibraryCategoryRecord> list_categories(LibraryType library_type) const;
  LibraryCategoryRecord create_category(LibraryType library_type, std::string_view name);
  LibraryCategoryRecord rename_category(LibraryType library_type, const std::string& old_name,
                                        std::string_view new_name);
  // The number of items deleted with the category (0 when it does not exist).
  std::int64_t delete_category(LibraryType library_type, std::string_view name);

  std::vector<LibraryItemRecord> list_items(LibraryType library_type) const;
  LibraryItemRecord create_item(LibraryType library_type, const CreateLibraryItemRequest& request);
  LibraryItemRecord update_item(LibraryType library_type, const std::string& item_id,
                                const UpdateLibraryItemRequest& request);
  void delete_item(LibraryType library_type, const std::string& item_id);

 private:
  static std::string new_item_id();

  std::shared_ptr<Store> store_;
  std::shared_ptr<AssetService> assets_;
};

}  // namespace tavirel_api

/*
 * Keeps temporary assets as plain files at "<jobs_dir>/temp-assets/<asset type>/<id><extension>"
 * and finds them again by scanning those folders for the id. Both creation overloads hand
 * create_temporary_asset_with a callback that puts the bytes at the chosen target and returns
 * their size; the shared routine picks the type, id and path, and removes the placed file when
 * building the record fails. Uploads are first staged as ".part" files in a subfolder of the same
 * root and then moved into place.
 */
#include "tavirel_api/assets/temporary_assets.hpp"

#include <system_error>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/ids.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

bool is_safe_temp_asset_id(std::string_view value) {
  constexpr std::string_view PREFIX = "temp-";
  // "temp-" alone is rejected by the size test; after the prefix every character must be allowed,
  // so "temp-a/b" fails on "/".
  if (value.size() <= PREFIX.size() || value.substr(0, PREFIX.size()) != PREFIX) return false;
  for (unsigned char c : value.substr(PREFIX.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string new_temp_asset_id() { return "temp-" + timestamped_id(); }

fs::path AssetService::temporary_assets_dir() const { return settings_.get()->jobs_dir / TEMP_ASSETS_DIR_NAME; }

TemporaryAssetRecord AssetService::create_temporary_asset(const NewTemporaryAsset& request, std::string_view content) {
  // content is captured by reference; this is sound because the callback runs before this call
  // returns.
  return create_temporary_asset_with(request, [&](const fs::path& target) {
    write_file_atomic(target, content);
    return static_cast<std::uint64_t>(content.size());
  });
}

TemporaryAssetRecord AssetService::create_temporary_asset(const NewTemporaryAsset& request, StagedUpload&& upload) {
  StagedUpload staged = std::move(upload);  // removed on every failure path
  return create_temporary_asset_with(request, [&](const fs::path& target) {
    const auto size = staged.size();
    staged.move_to(target);
    return size;
  });
}

TemporaryAssetRecord AssetService::create_temporary_asset_with(const NewTemporaryAsset& request,
                                                               const PlaceFile& place) {
  const auto settings = settings_.get();
  settings->ensure_dirs();
  const std::string original_name = sanitize_original_name(request.original_filename);
  // An explicit asset type wins; only without one is the type inferred from the sanitized name and
  // the MIME type.
  const AssetType asset_type = request.asset_type ? *request.asset_type : infer_asset_type(original_name, request.mime_type);
  const std::string temp_asset_id = new_temp_asset_id();
  // The stored name is the id plus the original's extension, so lookup must match the id as a
  // prefix.
  const std::string stored_name = temp_asset_id + asset_extension(original_name);
  const fs::path folder = settings->jobs_dir / TEMP_ASSETS_DIR_NAME / std::string(rec::to_text(asset_type));
  fs::create_directories(folder);
  const fs::path target = folder / stored_name;
  // A throw from place is not caught here; only failures after the file is placed remove it.
  const std::uint64_t size = place(target);
  try {
    TemporaryAssetRecord record;
    record.temp_asset_id = temp_asset_id;
    record.asset_type = asset_type;
    record.original_name = original_name;
    record.stored_name = stored_name;
    record.path = target.string();
    record.size_bytes = static_cast<std::int64_t>(size);
    record.mime_type = request.mime_type;
    record.created_at = DateTime::now_utc();
    // rec::checked can reject the record, in which case the catch below removes the placed file
    // and rethrows.
    return rec::checked(record);
  } catch (...) {
    std::error_code ec;
    fs::remove(target, ec);
    throw;
  }
}

std::optional<fs::path> AssetService::get_temporary_asset_path(const std::string& temp_asset_id) const {
  if (!is_safe_temp_asset_id(temp_asset_id)) return std::nullopt;
  std::error_code ec;
  // Any error resolving the root, or a root that does not exist yet, answers nullopt.
  const fs::path root = fs::weakly_canonical(fs::absolute(temporary_assets_dir(), ec), ec);
  if (ec || !fs::exists(root, ec)) return std::nullopt;
  // Every "<root>/*/<id>*" in listing order; unreadable folders are passed over.
  for (fs::directory_iterator folders(root, ec), end; !ec && folders != end; folders.increment(ec)) {
    std::error_code dir_ec;
    if (!folders->is_directory(dir_ec)) continue;
    for (fs::directory_iterator files(folders->path(), dir_ec); !dir_ec && files != end; files.increment(dir_ec)) {
      const std::string name = files->path().filename().string();
      // Only the prefix is compared because the extension after the id is not known here.
      if (name.compare(0, temp_asset_id.size(), temp_asset_id) != 0) continue;
      std::error_code file_ec;
      if (!fs::is_regular_file(files->path(), file_ec)) continue;
      // The canonical path is what lies_below checks against the root, and the first entry that
      // passes is returned.
      const fs::path resolved = fs::weakly_canonical(files->path(), file_ec);
      if (file_ec) continue;
      if (lies_below(root, resolved)) return resolved;
    }
  }
  return std::nullopt;
}

StagedUpload AssetService::stage_temporary_upload() const {
  const auto settings = settings_.get();
  settings->ensure_dirs();
  const fs::path folder = settings->jobs_dir / TEMP_ASSETS_DIR_NAME / STAGED_UPLOADS_DIR_NAME;
  fs::create_directories(folder);
  return StagedUpload(folder / (random_hex(24) + ".part"));
}

}  // namespace tavirel_api

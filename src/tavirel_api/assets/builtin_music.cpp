/*
 * Registers every audio file in the built-in music folder that the store does not yet hold. First
 * it builds a set of keys from the case-folded resolved paths of the stored audio rows. Then it
 * lists the folder, sorts the entries by case-folded name, and inserts one record for each regular
 * audio file whose key is new. The asset id comes from the file's resolved path, so rescanning the
 * same file at the same place yields the same id. Any error for a single file is logged and that
 * file is skipped; a folder that cannot be listed aborts the whole sync.
 */
#include "tavirel_api/assets/builtin_music.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>
#include <vector>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

std::string builtin_background_music_asset_id(std::string_view resolved_path_text) {
  // The id depends only on the text passed in, so callers must pass the resolved path form for it
  // to stay stable across runs.
  return "builtin-bgm-" + uuid5_hex(UUID_NAMESPACE_URL, resolved_path_text).substr(0, 16);
}

std::string registered_path_key(const fs::path& path) {
  // absolute() then weakly_canonical() resolves the existing part of the path even when the tail
  // does not exist; this can throw, and both calling loops catch that.
  return text::casefold(fs::weakly_canonical(fs::absolute(path)).string());
}

fs::path AssetService::builtin_background_music_dir() const {
  return settings_.get()->assets_dir / "audio" / BUILTIN_BACKGROUND_MUSIC_DIR_NAME;
}

std::vector<AssetRecord> AssetService::sync_builtin_background_music_assets() {
  const fs::path music_dir = builtin_background_music_dir();
  std::error_code ec;
  // A missing folder, or one whose existence cannot be checked, makes the sync a no-op rather than
  // an error.
  if (!fs::exists(music_dir, ec)) return {};

  std::set<std::string> registered;
  // Only audio rows are compared; a row whose path cannot be resolved is logged and adds no key.
  for (const auto& asset : store_->list_assets(AssetType::audio)) {
    try {
      registered.insert(registered_path_key(asset.path));
    } catch (const std::exception& e) {
      log_warning("Built-in music: cannot resolve the path of asset " + asset.asset_id + ": " + e.what());
    }
  }

  struct Entry {
    fs::path path;
    std::string key;
  };
  std::vector<Entry> entries;
  // Listing stops at the first error, and any such error abandons the sync before anything is
  // registered.
  for (fs::directory_iterator it(music_dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back({it->path(), text::casefold(it->path().filename().string())});
  if (ec) {
    log_warning("Built-in music: cannot list " + music_dir.string() + ": " + ec.message());
    return {};
  }
  // Sorting makes the registration order and the returned list independent of directory order;
  // stability keeps names that fold to the same key in listing order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  // One unreadable or conflicting track is skipped; it never stops the server from starting.
  std::vector<AssetRecord> created;
  for (const auto& entry : entries) {
    try {
      if (!fs::is_regular_file(entry.path)) continue;
      if (infer_asset_type(entry.path.filename().string(), std::nullopt) != AssetType::audio) continue;
      const std::string key = registered_path_key(entry.path);
      if (registered.count(key)) continue;
      created.push_back(register_builtin_background_music_asset(entry.path));
      // Recording the key here skips a later entry in the same run that resolves to the same
      // case-folded path.
      registered.insert(key);
    } catch (const std::exception& e) {
      log_warning("Built-in music: skipped " + entry.path.string() + ": " + e.what());
    }
  }
  return created;
}

AssetRecord AssetService::register_builtin_background_music_asset(const fs::path& path) {
  const auto settings = settings_.get();
  const std::string name = path.filename().string();
  AssetRecord record;
  // The id uses the resolved path, while path below is built from the configured assets_dir as
  // given.
  record.asset_id = builtin_background_music_asset_id(fs::weakly_canonical(fs::absolute(path)).string());
  record.stored_name = std::string(BUILTIN_BACKGROUND_MUSIC_DIR_NAME) + "/" + name;
  const DateTime now = DateTime::now_utc();
  record.asset_type = AssetType::audio;
  record.original_name = sanitize_original_name(name);
  record.path = (settings->assets_dir / "audio" / BUILTIN_BACKGROUND_MUSIC_DIR_NAME / name).string();
  // file_size throws on failure, which makes the caller skip this track.
  record.size_bytes = static_cast<std::int64_t>(fs::file_size(path));
  // Names whose extension the table does not know fall back to audio/mpeg.
  record.mime_type = guess_mime_type(name).value_or("audio/mpeg");
  record.metadata = Json{{"usage", "background_music"}, {"builtin", true}, {"collection", "background-music"}};
  record.created_at = now;
  store_->insert_asset(record);
  return record;
}

}  // namespace tavirel_api

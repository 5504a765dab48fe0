/*
 * Stores uploaded files as assets. Helper functions derive names, extensions, types and labels
 * from client file names. StagedUpload streams an upload into an exclusively created file and
 * moves it into place later. AssetService places the file under a per-type folder, builds metadata
 * and inserts the record, removing the file again if any of that fails. Voice-reference audio then
 * gets a transcription scheduled in the background, and deletion removes files only below the
 * assets root before deleting the store rows.
 */
#include "tavirel_api/assets/asset_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "tavirel_api/assets/clip_processor.hpp"
#include "tavirel_api/assets/video_probe.hpp"
#include "tavirel_api/assets/voice_reference_transcription.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/mime.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Module functions

namespace {

// Maps a lowercase extension, dot included, to an asset type.
struct ExtensionType {
  std::string_view extension;
  AssetType type;
};

// Searched in order by infer_asset_type. The keys are lowercase because asset_extension lowercases
// before comparing, and the declared count must equal the number of entries.
constexpr std::array<ExtensionType, 21> EXTENSION_TYPES{{
    {".wav", AssetType::audio},     {".mp3", AssetType::audio},     {".m4a", AssetType::audio},
    {".aac", AssetType::audio},     {".flac", AssetType::audio},    {".mp4", AssetType::video},
    {".mov", AssetType::video},     {".avi", AssetType::video},     {".mkv", AssetType::video},
    {".webm", AssetType::video},    {".png", AssetType::image},     {".jpg", AssetType::image},
    {".jpeg", AssetType::image},    {".webp", AssetType::image},    {".gif", AssetType::image},
    {".srt", AssetType::subtitle},  {".ass", AssetType::subtitle},  {".txt", AssetType::document},
    {".md", AssetType::document},   {".docx", AssetType::document}, {".pdf", AssetType::document},
}};

// Only '/' separates components here; backslashes count as ordinary characters.
std::string_view final_component(std::string_view filename) {
  const auto slash = filename.rfind('/');
  return slash == std::string_view::npos ? filename : filename.substr(slash + 1);
}

bool is_label_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

// Example: "clip.Final.MP4" gives ".mp4", while "Makefile", ".bashrc" and "name." all give an
// empty string.
std::string asset_extension(std::string_view filename) {
  const std::string_view name = final_component(filename);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return text::lower(name.substr(dot));
}

std::string sanitize_original_name(std::string_view filename) {
  // Backslashes become slashes so that both separators count. Example: "C:\x\song.mp3" gives
  // "song.mp3" and "a/b/./" gives "b". An empty name, "/", or white space alone gives "asset.bin".
  const std::string slashed = text::replace_all(filename, "\\", "/");
  // The last component that is neither empty nor ".".
  std::string_view last;
  std::string_view rest = slashed;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string name = text::trim(last);
  return name.empty() ? std::string("asset.bin") : name;
}

AssetType infer_asset_type(std::string_view filename, const std::optional<std::string>& mime_type) {
  if (mime_type && !mime_type->empty()) {
    // The family is the text before the first '/', or the whole string when there is none. A
    // family other than audio, video or image falls through to the extension table.
    const std::string family = text::lower(std::string_view(*mime_type).substr(0, mime_type->find('/')));
    if (family == "audio") return AssetType::audio;
    if (family == "video") return AssetType::video;
    if (family == "image") return AssetType::image;
  }
  const std::string extension = asset_extension(filename);
  for (const auto& entry : EXTENSION_TYPES)
    if (entry.extension == extension) return entry.type;
  return AssetType::other;
}

// Each run of disallowed bytes becomes one '_', then leading and trailing dots and underscores are
// stripped. Example: "my voice!!.wav" gives "my_voice_.wav", and "..." or "" gives "asset".
std::string safe_label(std::string_view value) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : value) {
    if (is_label_char(c)) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of("._");
  if (first == std::string::npos) return "asset";
  const auto last = out.find_last_not_of("._");
  return out.substr(first, last - first + 1);
}

std::optional<std::string> guess_mime_type(std::string_view filename) {
  const auto type = media_type_of_extension(asset_extension(filename));
  if (!type) return std::nullopt;
  return std::string(*type);
}

std::string new_asset_id() { return timestamped_id(); }

// Both staged-upload folders are emptied. A folder that cannot be opened is skipped, and an entry
// that cannot be removed is logged without stopping the loop. The count is of top-level entries
// removed.
std::size_t remove_staged_uploads(const Settings& settings) {
  std::size_t removed = 0;
  for (const fs::path& folder : {settings.assets_dir / STAGED_UPLOADS_DIR_NAME,
                                 settings.jobs_dir / TEMP_ASSETS_DIR_NAME / STAGED_UPLOADS_DIR_NAME}) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code remove_ec;
      removed += fs::remove_all(it->path(), remove_ec) > 0 ? 1 : 0;
      if (remove_ec) log_warning("cannot remove the staged upload " + it->path().string() + ": " + remove_ec.message());
    }
  }
  return removed;
}

// ---------------------------------------------------------------------------------------------
// StagedUpload

StagedUpload::StagedUpload(fs::path path) : path_(std::move(path)) {
  // O_EXCL makes the open fail if the path already exists, so a staged file is never shared with
  // another upload.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) throw fs::filesystem_error("cannot create upload file", path_, std::error_code(errno, std::generic_category()));
  // owned_ marks the file on disk as this object's to unlink. It becomes false after move_to,
  // discard or being moved from.
  owned_ = true;
}

StagedUpload::~StagedUpload() { discard(); }

// The moved-from object keeps no descriptor and no ownership, so its destructor neither closes nor
// unlinks anything.
StagedUpload::StagedUpload(StagedUpload&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_),
      owned_(std::exchange(other.owned_, false)) {}

StagedUpload& StagedUpload::operator=(StagedUpload&& other) noexcept {
  if (this != &other) {
    // The target's own staged file is discarded first: closed, and unlinked if still owned.
    discard();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

void StagedUpload::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (owned_) ::unlink(path_.c_str());
  owned_ = false;
}

// Retries on EINTR and loops on short writes. size_ counts only bytes actually written, so after a
// failure it reflects what reached the file.
bool StagedUpload::write(const char* data, std::size_t size) {
  if (fd_ < 0) return false;
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

void StagedUpload::move_to(const fs::path& target) {
  // A second call, or a call after discard, throws because ownership is already gone.
  if (!owned_) throw std::logic_error("upload already moved");
  if (fd_ >= 0) {
    // The descriptor is closed before the rename so that a close error is raised here as a failed
    // write.
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) throw fs::filesystem_error("cannot write upload file", path_, std::error_code(errno, std::generic_category()));
  }
  std::error_code ec;
  fs::rename(path_, target, ec);
  // rename cannot cross file systems; in that case the file is copied over the target and the
  // source removal's error is cleared.
  if (ec == std::errc::cross_device_link) {
    fs::copy_file(path_, target, fs::copy_options::overwrite_existing);
    fs::remove(path_, ec);
    ec.clear();
  }
  if (ec) throw fs::filesystem_error("cannot store upload", path_, target, ec);
  // Ownership is cleared only after a successful move; on any throw above, discard still unlinks
  // the staged file.
  owned_ = false;
}

// ---------------------------------------------------------------------------------------------
// AssetService

AssetService::AssetService(std::shared_ptr<const Settings> settings, std::shared_ptr<Store> store,
                           AssetServiceParts parts)
    : store_(std::move(store)),
      audio_reference_processor_(std::move(parts.audio_reference_processor)),
      video_metadata_probe_(std::move(parts.video_metadata_probe)),
      background_task_runner_(std::move(parts.background_task_runner)) {
  // Settings and store are required. The two processors fall back to local implementations when
  // not given. Without a task runner the service creates its own TaskGroup and keeps it in
  // own_tasks_, so the destructor knows to stop it.
  if (!settings) throw std::invalid_argument("AssetService needs settings");
  if (!store_) throw std::invalid_argument("AssetService needs a store");
  if (!audio_reference_processor_) audio_reference_processor_ = std::make_shared<AudioReferenceProcessor>(settings);
  if (!video_metadata_probe_) video_metadata_probe_ = std::make_shared<FfprobeVideoMetadataProbe>(settings);
  if (!background_task_runner_) background_task_runner_ = own_tasks_ = std::make_shared<TaskGroup>();
  settings_.set(std::move(settings));
  transcriber_.set(std::move(parts.voice_reference_transcriber));
}

AssetService::~AssetService() {
  // Its tasks use this service: they end before it does.
  if (own_tasks_) {
    // Only a group this service created is cancelled and joined here; a runner passed in is left
    // to its owner.
    own_tasks_->cancel();
    own_tasks_->join();
  }
}

AssetRecord AssetService::create_asset(const NewAsset& request, std::string_view content) {
  return create_asset_with(request, [&](const fs::path& target) {
    write_file_atomic(target, content);
    return static_cast<std::uint64_t>(content.size());
  });
}

AssetRecord AssetService::create_asset(const NewAsset& request, StagedUpload&& upload) {
  // Moved into a local, so its file is unlinked when this call ends unless move_to succeeded,
  // including when create_asset_with throws before placing.
  StagedUpload staged = std::move(upload);  // removed on every failure path
  return create_asset_with(request, [&](const fs::path& target) {
    const auto size = staged.size();
    staged.move_to(target);
    return size;
  });
}

// The type comes from the request or is inferred from the sanitized name and MIME type. The stored
// name is the new id plus the lowercased extension, so no client text reaches the path. Example: a
// video "Clip.MOV" goes to assets_dir/video/<id>.mov.
AssetRecord AssetService::create_asset_with(const NewAsset& request, const PlaceFile& place) {
  const auto settings = settings_.get();
  settings->ensure_dirs();
  const std::string original_name = sanitize_original_name(request.original_filename);
  const AssetType asset_type = request.asset_type ? *request.asset_type : infer_asset_type(original_name, request.mime_type);
  const std::string asset_id = new_asset_id();
  const std::string stored_name = asset_id + asset_extension(original_name);
  const std::string type_name(rec::to_text(asset_type));
  const fs::path folder = settings->assets_dir / type_name;
  fs::create_directories(folder);
  const fs::path target = folder / stored_name;
  // The file is placed before any record exists, and place returns the byte count stored as
  // size_bytes.
  const std::uint64_t size = place(target);

  const bool should_transcribe = asset_type == AssetType::audio && is_voice_reference_usage(request.usage);
  AssetRecord record;
  try {
    // Anything thrown in this block, from metadata preparation through rec::checked to the insert,
    // reaches the catch below.
    Json metadata = prepare_metadata(asset_type, target, asset_id, should_transcribe, request.language);
    record.asset_id = asset_id;
    record.asset_type = asset_type;
    record.original_name = original_name;
    record.stored_name = stored_name;
    record.path = target.string();
    record.size_bytes = static_cast<std::int64_t>(size);
    record.mime_type = request.mime_type;
    record.metadata = std::move(metadata);
    record.created_at = DateTime::now_utc();
    record = rec::checked(record);
    store_->insert_asset(record);
  } catch (...) {
    // No row, so no file: remove the upload and any clip made from it.
    std::error_code ec;
    fs::remove(target, ec);
    // The path <id>.reference.wav in the same folder is removed too. Removal errors are ignored
    // and the original exception is rethrown.
    fs::remove(folder / (asset_id + ".reference.wav"), ec);
    throw;
  }
  // Scheduling comes after the insert, so the row already exists. A scheduling failure is recorded
  // on the asset instead of failing the upload, and the returned record is still the one built
  // above.
  if (should_transcribe) {
    try {
      schedule_voice_reference_transcription(asset_id, target, request.language);
    } catch (const std::exception& e) {
      mark_voice_reference_transcription_failed(asset_id, e.what());
    }
  }
  return record;
}

Json AssetService::prepare_metadata(AssetType asset_type, const fs::path& target_path, const std::string& asset_id,
                                    bool should_transcribe_voice_reference, const std::string& language) {
  // Video metadata comes wholly from the probe, whose exceptions propagate and undo the upload.
  // Types other than video and audio get an empty object.
  if (asset_type == AssetType::video) return video_metadata_probe_->probe(target_path);
  if (asset_type != AssetType::audio) return Json::object();
  Json metadata;
  try {
    // Only AudioReferenceProcessingError is turned into failure metadata; any other exception
    // propagates.
    metadata = audio_reference_processor_->prepare(target_path, asset_id);
  } catch (const AudioReferenceProcessingError& e) {
    metadata = Json{{"audio_processing_status", "failed"}, {"audio_processing_error", e.what()}};
  }
  if (should_transcribe_voice_reference) {
    // These asr fields are written before the insert; create_asset_with schedules the
    // transcription itself only afterwards.
    metadata["asr_status"] = "transcribing";
    metadata["asr_language"] = normalize_language(language);
    metadata["asr_started_at"] = utc_now_iso();
  }
  return metadata;
}

std::vector<AssetRecord> AssetService::list_assets(std::optional<AssetType> asset_type) const {
  return store_->list_assets(asset_type);
}

std::optional<AssetRecord> AssetService::get_asset(const std::string& asset_id) const {
  return store_->get_asset(asset_id);
}

// Returns null when no asset has this id, or when the store reports no asset row deleted;
// otherwise the count of library items deleted with it. Files are removed before the rows.
std::optional<std::int64_t> AssetService::delete_asset(const std::string& asset_id) {
  const auto asset = store_->get_asset(asset_id);
  if (!asset) return std::nullopt;
  delete_asset_files(*asset);
  const AssetDeletion deletion = store_->delete_asset_with_library_items(asset_id);
  if (!deletion.asset_deleted) return std::nullopt;
  return deletion.library_items_deleted;
}

void AssetService::delete_asset_files(const AssetRecord& asset) const {
  delete_asset_file(asset.path);
  const auto clip = reference_audio_path_from_metadata(asset.metadata);
  // The reference clip is removed separately only when the metadata names one that differs from
  // the main file.
  if (clip && *clip != asset.path) delete_asset_file(*clip);
}

void AssetService::delete_asset_file(const fs::path& path) const {
  const auto settings = settings_.get();
  // Both paths are made absolute and canonical before lies_below compares them. A path not below
  // the assets root is left in place without error.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
  const fs::path root = fs::weakly_canonical(fs::absolute(settings->assets_dir));
  if (!lies_below(root, resolved)) return;
  // A file that is already gone (ENOENT) is accepted; any other unlink failure throws.
  if (::unlink(resolved.c_str()) != 0 && errno != ENOENT)
    throw fs::filesystem_error("cannot remove asset file", resolved, std::error_code(errno, std::generic_category()));
}

StagedUpload AssetService::stage_upload() const {
  const auto settings = settings_.get();
  settings->ensure_dirs();
  const fs::path folder = settings->assets_dir / STAGED_UPLOADS_DIR_NAME;
  fs::create_directories(folder);
  // A random_hex(24) name with a .part suffix; if that name already exists, the exclusive open
  // fails instead of reusing the file.
  return StagedUpload(folder / (random_hex(24) + ".part"));
}

}  // namespace tavirel_api

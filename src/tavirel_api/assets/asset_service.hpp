#pragma once
// Stored assets (one file under the assets folder plus one row each), temporary assets (files
// under the jobs folder only) and the built-in background music. Audio uploads get a
// voice-reference clip and video uploads their dimensions through injected processors; a voice
// reference is transcribed in the background by an injected recogniser.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/assets/temporary_assets.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/slot.hpp"
#include "tavirel_api/core/tasks.hpp"
#include "tavirel_api/models/assets.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

struct Settings;
class Store;

// ---------------------------------------------------------------------------------------------
// Collaborators

// An audio file could not be measured or cut; the upload still succeeds with a failure notice.
class AudioReferenceProcessingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Measures an uploaded audio file and, when it is long, cuts the voice-reference clip
// "<asset_id>.reference.wav" beside it. Returns the audio's metadata document; throws
// AudioReferenceProcessingError when FFprobe or FFmpeg fails.
class VoiceReferenceClipProcessor {
 public:
  virtual ~VoiceReferenceClipProcessor() = default;
  virtual Json prepare(const std::filesystem::path& audio_path, const std::string& asset_id) = 0;
};

// Reads a video's dimensions; reports every problem inside the returned document, never throws.
class VideoMetadataProbe {
 public:
  virtual ~VideoMetadataProbe() = default;
  virtual Json probe(const std::filesystem::path& video_path) = 0;
};

// Transcribes a voice reference; returns the recogniser's report (an object).
class VoiceReferenceTranscriber {
 public:
  virtual ~VoiceReferenceTranscriber() = default;
  virtual Json transcribe(const std::filesystem::path& audio_path, const std::string& language) = 0;
};

// ---------------------------------------------------------------------------------------------
// Module functions

// Lower-case file extension with its dot ("" when none): from the last dot of the final name,
// when that dot is neither its first nor its last character.
std::string asset_extension(std::string_view filename);
// The upload's own file name, without folders and surrounding blanks; "asset.bin" when empty.
std::string sanitize_original_name(std::string_view filename);
// An audio/video/image MIME family decides; otherwise the extension table, else "other".
AssetType infer_asset_type(std::string_view filename, const std::optional<std::string>& mime_type);
// A file-name-safe label: runs of other characters become "_", outer dots and underscores go.
std::string safe_label(std::string_view value);
// The media type of a file name by its extension, when the table knows it.
std::optional<std::string> guess_mime_type(std::string_view filename);

// ---------------------------------------------------------------------------------------------
// Uploads

// The hidden folder, beside the stored files, where uploads are received.
inline constexpr std::string_view STAGED_UPLOADS_DIR_NAME = ".uploads";

// Removes the staged uploads a killed server left behind. Only for a server that owns the data
// directory and has not started serving. Returns how many files went.
std::size_t remove_staged_uploads(const Settings& settings);

// A file being received into a hidden staging folder beside its destination, so a broken or
// refused upload leaves nothing behind: the file is removed when this object goes away, unless
// the asset service has moved it into place.
class StagedUpload {
 public:
  explicit StagedUpload(std::filesystem::path path);  // creates the file; throws on failure
  ~StagedUpload();
  StagedUpload(StagedUpload&& other) noexcept;
  StagedUpload& operator=(StagedUpload&& other) noexcept;
  StagedUpload(const StagedUpload&) = delete;
  StagedUpload& operator=(const StagedUpload&) = delete;

  // Appends bytes; false when the disk refuses them.
  bool write(const char* data, std::size_t size);
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  // Closes the file and renames it to `target` (copying across file systems). Afterwards this
  // object owns nothing.
  void move_to(const std::filesystem::path& target);

 private:
  void discard() noexcept;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool owned_ = false;
};

// What create_asset needs besides the bytes.
struct NewAsset {
  std::string original_filename;
  std::optional<std::string> mime_type;
  std::optional<AssetType> asset_type;
  std::optional<std::string> usage;
  std::string language = "zh";
};

struct NewTemporaryAsset {
  std::string original_filename;
  std::optional<std::string> mime_type;
  std::optional<AssetType> asset_type;
};

// Collaborators beyond settings and store; an empty one gets its default.
struct AssetServiceParts {
  std::shared_ptr<VoiceReferenceClipProcessor> audio_reference_processor;
  std::shared_ptr<VideoMetadataProbe> video_metadata_probe;
  std::shared_ptr<VoiceReferenceTranscriber> voice_reference_transcriber;  // empty: transcriptions end as failed
  // Whoever owns it joins it before the service goes away. Empty: the service owns a TaskGroup.
  std::shared_ptr<TaskRunner> background_task_runner;
};

// ---------------------------------------------------------------------------------------------

class AssetService {
 public:
  AssetService(std::shared_ptr<const Settings> settings, std::shared_ptr<Store> store, AssetServiceParts parts = {});
  // Waits for its own background tasks (none when the task runner was given).
  ~AssetService();
  AssetService(const AssetService&) = delete;
  AssetService& operator=(const AssetService&) = delete;

  // ---- stored assets
  AssetRecord create_asset(const NewAsset& request, std::string_view content);
  AssetRecord create_asset(const NewAsset& request, StagedUpload&& upload);
  std::vector<AssetRecord> list_assets(std::optional<AssetType> asset_type = std::nullopt) const;
  std::optional<AssetRecord> get_asset(const std::string& asset_id) const;
  // The number of library items deleted with the asset; none when there is no such asset.
  std::optional<std::int64_t> delete_asset(const std::string& asset_id);

  // ---- temporary assets
  TemporaryAssetRecord create_temporary_asset(const NewTemporaryAsset& request, std::string_view content);
  TemporaryAssetRecord create_temporary_asset(const NewTemporaryAsset& request, StagedUpload&& upload);
  // The resolved path of the temporary asset's file, or none.
  std::optional<std::filesystem::path> get_temporary_asset_path(const std::string& temp_asset_id) const;

  // ---- uploads streamed from a request: a new staging file for each destination
  StagedUpload stage_upload() const;
  StagedUpload stage_temporary_upload() const;

  // ---- built-in background music: registers the tracks that have no row yet
  std::vector<AssetRecord> sync_builtin_background_music_assets();

  // ---- collaborators a settings change replaces
  std::shared_ptr<const Settings> settings() const { return settings_.get(); }
  void set_settings(std::shared_ptr<const Settings> settings) { settings_.set(std::move(settings)); }
  std::shared_ptr<VoiceReferenceTranscriber> voice_reference_transcriber() const { return transcriber_.get(); }
  void set_voice_reference_transcriber(std::shared_ptr<VoiceReferenceTranscriber> transcriber) {
    transcriber_.set(std::move(transcriber));
  }

  // The temporary-assets root as configured (not resolved).
  std::filesystem::path temporary_assets_dir() const;
  std::filesystem::path builtin_background_music_dir() const;

 private:
  // Runs the steps of a creation once the bytes are in `target` (written by `place`, which
  // gives the byte count).
  using PlaceFile = std::function<std::uint64_t(const std::filesystem::path& target)>;
  AssetRecord create_asset_with(const NewAsset& request, const PlaceFile& place);
  TemporaryAssetRecord create_temporary_asset_with(const NewTemporaryAsset& request, const PlaceFile& place);

  Json prepare_metadata(AssetType asset_type, const std::filesystem::path& target_path, const std::string& asset_id,
                        bool should_transcribe_voice_reference, const std::string& language);
  void delete_asset_files(const AssetRecord& asset) const;
  void delete_asset_file(const std::filesystem::path& path) const;
  AssetRecord register_builtin_background_music_asset(const std::filesystem::path& path);

  // Background transcription of a voice reference.
  void schedule_voice_reference_transcription(const std::string& asset_id, const std::filesystem::path& target_path,
                                              const std::string& language);
  void run_voice_reference_transcription(const std::string& asset_id, const std::filesystem::path& target_path,
                                         const std::string& language);
  void transcribe_voice_reference_metadata(Json& metadata, const std::filesystem::path& target_path,
                                           const std::string& language);
  void mark_voice_reference_transcription_failed(const std::string& asset_id, const std::string& error);

  Slot<const Settings> settings_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<VoiceReferenceClipProcessor> audio_reference_processor_;
  std::shared_ptr<VideoMetadataProbe> video_metadata_probe_;
  Slot<VoiceReferenceTranscriber> transcriber_;
  std::shared_ptr<TaskRunner> background_task_runner_;
  std::shared_ptr<TaskGroup> own_tasks_;  // set when no runner was given
};

// A new asset identifier: "<UTC stamp>-<12 hex>".
std::string new_asset_id();

}  // namespace tavirel_api

/*
 * Turns the sound track of a video asset into a 16 kHz mono 16-bit WAV with FFmpeg and stores it
 * as a new audio asset or temporary asset. Both public entry points read the settings once, then
 * pass the source's type, path and name to run_extraction. That step checks the type, FFmpeg and
 * the source file in that order, runs FFmpeg in the output folder and reads the produced bytes.
 * The caller then hands those bytes to the asset service, which makes the stored record.
 */
#include "tavirel_api/speech/audio_extraction.hpp"

#include <system_error>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// The name without its last suffix, as the label is made from it.
std::string name_stem(const std::string& name) {
  // Only the last path component is used. A dot at the start or the end keeps the whole name:
  // "a.b.mp4" gives "a.b", ".mp4" stays ".mp4", and "clip." stays "clip.".
  const std::string file = fs::path(name).filename().string();
  const std::size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == file.size()) return file;
  return file.substr(0, dot);
}

// A relative argument that FFmpeg would take for an option is given as "./name".
std::string not_an_option(std::string argument) {
  // "-clip.mp4" becomes "./-clip.mp4", so FFmpeg opens it as a file instead of parsing an option.
  // Names that do not start with a dash pass unchanged.
  return text::starts_with(argument, "-") ? "./" + argument : argument;
}

}  // namespace

AudioExtractionService::AudioExtractionService(std::shared_ptr<const Settings> settings,
                                               std::shared_ptr<AssetService> asset_service, RunCommand run_command)
    : settings_(std::move(settings)),
      asset_service_(std::move(asset_service)),
      run_command_(run_command ? std::move(run_command) : checked_run_command(AUDIO_EXTRACTION_TIMEOUT)) {
  // A null settings pointer is refused here, at construction.
  if (!settings_.load()) throw std::invalid_argument("audio extraction needs settings");
}

fs::path AudioExtractionService::resolve_ffmpeg(const Settings& settings) const {
  if (!settings.ffmpeg_exe) throw AudioExtractionConfigurationError("FFmpeg executable is not configured");
  std::error_code ec;
  // The error_code overload means a path that cannot be checked counts as missing instead of
  // throwing.
  if (!fs::exists(*settings.ffmpeg_exe, ec))
    throw AudioExtractionConfigurationError("FFmpeg executable does not exist: " + settings.ffmpeg_exe->string());
  return *settings.ffmpeg_exe;
}

std::vector<std::string> AudioExtractionService::build_command(const fs::path& ffmpeg_exe, const fs::path& source_path,
                                                               const std::string& output_filename) {
  // -y lets FFmpeg overwrite, -vn drops the video, and pcm_s16le, 16000 and 1 give 16-bit PCM at
  // 16 kHz on one channel. The output is the last argument and a bare name, so it resolves against
  // the run's working folder.
  return {ffmpeg_exe.string(), "-y", "-v", "error", "-i", not_an_option(source_path.string()),
          "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", not_an_option(output_filename)};
}

AudioExtractionService::Extracted AudioExtractionService::run_extraction(const Settings& settings, AssetType source_type,
                                                                         const std::string& source_path,
                                                                         const std::string& original_name,
                                                                         const fs::path& output_dir) {
  // A non-video source is refused before FFmpeg is looked up, so it reports the unsupported type
  // even when FFmpeg is also missing.
  if (source_type != AssetType::video)
    throw UnsupportedAudioExtractionAssetError("Audio extraction requires a video asset");
  const fs::path ffmpeg = resolve_ffmpeg(settings);
  std::error_code ec;
  if (!fs::exists(source_path, ec))
    throw AudioExtractionError("Source video asset file does not exist: " + source_path);
  fs::create_directories(output_dir);

  // "clip.mp4" gives safe_label("clip") followed by "_extracted_audio", and the stored name is
  // that stem plus ".wav".
  const std::string stem = safe_label(name_stem(original_name)) + "_extracted_audio";
  const std::string output_filename = stem + ".wav";
  const fs::path output_path = output_dir / output_filename;
  // FFmpeg writes a file of this call's own; only then does it take the working file's name, so
  // two extractions with one label never read each other's audio.
  const std::string working_name = "." + stem + "." + random_hex(12) + ".wav";
  const fs::path working_path = output_dir / working_name;
  const RemoveOnExit discard(working_path);

  // The run uses output_dir as its working folder, so the bare working name lands beside
  // output_path. A failed run raises AudioExtractionError with this message.
  run_command_or_throw<AudioExtractionError>(run_command_, build_command(ffmpeg, source_path, working_name),
                                             output_dir, "FFmpeg audio extraction failed");
  // A run that reports success but wrote no file is still an error. The message names the final
  // path, not the hidden working name.
  if (!fs::exists(working_path, ec))
    throw AudioExtractionError("FFmpeg completed but extracted audio was not created: " + output_path.string());
  // The bytes are read from this call's own working file before the rename, so the returned
  // content never comes from another extraction's output.
  Extracted extracted{ffmpeg.string(), output_filename, read_file(working_path)};
  fs::rename(working_path, output_path, ec);  // the working file stays, as the latest extraction left it
  return extracted;
}

AudioExtractionResponse AudioExtractionService::extract(const AudioExtractionRequest& request) {
  const auto settings = this->settings();
  const std::optional<AssetRecord> source = asset_service_->get_asset(request.source_asset_id);
  if (!source) throw FileNotFoundError("Source asset not found");
  // Permanent extractions go under outputs/audio_extraction. Temporary ones go under
  // jobs/temp-assets/audio-extraction.
  Extracted extracted = run_extraction(*settings, source->asset_type, source->path, source->original_name,
                                       settings->outputs_dir / "audio_extraction");
  NewAsset audio;
  audio.original_filename = extracted.output_filename;
  audio.mime_type = "audio/wav";
  audio.asset_type = AssetType::audio;
  AudioExtractionResponse response;
  response.source_asset = *source;
  // The asset service stores the bytes read earlier, under the label-based file name and typed as
  // audio/wav audio.
  response.audio_asset = asset_service_->create_asset(audio, extracted.content);
  response.ffmpeg_exe = extracted.ffmpeg_exe;
  return response;
}

TemporaryAudioExtractionResponse AudioExtractionService::extract_temporary(const TemporaryAssetRecord& source_asset) {
  const auto settings = this->settings();
  Extracted extracted = run_extraction(*settings, source_asset.asset_type, source_asset.path, source_asset.original_name,
                                       settings->jobs_dir / "temp-assets" / "audio-extraction");
  NewTemporaryAsset audio;
  audio.original_filename = extracted.output_filename;
  audio.mime_type = "audio/wav";
  audio.asset_type = AssetType::audio;
  TemporaryAudioExtractionResponse response;
  response.source_temp_asset = source_asset;
  // The response carries the caller's source record unchanged, next to the new temporary audio
  // asset.
  response.audio_temp_asset = asset_service_->create_temporary_asset(audio, extracted.content);
  response.ffmpeg_exe = extracted.ffmpeg_exe;
  return response;
}

}  // namespace tavirel_api

#pragma once
// What the two script extractions need of the downloader, the audio extraction and the
// transcription: one small interface each, with the temporary-asset operation optional (asked
// for before use), and the adapters over the real services.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavirel_api/copy_extract/media_download.hpp"
#include "tavirel_api/models/asr.hpp"
#include "tavirel_api/models/copy_extract.hpp"

namespace tavirel_api {

class AudioExtractionService;
class AsrTranscriptionService;

class ScriptMediaDownloader {
 public:
  virtual ~ScriptMediaDownloader() = default;
  // Throws MediaDownloadError (UnsupportedMediaError among them).
  virtual MediaDownloadResponse download(const MediaDownloadRequest& request) = 0;
  virtual bool offers_temporary() const { return false; }
  virtual TemporaryMediaDownloadResponse download_temporary(const MediaDownloadRequest& request) {
    throw std::logic_error("temporary downloads are not offered");
  }
};

class ScriptAudioExtractor {
 public:
  virtual ~ScriptAudioExtractor() = default;
  // Throws FileNotFoundError, AudioExtractionError, AudioExtractionConfigurationError.
  virtual AudioExtractionResponse extract(const AudioExtractionRequest& request) = 0;
  virtual bool offers_temporary() const { return false; }
  virtual TemporaryAudioExtractionResponse extract_temporary(const TemporaryAssetRecord& source) {
    throw std::logic_error("temporary extraction is not offered");
  }
};

// The recognition values of a temporary transcription, as a request names them.
struct TemporaryTranscription {
  std::string engine;
  std::string language;
  std::optional<std::string> transcript_hint;
  bool word_timestamps = true;
  std::optional<std::int64_t> beam_size;
};

class ScriptTranscriber {
 public:
  virtual ~ScriptTranscriber() = default;
  // Throws FileNotFoundError and the AsrTranscriptionError family.
  virtual AsrTranscriptionResponse transcribe(const AsrTranscriptionRequest& request) = 0;
  virtual bool offers_temporary() const { return false; }
  virtual AsrTranscriptionResponse transcribe_temporary_audio(const TemporaryAssetRecord& source,
                                                              const TemporaryTranscription& values) {
    throw std::logic_error("temporary transcription is not offered");
  }
};

// Adapters over the running services; each offers the temporary operation too. Null in, null out.
std::shared_ptr<ScriptMediaDownloader> script_media_downloader(std::shared_ptr<MediaDownloader> downloader);
std::shared_ptr<ScriptAudioExtractor> script_audio_extractor(std::shared_ptr<AudioExtractionService> extractor);
std::shared_ptr<ScriptTranscriber> script_transcriber(std::shared_ptr<AsrTranscriptionService> transcriber);

}  // namespace tavirel_api

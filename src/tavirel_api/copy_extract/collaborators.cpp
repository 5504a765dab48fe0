/*
 * Wraps the running download, audio-extraction and transcription services behind the small script
 * interfaces. Each adapter holds one shared pointer and forwards every call to it unchanged. Each
 * adapter also reports offers_temporary() as true, so callers that ask first go on to the
 * temporary-asset operations and never reach the base classes' throwing defaults. The three
 * factory functions turn a null service into a null collaborator rather than an adapter around
 * nothing.
 */
#include "tavirel_api/copy_extract/collaborators.hpp"

#include "tavirel_api/speech/asr.hpp"
#include "tavirel_api/speech/audio_extraction.hpp"

namespace tavirel_api {

namespace {

class DownloaderAdapter final : public ScriptMediaDownloader {
 public:
  explicit DownloaderAdapter(std::shared_ptr<MediaDownloader> downloader) : downloader_(std::move(downloader)) {}
  MediaDownloadResponse download(const MediaDownloadRequest& request) override {
    return downloader_->download(request);
  }
  // Overriding the base's false is what sends callers to download_temporary, so that method must
  // stay overridden alongside it.
  bool offers_temporary() const override { return true; }
  TemporaryMediaDownloadResponse download_temporary(const MediaDownloadRequest& request) override {
    return downloader_->download_temporary(request);
  }

 private:
  std::shared_ptr<MediaDownloader> downloader_;
};

class AudioExtractorAdapter final : public ScriptAudioExtractor {
 public:
  explicit AudioExtractorAdapter(std::shared_ptr<AudioExtractionService> extractor)
      : extractor_(std::move(extractor)) {}
  AudioExtractionResponse extract(const AudioExtractionRequest& request) override {
    return extractor_->extract(request);
  }
  bool offers_temporary() const override { return true; }
  TemporaryAudioExtractionResponse extract_temporary(const TemporaryAssetRecord& source) override {
    return extractor_->extract_temporary(source);
  }

 private:
  std::shared_ptr<AudioExtractionService> extractor_;
};

class TranscriberAdapter final : public ScriptTranscriber {
 public:
  explicit TranscriberAdapter(std::shared_ptr<AsrTranscriptionService> transcriber)
      : transcriber_(std::move(transcriber)) {}
  AsrTranscriptionResponse transcribe(const AsrTranscriptionRequest& request) override {
    return transcriber_->transcribe(request);
  }
  bool offers_temporary() const override { return true; }
  AsrTranscriptionResponse transcribe_temporary_audio(const TemporaryAssetRecord& source,
                                                      const TemporaryTranscription& values) override {
    // The struct's fields are spread into positional arguments; engine and language are both
    // strings, so swapping them here would still compile and silently change the recognition.
    return transcriber_->transcribe_temporary_audio(source, values.engine, values.language, values.transcript_hint,
                                                    values.word_timestamps, values.beam_size);
  }

 private:
  std::shared_ptr<AsrTranscriptionService> transcriber_;
};

}  // namespace

std::shared_ptr<ScriptMediaDownloader> script_media_downloader(std::shared_ptr<MediaDownloader> downloader) {
  // Checked here because the adapters call through their pointer without testing it.
  if (!downloader) return nullptr;
  return std::make_shared<DownloaderAdapter>(std::move(downloader));
}

std::shared_ptr<ScriptAudioExtractor> script_audio_extractor(std::shared_ptr<AudioExtractionService> extractor) {
  if (!extractor) return nullptr;
  return std::make_shared<AudioExtractorAdapter>(std::move(extractor));
}

std::shared_ptr<ScriptTranscriber> script_transcriber(std::shared_ptr<AsrTranscriptionService> transcriber) {
  if (!transcriber) return nullptr;
  return std::make_shared<TranscriberAdapter>(std::move(transcriber));
}

}  // namespace tavirel_api

#pragma once
// Background transcription of voice references: the transcriber over a speech-recognition
// adapter. The task itself belongs to AssetService, which runs it on its background task runner.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tavirel_api/assets/asset_service.hpp"

namespace tavirel_api {

// Passes the audio and language to an adapter's transcribe_asset, whose other parameters keep
// their defaults (word time stamps on, no beam size), and returns its report unchanged.
class VoiceReferenceAsrTranscriber : public VoiceReferenceTranscriber {
 public:
  using TranscribeAsset = std::function<Json(const std::filesystem::path& audio_path, const std::string& language)>;

  explicit VoiceReferenceAsrTranscriber(TranscribeAsset transcribe_asset)
      : transcribe_asset_(std::move(transcribe_asset)) {}
  // Any adapter offering transcribe_asset(audio_path, language, ...defaults).
  template <class Adapter>
  explicit VoiceReferenceAsrTranscriber(std::shared_ptr<Adapter> asr_adapter)
      : transcribe_asset_([asr_adapter](const std::filesystem::path& audio_path, const std::string& language) {
          return Json(asr_adapter->transcribe_asset(audio_path, language));
        }) {}

  Json transcribe(const std::filesystem::path& audio_path, const std::string& language) override {
    return transcribe_asset_(audio_path, language);
  }

 private:
  TranscribeAsset transcribe_asset_;
};

}  // namespace tavirel_api

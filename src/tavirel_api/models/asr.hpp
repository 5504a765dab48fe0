/*
 * Declares the audio-extraction and transcription records and the one-value transcription status;
 * each record's schema() is defined in asr.cpp. Extraction has two response forms with the same
 * fields, one holding stored AssetRecords and one holding TemporaryAssetRecords. The struct
 * defaults set extraction responses to audio_ready with ASR pending, and transcription responses
 * to transcribed with ASR succeeded.
 */
#pragma once
// Audio extraction (video -> speech-ready WAV) and transcription records.
#include <optional>
#include <string>
#include <vector>

#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/assets.hpp"
#include "tavirel_api/models/enums.hpp"

namespace tavirel_api {

enum class AsrTranscriptionStatus { transcribed };
TAVIREL_LITERAL_TEXTS(AsrTranscriptionStatus, "transcribed")

struct AudioExtractionRequest {
  std::string source_asset_id;
  static const rec::Schema<AudioExtractionRequest>& schema();
};

struct AudioExtractionResponse {
  AudioExtractionStatus status = AudioExtractionStatus::audio_ready;
  AsrStatus asr_status = AsrStatus::pending;
  AssetRecord source_asset;
  AssetRecord audio_asset;
  std::string ffmpeg_exe;
  static const rec::Schema<AudioExtractionResponse>& schema();
};

struct TemporaryAudioExtractionResponse {
  AudioExtractionStatus status = AudioExtractionStatus::audio_ready;
  AsrStatus asr_status = AsrStatus::pending;
  TemporaryAssetRecord source_temp_asset;
  TemporaryAssetRecord audio_temp_asset;
  std::string ffmpeg_exe;
  static const rec::Schema<TemporaryAudioExtractionResponse>& schema();
};

struct AsrTranscriptionRequest {
  std::string source_audio_asset_id;
  // Defaults kept in a request built in code: the "stub" engine and "zh" language.
  std::string engine = "stub";
  std::string language = "zh";
  std::optional<std::string> transcript_hint;
  // Word-level timestamps are asked for by default.
  bool word_timestamps = true;
  // When set, the schema bounds it to 1..10; unset leaves the choice to the engine.
  std::optional<std::int64_t> beam_size;
  static const rec::Schema<AsrTranscriptionRequest>& schema();
};

// One timed piece of a transcript; the two times are taken as given, in any order.
struct AsrSegment {
  double start_seconds = 0.0;
  double end_seconds = 0.0;
  std::string text;
  static const rec::Schema<AsrSegment>& schema();
};

struct AsrTranscriptionResponse {
  AsrTranscriptionStatus status = AsrTranscriptionStatus::transcribed;
  AsrStatus asr_status = AsrStatus::succeeded;
  std::string engine;
  std::string language;
  AssetRecord source_audio_asset;
  std::string transcript_text;
  // May be left empty; the schema does not require it.
  std::vector<AsrSegment> segments;
  std::vector<std::string> warnings;
  static const rec::Schema<AsrTranscriptionResponse>& schema();
};

}  // namespace tavirel_api

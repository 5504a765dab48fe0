/*
 * Declares the schemas for audio-extraction and transcription requests and responses; each is
 * built once in a function-local static and returned by reference. The request schemas carry the
 * checks: ids must be present, non-empty and pass a blank-rejecting trim rule, the optional
 * transcript hint goes through a trim-or-null rule, and beam_size is bounded to 1..10. The
 * response schemas only list their fields, nesting AssetRecord or TemporaryAssetRecord and marking
 * nearly every field required.
 */
#include "tavirel_api/models/asr.hpp"

namespace tavirel_api {

const rec::Schema<AudioExtractionRequest>& AudioExtractionRequest::schema() {
  static const auto s = rec::Schema<AudioExtractionRequest>("AudioExtractionRequest", [](auto& s) {
    // The id gets both min_len(1), which catches the empty string, and the trim rule that carries
    // the "must not be blank" message.
    s.field("source_asset_id", &AudioExtractionRequest::source_asset_id).required().min_len(1).rule(
        rec::trim_require("source_asset_id must not be blank"));
  });
  return s;
}

const rec::Schema<AudioExtractionResponse>& AudioExtractionResponse::schema() {
  static const auto s = rec::Schema<AudioExtractionResponse>("AudioExtractionResponse", [](auto& s) {
    s.field("status", &AudioExtractionResponse::status).required();
    s.field("asr_status", &AudioExtractionResponse::asr_status).required();
    s.field("source_asset", &AudioExtractionResponse::source_asset).required();
    s.field("audio_asset", &AudioExtractionResponse::audio_asset).required();
    // The ffmpeg executable used is reported back with each extraction response and is required.
    s.field("ffmpeg_exe", &AudioExtractionResponse::ffmpeg_exe).required();
  });
  return s;
}

// Same fields as AudioExtractionResponse, except the assets are TemporaryAssetRecord values under
// the source_temp_asset and audio_temp_asset keys.
const rec::Schema<TemporaryAudioExtractionResponse>& TemporaryAudioExtractionResponse::schema() {
  static const auto s =
      rec::Schema<TemporaryAudioExtractionResponse>("TemporaryAudioExtractionResponse", [](auto& s) {
        s.field("status", &TemporaryAudioExtractionResponse::status).required();
        s.field("asr_status", &TemporaryAudioExtractionResponse::asr_status).required();
        s.field("source_temp_asset", &TemporaryAudioExtractionResponse::source_temp_asset).required();
        s.field("audio_temp_asset", &TemporaryAudioExtractionResponse::audio_temp_asset).required();
        s.field("ffmpeg_exe", &TemporaryAudioExtractionResponse::ffmpeg_exe).required();
      });
  return s;
}

const rec::Schema<AsrTranscriptionRequest>& AsrTranscriptionRequest::schema() {
  static const auto s = rec::Schema<AsrTranscriptionRequest>("AsrTranscriptionRequest", [](auto& s) {
    // One rule object is shared by three fields, so each of them fails with the same generic
    // message rather than one naming the field.
    const auto not_blank = rec::trim_require("value must not be blank");
    s.field("source_audio_asset_id", &AsrTranscriptionRequest::source_audio_asset_id)
        .required()
        .min_len(1)
        .rule(not_blank);
    // engine and language carry no required(), unlike the audio asset id; when given, they still
    // must not be blank.
    s.field("engine", &AsrTranscriptionRequest::engine).rule(not_blank);
    s.field("language", &AsrTranscriptionRequest::language).rule(not_blank);
    // The hint is optional and trimmed rather than rejected when blank.
    s.field("transcript_hint", &AsrTranscriptionRequest::transcript_hint).rule(rec::trim_or_null());
    s.field("word_timestamps", &AsrTranscriptionRequest::word_timestamps);
    // Bounds hold only when a beam size is given: 1 and 10 pass, 0 or 11 fail.
    s.field("beam_size", &AsrTranscriptionRequest::beam_size).ge(1).le(10);
  });
  return s;
}

const rec::Schema<AsrSegment>& AsrSegment::schema() {
  static const auto s = rec::Schema<AsrSegment>("AsrSegment", [](auto& s) {
    s.field("start_seconds", &AsrSegment::start_seconds).required();
    s.field("end_seconds", &AsrSegment::end_seconds).required();
    s.field("text", &AsrSegment::text).required();
  });
  return s;
}

const rec::Schema<AsrTranscriptionResponse>& AsrTranscriptionResponse::schema() {
  static const auto s = rec::Schema<AsrTranscriptionResponse>("AsrTranscriptionResponse", [](auto& s) {
    s.field("status", &AsrTranscriptionResponse::status).required();
    s.field("asr_status", &AsrTranscriptionResponse::asr_status).required();
    s.field("engine", &AsrTranscriptionResponse::engine).required();
    s.field("language", &AsrTranscriptionResponse::language).required();
    s.field("source_audio_asset", &AsrTranscriptionResponse::source_audio_asset).required();
    s.field("transcript_text", &AsrTranscriptionResponse::transcript_text).required();
    // segments and warnings are the only fields in this response without required().
    s.field("segments", &AsrTranscriptionResponse::segments);
    s.field("warnings", &AsrTranscriptionResponse::warnings);
  });
  return s;
}

}  // namespace tavirel_api

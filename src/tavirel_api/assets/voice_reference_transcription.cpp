/*
 * Runs the transcription of an uploaded voice reference in the background and records its outcome
 * in the asset's stored metadata. schedule_voice_reference_transcription hands
 * run_voice_reference_transcription to the background task runner. That run reads the asset, lets
 * transcribe_voice_reference_metadata fill a copy of its metadata, and stores the copy. A missing
 * transcriber, a throwing transcriber and an empty transcript are written as asr_status "failed"
 * by transcribe_voice_reference_metadata itself. Anything it throws is caught by the run and
 * passed to mark_voice_reference_transcription_failed, which writes "failed" only while no outcome
 * is stored yet.
 */
#include "tavirel_api/assets/voice_reference_transcription.hpp"

#include "tavirel_api/assets/clip_processor.hpp"
#include "tavirel_api/assets/video_probe.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// Python truthiness of a report value: null, false, 0, "" and empty containers are "missing".
bool present(const Json* value) {
  // Examples: 0, 0.0, "", [] and {} give false, while -1, "x" and [0] give true. A missing member,
  // passed as a null pointer, counts like JSON null.
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  return !value->empty();
}

// Returns null when the key is absent, so the result can go straight to present.
const Json* member(const Json& report, const char* key) {
  const auto it = report.find(key);
  return it == report.end() ? nullptr : &*it;
}

// A report value as text.
std::string as_text(const Json& value) {
  // A string comes back without quotes and a boolean as "True" or "False". Anything else comes
  // back as its compact JSON text, so a numeric engine value 3 becomes "3".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return dump_compact(value);
}

// Stamps all three failure keys together. Keys written by an earlier success, such as
// transcript_text, are left as they are.
void set_failed(Json& metadata, const std::string& error) {
  metadata["asr_status"] = "failed";
  metadata["asr_error"] = error;
  metadata["asr_completed_at"] = utc_now_iso();
}

}  // namespace

// The arguments are captured by value because the caller's strings may be gone by the time the
// task runs.
void AssetService::schedule_voice_reference_transcription(const std::string& asset_id, const fs::path& target_path,
                                                           const std::string& language) {
  // The runner's owner joins it before this service goes away.
  background_task_runner_->submit(
      [this, asset_id, target_path, language] { run_voice_reference_transcription(asset_id, target_path, language); });
}

void AssetService::run_voice_reference_transcription(const std::string& asset_id, const fs::path& target_path,
                                                     const std::string& language) {
  // Whatever goes wrong, the asset ends "failed" rather than "transcribing" for ever.
  try {
    if (background_task_runner_->cancelled()) {
      // The server is stopping: no recogniser is started now, and nothing is left "transcribing".
      mark_voice_reference_transcription_failed(asset_id, "Voice reference transcription was interrupted: the server stopped");
      return;
    }
    // The asset is read again here rather than at scheduling time, so metadata written since the
    // upload is kept when the copy is stored back.
    const auto asset = store_->get_asset(asset_id);
    if (!asset) return;  // deleted after the upload
    Json metadata = asset->metadata;
    // A report that is not an object makes this throw, which lands in the std::exception handler
    // below.
    transcribe_voice_reference_metadata(metadata, target_path, language);
    store_->update_asset_metadata(asset_id, metadata);
  } catch (const std::exception& e) {
    log_error("Voice reference transcription of asset " + asset_id + " failed: " + e.what());
    mark_voice_reference_transcription_failed(asset_id, e.what());
  } catch (...) {
    log_error("Voice reference transcription of asset " + asset_id + " failed");
    mark_voice_reference_transcription_failed(asset_id, "Voice reference transcription failed");
  }
}

void AssetService::mark_voice_reference_transcription_failed(const std::string& asset_id, const std::string& error) {
  // This runs from inside catch handlers, so each of its own errors is swallowed and logged rather
  // than escaping the background task.
  try {
    const auto asset = store_->get_asset(asset_id);
    if (!asset) return;
    // Metadata that is not an object is replaced by an empty object that then holds only the
    // failure keys.
    Json metadata = asset->metadata.is_object() ? asset->metadata : Json::object();
    const auto status = metadata.find("asr_status");
    if (status != metadata.end() && *status != "transcribing") return;  // an outcome is stored already
    set_failed(metadata, error);
    store_->update_asset_metadata(asset_id, metadata);
  } catch (const std::exception& e) {
    log_error("Voice reference transcription of asset " + asset_id + " could not be marked failed: " + e.what());
  } catch (...) {
    log_error("Voice reference transcription of asset " + asset_id + " could not be marked failed");
  }
}

void AssetService::transcribe_voice_reference_metadata(Json& metadata, const fs::path& target_path,
                                                       const std::string& language) {
  // For example, " EN " becomes "en", and an empty or blank language becomes "zh".
  const std::string normalized_language = normalize_language(language);
  // A reference audio path stored in the metadata takes precedence over the uploaded file's own
  // path.
  const fs::path audio_path = reference_audio_path_from_metadata(metadata).value_or(target_path.string());
  // Read now, so a settings change since the upload takes effect.
  const auto transcriber = transcriber_.get();
  if (!transcriber) {
    set_failed(metadata, "Voice reference ASR transcriber is not configured");
    return;
  }
  Json report;
  try {
    // Transcriber errors are recorded as failed metadata and the method returns normally, so the
    // run still stores them.
    report = transcriber->transcribe(audio_path, normalized_language);
  } catch (const std::exception& e) {
    set_failed(metadata, e.what());
    return;
  } catch (...) {
    set_failed(metadata, "Voice reference ASR transcriber failed");
    return;
  }
  if (!report.is_object()) throw std::runtime_error("ASR transcriber returned a report that is not an object");

  const Json* transcript_value = member(report, "transcript_text");
  // Whitespace-only text trims to empty and counts as no transcript. A transcript of "  hello " is
  // stored as "hello".
  const std::string transcript = text::trim(present(transcript_value) ? as_text(*transcript_value) : std::string());
  if (transcript.empty()) {
    set_failed(metadata, "ASR transcriber returned an empty transcript");
    return;
  }
  const Json* engine = member(report, "engine");
  const Json* report_language = member(report, "language");
  const Json* segments = member(report, "segments");
  const Json* warnings = member(report, "warnings");
  // The engine and language fall back to "unknown" and to the requested language when the report
  // lacks them or they are falsy.
  metadata["asr_status"] = "succeeded";
  metadata["asr_engine"] = present(engine) ? as_text(*engine) : std::string("unknown");
  metadata["asr_language"] = present(report_language) ? as_text(*report_language) : normalized_language;
  metadata["transcript_text"] = transcript;
  // The same transcript is also stored as prompt_text.
  metadata["prompt_text"] = transcript;
  // Missing or empty segments and warnings are stored as empty arrays. Other values are kept
  // unchanged, whatever their type.
  metadata["asr_segments"] = present(segments) ? *segments : Json::array();
  metadata["asr_warnings"] = present(warnings) ? *warnings : Json::array();
  metadata["asr_completed_at"] = utc_now_iso();
}

}  // namespace tavirel_api

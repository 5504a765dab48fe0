/*
 * Describes the request and report files a voice adapter exchanges with its runner program, reads
 * a report's first output, and holds the synthesis parameter defaults. Each schema binds a JSON
 * key to a struct member; the request keys come from voice_request_keys, so the adapter and the
 * runners name them alike. first_voice_output takes only the duration from a report. voice_param
 * returns the request's own value, or falls back to the runner's default, found by scanning the
 * three tables in order.
 */
#include "tavirel_api/jobs/stages/voice_runner_files.hpp"

#include <cmath>
#include <stdexcept>

namespace tavirel_api {

namespace k = voice_request_keys;

// The schema is a function-local static, built on the first call and shared by every later one.
const rec::Schema<VoiceRunnerRequest>& VoiceRunnerRequest::schema() {
  using R = VoiceRunnerRequest;
  static const auto s = rec::Schema<R>("VoiceRunnerRequest", [](auto& s) {
    s.field(k::JOB_ID, &R::job_id);
    s.field(k::MODEL_KEY, &R::model_key);
    s.field(k::MODEL_ID, &R::model_id);
    s.field(k::MODEL_DIR, &R::model_dir);
    s.field(k::REPO_DIR, &R::repo_dir);
    // Only this member is marked to be left out of the JSON when it has no value; the optional
    // ffmpeg_exe and ffprobe_exe carry no such mark.
    s.field(k::HF_CACHE_DIR, &R::hf_cache_dir).omit_when_absent();
    s.field(k::TEXT, &R::text);
    s.field(k::REFERENCE_AUDIO_PATH, &R::reference_audio_path);
    s.field(k::PARAMS, &R::params);
    s.field(k::OUTPUT_WAV_PATH, &R::output_wav_path);
    s.field(k::OUTPUT_LIP16K_WAV_PATH, &R::output_lip16k_wav_path);
    s.field(k::REPORT_PATH, &R::report_path);
    s.field(k::FFMPEG_EXE, &R::ffmpeg_exe);
    s.field(k::FFPROBE_EXE, &R::ffprobe_exe);
  });
  return s;
}

// These keys are written literally, unlike the request's, which come from voice_request_keys.
const rec::Schema<VoiceRunnerOutput>& VoiceRunnerOutput::schema() {
  using R = VoiceRunnerOutput;
  static const auto s = rec::Schema<R>("VoiceRunnerOutput", [](auto& s) {
    s.field("name", &R::name);
    s.field("path", &R::path);
    s.field("lip16k_path", &R::lip16k_path);
    s.field("sample_rate", &R::sample_rate);
    s.field("samples", &R::samples);
    s.field("duration_seconds", &R::duration_seconds);
    s.field("params", &R::params);
  });
  return s;
}

// Returns none for any of five shapes: a report that isn't an object, no "outputs", "outputs" not
// an array, an empty array, or a first entry that isn't an object. find is tried only on an
// object.
std::optional<VoiceRunnerOutput> first_voice_output(const Json& report, const std::string& report_name) {
  const auto outputs = report.is_object() ? report.find(voice_report_keys::OUTPUTS) : report.end();
  if (!report.is_object() || outputs == report.end() || !outputs->is_array() || outputs->empty() ||
      !outputs->front().is_object())
    return std::nullopt;
  // Only the duration is copied; every other member keeps its default (name "generated_voice",
  // empty paths, zero sample rate and samples, empty params).
  const Json& first = outputs->front();
  VoiceRunnerOutput output;
  // Only the duration is read from another program's report; the rest is informative.
  const auto duration = first.find("duration_seconds");
  // A missing or null duration leaves it none. A value json_to_float can't convert, or one that
  // converts to NaN or infinity, throws with the report name and the raw JSON in the message.
  if (duration != first.end() && !duration->is_null()) {
    const std::optional<double> seconds = json_to_float(*duration);
    if (!seconds || !std::isfinite(*seconds))
      throw std::runtime_error("could not convert duration_seconds to a number in " + report_name + ": " +
                               dump_compact(*duration));
    output.duration_seconds = *seconds;
  }
  return output;
}

// Each row holds a key, the adapter's written value and the runner's read value. "model_name" is
// written as none and read as null.
const std::vector<VoiceParamDefault>& common_voice_param_defaults() {
  static const std::vector<VoiceParamDefault> table{
      {"mode", Json("zero_shot"), Json("zero_shot")},
      {"model_name", std::nullopt, Json()},
      {"speed", Json(1.0), Json(1.0)},
      {"fp16", Json(true), Json(true)},
  };
  return table;
}

const std::vector<VoiceParamDefault>& index_tts2_param_defaults() {
  // do_sample, num_beams and max_mel_tokens are written as recommended for the GPU's memory; a
  // request without them samples with three beams. A request without semantic segment synthesis
  // synthesises segment by segment.
  static const std::vector<VoiceParamDefault> table{
      {"do_sample", std::nullopt, Json(true)},
      {"top_p", Json(0.8), Json(0.8)},
      {"top_k", Json(30), Json(30)},
      {"temperature", Json(0.8), Json(0.8)},
      {"length_penalty", Json(0.0), Json(0.0)},
      {"num_beams", std::nullopt, Json(3)},
      {"repetition_penalty", Json(10.0), Json(10.0)},
      {"max_mel_tokens", std::nullopt, Json(1500)},
      {"max_text_tokens_per_segment", Json(120), Json(120)},
      {"interval_silence", Json(200), Json(200)},
      {"semantic_segment_synthesis", Json(false), Json(true)},
  };
  return table;
}

// Every row except cuda_kernel has written none, so these parameters reach a request only from the
// job.
const std::vector<VoiceParamDefault>& runner_only_param_defaults() {
  static const std::vector<VoiceParamDefault> table{
      {"emo_alpha", std::nullopt, Json(1.0)},     {"emo_vector", std::nullopt, Json()},
      {"use_emo_text", std::nullopt, Json(false)}, {"use_random", std::nullopt, Json(false)},
      {"verbose", std::nullopt, Json(false)},      {"deepspeed", std::nullopt, Json(false)},
      // IndexTTS1's adapter writes it; the others' runners take it off.
      {"cuda_kernel", Json(false), Json(false)},  {"text_frontend", std::nullopt, Json(true)},
  };
  return table;
}

// Tables are searched common first, then IndexTTS2, then runner-only, and the first matching key
// wins. An unknown key returns a reference to a static null. Example: "num_beams" is found in the
// IndexTTS2 table and yields 3.
const Json& voice_param_read_default(std::string_view key) {
  for (const auto* table : {&common_voice_param_defaults(), &index_tts2_param_defaults(), &runner_only_param_defaults()})
    for (const VoiceParamDefault& row : *table)
      if (row.key == key) return row.read;
  static const Json none;
  return none;
}

// A key present in the request wins even when its value is null: a null "speed" is returned as
// null, not as 1.0. Params that aren't an object fall back to the defaults for every key.
Json voice_param(const Json& params, std::string_view key) {
  if (params.is_object())
    if (const auto it = params.find(key); it != params.end()) return *it;
  return voice_param_read_default(key);
}

}  // namespace tavirel_api

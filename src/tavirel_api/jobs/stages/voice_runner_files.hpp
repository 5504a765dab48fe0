#pragma once
// The files that pass between a voice adapter and its runner program: the request the adapter
// writes, the report the runner writes back, and the synthesis parameters with the defaults
// each side takes. The runners read a request member by member as they need it (a missing one
// fails the run at that point), so each key is also named here as a constant.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"

namespace tavirel_api {

namespace voice_request_keys {
inline constexpr const char* JOB_ID = "job_id";
inline constexpr const char* MODEL_KEY = "model_key";
inline constexpr const char* MODEL_ID = "model_id";
inline constexpr const char* MODEL_DIR = "model_dir";
inline constexpr const char* REPO_DIR = "repo_dir";
inline constexpr const char* HF_CACHE_DIR = "hf_cache_dir";
inline constexpr const char* TEXT = "text";
inline constexpr const char* REFERENCE_AUDIO_PATH = "reference_audio_path";
inline constexpr const char* PARAMS = "params";
inline constexpr const char* OUTPUT_WAV_PATH = "output_wav_path";
inline constexpr const char* OUTPUT_LIP16K_WAV_PATH = "output_lip16k_wav_path";
inline constexpr const char* REPORT_PATH = "report_path";
inline constexpr const char* FFMPEG_EXE = "ffmpeg_exe";
inline constexpr const char* FFPROBE_EXE = "ffprobe_exe";
}  // namespace voice_request_keys

// "<engine>_request.json": one synthesis.
struct VoiceRunnerRequest {
  std::string job_id;
  std::string model_key;
  std::string model_id;
  std::string model_dir;
  std::string repo_dir;
  std::optional<std::string> hf_cache_dir;  // IndexTTS2 only
  std::string text;
  rec::AnyJson reference_audio_path;  // a path, or what the job document gave
  Json params = Json::object();
  std::string output_wav_path;
  std::string output_lip16k_wav_path;
  std::string report_path;
  std::optional<std::string> ffmpeg_exe;
  std::optional<std::string> ffprobe_exe;
  static const rec::Schema<VoiceRunnerRequest>& schema();
};

// The one entry of a voice report's "outputs": the voice and its 16 kHz lip-sync copy.
struct VoiceRunnerOutput {
  std::string name = "generated_voice";
  std::string path;
  std::string lip16k_path;
  std::int64_t sample_rate = 0;
  std::int64_t samples = 0;
  std::optional<double> duration_seconds;  // read as Python's float() reads it
  Json params = Json::object();
  static const rec::Schema<VoiceRunnerOutput>& schema();
};

namespace voice_report_keys {
inline constexpr const char* OUTPUTS = "outputs";
inline constexpr const char* CUES = "cues";
inline constexpr const char* TIMING_SOURCE = "timing_source";
}  // namespace voice_report_keys

// The first entry of a report's "outputs", when it is an object that reads as one; none when
// the report lists none. Throws std::runtime_error naming the report for a duration that is no
// number.
std::optional<VoiceRunnerOutput> first_voice_output(const Json& report, const std::string& report_name);

// ---- synthesis parameters

// A parameter the adapter writes into every request when the job gives none, and the runner
// takes when a request lacks it. `written` is none where the adapter's value comes from elsewhere
// (the recommendation for the GPU's memory); where the two differ, they do on purpose: a request
// without the parameter is an older or hand-made one.
struct VoiceParamDefault {
  std::string_view key;
  std::optional<Json> written;  // by the adapter
  Json read;                    // by the runner
};

// Every engine's, in the order the adapter writes them: mode, model name (`written` none: the
// engine's own key), speed and half precision.
const std::vector<VoiceParamDefault>& common_voice_param_defaults();
// IndexTTS2's inference parameters, in the order the adapter writes them.
const std::vector<VoiceParamDefault>& index_tts2_param_defaults();
// Parameters only a runner reads: a request has them only when the job gave them.
const std::vector<VoiceParamDefault>& runner_only_param_defaults();
// The runner's default for `key` from the three tables, null when none has it.
const Json& voice_param_read_default(std::string_view key);
// The request's parameter `key`, or the runner's default for it.
Json voice_param(const Json& params, std::string_view key);

}  // namespace tavirel_api

#pragma once
// Speech recognition: the transcription service with its stub, FunASR and Whisper engines. The
// two real engines run a recognition runner in the ASR model environment, one child process per
// transcription, exchanging a request and a report file under outputs/asr.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavirel_api/config/engine_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/models/asr.hpp"
#include "tavirel_api/models/model_manifest.hpp"

namespace tavirel_api {

class AssetService;
class VoiceReferenceTranscriber;

// Every error of a transcription; the route answers 415 and 424 for the first two kinds below
// and 502 for the rest.
class AsrTranscriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// No engine of that name, or the engine is not installed.
class AsrConfigurationError : public AsrTranscriptionError {
 public:
  using AsrTranscriptionError::AsrTranscriptionError;
};
class UnsupportedAsrAssetError : public AsrTranscriptionError {
 public:
  using AsrTranscriptionError::AsrTranscriptionError;
};
class WhisperAsrUnavailableError : public AsrConfigurationError {
 public:
  using AsrConfigurationError::AsrConfigurationError;
};
class WhisperAsrExecutionError : public AsrTranscriptionError {
 public:
  using AsrTranscriptionError::AsrTranscriptionError;
};
class FunAsrUnavailableError : public AsrConfigurationError {
 public:
  using AsrConfigurationError::AsrConfigurationError;
};
class FunAsrExecutionError : public AsrTranscriptionError {
 public:
  using AsrTranscriptionError::AsrTranscriptionError;
};

inline constexpr std::string_view WHISPER_ASR_MODEL_KEY = "whisper_asr";
inline constexpr std::string_view FUNASR_MODEL_KEY = "funasr_asr";
inline constexpr std::string_view WHISPER_COMPILED_RUNNER_MODULE = "quenmar";
inline constexpr std::string_view WHISPER_COMPILED_RUNNER_NAME = "quenmar.pyd";
inline constexpr std::string_view FUNASR_COMPILED_RUNNER_MODULE = "ludrane";
inline constexpr std::string_view FUNASR_COMPILED_RUNNER_NAME = "ludrane.pyd";
// The variable through which the compiled runner command learns the runner folder: a path is
// never written into program text.
inline constexpr std::string_view ASR_RUNNER_BIN_VARIABLE = "TAVIREL_ASR_RUNNER_BIN";

// A transcription engine. The result is an object with text keys; the service reads
// "transcript_text", "engine", "segments" and "warnings".
class AsrAdapter {
 public:
  virtual ~AsrAdapter() = default;
  virtual Json transcribe(const AssetRecord& asset, const AsrTranscriptionRequest& request) = 0;
};

// Runs no model: the hint, or a placeholder text, as one segment.
class StubAsrAdapter final : public AsrAdapter {
 public:
  Json transcribe(const AssetRecord& asset, const AsrTranscriptionRequest& request) override;
};

// What differs between the FunASR and the Whisper engine.
struct AsrEngineTraits {
  std::string_view words;        // "FunASR": begins the messages
  std::string_view model_key;
  std::string_view compiled_module;
  std::string_view compiled_name;
  std::string_view runner_module;
  std::string_view file_prefix;  // "funasr": "funasr_request_<id>.json", "funasr_report_<id>.json"
  bool whisper_request;
  EngineError raise_unavailable;
  EngineError raise_execution;
};

// The shared implementation of the FunASR and Whisper adapters.
class AsrEngineAdapter : public AsrAdapter {
 public:
  Json transcribe(const AssetRecord& asset, const AsrTranscriptionRequest& request) override;
  // Transcribes one audio file and returns the runner's report as it is.
  Json transcribe_asset(const std::filesystem::path& audio_path, const std::string& language,
                        bool word_timestamps = true, std::optional<std::int64_t> beam_size = std::nullopt) const;

  const AsrEngineTraits& traits() const { return traits_; }
  // The steps of a transcription, in the order it takes them.
  ModelStatus model_status() const;
  void ensure_available(const ModelStatus& status) const;
  void ensure_python() const;
  // (request path, report path), written under outputs/asr with a fresh identifier.
  std::pair<std::filesystem::path, std::filesystem::path> write_request(const std::filesystem::path& audio_path,
                                                                        const std::string& language,
                                                                        const ModelStatus& status,
                                                                        bool word_timestamps = true,
                                                                        std::optional<std::int64_t> beam_size = {}) const;
  std::vector<std::string> runner_command(const std::filesystem::path& request_path) const;
  EngineEnv runner_env() const;
  Json read_result(const std::filesystem::path& report_path) const;

 protected:
  AsrEngineAdapter(const AsrEngineTraits& traits, std::shared_ptr<const Settings> settings, ProcessRunner process_runner);

 private:
  const AsrEngineTraits& traits_;
  std::shared_ptr<const Settings> settings_;
  ProcessRunner process_runner_;  // empty: the real process runner
};

class FunAsrAdapter final : public AsrEngineAdapter {
 public:
  explicit FunAsrAdapter(std::shared_ptr<const Settings> settings, ProcessRunner process_runner = {});
};

class WhisperAsrAdapter final : public AsrEngineAdapter {
 public:
  explicit WhisperAsrAdapter(std::shared_ptr<const Settings> settings, ProcessRunner process_runner = {});
};

// Folders of an ASR environment, from its interpreter (two levels below the environment).
std::filesystem::path asr_site_packages_dir(const std::filesystem::path& python_exe);
std::vector<std::string> asr_runtime_path_parts(const std::filesystem::path& python_exe);
// Whether `runner_bin` holds the compiled runner module: "<module>.pyd", and elsewhere than on
// Windows also the module with this host's extension suffix ("<module>[.<tag>].so").
bool compiled_runner_present(const std::filesystem::path& runner_bin, std::string_view module_name);
// The program text that imports a compiled runner module from the folder named by
// ASR_RUNNER_BIN_VARIABLE and ends the process with its main()'s result.
std::string compiled_runner_command(std::string_view module_name);

// The service behind the transcription route and the script extractions.
class AsrTranscriptionService {
 public:
  using AdapterTable = std::map<std::string, std::shared_ptr<AsrAdapter>>;

  // With settings, "whisper" and "funasr" are added to the table unless it has them.
  explicit AsrTranscriptionService(std::shared_ptr<AssetService> asset_service,
                                   std::shared_ptr<const Settings> settings = {},
                                   std::shared_ptr<AsrAdapter> adapter = {}, AdapterTable adapters = {});

  // Throws FileNotFoundError for an unknown asset, and the errors of AsrTranscriptionError.
  AsrTranscriptionResponse transcribe(const AsrTranscriptionRequest& request);
  AsrTranscriptionResponse transcribe_temporary_audio(const TemporaryAssetRecord& source_asset,
                                                      const std::string& engine, const std::string& language,
                                                      const std::optional<std::string>& transcript_hint = std::nullopt,
                                                      bool word_timestamps = true,
                                                      std::optional<std::int64_t> beam_size = std::nullopt);

  const AdapterTable& adapters() const { return adapters_; }

 private:
  AsrTranscriptionResponse transcribe_asset(const AssetRecord& source_asset, const AsrTranscriptionRequest& request);
  std::shared_ptr<AsrAdapter> resolve_adapter(const AsrTranscriptionRequest& request) const;

  std::shared_ptr<AssetService> asset_service_;
  std::shared_ptr<AsrAdapter> adapter_;
  AdapterTable adapters_;
};

// The voice-reference transcriber of the asset service: FunASR when the "asr_engine" setting
// is "funasr", else Whisper.
std::shared_ptr<VoiceReferenceTranscriber> build_voice_reference_asr_transcriber(
    std::shared_ptr<const Settings> settings);

}  // namespace tavirel_api

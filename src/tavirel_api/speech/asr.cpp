/*
 * Runs speech-to-text for audio assets. AsrTranscriptionService looks up the asset, picks an
 * adapter by the request's engine name, and turns the adapter's JSON into a parsed
 * AsrTranscriptionResponse. The stub adapter answers from the transcript hint without running a
 * model. The FunASR and Whisper adapters share AsrEngineAdapter: it checks the model and the
 * interpreter, writes a JSON request file, starts the ASR Python environment on a compiled or
 * source runner module, and reads the report file the runner wrote. The engine-specific parts come
 * only from the traits each adapter is built with.
 */
#include "tavirel_api/speech/asr.hpp"

#include <exception>
#include <system_error>

#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/assets/voice_reference_transcription.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// Each engine's traits set its display words, its model key, its compiled and source runner
// modules, and its file prefix. They also set whether write_request sends the Whisper field set,
// and how unavailability and execution failures are raised.
const AsrEngineTraits FUNASR{"FunASR", FUNASR_MODEL_KEY, FUNASR_COMPILED_RUNNER_MODULE, FUNASR_COMPILED_RUNNER_NAME,
                          "tavirel_api.runners.ludrane", "funasr", /*whisper_request=*/false,
                          engine_error<FunAsrUnavailableError>(), engine_error<FunAsrExecutionError>()};
const AsrEngineTraits WHISPER{"Whisper ASR", WHISPER_ASR_MODEL_KEY, WHISPER_COMPILED_RUNNER_MODULE,
                           WHISPER_COMPILED_RUNNER_NAME, "tavirel_api.runners.quenmar", "whisper",
                           /*whisper_request=*/true, engine_error<WhisperAsrUnavailableError>(),
                           engine_error<WhisperAsrExecutionError>()};

// Bytes of a runner's output kept for quoting its tail.
constexpr std::size_t OUTPUT_TAIL_BYTES = 64 * 1024;

// Goes two levels up from the interpreter: /opt/env/bin/python gives /opt/env.
fs::path environment_root(const fs::path& python_exe) { return python_exe.parent_path().parent_path(); }

// An entry of a report: absent when missing or false by the report's rules (null, false, 0,
// "", [] or {}).
const Json* present(const Json& result, const char* key) {
  // A non-object reports every key as absent.
  if (!result.is_object()) return nullptr;
  const auto it = result.find(key);
  return it == result.end() || !json_truthy(*it) ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Module functions

fs::path asr_site_packages_dir(const fs::path& python_exe) {
  // Example: for /opt/env/bin/python this gives /opt/env/Lib/site-packages.
  return environment_root(python_exe) / "Lib" / "site-packages";
}

std::vector<std::string> asr_runtime_path_parts(const fs::path& python_exe) {
  const fs::path root = environment_root(python_exe);
  // runner_env puts these directories in front of the inherited PATH.
  return {(root / "Scripts").string(), (root / "Library" / "bin").string()};
}

std::string compiled_runner_command(std::string_view module_name) {
  const std::string module(module_name);
  // The generated program puts the directory named by the environment variable first on sys.path,
  // imports the module, and exits with main()'s return value, so that value becomes the process
  // exit status. runner_env sets the variable to the same runner-bin directory that runner_command
  // searched.
  return "import os, sys; sys.path.insert(0, os.environ[\"" + std::string(ASR_RUNNER_BIN_VARIABLE) +
         "\"]); import " + module + "; raise SystemExit(" + module + ".main())";
}

// ---------------------------------------------------------------------------------------------
// Stub engine

Json StubAsrAdapter::transcribe(const AssetRecord& asset, const AsrTranscriptionRequest& request) {
  // An empty hint counts as no hint.
  const std::string transcript =
      request.transcript_hint && !request.transcript_hint->empty()
          ? *request.transcript_hint
          : "ASR stub transcript for " + asset.original_name + ". Configure a real ASR adapter for production transcription.";
  // The stub answers with a single zero-length segment that holds the whole transcript.
  return Json{{"engine", request.engine},
              {"transcript_text", transcript},
              {"segments", Json::array({Json{{"start_seconds", 0.0}, {"end_seconds", 0.0}, {"text", transcript}}})},
              {"warnings", Json::array({"ASR stub adapter used; no speech model was executed."})}};
}

// ---------------------------------------------------------------------------------------------
// Runner engines

AsrEngineAdapter::AsrEngineAdapter(const AsrEngineTraits& traits, std::shared_ptr<const Settings> settings,
                                   ProcessRunner process_runner)
    : traits_(traits), settings_(std::move(settings)), process_runner_(std::move(process_runner)) {
  // Every member function dereferences settings_, so a null is refused at construction.
  if (!settings_) throw std::invalid_argument("an ASR adapter needs settings");
}

FunAsrAdapter::FunAsrAdapter(std::shared_ptr<const Settings> settings, ProcessRunner process_runner)
    : AsrEngineAdapter(FUNASR, std::move(settings), std::move(process_runner)) {}

WhisperAsrAdapter::WhisperAsrAdapter(std::shared_ptr<const Settings> settings, ProcessRunner process_runner)
    : AsrEngineAdapter(WHISPER, std::move(settings), std::move(process_runner)) {}

Json AsrEngineAdapter::transcribe(const AssetRecord& asset, const AsrTranscriptionRequest& request) {
  return transcribe_asset(asset.path, request.language, request.word_timestamps, request.beam_size);
}

Json AsrEngineAdapter::transcribe_asset(const fs::path& audio_path, const std::string& language, bool word_timestamps,
                                        std::optional<std::int64_t> beam_size) const {
  // The model status, the installation, and the interpreter are all checked before write_request,
  // so an unavailable engine leaves no files behind.
  const ModelStatus status = model_status();
  ensure_available(status);
  ensure_python();
  const auto [request_path, report_path] = write_request(audio_path, language, status, word_timestamps, beam_size);
  ProcessOptions options;
  options.cwd = settings_->project_root;
  options.env = runner_env();
  options.timeout = std::chrono::seconds(settings_->asr_timeout_seconds);
  options.niceness = LONG_WORK_NICENESS;
  // Output is capped at 64 KiB, which is what remains for the tail quoted in failure messages.
  options.output_limit = OUTPUT_TAIL_BYTES;
  options.universal_newlines = true;
  const ProcessResult result = run_checked(process_runner_, runner_command(request_path), options);
  if (result.exit_code != 0) {
    // stderr is preferred for the message. stdout is used only when stderr is empty, and "no
    // output" when both are empty.
    const std::string& output = !result.stderr_text.empty() ? result.stderr_text : result.stdout_text;
    traits_.raise_execution(std::string(traits_.words) + " runner failed: " +
                          (output.empty() ? std::string("no output") : text::tail_text(output)));
  }
  // A zero exit is not enough on its own: read_result still requires the report file.
  return read_result(report_path);
}

ModelStatus AsrEngineAdapter::model_status() const {
  return require_model_status(*settings_, traits_.model_key, traits_.words, traits_.raise_unavailable);
}

void AsrEngineAdapter::ensure_available(const ModelStatus& status) const {
  require_model_installed(status, traits_.words, settings_->platform, traits_.raise_unavailable);
}

void AsrEngineAdapter::ensure_python() const {
  if (!path_exists(settings_->asr_python))
    traits_.raise_unavailable("ASR Python environment is not installed: " + settings_->asr_python.string());
}

std::pair<fs::path, fs::path> AsrEngineAdapter::write_request(const fs::path& audio_path, const std::string& language,
                                                              const ModelStatus& status, bool word_timestamps,
                                                              std::optional<std::int64_t> beam_size) const {
  const fs::path work_dir = settings_->outputs_dir / "asr";
  // create_directories also succeeds when the directory already exists.
  fs::create_directories(work_dir);
  // Each transcription has files of its own, also when several run at once.
  const std::string id = uuid_hex();
  const std::string prefix(traits_.file_prefix);
  const fs::path request_path = work_dir / (prefix + "_request_" + id + ".json");
  const fs::path report_path = work_dir / (prefix + "_report_" + id + ".json");
  const fs::path model_dir = status.model_dir;

  Json request = Json::object();
  request["model_key"] = traits_.model_key;
  request["model_id"] = status.model_id;
  if (traits_.whisper_request) {
    // The Whisper runner gets one model file inside the model directory, while FunASR below gets
    // three model subdirectories.
    request["model_path"] = (model_dir / settings_->whisper_asr_model_file).string();
    request["audio_path"] = audio_path.string();
    request["language"] = language;
    request["compute_type"] = rec::to_text(settings_->asr_compute_type);
    // A missing or zero beam size takes the configured default: beam_size 0 sends
    // settings_->asr_beam_size.
    request["beam_size"] = beam_size && *beam_size != 0 ? *beam_size : settings_->asr_beam_size;
    request["word_timestamps"] = word_timestamps;
  } else {
    request["model_path"] = (model_dir / "seaco-paraformer-zh").string();
    request["vad_model_path"] = (model_dir / "fsmn-vad").string();
    request["punc_model_path"] = (model_dir / "ct-punc").string();
    request["audio_path"] = audio_path.string();
    request["language"] = language;
    request["device"] = settings_->funasr_device;
  }
  // The runner learns from the request itself where to write its report, and read_result later
  // looks there.
  request["report_path"] = report_path.string();
  // Read at once by the runner, deleted or kept for inspection: no need to reach the disk.
  replace_file(request_path, dump_indented(request));
  return {request_path, report_path};
}

bool compiled_runner_present(const fs::path& runner_bin, std::string_view module_name) {
  // The .pyd name is checked on every platform; other platforms also scan for .so files.
  if (path_exists(runner_bin / (std::string(module_name) + ".pyd"))) return true;
#ifndef _WIN32
  // Here an extension module carries the importing interpreter's suffix: "ludrane.so",
  // "ludrane.cpython-311-x86_64-linux-gnu.so".
  std::error_code ec;
  // Because the error_code form is used, a missing or unreadable runner-bin directory ends the
  // loop and yields false instead of throwing.
  for (fs::directory_iterator it(runner_bin, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name must start with the module name and a dot, so "ludranex.so" does not match the
    // module "ludrane".
    if (text::starts_with(name, std::string(module_name) + ".") && text::ends_with(name, ".so")) return true;
  }
#endif
  return false;
}

std::vector<std::string> AsrEngineAdapter::runner_command(const fs::path& request_path) const {
  const std::string python = settings_->asr_python.string();
  // The compiled module is preferred when it is present; otherwise the source module runs with -m.
  if (compiled_runner_present(settings_->runtime_dir / "runner-bin", traits_.compiled_module))
    return {python, "-c", compiled_runner_command(traits_.compiled_module), "--request", request_path.string()};
  return {python, "-m", std::string(traits_.runner_module), "--request", request_path.string()};
}

EngineEnv AsrEngineAdapter::runner_env() const {
  EngineEnv env = engine_base_environment();
  const fs::path& python = settings_->asr_python;

  // Search order matters. The project sources come first, then the API sources and the
  // environment's site-packages, then any inherited PYTHONPATH, and the extra path last.
  std::vector<std::string> module_path{(settings_->project_root / "apps" / "api" / "src").string(),
                                       api_src_dir().string(), asr_site_packages_dir(python).string()};
  if (const std::string* inherited = non_empty(env, "PYTHONPATH")) module_path.push_back(*inherited);
  if (settings_->asr_extra_path) module_path.push_back(settings_->asr_extra_path->string());

  std::vector<std::string> program_path = asr_runtime_path_parts(python);
  // The ffmpeg directory comes before the inherited PATH, so that executable is found first.
  if (settings_->ffmpeg_exe) program_path.push_back(settings_->ffmpeg_exe->parent_path().string());
  if (const std::string* inherited = non_empty(env, "PATH")) program_path.push_back(*inherited);

  // Forces UTF-8 on the runner's standard streams.
  env["PYTHONIOENCODING"] = "utf-8";
  env["PYTHONPATH"] = join_path_list(module_path);
  env["PATH"] = join_path_list(program_path);
  env["TAVIREL_PROJECT_ROOT"] = settings_->project_root.string();
  env[std::string(ASR_RUNNER_BIN_VARIABLE)] = (settings_->runtime_dir / "runner-bin").string();
  return env;
}

Json AsrEngineAdapter::read_result(const fs::path& report_path) const {
  // A runner that exits with 0 but writes no report is still an execution failure.
  if (!path_exists(report_path))
    traits_.raise_execution(std::string(traits_.words) + " runner did not produce expected report: " + report_path.string());
  return read_json_file(report_path);
}

// ---------------------------------------------------------------------------------------------
// The transcription service

AsrTranscriptionService::AsrTranscriptionService(std::shared_ptr<AssetService> asset_service,
                                                 std::shared_ptr<const Settings> settings,
                                                 std::shared_ptr<AsrAdapter> adapter, AdapterTable adapters)
    : asset_service_(std::move(asset_service)),
      adapter_(adapter ? std::move(adapter) : std::make_shared<StubAsrAdapter>()) {
  // A table given by the caller replaces the default entirely; otherwise "stub" maps to the
  // default adapter.
  if (!adapters.empty()) adapters_ = std::move(adapters);
  else adapters_["stub"] = adapter_;
  // Without settings, no runner adapters are added. With settings, any "whisper" or "funasr"
  // entries the caller gave are kept.
  if (settings) {
    if (!adapters_.count("whisper")) adapters_["whisper"] = std::make_shared<WhisperAsrAdapter>(settings);
    if (!adapters_.count("funasr")) adapters_["funasr"] = std::make_shared<FunAsrAdapter>(settings);
  }
}

AsrTranscriptionResponse AsrTranscriptionService::transcribe(const AsrTranscriptionRequest& request) {
  const std::optional<AssetRecord> asset = asset_service_->get_asset(request.source_audio_asset_id);
  if (!asset) throw FileNotFoundError("Source audio asset not found");
  if (asset->asset_type != AssetType::audio) throw UnsupportedAsrAssetError("ASR transcription requires an audio asset");
  return transcribe_asset(*asset, request);
}

AsrTranscriptionResponse AsrTranscriptionService::transcribe_temporary_audio(
    const TemporaryAssetRecord& source_asset, const std::string& engine, const std::string& language,
    const std::optional<std::string>& transcript_hint, bool word_timestamps, std::optional<std::int64_t> beam_size) {
  // The asset type is checked before any parsing, so a wrong type fails first.
  if (source_asset.asset_type != AssetType::audio) throw UnsupportedAsrAssetError("ASR transcription requires an audio asset");
  Json fields{{"source_audio_asset_id", source_asset.temp_asset_id},
              {"engine", engine},
              {"language", language},
              {"transcript_hint", transcript_hint ? Json(*transcript_hint) : Json(nullptr)},
              {"word_timestamps", word_timestamps},
              {"beam_size", beam_size ? Json(*beam_size) : Json(nullptr)}};
  // The fields go through the same rec::parse as any AsrTranscriptionRequest, so temporary audio
  // gets that type's field parsing too.
  const auto request = rec::parse<AsrTranscriptionRequest>(fields);

  // The temporary record's fields are copied into an AssetRecord so that transcribe_asset handles
  // it like a stored asset. Its metadata marks it as temporary.
  AssetRecord stand_in;
  stand_in.asset_id = source_asset.temp_asset_id;
  stand_in.asset_type = source_asset.asset_type;
  stand_in.original_name = source_asset.original_name;
  stand_in.stored_name = source_asset.stored_name;
  stand_in.path = source_asset.path;
  stand_in.size_bytes = source_asset.size_bytes;
  stand_in.mime_type = source_asset.mime_type;
  stand_in.metadata = Json{{"temporary", true}};
  stand_in.created_at = source_asset.created_at;
  return transcribe_asset(stand_in, request);
}

AsrTranscriptionResponse AsrTranscriptionService::transcribe_asset(const AssetRecord& source_asset,
                                                                   const AsrTranscriptionRequest& request) {
  Json result;
  try {
    result = resolve_adapter(request)->transcribe(source_asset, request);
  } catch (const AsrTranscriptionError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(AsrTranscriptionError(std::string("ASR transcription failed: ") + e.what()));
  }
  const Json* transcript_value = present(result, "transcript_text");
  // A transcript of only whitespace is treated as empty and rejected.
  const std::string transcript = text::trim(transcript_value ? json_text(*transcript_value) : "");
  if (transcript.empty()) throw AsrTranscriptionError("ASR adapter returned an empty transcript");

  const Json* engine = present(result, "engine");
  const Json* segments = present(result, "segments");
  const Json* warnings = present(result, "warnings");
  const Json response{{"status", "transcribed"},
                      {"asr_status", "succeeded"},
                      {"engine", engine ? json_text(*engine) : request.engine},
                      {"language", request.language},
                      {"source_audio_asset", rec::to_json(source_asset)},
                      {"transcript_text", transcript},
                      {"segments", segments ? *segments : Json::array()},
                      {"warnings", warnings ? *warnings : Json::array()}};
  // Segments without their times or text fail here: the adapter gave something unusable.
  return rec::parse_stored<AsrTranscriptionResponse>(response);
}

std::shared_ptr<AsrAdapter> AsrTranscriptionService::resolve_adapter(const AsrTranscriptionRequest& request) const {
  // Engine names match regardless of case and surrounding blanks: " Whisper " finds "whisper".
  const auto it = adapters_.find(text::lower(text::trim(request.engine)));
  if (it != adapters_.end()) return it->second;
  const auto stub = adapters_.find("stub");
  // An unknown engine falls back to adapter_, unless "stub" maps to adapter_ itself, in which case
  // it throws. Example: default construction maps "stub" to adapter_, so the engine "foo" throws;
  // with a caller table that lacks "stub", "foo" goes to adapter_.
  if (stub == adapters_.end() || stub->second != adapter_) return adapter_;
  throw AsrConfigurationError("Unsupported ASR engine: " + request.engine);
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<VoiceReferenceTranscriber> build_voice_reference_asr_transcriber(
    std::shared_ptr<const Settings> settings) {
  // Any engine setting other than funasr gets the Whisper adapter.
  if (settings->asr_engine == AsrEngine::funasr)
    return std::make_shared<VoiceReferenceAsrTranscriber>(std::make_shared<FunAsrAdapter>(std::move(settings)));
  return std::make_shared<VoiceReferenceAsrTranscriber>(std::make_shared<WhisperAsrAdapter>(std::move(settings)));
}

}  // namespace tavirel_api

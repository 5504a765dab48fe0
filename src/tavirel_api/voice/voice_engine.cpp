/*
 * Turns a job's text into speech with one of three engines by writing a JSON request into the
 * job's artifact folder, having one runner serve it, and reading back a report and two WAV files.
 * The three engines share VoiceEngineAdapter, which reads a constant traits table through member
 * pointers into Settings and through error-raising callables. A synthesis runs in a fixed order:
 * the status, repo and Python checks, then the request file, then the run, then the output check.
 * The request goes to an injected worker client, else the compiled runner where the traits put it
 * first, else the pooled worker, else a one-shot subprocess. The request file and the prepared
 * reference clip are removed afterwards unless debug artifacts are kept.
 */
#include "tavirel_api/voice/voice_engine.hpp"

#include <sys/stat.h>

#include <cmath>
#include <system_error>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/stages/voice_runner_files.hpp"
#include "tavirel_api/voice/voice_worker.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// True when the error's dynamic type is E or derives from it; execute_request uses it to tell a
// worker outage apart from every other failure.
template <class E>
bool is(const std::exception& error) {
  return dynamic_cast<const E*>(&error) != nullptr;
}

// Aggregate initialization is positional, so the order of values must follow the field order of
// VoiceEngineTraits. IndexTTS2 tries its compiled runner before the shared worker, puts its repo
// on PYTHONPATH, gets the offline cache variables and sends its cache folder in the request.
const VoiceEngineTraits INDEX_TTS2{
    VoiceEngine::index_tts2, "IndexTTS2", "index_tts2", "index_tts2_request.json", "index_tts2_report.json",
    "Palomir.exe", "tavirel_api.runners.palomir", "tavirel_api.runners.index_tts2_worker", "index-tts2-worker.log",
    "index-tts2-worker-stdout", "TAVIREL_INDEX_TTS2",
    /*compiled_runner_before_worker=*/true, /*repo_on_module_path=*/true, /*hugging_face_cache=*/true,
    /*hf_cache_dir_in_request=*/true, /*converts_reference=*/false, /*recovers_outputs=*/true,
    &Settings::index_tts2_python, &Settings::index_tts2_repo_dir, &Settings::index_tts2_model_dir,
    &Settings::index_tts2_extra_path, &Settings::index_tts2_timeout_seconds, engine_error<IndexTTS2UnavailableError>(),
    engine_error<IndexTTS2ExecutionError>(), engine_error<IndexTTS2WorkerUnavailableError>(), is<IndexTTS2WorkerUnavailableError>};

// Unlike IndexTTS2, the only engine whose non-WAV reference clip is converted by FFmpeg first, and
// its request carries no cache folder.
const VoiceEngineTraits INDEX_TTS1{
    VoiceEngine::index_tts1, "IndexTTS1", "index_tts1", "index_tts1_request.json", "index_tts1_report.json",
    "Vesmont.exe", "tavirel_api.runners.vesmont", "tavirel_api.runners.index_tts1_worker", "index-tts1-worker.log",
    "index-tts1-worker-stdout", "TAVIREL_INDEX_TTS1",
    /*compiled_runner_before_worker=*/true, /*repo_on_module_path=*/true, /*hugging_face_cache=*/true,
    /*hf_cache_dir_in_request=*/false, /*converts_reference=*/true, /*recovers_outputs=*/false,
    &Settings::index_tts1_python, &Settings::index_tts1_repo_dir, &Settings::index_tts1_model_dir,
    &Settings::index_tts1_extra_path, &Settings::index_tts1_timeout_seconds, engine_error<IndexTTS1UnavailableError>(),
    engine_error<IndexTTS1ExecutionError>(), engine_error<IndexTTS1WorkerUnavailableError>(), is<IndexTTS1WorkerUnavailableError>};

// Every flag is off: no compiled runner ahead of the worker, no repo on PYTHONPATH, no cache
// variables, the reference passed as checked_reference leaves it.
const VoiceEngineTraits COSYVOICE3{
    VoiceEngine::cosyvoice3, "CosyVoice3", "cosyvoice3", "cosyvoice3_request.json", "cosyvoice3_report.json",
    "Corventa.exe", "tavirel_api.runners.corventa", "tavirel_api.runners.cosyvoice3_worker", "cosyvoice3-worker.log",
    "cosyvoice3-worker-stdout", "TAVIREL_COSYVOICE3",
    /*compiled_runner_before_worker=*/false, /*repo_on_module_path=*/false, /*hugging_face_cache=*/false,
    /*hf_cache_dir_in_request=*/false, /*converts_reference=*/false, /*recovers_outputs=*/false,
    &Settings::cosyvoice3_python, &Settings::cosyvoice3_repo_dir, &Settings::cosyvoice3_model_dir,
    &Settings::cosyvoice3_extra_path, &Settings::cosyvoice3_timeout_seconds, engine_error<CosyVoice3UnavailableError>(),
    engine_error<CosyVoice3ExecutionError>(), engine_error<CosyVoice3WorkerUnavailableError>(), is<CosyVoice3WorkerUnavailableError>};

// Puts the separator only between parts: {"a","b"} with ", " gives "a, b", and an empty list gives
// "".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The end of a failed run's output: its error text, else its output, else "no output".
std::string output_tail(const ProcessResult& result) {
  if (!result.stderr_text.empty()) return text::tail_text(result.stderr_text);
  if (!result.stdout_text.empty()) return text::tail_text(result.stdout_text);
  return "no output";
}

// The job's reference clip as its document gives it: a path, or null.
Json reference_value(const RunnerContext& context) {
  // Returns the raw value, which may be a string, null or any other JSON, so each caller checks
  // its type; only missing inputs throw here.
  const std::optional<ScriptJobInputs>& inputs = context.script_job().inputs;
  if (!inputs) throw JobPayloadKeyError("job.json has no inputs");
  return inputs->reference_audio.value;
}

// stat follows symbolic links, so a link to a regular file counts; a missing path, a folder, a
// device or a pipe gives false.
bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A reference path as the engine programs see it: they run in the project root.
fs::path in_project(const Settings& settings, const std::string& path) {
  // lexically_normal folds "." and ".." without touching the disk: root "/srv/p" with
  // "clips/../ref.mp3" gives "/srv/p/ref.mp3". An absolute path replaces the root entirely.
  return (settings.project_root / path).lexically_normal();
}

}  // namespace

// The adapters keep these tables by reference, which works because they live for the whole
// program.
const VoiceEngineTraits& voice_engine_traits(VoiceEngine engine) {
  switch (engine) {
    case VoiceEngine::index_tts2:
      return INDEX_TTS2;
    case VoiceEngine::index_tts1:
      return INDEX_TTS1;
    case VoiceEngine::cosyvoice3:
      return COSYVOICE3;
  }
  // Reached only by a value outside the three listed enumerators.
  throw std::invalid_argument("unknown voice engine");
}

// Order matters, because earlier entries win the lookup. PYTHONPATH is the API sources, then the
// repo when the traits ask for it, then the inherited value, then the configured extra path. PATH
// is the configured FFmpeg's folder before the inherited PATH, so that FFmpeg is the one found by
// name.
EngineEnv voice_runner_env(const VoiceEngineTraits& traits, const Settings& settings) {
  EngineEnv env = engine_base_environment();
  const fs::path& repo_dir = settings.*traits.repo_dir;

  std::vector<std::string> module_path{api_src_dir().string()};
  if (traits.repo_on_module_path) module_path.push_back(repo_dir.string());
  if (const std::string* inherited = non_empty(env, "PYTHONPATH")) module_path.push_back(*inherited);
  if (const auto& extra = settings.*traits.extra_path) module_path.push_back(extra->string());

  std::vector<std::string> program_path;
  if (settings.ffmpeg_exe) program_path.push_back(settings.ffmpeg_exe->parent_path().string());
  if (const std::string* inherited = non_empty(env, "PATH")) program_path.push_back(*inherited);

  env["PYTHONIOENCODING"] = "utf-8";
  env["PYTHONPATH"] = join_path_list(module_path);
  env["PATH"] = join_path_list(program_path);
  // These folders must match hf_home_dir and hf_cache_dir, which derive the same paths separately;
  // the offline flags keep the libraries to the local cache.
  if (traits.hugging_face_cache) {
    const fs::path home = repo_dir / "checkpoints";
    const fs::path cache = home / "hf_cache";
    env["HF_HOME"] = home.string();
    env["HF_HUB_CACHE"] = cache.string();
    env["TRANSFORMERS_CACHE"] = cache.string();
    env["HF_HUB_OFFLINE"] = "1";
    env["TRANSFORMERS_OFFLINE"] = "1";
  }
  env["TAVIREL_PROJECT_ROOT"] = settings.project_root.string();
  // With the prefix this gives names such as TAVIREL_INDEX_TTS2_REPO_DIR and
  // TAVIREL_INDEX_TTS2_MODEL_DIR.
  env[std::string(traits.env_prefix) + "_REPO_DIR"] = repo_dir.string();
  env[std::string(traits.env_prefix) + "_MODEL_DIR"] = (settings.*traits.model_dir).string();
  return env;
}

// ---------------------------------------------------------------------------------------------

VoiceEngineAdapter::VoiceEngineAdapter(const VoiceEngineTraits& traits, std::shared_ptr<const Settings> settings,
                                       ProcessRunner process_runner, ProcessRunner ffmpeg_runner,
                                       std::shared_ptr<VoiceWorker> worker_client,
                                       std::shared_ptr<VoiceWorkerPool> worker_pool)
    : traits_(traits),
      settings_(std::move(settings)),
      process_runner_provided_(static_cast<bool>(process_runner)),
      process_runner_(std::move(process_runner)),
      ffmpeg_runner_(std::move(ffmpeg_runner)),
      worker_client_(std::move(worker_client)),
      worker_pool_(std::move(worker_pool)) {
  // Only the settings are required; the runners, worker client and pool may all be empty.
  // process_runner_provided_ is declared before process_runner_, so it is read from the argument
  // before the move empties it.
  if (!settings_) throw std::invalid_argument("a voice adapter needs settings");
}

// IndexTTS2 and CosyVoice3 pass an empty FFmpeg runner, because only the reference conversion,
// used by IndexTTS1 alone, runs one.
IndexTTS2Adapter::IndexTTS2Adapter(std::shared_ptr<const Settings> settings, ProcessRunner process_runner,
                                   std::shared_ptr<VoiceWorker> worker_client, std::shared_ptr<VoiceWorkerPool> worker_pool)
    : VoiceEngineAdapter(INDEX_TTS2, std::move(settings), std::move(process_runner), {}, std::move(worker_client),
                         std::move(worker_pool)) {}

IndexTTS1Adapter::IndexTTS1Adapter(std::shared_ptr<const Settings> settings, ProcessRunner process_runner,
                                   ProcessRunner ffmpeg_runner, std::shared_ptr<VoiceWorker> worker_client,
                                   std::shared_ptr<VoiceWorkerPool> worker_pool)
    : VoiceEngineAdapter(INDEX_TTS1, std::move(settings), std::move(process_runner), std::move(ffmpeg_runner),
                         std::move(worker_client), std::move(worker_pool)) {}

CosyVoice3Adapter::CosyVoice3Adapter(std::shared_ptr<const Settings> settings, ProcessRunner process_runner,
                                     std::shared_ptr<VoiceWorker> worker_client,
                                     std::shared_ptr<VoiceWorkerPool> worker_pool)
    : VoiceEngineAdapter(COSYVOICE3, std::move(settings), std::move(process_runner), {}, std::move(worker_client),
                         std::move(worker_pool)) {}

// The three checks can throw before anything is written, so a missing model, repo or Python leaves
// no files behind.
VoiceGenerationResult VoiceEngineAdapter::synthesize(const RunnerContext& context, const std::string& text) {
  const ModelStatus status = model_status();
  ensure_available(status);
  ensure_python();
  const fs::path request_path = write_request(context, text, status);

  // From here on the request file and the prepared clip go, whatever happens, unless kept for
  // debugging.
  struct Cleanup {
    const VoiceEngineAdapter& adapter;
    const RunnerContext& context;
    const fs::path& request_path;
    // Runs on a normal return and during unwinding after any failure; the cleanup it calls is
    // noexcept, so it cannot throw while another exception is in flight. request_path is declared
    // before this guard, so it outlives it.
    ~Cleanup() {
      if (!adapter.settings().debug_artifacts) adapter.cleanup_delivery_debug_artifacts(context, request_path);
    }
  } cleanup{*this, context, request_path};

  const std::string name(traits_.name);
  // Progress 31 here; execute_request reports 32 when it starts a subprocess.
  context.report_progress(31, name + " request prepared", name + " request artifact written");
  const ProcessResult result = execute_request(request_path, context);
  // A non-zero exit is reported with the tail of the run's error output, or of its standard
  // output. read_result still checks that every expected file exists after a zero exit.
  if (result.exit_code != 0) traits_.raise_execution(name + " runner failed: " + output_tail(result));
  return read_result(context, text, status);
}

ModelStatus VoiceEngineAdapter::model_status() const {
  // The engine's own unavailable error is passed in, so a failure carries that engine's error
  // type.
  return require_model_status(*settings_, traits_.model_key, traits_.name, traits_.raise_unavailable);
}

void VoiceEngineAdapter::ensure_available(const ModelStatus& status) const {
  require_model_installed(status, traits_.name, settings_->platform, traits_.raise_unavailable);
  // The repo must exist even when a compiled runner or worker serves, since its path goes into the
  // request and the environment.
  const fs::path& repo = settings().*traits_.repo_dir;
  if (!path_exists(repo)) traits_.raise_unavailable(std::string(traits_.name) + " repo is not installed: " + repo.string());
}

void VoiceEngineAdapter::ensure_python() const {
  const fs::path& python = settings().*traits_.python;
  if (!path_exists(python))
    traits_.raise_unavailable(std::string(traits_.name) + " Python environment is not installed: " + python.string());
}

fs::path VoiceEngineAdapter::write_request(const RunnerContext& context, const std::string& text,
                                           const ModelStatus& status) const {
  const fs::path request_path = context.artifact_dir / traits_.request_name;
  // The conversion runs before anything is written, so a failed one leaves no request file.
  std::optional<Json> converted_reference;
  if (traits_.converts_reference) {
    const auto prepared = prepare_reference_audio(context);
    converted_reference = prepared ? Json(*prepared) : Json(nullptr);
  }
  // An unset tool path becomes an empty optional instead of an empty string.
  const auto optional_path = [](const std::optional<fs::path>& p) {
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
  };

  VoiceRunnerRequest request;
  request.job_id = context.job_id;
  request.model_key = traits_.model_key;
  request.model_id = status.model_id;
  request.model_dir = status.model_dir;
  request.repo_dir = (settings().*traits_.repo_dir).string();
  // The same folder that voice_runner_env exports as HF_HUB_CACHE.
  if (traits_.hf_cache_dir_in_request) request.hf_cache_dir = hf_cache_dir().string();
  request.text = text;
  request.reference_audio_path.value = converted_reference ? *converted_reference : checked_reference(context);
  request.params = voice_params(context);
  // Fixed names in the artifact folder; read_result looks for exactly these three paths.
  request.output_wav_path = (context.artifact_dir / GENERATED_VOICE).string();
  request.output_lip16k_wav_path = (context.artifact_dir / GENERATED_VOICE_LIP).string();
  request.report_path = (context.artifact_dir / traits_.report_name).string();
  request.ffmpeg_exe = optional_path(settings_->ffmpeg_exe);
  request.ffprobe_exe = optional_path(settings_->ffprobe_exe);
  // Read at once by the runner, deleted or kept for inspection: no need to reach the disk.
  replace_file(request_path, dump_indented(rec::to_json(request)));
  return request_path;
}

Json VoiceEngineAdapter::checked_reference(const RunnerContext& context) const {
  Json value = reference_value(context);
  // Null, any non-string and the empty string pass through unchanged.
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return value;
  // A file is handed on by its absolute path; a path to anything else (a device, a pipe, a
  // folder) never reaches the engine's FFmpeg. A missing file is the runner's to report.
  const fs::path path = in_project(settings(), value.get<std::string>());
  // "refs/a.wav" naming a regular file under the root becomes its absolute path. A folder there
  // raises the execution error, and a missing file keeps the job's relative text.
  if (is_file(path)) return path.string();
  if (path_exists(path))
    traits_.raise_execution(std::string(traits_.name) + " reference audio is not a file: " + value.get<std::string>());
  return value;
}

Json VoiceEngineAdapter::voice_params(const RunnerContext& context) const {
  const std::optional<ScriptJobVoice>& voice = context.script_job().voice;
  Json params = voice ? voice->params : Json::object();  // a copy: the document stays as it was
  // Fills only absent keys, so every value the job sets itself wins over a default.
  const auto add = [&params](std::string_view key, Json value) {
    if (!params.contains(key)) params[std::string(key)] = std::move(value);
  };
  for (const VoiceParamDefault& row : common_voice_param_defaults())
    add(row.key, row.written ? *row.written : Json(traits_.model_key));
  if (traits_.engine == VoiceEngine::index_tts1) add("cuda_kernel", voice_param_read_default("cuda_kernel"));
  if (traits_.engine == VoiceEngine::index_tts2) {
    // The recommendation depends on the primary GPU's memory; at() needs it to hold every key
    // whose row has no written value.
    const Json recommended = recommended_index_tts2_voice_params(settings_->primary_gpu_memory_total_mb);
    for (const VoiceParamDefault& row : index_tts2_param_defaults())
      add(row.key, row.written ? *row.written : recommended.at(std::string(row.key)));
  }
  return params;
}

std::optional<std::string> VoiceEngineAdapter::prepare_reference_audio(const RunnerContext& context) const {
  const Json value = reference_value(context);
  // A falsy value means no reference, and the request then carries null.
  if (!json_truthy(value)) return std::nullopt;
  if (!value.is_string()) throw std::runtime_error("job input \"reference_audio\" is not a path: " + dump_compact(value));
  const std::string& source_text = value.get_ref<const std::string&>();
  const fs::path source(source_text);
  // The extension test ignores case, so "voice.WAV" is returned exactly as written, relative and
  // unchecked, without conversion.
  if (text::ascii_lower(source.extension().string()) == ".wav") return source_text;

  const std::string name(traits_.name);
  const auto& ffmpeg = settings_->ffmpeg_exe;
  // FFmpeg must be configured and present before any file check or conversion.
  if (!ffmpeg || !path_exists(*ffmpeg)) traits_.raise_execution(name + " reference audio conversion requires ffmpeg");
  // Only a file of ours reaches FFmpeg, by its absolute path: never a device, a pipe, a URL or
  // something FFmpeg would read as an option.
  const fs::path absolute_source = in_project(settings(), source_text);
  if (!is_file(absolute_source))
    traits_.raise_execution(name + " reference audio conversion failed: Reference audio not found: " + source_text);
  // Absolute, because the conversion runs with the project root as its working folder.
  const fs::path target = fs::absolute(context.artifact_dir / REFERENCE_PROMPT_NAME);
  ProcessOptions options;
  options.cwd = settings_->project_root;
  options.env = runner_env();
  options.timeout = std::chrono::seconds(settings().*traits_.timeout_seconds);
  options.niceness = LONG_WORK_NICENESS;
  options.output_limit = RUNNER_OUTPUT_TAIL_BYTES;
  options.universal_newlines = true;
  // "-y" overwrites an earlier clip, "-ac 1" makes it mono and "-ar 16000" resamples to 16 kHz.
  // Success needs both a zero exit and the target on disk.
  const ProcessResult result = run_checked(
      ffmpeg_runner_, {ffmpeg->string(), "-y", "-i", absolute_source.string(), "-ac", "1", "-ar", "16000", target.string()},
      options);
  if (result.exit_code != 0 || !path_exists(target))
    traits_.raise_execution(name + " reference audio conversion failed: " + output_tail(result));
  return target.string();
}

fs::path VoiceEngineAdapter::compiled_runner_path() const {
  // e.g. runner-bin/Palomir.exe under the runtime folder for IndexTTS2.
  return settings_->runtime_dir / "runner-bin" / traits_.compiled_runner_name;
}

std::vector<std::string> VoiceEngineAdapter::subprocess_command(const fs::path& request_path) const {
  const fs::path compiled = compiled_runner_path();
  // A present compiled runner is used whatever compiled_runner_before_worker says, so a CosyVoice3
  // subprocess fallback also prefers it. Otherwise the engine's Python runs the runner module.
  if (path_exists(compiled)) return {compiled.string(), "--request", request_path.string()};
  return {(settings().*traits_.python).string(), "-m", std::string(traits_.runner_module), "--request",
          request_path.string()};
}

fs::path VoiceEngineAdapter::hf_home_dir() const { return settings().*traits_.repo_dir / "checkpoints"; }
fs::path VoiceEngineAdapter::hf_cache_dir() const { return hf_home_dir() / "hf_cache"; }

ProcessResult VoiceEngineAdapter::execute_request(const fs::path& request_path, const RunnerContext& context) {
  const std::string name(traits_.name);
  const ProgressReporter progress_callback = [&context](int progress, const std::string& message,
                                                        const std::optional<std::string>& log_message) {
    context.report_progress(progress, message, log_message);
  };
  // An injected worker client serves alone, with no fallback if it fails.
  if (worker_client_) return run_worker_client(*worker_client_, request_path, progress_callback);
  if (traits_.compiled_runner_before_worker && path_exists(compiled_runner_path())) {
    context.report_progress(32, name + " compiled runner started", name + " compiled runner started");
    return execute_subprocess(request_path);
  }
  // An injected process runner skips the shared pool, so the run goes straight to the subprocess
  // below.
  if (!process_runner_provided_ && worker_pool_) {
    try {
      return run_worker_client(*worker_pool_->client(traits_, settings_), request_path, progress_callback);
    } catch (const std::exception& e) {
      // Only a worker outage is logged and falls through to the subprocess; every other error
      // propagates.
      if (!traits_.is_worker_unavailable(e)) throw;
      log_warning(e.what());
    }
  }
  context.report_progress(32, name + " subprocess started", name + " worker unavailable, falling back to subprocess runner");
  return execute_subprocess(request_path);
}

ProcessResult VoiceEngineAdapter::run_worker_client(VoiceWorker& worker, const fs::path& request_path,
                                                    const ProgressReporter& progress_callback) const {
  // The per-engine timeout from the settings, in seconds, also bounds the worker run.
  return worker.run(request_path, settings().*traits_.timeout_seconds, progress_callback);
}

ProcessResult VoiceEngineAdapter::execute_subprocess(const fs::path& request_path) const {
  ProcessOptions options;
  options.cwd = settings_->project_root;
  options.env = runner_env();
  options.timeout = std::chrono::seconds(settings().*traits_.timeout_seconds);
  options.niceness = LONG_WORK_NICENESS;
  // Only the tail of a failed run is ever quoted.
  options.output_limit = RUNNER_OUTPUT_TAIL_BYTES;
  options.universal_newlines = true;
  // The same timeout, niceness and output limit as the reference conversion, with the engine's
  // full environment.
  return run_checked(process_runner_, subprocess_command(request_path), options);
}

VoiceGenerationResult VoiceEngineAdapter::read_result(const RunnerContext& context, const std::string& text,
                                                      const ModelStatus& status) const {
  const fs::path report = context.artifact_dir / traits_.report_name;
  const fs::path voice = context.artifact_dir / GENERATED_VOICE;
  const fs::path lip = context.artifact_dir / GENERATED_VOICE_LIP;
  std::vector<std::string> missing;
  // Collects every missing output before failing, e.g. "art/generated_voice.wav,
  // art/generated_voice_lip16k.wav", so one message names them all.
  for (const fs::path* p : {&report, &voice, &lip})
    if (!path_exists(*p)) missing.push_back(p->string());
  if (!missing.empty())
    traits_.raise_execution(std::string(traits_.name) + " runner did not produce expected outputs: " + join(missing, ", "));

  const Json document = read_json_file(report);
  if (!document.is_object()) throw std::runtime_error("runner report is not a JSON object: " + report.string());
  const std::optional<VoiceRunnerOutput> output = first_voice_output(document, report.string());
  // A report without a voice output leaves the duration unset rather than failing.
  const std::optional<double> duration = output ? output->duration_seconds : std::nullopt;

  VoiceGenerationResult result;
  // Provider and model key both take the engine's model key.
  result.provider = traits_.model_key;
  result.model_key = traits_.model_key;
  result.model_id = status.model_id;
  result.text = text;
  result.audio_path = voice.string();
  result.lip_audio_path = lip.string();
  result.report_path = report.string();
  result.duration_seconds = duration;
  return result;
}

void VoiceEngineAdapter::cleanup_delivery_debug_artifacts(const RunnerContext& context,
                                                          const fs::path& request_path) const noexcept {
  // The reference clip exists only after an IndexTTS1 conversion; removing a file that is not
  // there sets ec and is ignored.
  for (const fs::path& p : {request_path, context.artifact_dir / REFERENCE_PROMPT_NAME}) {
    std::error_code ec;
    fs::remove(p, ec);  // a file already gone, or one we may not delete, is no error here
  }
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<VoiceAdapter> make_voice_adapter(VoiceEngine engine, std::shared_ptr<const Settings> settings,
                                                 std::shared_ptr<VoiceWorkerPool> worker_pool) {
  // Every adapter gets empty runners and no worker client, so process_runner_provided_ is false
  // and the pool, when given, is tried after any compiled runner the traits put first.
  switch (engine) {
    case VoiceEngine::index_tts2:
      return std::make_unique<IndexTTS2Adapter>(std::move(settings), ProcessRunner{}, nullptr, std::move(worker_pool));
    case VoiceEngine::index_tts1:
      return std::make_unique<IndexTTS1Adapter>(std::move(settings), ProcessRunner{}, ProcessRunner{}, nullptr,
                                                std::move(worker_pool));
    case VoiceEngine::cosyvoice3:
      return std::make_unique<CosyVoice3Adapter>(std::move(settings), ProcessRunner{}, nullptr, std::move(worker_pool));
  }
  // Reached only by a value outside the three listed enumerators.
  throw std::invalid_argument("unknown voice engine");
}

}  // namespace tavirel_api

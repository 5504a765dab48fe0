/*
 * Runs one zero-shot voice synthesis request. It loads or reuses a CosyVoice3Runtime, prepares the
 * reference audio and prompt text, splits the target text into chunks and synthesizes them one by
 * one. It then saves the voice, its 16k lip-sync copy and a JSON report. Progress is reported at
 * fixed percentages between 33 and 68, and each step is marked on a StageTimer whose snapshot goes
 * into the report. run_synthesis returns the runtime so a caller can pass it back for the next
 * request.
 */
#include "tavirel_api/runners/corventa.hpp"

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/stages/voice_runner_files.hpp"
#include "tavirel_api/runners/request.hpp"
#include "tavirel_api/runners/request_values.hpp"
#include "tavirel_api/runners/values.hpp"
#include "tavirel_api/runners/voice_runner.hpp"

namespace tavirel_api::runners::corventa {
namespace fs = std::filesystem;

CosyVoice3Runtime::CosyVoice3Runtime(Services& services, fs::path repo, fs::path model, bool fp16_, StageTimer* timer)
    : repo_dir(std::move(repo)), model_dir(std::move(model)), fp16(fp16_) {
  // The repo folder goes first in the module search path and its third_party subfolder last,
  // before the runtime is imported and the model loaded with model_dir and fp16 as keyword
  // arguments.
  services.host.insert_module_path(0, repo_dir.string());
  services.host.insert_module_path(SIZE_MAX, (repo_dir / "third_party" / "Matcha-TTS").string());
  services.library.import_runtime();
  if (timer) timer->mark("import_runtime");
  Json kwargs = Json::object();
  kwargs["model_dir"] = model_dir.string();
  kwargs["fp16"] = fp16;
  cosyvoice = services.library.load_model(kwargs);
  if (timer) timer->mark("model_load");
}

bool CosyVoice3Runtime::matches(const fs::path& repo, const fs::path& model, bool fp16_) const {
  // A runtime is reusable only when the repo folder, the model folder and the fp16 flag all match
  // the new request.
  return same_path(repo_dir, repo) && same_path(model_dir, model) && fp16 == fp16_;
}

int chunk_progress(std::size_t index, std::size_t chunk_count) {
  // Maps the chunk index to a percent from 44 to 65: chunk 1 of 4 gives 0.25 × 21 = 5.25, rounded
  // to 5, so 49; the last chunk gives 65. A chunk count of zero is treated as one.
  const double fraction = static_cast<double>(index) / static_cast<double>(std::max<std::size_t>(1, chunk_count));
  return std::min(65, 44 + static_cast<int>(round_half_even(fraction * 21)));
}

AudioInfo read_audio_info(const fs::path& path, CosyVoice3Library& library) {
  // Falls back to the generic reader only when the library returns no info.
  if (auto info = library.torchaudio_info(path)) return *info;
  return runners::read_audio_info(path);
}

std::shared_ptr<CosyVoice3Runtime> run_synthesis(const Json& request, double started, Services& services,
                                                 std::shared_ptr<CosyVoice3Runtime> runtime,
                                                 const ProgressCallback& progress_callback) {
  StageTimer timer(services.clock);
  const fs::path repo_dir = path_value(request, voice_request_keys::REPO_DIR);
  const fs::path model_dir = path_value(request, voice_request_keys::MODEL_DIR);
  const fs::path output_wav = path_value(request, voice_request_keys::OUTPUT_WAV_PATH);
  const fs::path output_lip = path_value(request, voice_request_keys::OUTPUT_LIP16K_WAV_PATH);
  const fs::path report_path = path_value(request, voice_request_keys::REPORT_PATH);
  make_folders(output_wav.parent_path());
  // The voice and its lip-sync copy take their names only once whole: a run that fails leaves
  // the last good voice of this folder as it was.
  const fs::path working_wav = temporary_sibling(output_wav);
  const fs::path working_lip = temporary_sibling(output_lip);
  const RemoveOnExit discard_wav(working_wav);
  const RemoveOnExit discard_lip(working_lip);

  const Json& reference = optional_value(request, voice_request_keys::REFERENCE_AUDIO_PATH);
  // The reference check runs before any model is loaded, so a request without a usable reference
  // fails cheaply.
  if (!truthy(reference)) throw RunnerError("ValueError", "CosyVoice3 zero-shot synthesis requires reference_audio_path");
  const Json params = params_value(request);
  const bool fp16 = truthy(voice_param(params, "fp16"));

  const bool reused = runtime && runtime->matches(repo_dir, model_dir, fp16);
  if (reused) {
    emit_progress(progress_callback, 35, "CosyVoice3 runtime reused", "CosyVoice3 model is already loaded in worker");
    // On reuse the import and load marks are still made, so the report's timings list the same
    // stages either way.
    timer.mark("import_runtime");
    timer.mark("model_load");
  } else {
    emit_progress(progress_callback, 33, "CosyVoice3 model loading", "CosyVoice3 loading model_dir=" + model_dir.string());
    runtime = std::make_shared<CosyVoice3Runtime>(services, repo_dir, model_dir, fp16, &timer);
    emit_progress(progress_callback, 36, "CosyVoice3 model loaded", "CosyVoice3 model load completed");
  }
  CosyVoice3Model& model = *runtime->cosyvoice;

  // The normalized reference is written straight into the output folder under a fixed name, not
  // through a temporary sibling, and its path goes into the report.
  const fs::path prepared = output_wav.parent_path() / "reference_prompt.wav";
  const std::string ffmpeg_exe = optional_text(request, voice_request_keys::FFMPEG_EXE);
  emit_progress(progress_callback, 38, "CosyVoice3 preparing reference audio", "CosyVoice3 normalizing prepared reference audio");
  normalize_reference_audio(normal_path(value_text(reference)), prepared, ffmpeg_exe, services.ffmpeg_timeout);
  timer.mark("normalize_reference_audio");

  const bool text_frontend = truthy(voice_param(params, "text_frontend"));
  const std::string prefixed = prompt_text_for_cosyvoice3(optional_text(params, "prompt_text"));
  emit_progress(progress_callback, 40, "CosyVoice3 normalizing prompt text",
                "CosyVoice3 prompt text chars=" + std::to_string(text::length(prefixed)));
  // The prompt text is prefixed first and then normalized by the model; the normalized form is
  // used for chunking, for every inference call and in the report.
  const std::string prompt_text = normalize_prompt_text(model, prefixed, text_frontend);
  timer.mark("prompt_text_normalize");

  const double speed = to_float(voice_param(params, "speed"));
  const Json& text_value = required(request, voice_request_keys::TEXT);
  const std::string text = value_text(text_value);
  emit_progress(progress_callback, 42, "CosyVoice3 splitting target text",
                "CosyVoice3 target text chars=" + std::to_string(text::length(text)));
  const std::vector<std::string> chunks = synthesis_text_chunks(model, text, prompt_text, text_frontend);
  timer.mark("target_text_chunking");

  auto speech = model.new_speech();
  Json chunk_timings = Json::array();
  const std::string prompt_wav = prepared.string();
  // Chunks are numbered from 1 for progress, messages and timings, and every inference call writes
  // into the same speech object.
  for (std::size_t index = 1; index <= chunks.size(); ++index) {
    const std::string& chunk = chunks[index - 1];
    const std::size_t chars = text::length(chunk);
    const std::string counts = std::to_string(index) + "/" + std::to_string(chunks.size());
    emit_progress(progress_callback, chunk_progress(index, chunks.size()), "CosyVoice3 inference chunk " + counts,
                  "CosyVoice3 inference chunk=" + std::to_string(index) + " total=" + std::to_string(chunks.size()) +
                      " chars=" + std::to_string(chars));
    const double chunk_started = timer.now();
    model.inference_zero_shot(chunk, prompt_text, prompt_wav, speed, *speech);
    Json timing = Json::object();
    timing["index"] = static_cast<std::int64_t>(index);
    timing["chars"] = static_cast<std::int64_t>(chars);
    timing["elapsed_seconds"] = round_to(timer.now() - chunk_started, 3);
    chunk_timings.push_back(std::move(timing));
  }
  timer.mark("inference_total");
  // A run whose chunks produced no pieces fails here, before any file is saved.
  if (speech->piece_count() == 0) throw RunnerError("RuntimeError", "No audio generated");

  emit_progress(progress_callback, 66, "CosyVoice3 saving generated audio", "CosyVoice3 concatenating generated chunks");
  const std::int64_t sample_rate = model.sample_rate();
  speech->save(working_wav, sample_rate);
  timer.mark("concat_and_save_audio");

  emit_progress(progress_callback, 68, "CosyVoice3 normalizing output audio", "CosyVoice3 creating lip-sync 16k audio");
  // The lip-sync copy and the audio info are both taken from the working voice file, before either
  // output has its final name.
  normalize_audio(working_wav, working_lip, ffmpeg_exe, services.ffmpeg_timeout);
  timer.mark("normalize_lip16k_audio");
  const AudioInfo info = read_audio_info(working_wav, services.library);
  timer.mark("read_audio_info");
  fs::rename(working_wav, output_wav);
  fs::rename(working_lip, output_lip);

  Json report = Json::object();
  report["project"] = "CosyVoice";
  report["model"] = required(request, voice_request_keys::MODEL_ID);
  report["mode"] = voice_param(params, "mode");
  report["target_text"] = text_value;
  report["reference_audio_path"] = value_text(reference);
  report["prepared_reference_audio_path"] = prepared.string();
  report["prompt_text"] = prompt_text;
  report["chunk_count"] = static_cast<std::int64_t>(chunks.size());
  report["synthesis_chunks"] = chunks;
  report["chunk_timings"] = std::move(chunk_timings);
  report["runtime_reused"] = reused;
  report["timings"] = timer.snapshot();
  report["outputs"] = Json::array({generated_voice_output(output_wav, output_lip, info, params)});
  // Measured from started, which the caller supplies, while the stage timings come from
  // services.clock.
  report["elapsed_seconds"] = round_to(services.wall_clock() - started, 3);
  // The report is written last, after both outputs have their final names.
  write_report(report_path, report);
  return runtime;
}

int run_request_file(const fs::path& request_path, Services& services,
                     const std::function<void(const std::string&)>& write_error) {
  // The runtime that run_synthesis returns is not kept here. Failures go to write_error with
  // FAILURE_PREFIX and no trace.
  return serve_voice_request(
      request_path, services.wall_clock,
      [&services](const Json& request, double started) { run_synthesis(request, started, services); },
      {FAILURE_PREFIX, /*with_trace=*/false}, write_error);
}

}  // namespace tavirel_api::runners::corventa

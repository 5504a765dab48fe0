/*
 * Runs IndexTTS2 voice synthesis for one request. Runtime paths are derived from the model
 * folder's layout and an offline Hugging Face cache is set up. An IndexTts2Runtime is then loaded,
 * or reused when repo, model, cache and flags match. After ffmpeg normalizes the reference audio,
 * the whole text is synthesized at once, or one file per semantic chunk is made and joined into a
 * single WAV with cues. The model's progress reports map into the 44–67 band of overall progress.
 * Outputs are written under temporary names and renamed only after the lip-sync copy and audio
 * info succeed; then the report is written.
 */
#include "tavirel_api/runners/palomir.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/stages/voice_runner_files.hpp"
#include "tavirel_api/runners/request.hpp"
#include "tavirel_api/runners/request_values.hpp"
#include "tavirel_api/runners/values.hpp"
#include "tavirel_api/runners/voice_runner.hpp"

namespace tavirel_api::runners::palomir {
namespace fs = std::filesystem;

namespace {

// A count from a progress description; absurdly long digit runs saturate instead of overflowing.
std::int64_t parse_count(const std::string& digits) {
  // Eighteen digits always fit in int64, so longer runs, and anything parse_int rejects, become
  // INT64_MAX.
  if (digits.size() > 18) return INT64_MAX;
  return parse_int(digits).value_or(INT64_MAX);
}

double progress_fraction(const Json& value) {
  // Booleans are accepted alongside numbers; any other type raises a TypeError worded like
  // Python's comparison error.
  if (value.is_number() || value.is_boolean()) return to_float(value);
  throw RunnerError("TypeError", std::string("'>=' not supported between instances of '") + type_name(value) + "' and 'float'");
}

std::string fixed2(double v) {
  char buf[64];
  // Two decimals, so 0.456 prints as "0.46".
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string segment_name(std::size_t index) {
  char buf[32];
  // Three-digit, zero-padded numbers: index 7 gives segment_007.wav.
  std::snprintf(buf, sizeof buf, "segment_%03zu.wav", index);
  return buf;
}

}  // namespace

// ---- environment -------------------------------------------------------------------------

namespace {
struct RuntimeLayout {
  // runtime_dir is the model folder's grandparent; the other three paths are built from it.
  fs::path runtime_dir, env_dir, site_packages, python_home;
};
RuntimeLayout layout_for(const fs::path& model_dir) {
  // The model folder lies two levels below the runtime folder; without a grandparent there is no
  // runtime folder to find the environment in.
  const fs::path model = resolved_path(model_dir);
  std::size_t depth = 0;
  // Counts the components below the root; an empty last component, as produced by a trailing
  // separator, is not counted.
  for (const fs::path& part : model.relative_path())
    if (!part.empty()) ++depth;
  if (depth < 2) throw RunnerError("IndexError", "model folder has no grandparent: " + model.string());
  RuntimeLayout l;
  // For a model at /srv/runtime/models/idx, runtime_dir is /srv/runtime and the environment is
  // /srv/runtime/envs/windows/index-tts2.
  l.runtime_dir = model.parent_path().parent_path();
  l.env_dir = l.runtime_dir / "envs" / "windows" / "index-tts2";
  l.site_packages = l.env_dir / "Lib" / "site-packages";
  l.python_home = l.runtime_dir / "tools" / "python310";
  return l;
}
}  // namespace

std::vector<fs::path> index_tts2_dll_candidates(const fs::path& model_dir) {
  const RuntimeLayout l = layout_for(model_dir);
  // These fixed folders are listed whether or not they exist; the caller keeps only those that do.
  std::vector<fs::path> out = {l.python_home,
                               l.python_home / "DLLs",
                               l.env_dir / "Scripts",
                               l.site_packages,
                               l.site_packages / "torch" / "lib",
                               l.site_packages / "torchaudio" / "lib",
                               l.site_packages / "tokenizers"};
  // Without site-packages, there are no extension folders to scan.
  if (!is_folder(l.site_packages)) return out;
  std::set<std::string> seen;
  std::vector<fs::path> pyd_folders;
  std::error_code ec;
  // The error_code form makes an unreadable entry end the scan quietly, keeping the folders found
  // so far.
  for (fs::recursive_directory_iterator it(l.site_packages, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string ext = p.extension().string();
    // On Windows, extensions and folder keys are compared case-insensitively: ".PYD" matches, and
    // folders that differ only in case are kept once, in their first spelling.
    if constexpr (kWindowsHost) ext = text::ascii_lower(ext);
    if (ext != ".pyd" || !it->is_regular_file(ec)) continue;
    const fs::path parent = p.parent_path();
    std::string key = parent.string();
    if constexpr (kWindowsHost) key = text::lower(key);
    if (seen.insert(key).second) pyd_folders.push_back(parent);
  }
  // Component-wise order, as path values sort.
  std::sort(pyd_folders.begin(), pyd_folders.end(), [](const fs::path& a, const fs::path& b) {
    if constexpr (kWindowsHost) return fs::path(text::lower(a.string())) < fs::path(text::lower(b.string()));
    return a < b;
  });
  // Folders holding .pyd files come after the fixed list, in sorted order.
  out.insert(out.end(), pyd_folders.begin(), pyd_folders.end());
  return out;
}

void ensure_index_tts2_runtime_paths(const fs::path& model_dir, RunnerHost& host) {
  const RuntimeLayout l = layout_for(model_dir);
  // Each entry is inserted at position 0, so when all three are new they end up as site-packages,
  // DLLs, Lib ahead of the existing entries.
  for (const fs::path& candidate : {l.python_home / "Lib", l.python_home / "DLLs", l.site_packages}) {
    if (!is_folder(candidate)) continue;
    const std::string entry = candidate.string();
    const auto current = host.module_path();
    if (std::find(current.begin(), current.end(), entry) == current.end()) host.insert_module_path(0, entry);
  }
  // Native libraries are found through DLL folders on Windows only; elsewhere the scan is skipped too.
  if constexpr (kWindowsHost) {
    // Only existing folders are registered.
    for (const fs::path& folder : index_tts2_dll_candidates(model_dir))
      if (is_folder(folder)) host.add_dll_directory(folder.string());
  }
}

void configure_huggingface_offline_cache(const fs::path& hf_cache_dir, RunnerHost& host) {
  // The cache folder is created before any variable points at it.
  const fs::path cache = normal_path(hf_cache_dir.string());
  make_folders(cache);
  // HF_HOME is the cache's parent: /data/hf_cache gives /data, and a path with no parent gives
  // ".".
  host.set_env("HF_HOME", cache.parent_path().empty() ? "." : cache.parent_path().string());
  host.set_env("HF_HUB_CACHE", cache.string());
  host.set_env("TRANSFORMERS_CACHE", cache.string());
  // Both offline switches are set, so the libraries use only what is already in the cache.
  host.set_env("HF_HUB_OFFLINE", "1");
  host.set_env("TRANSFORMERS_OFFLINE", "1");
}

std::optional<std::int64_t> positive_int_or_none(const Json& value) {
  // A value to_int cannot read propagates its error; zero and negatives become no value.
  const std::int64_t n = to_int(value);
  if (n > 0) return n;
  return std::nullopt;
}

// ---- runtime -----------------------------------------------------------------------------

IndexTts2Runtime::IndexTts2Runtime(Services& services, fs::path repo, fs::path model, fs::path cache, bool fp16_,
                                   bool deepspeed_, bool cuda_kernel_, StageTimer* timer)
    : repo_dir(std::move(repo)),
      model_dir(std::move(model)),
      hf_cache_dir(std::move(cache)),
      fp16(fp16_),
      deepspeed(deepspeed_),
      cuda_kernel(cuda_kernel_) {
  // The repository goes first on the module path so that import_model_class can load the package
  // from it. The steps run in this order: path, cache variables, import, construction.
  services.host.insert_module_path(0, repo_dir.string());
  configure_huggingface_offline_cache(hf_cache_dir, services.host);
  services.library.import_model_class();
  // timer may be null; marks are then skipped.
  if (timer) timer->mark("import_runtime");
  Json kwargs = Json::object();
  kwargs["model_dir"] = model_dir.string();
  // The configuration is always model_dir/config.yaml.
  kwargs["cfg_path"] = (model_dir / "config.yaml").string();
  kwargs["use_fp16"] = fp16;
  kwargs["use_deepspeed"] = deepspeed;
  kwargs["use_cuda_kernel"] = cuda_kernel;
  tts = services.library.create_model(kwargs);
  if (timer) timer->mark("model_load");
}

bool IndexTts2Runtime::matches(const fs::path& repo, const fs::path& model, const fs::path& cache, bool fp16_,
                               bool deepspeed_, bool cuda_kernel_) const {
  // All six settings must match, with paths compared by same_path, or the runtime is not reused.
  return same_path(repo_dir, repo) && same_path(model_dir, model) && same_path(hf_cache_dir, cache) && fp16 == fp16_ &&
         deepspeed == deepspeed_ && cuda_kernel == cuda_kernel_;
}

// ---- progress ----------------------------------------------------------------------------

std::optional<ProgressTriple> map_index_tts2_model_progress(const Json& value, std::string_view description) {
  static const ProgressTriple kSaving{67, "IndexTTS2 saving audio", "IndexTTS2 saving generated audio"};
  // A "saving audio" description wins over everything else and always maps to 67.
  if (description.find("saving audio") != std::string_view::npos) return kSaving;
  static const Regex kSynthesis(R"(speech synthesis\s+([0-9]+)\s*/\s*([0-9]+))");
  if (auto m = kSynthesis.search(description)) {
    // The counts are clamped so 0 < current <= total. For "speech synthesis 3/8", 3/8*22 = 8.25
    // rounds to 8, giving 52; "0/0" becomes 1/1 and gives 66.
    const std::int64_t total = std::max<std::int64_t>(1, parse_count(m->group(2)));
    const std::int64_t current = std::min(std::max<std::int64_t>(1, parse_count(m->group(1))), total);
    const int percent =
        44 + static_cast<int>(round_half_even(static_cast<double>(current) / static_cast<double>(total) * 22));
    const std::string counts = std::to_string(current) + "/" + std::to_string(total);
    return ProgressTriple{percent, "IndexTTS2 synthesis " + counts, "IndexTTS2 segment progress " + counts};
  }
  // Without a recognised description, the value must be numeric, or a TypeError is raised.
  const double fraction = progress_fraction(value);
  if (fraction >= 0.9) return kSaving;
  if (fraction >= 0.2) {
    // A fraction of 0.5 gives 42+13.5 = 55.5, which rounds half to even to 56; results are clamped
    // to 44..66.
    const double rounded = round_half_even(42 + fraction * 27);
    const int percent = static_cast<int>(std::min(66.0, std::max(44.0, rounded)));
    return ProgressTriple{percent, "IndexTTS2 synthesis running", "IndexTTS2 model progress " + fixed2(fraction)};
  }
  // Fractions below 0.2 produce no report.
  return std::nullopt;
}

void install_index_tts2_progress_bridge(IndexTts2Model& tts, const ProgressCallback& progress_callback) {
  // Without a callback, no hook is installed.
  if (!progress_callback) return;
  tts.set_progress_hook([progress_callback](const Json& value, const std::optional<std::string>& desc) {
    // A missing description is matched as an empty string, so only the numeric value decides.
    const std::string description = desc.value_or("");
    if (auto mapped = map_index_tts2_model_progress(value, description))
      progress_callback(mapped->progress, mapped->message, mapped->log_message);
  });
}

// ---- text --------------------------------------------------------------------------------

std::vector<std::string> split_semantic_timeline_text(std::string_view input) {
  // Runs of white space become one blank; the ends are stripped.
  std::u32string normalised;
  bool in_space = false;
  for (char32_t cp : text::decode_utf8(input)) {
    if (text::is_space(cp)) {
      in_space = true;
      continue;
    }
    // One blank is added only before a non-space character that follows a gap, and never at the
    // start, so both ends come out stripped.
    if (in_space && !normalised.empty()) normalised += U' ';
    in_space = false;
    normalised += cp;
  }
  std::vector<std::string> chunks;
  auto flush = [&chunks](std::u32string_view piece) {
    const std::string t = text::trim(text::encode_utf8(piece));
    if (!t.empty()) chunks.push_back(t);
  };
  static const std::u32string kBoundaries = text::decode_utf8(SEMANTIC_TIMELINE_PUNCTUATION);
  static const std::u32string kClosing = text::decode_utf8(TRAILING_QUOTES);
  std::u32string current;
  bool pending_boundary = false;
  for (char32_t cp : normalised) {
    current += cp;
    // A boundary mark makes a split pending. Further marks and closing quotes stay in the same
    // chunk, and the first other character ends it: aXQb, with X a boundary and Q a closing quote,
    // gives aXQ and b.
    if (kBoundaries.find(cp) != std::u32string::npos) {
      pending_boundary = true;
    } else if (pending_boundary && kClosing.find(cp) != std::u32string::npos) {
      continue;
    } else if (pending_boundary) {
      // The character that ended the chunk is already in current, so it is cut off here and starts
      // the next chunk.
      flush(std::u32string_view(current).substr(0, current.size() - 1));
      current = std::u32string(1, cp);
      pending_boundary = false;
    }
  }
  // Text after the last boundary is kept as a final chunk; pieces that trim to empty are dropped.
  flush(current);
  return chunks;
}

// ---- synthesis ---------------------------------------------------------------------------

Json index_tts2_infer_arguments(const fs::path& prepared_reference, const std::string& text, const fs::path& output_path,
                                const Json& params) {
  // A given value converted the way the library takes it; the table's default otherwise.
  const auto param = [&params](const char* key) -> std::optional<Json> {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    // A key that is present is returned even when its value is null.
    return *it;
  };
  const auto as_float = [&](const char* key) -> Json {
    auto v = param(key);
    // A given value that cannot be converted raises an error; only an absent key falls back to the
    // table's default.
    return v ? Json(to_float(*v)) : voice_param_read_default(key);
  };
  const auto as_int = [&](const char* key) -> Json {
    auto v = param(key);
    return v ? Json(to_int(*v)) : voice_param_read_default(key);
  };
  const auto as_bool = [&](const char* key) -> Json {
    auto v = param(key);
    return v ? Json(truthy(*v)) : voice_param_read_default(key);
  };
  const auto or_none = [&](const char* key) -> Json {
    auto v = param(key);
    // Any falsy given value, such as an empty string, false or 0, becomes null.
    return v && truthy(*v) ? *v : Json();
  };
  Json kwargs = Json::object();
  kwargs["spk_audio_prompt"] = prepared_reference.string();
  kwargs["text"] = text;
  kwargs["output_path"] = output_path.string();
  kwargs["emo_audio_prompt"] = or_none("emo_audio_prompt");
  kwargs["emo_alpha"] = as_float("emo_alpha");
  // emo_vector is passed on exactly as voice_param returns it, unconverted.
  kwargs["emo_vector"] = voice_param(params, "emo_vector");
  kwargs["use_emo_text"] = as_bool("use_emo_text");
  kwargs["emo_text"] = or_none("emo_text");
  kwargs["use_random"] = as_bool("use_random");
  kwargs["interval_silence"] = as_int("interval_silence");
  kwargs["verbose"] = as_bool("verbose");
  kwargs["max_text_tokens_per_segment"] = as_int("max_text_tokens_per_segment");
  kwargs["do_sample"] = as_bool("do_sample");
  kwargs["top_p"] = as_float("top_p");
  const auto top_k = positive_int_or_none(voice_param(params, "top_k"));
  // Non-positive top_k values become null.
  kwargs["top_k"] = top_k ? Json(*top_k) : Json();
  kwargs["temperature"] = as_float("temperature");
  kwargs["length_penalty"] = as_float("length_penalty");
  kwargs["num_beams"] = as_int("num_beams");
  kwargs["repetition_penalty"] = as_float("repetition_penalty");
  kwargs["max_mel_tokens"] = as_int("max_mel_tokens");
  return kwargs;
}

void infer_index_tts2_audio(IndexTts2Model& tts, const fs::path& prepared_reference, const std::string& text,
                            const fs::path& output_path, const Json& params) {
  tts.infer(index_tts2_infer_arguments(prepared_reference, text, output_path, params));
}

Json concatenate_wav_segments(const std::vector<std::string>& chunks, const std::vector<fs::path>& segment_paths,
                              const std::vector<AudioInfo>& segment_infos, const fs::path& output_path,
                              std::int64_t silence_milliseconds) {
  // With no segments there is nothing to join, and nothing is written.
  if (segment_paths.empty()) throw RunnerError("RuntimeError", "No segment cue audio generated");
  make_folders(output_path.parent_path());
  WavFormat format;
  {
    // The first segment fixes the output format; its reader is closed before the writer opens.
    WavReader first(segment_paths.front());
    format = first.format();
  }
  // Silence is truncated to whole frames: 22050 Hz and 333 ms give 7342.65, so 7342.
  const auto silence_frames = static_cast<std::int64_t>(static_cast<double>(format.frame_rate) *
                                                        static_cast<double>(silence_milliseconds) / 1000.0);
  WavWriter out(output_path, format);
  // Frames are copied in blocks, so memory stays bounded however long a segment is.
  std::vector<char> buffer(static_cast<std::size_t>(format.frame_bytes()) * 65536);
  Json cues = Json::array();
  std::int64_t cursor = 0;
  for (std::size_t i = 0; i < segment_paths.size(); ++i) {
    // Checked before indexing, so a shorter chunk or info list is never read past its end; more
    // chunks than files is caught after the loop.
    if (i >= chunks.size() || i >= segment_infos.size())
      throw RunnerError("ValueError", "segment texts, files and sizes differ in number");
    {
      WavReader segment(segment_paths[i]);
      const WavFormat& f = segment.format();
      // Every segment must share the first one's channels, sample width and rate, or the join
      // fails.
      if (f.channels != format.channels || f.sample_width != format.sample_width || f.frame_rate != format.frame_rate)
        throw RunnerError("RuntimeError", "IndexTTS2 semantic segment audio format mismatch");
      for (std::size_t n; (n = segment.read(buffer.data(), buffer.size())) > 0;) out.write(buffer.data(), n);
    }
    const std::int64_t start = cursor;
    // Cue times come from the segment_infos frame counts. At 24000 Hz, segments of 48000 and 24000
    // frames with 6000 frames of silence give cue 2 a span from frame 54000 to 78000.
    cursor += segment_infos[i].num_frames;
    Json cue = Json::object();
    cue["index"] = static_cast<std::int64_t>(i + 1);
    cue["start_seconds"] = frames_to_seconds(start, format.frame_rate);
    cue["end_seconds"] = frames_to_seconds(cursor, format.frame_rate);
    cue["text"] = chunks[i];
    cue["duration_seconds"] = frames_to_seconds(segment_infos[i].num_frames, format.frame_rate);
    cue["audio_path"] = segment_paths[i].string();
    cues.push_back(std::move(cue));
    // Silence goes only between segments, never after the last.
    if (i + 1 < segment_paths.size() && silence_frames > 0) {
      out.write_silence(silence_frames);
      cursor += silence_frames;
    }
  }
  if (chunks.size() != segment_paths.size() || segment_infos.size() != segment_paths.size())
    throw RunnerError("ValueError", "segment texts, files and sizes differ in number");
  // The output is closed only after the count check passes.
  out.close();
  return cues;
}

Json synthesize_segment_cues(IndexTts2Model& tts, const fs::path& prepared_reference, const std::string& text,
                             const fs::path& output_path, const Json& params, const ProgressCallback& progress_callback) {
  const std::vector<std::string> chunks = split_semantic_timeline_text(text);
  // With zero or one chunk, the whole original text is synthesized once and a single cue spans the
  // file.
  if (chunks.size() <= 1) {
    infer_index_tts2_audio(tts, prepared_reference, text, output_path, params);
    const AudioInfo info = read_audio_info(output_path);
    const double duration = frames_to_seconds(info.num_frames, info.sample_rate);
    Json cue = Json::object();
    cue["index"] = 1;
    cue["start_seconds"] = 0.0;
    cue["end_seconds"] = duration;
    cue["text"] = text;
    cue["duration_seconds"] = duration;
    cue["audio_path"] = output_path.string();
    return Json::array({cue});
  }
  const fs::path folder = output_path.parent_path() / SEGMENT_FOLDER;
  std::error_code ec;
  // An existing segment folder is removed first so old segments never mix in; a failed removal
  // raises an OS error.
  if (fs::exists(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec) throw_os_error(ec.value(), folder);
  }
  make_folders(folder);
  const std::size_t n = chunks.size();
  std::vector<fs::path> paths;
  std::vector<AudioInfo> infos;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string& chunk = chunks[i - 1];
    const fs::path segment = folder / segment_name(i);
    // Progress is 44 plus round(i/n*22), capped at 66. With n=4 this gives 50, 55, 60, 66, because
    // 16.5 rounds to even 16.
    const double r = round_half_even(static_cast<double>(i) / static_cast<double>(n) * 22);
    const int percent = std::min(66, 44 + static_cast<int>(r));
    const std::string counts = std::to_string(i) + "/" + std::to_string(n);
    emit_progress(progress_callback, percent, "IndexTTS2 segment cue " + counts,
                  "IndexTTS2 segment cue=" + std::to_string(i) + " total=" + std::to_string(n) + " text=" + chunk);
    infer_index_tts2_audio(tts, prepared_reference, chunk, segment, params);
    // Each chunk must leave its file behind, or the run stops and names the chunk.
    if (!fs::exists(segment, ec))
      throw RunnerError("RuntimeError", "IndexTTS2 segment cue did not produce audio: " + chunk);
    paths.push_back(segment);
    infos.push_back(read_audio_info(segment));
  }
  // The same interval_silence is also passed to each infer call; here negatives are treated as 0.
  const std::int64_t silence = std::max<std::int64_t>(0, to_int(voice_param(params, "interval_silence")));
  Json cues = concatenate_wav_segments(chunks, paths, infos, output_path, silence);
  fs::remove_all(folder, ec);  // leftovers are wiped by the next run
  return cues;
}

// ---- the run -----------------------------------------------------------------------------

std::shared_ptr<IndexTts2Runtime> run_synthesis(const Json& request, double started, Services& services,
                                                std::shared_ptr<IndexTts2Runtime> runtime,
                                                const ProgressCallback& progress_callback) {
  StageTimer timer(services.clock);
  const fs::path repo_dir = path_value(request, voice_request_keys::REPO_DIR);
  const fs::path model_dir = path_value(request, voice_request_keys::MODEL_DIR);
  // The search paths are set on every run, even before reuse is decided; a model folder without a
  // grandparent fails here.
  ensure_index_tts2_runtime_paths(model_dir, services.host);
  // Without hf_cache_dir, the cache is repo/checkpoints/hf_cache.
  const fs::path hf_cache_dir = given(request, voice_request_keys::HF_CACHE_DIR) ? path_value(request, voice_request_keys::HF_CACHE_DIR)
                                                               : repo_dir / "checkpoints" / "hf_cache";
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
  // A missing or falsy reference stops the run before any model loads.
  if (!truthy(reference)) throw RunnerError("ValueError", "IndexTTS2 zero-shot synthesis requires reference_audio_path");
  const Json params = params_value(request);
  const bool fp16 = truthy(voice_param(params, "fp16"));
  const bool deepspeed = truthy(voice_param(params, "deepspeed"));
  const bool cuda_kernel = truthy(voice_param(params, "cuda_kernel"));

  // Any difference in the six settings loads a fresh runtime in place of the one passed in.
  const bool reused = runtime && runtime->matches(repo_dir, model_dir, hf_cache_dir, fp16, deepspeed, cuda_kernel);
  if (reused) {
    emit_progress(progress_callback, 35, "IndexTTS2 runtime reused", "IndexTTS2 model is already loaded in worker");
    // Both branches mark import_runtime and model_load, so the timings always contain those
    // stages.
    timer.mark("import_runtime");
    timer.mark("model_load");
  } else {
    emit_progress(progress_callback, 33, "IndexTTS2 model loading", "IndexTTS2 loading model_dir=" + model_dir.string());
    runtime = std::make_shared<IndexTts2Runtime>(services, repo_dir, model_dir, hf_cache_dir, fp16, deepspeed, cuda_kernel,
                                                 &timer);
    emit_progress(progress_callback, 36, "IndexTTS2 model loaded", "IndexTTS2 model load completed");
  }

  // The prepared reference has a fixed name beside the output and is rewritten on each run.
  const fs::path prepared = output_wav.parent_path() / "reference_prompt.wav";
  const std::string ffmpeg_exe = optional_text(request, voice_request_keys::FFMPEG_EXE);
  emit_progress(progress_callback, 38, "IndexTTS2 preparing reference audio", "IndexTTS2 normalizing prepared reference audio");
  normalize_reference_audio(normal_path(value_text(reference)), prepared, ffmpeg_exe, services.ffmpeg_timeout);
  timer.mark("normalize_reference_audio");

  const Json& text_value = required(request, voice_request_keys::TEXT);
  const std::string text = value_text(text_value);
  emit_progress(progress_callback, 42, "IndexTTS2 inference started",
                "IndexTTS2 target text chars=" + std::to_string(text::length(text)));
  // The bridge is installed on every run, after loading and before inference.
  install_index_tts2_progress_bridge(*runtime->tts, progress_callback);

  Json cues = Json::array();
  if (truthy(voice_param(params, "semantic_segment_synthesis")))
    cues = synthesize_segment_cues(*runtime->tts, prepared, text, working_wav, params, progress_callback);
  else
    infer_index_tts2_audio(*runtime->tts, prepared, text, working_wav, params);
  timer.mark("inference_total");
  std::error_code ec;
  // Both synthesis paths must leave the working file in place.
  if (!fs::exists(working_wav, ec)) throw RunnerError("RuntimeError", "No audio generated");

  emit_progress(progress_callback, 68, "IndexTTS2 normalizing output audio", "IndexTTS2 creating lip-sync 16k audio");
  normalize_audio(working_wav, working_lip, ffmpeg_exe, services.ffmpeg_timeout);
  timer.mark("normalize_lip16k_audio");
  const AudioInfo info = read_audio_info(working_wav);
  timer.mark("read_audio_info");
  // The voice is renamed first, then its lip-sync copy.
  fs::rename(working_wav, output_wav);
  fs::rename(working_lip, output_lip);
  // A single cue is the whole voice: it names the voice by its final name.
  for (Json& cue : cues)
    if (cue.value("audio_path", "") == working_wav.string()) cue["audio_path"] = output_wav.string();

  Json report = Json::object();
  report["project"] = "IndexTTS2";
  report["model"] = required(request, voice_request_keys::MODEL_ID);
  report["mode"] = voice_param(params, "mode");
  report["target_text"] = text_value;
  report["reference_audio_path"] = value_text(reference);
  report["prepared_reference_audio_path"] = prepared.string();
  // Plain synthesis has no cues, so its timing source is null.
  report["timing_source"] = cues.empty() ? Json() : Json("tts_segment_synthesis");
  report["cues"] = std::move(cues);
  report["runtime_reused"] = reused;
  report["timings"] = timer.snapshot();
  report["outputs"] = Json::array({generated_voice_output(output_wav, output_lip, info, params)});
  // Elapsed time counts from the caller's start time, not from this function's entry.
  report["elapsed_seconds"] = round_to(services.wall_clock() - started, 3);
  write_report(report_path, report);
  return runtime;
}

int run_request_file(const fs::path& request_path, Services& services,
                     const std::function<void(const std::string&)>& write_error) {
  // The lambda drops the runtime that run_synthesis returns, so requests served here never reuse a
  // loaded model.
  return serve_voice_request(
      request_path, services.wall_clock,
      [&services](const Json& request, double started) { run_synthesis(request, started, services); },
      {FAILURE_PREFIX, /*with_trace=*/true}, write_error);
}

}  // namespace tavirel_api::runners::palomir

#pragma once
// The IndexTTS2 runner: request reading, model runtime, progress bridge, segment synthesis,
// WAV concatenation and the report. The model library is reached through IndexTts2Library.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/runners/ffmpeg.hpp"
#include "tavirel_api/runners/host.hpp"
#include "tavirel_api/runners/progress.hpp"
#include "tavirel_api/runners/stage_timer.hpp"
#include "tavirel_api/runners/wav.hpp"

namespace tavirel_api::runners::palomir {

inline constexpr std::string_view STRONG_PUNCTUATION = "。！？!?；;";
inline constexpr std::string_view WEAK_PUNCTUATION = "，,、：:";
inline constexpr std::string_view SEMANTIC_TIMELINE_PUNCTUATION = "。！？!?；;，,、：:";
inline constexpr std::string_view TRAILING_QUOTES = "”’」』）】》";
inline constexpr std::string_view SEGMENT_FOLDER = "index_tts2_segment_cues";

// The loaded model object (class IndexTTS2 of indextts.infer_v2).
class IndexTts2Model {
 public:
  // Receives the library's progress reports: a fraction (any value the library passes) and an
  // optional description.
  using ProgressHook = std::function<void(const Json& value, const std::optional<std::string>& desc)>;
  virtual ~IndexTts2Model() = default;
  // Sets the object's gr_progress attribute.
  virtual void set_progress_hook(ProgressHook hook) = 0;
  // One infer(**kwargs) call; the library writes kwargs["output_path"].
  virtual void infer(const Json& kwargs) = 0;
};

class IndexTts2Library {
 public:
  virtual ~IndexTts2Library() = default;
  // from indextts.infer_v2 import IndexTTS2
  virtual void import_model_class() = 0;
  // IndexTTS2(**kwargs)
  virtual std::shared_ptr<IndexTts2Model> create_model(const Json& kwargs) = 0;
};

// What a run works with besides the request.
struct Services {
  RunnerHost& host;
  IndexTts2Library& library;
  std::chrono::milliseconds ffmpeg_timeout = kFfmpegTimeout;
  StageTimer::Clock clock = monotonic_seconds;
  std::function<double()> wall_clock = wall_seconds;
};

// One loaded model with the six settings it was loaded with.
class IndexTts2Runtime {
 public:
  IndexTts2Runtime(Services& services, std::filesystem::path repo_dir, std::filesystem::path model_dir,
                   std::filesystem::path hf_cache_dir, bool fp16, bool deepspeed, bool cuda_kernel,
                   StageTimer* timer = nullptr);
  bool matches(const std::filesystem::path& repo_dir, const std::filesystem::path& model_dir,
               const std::filesystem::path& hf_cache_dir, bool fp16, bool deepspeed, bool cuda_kernel) const;

  const std::filesystem::path repo_dir, model_dir, hf_cache_dir;
  const bool fp16, deepspeed, cuda_kernel;
  std::shared_ptr<IndexTts2Model> tts;
};

// Environment preparation.
void ensure_index_tts2_runtime_paths(const std::filesystem::path& model_dir, RunnerHost& host);
// The DLL folder candidates for a model folder, .pyd folders included (used on Windows only).
std::vector<std::filesystem::path> index_tts2_dll_candidates(const std::filesystem::path& model_dir);
void configure_huggingface_offline_cache(const std::filesystem::path& hf_cache_dir, RunnerHost& host);
std::optional<std::int64_t> positive_int_or_none(const Json& value);

// Progress.
std::optional<ProgressTriple> map_index_tts2_model_progress(const Json& value, std::string_view description);
void install_index_tts2_progress_bridge(IndexTts2Model& tts, const ProgressCallback& progress_callback);

// Synthesis.
std::vector<std::string> split_semantic_timeline_text(std::string_view text);
// The twenty keyword arguments of one infer call, converted and defaulted, in order.
Json index_tts2_infer_arguments(const std::filesystem::path& prepared_reference, const std::string& text,
                                const std::filesystem::path& output_path, const Json& params);
void infer_index_tts2_audio(IndexTts2Model& tts, const std::filesystem::path& prepared_reference, const std::string& text,
                            const std::filesystem::path& output_path, const Json& params);
Json concatenate_wav_segments(const std::vector<std::string>& chunks, const std::vector<std::filesystem::path>& segment_paths,
                              const std::vector<AudioInfo>& segment_infos, const std::filesystem::path& output_path,
                              std::int64_t silence_milliseconds);
Json synthesize_segment_cues(IndexTts2Model& tts, const std::filesystem::path& prepared_reference, const std::string& text,
                             const std::filesystem::path& output_path, const Json& params,
                             const ProgressCallback& progress_callback = nullptr);

// Serves one request and writes its report; returns the runtime used (the given one when reused).
std::shared_ptr<IndexTts2Runtime> run_synthesis(const Json& request, double started, Services& services,
                                                std::shared_ptr<IndexTts2Runtime> runtime = nullptr,
                                                const ProgressCallback& progress_callback = nullptr);

// The program after its command line: reads the request file and runs it. Returns the exit status;
// failures are written through `write_error`.
int run_request_file(const std::filesystem::path& request_path, Services& services,
                     const std::function<void(const std::string&)>& write_error);

inline constexpr std::string_view DESCRIPTION = "Run IndexTTS2 synthesis.";
inline constexpr std::string_view FAILURE_PREFIX = "IndexTTS2 runner failed: ";

}  // namespace tavirel_api::runners::palomir

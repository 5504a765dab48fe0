#pragma once
// The CosyVoice3 runner: prompt preparation, text chunking, chunk-by-chunk zero-shot synthesis,
// the lip-sync copy and the report. The model library is reached through CosyVoice3Library.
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

namespace tavirel_api::runners::corventa {

inline constexpr std::string_view PROMPT_PREFIX = "You are a helpful assistant.<|endofprompt|>";
inline constexpr std::string_view END_OF_PROMPT = "<|endofprompt|>";
inline constexpr std::size_t DEFAULT_MAX_CHUNK_CHARS = 60;

// The audio pieces one run's inferences yielded, kept on the model's side until they are joined.
class CosyVoice3Speech {
 public:
  virtual ~CosyVoice3Speech() = default;
  virtual std::size_t piece_count() const = 0;
  // Joins the pieces along the time axis and saves them as a WAV file.
  virtual void save(const std::filesystem::path& path, std::int64_t sample_rate) = 0;
};

// The loaded model object (what AutoModel of cosyvoice.cli.cosyvoice returns).
class CosyVoice3Model {
 public:
  virtual ~CosyVoice3Model() = default;
  virtual std::int64_t sample_rate() = 0;
  // Whether the model has a frontend offering text_normalize.
  virtual bool has_text_normalize() = 0;
  // frontend.text_normalize(text, split=False, text_frontend=True), in its text form.
  virtual std::string text_normalize(const std::string& text) = 0;
  // frontend.text_normalize(text, split=True, text_frontend=True), each item in its text form.
  virtual std::vector<std::string> text_normalize_split(const std::string& text) = 0;
  virtual std::unique_ptr<CosyVoice3Speech> new_speech() = 0;
  // inference_zero_shot(chunk, prompt, prompt_wav, stream=False, speed=speed, text_frontend=False);
  // every yielded "tts_speech", moved to host memory, is added to `speech`.
  virtual void inference_zero_shot(const std::string& chunk, const std::string& prompt_text,
                                   const std::string& prompt_wav, double speed, CosyVoice3Speech& speech) = 0;
};

class CosyVoice3Library {
 public:
  virtual ~CosyVoice3Library() = default;
  // import torch, torchaudio; from cosyvoice.cli.cosyvoice import AutoModel
  virtual void import_runtime() = 0;
  // AutoModel(**kwargs)
  virtual std::shared_ptr<CosyVoice3Model> load_model(const Json& kwargs) = 0;
  // torchaudio.info(path) when torchaudio offers it; none otherwise.
  virtual std::optional<AudioInfo> torchaudio_info(const std::filesystem::path& path) = 0;
};

struct Services {
  RunnerHost& host;
  CosyVoice3Library& library;
  std::chrono::milliseconds ffmpeg_timeout = kFfmpegTimeout;
  StageTimer::Clock clock = monotonic_seconds;
  std::function<double()> wall_clock = wall_seconds;
};

class CosyVoice3Runtime {
 public:
  CosyVoice3Runtime(Services& services, std::filesystem::path repo_dir, std::filesystem::path model_dir, bool fp16,
                    StageTimer* timer = nullptr);
  bool matches(const std::filesystem::path& repo_dir, const std::filesystem::path& model_dir, bool fp16) const;

  const std::filesystem::path repo_dir, model_dir;
  const bool fp16;
  std::shared_ptr<CosyVoice3Model> cosyvoice;
};

// Text chunking.
std::string prompt_text_for_cosyvoice3(const std::string& prompt_text);
std::string normalize_prompt_text(CosyVoice3Model& cosyvoice, const std::string& prompt_text, bool text_frontend);
std::vector<std::string> synthesis_text_chunks(CosyVoice3Model& cosyvoice, const std::string& text,
                                               const std::string& prompt_text, bool text_frontend);
std::vector<std::string> merge_short_synthesis_chunks(const std::vector<std::string>& chunks, const std::string& prompt_text,
                                                      std::optional<std::size_t> min_chunk_chars = std::nullopt,
                                                      std::size_t max_chunk_chars = DEFAULT_MAX_CHUNK_CHARS);
std::vector<std::string> split_synthesis_chunk_by_length(const std::string& chunk, std::size_t max_chars);
std::vector<std::string> repair_bad_synthesis_chunk_boundaries(const std::vector<std::string>& chunks, std::size_t max_chars);
// Index of the character after which to cut, or -1.
std::int64_t natural_split_index(const std::string& chunk, std::size_t max_chars, std::string_view punctuation);

int chunk_progress(std::size_t index, std::size_t chunk_count);
AudioInfo read_audio_info(const std::filesystem::path& path, CosyVoice3Library& library);

std::shared_ptr<CosyVoice3Runtime> run_synthesis(const Json& request, double started, Services& services,
                                                 std::shared_ptr<CosyVoice3Runtime> runtime = nullptr,
                                                 const ProgressCallback& progress_callback = nullptr);

int run_request_file(const std::filesystem::path& request_path, Services& services,
                     const std::function<void(const std::string&)>& write_error);

inline constexpr std::string_view DESCRIPTION = "Run CosyVoice3 synthesis.";
inline constexpr std::string_view FAILURE_PREFIX = "CosyVoice3 runner failed: ";

}  // namespace tavirel_api::runners::corventa

// Joining the IndexTTS2 runner's segment WAVs: 200 segments, 10 minutes of 24 kHz mono speech.
// Reports the real-time factor and the process's peak memory (which the join should not raise
// beyond one copy buffer).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tavirel_api/runners/palomir.hpp"
#include "tavirel_api/runners/wav.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api::runners;

namespace {

constexpr int kSegments = 200;
constexpr int kRate = 24000;
constexpr std::int64_t kSilenceMs = 200;
// 600 s of audio in all, silences included.
constexpr std::int64_t kSilenceFrames = kRate * kSilenceMs / 1000;
// Silence is 24000 × 200 / 1000 = 4800 frames. Each segment is then (14,400,000 − 199 × 4800) /
// 200 = 67,224 frames (about 2.8 s). 200 segments plus 199 gaps come to exactly 14,400,000 frames,
// which is 600 s.
constexpr std::int64_t kSegmentFrames = (600LL * kRate - (kSegments - 1) * kSilenceFrames) / kSegments;

// Writes the 200 segment files once and keeps three parallel lists, texts, paths and audio infos,
// in the order the join takes them.
struct Segments {
  fs::path dir;
  std::vector<std::string> texts;
  std::vector<fs::path> paths;
  std::vector<AudioInfo> infos;

  Segments() {
    // The folder name carries the process id, so two runs at once do not share files.
    dir = fs::temp_directory_path() / ("runners-concat-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Two bytes per frame, 134,448 bytes in all. The index times 31, cut to a byte, fills it with
    // a repeating non-zero pattern.
    std::string frames(static_cast<std::size_t>(kSegmentFrames) * 2, '\0');
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<char>(i * 31);
    for (int i = 0; i < kSegments; ++i) {
      const fs::path p = dir / ("segment_" + std::to_string(i + 1) + ".wav");
      WavWriter out(p, {1, 2, kRate});
      out.write(frames.data(), frames.size());
      out.close();
      texts.push_back("句子" + std::to_string(i + 1) + "。");
      paths.push_back(p);
      infos.push_back(read_audio_info(p));
    }
  }
  ~Segments() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// ru_maxrss is the highest resident size the process has reached so far; Linux reports it in
// kilobytes. It never falls, so the growth stays 0 when the join remains under an earlier peak.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_ConcatenateSegments(benchmark::State& state) {
  // Static, so the 200 files are written only once per process.
  static Segments segments;
  const long before = peak_rss_kb();
  const fs::path out = segments.dir / "generated_voice.wav";
  for (auto _ : state) {
    auto cues = palomir::concatenate_wav_segments(segments.texts, segments.paths, segments.infos, out, kSilenceMs);
    benchmark::DoNotOptimize(cues);
  }
  // Reads the length back from the written file. With the constants above it should be 600 s.
  const double audio_seconds = static_cast<double>(read_audio_info(out).num_frames) / kRate;
  state.counters["audio_s"] = audio_seconds;
  // kIsRate divides by elapsed time, giving seconds of audio per second of wall time. For example,
  // 600 s joined in 0.5 s reads 1200.
  state.counters["x_realtime"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["segment_MB"] = static_cast<double>(kSegmentFrames * 2) / 1e6;
  // The difference in kilobytes divided by 1024 gives MB.
  state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kb() - before) / 1024.0;
}
BENCHMARK(BM_ConcatenateSegments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

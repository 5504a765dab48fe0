// Silence detection over a 10-minute 16 kHz voice (speech-like tone bursts and pauses), and the
// whole subtitle stage for a 300-cue script with word timestamps: cue plans, exact alignment,
// silence detection over its 16 kHz voice, snapping and the four files in a fresh artifact folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/subtitles/builder.hpp"
#include "tavirel_api/subtitles/silence.hpp"

using namespace tavirel_api;
namespace fs = std::filesystem;

namespace {

constexpr int kRate = 16000;

// Writes v little-endian in the given number of bytes: 16000 (0x3E80) in 4 bytes becomes 0x80,
// 0x3E, 0, 0.
void put(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Mono 16-bit PCM: each span {seconds, loud} is a wavering tone or near-silence.
void write_voice(const fs::path& path, const std::vector<std::pair<double, bool>>& spans) {
  std::vector<std::int16_t> samples;
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 20);
  for (const auto& [seconds, loud] : spans) {
    const auto n = static_cast<std::size_t>(seconds * kRate);
    for (std::size_t i = 0; i < n; ++i) {
      // Time comes from the running sample count, so the tone's phase carries on across spans
      // instead of restarting at each one.
      const double t = static_cast<double>(samples.size()) / kRate;
      // A 180 Hz tone whose amplitude follows a 3 Hz swing between 0.2 and 1.0 of 6000, that is
      // 1200 to 6000. Quiet spans get only the noise, with a standard deviation of 20.
      const double v = loud ? 6000 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) : 0.0;
      samples.push_back(static_cast<std::int16_t>(v + noise(rng)));
    }
  }
  std::ofstream out(path, std::ios::binary);
  // Two bytes per sample. Ten minutes is 9,600,000 samples, or 19,200,000 bytes, which fits in 32
  // bits.
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out << "RIFF";
  // The RIFF size is everything after this field: 4 bytes for "WAVE", 24 for the fmt chunk and 8
  // for the data header, plus the samples.
  put(out, 36 + bytes, 4);
  out << "WAVEfmt ";
  // The fmt chunk as the WAVE format lays it out: chunk size 16, format 1 (PCM), 1 channel, the
  // rate, a byte rate of rate × 2, a block align of 2, and 16 bits per sample.
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, kRate, 4);
  put(out, kRate * 2, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out << "data";
  put(out, bytes, 4);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
}

fs::path temp_dir() {
  char pattern[] = "/tmp/tavirel-subtitle-bench-XXXXXX";
  return ::mkdtemp(pattern);
}

void BM_DetectSilence_10min(benchmark::State& state) {
  const fs::path dir = temp_dir();
  std::vector<std::pair<double, bool>> spans;
  // 200 cycles of 2.6 s of tone and 0.4 s of quiet, which is 600 s in all.
  for (double t = 0; t < 600.0; t += 3.0) spans.insert(spans.end(), {{2.6, true}, {0.4, false}});
  write_voice(dir / "voice.wav", spans);
  std::size_t intervals = 0;
  // Only the last iteration's count is kept for the counter.
  for (auto _ : state) intervals = subtitles::detect_wav_silence_intervals(dir / "voice.wav").size();
  state.counters["intervals"] = static_cast<double>(intervals);
  // kIsRate divides by the elapsed time, so this is seconds of audio handled per second: a
  // multiple of real time.
  state.counters["x_realtime"] =
      benchmark::Counter(600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  fs::remove_all(dir);
}
BENCHMARK(BM_DetectSilence_10min)->Unit(benchmark::kMillisecond);

// 300 sentences of 8 to 14 characters, spoken two characters to a word, 0.18 s a character,
// with a 0.3 s pause after each sentence.
struct Job {
  fs::path dir;
  std::string script;
  Json segments = Json::array();
  VoiceGenerationResult voice;
};

Job make_job() {
  Job job;
  job.dir = temp_dir();
  const std::u32string pool = U"今天我们来聊一聊怎样把一段文字变成好看的字幕视频大家可以跟着步骤一起做起来效果非常不错";
  std::mt19937 rng(11);
  std::vector<std::pair<double, bool>> spans;
  double t = 0;
  for (int s = 0; s < 300; ++s) {
    // rng() % 7 is 0 to 6, which gives 8 to 14 characters.
    const int length = 8 + static_cast<int>(rng() % 7);
    std::u32string sentence;
    for (int i = 0; i < length; ++i) sentence.push_back(pool[rng() % pool.size()]);
    Json words = Json::array();
    // With an odd length, the last word has one character: 9 gives four two-character words and
    // one single.
    for (int i = 0; i < length; i += 2) {
      const std::u32string word = sentence.substr(static_cast<std::size_t>(i), 2);
      // Each word starts where the previous one ended. A two-character word starting at 1.00 ends
      // at 1.36.
      const double end = t + 0.18 * static_cast<double>(word.size());
      words.push_back({{"text", text::encode_utf8(word)}, {"start", t}, {"end", end}});
      t = end;
    }
    job.segments.push_back({{"text", text::encode_utf8(sentence)}, {"words", words}});
    // Every fifth sentence ends with "！" and the rest with "。".
    job.script += text::encode_utf8(sentence) + (s % 5 == 4 ? "！" : "。");
    // The voice mirrors the timestamps: a tone for 0.18 s per character, then 0.3 s of quiet for
    // the pause.
    spans.insert(spans.end(), {{0.18 * length, true}, {0.3, false}});
    t += 0.3;
  }
  write_voice(job.dir / "voice.wav", spans);
  job.voice.audio_path = (job.dir / "voice.wav").string();
  // t includes the pause after the last sentence, so the duration matches the total of the spans
  // written to the file.
  job.voice.duration_seconds = t;
  return job;
}

void BM_SubtitleStage_300Cues(benchmark::State& state) {
  Job job = make_job();
  const Json segments = job.segments;
  // Whatever voice and script it is given, the callback returns the prepared segments, so the word
  // timestamps come from the job.
  BasicSubtitleBuilder builder(28, [segments](const VoiceGenerationResult&, const std::string&) { return segments; });
  const auto payload = std::make_shared<const Json>(Json::object());
  SubtitleGenerationResult result;
  // Each job writes into its own artifact folder.
  int run = 0;
  for (auto _ : state) {
    // An empty JSON object is the payload, and it is shared by every iteration.
    const RunnerContext context{"bench", job.dir, job.dir / ("run-" + std::to_string(run++)), payload, nullptr};
    result = builder.build(context, job.script, job.voice);
  }
  // The counters come from the last iteration's report.
  const Json report = read_json_file(result.report_path);
  state.counters["display_cues"] = report["display_cue_count"].get<double>();
  state.counters["timeline_cues"] = report["cue_count"].get<double>();
  state.counters["voice_s"] = *job.voice.duration_seconds;
  // This is 1 only when the report's timing source is "speech_alignment".
  state.counters["aligned"] = report["timing_source"] == "speech_alignment" ? 1 : 0;
  // Removes the voice and every run folder together.
  fs::remove_all(job.dir);
}
BENCHMARK(BM_SubtitleStage_300Cues)->Unit(benchmark::kMillisecond);

}  // namespace

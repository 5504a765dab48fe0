#pragma once
// Test voices for the subtitle tests: exact WAV files written sample by sample, and FFmpeg-made
// ones with tones and pauses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/core/process.hpp"

namespace subtitles_test {

struct WavFormat {
  std::uint32_t rate = 16000;
  std::uint16_t channels = 1;
  std::uint16_t bits = 16;
  std::uint16_t format = 1;
};

inline void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A RIFF/WAVE file holding `data` as it is.
inline std::string wav_bytes(const std::string& data, const WavFormat& f = {}) {
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, f.format);
  put16(out, f.channels);
  put32(out, f.rate);
  put32(out, f.rate * f.channels * ((f.bits + 7) / 8));
  put16(out, static_cast<std::uint16_t>(f.channels * ((f.bits + 7) / 8)));
  put16(out, f.bits);
  out += "data";
  put32(out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}

inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string data;
  for (std::int16_t s : samples) put16(data, static_cast<std::uint16_t>(s));
  return data;
}

// `frames` 20 ms frames (320 samples at 16 kHz) of a constant value.
inline std::vector<std::int16_t> frames_of(std::int16_t value, int frames) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(frames) * 320, value);
}

inline void append(std::vector<std::int16_t>& to, const std::vector<std::int16_t>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Runs Debian's FFmpeg; the test fails when it does.
inline void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  tavirel_api::ProcessOptions options;
  options.timeout = std::chrono::minutes(2);
  const auto result = tavirel_api::run_process(argv, options);
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
}

// A voice made of 440 Hz tone stretches separated by digital silence, each part
// {seconds, is_tone}, written with the given codec and rate.
inline void tone_and_silence_wav(const std::filesystem::path& path, const std::vector<std::pair<double, bool>>& parts,
                                 const std::string& codec = "pcm_s16le", int rate = 16000) {
  std::vector<std::string> args;
  std::string graph;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto [seconds, tone] = parts[i];
    char source[160];
    if (tone)
      std::snprintf(source, sizeof source, "sine=frequency=440:sample_rate=%d:duration=%.6f", rate, seconds);
    else
      std::snprintf(source, sizeof source, "anullsrc=r=%d:cl=mono:d=%.6f", rate, seconds);
    args.insert(args.end(), {"-f", "lavfi", "-i", source});
    graph += "[" + std::to_string(i) + ":a]";
  }
  graph += "concat=n=" + std::to_string(parts.size()) + ":v=0:a=1";
  args.insert(args.end(), {"-filter_complex", graph, "-ac", "1", "-c:a", codec, path.string()});
  ffmpeg(args);
}

}  // namespace subtitles_test

#pragma once
// RIFF/WAVE files with integer PCM samples: header values, frames streamed in blocks, and a
// writer whose header states the sizes actually written (patched on close).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tavirel_api::runners {

struct WavFormat {
  int channels = 1;
  int sample_width = 2;  // bytes per sample
  int frame_rate = 16000;
  int frame_bytes() const { return channels * sample_width; }
  bool operator==(const WavFormat&) const = default;
};

// A WAV file's frame rate and frame count (frames per channel), from its header.
struct AudioInfo {
  std::int64_t sample_rate = 0;
  std::int64_t num_frames = 0;
  bool operator==(const AudioInfo&) const = default;
};

// The error a file operation raises, in the interpreter's wording: "[Errno 2] No such file or directory: 'x'".
[[noreturn]] void throw_os_error(int err, const std::filesystem::path& path);

class WavReader {
 public:
  // Throws RunnerError ("wave.Error") for a file that is not PCM WAV, or an OS error when unreadable.
  explicit WavReader(const std::filesystem::path& path);
  ~WavReader();
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  const WavFormat& format() const { return format_; }
  // Frames the header counts.
  std::int64_t frame_count() const { return frame_count_; }
  // Reads up to `max_bytes` of the remaining frame data; 0 at its end (or where the file is cut short).
  std::size_t read(char* buffer, std::size_t max_bytes);

 private:
  std::FILE* file_ = nullptr;
  WavFormat format_;
  std::int64_t frame_count_ = 0;
  std::uint64_t data_left_ = 0;
};

class WavWriter {
 public:
  // Creates (or replaces) the file and writes a provisional header.
  WavWriter(const std::filesystem::path& path, const WavFormat& format);
  // Closes, patching the header; errors there are swallowed (call close() to see them).
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  void write(const char* data, std::size_t bytes);
  // Writes `frames` frames of silence (0x80 bytes for 8-bit samples, which are unsigned; zeros otherwise).
  void write_silence(std::int64_t frames);
  // Patches the RIFF and data sizes to what was written and closes the file.
  void close();
  std::int64_t frames_written() const;

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  WavFormat format_;
  std::uint64_t data_bytes_ = 0;
};

AudioInfo read_audio_info(const std::filesystem::path& path);

}  // namespace tavirel_api::runners

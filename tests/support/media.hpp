#pragma once
// Small media files made by the real FFmpeg from its generators, and FFprobe reads of results.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/process.hpp"

namespace tavirel_test {

inline const std::filesystem::path& ffmpeg_program() {
  static const std::filesystem::path path = tavirel_api::find_executable("ffmpeg").value_or("/usr/bin/ffmpeg");
  return path;
}

inline const std::filesystem::path& ffprobe_program() {
  static const std::filesystem::path path = tavirel_api::find_executable("ffprobe").value_or("/usr/bin/ffprobe");
  return path;
}

// Runs FFmpeg with `args` after "-y -v error"; fails the test when it does not succeed.
inline void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ffmpeg_program().string(), "-y", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = tavirel_api::run_process(argv);
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
}

// A test-pattern video with a tone, `seconds` long.
inline void make_video(const std::filesystem::path& path, double seconds, const std::string& size = "320x180") {
  const std::string d = tavirel_api::format_g(seconds);
  make_media({"-f", "lavfi", "-i", "testsrc=s=" + size + ":r=25:d=" + d, "-f", "lavfi", "-i",
              "sine=f=440:d=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
              "-shortest", path.string()});
}

// A mono 24 kHz tone, `seconds` long.
inline void make_wav(const std::filesystem::path& path, double seconds) {
  make_media({"-f", "lavfi", "-i", "sine=f=330:d=" + tavirel_api::format_g(seconds), "-ar", "24000", "-ac", "1",
              path.string()});
}

// FFprobe's view of a file: {"streams": [...], "format": {...}}.
inline tavirel_api::Json probe_media(const std::filesystem::path& path) {
  const auto result = tavirel_api::run_process({ffprobe_program().string(), "-v", "error", "-show_entries",
                                                "stream=codec_type,codec_name,width,height,duration:format=duration",
                                                "-of", "json", path.string()});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  return tavirel_api::parse_json(result.exit_code == 0 ? result.stdout_text : "{}");
}

// Decodes a picture to raw RGB24 bytes (width * height * 3), by way of `scratch`.
inline std::string decode_rgb(const std::filesystem::path& path, const std::filesystem::path& scratch) {
  make_media({"-i", path.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", scratch.string()});
  return tavirel_api::read_file(scratch);
}

}  // namespace tavirel_test

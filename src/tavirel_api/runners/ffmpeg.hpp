#pragma once
// The runners' FFmpeg step: a mono 16 kHz loudness-normalised copy of a clip, or a plain copy
// when no FFmpeg is configured. FFmpeg's own messages go to the runner's standard error.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tavirel_api::runners {

// A normalisation of a few minutes of speech takes seconds; a run past this is stuck.
inline constexpr std::chrono::seconds kFfmpegTimeout{600};

// The command line: overwrite, errors only, one channel, 16 kHz, EBU R128 loudness normalisation.
// Paths are passed as "file:" URLs so that a path that looks like an FFmpeg protocol or option
// is still read and written as a plain file.
std::vector<std::string> loudnorm_command(const std::string& ffmpeg_exe, const std::filesystem::path& src,
                                          const std::filesystem::path& dst);

// Runs the command and waits at most `timeout`; a start failure, a non-zero exit or the time-out
// throws RunnerError naming the command.
void run_ffmpeg(const std::vector<std::string>& command, std::chrono::milliseconds timeout);

// Without `ffmpeg_exe` (empty) copies `src` over `dst` byte for byte; otherwise runs the normalisation.
void normalize_audio(const std::filesystem::path& src, const std::filesystem::path& dst, const std::string& ffmpeg_exe,
                     std::chrono::milliseconds timeout = kFfmpegTimeout);
// The same after checking that `src` exists ("Reference audio not found: <path>").
void normalize_reference_audio(const std::filesystem::path& src, const std::filesystem::path& dst,
                               const std::string& ffmpeg_exe, std::chrono::milliseconds timeout = kFfmpegTimeout);

// Python's repr of a command list, as process errors quote it: ['ffmpeg', '-y', ...].
std::string command_repr(const std::vector<std::string>& command);

}  // namespace tavirel_api::runners

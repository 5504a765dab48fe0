/*
 * Builds and runs the runners' FFmpeg loudness step and turns each failure into a RunnerError
 * whose kind and wording follow Python's subprocess exceptions. normalize_reference_audio first
 * checks that the source exists. normalize_audio then either copies the bytes, when no executable
 * is configured, or passes loudnorm_command to run_ffmpeg. run_ffmpeg starts the process with a
 * time-out and forwards its output to standard error. It then checks the start, the time-out and
 * the exit status, in that order.
 */
#include "tavirel_api/runners/ffmpeg.hpp"

#include <cerrno>
#include <unistd.h>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/runners/values.hpp"
#include "tavirel_api/runners/wav.hpp"

namespace tavirel_api::runners {
namespace {

// Writes straight to descriptor 2 and loops over partial writes. It retries on EINTR and stops
// without reporting on any other error or on a zero-byte write.
void write_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void copy_bytes(const std::filesystem::path& src, const std::filesystem::path& dst) {
  std::error_code ec;
  std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing, ec);
  // The error names `src` only for ENOENT with `src` missing; otherwise it names `dst`, for
  // example a missing destination folder.
  if (ec) throw_os_error(ec.value(), ec.value() == ENOENT && !std::filesystem::exists(src) ? src : dst);
}

}  // namespace

std::vector<std::string> loudnorm_command(const std::string& ffmpeg_exe, const std::filesystem::path& src,
                                          const std::filesystem::path& dst) {
  return {ffmpeg_exe, "-y", "-v", "error", "-i", "file:" + src.string(), "-ac", "1", "-ar", "16000",
          "-af", "loudnorm=I=-18:TP=-1.5:LRA=11", "file:" + dst.string()};
}

std::string command_repr(const std::vector<std::string>& command) {
  std::string out = "[";
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i) out += ", ";
    out += repr_text(command[i]);
  }
  return out + "]";
}

void run_ffmpeg(const std::vector<std::string>& command, std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.timeout = timeout;
  const ProcessResult result = run_process(command, options);
  if (!result.started()) {
    // ENOENT at start, typically a missing executable, becomes FileNotFoundError; any other start
    // failure becomes OSError.
    throw RunnerError(result.start_errno == ENOENT ? "FileNotFoundError" : "OSError", result.stderr_text);
  }
  // FFmpeg runs with "-v error", so this is empty unless something went wrong.
  write_stderr(result.stdout_text);
  // The output is forwarded before the time-out and exit checks, so it is shown even when one of
  // them throws.
  write_stderr(result.stderr_text);
  // The time-out is checked before the exit code. Example: the default 600 s reads "timed out
  // after 600 seconds".
  if (result.timed_out()) {
    throw RunnerError("TimeoutExpired", "Command '" + command_repr(command) + "' timed out after " +
                                            format_g(std::chrono::duration<double>(timeout).count()) + " seconds");
  }
  if (result.exit_code != 0) {
    throw RunnerError("CalledProcessError", "Command '" + command_repr(command) + "' returned non-zero exit status " +
                                                std::to_string(result.exit_code) + ".");
  }
}

void normalize_audio(const std::filesystem::path& src, const std::filesystem::path& dst, const std::string& ffmpeg_exe,
                     std::chrono::milliseconds timeout) {
  if (ffmpeg_exe.empty()) {
    copy_bytes(src, dst);
    return;
  }
  run_ffmpeg(loudnorm_command(ffmpeg_exe, src, dst), timeout);
}

void normalize_reference_audio(const std::filesystem::path& src, const std::filesystem::path& dst,
                               const std::string& ffmpeg_exe, std::chrono::milliseconds timeout) {
  if (!std::filesystem::exists(src)) throw RunnerError("FileNotFoundError", "Reference audio not found: " + src.string());
  normalize_audio(src, dst, ffmpeg_exe, timeout);
}

}  // namespace tavirel_api::runners

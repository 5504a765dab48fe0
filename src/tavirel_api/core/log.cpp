/*
 * Formats each message as one line with a local-time stamp and its level, then writes it to
 * standard error under a single process-wide mutex.
 */
#include "tavirel_api/core/log.hpp"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

namespace tavirel_api {
namespace {

std::mutex& log_mutex() {
  // A function-local static is constructed on first call, so the mutex exists before any log line
  // needs it.
  static std::mutex m;
  return m;
}

void write_line(const char* level, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string line(stamp, n);
  line += ' ';
  line += level;
  line += ' ';
  line += message;
  line += '\n';
  // The lock spans the whole write loop, so a line sent in several partial writes never
  // interleaves with another thread's line.
  std::lock_guard<std::mutex> lock(log_mutex());
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    // A write interrupted by a signal is retried, and a short write continues with the bytes still
    // left.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // nowhere to report a failing log
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace

void log_info(std::string_view message) { write_line("INFO", message); }
void log_warning(std::string_view message) { write_line("WARNING", message); }
void log_error(std::string_view message) { write_line("ERROR", message); }

}  // namespace tavirel_api

/*
 * Asks the host for its platform name, the first NVIDIA card's memory and its physical memory,
 * each through an external program run under a time-out, and maps those sizes to recommended
 * defaults. Any probe failure becomes null, which most recommendations treat as the smallest
 * class. Both concurrency limits come from one size classification. The host variants take the
 * smaller class of card and system memory, so the tighter of the two decides.
 */
#include "tavirel_api/config/hardware.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sys/utsname.h>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

constexpr std::int64_t BYTES_PER_MB = 1048576;

// Runs a probe program; its standard output when it started, finished in time and exited 0.
std::optional<std::string> run_probe(const ProcessRunner& runner, const std::vector<std::string>& argv,
                                     std::chrono::milliseconds timeout) {
  // Looking on PATH first keeps a host without the tool from paying for a failed spawn.
  if (!find_executable(argv[0])) return std::nullopt;
  ProcessOptions options;
  options.timeout = timeout;
  const ProcessResult result = run_with(runner, argv, options);
  // Output from a program that exited nonzero is discarded, not parsed.
  if (!result.started() || result.timed_out() || result.exit_code != 0) return std::nullopt;
  return result.stdout_text;
}

// Up to 16384 MB is class 1, up to 32768 MB is class 2, and anything larger is class 3; null, zero
// and negative sizes land in class 1. A 24576 MB card gives 2.
int gpu_heavy_class(MemoryMb memory_total_mb) {
  if (!memory_total_mb || *memory_total_mb <= 16384) return 1;
  if (*memory_total_mb <= 32768) return 2;
  return 3;
}

// One more than the class, clamped to 1..4, so classes 1, 2 and 3 give 2, 3 and 4 workflows.
int parallel_from_gpu_heavy(int gpu_heavy) { return std::max(1, std::min(4, gpu_heavy + 1)); }

}  // namespace

std::string detect_platform() {
  struct utsname info {};
  // A failed uname call yields the empty string.
  std::string name = ::uname(&info) == 0 ? text::lower(info.sysname) : std::string();
  if (name == "darwin") return "macos";
  return name;
}

MemoryMb detect_primary_gpu_memory_total_mb(const ProcessRunner& runner) {
  const auto out = run_probe(runner, {"nvidia-smi", "--query-gpu=memory.total", "--format=csv,noheader,nounits"},
                             std::chrono::seconds(2));
  if (!out) return std::nullopt;
  std::size_t start = 0;
  // Blank lines are skipped, and the loop ends after the last line because start then passes the
  // size. For output "\n12288\n" the first line is empty and the second gives 12288.
  while (start <= out->size()) {
    std::size_t end = out->find_first_of("\r\n", start);
    if (end == std::string::npos) end = out->size();
    const std::string line = text::trim(std::string_view(*out).substr(start, end - start));
    if (!line.empty()) {
      // Only the first card's line counts; a non-number there ends the probe.
      const auto value = parse_float(line);
      // The bound keeps the cast to a 64-bit integer in range; a reading of 8191.7 truncates to
      // 8191.
      if (!value || !std::isfinite(*value) || std::fabs(*value) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(*value));
    }
    start = end + 1;
  }
  return std::nullopt;
}

MemoryMb detect_system_memory_total_mb(const ProcessRunner& runner) {
  const auto out = run_probe(
      runner, {"powershell.exe", "-NoProfile", "-Command", "(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory"},
      std::chrono::seconds(3));
  if (!out) return std::nullopt;
  const auto bytes = parse_int(*out);
  if (!bytes) return std::nullopt;
  // 17179869184 bytes gives 16384.
  return *bytes / BYTES_PER_MB;  // truncates toward zero
}

double recommended_cosyvoice3_reference_duration_seconds(MemoryMb memory_total_mb) {
  // 12288 MB gives 12 s; null gives the shortest, 10 s.
  if (!memory_total_mb || *memory_total_mb <= 8192) return 10.0;
  if (*memory_total_mb <= 12288) return 12.0;
  return 16.0;
}

Json recommended_index_tts2_voice_params(MemoryMb memory_total_mb) {
  // Small cards get the light set; an unknown size gets the full one.
  if (memory_total_mb && *memory_total_mb >= 1 && *memory_total_mb <= 8192)
    return Json{{"num_beams", 1}, {"do_sample", false}, {"max_mel_tokens", 1200}};
  return Json{{"num_beams", 3}, {"do_sample", true}, {"max_mel_tokens", 1500}};
}

int recommended_gpu_heavy_concurrency(MemoryMb memory_total_mb) { return gpu_heavy_class(memory_total_mb); }

int recommended_max_parallel_workflows(MemoryMb memory_total_mb) {
  return parallel_from_gpu_heavy(recommended_gpu_heavy_concurrency(memory_total_mb));
}

int recommended_gpu_heavy_concurrency_for_host(const HostMemory& host) {
  // A class-3 card with 12000 MB of system memory (class 1) gives 1; an unknown size on either
  // side also gives 1.
  return std::min(gpu_heavy_class(host.gpu_memory_total_mb), gpu_heavy_class(host.system_memory_total_mb));
}

int recommended_max_parallel_workflows_for_host(const HostMemory& host) {
  return parallel_from_gpu_heavy(recommended_gpu_heavy_concurrency_for_host(host));
}

}  // namespace tavirel_api

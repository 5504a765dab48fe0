#pragma once
// Host probes (platform, graphics card and system memory) and the defaults recommended from them.
// Memory sizes are whole MB of 1,048,576 bytes; null is a size the probe did not obtain.
#include <cstdint>
#include <optional>
#include <string>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"

namespace tavirel_api {

using MemoryMb = std::optional<std::int64_t>;

// "windows", "macos", or the lower-cased name of any other system ("linux").
std::string detect_platform();

// Total memory of the first NVIDIA card as "nvidia-smi" reports it (2 s time-out); null when the
// tool is missing, fails, overruns or prints no number. An empty runner means run_process.
MemoryMb detect_primary_gpu_memory_total_mb(const ProcessRunner& runner = {});
// Physical memory as PowerShell reports it (3 s time-out); null on any failure.
MemoryMb detect_system_memory_total_mb(const ProcessRunner& runner = {});

double recommended_cosyvoice3_reference_duration_seconds(MemoryMb memory_total_mb);
// A new object each call: {"num_beams", "do_sample", "max_mel_tokens"}.
Json recommended_index_tts2_voice_params(MemoryMb memory_total_mb);
int recommended_gpu_heavy_concurrency(MemoryMb memory_total_mb);
int recommended_max_parallel_workflows(MemoryMb memory_total_mb);

// Both sizes, named at the call: {.gpu_memory_total_mb = g, .system_memory_total_mb = s}.
struct HostMemory {
  MemoryMb gpu_memory_total_mb;
  MemoryMb system_memory_total_mb;
};
int recommended_gpu_heavy_concurrency_for_host(const HostMemory& host);
int recommended_max_parallel_workflows_for_host(const HostMemory& host);

}  // namespace tavirel_api

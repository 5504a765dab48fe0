// The steps' shared parts: construction, the render path's FFmpeg and FFprobe runs, and the
// render profile.
#include "tavirel_api/avatar/duix_render_steps.hpp"

#include <chrono>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"

namespace tavirel_api {

// The constructor only moves each argument into its member and probes nothing; every step later
// reads the same shared, read-only settings, so all steps of one render see the settings the
// render began with.
DuixRenderSteps::DuixRenderSteps(std::shared_ptr<const Settings> settings, std::shared_ptr<DuixJsonClient> http_client,
                                 DuixSleep sleep, DuixMonotonicClock clock, ProcessRunner process_runner)
    : settings_(std::move(settings)),
      http_client_(std::move(http_client)),
      sleep_(std::move(sleep)),
      clock_(std::move(clock)),
      process_runner_(std::move(process_runner)) {}

// Every FFmpeg and FFprobe run of the render path goes through here, so all of them share one
// time-out, and only long work runs at the lowered priority.
ProcessResult DuixRenderSteps::run_media_tool(const std::vector<std::string>& argv,
                                              const std::optional<std::filesystem::path>& cwd, bool long_work) const {
  ProcessOptions options;
  options.cwd = cwd;
  // A hung FFmpeg would hold the job's thread (and, in managed mode, the runtime) forever.
  const std::int64_t seconds = std::max<std::int64_t>(settings_->duix_render_timeout_seconds, 0);
  options.timeout = std::chrono::seconds(seconds);
  // In this code the raw AVI re-encode passes true and the FFprobe probes pass false.
  if (long_work) options.niceness = LONG_WORK_NICENESS;
  ProcessResult result = run_with(process_runner_, argv, options);
  if (!result.started()) throw ProcessStartError(result.start_errno, result.stderr_text);
  if (result.timed_out()) {
    // The notice is put on a line of its own so that it is the last line of standard error. For
    // example, with a time-out of 30 and standard error "x", the text becomes "x\nCommand timed
    // out after 30 seconds". An empty standard error gets no leading newline.
    if (!result.stderr_text.empty() && result.stderr_text.back() != '\n') result.stderr_text += "\n";
    result.stderr_text += "Command timed out after " + std::to_string(seconds) + " seconds";
  }
  return result;
}

// A configured path whose file is gone counts as unavailable, the same as no path at all;
// ffmpeg_available applies the same rule to FFmpeg.
bool DuixRenderSteps::ffprobe_available() const {
  return settings_->ffprobe_exe && path_exists(*settings_->ffprobe_exe);
}

bool DuixRenderSteps::ffmpeg_available() const { return settings_->ffmpeg_exe && path_exists(*settings_->ffmpeg_exe); }

// ---------------------------------------------------------------------------------------------
// Render profile

bool is_low_resource_host(std::optional<std::int64_t> gpu_memory_total_mb,
                          std::optional<std::int64_t> system_memory_total_mb, std::int64_t gpu_low_resource_threshold_mb,
                          std::int64_t system_low_resource_threshold_mb) {
  // An unknown, zero or negative total never counts as low, so a host that reports nothing keeps
  // its chosen profile. A total equal to the threshold is low: a GPU total of 8192 against a
  // threshold of 8192 is low.
  const auto low = [](std::optional<std::int64_t> total, std::int64_t threshold) {
    return total && *total > 0 && *total <= threshold;
  };
  // Either memory alone is enough. For example, a GPU total of 24576 with a system total of 16384
  // and a system threshold of 18432 is low because of the system memory.
  return low(gpu_memory_total_mb, gpu_low_resource_threshold_mb) ||
         low(system_memory_total_mb, system_low_resource_threshold_mb);
}

Json DuixRenderSteps::render_profile() const {
  const Settings& s = *settings_;
  const bool low_resource =
      is_low_resource_host(s.primary_gpu_memory_total_mb, s.system_memory_total_mb, s.duix_low_resource_gpu_memory_mb,
                           s.duix_low_resource_system_memory_mb);
  // The choices are: quality on a host that is not low becomes quality with chaofen 1; quality on
  // a low host becomes speed; speed stays speed; any other setting becomes speed on a low host and
  // balanced otherwise. Only the quality result sets chaofen to 1.
  std::string profile = "balanced", reason = "auto_balanced_default";
  int chaofen = 0;
  if (s.duix_render_profile == DuixRenderProfile::quality && !low_resource) {
    profile = "quality", reason = "user_quality_high_resource", chaofen = 1;
  } else if (s.duix_render_profile == DuixRenderProfile::quality) {
    profile = "speed", reason = "quality_downgraded_low_resource";
  } else if (s.duix_render_profile == DuixRenderProfile::speed) {
    profile = "speed", reason = "user_speed";
  } else if (low_resource) {
    profile = "speed", reason = "auto_low_resource";
  }
  const auto memory = [](std::optional<std::int64_t> value) { return value ? Json(*value) : Json(nullptr); };
  Json record = Json::object();
  record["profile"] = profile;
  record["chaofen"] = chaofen;
  // pn is never below 1, so a setting of 0 or -3 is recorded as 1.
  record["pn"] = std::max<std::int64_t>(1, s.duix_render_pn);
  record["reason"] = reason;
  record["gpu_memory_total_mb"] = memory(s.primary_gpu_memory_total_mb);
  record["system_memory_total_mb"] = memory(s.system_memory_total_mb);
  // The thresholds are recorded next to the memory totals, so the record shows both sides of the
  // low-resource comparison.
  record["low_resource_thresholds"] = {{"gpu_memory_mb", s.duix_low_resource_gpu_memory_mb},
                                       {"system_memory_mb", s.duix_low_resource_system_memory_mb}};
  return record;
}

}  // namespace tavirel_api

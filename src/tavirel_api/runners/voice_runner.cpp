/*
 * Shared pieces of the voice runners. It converts frame counts to seconds, builds the report's
 * output entry, and wraps a run so that load errors and run failures become an exit status plus
 * text handed to write_error.
 */
#include "tavirel_api/runners/voice_runner.hpp"

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/runners/request.hpp"
#include "tavirel_api/runners/values.hpp"

namespace tavirel_api::runners {

double frames_to_seconds(std::int64_t frames, std::int64_t rate) {
  // A zero rate fails with Python's division-by-zero kind instead of producing an infinite
  // duration.
  if (rate == 0) throw RunnerError("ZeroDivisionError", "division by zero");
  // Example: 24000 frames at 16000 Hz give 1.5, and 16001 frames give 1.0 after rounding.
  return round_to(static_cast<double>(frames) / static_cast<double>(rate), 3);
}

Json generated_voice_output(const std::filesystem::path& voice_wav, const std::filesystem::path& lip_wav,
                            const AudioInfo& info, const Json& params) {
  Json output = Json::object();
  output["name"] = "generated_voice";
  output["path"] = voice_wav.string();
  output["lip16k_path"] = lip_wav.string();
  output["sample_rate"] = info.sample_rate;
  output["samples"] = info.num_frames;
  output["duration_seconds"] = frames_to_seconds(info.num_frames, info.sample_rate);
  output["params"] = params;
  return output;
}

int serve_voice_request(const std::filesystem::path& request_path, const std::function<double()>& wall_clock,
                        const std::function<void(const Json&, double)>& run, FailureStyle style,
                        const std::function<void(const std::string&)>& write_error) {
  Json request;
  try {
    request = load_request_json(request_path);
  } catch (const std::exception& e) {
    // An unreadable request is not a failed synthesis: no failure line, only the error report.
    write_error(error_trace(e));
    return 1;
  }
  // The start time is taken only after the request has loaded, so loading time is not counted.
  const double started = wall_clock();
  try {
    run(request, started);
    return 0;
  } catch (const std::exception& e) {
    if (is_interrupt(e)) throw;  // an interrupt is no failed synthesis
    // With with_trace off, only the one-line failure is written.
    write_error(failure_line(style.prefix, e) + (style.with_trace ? error_trace(e) : std::string()));
    return 1;
  }
}

}  // namespace tavirel_api::runners

#pragma once
// What the two voice runners share around their own synthesis: durations, the report's output
// entry, the handling of the request file, and the program shell around the embedded interpreter.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/runners/wav.hpp"

namespace tavirel_api::runners {

// frames / rate, rounded to 3 decimals.
double frames_to_seconds(std::int64_t frames, std::int64_t rate);

// The report's one "outputs" entry: name, paths, the voice WAV's rate and frames, duration, params.
Json generated_voice_output(const std::filesystem::path& voice_wav, const std::filesystem::path& lip_wav,
                            const AudioInfo& info, const Json& params);

struct FailureStyle {
  std::string_view prefix;  // "IndexTTS2 runner failed: "
  bool with_trace;          // the trace after the failure line
};

// Reads the request and runs it with the wall-clock start time. An unreadable request gives its
// error report without a failure line; a failed run the failure line. Returns the exit status.
int serve_voice_request(const std::filesystem::path& request_path, const std::function<double()>& wall_clock,
                        const std::function<void(const Json& request, double started)>& run, FailureStyle style,
                        const std::function<void(const std::string&)>& write_error);

// A runner program's main: the command line first (a usage error ends it before the interpreter
// starts), then `serve` for the request path inside the embedded interpreter.
int voice_program_main(int argc, char** argv, std::string_view description,
                       const std::function<int(const std::filesystem::path& request)>& serve);

}  // namespace tavirel_api::runners

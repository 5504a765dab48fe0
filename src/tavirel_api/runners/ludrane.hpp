#pragma once
// The FunASR transcription runner: environment paths, device choice, the recognition call and
// the report built from FunASR's raw result. FunASR itself is reached through FunAsrLibrary.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/runners/host.hpp"

namespace tavirel_api::runners::ludrane {

class FunAsrModel {
 public:
  virtual ~FunAsrModel() = default;
  // model.generate(**kwargs), the result as JSON (tuples become arrays).
  virtual Json generate(const Json& kwargs) = 0;
};

class FunAsrLibrary {
 public:
  virtual ~FunAsrLibrary() = default;
  // from funasr import AutoModel; an import failure throws RunnerError of kind ImportError or
  // ModuleNotFoundError.
  virtual void import_funasr() = 0;
  // AutoModel(**kwargs)
  virtual std::shared_ptr<FunAsrModel> auto_model(const Json& kwargs) = 0;
  // torch.cuda.is_available(); any failure (no torch) counts as false.
  virtual bool cuda_available() = 0;
};

struct Services {
  RunnerHost& host;
  FunAsrLibrary& library;
};

inline constexpr std::string_view DESCRIPTION = "Run local FunASR transcription";
inline constexpr std::string_view FAILURE_PREFIX = "FunASR failed: ";
inline constexpr std::string_view DEFAULT_DEVICE = "cuda:0";

// Environment paths.
std::vector<std::filesystem::path> candidate_project_roots(RunnerHost& host);
void ensure_asr_runtime_paths(RunnerHost& host);
void add_dll_directory(RunnerHost& host, const std::filesystem::path& folder);

// Recognition.
std::pair<std::string, std::vector<std::string>> resolve_device(const std::string& requested_device, FunAsrLibrary& library);
Json transcribe(const Json& request, Services& services);

// The report from FunASR's raw result.
Json first_record(const Json& raw_result);
Json format_segments(const Json& result);
Json format_sentence(const Json& sentence);
double milliseconds_to_seconds(const Json& value);
std::vector<std::string> timestamp_tokens(const std::string& text);
Json format_timestamp_words(const std::string& text, const Json& timestamp);
std::pair<double, double> timestamp_start_end(const Json& timestamp);

// After the command line: reads the request, transcribes, writes the report. A failed
// transcription gives the failure line and 1; an unreadable request or an unwritable report
// throws (the interpreter's error report, status 1).
int serve_request_file(const std::filesystem::path& request_path, Services& services,
                       const std::function<void(const std::string&)>& write_error);

}  // namespace tavirel_api::runners::ludrane

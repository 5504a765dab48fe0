// The voice runner programs' main, kept apart so that only the programs link the embedding.
#include <cstdio>
#include <vector>

#include "tavirel_api/runners/cli.hpp"
#include "tavirel_api/runners/embedded_python.hpp"
#include "tavirel_api/runners/python_bridge.hpp"
#include "tavirel_api/runners/voice_runner.hpp"

namespace tavirel_api::runners {

int voice_program_main(int argc, char** argv, std::string_view description,
                       const std::function<int(const std::filesystem::path&)>& serve) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const RequestArgs parsed = parse_request_args(std::filesystem::path(argv[0]).filename().string(), description, args);
  if (!parsed.request) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_code;
  }
  EmbeddedPython python(argc, argv);
  try {
    return serve(*parsed.request);
  } catch (const std::exception& e) {
    // An interrupt passes the failure handling by; it still ends the run with its report.
    write_python_stderr(error_trace(e));
    return 1;
  }
}

}  // namespace tavirel_api::runners

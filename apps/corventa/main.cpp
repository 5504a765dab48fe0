// Corventa: serves one CosyVoice3 synthesis request (--request PATH) with the model library of the
// environment its embedded interpreter finds on its module path.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tavirel_api/runners/cli.hpp"
#include "tavirel_api/runners/embedded_python.hpp"
#include "tavirel_api/runners/corventa.hpp"
#include "tavirel_api/runners/python_bridge.hpp"
#include "tavirel_api/runners/python_libraries.hpp"

using namespace tavirel_api::runners;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const RequestArgs parsed =
      parse_request_args(std::filesystem::path(argv[0]).filename().string(), corventa::DESCRIPTION, args);
  if (!parsed.request) {
    std::fputs(parsed.out.c_str(), stdout);
    std::fputs(parsed.err.c_str(), stderr);
    return parsed.exit_code;
  }
  EmbeddedPython python(argc, argv);
  try {
    PythonHost host;
    auto library = make_cosyvoice3_python_library();
    corventa::Services services{host, *library};
    return corventa::run_request_file(*parsed.request, services, write_python_stderr);
  } catch (const std::exception& e) {
    // An interrupt passes the failure handling by; it still ends the run with its report.
    write_python_stderr(error_trace(e));
    return 1;
  }
}

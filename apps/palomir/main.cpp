// Palomir: serves one IndexTTS2 synthesis request (--request PATH) with the model library of the
// environment its embedded interpreter finds on its module path.
#include "tavirel_api/runners/palomir.hpp"
#include "tavirel_api/runners/python_bridge.hpp"
#include "tavirel_api/runners/python_libraries.hpp"
#include "tavirel_api/runners/voice_runner.hpp"

using namespace tavirel_api::runners;

int main(int argc, char** argv) {
  return voice_program_main(argc, argv, palomir::DESCRIPTION, [](const std::filesystem::path& request) {
    PythonHost host;
    auto library = make_index_tts2_python_library();
    palomir::Services services{host, *library};
    return palomir::run_request_file(request, services, write_python_stderr);
  });
}

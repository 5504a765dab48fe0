#include "tavirel_api/runners/embedded_python.hpp"

#include <pybind11/embed.h>

#include "tavirel_api/runners/python_bridge.hpp"

namespace tavirel_api::runners {

EmbeddedPython::EmbeddedPython(int argc, const char* const* argv) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The runner's own options are not the interpreter's.
  config.parse_argv = 0;
  config.install_signal_handlers = 1;
  // Not isolated: PYTHONPATH from the server's runner environment leads to the model environment.
  py::initialize_interpreter(&config, argc, argv, /*add_program_dir_to_path=*/false);
  register_runner_error_translator();
}

EmbeddedPython::~EmbeddedPython() { py::finalize_interpreter(); }

}  // namespace tavirel_api::runners

// Objects the interpreter (and pybind11 for it) allocates once for the process are not leaks of ours.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\nleak:pybind11::detail::get_local_internals\n"; }

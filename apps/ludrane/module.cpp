// ludrane: the FunASR transcription runner, an extension module of the ASR environment's
// interpreter. `raise SystemExit(ludrane.main())` serves the request named by --request.
#include <pybind11/stl.h>

#include "tavirel_api/runners/cli.hpp"
#include "tavirel_api/runners/ludrane.hpp"
#include "tavirel_api/runners/python_bridge.hpp"
#include "tavirel_api/runners/python_libraries.hpp"

namespace runners = tavirel_api::runners;
namespace ludrane = tavirel_api::runners::ludrane;
namespace py = pybind11;

namespace {

// Imports this module by name and returns its `_DLL_DIRECTORY_HANDLES` attribute, so every
// PythonHost built below receives the same list object that the module keeps for as long as it is
// loaded.
py::list dll_handles() { return py::module_::import("ludrane").attr("_DLL_DIRECTORY_HANDLES"); }

// Setting SystemExit with the status and then throwing error_already_set makes pybind11 hand the
// pending exception back to the Python caller, exactly as `raise SystemExit(status)` would; the
// noreturn mark lets main_entry skip a return after the call.
[[noreturn]] void system_exit(int status) {
  PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
  throw py::error_already_set();
}

int main_entry() {
  std::vector<std::string> args;
  py::list argv = py::module_::import("sys").attr("argv");
  // Starts at 1 to skip sys.argv[0]; each entry passes through str() before the cast, so entries
  // that are not strings arrive as their text.
  for (std::size_t i = 1; i < py::len(argv); ++i) args.push_back(py::str(argv[i]).cast<std::string>());
  const runners::RequestArgs parsed = runners::parse_request_args("ludrane", ludrane::DESCRIPTION, args);
  // With no request (help or a refused command line), the texts go through Python's own sys.stdout
  // and sys.stderr, so they follow wherever those streams point and keep order with their buffered
  // output; empty texts are not written.
  if (!parsed.request) {
    py::module_ sys = py::module_::import("sys");
    if (!parsed.out.empty()) sys.attr("stdout").attr("write")(parsed.out);
    if (!parsed.err.empty()) sys.attr("stderr").attr("write")(parsed.err);
    system_exit(parsed.exit_code);
  }
  runners::PythonHost host(dll_handles());
  auto library = runners::make_funasr_python_library();
  ludrane::Services services{host, *library};
  // The runner's status becomes main()'s return value, which the caller passes to SystemExit.
  return ludrane::serve_request_file(*parsed.request, services, runners::write_python_stderr);
}

}  // namespace

PYBIND11_MODULE(ludrane, m) {
  m.doc() = "Local FunASR transcription runner.";
  runners::register_runner_error_translator(/*module_local=*/true);
  // The list must exist from import on, because dll_handles reads it back through the module for
  // every entry point.
  m.attr("_DLL_DIRECTORY_HANDLES") = py::list();

  m.def("main", &main_entry, "Parse the command line, serve the request and return the exit status.");
  // Each call builds a fresh host and FunASR library; the request is converted from a Python
  // object, and the result is converted back.
  m.def("transcribe", [](py::object request) {
    runners::PythonHost host(dll_handles());
    auto library = runners::make_funasr_python_library();
    ludrane::Services services{host, *library};
    return runners::to_python(ludrane::transcribe(runners::from_python(request), services));
  });
  // Device resolution needs only the library, so no host is built here.
  m.def("resolve_device", [](const std::string& requested) {
    auto library = runners::make_funasr_python_library();
    return ludrane::resolve_device(requested, *library);
  });
  m.def("first_record", [](py::object raw) { return runners::to_python(ludrane::first_record(runners::from_python(raw))); });
  m.def("format_segments", [](py::object r) { return runners::to_python(ludrane::format_segments(runners::from_python(r))); });
  m.def("format_sentence", [](py::object s) { return runners::to_python(ludrane::format_sentence(runners::from_python(s))); });
  m.def("milliseconds_to_seconds", [](py::object v) { return ludrane::milliseconds_to_seconds(runners::from_python(v)); });
  m.def("timestamp_tokens", [](py::object text) { return ludrane::timestamp_tokens(py::str(text).cast<std::string>()); });
  m.def("format_timestamp_words", [](py::object text, py::object timestamp) {
    return runners::to_python(
        ludrane::format_timestamp_words(py::str(text).cast<std::string>(), runners::from_python(timestamp)));
  });
  m.def("timestamp_start_end", [](py::object timestamp) { return ludrane::timestamp_start_end(runners::from_python(timestamp)); });
  // Each path is turned into a pathlib.Path, so Python callers get Path objects rather than
  // strings.
  m.def("candidate_project_roots", [] {
    runners::PythonHost host(dll_handles());
    py::list out;
    py::object path_type = py::module_::import("pathlib").attr("Path");
    for (const auto& p : ludrane::candidate_project_roots(host)) out.append(path_type(p.string()));
    return out;
  });
  m.def("ensure_asr_runtime_paths", [] {
    runners::PythonHost host(dll_handles());
    ludrane::ensure_asr_runtime_paths(host);
  });
  // str() accepts a plain string or a pathlib.Path alike.
  m.def("add_dll_directory", [](py::object path) {
    runners::PythonHost host(dll_handles());
    ludrane::add_dll_directory(host, py::str(path).cast<std::string>());
  });
}

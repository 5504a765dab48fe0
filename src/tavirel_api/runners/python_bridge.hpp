#pragma once
// The boundary with the interpreter: JSON values to and from Python objects, Python errors as
// RunnerError (with the interpreter's traceback), and the RunnerHost over sys.path and os.environ.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/runners/host.hpp"
#include "tavirel_api/runners/values.hpp"

namespace tavirel_api::runners {

namespace py = pybind11;

py::object to_python(const Json& value);
// Dicts, lists, tuples, texts, numbers, booleans and None; other objects by their int, float or
// str form. Nesting deeper than a model result ever has is refused.
Json from_python(py::handle value);
// kwargs for a call, from a JSON object.
py::dict to_kwargs(const Json& object);

// The pending Python error as a RunnerError: its type name, its text and its formatted traceback.
RunnerError python_error(py::error_already_set& error);

// Runs `fn`, turning a Python error into RunnerError.
template <class F>
decltype(auto) call_python(F&& fn) {
  try {
    return fn();
  } catch (py::error_already_set& e) {
    throw python_error(e);
  }
}

// Makes RunnerError raised inside C++ called from Python arrive there as the matching built-in
// exception (ValueError, KeyError, FileNotFoundError, ...). Call once after the interpreter starts;
// an extension module registers it for itself only (`module_local`).
void register_runner_error_translator(bool module_local = false);

// Writes text to the interpreter's sys.stderr (after flushing sys.stdout), so that it lands in order
// with what the model library printed.
void write_python_stderr(const std::string& text);

// Hidden like the pybind11 types it holds.
class __attribute__((visibility("hidden"))) PythonHost : public RunnerHost {
 public:
  // `dll_handles`, when given, keeps the handle of every registered DLL folder alive.
  explicit PythonHost(std::optional<py::list> dll_handles = std::nullopt);
  std::vector<std::string> module_path() const override;
  void insert_module_path(std::size_t index, const std::string& entry) override;
  std::optional<std::string> get_env(const std::string& name) const override;
  void set_env(const std::string& name, const std::string& value) override;
  bool add_dll_directory(const std::string& folder) override;
  std::string executable() const override;

 private:
  std::optional<py::list> dll_handles_;
};

}  // namespace tavirel_api::runners

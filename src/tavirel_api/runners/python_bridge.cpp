/*
 * Converts values between JSON and Python objects in both directions, turns Python exceptions into
 * RunnerError, turns RunnerError back into built-in Python exceptions, and implements RunnerHost
 * over sys.path, os.environ and os.add_dll_directory. Most interpreter access goes through
 * call_python, so a Python error surfaces as a RunnerError that carries the type name and
 * formatted traceback built by python_error. from_python walks nested values depth-first and
 * carries a field path, so an unreadable value is reported by where it sits in the result.
 */
#include "tavirel_api/runners/python_bridge.hpp"

#include <cmath>

namespace tavirel_api::runners {
namespace {

// Depth limit checked by from_python_at; each dict or list level adds one, while the __index__ and
// str fallbacks recurse at the same depth.
constexpr int kMaxDepth = 200;

// A model's value that has no JSON form: a plain error naming where in the result it stands.
[[noreturn]] void unreadable(const std::string& field, const char* what) {
  // Clears the pending interpreter error so that it is not left set behind the thrown RunnerError;
  // an empty field, meaning the top-level value, is named "value".
  PyErr_Clear();
  throw RunnerError("ValueError", "model result " + (field.empty() ? std::string("value") : field) + " " + what);
}

// Reads the str as UTF-8 with its explicit length, so embedded NUL characters are kept; a str
// holding lone surrogates cannot be encoded and is reported as invalid Unicode.
std::string text_of(py::handle value, const std::string& field) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) unreadable(field, "is text that is not valid Unicode");
  return std::string(data, static_cast<std::size_t>(size));
}

// Recursive worker; `field` is the path to the current value and is used only in error messages,
// e.g. key "segments", then item 2, then key "text" gives "segments[2].text".
Json from_python_at(py::handle value, int depth, const std::string& field) {
  if (depth > kMaxDepth) throw RunnerError("RecursionError", "value nested too deeply");
  if (value.is_none()) return nullptr;
  // bool is tested before int because Python's bool is a subclass of int; in the reverse order
  // True would become 1.
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
  if (py::isinstance<py::int_>(value)) {
    int overflow = 0;
    const long long whole = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // A result of -1 can be a real -1 or an error, so PyErr_Occurred tells them apart; overflow
    // only sets the flag and raises nothing.
    if (overflow == 0 && !(whole == -1 && PyErr_Occurred())) return static_cast<std::int64_t>(whole);
    PyErr_Clear();
    // Beyond 64 bits: as a float, when one can hold it.
    const double approximate = PyLong_AsDouble(value.ptr());
    // Fails only when the integer is past the double range; otherwise precision is lost, e.g.
    // 2**64+1 becomes 18446744073709551616.0.
    if (approximate == -1.0 && PyErr_Occurred()) unreadable(field, "is an integer too large to read");
    return approximate;
  }
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  if (py::isinstance<py::str>(value)) return text_of(value, field);
  if (py::isinstance<py::dict>(value)) {
    Json out = Json::object();
    for (auto [k, v] : value.cast<py::dict>()) {
      // Non-text keys such as ints take their str() text, so {1: "a"} gives key "1"; when two keys
      // share a text, the later one's value is kept.
      const std::string key = py::isinstance<py::str>(k) ? text_of(k, field + "{key}")
                                                         : call_python([&] { return py::str(k).cast<std::string>(); });
      out[key] = from_python_at(v, depth + 1, field.empty() ? key : field + "." + key);
    }
    return out;
  }
  // Lists and tuples both become arrays; sets and other iterables fall through to the str fallback
  // below.
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    Json out = Json::array();
    std::size_t index = 0;
    for (auto item : value) out.push_back(from_python_at(item, depth + 1, field + "[" + std::to_string(index++) + "]"));
    return out;
  }
  // Number-like objects (NumPy scalars and the like) by their value, anything else by its text.
  if (py::hasattr(value, "__index__"))
    return from_python_at(call_python([&] { return py::int_(py::reinterpret_borrow<py::object>(value)); }), depth, field);
  // Objects with __float__ but no __index__ are stored as a double directly.
  if (py::hasattr(value, "__float__")) return call_python([&] { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); });
  // Anything else is stored as its str() text, re-entered at the same depth so that it lands in
  // the str branch.
  return from_python_at(call_python([&] { return py::str(value); }), depth, field);
}

// Maps a RunnerError kind to the built-in class of that name; dotted or unlisted kinds, such as
// "json.decoder.JSONDecodeError", become RuntimeError.
py::object builtin_exception(const std::string& kind) {
  static const char* const kKnown[] = {"ValueError",        "TypeError",        "KeyError",         "FileNotFoundError",
                                       "PermissionError",   "IsADirectoryError", "OSError",          "ZeroDivisionError",
                                       "OverflowError",     "AttributeError",   "ImportError",      "ModuleNotFoundError",
                                       "RecursionError",    "TimeoutError"};
  for (const char* k : kKnown)
    if (kind == k) return py::module_::import("builtins").attr(k);
  return py::module_::import("builtins").attr("RuntimeError");
}

}  // namespace

// Unsigned JSON integers keep their full range through their own case; the remaining JSON types
// become None.
py::object to_python(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return py::none();
    case Json::value_t::boolean: return py::bool_(value.get<bool>());
    case Json::value_t::number_integer: return py::int_(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return py::int_(value.get<std::uint64_t>());
    case Json::value_t::number_float: return py::float_(value.get<double>());
    case Json::value_t::string: return py::str(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      py::list out;
      for (const auto& item : value) out.append(to_python(item));
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (const auto& [k, v] : value.items()) out[py::str(k)] = to_python(v);
      return out;
    }
    default: return py::none();
  }
}

Json from_python(py::handle value) { return from_python_at(value, 0, ""); }

py::dict to_kwargs(const Json& object) {
  py::dict kwargs;
  for (const auto& [k, v] : object.items()) kwargs[py::str(k)] = to_python(v);
  return kwargs;
}

// Non-builtin exception types get their module prefix, e.g. json.decoder.JSONDecodeError, while
// builtins such as ValueError stay bare. If reading any of this raises, the parts gathered so far
// are kept, and an empty message falls back to the pybind11 error text.
RunnerError python_error(py::error_already_set& error) {
  std::string kind = "Exception";
  std::string message;
  std::string trace;
  try {
    py::object type = error.type();
    kind = type.attr("__name__").cast<std::string>();
    const std::string module = type.attr("__module__").cast<std::string>();
    if (module != "builtins") kind = module + "." + kind;
    message = py::str(error.value()).cast<std::string>();
    py::object lines = py::module_::import("traceback").attr("format_exception")(error.type(), error.value(), error.trace());
    trace = py::str("").attr("join")(lines).cast<std::string>();
  } catch (...) {
    if (message.empty()) message = error.what();
  }
  return RunnerError(kind, message, trace);
}

void register_runner_error_translator(bool module_local) {
  // Only RunnerError is caught; any other exception propagates out of the lambda and so passes to
  // the next registered translator.
  auto translate = [](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const RunnerError& e) {
      py::object cls = builtin_exception(e.kind());
      PyErr_SetString(cls.ptr(), e.what());
    }
  };
  if (module_local)
    py::register_local_exception_translator(translate);
  else
    py::register_exception_translator(translate);
}

// A Python error while writing, e.g. when sys.stderr is None, is cleared and the text goes to the
// C stderr instead, so the message is not lost.
void write_python_stderr(const std::string& text) {
  try {
    py::module_ sys = py::module_::import("sys");
    if (!sys.attr("stdout").is_none()) sys.attr("stdout").attr("flush")();
    py::object err = sys.attr("stderr");
    err.attr("write")(text);
    err.attr("flush")();
  } catch (py::error_already_set& e) {
    e.restore();
    PyErr_Clear();
    std::fputs(text.c_str(), stderr);
  }
}

PythonHost::PythonHost(std::optional<py::list> dll_handles) : dll_handles_(std::move(dll_handles)) {}

std::vector<std::string> PythonHost::module_path() const {
  return call_python([] {
    std::vector<std::string> out;
    for (auto item : py::module_::import("sys").attr("path")) out.push_back(py::str(item).cast<std::string>());
    return out;
  });
}

// An index at or past the end appends, so an oversized index never raises.
void PythonHost::insert_module_path(std::size_t index, const std::string& entry) {
  call_python([&] {
    py::list path = py::module_::import("sys").attr("path");
    if (index >= py::len(path))
      path.append(entry);
    else
      path.insert(index, entry);
  });
}

// None from os.environ.get means unset; a variable set to an empty value comes back as an empty
// string, not nullopt.
std::optional<std::string> PythonHost::get_env(const std::string& name) const {
  return call_python([&]() -> std::optional<std::string> {
    py::object value = py::module_::import("os").attr("environ").attr("get")(name);
    if (value.is_none()) return std::nullopt;
    return value.cast<std::string>();
  });
}

void PythonHost::set_env(const std::string& name, const std::string& value) {
  // os.environ also updates the process environment that native code and children see.
  call_python([&] { py::module_::import("os").attr("environ")[py::str(name)] = value; });
}

// Always false on hosts other than Windows. The returned handle is appended to dll_handles_ when
// that list was given, keeping the registration referenced.
bool PythonHost::add_dll_directory(const std::string& folder) {
  if constexpr (!kWindowsHost) return false;
  try {
    py::object handle = py::module_::import("os").attr("add_dll_directory")(folder);
    if (dll_handles_) dll_handles_->append(handle);
    return true;
  } catch (py::error_already_set&) {
    return false;  // a refused folder is skipped
  }
}

// Gives an empty string when sys.executable is None.
std::string PythonHost::executable() const {
  return call_python([] {
    py::object exe = py::module_::import("sys").attr("executable");
    return exe.is_none() ? std::string() : exe.cast<std::string>();
  });
}

}  // namespace tavirel_api::runners

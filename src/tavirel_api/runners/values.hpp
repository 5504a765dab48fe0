#pragma once
// Request values read the way the model environments' own code reads them: Python truthiness,
// int() and float() conversions (str() and repr() are core/value_text.hpp's), and errors that carry Python's kind and wording,
// since they end up verbatim in a runner's failure line.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/value_text.hpp"

namespace tavirel_api::runners {

// An error of a runner's work. `kind` names it in the trace ("ValueError", "KeyError", ...).
class RunnerError : public std::runtime_error {
 public:
  RunnerError(std::string kind, const std::string& message, std::string trace = {})
      : std::runtime_error(message), kind_(std::move(kind)), trace_(std::move(trace)) {}
  const std::string& kind() const { return kind_; }
  // The interpreter's traceback when the error came from Python code; empty otherwise.
  const std::string& trace() const { return trace_; }

 private:
  std::string kind_;
  std::string trace_;
};

// The trace written after a failure line: the Python traceback when there is one, else "Kind: message".
std::string error_trace(const std::exception& error);
// An interrupt or exit request raised inside the interpreter; runners let it pass their failure handling.
bool is_interrupt(const std::exception& error);
// "<prefix><error text>\n" on one line: line breaks inside the error text become blanks.
std::string failure_line(std::string_view prefix, const std::exception& error);

// A missing key: its text is the key in single quotes, as a failure line quotes it.
RunnerError key_error(std::string_view key);

// null, false, 0, 0.0, "", [] and {} are false; everything else is true (the text "false" too).
bool truthy(const Json& value);
// int(): integers kept, fractions truncated toward zero, booleans 1/0, decimal integer texts.
std::int64_t to_int(const Json& value);
// float(): numbers kept, booleans 1.0/0.0, decimal number texts (and inf/nan spellings).
double to_float(const Json& value);
// Python's name for a value's type: 'NoneType', 'bool', 'int', 'float', 'str', 'list', 'dict'.
const char* type_name(const Json& value);

// The value under `key` of a request object; a missing key (or a non-object) throws key_error.
const Json& required(const Json& object, std::string_view key);
// The value under `key`, or null when absent (or `object` is not an object).
const Json& optional_value(const Json& object, std::string_view key);
// True when `key` is present with a true value.
inline bool given(const Json& object, std::string_view key) { return truthy(optional_value(object, key)); }

}  // namespace tavirel_api::runners

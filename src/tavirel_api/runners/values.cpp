/*
 * Converts request JSON values the way Python's built-ins would, and formats runner errors the way
 * Python would print them. Conversions throw RunnerError with Python's exception kind and wording,
 * so error_trace and failure_line can report them without change. required and optional_value read
 * members of objects, and a missing key becomes a KeyError through key_error.
 */
#include "tavirel_api/runners/values.hpp"

#include <cmath>

#include "tavirel_api/core/numbers.hpp"

namespace tavirel_api::runners {
namespace {

constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

}  // namespace

std::string error_trace(const std::exception& error) {
  if (const auto* e = dynamic_cast<const RunnerError*>(&error)) {
    // A stored traceback is returned as it is, with a newline added only when it lacks one.
    // Without a traceback the error shows as "Kind: message".
    if (!e->trace().empty()) return e->trace().back() == '\n' ? e->trace() : e->trace() + "\n";
    return e->kind() + ": " + e->what() + "\n";
  }
  // Any other exception is reported under the kind RuntimeError.
  return std::string("RuntimeError: ") + error.what() + "\n";
}

bool is_interrupt(const std::exception& error) {
  const auto* e = dynamic_cast<const RunnerError*>(&error);
  // Only RunnerErrors are checked, so a std::exception of any other type is never treated as an
  // interrupt.
  return e && (e->kind() == "KeyboardInterrupt" || e->kind() == "SystemExit");
}

std::string failure_line(std::string_view prefix, const std::exception& error) {
  std::string line(prefix);
  // Each CR and each LF becomes one blank, so "a\r\nb" turns into "a  b" with two blanks.
  for (const char* p = error.what(); *p; ++p) line += (*p == '\n' || *p == '\r') ? ' ' : *p;
  return line + "\n";
}

RunnerError key_error(std::string_view key) { return RunnerError("KeyError", repr_text(key)); }

bool truthy(const Json& value) { return json_truthy(value); }

std::int64_t to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Values above INT64_MAX, such as 2^63, cannot fit and throw OverflowError, as Python's
      // C-long conversion does.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw RunnerError("OverflowError", "Python int too large to convert to C long");
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) throw RunnerError("ValueError", "cannot convert float NaN to integer");
      if (std::isinf(d)) throw RunnerError("OverflowError", "cannot convert float infinity to integer");
      // Truncation runs toward zero: 3.9 gives 3 and -3.9 gives -3. The limit check is on the
      // truncated value, so -2^63 passes while 2^63 fails.
      const double t = std::trunc(d);
      if (t >= kInt64Limit || t < -kInt64Limit) throw RunnerError("OverflowError", "Python int too large to convert to C long");
      return static_cast<std::int64_t>(t);
    }
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (auto parsed = parse_int(s)) return *parsed;
      throw RunnerError("ValueError", "invalid literal for int() with base 10: " + repr_text(s));
    }
    default:
      throw RunnerError("TypeError", std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                                         type_name(value) + "'");
  }
}

double to_float(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>();
    // Texts go through parse_float; a text it rejects gets float()'s ValueError with the text
    // quoted.
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (auto parsed = parse_float(s)) return *parsed;
      throw RunnerError("ValueError", "could not convert string to float: " + repr_text(s));
    }
    default:
      throw RunnerError("TypeError", std::string("float() argument must be a string or a real number, not '") +
                                         type_name(value) + "'");
  }
}

const char* type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

const Json& required(const Json& object, std::string_view key) {
  // A non-object is treated like an object without the key, so both cases throw the same KeyError.
  if (object.is_object()) {
    auto it = object.find(std::string(key));
    if (it != object.end()) return *it;
  }
  throw key_error(key);
}

const Json& optional_value(const Json& object, std::string_view key) {
  // A function-local static gives a null that outlives the call, so the returned reference stays
  // valid when the key is absent.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(std::string(key));
  return it == object.end() ? kNull : *it;
}

}  // namespace tavirel_api::runners

#include "tavirel_api/runners/values.hpp"

#include <cmath>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api::runners {
namespace {

constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

void append_repr(std::string& out, const Json& value, int depth);

void append_container(std::string& out, const Json& value, int depth) {
  // Request values are parsed JSON, so nesting is already bounded by the parser; still, keep the
  // text form of a pathological value short.
  if (depth > 64) {
    out += value.is_array() ? "[...]" : "{...}";
    return;
  }
  const bool array = value.is_array();
  out += array ? '[' : '{';
  bool first = true;
  for (const auto& [key, item] : value.items()) {
    if (!first) out += ", ";
    first = false;
    if (!array) {
      out += repr_text(key);
      out += ": ";
    }
    append_repr(out, item, depth + 1);
  }
  out += array ? ']' : '}';
}

void append_repr(std::string& out, const Json& value, int depth) {
  if (value.is_string()) {
    out += repr_text(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    append_container(out, value, depth);
  } else {
    out += text_form(value);
  }
}

}  // namespace

std::string error_trace(const std::exception& error) {
  if (const auto* e = dynamic_cast<const RunnerError*>(&error)) {
    if (!e->trace().empty()) return e->trace().back() == '\n' ? e->trace() : e->trace() + "\n";
    return e->kind() + ": " + e->what() + "\n";
  }
  return std::string("RuntimeError: ") + error.what() + "\n";
}

bool is_interrupt(const std::exception& error) {
  const auto* e = dynamic_cast<const RunnerError*>(&error);
  return e && (e->kind() == "KeyboardInterrupt" || e->kind() == "SystemExit");
}

std::string failure_line(std::string_view prefix, const std::exception& error) {
  std::string line(prefix);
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
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw RunnerError("OverflowError", "Python int too large to convert to C long");
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) throw RunnerError("ValueError", "cannot convert float NaN to integer");
      if (std::isinf(d)) throw RunnerError("OverflowError", "cannot convert float infinity to integer");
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

std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return format_float(value.get<double>());
    case Json::value_t::string: return value.get<std::string>();
    default: {
      std::string out;
      append_repr(out, value, 0);
      return out;
    }
  }
}

std::string repr_text(std::string_view s) {
  // Python prefers single quotes, switching to double quotes when only single quotes occur.
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char q = has_single && !has_double ? '"' : '\'';
  std::string out(1, q);
  for (char32_t cp : text::decode_utf8(s)) {
    switch (cp) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp == static_cast<char32_t>(q)) {
      out += '\\';
      out += q;
    } else if (cp < 0x20 || cp == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      text::append_utf8(out, cp);
    }
  }
  out += q;
  return out;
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
  if (object.is_object()) {
    auto it = object.find(std::string(key));
    if (it != object.end()) return *it;
  }
  throw key_error(key);
}

const Json& optional_value(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(std::string(key));
  return it == object.end() ? kNull : *it;
}

}  // namespace tavirel_api::runners

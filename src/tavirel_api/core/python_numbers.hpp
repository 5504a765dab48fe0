#pragma once
// Numbers read the way Python's float() and int() read them, for documents and settings written by
// Python peers: surrounding Unicode white space, a sign, single underscores between digits,
// decimal digits of any script, and for float() "inf", "infinity" and "nan" in any case. No hex,
// no locale. Integers stay within 64 bits: a whole number beyond them is reported, never wrapped.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

// float() of a text; none where float() raises.
std::optional<double> python_float_text(std::string_view text);
// float() of a value: numbers as they are (NaN and infinities included), booleans as 1.0/0.0,
// text as above; none for null, lists and objects.
std::optional<double> python_float(const Json& value);

// int() of a text or a value: integers as they are, booleans 1/0, floats truncated toward zero,
// text holding a whole decimal number.
struct PythonInt {
  enum class Status {
    ok,
    not_a_number,  // int() raises ValueError or TypeError (NaN included)
    out_of_range,  // a whole number, but beyond 64 bits (infinities included)
  };
  Status status = Status::not_a_number;
  std::int64_t value = 0;
};
PythonInt python_int_text(std::string_view text);
PythonInt python_int(const Json& value);

}  // namespace tavirel_api

#pragma once
// Constant JSON data written as flat tables in code: each container opens with obj()/arr() and
// closes with end(); members are val(key, value), array items item(value). The table lives in
// read-only data and one builder turns it into a Json, with every container sized once, so a
// large constant document costs its own allocations and no code per value.
//
//   constexpr json_table::Node STYLE[] = {
//       obj(),
//         val("fill", "#FFFFFF"), val("stroke_width_scale", 1.0), val("z_index", 2),
//         arr("colors"), item("#FFFFFF"), item("#FACC15"), end(),
//       end(),
//   };
//
// Number kinds stay as written: an int literal is a JSON integer, a double literal (1.0) a float.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::json_table {

enum class Kind : std::uint8_t { Object, Array, End, String, Integer, Float, Boolean, Null };

struct Node {
  Kind kind;
  bool boolean = false;
  const char* key = nullptr;  // set on object members only
  union {
    const char* text;
    std::int64_t integer;
    double number;
  };

  constexpr Node(Kind k, const char* member_key) : kind(k), key(member_key), text(nullptr) {}
  constexpr Node(const char* member_key, const char* value) : kind(Kind::String), key(member_key), text(value) {}
  constexpr Node(const char* member_key, std::int64_t value) : kind(Kind::Integer), key(member_key), integer(value) {}
  constexpr Node(const char* member_key, double value) : kind(Kind::Float), key(member_key), number(value) {}
  constexpr Node(const char* member_key, bool value)
      : kind(Kind::Boolean), boolean(value), key(member_key), text(nullptr) {}
};

// Containers: obj()/arr() as the root or an array item, obj(key)/arr(key) as a member.
constexpr Node obj(const char* key = nullptr) { return {Kind::Object, key}; }
constexpr Node arr(const char* key = nullptr) { return {Kind::Array, key}; }
constexpr Node end() { return {Kind::End, nullptr}; }

// Object members.
constexpr Node val(const char* key, const char* text) { return {key, text}; }
constexpr Node val(const char* key, int integer) { return {key, static_cast<std::int64_t>(integer)}; }
constexpr Node val(const char* key, double number) { return {key, number}; }
constexpr Node val(const char* key, bool boolean) { return {key, boolean}; }
constexpr Node val(const char* key, std::nullptr_t) { return {Kind::Null, key}; }

// Array items.
constexpr Node item(const char* text) { return {nullptr, text}; }
constexpr Node item(int integer) { return {nullptr, static_cast<std::int64_t>(integer)}; }
constexpr Node item(double number) { return {nullptr, number}; }
constexpr Node item(bool boolean) { return {nullptr, boolean}; }

// The one value a table describes. Throws std::logic_error on a malformed table (an end()
// without its container, a container left open, a member without a key): a fault of the code,
// caught by the first test that builds the table.
Json build(std::span<const Node> table);

}  // namespace tavirel_api::json_table

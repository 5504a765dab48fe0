#pragma once
// Column conversions shared by the row groups of the store (internal to store/).
#include <optional>
#include <string>
#include <string_view>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/store/sqlite.hpp"

namespace tavirel_api::store_columns {

// A column value as JSON: NULL -> null, integers and floats as numbers, text as text.
Json plain(const sql::Value& v);

// Time-stamp columns, checked with the strict column parser and handed to the record layer in
// their stored form (which reads back to the same value, offset or none). `as_utc` normalises
// to UTC, taking a text without offset as UTC.
Json time(const sql::Value& v, bool as_utc = false);
// NULL or empty text gives null.
Json optional_time(const sql::Value& v, bool as_utc = false);

// A JSON column. `empty_as_object`: NULL or empty text reads as {}.
Json json(const sql::Value& v, bool empty_as_object = false);
// NULL or empty text gives null.
Json optional_json(const sql::Value& v);

// An integer column that may hold a float or a decimal text; anything else stays as it is for
// the record's own check to refuse.
Json integer(const sql::Value& v);

inline sql::Param time_param(const DateTime& t) { return sql::Param(t.to_iso()); }
inline sql::Param time_param(const std::optional<DateTime>& t) {
  return t ? sql::Param(t->to_iso()) : sql::Param(nullptr);
}
template <rec::Enumeration E>
sql::Param enum_param(E value) {
  return sql::Param(rec::to_text(value));
}
template <rec::Enumeration E>
sql::Param enum_param(const std::optional<E>& value) {
  return value ? sql::Param(rec::to_text(*value)) : sql::Param(nullptr);
}

}  // namespace tavirel_api::store_columns

/*
 * Turns SQLite column cells into Json values, which the store's row readers put together into an
 * object for rec::parse_stored. plain maps each value kind straight across. time, json and integer
 * reread text or float cells, and anything they don't handle goes through plain, so the record
 * check sees the raw value. The optional_ forms turn NULL or empty text into null before any
 * parsing.
 */
#include "tavirel_api/store/columns.hpp"

#include <cmath>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_api::store_columns {
namespace {

bool null_or_empty(const sql::Value& v) {
  return v.is_null() || (v.kind == sql::Value::Kind::text && v.text.empty());
}

}  // namespace

Json plain(const sql::Value& v) {
  switch (v.kind) {
    case sql::Value::Kind::null: return nullptr;
    case sql::Value::Kind::integer: return v.integer;
    case sql::Value::Kind::real: return v.real;
    case sql::Value::Kind::text:
    // A blob's bytes are returned as a Json string, the same as text.
    case sql::Value::Kind::blob: return v.text;
  }
  return nullptr;
}

Json time(const sql::Value& v, bool as_utc) {
  // Anything but text (never written by the store) is left to the record's own check.
  if (v.kind != sql::Value::Kind::text) return plain(v);
  const DateTime t = as_utc ? Store::datetime_from_iso_as_utc(v.text) : DateTime::from_isoformat(v.text);
  return t.to_iso();
}

Json optional_time(const sql::Value& v, bool as_utc) {
  if (null_or_empty(v)) return nullptr;
  return time(v, as_utc);
}

Json json(const sql::Value& v, bool empty_as_object) {
  // When empty_as_object is false, empty text is not caught here and goes on to parse_json.
  if (empty_as_object && null_or_empty(v)) return Json::object();
  if (v.is_null()) return nullptr;
  return parse_json(v.text, MAX_STORED_JSON_DEPTH);
}

Json optional_json(const sql::Value& v) {
  if (null_or_empty(v)) return nullptr;
  return parse_json(v.text, MAX_STORED_JSON_DEPTH);
}

Json integer(const sql::Value& v) {
  // Truncates toward zero, so 3.9 gives 3 and -3.9 gives -3. NaN and infinities fall through to
  // plain and stay floats.
  if (v.kind == sql::Value::Kind::real && std::isfinite(v.real)) return static_cast<std::int64_t>(std::trunc(v.real));
  if (v.kind == sql::Value::Kind::text) {
    if (auto n = parse_int(v.text)) return *n;
  }
  return plain(v);
}

}  // namespace tavirel_api::store_columns

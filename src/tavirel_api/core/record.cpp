/*
 * Reads JSON input into typed fields and gathers every refusal as a Failure (type, location,
 * message, input, optional context) instead of stopping at the first, then turns the list into
 * JSON or an exception. Each read_value overload tries the forms it accepts in a fixed order; on
 * refusal it appends exactly one Failure, returns false and leaves `out` untouched. The
 * check_*_limits functions run on values already read. TrimRequire and the trim helpers reshape
 * text values, and TrimRequire throws RuleError on blank text.
 */
#include "tavirel_api/core/record.hpp"

#include <cmath>
#include <limits>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api::rec {

// Keys come out in a fixed order; "ctx" is left out when null, so a failure added without context
// has four keys.
Json Failure::to_json() const {
  Json out = Json::object();
  out["type"] = type;
  out["loc"] = loc;
  out["msg"] = msg;
  out["input"] = input;
  if (!ctx.is_null()) out["ctx"] = ctx;
  return out;
}

Json failures_to_json(const Failures& failures) {
  Json out = Json::array();
  for (const auto& f : failures) out.push_back(f.to_json());
  return out;
}

namespace {
// One failure at loc ["name"] with msg "Field required" gives `input failed its checks; ["name"]:
// Field required`.
std::string summarize(std::string_view record, const Failures& failures) {
  std::string s = std::string(record) + " failed its checks";
  for (const auto& f : failures) s += "; " + f.loc.dump() + ": " + f.msg;
  return s;
}
}  // namespace

// Keeps the failures for callers that report them as JSON; the internal variant below keeps only
// the summary text.
ValidationError::ValidationError(Failures failures)
    : std::runtime_error(summarize("input", failures)), failures_(std::move(failures)) {}

InternalValidationError::InternalValidationError(std::string_view record, const Failures& failures)
    : std::runtime_error(summarize(record, failures)) {}

// The chain is linked from leaf to root, so it is collected leaf-first and walked backwards. A
// step with index >= 0 adds a number, a step with a non-empty key adds a string, and a step with
// neither adds nothing. Root, then key "items", then index 2 gives ["items", 2].
Json Path::to_json() const {
  std::vector<const Path*> chain;
  for (const Path* p = this; p; p = p->parent) chain.push_back(p);
  Json out = Json::array();
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Path* p = *it;
    if (p->index >= 0) out.push_back(p->index);
    else if (!p->key.empty()) out.push_back(std::string(p->key));
  }
  return out;
}

void add_failure(Failures& out, std::string type, const Path& path, std::string msg, const Json& input, Json ctx) {
  out.push_back(Failure{std::move(type), path.to_json(), std::move(msg), input, std::move(ctx)});
}

// The context is always {"error": {}}, and the message gets the "Value error, " prefix.
void add_rule_failure(Failures& out, const Path& path, std::string_view message, const Json& input) {
  add_failure(out, "value_error", path, "Value error, " + std::string(message), input,
              Json{{"error", Json::object()}});
}

// Gives "'a', 'b' or 'c'" for three texts, "'a'" for one and an empty string for none.
std::string expected_list(const std::string_view* texts, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) s += (i + 1 == count) ? " or " : ", ";
    s += "'";
    s += texts[i];
    s += "'";
  }
  return s;
}

// The match is exact and case-sensitive. A non-string input, or no match, adds one failure whose
// type is `kind`, with the quoted list under "expected"; `index` is set only on a match.
bool read_enum_text(const Json& in, const std::string_view* texts, std::size_t count, std::string_view kind,
                    std::size_t& index, const Path& path, Failures& f) {
  if (in.is_string()) {
    const auto& s = in.get_ref<const std::string&>();
    for (std::size_t i = 0; i < count; ++i) {
      if (texts[i] == s) {
        index = i;
        return true;
      }
    }
  }
  const std::string expected = expected_list(texts, count);
  add_failure(f, std::string(kind), path, "Input should be " + expected, in, Json{{"expected", expected}});
  return false;
}

bool read_value(const Json& in, std::string& out, const Path& path, Failures& f) {
  // Only JSON strings are accepted; numbers and booleans are not turned into text.
  if (!in.is_string()) {
    add_failure(f, "string_type", path, "Input should be a valid string", in);
    return false;
  }
  out = in.get<std::string>();
  return true;
}

bool read_value(const Json& in, std::int64_t& out, const Path& path, Failures& f) {
  if (in.is_boolean()) {
    out = in.get<bool>() ? 1 : 0;
    return true;
  }
  // nlohmann also counts unsigned numbers as integers, so they are kept out here and range-checked
  // below; an unsigned value above the int64 maximum is refused.
  if (in.is_number_integer() && !in.is_number_unsigned()) {
    out = in.get<std::int64_t>();
    return true;
  }
  if (in.is_number_unsigned()) {
    auto u = in.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return true;
    }
    add_failure(f, "int_parsing", path, "Input should be a valid integer, unable to parse string as an integer", in);
    return false;
  }
  if (in.is_number_float()) {
    double d = in.get<double>();
    if (!std::isfinite(d)) {
      add_failure(f, "finite_number", path, "Input should be a finite number", in);
      return false;
    }
    // A float must be whole: 3.0 reads as 3, while 3.5 gives int_from_float.
    if (d != std::trunc(d)) {
      add_failure(f, "int_from_float", path, "Input should be a valid integer, got a number with a fractional part",
                  in);
      return false;
    }
    // The cut-off keeps the cast inside int64 range, because 9.2e18 lies below 2^63 (about
    // 9.223e18).
    if (std::fabs(d) >= 9.2e18) {
      add_failure(f, "int_parsing", path, "Input should be a valid integer, unable to parse string as an integer", in);
      return false;
    }
    out = static_cast<std::int64_t>(d);
    return true;
  }
  if (in.is_string()) {
    // The text syntax accepted is whatever parse_int takes.
    if (auto v = parse_int(in.get_ref<const std::string&>())) {
      out = *v;
      return true;
    }
    add_failure(f, "int_parsing", path, "Input should be a valid integer, unable to parse string as an integer", in);
    return false;
  }
  add_failure(f, "int_type", path, "Input should be a valid integer", in);
  return false;
}

// Reads as int64 first, then narrows: 3000000000 passes the first read but fails here with
// int_parsing.
bool read_value(const Json& in, int& out, const Path& path, Failures& f) {
  std::int64_t v = 0;
  if (!read_value(in, v, path, f)) return false;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    add_failure(f, "int_parsing", path, "Input should be a valid integer, unable to parse string as an integer", in);
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool read_value(const Json& in, double& out, const Path& path, Failures& f) {
  if (in.is_boolean()) {
    out = in.get<bool>() ? 1.0 : 0.0;
    return true;
  }
  if (in.is_number()) {
    // A number too large for a double reads as an infinity.
    const double v = in.get<double>();
    if (!std::isfinite(v)) {
      add_failure(f, "finite_number", path, "Input should be a finite number", in);
      return false;
    }
    out = v;
    return true;
  }
  if (in.is_string()) {
    auto v = parse_float(in.get_ref<const std::string&>());
    // Infinities and NaN are never written out, so they are refused here.
    if (v && std::isfinite(*v)) {
      out = *v;
      return true;
    }
    if (v) {
      add_failure(f, "finite_number", path, "Input should be a finite number", in);
      return false;
    }
    add_failure(f, "float_parsing", path, "Input should be a valid number, unable to parse string as a number", in);
    return false;
  }
  add_failure(f, "float_type", path, "Input should be a valid number", in);
  return false;
}

bool read_value(const Json& in, bool& out, const Path& path, Failures& f) {
  if (in.is_boolean()) {
    out = in.get<bool>();
    return true;
  }
  // Only 0 and 1 are accepted. A float such as 1.0 is not a JSON integer, so it falls through to
  // bool_type.
  if (in.is_number_integer()) {
    auto v = in.get<std::int64_t>();
    if (v == 0 || v == 1) {
      out = v == 1;
      return true;
    }
    add_failure(f, "bool_parsing", path, "Input should be a valid boolean, unable to interpret input", in);
    return false;
  }
  if (in.is_string()) {
    // The match ignores ASCII case, so "YES" reads true, while "2" or "maybe" gives bool_parsing.
    const std::string s = text::ascii_lower(in.get_ref<const std::string&>());
    for (const char* t : {"1", "on", "t", "true", "y", "yes"})
      if (s == t) {
        out = true;
        return true;
      }
    for (const char* t : {"0", "off", "f", "false", "n", "no"})
      if (s == t) {
        out = false;
        return true;
      }
    add_failure(f, "bool_parsing", path, "Input should be a valid boolean, unable to interpret input", in);
    return false;
  }
  add_failure(f, "bool_type", path, "Input should be a valid boolean", in);
  return false;
}

bool read_value(const Json& in, DateTime& out, const Path& path, Failures& f) {
  // Numbers are Unix seconds. A magnitude above 2e10 is taken as milliseconds, so 1.7e12 becomes
  // 1.7e9 seconds. A non-finite number falls through to datetime_type.
  if (in.is_number() && !in.is_boolean()) {
    double seconds = in.get<double>();
    if (std::isfinite(seconds)) {
      if (std::fabs(seconds) > 2e10) seconds /= 1000.0;
      out = DateTime::from_unix_seconds(seconds);
      return true;
    }
  } else if (in.is_string()) {
    if (auto v = DateTime::parse(in.get_ref<const std::string&>())) {
      out = *v;
      return true;
    }
    add_failure(f, "datetime_from_date_parsing", path, "Input should be a valid datetime or date, invalid format", in,
                Json{{"error", "invalid format"}});
    return false;
  }
  add_failure(f, "datetime_type", path, "Input should be a valid datetime", in);
  return false;
}

// Only objects are accepted, and they are copied whole.
bool read_value(const Json& in, Json& out, const Path& path, Failures& f) {
  if (!in.is_object()) {
    add_failure(f, "dict_type", path, "Input should be a valid dictionary", in);
    return false;
  }
  out = in;
  return true;
}

// Every input is accepted and stored as it is, so this overload never adds a failure.
bool read_value(const Json& in, AnyJson& out, const Path& path, Failures& f) {
  out.value = in;
  return true;
}

namespace {
// plural(1, "item") gives "1 item"; plural(2, "item") gives "2 items".
std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}
}  // namespace

// Length is measured by text::length. The minimum is checked before the maximum, so at most one
// failure is added per call.
bool check_text_limits(const std::string& v, const Limits& l, const Path& path, Failures& f) {
  const std::size_t n = text::length(v);
  if (l.min_len && n < *l.min_len) {
    add_failure(f, "string_too_short", path, "String should have at least " + plural(*l.min_len, "character"), v,
                Json{{"min_length", *l.min_len}});
    return false;
  }
  if (l.max_len && n > *l.max_len) {
    add_failure(f, "string_too_long", path, "String should have at most " + plural(*l.max_len, "character"), v,
                Json{{"max_length", *l.max_len}});
    return false;
  }
  return true;
}

// Bounds are tried in the order gt, ge, lt, le, and null bounds are skipped. Only the first
// violated bound is reported: v = 3 with gt 5 gives "Input should be greater than 5", with ctx
// {"gt": 5}.
bool check_number_limits(double v, const Json& input, const Limits& l, const Path& path, Failures& f) {
  struct Bound {
    const Json& bound;
    const char* key;
    const char* type;
    const char* words;
    bool (*ok)(double, double);
  };
  const Bound bounds[] = {
      {l.gt, "gt", "greater_than", "greater than", [](double a, double b) { return a > b; }},
      {l.ge, "ge", "greater_than_equal", "greater than or equal to", [](double a, double b) { return a >= b; }},
      {l.lt, "lt", "less_than", "less than", [](double a, double b) { return a < b; }},
      {l.le, "le", "less_than_equal", "less than or equal to", [](double a, double b) { return a <= b; }},
  };
  for (const auto& b : bounds) {
    if (b.bound.is_null()) continue;
    // Each bound is compared as a double, so an integer bound goes through the same double
    // comparison.
    if (!b.ok(v, b.bound.get<double>())) {
      add_failure(f, b.type, path, std::string("Input should be ") + b.words + " " + b.bound.dump(), input,
                  Json{{b.key, b.bound}});
      return false;
    }
  }
  return true;
}

// `n` is the item count, which the messages report as the count after validation; the minimum is
// checked before the maximum.
bool check_items_limits(std::size_t n, const Json& input, const Limits& l, const Path& path, Failures& f) {
  if (l.min_len && n < *l.min_len) {
    add_failure(f, "too_short", path,
                "List should have at least " + plural(*l.min_len, "item") + " after validation, not " +
                    std::to_string(n),
                input, Json{{"field_type", "List"}, {"min_length", *l.min_len}, {"actual_length", n}});
    return false;
  }
  if (l.max_len && n > *l.max_len) {
    add_failure(f, "too_long", path,
                "List should have at most " + plural(*l.max_len, "item") + " after validation, not " +
                    std::to_string(n),
                input, Json{{"field_type", "List"}, {"max_length", *l.max_len}, {"actual_length", n}});
    return false;
  }
  return true;
}

// Returns the trimmed text; text that is blank after trimming throws RuleError carrying `message`.
std::string TrimRequire::operator()(std::string v) const {
  std::string t = text::trim(v);
  if (t.empty()) throw RuleError(message);
  return t;
}

// An absent value passes through unchanged, while a present but blank one still throws.
std::optional<std::string> TrimRequire::operator()(std::optional<std::string> v) const {
  if (!v) return v;
  return (*this)(std::move(*v));
}

// Blank text becomes absent here instead of raising an error.
std::function<std::optional<std::string>(std::optional<std::string>)> trim_or_null() {
  return [](std::optional<std::string> v) -> std::optional<std::string> {
    if (!v) return v;
    std::string t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
  };
}

// Trims each entry and drops the blank ones, keeping the order of the rest.
std::function<std::vector<std::string>(std::vector<std::string>)> trim_list_drop_blank() {
  return [](std::vector<std::string> v) {
    std::vector<std::string> out;
    out.reserve(v.size());
    for (auto& s : v) {
      std::string t = text::trim(s);
      if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
  };
}

}  // namespace tavirel_api::rec

#pragma once
// The declarative record layer: a record is a plain struct plus one field table. A generic reader
// checks JSON into the struct (collecting every failure with its location), a generic writer
// gives every field in declared order.
//
//   struct ProjectRecord { std::string id; std::optional<std::string> note; std::vector<std::string> tags; ...
//     static const rec::Schema<ProjectRecord>& schema(); };
//   const rec::Schema<ProjectRecord>& ProjectRecord::schema() {
//     static const auto s = rec::Schema<ProjectRecord>("ProjectRecord", [](auto& s) {
//       s.field("id", &ProjectRecord::id).required();
//       s.field("note", &ProjectRecord::note).max_len(200).rule(rec::trim_or_null());
//       s.field("tags", &ProjectRecord::tags);            // default: the member initializer
//     });
//     return s;
//   }
//
// Defaults are the struct's member initializers: every read starts from a fresh `R{}`, so list and
// object defaults are never shared between records.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"

namespace tavirel_api::rec {

// ---------------------------------------------------------------------------------------------
// Failures

struct Failure {
  std::string type;
  Json loc;  // array of keys and list positions
  std::string msg;
  Json input;
  Json ctx;  // null when the kind has no parameters
  Json to_json() const;
};
using Failures = std::vector<Failure>;

Json failures_to_json(const Failures& failures);

// A record that failed its checks. The HTTP layer answers 422 with the list for request input.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(Failures failures);
  const Failures& failures() const { return failures_; }

 private:
  Failures failures_;
};

// A record the system built itself failed its checks: an internal error (500), never a 422.
class InternalValidationError : public std::runtime_error {
 public:
  InternalValidationError(std::string_view record, const Failures& failures);
};

// Thrown by a field or record rule with the rule's own message.
class RuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Location of a value while reading: a chain of keys and positions kept on the stack, turned
// into JSON only when a failure is recorded.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
  std::int64_t index = -1;  // >= 0: a list position
  Json to_json() const;
  Path child(std::string_view k) const { return Path{this, k, -1}; }
  Path at(std::int64_t i) const { return Path{this, {}, i}; }
};
// The root of a request body ("body") or parameter ("query", "path"); empty for a bare record.
inline Path root(std::string_view source = {}) { return Path{nullptr, source, -1}; }

void add_failure(Failures& out, std::string type, const Path& path, std::string msg, const Json& input,
                 Json ctx = nullptr);
void add_rule_failure(Failures& out, const Path& path, std::string_view message, const Json& input);

// ---------------------------------------------------------------------------------------------
// Enumerations: an `enum class` plus its texts in declared order, found by argument lookup.
//   enum class JobStatus { queued, running, succeeded, failed };
//   TAVIREL_ENUM_TEXTS(JobStatus, "queued", "running", "succeeded", "failed")
// A one-off value set of a single record uses TAVIREL_LITERAL_TEXTS (failure kind "literal_error").

#define TAVIREL_ENUM_TEXTS(Name, ...)                                                   \
  inline constexpr auto enum_texts(Name) { return std::to_array<std::string_view>({__VA_ARGS__}); } \
  inline constexpr std::string_view enum_failure_kind(Name) { return "enum"; }
#define TAVIREL_LITERAL_TEXTS(Name, ...)                                                \
  inline constexpr auto enum_texts(Name) { return std::to_array<std::string_view>({__VA_ARGS__}); } \
  inline constexpr std::string_view enum_failure_kind(Name) { return "literal_error"; }

template <class E>
concept Enumeration = std::is_enum_v<E> && requires(E e) { enum_texts(e); };

template <Enumeration E>
constexpr std::string_view to_text(E value) {
  return enum_texts(E{})[static_cast<std::size_t>(value)];
}

template <Enumeration E>
constexpr std::optional<E> from_text(std::string_view text) {
  const auto texts = enum_texts(E{});
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// "'a', 'b' or 'c'": how a failure lists the allowed values.
std::string expected_list(const std::string_view* texts, std::size_t count);

template <Enumeration E>
std::string expected_values() {
  const auto texts = enum_texts(E{});
  return expected_list(texts.data(), texts.size());
}

// ---------------------------------------------------------------------------------------------
// Field types beyond the plain C++ ones.

// Any JSON value at all (a field typed "JSON object" uses Json itself and must be an object).
struct AnyJson {
  Json value;
  bool operator==(const AnyJson&) const = default;
};

// A map of K (text or an enumeration) to V, kept in the input's key order.
template <class K, class V>
struct Map {
  std::vector<std::pair<K, V>> entries;
  const V* find(const K& key) const {
    for (const auto& e : entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
  bool operator==(const Map&) const = default;
};

template <class R>
class Schema;

template <class R>
concept Record = requires { { R::schema() } -> std::same_as<const Schema<R>&>; };

struct WriteOptions {
  bool exclude_none = false;  // leave out null fields, also inside nested records
};

// ---------------------------------------------------------------------------------------------
// Value codecs: read a JSON value into T (recording failures), write T back.

bool read_value(const Json& in, std::string& out, const Path& path, Failures& f);
bool read_value(const Json& in, std::int64_t& out, const Path& path, Failures& f);
bool read_value(const Json& in, int& out, const Path& path, Failures& f);
bool read_value(const Json& in, double& out, const Path& path, Failures& f);
bool read_value(const Json& in, bool& out, const Path& path, Failures& f);
bool read_value(const Json& in, DateTime& out, const Path& path, Failures& f);
bool read_value(const Json& in, Json& out, const Path& path, Failures& f);  // a JSON object
bool read_value(const Json& in, AnyJson& out, const Path& path, Failures& f);

bool read_enum_text(const Json& in, const std::string_view* texts, std::size_t count, std::string_view kind,
                    std::size_t& index, const Path& path, Failures& f);

template <Enumeration E>
bool read_value(const Json& in, E& out, const Path& path, Failures& f) {
  static constexpr auto texts = enum_texts(E{});
  std::size_t index = 0;
  if (!read_enum_text(in, texts.data(), texts.size(), enum_failure_kind(E{}), index, path, f)) return false;
  out = static_cast<E>(index);
  return true;
}

template <class T>
bool read_value(const Json& in, std::optional<T>& out, const Path& path, Failures& f);
template <class T>
bool read_value(const Json& in, std::vector<T>& out, const Path& path, Failures& f);
template <class K, class V>
bool read_value(const Json& in, Map<K, V>& out, const Path& path, Failures& f);
template <Record R>
bool read_value(const Json& in, R& out, const Path& path, Failures& f);

inline Json write_value(const std::string& v, const WriteOptions&) { return v; }
inline Json write_value(std::int64_t v, const WriteOptions&) { return v; }
inline Json write_value(int v, const WriteOptions&) { return v; }
inline Json write_value(double v, const WriteOptions&) { return v; }
inline Json write_value(bool v, const WriteOptions&) { return v; }
inline Json write_value(const DateTime& v, const WriteOptions&) { return v.to_api(); }
inline Json write_value(const Json& v, const WriteOptions&) { return v; }
inline Json write_value(const AnyJson& v, const WriteOptions&) { return v.value; }
template <Enumeration E>
Json write_value(E v, const WriteOptions&) {
  return std::string(to_text(v));
}
template <class T>
Json write_value(const std::optional<T>& v, const WriteOptions& o);
template <class T>
Json write_value(const std::vector<T>& v, const WriteOptions& o);
template <class K, class V>
Json write_value(const Map<K, V>& v, const WriteOptions& o);
template <Record R>
Json write_value(const R& v, const WriteOptions& o);

// ---------------------------------------------------------------------------------------------
// Limits, applied after the type check.

struct Limits {
  std::optional<std::size_t> min_len, max_len;      // text: code points; list: items
  Json ge, gt, le, lt;                               // numeric bounds (null: none), kept as given for messages
  bool any() const { return min_len || max_len || !ge.is_null() || !gt.is_null() || !le.is_null() || !lt.is_null(); }
};

bool check_text_limits(const std::string& v, const Limits& l, const Path& path, Failures& f);
bool check_number_limits(double v, const Json& input, const Limits& l, const Path& path, Failures& f);
bool check_items_limits(std::size_t n, const Json& input, const Limits& l, const Path& path, Failures& f);

template <class T>
bool check_limits(const T& v, const Json& input, const Limits& l, const Path& path, Failures& f) {
  if (!l.any()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    return check_text_limits(v, l, path, f);
  } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    return check_number_limits(static_cast<double>(v), input, l, path, f);
  } else if constexpr (requires { v.size(); typename T::value_type; }) {
    return check_items_limits(v.size(), input, l, path, f);
  } else if constexpr (requires { v.has_value(); *v; }) {
    return !v.has_value() || check_limits(*v, input, l, path, f);
  } else {
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Schema

template <class R>
class FieldBase {
 public:
  virtual ~FieldBase() = default;
  virtual void read(const Json& object, R& out, const Path& path, Failures& f) const = 0;
  virtual void write(const R& in, Json& object, const WriteOptions& o) const = 0;
  virtual const std::string& name() const = 0;
};

template <class R, class T>
class Field final : public FieldBase<R> {
 public:
  Field(std::string name, T R::*member) : name_(std::move(name)), member_(member) {}

  Field& required() {
    required_ = true;
    return *this;
  }
  // A second key that reading also accepts (the first name present wins).
  Field& alias(std::string other) {
    alias_ = std::move(other);
    return *this;
  }
  Field& min_len(std::size_t n) {
    limits_.min_len = n;
    return *this;
  }
  Field& max_len(std::size_t n) {
    limits_.max_len = n;
    return *this;
  }
  Field& ge(Json bound) {
    limits_.ge = std::move(bound);
    return *this;
  }
  Field& gt(Json bound) {
    limits_.gt = std::move(bound);
    return *this;
  }
  Field& le(Json bound) {
    limits_.le = std::move(bound);
    return *this;
  }
  Field& lt(Json bound) {
    limits_.lt = std::move(bound);
    return *this;
  }
  // A rule on the checked value; returns the value to keep or throws RuleError.
  Field& rule(std::function<T(T)> fn) {
    rules_.push_back(std::move(fn));
    return *this;
  }
  // A rule on the raw input, ahead of the type check.
  Field& before(std::function<Json(const Json&)> fn) {
    before_.push_back(std::move(fn));
    return *this;
  }
  // Writing leaves the field out while the optional member holds nothing.
  Field& omit_when_absent() {
    omit_when_absent_ = true;
    return *this;
  }
  // Writing leaves out the null fields of this field's value (nested records included).
  Field& write_without_nulls() {
    write_without_nulls_ = true;
    return *this;
  }

  const std::string& name() const override { return name_; }

  void read(const Json& object, R& out, const Path& parent, Failures& f) const override {
    const Path path = parent.child(name_);
    auto it = object.find(name_);
    if (it == object.end() && !alias_.empty()) it = object.find(alias_);
    if (it == object.end()) {
      if (required_) add_failure(f, "missing", path, "Field required", object);
      return;
    }
    const Json* raw = &*it;
    Json adjusted;
    for (const auto& fn : before_) {
      try {
        adjusted = fn(*raw);
        raw = &adjusted;
      } catch (const RuleError& e) {
        add_rule_failure(f, path, e.what(), *raw);
        return;
      }
    }
    T value{};
    if (!read_value(*raw, value, path, f)) return;
    if (!check_limits(value, *raw, limits_, path, f)) return;
    for (const auto& fn : rules_) {
      try {
        value = fn(std::move(value));
      } catch (const RuleError& e) {
        add_rule_failure(f, path, e.what(), *raw);
        return;
      }
    }
    out.*member_ = std::move(value);
  }

  void write(const R& in, Json& object, const WriteOptions& o) const override {
    if constexpr (requires { (in.*member_).has_value(); }) {
      if (omit_when_absent_ && !(in.*member_).has_value()) return;
    }
    WriteOptions own = o;
    own.exclude_none = o.exclude_none || write_without_nulls_;
    Json v = write_value(in.*member_, own);
    if (o.exclude_none && v.is_null()) return;
    object[name_] = std::move(v);
  }

 private:
  std::string name_;
  std::string alias_;
  T R::*member_;
  bool required_ = false;
  bool omit_when_absent_ = false;
  bool write_without_nulls_ = false;
  Limits limits_;
  std::vector<std::function<T(T)>> rules_;
  std::vector<std::function<Json(const Json&)>> before_;
};

template <class R>
class Schema {
 public:
  using RecordRule = std::function<void(R&)>;

  template <class Init>
  Schema(std::string name, Init init) : name_(std::move(name)) {
    init(*this);
  }

  template <class T>
  Field<R, T>& field(std::string json_name, T R::*member) {
    auto f = std::make_unique<Field<R, T>>(std::move(json_name), member);
    auto& ref = *f;
    fields_.push_back(std::move(f));
    return ref;
  }
  // Runs after every field passed, in declared order; may adjust the record or throw RuleError.
  void record_rule(RecordRule fn) { record_rules_.push_back(std::move(fn)); }

  const std::string& name() const { return name_; }

  bool read(const Json& in, R& out, const Path& path, Failures& f) const {
    if (!in.is_object()) {
      add_failure(f, "model_type", path, "Input should be a valid dictionary or instance of " + name_, in,
                  Json{{"class_name", name_}});
      return false;
    }
    const std::size_t before = f.size();
    for (const auto& field : fields_) field->read(in, out, path, f);
    if (f.size() != before) return false;
    for (const auto& rule : record_rules_) {
      try {
        rule(out);
      } catch (const RuleError& e) {
        add_rule_failure(f, path, e.what(), in);
        return false;
      }
    }
    return true;
  }

  Json write(const R& in, const WriteOptions& o) const {
    Json object = Json::object();
    for (const auto& field : fields_) field->write(in, object, o);
    return object;
  }

 private:
  std::string name_;
  std::vector<std::unique_ptr<FieldBase<R>>> fields_;
  std::vector<RecordRule> record_rules_;
};

// ---------------------------------------------------------------------------------------------
// Container codecs

// A member that may hold any value, null included: present is present.
inline bool read_value(const Json& in, std::optional<AnyJson>& out, const Path&, Failures&) {
  out = AnyJson{in};
  return true;
}

template <class T>
bool read_value(const Json& in, std::optional<T>& out, const Path& path, Failures& f) {
  if (in.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_value(in, value, path, f)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read_value(const Json& in, std::vector<T>& out, const Path& path, Failures& f) {
  if (!in.is_array()) {
    add_failure(f, "list_type", path, "Input should be a valid list", in);
    return false;
  }
  out.clear();
  out.reserve(in.size());
  bool ok = true;
  std::int64_t i = 0;
  for (const auto& element : in) {
    T value{};
    if (read_value(element, value, path.at(i), f)) out.push_back(std::move(value));
    else ok = false;
    ++i;
  }
  return ok;
}

template <class K, class V>
bool read_value(const Json& in, Map<K, V>& out, const Path& path, Failures& f) {
  if (!in.is_object()) {
    add_failure(f, "dict_type", path, "Input should be a valid dictionary", in);
    return false;
  }
  out.entries.clear();
  bool ok = true;
  for (auto it = in.begin(); it != in.end(); ++it) {
    const Path entry = path.child(it.key());
    K key{};
    bool key_ok = true;
    if constexpr (std::is_same_v<K, std::string>) {
      key = it.key();
    } else {
      key_ok = read_value(Json(it.key()), key, entry.child("[key]"), f);
    }
    V value{};
    bool value_ok = read_value(it.value(), value, entry, f);
    if (key_ok && value_ok) out.entries.emplace_back(std::move(key), std::move(value));
    else ok = false;
  }
  return ok;
}

template <Record R>
bool read_value(const Json& in, R& out, const Path& path, Failures& f) {
  return R::schema().read(in, out, path, f);
}

template <class T>
Json write_value(const std::optional<T>& v, const WriteOptions& o) {
  return v ? write_value(*v, o) : Json(nullptr);
}

template <class T>
Json write_value(const std::vector<T>& v, const WriteOptions& o) {
  Json out = Json::array();
  for (const auto& element : v) out.push_back(write_value(element, o));
  return out;
}

template <class K, class V>
Json write_value(const Map<K, V>& v, const WriteOptions& o) {
  Json out = Json::object();
  for (const auto& [key, value] : v.entries) {
    if constexpr (std::is_same_v<K, std::string>) out[key] = write_value(value, o);
    else out[std::string(to_text(key))] = write_value(value, o);
  }
  return out;
}

template <Record R>
Json write_value(const R& v, const WriteOptions& o) {
  return R::schema().write(v, o);
}

// ---------------------------------------------------------------------------------------------
// The four operations of every record.

// Reads and checks; throws ValidationError with every failure. `source` prefixes each location
// ("body" for a request body).
template <Record R>
R parse(const Json& in, std::string_view source = {}) {
  R out{};
  Failures f;
  const Path path = root(source);
  if (!R::schema().read(in, out, path, f)) throw ValidationError(std::move(f));
  return out;
}

// Reads without throwing: the record, or the failures appended to `f`.
template <Record R>
std::optional<R> try_parse(const Json& in, Failures& f, std::string_view source = {}) {
  R out{};
  if (!R::schema().read(in, out, root(source), f)) return std::nullopt;
  return out;
}

template <Record R>
Json to_json(const R& record, const WriteOptions& o = {}) {
  return R::schema().write(record, o);
}

template <class T>
Json to_json_list(const std::vector<T>& records, const WriteOptions& o = {}) {
  return write_value(records, o);
}

// A record the system builds itself passes the same checks; a failure is an internal error.
template <Record R>
R checked(const R& record) {
  R out{};
  Failures f;
  if (!R::schema().read(to_json(record), out, root(), f)) throw InternalValidationError(R::schema().name(), f);
  return out;
}

// Reads stored data (a file or a row); failing checks is an internal error, not a 422.
template <Record R>
R parse_stored(const Json& in) {
  R out{};
  Failures f;
  if (!R::schema().read(in, out, root(), f)) throw InternalValidationError(R::schema().name(), f);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Common field rules.

// Trims by the Unicode white-space rule; blank fails with `message`. Null stays null.
struct TrimRequire {
  std::string message;
  std::string operator()(std::string v) const;
  std::optional<std::string> operator()(std::optional<std::string> v) const;
};
inline TrimRequire trim_require(std::string message) { return TrimRequire{std::move(message)}; }

// Null stays null; trimmed text is kept; blank becomes null. Never fails.
std::function<std::optional<std::string>(std::optional<std::string>)> trim_or_null();

// Trims each element and drops the blank ones.
std::function<std::vector<std::string>(std::vector<std::string>)> trim_list_drop_blank();

}  // namespace tavirel_api::rec

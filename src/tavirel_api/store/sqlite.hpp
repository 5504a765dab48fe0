#pragma once
// A thin layer over the SQLite C API: one connection per operation, bound parameters only,
// rows fetched whole and read by column name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tavirel_api::sql {

// An error reported by SQLite, with its extended result code.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int extended_code, const std::string& message);
  int code() const { return code_; }
  int primary_code() const { return code_ & 0xFF; }
  bool is_constraint() const;  // a primary key or NOT NULL violation
  bool is_busy() const;        // a lock still held after the busy wait

 private:
  int code_;
};

// One bound parameter: NULL, an integer, a float or a text.
class Param {
 public:
  Param(std::nullptr_t) {}
  Param(std::int64_t v) : v_(v) {}
  Param(int v) : v_(static_cast<std::int64_t>(v)) {}
  Param(double v) : v_(v) {}
  Param(std::string v) : v_(std::move(v)) {}
  Param(std::string_view v) : v_(std::string(v)) {}
  Param(const char* v) : v_(std::string(v)) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }
  const auto& value() const { return v_; }

 private:
  std::variant<std::nullptr_t, std::int64_t, double, std::string> v_;
};
using Params = std::vector<Param>;

// One column value as SQLite stored it (a blob is kept as its bytes).
struct Value {
  enum class Kind { null, integer, real, text, blob };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
  bool is_null() const { return kind == Kind::null; }
};

// A fetched row. Columns are found by name, never by position, so a table whose migrated
// columns stand at its end reads the same as a fresh one.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  // Throws std::out_of_range when the row has no such column.
  const Value& operator[](std::string_view name) const;
  bool has(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection {
 public:
  // Opens (creating when missing) the database file; a lock held by another connection is
  // waited for up to `busy_timeout_ms`.
  explicit Connection(const std::filesystem::path& path, int busy_timeout_ms = 5000);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL without parameters and results (schema statements, BEGIN, COMMIT).
  void exec(const std::string& sql);
  // Runs one statement to completion and gives every row it returned.
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  // The same, one row at a time, none held after `each` returns.
  void query_each(std::string_view sql, const Params& params, const std::function<void(Row)>& each);
  // Runs one statement that returns no rows and gives the number of rows it changed.
  std::int64_t execute(std::string_view sql, const Params& params = {});

  // A write transaction that takes the write lock at once, so a read inside it and the write
  // that follows can't be split by another writer.
  void begin_immediate() { exec("BEGIN IMMEDIATE"); }
  void commit() { exec("COMMIT"); }
  // Rolls back an open transaction; never throws (it runs while another error unwinds).
  void rollback() noexcept;

 private:
  sqlite3_stmt* prepare(std::string_view sql, const Params& params);
  [[noreturn]] void fail(int rc, std::string_view what) const;
  sqlite3* db_ = nullptr;
};

// Runs `fn(connection)` inside BEGIN IMMEDIATE … COMMIT; any error rolls the transaction back
// and passes on unchanged.
template <class Fn>
auto write_transaction(Connection& c, Fn&& fn) -> decltype(fn(c)) {
  c.begin_immediate();
  try {
    if constexpr (std::is_void_v<decltype(fn(c))>) {
      fn(c);
      c.commit();
    } else {
      auto result = fn(c);
      c.commit();
      return result;
    }
  } catch (...) {
    c.rollback();
    throw;
  }
}

}  // namespace tavirel_api::sql

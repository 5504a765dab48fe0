/*
 * Wraps the SQLite C API in a Connection that opens a database, prepares statements and binds
 * Params, and steps them. query_each reads each result row into a Row of Values, and every row of
 * one query shares a single list of column names. query collects those rows, while execute runs a
 * statement to the end and reports changed rows. Failures become SqliteError carrying the extended
 * result code, which is_constraint and is_busy reduce to primary codes. StatementGuard finalizes
 * each statement however a call leaves.
 */
#include "tavirel_api/store/sqlite.hpp"

#include <sqlite3.h>

namespace tavirel_api::sql {
namespace {

// Without a handle, the message comes from the result code alone.
std::string describe(sqlite3* db, int rc, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return message;
}

// Finalizes the statement however the step loop ends.
struct StatementGuard {
  // Finalizing a null pointer is a no-op. That lets prepare hand a statement off by setting this
  // field to nullptr.
  sqlite3_stmt* stmt;
  ~StatementGuard() { sqlite3_finalize(stmt); }
};

Value read_column(sqlite3_stmt* stmt, int i) {
  Value v;
  // SQLITE_NULL goes to default, so the Value is returned as default-constructed.
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      v.kind = Value::Kind::integer;
      v.integer = sqlite3_column_int64(stmt, i);
      break;
    case SQLITE_FLOAT:
      v.kind = Value::Kind::real;
      v.real = sqlite3_column_double(stmt, i);
      break;
    case SQLITE_TEXT: {
      v.kind = Value::Kind::text;
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The length comes from sqlite3_column_bytes, so embedded NUL bytes are kept. The text is
      // fetched first, as SQLite requires.
      v.text.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      break;
    }
    case SQLITE_BLOB: {
      v.kind = Value::Kind::blob;
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      // An empty blob can come back as a null pointer, hence the "" fallback.
      v.text.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      break;
    }
    default:
      break;
  }
  return v;
}

}  // namespace

SqliteError::SqliteError(int extended_code, const std::string& message)
    : std::runtime_error(message), code_(extended_code) {}

bool SqliteError::is_constraint() const { return primary_code() == SQLITE_CONSTRAINT; }
// Both BUSY and LOCKED count as busy.
bool SqliteError::is_busy() const { return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED; }

// A linear search by name. With duplicate column names, the first one wins. An unknown name throws
// std::out_of_range.
const Value& Row::operator[](std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i)
    if ((*names_)[i] == name) return values_[i];
  throw std::out_of_range("no column named " + std::string(name));
}

bool Row::has(std::string_view name) const {
  for (const auto& n : *names_)
    if (n == name) return true;
  return false;
}

Connection::Connection(const std::filesystem::path& path, int busy_timeout_ms) {
  // The file is created if it does not exist.
  const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may allocate a handle even when opening fails, so it is read for the code and message
    // and then closed.
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    const std::string message = describe(db_, rc, "cannot open database " + path.string());
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw SqliteError(code, message);
  }
  // With extended codes on, sqlite3_extended_errcode gives the fine-grained code stored in
  // SqliteError.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  // With write-ahead logging this keeps the database intact on power loss at a fraction of the cost.
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
}

Connection::~Connection() {
  if (!db_) return;
  // An operation that threw may leave a transaction open; closing rolls it back.
  sqlite3_close_v2(db_);
}

void Connection::fail(int rc, std::string_view what) const {
  throw SqliteError(sqlite3_extended_errcode(db_), describe(db_, rc, what));
}

void Connection::exec(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError(sqlite3_extended_errcode(db_), message);
  }
}

void Connection::rollback() noexcept {
  // Rolls back only while a transaction is open, that is, when autocommit is off.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

sqlite3_stmt* Connection::prepare(std::string_view sql, const Params& params) {
  sqlite3_stmt* stmt = nullptr;
  // The tail pointer is nullptr, so only the first statement in sql is prepared.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) fail(rc, "cannot prepare statement");
  StatementGuard guard{stmt};
  // A count mismatch is rejected before any binding, and the guard finalizes the statement.
  if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size())) {
    throw SqliteError(SQLITE_RANGE, "statement expects " + std::to_string(sqlite3_bind_parameter_count(stmt)) +
                                        " parameters, got " + std::to_string(params.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int pos = static_cast<int>(i) + 1;
    const auto& v = params[i].value();
    // SQLite parameter positions start at 1, hence pos = i + 1.
    if (std::holds_alternative<std::nullptr_t>(v)) rc = sqlite3_bind_null(stmt, pos);
    else if (const auto* n = std::get_if<std::int64_t>(&v)) rc = sqlite3_bind_int64(stmt, pos, *n);
    else if (const auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(stmt, pos, *d);
    else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the Params may go away before the
      // statement is stepped.
      rc = sqlite3_bind_text64(stmt, pos, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) fail(rc, "cannot bind parameter");
  }
  // Releases the guard so the caller owns the statement.
  guard.stmt = nullptr;
  return stmt;
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  std::vector<Row> rows;
  query_each(sql, params, [&rows](Row row) { rows.push_back(std::move(row)); });
  return rows;
}

void Connection::query_each(std::string_view sql, const Params& params, const std::function<void(Row)>& each) {
  StatementGuard guard{prepare(sql, params)};
  sqlite3_stmt* stmt = guard.stmt;
  const int count = sqlite3_column_count(stmt);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc, "statement failed");
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values.push_back(read_column(stmt, i));
    // The callback runs between steps. If it throws, the guard still finalizes the statement.
    each(Row(names, std::move(values)));
  }
}

std::int64_t Connection::execute(std::string_view sql, const Params& params) {
  StatementGuard guard{prepare(sql, params)};
  for (;;) {
    const int rc = sqlite3_step(guard.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc, "statement failed");
  }
  // sqlite3_changes64 reports the rows changed by the most recently completed INSERT, UPDATE or
  // DELETE on this connection.
  return sqlite3_changes64(db_);
}

}  // namespace tavirel_api::sql

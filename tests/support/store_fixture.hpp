#pragma once
// The one fixture of the store tests: a fresh database in a temporary folder, and raw access to
// the rows of the table under test for the cases that plant what the store itself never writes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/test_support.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_test {

inline tavirel_api::DateTime at(const char* iso) { return *tavirel_api::DateTime::parse(iso); }

// How a stored row that can't be read back fails: a JSON column that isn't JSON, values the record
// refuses, a time stamp the column parser refuses.
enum class RowFault { json, record, time_stamp };

template <class F>
void expect_row_fault(RowFault fault, F&& read) {
  switch (fault) {
    case RowFault::json: EXPECT_THROW(read(), tavirel_api::Json::parse_error); break;
    case RowFault::record: EXPECT_THROW(read(), tavirel_api::rec::InternalValidationError); break;
    case RowFault::time_stamp: EXPECT_THROW(read(), std::invalid_argument); break;
  }
}

class StoreTest : public ::testing::Test {
 protected:
  // `table` and its `key` column: where raw() and set_raw() look.
  StoreTest(std::string table, std::string key) : table_(std::move(table)), key_(std::move(key)) {}
  void SetUp() override { store.init(); }

  tavirel_api::sql::Row raw(const std::string& id) {
    return store.connect()->query("SELECT * FROM " + table_ + " WHERE " + key_ + " = ?", {id}).at(0);
  }
  void set_raw(const std::string& id, const std::string& column, tavirel_api::sql::Param value) {
    store.connect()->execute("UPDATE " + table_ + " SET " + column + " = ? WHERE " + key_ + " = ?",
                             {std::move(value), id});
  }

  TempDir dir;
  // In a folder that does not exist yet: the store makes it.
  tavirel_api::Store store{dir / "data" / "tavirel.sqlite3"};

 private:
  std::string table_, key_;
};

}  // namespace tavirel_test

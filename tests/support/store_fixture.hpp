#pragma once
// The one fixture of the store tests: a fresh database in a temporary folder, and raw access to
// the rows of the table under test for the cases that plant what the store itself never writes.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_test {

inline tavirel_api::DateTime at(const char* iso) { return *tavirel_api::DateTime::parse(iso); }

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

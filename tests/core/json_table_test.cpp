#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "tavirel_api/core/json_table.hpp"

using namespace tavirel_api;
using namespace tavirel_api::json_table;

namespace {

// Every kind, nested both ways, with keys given out of alphabetical order.
constexpr Node DOCUMENT[] = {
    obj(),
      val("zeta", "text"),
      val("count", 160),
      val("ratio", 0.0),
      val("negative", -36),
      val("on", true),
      val("off", false),
      val("nothing", nullptr),
      arr("items"), item("a"), item(2), item(1.5), item(false), obj(), val("x", 0.5), end(), arr(), end(), end(),
      obj("empty"), end(),
      obj("nested"), obj("deeper"), val("b", 1), val("a", 2), end(), end(),
    end(),
};

TEST(JsonTable, BuildsKindsAndKeyOrderAsWritten) {
  const Json built = build(DOCUMENT);
  EXPECT_EQ(dump_compact(built),
            R"({"zeta":"text","count":160,"ratio":0.0,"negative":-36,"on":true,"off":false,"nothing":null,)"
            R"("items":["a",2,1.5,false,{"x":0.5},[]],"empty":{},"nested":{"deeper":{"b":1,"a":2}}})");
  EXPECT_TRUE(built.at("count").is_number_integer());
  EXPECT_TRUE(built.at("ratio").is_number_float());
  // A built object is an ordinary one: members found by key, more appended at the end.
  Json copy = built;
  copy["added"] = 1;
  EXPECT_EQ(copy.at("nested").at("deeper").at("a"), 2);
  EXPECT_EQ(copy.items().begin().key(), "zeta");
}

TEST(JsonTable, RootMayBeAnyValue) {
  constexpr Node LIST[] = {arr(), item("x"), end()};
  constexpr Node EMPTY[] = {obj(), end()};
  constexpr Node SCALAR[] = {item(7)};
  EXPECT_EQ(build(LIST), Json::array({"x"}));
  EXPECT_EQ(build(EMPTY), Json::object());
  EXPECT_EQ(build(SCALAR), 7);
}

TEST(JsonTable, MalformedTablesAreRefused) {
  const std::vector<std::vector<Node>> cases = {
      {},                                          // nothing
      {obj(), val("a", 1)},                        // not closed
      {obj(), end(), end()},                       // end() without a container
      {obj(), end(), obj(), end()},                // two roots
      {obj(), item(1), end()},                     // member without a key
      {arr(), val("a", 1), end()},                 // item with a key
      {obj(), val("a", 1), val("a", 2), end()},    // a key twice
  };
  for (const auto& table : cases) EXPECT_THROW(build(table), std::logic_error) << table.size();
}

}  // namespace

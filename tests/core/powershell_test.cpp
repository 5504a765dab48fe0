// PowerShell literals: every character PowerShell ends a single-quoted literal at is doubled.
#include "tavirel_api/core/powershell.hpp"

#include <gtest/gtest.h>

using namespace tavirel_api;

TEST(PowerShellQuoting, DoublesEveryQuoteCharacter) {
  const struct {
    const char* value;
    const char* quoted;
  } cases[] = {
      {"", "''"},
      {"it's", "'it''s'"},
      {R"(C:\Users\O'Neil\Tavirel.exe)", R"('C:\Users\O''Neil\Tavirel.exe')"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      {"\"数字\" $x `n", "'\"数字\" $x `n'"},  // nothing else is special inside single quotes
      {"''", "''''''"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_single_quote(c.value), c.quoted) << c.value;
}

TEST(PowerShellQuoting, ArrayLiteral) {
  EXPECT_EQ(powershell_array_literal({}), "");
  EXPECT_EQ(powershell_array_literal({"a", "b'c"}), "'a', 'b''c'");
}

#pragma once
// Text placed in PowerShell command lines and scripts.
#include <string>
#include <string_view>
#include <vector>

namespace tavirel_api {

// A single-quoted PowerShell literal. PowerShell ends such a literal at ' and also at the
// typographic quotes U+2018 to U+201B; doubling each keeps the text literal whatever it holds.
std::string powershell_single_quote(std::string_view value);
// The literals joined by ", ", without brackets.
std::string powershell_array_literal(const std::vector<std::string>& values);

}  // namespace tavirel_api

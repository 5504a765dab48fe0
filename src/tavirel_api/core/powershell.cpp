/*
 * Builds a PowerShell single-quoted literal by copying the text and doubling each quote character
 * that would end it, then wraps it in plain quotes. The array helper quotes each value this way
 * and joins the results with commas.
 */
#include "tavirel_api/core/powershell.hpp"

namespace tavirel_api {

std::string powershell_single_quote(std::string_view value) {
  static constexpr std::string_view QUOTES[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  out.reserve(value.size() + 2);
  for (std::size_t i = 0; i < value.size();) {
    bool matched = false;
    for (std::string_view quote : QUOTES) {
      // Each quote is matched and doubled as a whole sequence at this position, so a multi-byte
      // quote is never split; any other byte is copied alone.
      if (value.substr(i, quote.size()) == quote) {
        out.append(quote).append(quote);
        i += quote.size();
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back(value[i++]);
  }
  out += '\'';
  return out;
}

std::string powershell_array_literal(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += powershell_single_quote(values[i]);
  }
  return out;
}

}  // namespace tavirel_api

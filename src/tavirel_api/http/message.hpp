#pragma once
// Pieces of the HTTP/1.1 wire form: request targets, header names, byte ranges, answer heads.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavirel_api::http {

// Header names compare without regard to ASCII case.
bool header_name_equals(std::string_view a, std::string_view b);

// Spaces and tabs around a header value or parameter cut off (the only blanks HTTP allows there).
std::string_view trim_blanks(std::string_view s);

// %XX escapes decoded (a malformed escape stays as it is); with `plus_is_space`, "+" is a space.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Bytes other than ASCII letters, digits, "_.-~" and those in `safe` as %XX; with
// `space_as_plus`, a space as "+".
std::string percent_encode(std::string_view text, std::string_view safe, bool space_as_plus);

// Name and value pairs as a query ("a=1&b=x+y"), each percent-encoded with spaces as "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// "a=1&b=x+y" as decoded name and value pairs, in order; a name without "=" has an empty value.
std::multimap<std::string, std::string> parse_query(std::string_view query);

// A request target split into its decoded path and its query.
struct Target {
  std::string path;
  std::multimap<std::string, std::string> query;
};
Target parse_target(std::string_view target);

// What a Range header asks of a file of `size` bytes. Anything but one well-formed "bytes"
// range is ignored (the whole file is sent); a well-formed range that lies past the end can't be
// satisfied.
struct ByteRange {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0, last = 0;  // inclusive, for `part`
};
ByteRange parse_range(std::string_view header, std::uint64_t size);

// The reason phrase of a status code ("Unknown" when it has none).
std::string_view reason_phrase(int status);

// Whether an answer with this status carries a body (and so a Content-Length).
inline bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), made once a second.
std::string_view http_date_now();

// Appends one header line, with CR, LF and NUL in the value (never legitimate) made spaces.
void append_header(std::string& head, std::string_view name, std::string_view value);

}  // namespace tavirel_api::http

#pragma once
// The one URL splitter: the generic-syntax split of Python's urllib.parse (urlsplit, urlparse
// with ";params"), form-query decoding on "&" and percent-decoding to UTF-8 with U+FFFD.
// Every text may come from outside: nothing here recurses or fails other than as documented.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavirel_api::url {

// A text the generic syntax rejects: an authority with "[" but no "]" (or the reverse), a
// bracketed host that is no IPv6 address, or an authority holding characters that compatibility
// normalisation turns into "/", "?", "#", "@" or ":". The message is Python's ("Invalid IPv6 URL", ...).
class UrlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct SplitUrl {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string netloc;  // the authority as written (user, host, port), without "//"
  std::string path;    // still percent-encoded
  std::string query;   // without "?"
  std::string fragment;  // without "#"
};

struct ParsedUrl {
  std::string scheme;
  std::string netloc;
  std::string path;    // without the ";params" of its last segment (for the schemes that have them)
  std::string params;  // without ";"
  std::string query;
  std::string fragment;
};

// urlsplit: leading C0 controls and spaces are dropped, and tabs and line breaks removed
// anywhere, first. Throws UrlError.
SplitUrl split(std::string_view url, bool allow_fragments = true);
// The same, none instead of UrlError.
std::optional<SplitUrl> try_split(std::string_view url, bool allow_fragments = true) noexcept;

// urlparse: split, then for the schemes that carry parameters (http, https, ftp, sftp, rtsp, sip,
// tel, ... and the empty scheme) the text after the first ";" of the last path segment is
// `params`. Throws UrlError.
ParsedUrl parse(std::string_view url, bool allow_fragments = true);
std::optional<ParsedUrl> try_parse(std::string_view url, bool allow_fragments = true) noexcept;

// Percent-escapes ("%" and two hex digits) decoded, each run of decoded bytes read as UTF-8 with
// U+FFFD for what is not valid; a "%" without two hex digits and "+" stay as they are.
std::string unquote(std::string_view value);
// unquote after "+" became a space (form values).
std::string unquote_plus(std::string_view value);

// Every byte but ASCII letters, digits, "_.-~" and those in `safe` as "%XX" (upper-case hex),
// the text taken as UTF-8.
std::string quote(std::string_view value, std::string_view safe = "/");

// parse_qsl: pairs separated by "&" only; each split at its first "="; "+" as a space and
// percent-escapes decoded in names and values. Without `keep_blank_values`, a pair without "="
// and a pair whose raw value is empty are dropped.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parse_qsl(std::string_view query, bool keep_blank_values = false);

// parse_qs: every name with its values in order, names in order of first appearance.
using QueryValues = std::vector<std::pair<std::string, std::vector<std::string>>>;
QueryValues parse_qs(std::string_view query, bool keep_blank_values = false);
// The values of `name` in parse_qs's result, or null when it has none.
const std::vector<std::string>* query_values(const QueryValues& values, std::string_view name);

// The last segment of a path that is neither empty nor ".": "a/b/" gives "b"; "" when none.
std::string last_path_segment(std::string_view path);

// Whether the text begins "http://" or "https://" in any letter case and splits cleanly.
bool is_http_url(std::string_view url) noexcept;

}  // namespace tavirel_api::url

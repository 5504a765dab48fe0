/*
 * Splits URL text as Python's urllib.parse does: split strips leading controls and every tab and
 * line break, then peels off the scheme, the "//" authority, the fragment and the query in that
 * order, checking the authority's brackets and its non-ASCII characters. parse adds the ";params"
 * cut of the last segment; the try_ forms turn any exception into an empty optional. The decoding,
 * quoting and query helpers stand apart.
 */
#include "tavirel_api/core/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "tavirel_api/core/text.hpp"

namespace tavirel_api::url {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Called only after is_hex, so anything that is not a digit or a-f is an A-F letter.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Schemes whose last path segment may carry ";params".
constexpr std::array<std::string_view, 16> USES_PARAMS = {"",     "ftp",   "hdl",   "prospero", "http", "imap",
                                                          "https", "shttp", "rtsp",  "rtsps",    "rtspu", "sip",
                                                          "sips",  "mms",   "sftp",  "tel"};

// Code points whose compatibility normalisation holds one of "/?#@:".
constexpr std::array<char32_t, 19> NFKC_UNSAFE = {0x2047, 0x2048, 0x2049, 0x2100, 0x2101, 0x2105, 0x2106,
                                                  0x2A74, 0xFE13, 0xFE16, 0xFE55, 0xFE56, 0xFE5F, 0xFE6B,
                                                  0xFF03, 0xFF0F, 0xFF1A, 0xFF1F, 0xFF20};

// An all-ASCII authority needs no decoding; otherwise any decoded code point found in NFKC_UNSAFE
// makes the whole split throw.
void check_netloc_characters(const std::string& netloc) {
  if (std::all_of(netloc.begin(), netloc.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return;
  for (char32_t cp : text::decode_utf8(netloc)) {
    if (std::find(NFKC_UNSAFE.begin(), NFKC_UNSAFE.end(), cp) != NFKC_UNSAFE.end())
      throw UrlError("netloc '" + netloc + "' contains invalid characters under NFKC normalization");
  }
}

void check_bracketed_host(const std::string& host) {
  if (!host.empty() && host[0] == 'v') {
    // "v" hex digits "." then at least one character.
    std::size_t i = 1;
    while (i < host.size() && is_hex(host[i])) ++i;
    // At least one hex digit, a dot, then more: "v1.x" passes, while "v.x" (no digit) and "v1."
    // (nothing after the dot) throw.
    if (i == 1 || i >= host.size() || host[i] != '.' || i + 1 >= host.size())
      throw UrlError("IPvFuture address is invalid");
    return;
  }
  const std::size_t percent = host.find('%');
  const std::string address = host.substr(0, percent);
  if (percent != std::string::npos) {
    const std::string scope = host.substr(percent + 1);
    if (scope.empty() || scope.find('%') != std::string::npos)
      throw UrlError("'" + host + "' does not appear to be an IPv4 or IPv6 address");
  }
  unsigned char buffer[16];
  if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return;
  // IPv4 is tried only without a zone, and only to choose the message; both ways end in UrlError.
  if (percent == std::string::npos && inet_pton(AF_INET, address.c_str(), buffer) == 1)
    throw UrlError("An IPv4 address cannot be in brackets");
  throw UrlError("'" + host + "' does not appear to be an IPv4 or IPv6 address");
}

// Percent-escapes to bytes; a "%" without two hex digits stays.
void append_unquoted_bytes(std::string& out, std::string_view ascii) {
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    // "i + 2 < size" makes sure both digits exist: "%41" becomes byte 0x41, while "%4" at the end
    // or "%zz" stays as written.
    if (ascii[i] == '%' && i + 2 < ascii.size() && is_hex(ascii[i + 1]) && is_hex(ascii[i + 2])) {
      out.push_back(static_cast<char>(hex_value(ascii[i + 1]) * 16 + hex_value(ascii[i + 2])));
      i += 2;
    } else {
      out.push_back(ascii[i]);
    }
  }
}

}  // namespace

SplitUrl split(std::string_view input, bool allow_fragments) {
  // Leading C0 controls and spaces go; tabs and line breaks go everywhere.
  std::size_t start = 0;
  while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  std::string url;
  url.reserve(input.size() - start);
  for (char c : input.substr(start))
    if (c != '\t' && c != '\r' && c != '\n') url.push_back(c);

  SplitUrl out;
  const std::size_t colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && is_ascii_alpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    out.scheme = text::ascii_lower(std::string_view(url).substr(0, colon));
    url.erase(0, colon + 1);
  }
  if (url.starts_with("//")) {
    // find_first_of gives npos when nothing follows, and min turns that into the text's end:
    // "//host" leaves netloc "host" and an empty rest.
    const std::size_t end = std::min(url.size(), url.find_first_of("/?#", 2));
    out.netloc = url.substr(2, end - 2);
    url.erase(0, end);
    const bool open = out.netloc.find('[') != std::string::npos;
    const bool close = out.netloc.find(']') != std::string::npos;
    if (open != close) throw UrlError("Invalid IPv6 URL");
    if (open) {
      // If "]" appears only before "[", no closing bracket is found and the host checked runs to
      // the end of the netloc.
      const std::size_t from = out.netloc.find('[') + 1;
      const std::size_t to = out.netloc.find(']', from);
      check_bracketed_host(out.netloc.substr(from, to == std::string::npos ? std::string::npos : to - from));
    }
  }
  // The fragment is cut first so that a "?" after "#" stays in it: "a?b#c?d" gives path "a", query
  // "b", fragment "c?d".
  if (allow_fragments) {
    const std::size_t hash = url.find('#');
    if (hash != std::string::npos) {
      out.fragment = url.substr(hash + 1);
      url.erase(hash);
    }
  }
  const std::size_t question = url.find('?');
  if (question != std::string::npos) {
    out.query = url.substr(question + 1);
    url.erase(question);
  }
  check_netloc_characters(out.netloc);
  out.path = std::move(url);
  return out;
}

std::optional<SplitUrl> try_split(std::string_view url, bool allow_fragments) noexcept {
  try {
    return split(url, allow_fragments);
  } catch (...) {
    return std::nullopt;
  }
}

ParsedUrl parse(std::string_view url, bool allow_fragments) {
  SplitUrl s = split(url, allow_fragments);
  ParsedUrl out{std::move(s.scheme), std::move(s.netloc), std::move(s.path), {}, std::move(s.query),
                std::move(s.fragment)};
  // The empty scheme is in USES_PARAMS, so a relative "a;b" also gets params "b".
  const bool has_params = std::find(USES_PARAMS.begin(), USES_PARAMS.end(), out.scheme) != USES_PARAMS.end();
  if (has_params && out.path.find(';') != std::string::npos) {
    // ";" is sought from the last "/" on: "/x;y/z;p;q" gives path "/x;y/z" and params "p;q", while
    // "/a;b/c" stays whole.
    const std::size_t slash = out.path.rfind('/');
    const std::size_t semicolon = out.path.find(';', slash == std::string::npos ? 0 : slash);
    if (semicolon != std::string::npos) {
      out.params = out.path.substr(semicolon + 1);
      out.path.erase(semicolon);
    }
  }
  return out;
}

std::optional<ParsedUrl> try_parse(std::string_view url, bool allow_fragments) noexcept {
  try {
    return parse(url, allow_fragments);
  } catch (...) {
    return std::nullopt;
  }
}

std::string unquote(std::string_view value) {
  if (value.find('%') == std::string_view::npos) return std::string(value);
  // Each run of ASCII is decoded to bytes and read as UTF-8 on its own; other text stays.
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  // Escapes are decoded only inside ASCII runs, so "a%FFb" gives "a", U+FFFD, "b", while raw
  // non-ASCII bytes pass through unchecked.
  while (i < value.size()) {
    std::size_t j = i;
    const bool ascii = static_cast<unsigned char>(value[i]) < 0x80;
    while (j < value.size() && (static_cast<unsigned char>(value[j]) < 0x80) == ascii) ++j;
    const std::string_view run = value.substr(i, j - i);
    if (ascii) {
      std::string bytes;
      append_unquoted_bytes(bytes, run);
      out += text::sanitize_utf8(bytes);
    } else {
      out += run;
    }
    i = j;
  }
  return out;
}

std::string unquote_plus(std::string_view value) {
  // "+" becomes a space before decoding, so "a+b%2B" gives "a b+".
  std::string spaced(value);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return unquote(spaced);
}

std::string quote(std::string_view value, std::string_view safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // safe is consulted only for ASCII bytes, so non-ASCII bytes are always escaped; with the
    // default, "a b/c" gives "a%20b/c".
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '.' || c == '-' || c == '~' ||
        (byte < 0x80 && safe.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0x0F]);
    }
  }
  return out;
}

QueryPairs parse_qsl(std::string_view query, bool keep_blank_values) {
  QueryPairs out;
  std::size_t start = 0;
  // "<=" lets the text after the last "&" be read even when empty; empty pairs from "&&" or either
  // end are skipped in every mode.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    // Without keep_blank_values, "a" and "a=" both drop; with it both give ("a", "").
    if (equals == std::string_view::npos && !keep_blank_values) continue;
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    // The raw value is tested, so "a=+" survives as ("a", " ").
    if (value.empty() && !keep_blank_values) continue;
    out.emplace_back(unquote_plus(name), unquote_plus(value));
  }
  return out;
}

QueryValues parse_qs(std::string_view query, bool keep_blank_values) {
  QueryValues out;
  // "a=1&b=2&a=3" gives [("a", ["1", "3"]), ("b", ["2"])].
  std::unordered_map<std::string, std::size_t> index;  // name -> position in out
  for (auto& [name, value] : parse_qsl(query, keep_blank_values)) {
    const auto [it, added] = index.try_emplace(name, out.size());
    if (added) {
      out.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
    } else {
      out[it->second].second.push_back(std::move(value));
    }
  }
  return out;
}

const std::vector<std::string>* query_values(const QueryValues& values, std::string_view name) {
  for (const auto& [key, list] : values)
    if (key == name) return &list;
  return nullptr;
}

// Walks segments from the right, skipping empty and "." ones: "a/./" gives "a", "/" gives "", and
// ".." comes back as it is.
std::string last_path_segment(std::string_view path) {
  std::size_t end = path.size();
  while (true) {
    const std::size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view segment = path.substr(begin, end - begin);
    if (!segment.empty() && segment != ".") return std::string(segment);
    if (slash == std::string_view::npos) return {};
    end = slash;
  }
}

bool is_http_url(std::string_view url) noexcept {
  // Only the prefix is case-folded; leading white space, which split itself would drop, makes the
  // answer false.
  const std::string head = text::ascii_lower(url.substr(0, 8));
  if (!head.starts_with("http://") && !head.starts_with("https://")) return false;
  return try_split(url).has_value();
}

}  // namespace tavirel_api::url

/*
 * Helpers for the HTTP wire form: case-insensitive header names, percent coding of targets and
 * forms, Range parsing, reason phrases, HTTP dates and header lines whose values cannot start a
 * new line. parse_target builds on percent_decode and parse_query, and parse_range on trim_blanks,
 * header_name_equals and parse_position. Each function works on its arguments alone, apart from
 * the per-thread date cache in http_date_now.
 */
#include "tavirel_api/http/message.hpp"

#include <boost/beast/http/status.hpp>

#include <cstdio>
#include <ctime>
#include <limits>

namespace tavirel_api::http {

namespace {

// ASCII-only, unlike std::tolower, so the result never depends on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// -1 marks a character that is not a hex digit, so the caller can test both digits of an escape
// before using them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal digits only; saturates at the largest value instead of wrapping.
bool parse_position(std::string_view digits, std::uint64_t& out) {
  if (digits.empty()) return false;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // If value * 10 + digit would exceed MAX, value is pinned at MAX and stays there; a 30-digit
    // position yields MAX, which parse_range treats as past any file end.
    value = value > (MAX - digit) / 10 ? MAX : value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two characters after "%", which i + 2 < size ensures; "%4" at the end or
    // "%zz" is copied literally.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Decoded bytes may be anything, so "%2F" in a path becomes a real slash.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only a literal "+" becomes a space; "%2B" was decoded above and stays "+".
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string percent_encode(std::string_view text, std::string_view safe, bool space_as_plus) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // c != 0 keeps NUL escaped even if `safe` holds one.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '-' || c == '~' || (c != 0 && safe.find(static_cast<char>(c)) != safe.npos);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // Upper-case hex from the high and low nibble: a space without space_as_plus gives "%20",
      // byte 0xE9 gives "%E9".
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    // No safe characters here, so "=" and "&" inside a key or value become %3D and %26 and cannot
    // split a pair.
    out += percent_encode(key, "", true) + "=" + percent_encode(value, "", true);
  }
  return out;
}

std::multimap<std::string, std::string> parse_query(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Empty pairs from "a=1&&b=2" or a trailing "&" are skipped; "x=" and "x" both give x with an
    // empty value, and "a=b=c" gives a with value "b=c".
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Names decode like values, and the multimap keeps repeats: "t=1&t=2" yields two entries for
    // t.
    out.emplace(percent_decode(name, true), percent_decode(value, true));
  }
  return out;
}

Target parse_target(std::string_view target) {
  // The absolute form ("http://host/path?query") names the same resource as its path and query.
  if (const auto scheme = target.find("://"); !target.empty() && target.front() != '/' && scheme != std::string_view::npos) {
    const auto rest = target.find_first_of("/?", scheme + 3);
    target = rest == std::string_view::npos ? std::string_view() : target.substr(rest);
  }
  Target out;
  const auto question = target.find('?');
  // The path is decoded without plus-as-space, so "/a+b" keeps its "+", while the query maps "+"
  // to a space.
  out.path = percent_decode(target.substr(0, question), false);
  if (out.path.empty()) out.path = "/";
  if (question != std::string_view::npos) out.query = parse_query(target.substr(question + 1));
  return out;
}

ByteRange parse_range(std::string_view header, std::uint64_t size) {
  // Any ill-formed header falls back to the whole file rather than an error.
  const ByteRange whole{};
  header = trim_blanks(header);
  constexpr std::string_view UNIT = "bytes=";
  // The unit compares without regard to case, so "Bytes=0-9" is accepted.
  if (header.size() < UNIT.size() || !header_name_equals(header.substr(0, UNIT.size()), UNIT)) return whole;
  const std::string_view range_text = trim_blanks(header.substr(UNIT.size()));
  if (range_text.find(',') != std::string_view::npos) return whole;  // several ranges: send it all
  const auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = trim_blanks(range_text.substr(0, dash));
  const std::string_view last_text = trim_blanks(range_text.substr(dash + 1));

  ByteRange out;
  out.kind = ByteRange::Kind::part;
  if (first_text.empty()) {
    // "-N": the last N bytes.
    std::uint64_t suffix = 0;
    if (!parse_position(last_text, suffix)) return whole;
    // For size 100: "-30" gives 70 to 99, "-500" gives 0 to 99, and "-0" or an empty file is
    // unsatisfiable.
    if (suffix == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
    out.first = suffix >= size ? 0 : size - suffix;
    out.last = size - 1;
    return out;
  }
  // An open end such as "50-" leaves last at MAX, clamped below. For size 100: "10-20" gives 10 to
  // 20, "50-" gives 50 to 99, "20-10" falls back to the whole file, "100-" is unsatisfiable.
  std::uint64_t first = 0, last = std::numeric_limits<std::uint64_t>::max();
  if (!parse_position(first_text, first)) return whole;
  if (!last_text.empty() && !parse_position(last_text, last)) return whole;
  if (last < first) return whole;
  if (first >= size) return {ByteRange::Kind::unsatisfiable};
  out.first = first;
  out.last = last >= size ? size - 1 : last;
  return out;
}

std::string_view reason_phrase(int status) {
  namespace bh = boost::beast::http;
  // Beast's own view type is rebuilt as a std::string_view over the same characters.
  const auto text = bh::obsolete_reason(static_cast<bh::status>(status));
  return {text.data(), text.size()};
}

std::string_view http_date_now() {
  // The text is rebuilt only when the second changes; the returned view points into this thread's
  // buffer, whose contents change on a later call in a new second.
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    // Names written out: strftime would follow the locale.
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    // gmtime_r is the reentrant POSIX form, fitting the per-thread buffer; HTTP dates are always
    // in GMT.
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday], tm.tm_mday,
                  MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  return text;
}

void append_header(std::string& head, std::string_view name, std::string_view value) {
  head.append(name);
  head.append(": ");
  const std::size_t start = head.size();
  head.append(value);
  // Only the value, from `start` on, is scrubbed; the name goes in as given. "a\r\nSet-Cookie: x"
  // becomes "a  Set-Cookie: x" on one line.
  for (std::size_t i = start; i < head.size(); ++i)
    if (head[i] == '\r' || head[i] == '\n' || head[i] == '\0') head[i] = ' ';
  head.append("\r\n");
}

}  // namespace tavirel_api::http

#include "tavirel_api/core/json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

// One writer for the four forms, so numbers and strings come out the same everywhere:
// floats in their shortest round-trip form ("12.0", "1e+16"), non-finite floats as null,
// invalid UTF-8 in strings replaced by U+FFFD.
struct Style {
  int indent;             // < 0: single line
  const char* item_sep;   // between items on a single line
  const char* key_sep;
  bool ensure_ascii;
};

void append_hex4(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
  out += buf;
}

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  // Valid UTF-8 written as it is: copy runs of bytes, escaping only the ASCII specials.
  if (!ensure_ascii && text::is_valid_utf8(s)) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: append_hex4(out, c);
      }
    }
    out.append(s, run, s.size() - run);
    out += '"';
    return;
  }
  out += '"';
  const std::u32string cps = text::decode_utf8(s);
  for (char32_t cp : cps) {
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_hex4(out, cp);
    } else if (ensure_ascii && cp >= 0x7F) {
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_hex4(out, 0xD800 + (v >> 10));
        append_hex4(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_hex4(out, cp);
      }
    } else {
      text::append_utf8(out, cp);
    }
  }
  out += '"';
}

void newline(std::string& out, const Style& st, std::size_t depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(st.indent) * depth, ' ');
}

void write_scalar(std::string& out, const Json& v, const Style& st) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? format_float(d) : "null";
      return;
    }
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), st.ensure_ascii); return;
    default:
      // Binary and discarded values never come from our own documents.
      out += v.dump(-1, ' ', st.ensure_ascii, Json::error_handler_t::replace);
      return;
  }
}

// An open array or object and the next of its items to write.
struct Open {
  const Json* container;
  Json::const_iterator next;
};

// Depth-first with an explicit stack, so no nesting can exhaust the thread's stack.
void write_value(std::string& out, const Json& root, const Style& st) {
  std::vector<Open> open;
  const Json* v = &root;
  while (v) {
    if (v->is_structured() && !v->empty()) {
      out += v->is_array() ? '[' : '{';
      open.push_back({v, v->cbegin()});
    } else if (v->is_array()) {
      out += "[]";
    } else if (v->is_object()) {
      out += "{}";
    } else {
      write_scalar(out, *v, st);
    }
    // The next value to write: the next item of the innermost open container, closing those done.
    v = nullptr;
    while (!open.empty()) {
      Open& top = open.back();
      if (top.next == top.container->cend()) {
        const bool is_array = top.container->is_array();
        open.pop_back();
        if (st.indent >= 0) newline(out, st, open.size());
        out += is_array ? ']' : '}';
        continue;
      }
      if (top.next != top.container->cbegin()) out += st.indent >= 0 ? "," : st.item_sep;
      if (st.indent >= 0) newline(out, st, open.size());
      if (top.container->is_object()) {
        write_string(out, top.next.key(), st.ensure_ascii);
        out += st.key_sep;
      }
      v = &*top.next;
      ++top.next;
      break;
    }
  }
}

std::string serialize(const Json& v, const Style& st) {
  std::string out;
  write_value(out, v, st);
  return out;
}

// ---- reading

constexpr std::size_t NONE = std::string_view::npos;

// What the parser needs to know before it runs: where the nesting first goes too deep, and which
// float numbers (by their order among all float numbers) are too large for a double.
struct Prescan {
  std::size_t too_deep_at = NONE;
  std::vector<std::pair<std::size_t, std::size_t>> overflows;  // byte range of each such number
  std::vector<std::size_t> overflow_ordinals;
};

// Whether the parser reads a number token as a float (as nlohmann's lexer decides), and whether
// that float is infinite. Only the rare tokens that might overflow are converted.
void classify_number(std::string_view token, bool& is_float, bool& overflows) {
  is_float = token.find_first_of(".eE") != std::string_view::npos;
  overflows = false;
  if (!is_float) {
    if (token.size() < 19) return;  // fits 64 bits
    const std::string copy(token);
    errno = 0;
    if (token.front() == '-') (void)std::strtoll(copy.c_str(), nullptr, 10);
    else (void)std::strtoull(copy.c_str(), nullptr, 10);
    if (errno == 0) return;
    is_float = true;  // too large for an integer: the parser falls back to a double
    overflows = std::isinf(std::strtod(copy.c_str(), nullptr));
    return;
  }
  // Below 10^(integer digits + exponent) the value is finite whatever the digits are.
  const std::size_t e = token.find_first_of("eE");
  const std::string_view mantissa = token.substr(0, e);
  std::size_t integer_digits = mantissa.find('.');
  if (integer_digits == std::string_view::npos) integer_digits = mantissa.size();
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    const bool negative = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    for (; i < token.size() && exponent < 100000; ++i) exponent = exponent * 10 + (token[i] - '0');
    if (negative) exponent = -exponent;
  }
  if (static_cast<long>(integer_digits) + exponent <= 300) return;
  overflows = std::isinf(std::strtod(std::string(token).c_str(), nullptr));
}

// The position after the closing quote of the string whose text starts at `i`, or NONE.
std::size_t string_end(std::string_view text, std::size_t i) {
  const char* const base = text.data();
  const std::size_t n = text.size();
  while (i < n) {
    const void* quote = std::memchr(base + i, '"', n - i);
    if (!quote) return NONE;
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - base);
    const void* escape = std::memchr(base + i, '\\', q - i);
    if (!escape) return q + 1;
    i = static_cast<std::size_t>(static_cast<const char*>(escape) - base) + 2;  // past the escaped character
  }
  return NONE;
}

Prescan prescan(std::string_view text, std::size_t max_depth) {
  Prescan out;
  std::size_t depth = 0, floats = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '"') {
      // Skip the string: only '"' and '\\' matter inside, and UTF-8 never contains them.
      i = string_end(text, i + 1);
      if (i == NONE) return out;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        out.too_deep_at = i;
        return out;
      }
      ++i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i + 1;
      while (j < n && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.' || text[j] == 'e' || text[j] == 'E' ||
                       text[j] == '+' || text[j] == '-'))
        ++j;
      bool is_float = false, overflows = false;
      classify_number(text.substr(i, j - i), is_float, overflows);
      if (overflows) {
        out.overflows.emplace_back(i, j);
        out.overflow_ordinals.push_back(floats);
      }
      if (is_float) ++floats;
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

[[noreturn]] void throw_too_deep(std::string_view text, std::size_t at, std::size_t max_depth) {
  // A fault earlier in the text is the one to report.
  try {
    const Json prefix = Json::parse(text.substr(0, at));
  } catch (const Json::parse_error& e) {
    if (e.byte <= at) throw;
  }
  throw Json::parse_error::create(101, at + 1, "nesting deeper than " + std::to_string(max_depth) + " levels",
                                  nullptr);
}

// Parses text whose too-large numbers were blanked out to 0.0, putting the infinities back.
Json parse_with_infinities(std::string_view text, const Prescan& scan) {
  std::string patched(text);
  std::vector<bool> negative;
  for (const auto& [from, to] : scan.overflows) {
    negative.push_back(text[from] == '-');
    patched.replace(from, to - from, "0.0" + std::string(to - from - 3, ' '));
  }
  std::size_t floats = 0, next = 0;
  const Json::parser_callback_t restore = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::value || !parsed.is_number_float()) return true;
    if (next < scan.overflow_ordinals.size() && scan.overflow_ordinals[next] == floats) {
      const double inf = std::numeric_limits<double>::infinity();
      parsed = negative[next] ? -inf : inf;
      ++next;
    }
    ++floats;
    return true;
  };
  return Json::parse(patched, restore);
}

}  // namespace

std::string dump_compact(const Json& value) { return serialize(value, {-1, ",", ":", false}); }
std::string dump_indented(const Json& value) { return serialize(value, {2, ",", ": ", false}); }
std::string dump_one_line(const Json& value) { return serialize(value, {-1, ", ", ": ", false}); }
std::string dump_classic(const Json& value) { return serialize(value, {-1, ", ", ": ", true}); }
std::string dump_ascii_compact(const Json& value) { return serialize(value, {-1, ",", ":", true}); }

Json parse_json(std::string_view text, std::size_t max_depth) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const Prescan scan = prescan(text, max_depth);
  if (scan.too_deep_at != NONE) throw_too_deep(text, scan.too_deep_at, max_depth);
  if (!scan.overflows.empty()) return parse_with_infinities(text, scan);
  return Json::parse(text.begin(), text.end());
}

std::optional<Json> try_parse_json(std::string_view text, std::size_t max_depth) {
  try {
    return parse_json(text, max_depth);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

Json read_json_file(const std::filesystem::path& path) { return parse_json(read_file(path), MAX_STORED_JSON_DEPTH); }

void write_json_file(const std::filesystem::path& path, const Json& value) {
  write_file_atomic(path, dump_indented(value) + "\n");
}

bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    default: return !value.empty();
  }
}

std::string json_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return format_float(value.get<double>());
    default: return dump_compact(value);
  }
}

std::optional<double> json_to_float(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::int64_t> json_to_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Unsigned first: the library counts an unsigned number as an integer too.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) return parse_int(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace tavirel_api

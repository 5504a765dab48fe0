#include "tavirel_api/core/json.hpp"

#include <cmath>
#include <cstdio>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

// One writer for the three forms, so numbers and strings come out the same everywhere:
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

void newline(std::string& out, const Style& st, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(st.indent * depth), ' ');
}

void write_value(std::string& out, const Json& v, const Style& st, int depth) {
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
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += st.indent >= 0 ? "," : st.item_sep;
        first = false;
        if (st.indent >= 0) newline(out, st, depth + 1);
        write_value(out, item, st, depth + 1);
      }
      if (st.indent >= 0) newline(out, st, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += st.indent >= 0 ? "," : st.item_sep;
        first = false;
        if (st.indent >= 0) newline(out, st, depth + 1);
        write_string(out, key, st.ensure_ascii);
        out += st.key_sep;
        write_value(out, item, st, depth + 1);
      }
      if (st.indent >= 0) newline(out, st, depth);
      out += '}';
      return;
    }
    default:
      // Binary and discarded values never come from our own documents.
      out += v.dump(-1, ' ', st.ensure_ascii, Json::error_handler_t::replace);
      return;
  }
}

std::string serialize(const Json& v, const Style& st) {
  std::string out;
  write_value(out, v, st, 0);
  return out;
}

}  // namespace

std::string dump_compact(const Json& value) { return serialize(value, {-1, ",", ":", false}); }
std::string dump_indented(const Json& value) { return serialize(value, {2, ",", ": ", false}); }
std::string dump_classic(const Json& value) { return serialize(value, {-1, ", ", ": ", true}); }

Json parse_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return Json::parse(text.begin(), text.end());
}

Json read_json_file(const std::filesystem::path& path) { return parse_json(read_file(path)); }

void write_json_file(const std::filesystem::path& path, const Json& value) {
  write_file_atomic(path, dump_indented(value) + "\n");
}

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

}  // namespace tavirel_api

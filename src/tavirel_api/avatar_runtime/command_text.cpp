/*
 * Free, stateless helpers build shell and log text, map host paths to the distribution's view, and
 * read WSL output. The embedded-object search pairs a brace scanner with try_parse_json under one
 * scan budget shared by all candidates. The Python-style rendering walks JSON recursively and
 * quotes strings the way the runtime log shows them.
 */
#include "tavirel_api/avatar_runtime/command_text.hpp"

#include <cstdio>
#include <cstdlib>

#include "tavirel_api/avatar/duix_runtime.hpp"
#include "tavirel_api/avatar_runtime/provisioning_records.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api::provisioning {

namespace {

// Beyond this many characters scanned in all, a search for an embedded object gives up: noisy
// output full of unmatched braces would otherwise cost quadratic time.
constexpr std::size_t EMBEDDED_SCAN_BUDGET = 32u << 20;

// The end (one past the "}") of the object that starts at `start` if its braces close, reading
// strings as JSON does; npos when they don't. Adds what it scanned to `scanned`.
std::size_t matching_brace_end(std::string_view text, std::size_t start, std::size_t& scanned) {
  // Brackets and braces share one depth counter, and braces or quotes inside strings are ignored.
  // Example: from 0 in {"a":"}",b:[1]} x, the end is the index after the last "}". An object that
  // closes on "]", as in "{]", gives npos.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    ++scanned;
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      // `start` points at "{", so the first character lifts depth to 1, and the first return to 0
      // closes the object.
      if (--depth == 0) return c == '}' ? i + 1 : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

void append_repr_text(std::string& out, const std::string& value) {
  const bool has_single = value.find('\'') != std::string::npos;
  const bool has_double = value.find('"') != std::string::npos;
  // Single quotes unless the value holds a single quote and no double quote. Example: it's becomes
  // "it's", and a'b"c becomes 'a\'b"c'.
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (char32_t cp : text::decode_utf8(value)) {
    if (cp == U'\\') out += "\\\\";
    else if (cp == static_cast<char32_t>(quote)) (out += '\\') += quote;
    else if (cp == U'\n') out += "\\n";
    else if (cp == U'\r') out += "\\r";
    else if (cp == U'\t') out += "\\t";
    else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA1) || cp == 0xAD) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp == 0x2028 || cp == 0x2029) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      text::append_utf8(out, cp);
    }
  }
  out += quote;
}

void append_repr(std::string& out, const Json& value, int depth) {
  // Past 64 levels the rest of the value is written as "...", which bounds the recursion on deeply
  // nested input.
  if (depth > 64) {
    out += "...";
    return;
  }
  switch (value.type()) {
    case Json::value_t::string: append_repr_text(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_repr_text(out, key);
        out += ": ";
        append_repr(out, item, depth + 1);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item, depth + 1);
      }
      out += ']';
      return;
    }
    // Numbers, booleans and null are written by json_text as they are.
    default: out += json_text(value); return;
  }
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives an empty string, the same as a blank one.
  return value ? text::trim(value) : std::string();
}

}  // namespace

std::string format_command(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += shell_quote(arg);
  }
  return out;
}

std::string join_shell_steps(std::initializer_list<std::string_view> steps) {
  std::string out;
  for (std::string_view step : steps) {
    // Blank steps are dropped. Example: {"a", "  ", "b c"} gives "(a) && (b c)".
    if (text::is_blank(step)) continue;
    if (!out.empty()) out += " && ";
    out += '(';
    out += step;
    out += ')';
  }
  return out;
}

std::string windows_path_to_wsl_path(const std::filesystem::path& path) {
  const std::string s = path.string();
  // Only "X:" followed by nothing, "\" or "/" counts as a drive path. A drive-relative "C:foo"
  // falls through to the later branches.
  const bool drive = s.size() >= 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) &&
                     s[1] == ':' && (s.size() == 2 || s[2] == '\\' || s[2] == '/');
  if (drive) {
    std::string rest = text::replace_all(s.substr(2), "\\", "/");
    // A bare drive such as "D:" becomes "/mnt/d/".
    if (rest.empty()) rest = "/";
    // Setting bit 0x20 turns an ASCII capital into its lower-case letter, so "C:\Users\x" gives
    // "/mnt/c/Users/x".
    const char letter = static_cast<char>(s[0] | 0x20);
    return "/mnt/" + std::string(1, letter) + rest;
  }
  // A share has no drive letter, so no automatic mount shows it inside the distribution.
  if (s.starts_with("\\\\") || s.starts_with("//"))
    throw DuixRuntimeProvisioningError("Duix Runtime cannot reach a path on a network share from WSL: " + s);
  if (path.is_absolute()) return s;
  // A relative path is resolved against the current working directory.
  return std::filesystem::absolute(path).string();
}

Json try_parse_json_object(std::string_view value) {
  // When the whole text parses, no embedded search is made. Example: [{"a":1}] gives an empty
  // object, not {"a":1}.
  if (auto whole = try_parse_json(value)) return whole->is_object() ? *whole : Json::object();
  return parse_embedded_json_object(value);
}

Json parse_embedded_json_object(std::string_view value) {
  std::size_t scanned = 0;
  // When a closed candidate is not valid JSON, the search moves to the next "{", which may lie
  // inside that candidate.
  for (std::size_t at = value.find('{'); at != std::string_view::npos; at = value.find('{', at + 1)) {
    // The budget is checked only before each candidate, so the last scan may run past it.
    if (scanned > EMBEDDED_SCAN_BUDGET) break;
    const std::size_t end = matching_brace_end(value, at, scanned);
    if (end == std::string_view::npos) continue;
    if (auto object = try_parse_json(value.substr(at, end - at)); object && object->is_object()) return *object;
  }
  return Json::object();
}

// The signatures themselves must be in lower case, because only the text is lowered.
bool contains_any_lowered(std::string_view text, std::initializer_list<std::string_view> signatures) {
  const std::string lowered = text::lower(text);
  for (std::string_view signature : signatures)
    if (lowered.find(signature) != std::string::npos) return true;
  return false;
}

bool looks_like_wsl_kernel_update_required(std::string_view output) {
  return contains_any_lowered(output, {"aka.ms/wsl2kernel", "wsl 2 kernel", "wsl2 kernel",
                                       "wsl 2 需要更新其内核组件", "需要更新其内核组件", "kernel component update"});
}

bool looks_like_wsl_install_location_exists(std::string_view output) {
  return contains_any_lowered(output,
                              {"error_file_exists", "provided install location is already in use", "安装位置已在使用中"});
}

std::filesystem::path user_scoped_wsl_install_root(const std::filesystem::path& state_dir,
                                                   std::string_view distro_name) {
  const std::string domain = env_text("USERDOMAIN");
  const std::string user = env_text("USERNAME");
  std::string identity = domain;
  // The parts are joined with "_" when both are set. Example: USERDOMAIN "CORP" and USERNAME "a b"
  // give "CORP_a_b" after the character replacement below.
  if (!user.empty()) identity += (identity.empty() ? "" : "_") + user;
  if (identity.empty()) identity = "current-user";
  std::string safe;
  for (char32_t cp : text::decode_utf8(identity)) {
    const bool keep = text::is_alnum(cp) || cp == U'.' || cp == U'_' || cp == U'-';
    // Every character other than letters, digits, ".", "_" and "-" becomes "_". The distribution
    // name is appended as it is.
    text::append_utf8(safe, keep ? cp : U'_');
  }
  return state_dir / "wsl" / "users" / safe / std::string(distro_name);
}

std::string python_repr(const Json& value) {
  std::string out;
  append_repr(out, value, 0);
  return out;
}

std::string format_seconds(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

}  // namespace tavirel_api::provisioning

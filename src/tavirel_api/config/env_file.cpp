#include "tavirel_api/config/env_file.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The file's text without its byte-order mark; refuses bytes that aren't UTF-8.
std::string read_env_text(const fs::path& path) {
  std::string data = read_file(path);
  if (text::starts_with(data, UTF8_BOM)) data.erase(0, UTF8_BOM.size());
  if (!text::is_valid_utf8(data)) throw std::runtime_error("cannot read " + path.string() + ": not valid UTF-8");
  return data;
}

// Splits at LF, CR LF and CR; a final line break makes no extra empty line.
std::vector<std::string> split_lines(std::string_view data) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n' && data[i] != '\r') continue;
    lines.emplace_back(data.substr(start, i - start));
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < data.size()) lines.emplace_back(data.substr(start));
  return lines;
}

// The trimmed line when it is an entry line (not blank, not a comment, holds "="), else nothing.
bool entry_line(const std::string& line, std::string& trimmed) {
  trimmed = text::trim(line);
  return !trimmed.empty() && trimmed[0] != '#' && trimmed.find('=') != std::string::npos;
}

std::string strip_chars(std::string value, char quote) {
  const std::size_t first = value.find_first_not_of(quote);
  if (first == std::string::npos) return {};
  const std::size_t last = value.find_last_not_of(quote);
  return value.substr(first, last - first + 1);
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Two rewrites of the file must not interleave their reads and writes.
std::mutex& writer_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

EnvMap load_local_env(const fs::path& project_root) {
  const fs::path path = project_root / LOCAL_ENV_FILE_NAME;
  EnvMap values;
  if (!fs::exists(path)) return values;
  std::string trimmed;
  for (const std::string& line : split_lines(read_env_text(path))) {
    if (!entry_line(line, trimmed)) continue;
    const std::size_t eq = trimmed.find('=');
    std::string key = text::trim(std::string_view(trimmed).substr(0, eq));
    if (key.empty()) continue;
    // Double quotes go before single quotes, so '"x"' keeps its double quotes.
    std::string value = strip_chars(strip_chars(text::trim(std::string_view(trimmed).substr(eq + 1)), '"'), '\'');
    values[std::move(key)] = std::move(value);
  }
  return values;
}

fs::path write_local_env(const fs::path& project_root, const EnvEntries& values) {
  // Checked before anything is touched; the value itself is never echoed (it may be a secret).
  for (const auto& [key, value] : values) {
    if (has_line_break(key) || key.find('=') != std::string::npos || text::is_blank(key))
      throw ConfigError("invalid settings key for " + std::string(LOCAL_ENV_FILE_NAME));
    if (has_line_break(value)) throw ConfigError(key + " must not contain a line break");
  }

  std::lock_guard lock(writer_mutex());
  const fs::path path = project_root / LOCAL_ENV_FILE_NAME;
  fs::create_directories(project_root);
  std::vector<std::string> lines;
  if (fs::exists(path)) lines = split_lines(read_env_text(path));

  // Pending keys in the caller's order; a key given twice keeps its first place and last value.
  EnvEntries pending;
  for (const auto& entry : values) {
    const auto& [key, value] = entry;
    auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& e) { return e.first == entry.first; });
    if (it == pending.end()) pending.emplace_back(key, value);
    else it->second = value;
  }

  // Every line of a key is replaced: the reader takes the last one, so replacing only the
  // first would leave a repeated key at its old value.
  std::vector<bool> found(pending.size(), false);
  std::string trimmed;
  for (std::string& line : lines) {
    if (!entry_line(line, trimmed)) continue;
    const std::string key = text::trim(std::string_view(trimmed).substr(0, trimmed.find('=')));
    auto it = std::find_if(pending.begin(), pending.end(), [&](const auto& e) { return e.first == key; });
    if (it == pending.end()) continue;
    line = key + "=" + it->second;
    found[static_cast<std::size_t>(it - pending.begin())] = true;
  }
  for (std::size_t i = 0; i < pending.size(); ++i)
    if (!found[i]) lines.push_back(pending[i].first + "=" + pending[i].second);

  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  joined = text::trim_right(joined) + "\n";
  write_file_atomic(path, joined, 0600);
  return path;
}

}  // namespace tavirel_api

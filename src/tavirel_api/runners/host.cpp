/*
 * Path helpers for the runners. normal_path rewrites a path string textually, and same_path
 * compares two paths through it, folding case and separators on Windows. resolved_path and
 * is_folder consult the filesystem and turn errors into fallbacks.
 */
#include "tavirel_api/runners/host.hpp"

#include "tavirel_api/core/text.hpp"

namespace tavirel_api::runners {

std::filesystem::path normal_path(const std::string& text) {
  if (text.empty()) return ".";
  std::string out;
  // Exactly two leading slashes are kept, while three or more collapse to one.
  if (text[0] == '/') out = text.starts_with("//") && !text.starts_with("///") ? "//" : "/";
  std::size_t pos = 0;
  // The <= lets the text after the last slash be handled; a trailing slash yields an empty part,
  // which is skipped.
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view part(text.data() + pos, slash - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    pos = slash + 1;
  }
  return out.empty() ? "." : out;
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // If absolute fails, the path is returned as given; if weakly_canonical fails, its lexical
  // normal form is returned.
  if (ec) return path;
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string x = normal_path(a.string()).string();
  const std::string y = normal_path(b.string()).string();
  if constexpr (kWindowsHost) return text::lower(text::replace_all(x, "/", "\\")) == text::lower(text::replace_all(y, "/", "\\"));
  return x == y;
}

bool is_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_directory(folder, ec);
}

}  // namespace tavirel_api::runners

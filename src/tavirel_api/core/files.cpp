/*
 * File helpers built on POSIX calls: whole-file reads, replacement through a hidden temporary
 * renamed over the target, line appends, and cleanup of temporaries a killed writer left behind.
 * Every temporary name follows one pattern: a leading dot, the name, ".tmp-" and 12 random hex
 * digits, with an extension kept at the end for siblings. write_replacing and temporary_sibling
 * produce it, and is_atomic_write_temporary recognises it for remove_atomic_write_temporaries. The
 * path helpers compare and name paths by component, never as text.
 */
#include "tavirel_api/core/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "tavirel_api/core/ids.hpp"

namespace tavirel_api {
namespace {

std::runtime_error file_error(const char* what, const std::filesystem::path& path, int err) {
  return std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

constexpr std::string_view TEMPORARY_MARK = ".tmp-";
constexpr std::size_t TEMPORARY_SUFFIX_DIGITS = 12;

// Loops because write may take fewer bytes than asked; an interrupted call is retried, and any
// other error stops with errno set.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_replacing(const std::filesystem::path& path, std::string_view data, mode_t mode, bool sync) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary sits in the target's folder, so the rename never crosses file systems.
  const std::filesystem::path tmp = dir / ("." + path.filename().string() + std::string(TEMPORARY_MARK) + random_hex(TEMPORARY_SUFFIX_DIGITS));
  // O_EXCL refuses an existing name, so two writers never share a temporary.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw file_error("cannot write", path, errno);
  int err = 0;
  // The umask must not narrow or widen the mode the caller asked for.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, data) || (sync && ::fsync(fd) != 0)) err = errno;
  // A close error is recorded only when nothing failed before it.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // On any failure the temporary is removed and the target is left as it was.
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw file_error("cannot write", path, err);
  }
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw file_error("cannot read", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB chunks until end of file; an interrupted read is retried.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw file_error("cannot read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  write_replacing(path, data, mode, true);
}

void replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  write_replacing(path, data, mode, false);
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  // For "out/clip.mp4" this gives "out/.clip.tmp-<12 hex digits>.mp4".
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The extension stays last: programs such as FFmpeg pick the format by it.
  return dir / ("." + path.stem().string() + std::string(TEMPORARY_MARK) + random_hex(TEMPORARY_SUFFIX_DIGITS) +
                path.extension().string());
}

void append_line(const std::filesystem::path& path, std::string_view line) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // A folder that can't be created is not reported here; the open below fails instead.
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw file_error("cannot append to", path, errno);
  std::string buf(line);
  buf += '\n';
  // One write per line keeps concurrent appenders from interleaving inside a line.
  const bool ok = write_all(fd, buf);
  // errno is saved before close can change it.
  const int err = errno;
  ::close(fd);
  if (!ok) throw file_error("cannot append to", path, err);
}

bool is_atomic_write_temporary(std::string_view name) {
  // A temporary sibling keeps its extension after the random digits.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0 &&
                                        name.size() - dot <= 6 && name.substr(0, dot).find(TEMPORARY_MARK) != std::string_view::npos &&
                                        is_atomic_write_temporary(name.substr(0, dot)))
    return true;
  // Otherwise the name must start with a dot and end in ".tmp-" and 12 lower-case hex digits.
  if (name.size() < 1 + TEMPORARY_MARK.size() + TEMPORARY_SUFFIX_DIGITS || name.front() != '.') return false;
  const std::string_view suffix = name.substr(name.size() - TEMPORARY_SUFFIX_DIGITS);
  const std::string_view mark = name.substr(name.size() - TEMPORARY_SUFFIX_DIGITS - TEMPORARY_MARK.size(),
                                            TEMPORARY_MARK.size());
  if (mark != TEMPORARY_MARK) return false;
  for (char c : suffix)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::size_t remove_atomic_write_temporaries(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // An error while walking ends the walk quietly, and the count so far is returned.
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_atomic_write_temporary(it->path().filename().string())) continue;
    std::error_code type_ec;
    // Only regular files are unlinked; folders and symbolic links bearing the pattern are skipped.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool regular_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Root "/a/b/" and path "/a/b/c" give true; "/a/b" against itself gives false because no component
// of path remains.
bool lies_below(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin(), p = path.begin();
  // Empty components (a trailing separator) carry no meaning.
  const auto skip_empty = [](auto& it, const auto& end) {
    while (it != end && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(r, root.end());
    skip_empty(p, path.end());
    if (r == root.end()) break;
    if (p == path.end() || *r != *p) return false;
    ++r;
    ++p;
  }
  // Path must have at least one non-empty component left after root is used up.
  return p != path.end();
}

std::string path_name(const std::filesystem::path& path) {
  std::string name;
  for (const auto& part : path) {
    const std::string text = part.string();
    // ".." counts as a name, so "a/.." gives "..".
    if (!text.empty() && text != "." && text != "/") name = text;
  }
  return name;
}

}  // namespace tavirel_api

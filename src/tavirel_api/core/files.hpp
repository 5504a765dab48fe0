#pragma once
// File helpers: whole-file reads and atomic replacement.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <sys/types.h>

namespace tavirel_api {

// A file or record that should exist does not (answered 404 where a route looks it up).
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the whole file as bytes. Throws std::runtime_error naming the path when it can't.
std::string read_file(const std::filesystem::path& path);

// Writes `data` to a temporary file in the same folder, flushes it and renames it over `path`,
// so a reader sees either the old or the new file, never half of one. `mode` applies to the new file.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);
// The same replacement without waiting for the disk, for documents rewritten often or rebuilt
// with their job: a crash may lose the newest version, but a reader never sees half of one.
void replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// A unique hidden name beside `path` that keeps its extension (".name.tmp-<hex>.ext"), for
// writers such as FFmpeg that pick the format by extension and are renamed into place afterwards.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Removes a working file when the scope ends, however it ends; a file already gone (renamed into
// place) or one that can't be removed is no error.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

// True for the temporary files write_file_atomic makes (".<name>.tmp-<12 hex digits>").
bool is_atomic_write_temporary(std::string_view file_name);
// Removes every such file under `root`, at any depth, without following symbolic links: what a
// killed process left half-written. Only for the one process that owns `root`. Returns how many.
std::size_t remove_atomic_write_temporaries(const std::filesystem::path& root);

// Appends one line (adds "\n") to a log file, creating its folder when missing.
void append_line(const std::filesystem::path& path, std::string_view line);

// Whether something exists at `path`; a path that can't be examined counts as absent.
bool path_exists(const std::filesystem::path& path);
// Whether a regular file (or a link to one) is at `path`; likewise.
bool regular_file_exists(const std::filesystem::path& path);

// The last component of a path as a pure path names it: empty and "." components don't count,
// ".." does ("a/b/" -> "b", "a/." -> "a"); empty for "/" or "".
std::string path_name(const std::filesystem::path& path);

// True when `root` is a proper ancestor of `path`, compared component by component, never as
// text (so "/a/bc" does not lie below "/a/b"). Resolve both first.
bool lies_below(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace tavirel_api

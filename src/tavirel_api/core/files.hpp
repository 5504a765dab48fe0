#pragma once
// File helpers: whole-file reads and atomic replacement.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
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
// `sync` false skips the flush to disk, for working files that only a child reads at once.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644, bool sync = true);

// Appends one line (adds "\n") to a log file, creating its folder when missing.
void append_line(const std::filesystem::path& path, std::string_view line);

}  // namespace tavirel_api

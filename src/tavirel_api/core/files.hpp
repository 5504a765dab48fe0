#pragma once
// File helpers: whole-file reads and atomic replacement.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tavirel_api {

// Reads the whole file as bytes. Throws std::runtime_error naming the path when it can't.
std::string read_file(const std::filesystem::path& path);

// Whether an atomic write waits for the data to reach the disk before the rename.
enum class FileSync { flush, none };

// Writes `data` to a temporary file in the same folder, flushes it and renames it over `path`,
// so a reader sees either the old or the new file, never half of one. `mode` applies to the new
// file. Documents rewritten many times a second (job status) skip the flush: a crash may lose the
// last write, never leave half of one.
void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644,
                       FileSync sync = FileSync::flush);

// Appends one line (adds "\n") to a log file, creating its folder when missing.
void append_line(const std::filesystem::path& path, std::string_view line);

}  // namespace tavirel_api

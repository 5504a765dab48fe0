#pragma once
// Reading the end of the engine container's logs for a diagnostic.
#include <cstddef>
#include <filesystem>
#include <string>

namespace tavirel_api {

// How much of a log's end a tail reads: the logs grow with every engine run and are never cut.
inline constexpr std::size_t LOG_TAIL_READ_BYTES = 64 * 1024;

// The last `max_chars` code points of the file's end, stripped, as UTF-8 with replacement and
// LF line ends; empty when the file is missing or can't be read.
std::string read_log_tail(const std::filesystem::path& path, std::size_t max_chars = 1200);

}  // namespace tavirel_api

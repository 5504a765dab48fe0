/*
 * Reads request files and writes report files, reporting each failure as a RunnerError whose kind
 * follows the interpreter's naming.
 */
#include "tavirel_api/runners/request.hpp"

#include <cerrno>
#include <fstream>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/runners/values.hpp"
#include "tavirel_api/runners/wav.hpp"

namespace tavirel_api::runners {

Json read_json_document(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The error number left by the failed open is used; when it is zero, ENOENT is reported.
  if (!in) throw_os_error(errno ? errno : ENOENT, path);
  std::error_code ec;
  // Opening a directory as a stream can succeed on some platforms, so it is refused explicitly
  // with EISDIR.
  if (std::filesystem::is_directory(path, ec)) throw_os_error(EISDIR, path);
  // Bounded by what is read, not by the size the file states: a device or pipe states none.
  std::string bytes;
  char piece[64 * 1024];
  // The loop also runs for the final short read, where read() fails but gcount() is nonzero; the
  // check after each append stops reading at most one 64 KiB piece past the limit.
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    bytes.append(piece, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxRequestBytes)
      throw RunnerError("ValueError", "JSON file is too large (more than " + std::to_string(kMaxRequestBytes) +
                                          " bytes): " + path.string());
  }
  try {
    return parse_json(bytes);
  } catch (const Json::exception& e) {
    // The kind is named after Python's JSON decoding error.
    throw RunnerError("json.decoder.JSONDecodeError", e.what());
  }
}

Json load_request_json(const std::filesystem::path& path) {
  Json request = read_json_document(path);
  if (!request.is_object()) throw RunnerError("ValueError", "Request JSON must be an object");
  return request;
}

void write_report(const std::filesystem::path& path, const Json& report) {
  try {
    write_file_atomic(path, dump_indented(report));
  } catch (const RunnerError&) {
    throw;
  } catch (const std::exception& e) {
    throw RunnerError("OSError", e.what());
  }
}

}  // namespace tavirel_api::runners

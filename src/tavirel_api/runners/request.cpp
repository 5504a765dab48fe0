#include "tavirel_api/runners/request.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/runners/values.hpp"
#include "tavirel_api/runners/wav.hpp"

namespace tavirel_api::runners {

Json read_json_document(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_os_error(errno ? errno : ENOENT, path);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw_os_error(EISDIR, path);
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxRequestBytes)
    throw RunnerError("ValueError", "JSON file is too large (" + std::to_string(size) + " bytes): " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return parse_json(bytes);
  } catch (const Json::exception& e) {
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

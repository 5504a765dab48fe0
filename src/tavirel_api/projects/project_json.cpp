/*
 * Reads and writes the JSON files of a project folder, turning bad text into a ProjectFileError
 * that names the file.
 */
#include "tavirel_api/projects/project_json.hpp"

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/projects/errors.hpp"

namespace tavirel_api::projects {

Json read_json(const std::filesystem::path& path) {
  const std::string data = read_file(path);
  // The JSON parser would skip a byte-order mark; project files must not have one.
  if (data.starts_with("\xEF\xBB\xBF")) throw ProjectFileError("invalid JSON in " + path.string() + ": byte-order mark");
  if (!text::is_valid_utf8(data)) throw ProjectFileError("invalid UTF-8 in " + path.string());
  try {
    return parse_json(data, MAX_STORED_JSON_DEPTH);
  } catch (const nlohmann::json::exception& e) {
    // Only the parser's own exceptions are rewrapped; failures from read_file pass through
    // unchanged.
    throw ProjectFileError("invalid JSON in " + path.string() + ": " + e.what());
  }
}

void write_json(const std::filesystem::path& path, const Json& value) {
  // A bare file name has no parent path, so nothing is created for it.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  write_file_atomic(path, dump_indented(value));
}

}  // namespace tavirel_api::projects

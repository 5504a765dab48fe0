/*
 * Reads nested members of a stored job document and writes job files. require turns a missing
 * member into JobPayloadKeyError naming its dotted path: keys {"inputs", "script_text"} give
 * "job.json has no inputs.script_text". Both writers hand the whole text to write_file_atomic.
 */
#include "tavirel_api/jobs/payload.hpp"

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/jobs/errors.hpp"

namespace tavirel_api::payload {

const Json* find(const Json& document, std::initializer_list<std::string_view> keys) {
  const Json* at = &document;
  for (std::string_view key : keys) {
    // Stepping into anything that is not an object (array, string, number, null) ends the walk
    // with null rather than throwing; an empty key list returns the document itself.
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

const Json& require(const Json& document, std::initializer_list<std::string_view> keys) {
  if (const Json* value = find(document, keys)) return *value;
  std::string dotted;
  for (std::string_view key : keys) {
    if (!dotted.empty()) dotted += '.';
    dotted += key;
  }
  throw JobPayloadKeyError("job.json has no " + dotted);
}

void write_text_file(const std::filesystem::path& path, std::string_view text) { write_file_atomic(path, text); }

void write_document(const std::filesystem::path& path, const Json& document) {
  write_file_atomic(path, dump_indented(document));
}

}  // namespace tavirel_api::payload

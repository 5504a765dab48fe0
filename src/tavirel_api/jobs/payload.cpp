#include "tavirel_api/jobs/payload.hpp"

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/jobs/errors.hpp"

namespace tavirel_api::payload {

const Json* find(const Json& document, std::initializer_list<std::string_view> keys) {
  const Json* at = &document;
  for (std::string_view key : keys) {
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

std::string text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return format_float(value.get<double>());
    default:
      return dump_compact(value);
  }
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

bool flag(const Json& document, std::initializer_list<std::string_view> keys, bool fallback) {
  const Json* value = find(document, keys);
  return value ? truthy(*value) : fallback;
}

std::string text_or(const Json& document, std::initializer_list<std::string_view> keys, std::string fallback) {
  const Json* value = find(document, keys);
  return value ? text(*value) : std::move(fallback);
}

void write_text_file(const std::filesystem::path& path, std::string_view text) { write_file_atomic(path, text); }

void write_document(const std::filesystem::path& path, const Json& document) {
  write_file_atomic(path, dump_indented(document));
}

}  // namespace tavirel_api::payload

/*
 * Helpers that pull typed values out of a request JSON object, raising RunnerError with the kinds
 * and messages Python gives for the same misuse.
 */
#include "tavirel_api/runners/request_values.hpp"

#include "tavirel_api/jobs/stages/voice_runner_files.hpp"
#include "tavirel_api/runners/host.hpp"
#include "tavirel_api/runners/values.hpp"
#include "tavirel_api/runners/wav.hpp"

namespace tavirel_api::runners {

std::filesystem::path path_value(const Json& request, std::string_view key) {
  const Json& value = required(request, key);
  if (!value.is_string())
    throw RunnerError("TypeError", std::string("expected str, bytes or os.PathLike object, not ") + type_name(value));
  return normal_path(value.get<std::string>());
}

Json params_value(const Json& request) {
  const Json& value = optional_value(request, voice_request_keys::PARAMS);
  // Any value that truthy rejects, including null and an empty object, gives a fresh empty object.
  if (!truthy(value)) return Json::object();
  if (!value.is_object())
    throw RunnerError("AttributeError", std::string("'") + type_name(value) + "' object has no attribute 'get'");
  return value;
}

std::string optional_text(const Json& request, std::string_view key) {
  const Json& value = optional_value(request, key);
  return truthy(value) ? value_text(value) : std::string();
}

void make_folders(const std::filesystem::path& folder) {
  // An empty path, such as the parent of a bare file name, is skipped instead of being passed to
  // create_directories.
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw_os_error(ec.value(), folder);
}

}  // namespace tavirel_api::runners

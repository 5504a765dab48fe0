/*
 * Turns a project's manifest JSON into a ProjectRecord, and builds the manifest of a new project.
 * Reading goes member by member through small helpers. Each helper returns a value, falls back to
 * a default for an optional member, or throws ProjectFileError through invalid(), so the first bad
 * member stops the read. Text members accept numbers and keep them as text, the version accepts
 * several spellings of a whole number, and the path maps must hold text only. The manifest's own
 * project_dir member is written for new projects but never read back.
 */
#include "tavirel_api/projects/manifest.hpp"

#include <cmath>
#include <limits>

#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/projects/errors.hpp"
#include "tavirel_api/projects/layout.hpp"

namespace tavirel_api::projects {
namespace {

// Every read failure goes through here so all messages share one prefix; being noreturn lets the
// helpers below end on it without a return.
[[noreturn]] void invalid(const std::string& what) { throw ProjectFileError("invalid project manifest: " + what); }

// Text members may hold numbers (written as their decimal text); anything else is refused.
std::string member_text(const Json& value, const char* key) {
  if (value.is_string()) return value.get<std::string>();
  // Signed and unsigned integers are handled separately so a value above the int64 range still
  // converts exactly; null, booleans, arrays, objects and non-finite floats fall through to the
  // error.
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_float() && std::isfinite(value.get<double>())) return format_float(value.get<double>());
  invalid(std::string(key) + " is not text");
}

const Json* find(const Json& manifest, const char* key) {
  auto it = manifest.find(key);
  // Returns a pointer into the manifest rather than a copy, so it is only usable while the
  // manifest is alive and unchanged.
  return it == manifest.end() ? nullptr : &*it;
}

std::string required_text(const Json& manifest, const char* key) {
  const Json* v = find(manifest, key);
  if (!v) invalid(std::string("missing ") + key);
  return member_text(*v, key);
}

std::string text_or(const Json& manifest, const char* key, const char* fallback) {
  const Json* v = find(manifest, key);
  // Only an absent member takes the fallback; a present member of the wrong kind still throws.
  return v ? member_text(*v, key) : fallback;
}

DateTime required_time(const Json& manifest, const char* key) {
  auto parsed = DateTime::parse(required_text(manifest, key));
  if (!parsed) invalid(std::string(key) + " is not an ISO time");
  return *parsed;
}

std::int64_t version_of(const Json& manifest) {
  const Json* v = find(manifest, "version");
  // A manifest without a version counts as version 1, the value build_manifest writes; true reads
  // as 1 and false as 0.
  if (!v) return 1;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  if (v->is_number_float()) {
    // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. The 9.2e18 bound stays under
    // the int64 maximum, so the cast never overflows.
    const double d = std::trunc(v->get<double>());
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  if (v->is_string())
    if (auto n = parse_int(v->get<std::string>())) return *n;
  invalid("version is not a whole number");
}

// A missing member gives an empty map, but a present one must be an object whose values are all
// strings: unlike member_text, a number is refused here rather than turned into text.
rec::Map<std::string, std::string> text_map(const Json& manifest, const char* key) {
  rec::Map<std::string, std::string> out;
  const Json* v = find(manifest, key);
  if (!v) return out;
  if (!v->is_object()) invalid(std::string(key) + " is not an object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) invalid(std::string(key) + "." + it.key() + " is not text");
    out.entries.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// Maps each name to folder/name plus suffix: with folder "configs", name n and suffix ".json", n
// maps to "configs/n.json".
Json paths_under(std::string_view folder, const auto& names, std::string_view suffix = {}) {
  Json out = Json::object();
  for (std::string_view name : names)
    out[std::string(name)] = std::string(folder) + "/" + std::string(name) + std::string(suffix);
  return out;
}

}  // namespace

Json build_manifest(const std::string& project_id, const std::string& name, const std::filesystem::path& project_dir,
                    const DateTime& created_at, const DateTime& updated_at) {
  Json m = Json::object();
  m["project_id"] = project_id;
  m["name"] = name;
  m["version"] = 1;
  m["status"] = "draft";
  m["created_at"] = created_at.to_iso();
  m["updated_at"] = updated_at.to_iso();
  m["workspace"] = "workspace.json";
  m["configs"] = paths_under("configs", CONFIG_NAMES, ".json");
  m["assets"] = paths_under("assets", ASSET_DIRS);
  m["jobs"] = "jobs";
  m["outputs"] = paths_under("outputs", OUTPUT_DIRS);
  m["logs"] = "logs";
  m["records"] = Json{{"imports", "records/imports.json"},
                      {"exports", "records/exports.json"},
                      {"workflow_runs", "records/workflow_runs.json"}};
  m["project_dir"] = project_dir.string();
  return m;
}

ProjectRecord record_from_manifest(const Json& manifest, const std::filesystem::path& project_dir) {
  if (!manifest.is_object()) invalid("not a JSON object");
  ProjectRecord r;
  r.project_id = required_text(manifest, "project_id");
  r.name = required_text(manifest, "name");
  const std::string status = text_or(manifest, "status", "draft");
  // An absent status defaults to draft; a present one must name a status rec::from_text knows, or
  // the read fails.
  auto parsed_status = rec::from_text<ProjectStatus>(status);
  if (!parsed_status) invalid("unknown status " + status);
  r.status = *parsed_status;
  r.version = version_of(manifest);
  r.project_dir = project_dir.string();
  r.created_at = required_time(manifest, "created_at");
  r.updated_at = required_time(manifest, "updated_at");
  r.workspace_path = text_or(manifest, "workspace", "workspace.json");
  r.configs = text_map(manifest, "configs");
  r.assets = text_map(manifest, "assets");
  r.jobs_path = text_or(manifest, "jobs", "jobs");
  r.outputs = text_map(manifest, "outputs");
  r.logs_path = text_or(manifest, "logs", "logs");
  r.records = text_map(manifest, "records");
  return r;
}

}  // namespace tavirel_api::projects

#include "tavirel_api/host/updates.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// The file's JSON, or null when it can't be read or parsed. A byte-order mark or bytes that
// are not UTF-8 make the text unreadable as JSON.
Json read_json_or_null(const fs::path& path) {
  try {
    const std::string data = read_file(path);
    if (data.starts_with("\xEF\xBB\xBF")) return nullptr;
    return try_parse_json(data).value_or(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<std::string> non_blank_text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& value = it->get_ref<const std::string&>();
  if (text::is_blank(value)) return std::nullopt;
  return value;
}

std::string first_line_of(const fs::path& path) {
  try {
    std::string content = read_file(path);
    return text::trim(content.substr(0, content.find('\n')));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

VersionInfo read_version_info(const fs::path& project_root) {
  const Json doc = read_json_or_null(project_root / "version.json");
  return {non_blank_text(doc, "version").value_or(std::string(DEFAULT_VERSION)),
          non_blank_text(doc, "channel").value_or(std::string(DEFAULT_CHANNEL))};
}

ReleaseManifest read_release_manifest(const fs::path& project_root) {
  const Json doc = read_json_or_null(project_root / "release-manifest.json");
  if (!doc.is_object()) return {};
  return {non_blank_text(doc, "package_mode").value_or("unknown")};
}

std::string normalize_arch(std::string_view value) {
  std::string arch = text::lower(value);
  if (arch == "x86_64" || arch == "amd64") return "x64";
  return arch.empty() ? "unknown" : arch;
}

std::string host_machine_type() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return u.machine;
}

MachineFingerprint machine_fingerprint() {
  // The systemd machine id is stable across reboots and network changes; the host name is the
  // last resort on systems without one.
  std::string machine = first_line_of("/etc/machine-id");
  if (machine.empty()) machine = first_line_of("/var/lib/dbus/machine-id");
  if (machine.empty()) {
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) == 0) machine = host;
  }
  utsname u{};
  const std::string system = ::uname(&u) == 0 ? text::lower(u.sysname) : std::string();
  // The product name keeps the hash apart from other programs' hashes of the same machine id.
  return {{"machine", machine}, {"product", "Tavirel"}, {"system", system}};
}

std::string machine_id_from_fingerprint(const MachineFingerprint& fingerprint) {
  // std::map orders UTF-8 keys bytewise, which is code-point order.
  Json canonical = Json::object();
  for (const auto& [key, value] : fingerprint) canonical[key] = value;
  return sha256_hex(dump_ascii_compact(canonical));
}

std::string host_machine_id() { return machine_id_from_fingerprint(machine_fingerprint()); }

}  // namespace tavirel_api

#pragma once
// How this installation describes itself to the product's services: release version and channel,
// package mode, machine architecture and a machine identifier.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavirel_api {

inline constexpr std::string_view DEFAULT_VERSION = "0.1.0";
inline constexpr std::string_view DEFAULT_CHANNEL = "alpha";

struct VersionInfo {
  std::string version;
  std::string channel;
};

// "version" and "channel" of version.json in the project root, each as stored when it holds a
// non-blank text, else the default. A missing or unreadable file is not an error.
VersionInfo read_version_info(const std::filesystem::path& project_root);

struct ReleaseManifest {
  // None when release-manifest.json is missing, unreadable or not an object; "unknown" when it
  // names no usable mode. Callers read a missing value as "unknown".
  std::optional<std::string> package_mode;
};
ReleaseManifest read_release_manifest(const std::filesystem::path& project_root);

// Lower-cased; "x86_64" and "amd64" become "x64"; the empty name "unknown".
std::string normalize_arch(std::string_view value);
// The machine type the operating system reports (uname), as given.
std::string host_machine_type();

// Facts that identify this machine. Only their hash ever leaves the process.
using MachineFingerprint = std::map<std::string, std::string>;
MachineFingerprint machine_fingerprint();
// SHA-256 (64 lower-case hex digits) of the fingerprint's canonical JSON: keys sorted by code
// point, no white space, non-ASCII escaped.
std::string machine_id_from_fingerprint(const MachineFingerprint& fingerprint);
// machine_id_from_fingerprint(machine_fingerprint()).
std::string host_machine_id();

}  // namespace tavirel_api

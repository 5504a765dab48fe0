#pragma once
// How this installation describes itself to the product's services: release version and channel,
// package mode, machine architecture and a machine identifier.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/http_client.hpp"
#include "tavirel_api/core/json.hpp"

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

// ---------------------------------------------------------------------------------------------
// The update client: asks the product's update service for a newer release and reports update
// events. It downloads and runs nothing.

struct Settings;

// The update service's primary endpoint, then its fallback. Used only when the primary endpoint
// itself is configured.
const std::vector<std::string>& default_update_server_urls();
inline constexpr std::string_view UPDATE_CHECK_PATH = "/api/client/updates/check";
inline constexpr std::string_view UPDATE_EVENTS_PATH = "/api/client/updates/events";
// An answer larger than this is not one the client can use.
inline constexpr std::size_t MAX_UPDATE_ANSWER_BYTES = 1u << 20;

inline constexpr std::string_view UPDATE_INVALID_RESPONSE_MESSAGE = "更新服务器返回了无法识别的数据。";
inline constexpr std::string_view UPDATE_UNREACHABLE_MESSAGE = "无法连接更新服务器，请稍后重试。";

class UpdateCheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The comma list of the environment variable `env_name` (trimmed, empty pieces dropped), then
// `fallback_url` trimmed (with the default fallback endpoint after it when it names the primary
// endpoint), without repeats.
std::vector<std::string> server_urls_from_env(const std::string& env_name, const std::string& fallback_url = {});

struct LocalUpdateServiceOptions {
  std::optional<std::string> update_server_url;                // none or empty: TAVIREL_UPDATE_SERVER_URL
  std::optional<std::vector<std::string>> update_server_urls;  // none or empty: from the environment
  HttpTransport transport;                                      // empty: the libcurl client
  std::function<MachineFingerprint()> fingerprint;              // empty: machine_fingerprint
};

class LocalUpdateService {
 public:
  explicit LocalUpdateService(std::shared_ptr<const Settings> settings, LocalUpdateServiceOptions options = {});

  // The update service's answer, or "up to date" when no server is configured.
  // Throws UpdateCheckError.
  Json check() const;
  // The answer to an event report (an object). Throws UpdateCheckError for unrecognisable data.
  Json report_event(const Json& event) const;

  Json client_context() const;
  std::vector<std::string> installed_package_ids() const;
  Json request_update_server(const Json& payload, std::string_view path = UPDATE_CHECK_PATH,
                             bool fallback_ok = false) const;

  const std::string& update_server_url() const { return update_server_url_; }
  const std::vector<std::string>& update_server_urls() const { return update_server_urls_; }

 private:
  std::shared_ptr<const Settings> settings_;
  std::string update_server_url_;
  std::vector<std::string> update_server_urls_;
  HttpTransport transport_;
  std::function<MachineFingerprint()> fingerprint_;
};

}  // namespace tavirel_api

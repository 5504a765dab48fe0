/*
 * Builds the client context sent to an update server and posts it to a list of servers in order.
 * Version, channel and package mode come from JSON files under the project root, and installed
 * package ids come from a state file under the data directory. The machine id is a SHA-256 of a
 * canonical JSON fingerprint. The server list comes from explicit options or environment
 * variables, with duplicates removed in first-seen order. request_update_server tries each URL
 * until one returns a JSON object, and when all fail it tells unreachable servers apart from
 * invalid answers.
 */
#include "tavirel_api/host/updates.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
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
  // Whitespace-only strings count as absent, so callers use their defaults; a value that is kept
  // is returned untrimmed.
  if (text::is_blank(value)) return std::nullopt;
  return value;
}

std::string first_line_of(const fs::path& path) {
  try {
    std::string content = read_file(path);
    // Without a newline, find returns npos and substr takes the whole file; an unreadable file
    // gives an empty string, which the caller treats as missing.
    return text::trim(content.substr(0, content.find('\n')));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

VersionInfo read_version_info(const fs::path& project_root) {
  const Json doc = read_json_or_null(project_root / "version.json");
  // Each field falls back on its own, so a file holding only a version keeps the default channel.
  return {non_blank_text(doc, "version").value_or(std::string(DEFAULT_VERSION)),
          non_blank_text(doc, "channel").value_or(std::string(DEFAULT_CHANNEL))};
}

ReleaseManifest read_release_manifest(const fs::path& project_root) {
  const Json doc = read_json_or_null(project_root / "release-manifest.json");
  // A document that is not an object gives a manifest with no package_mode; an object without a
  // usable package_mode gives "unknown".
  if (!doc.is_object()) return {};
  return {non_blank_text(doc, "package_mode").value_or("unknown")};
}

std::string normalize_arch(std::string_view value) {
  std::string arch = text::lower(value);
  // "AMD64" becomes "x64", "aarch64" passes through lowercased, and an empty value becomes
  // "unknown".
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
    // Passing one less than the buffer size keeps the zeroed last byte, so the name stays
    // terminated even if it is truncated.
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
  // The same fingerprint always gives the same hex digest; a change to the machine value, the
  // product, the system name or the key set changes the id.
  return sha256_hex(dump_ascii_compact(canonical));
}

std::string host_machine_id() { return machine_id_from_fingerprint(machine_fingerprint()); }

// ---------------------------------------------------------------------------------------------
// Update client

namespace {

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string host_system_name() {
  utsname u{};
  return ::uname(&u) == 0 ? text::lower(u.sysname) : std::string();
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool has_http_scheme(std::string_view url) {
  const std::string lowered = text::ascii_lower(url.substr(0, 8));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

// Matches the HTTP client's message for an oversized body; request_update_server counts that case
// as an invalid answer rather than an unreachable server.
bool is_answer_too_large(const std::exception& e) {
  return std::string_view(e.what()).starts_with("reply body exceeds");
}

}  // namespace

const std::vector<std::string>& default_update_server_urls() {
  // Deployment values: the update service's own endpoints.
  static const std::vector<std::string> urls{"https://updates.tavirel.example", "https://updates-fallback.tavirel.example"};
  return urls;
}

// Trimmed non-blank entries from the variable come first, then the fallback. If the fallback
// equals the first default once trailing slashes are dropped, the remaining defaults follow it.
// Deduplication compares exact strings, so "a, b,a" with fallback "c" gives a, b, c, but "a/" and
// "a" are both kept.
std::vector<std::string> server_urls_from_env(const std::string& env_name, const std::string& fallback_url) {
  std::vector<std::string> urls;
  const std::string list = env_or_empty(env_name.c_str());
  std::size_t from = 0;
  while (from <= list.size()) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    std::string piece = text::trim(std::string_view(list).substr(from, comma - from));
    if (!piece.empty()) urls.push_back(std::move(piece));
    from = comma + 1;
  }
  const std::string fallback = text::trim(fallback_url);
  if (!fallback.empty()) {
    urls.push_back(fallback);
    const auto& defaults = default_update_server_urls();
    if (without_trailing_slashes(fallback) == defaults.front())
      urls.insert(urls.end(), defaults.begin() + 1, defaults.end());
  }
  std::vector<std::string> unique;
  for (auto& url : urls)
    if (std::find(unique.begin(), unique.end(), url) == unique.end()) unique.push_back(std::move(url));
  return unique;
}

LocalUpdateService::LocalUpdateService(std::shared_ptr<const Settings> settings, LocalUpdateServiceOptions options)
    : settings_(std::move(settings)),
      transport_(std::move(options.transport)),
      fingerprint_(std::move(options.fingerprint)) {
  // A non-empty explicit option wins over the environment; an empty string or an empty list counts
  // as unset.
  update_server_url_ = options.update_server_url && !options.update_server_url->empty()
                           ? *options.update_server_url
                           : env_or_empty("TAVIREL_UPDATE_SERVER_URL");
  update_server_urls_ = options.update_server_urls && !options.update_server_urls->empty()
                            ? *options.update_server_urls
                            : server_urls_from_env("TAVIREL_UPDATE_SERVER_URLS", update_server_url_);
  if (!transport_) transport_ = default_http_transport();
  if (!fingerprint_) fingerprint_ = machine_fingerprint;
}

std::vector<std::string> LocalUpdateService::installed_package_ids() const {
  const Json doc = read_json_or_null(settings_->data_dir / "updates" / "state.json");
  std::vector<std::string> ids;
  if (!doc.is_object()) return ids;
  const auto it = doc.find("installed_package_ids");
  if (it == doc.end() || !it->is_array()) return ids;
  // Non-string and blank entries are skipped, and the order of the remaining entries is kept.
  for (const Json& item : *it)
    if (item.is_string() && !text::is_blank(item.get_ref<const std::string&>())) ids.push_back(item.get<std::string>());
  return ids;
}

// Reads the version files, the state file and the fingerprint on every call, so changes on disk
// appear in the next request.
Json LocalUpdateService::client_context() const {
  const VersionInfo version = read_version_info(settings_->project_root);
  const ReleaseManifest manifest = read_release_manifest(settings_->project_root);
  Json context = Json::object();
  context["product"] = "Tavirel";
  context["current_version"] = version.version;
  context["channel"] = version.channel;
  context["package_mode"] = manifest.package_mode.value_or("unknown");
  context["platform"] = host_system_name();
  context["arch"] = normalize_arch(host_machine_type());
  context["machine_id"] = machine_id_from_fingerprint(fingerprint_());
  context["installed_package_ids"] = installed_package_ids();
  context["repair_mode"] = false;
  context["client_time"] = DateTime::now_utc().to_iso();
  return context;
}

Json LocalUpdateService::check() const {
  Json context = client_context();
  // With no servers configured, the check answers locally and reports the current version as the
  // latest.
  if (update_server_urls_.empty()) {
    Json answer = Json::object();
    answer["update_available"] = false;
    answer["current_version"] = context["current_version"];
    answer["latest_version"] = context["current_version"];
    answer["channel"] = context["channel"];
    answer["message"] = "当前已是最新版本。";
    return answer;
  }
  return request_update_server(context, UPDATE_CHECK_PATH, false);
}

Json LocalUpdateService::report_event(const Json& event) const {
  Json payload = client_context();
  // Event fields replace context fields of the same name.
  for (auto it = event.begin(); it != event.end(); ++it) payload[it.key()] = it.value();
  // The report's time is always the client's own.
  payload["client_time"] = DateTime::now_utc().to_iso();
  // Unlike check, a report with no servers configured returns ok false instead of a local answer.
  if (update_server_urls_.empty()) return Json{{"ok", false}, {"message", "更新服务器未配置。"}};
  return request_update_server(payload, UPDATE_EVENTS_PATH, true);
}

// Reuses one request and changes only its URL for each server. Delivery errors, reply errors and
// non-2xx statuses move on to the next server. A 2xx body that is not UTF-8 throws at once, and
// one that is not a JSON object marks the answer invalid and moves on. If no server answers, an
// invalid answer takes priority over unreachability; otherwise fallback_ok returns ok false
// instead of throwing.
Json LocalUpdateService::request_update_server(const Json& payload, std::string_view path, bool fallback_ok) const {
  HttpRequest request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = dump_classic(payload);
  request.connect_timeout = std::chrono::seconds(15);
  request.read_timeout = std::chrono::seconds(15);
  // A redirect is a failed server: nothing follows it elsewhere.
  request.follow_redirects = false;
  request.max_body_bytes = MAX_UPDATE_ANSWER_BYTES;
  bool invalid_response = false;
  for (const std::string& base : update_server_urls_) {
    request.url = without_trailing_slashes(base) + std::string(path);
    // The HTTP client refuses such a URL before sending: a configuration error, not a failed server.
    if (!has_http_scheme(request.url)) throw std::runtime_error("update server URL without an http(s) scheme: " + base);
    HttpResponse response;
    try {
      response = transport_(request);
    } catch (const HttpDeliveryError&) {
      continue;
    } catch (const HttpReplyError& e) {
      if (is_answer_too_large(e)) invalid_response = true;
      continue;
    }
    if (response.status < 200 || response.status > 299) continue;
    if (!text::is_valid_utf8(response.body)) throw std::runtime_error("the update server answered with text that is not UTF-8");
    std::optional<Json> answer;
    // A body that starts with a byte-order mark leaves answer empty, so it counts as invalid.
    if (!response.body.starts_with("\xEF\xBB\xBF")) answer = try_parse_json(response.body);
    if (answer && answer->is_object()) return *answer;
    invalid_response = true;
  }
  if (invalid_response) throw UpdateCheckError(std::string(UPDATE_INVALID_RESPONSE_MESSAGE));
  if (fallback_ok) return Json{{"ok", false}, {"message", std::string(UPDATE_UNREACHABLE_MESSAGE)}};
  throw UpdateCheckError(std::string(UPDATE_UNREACHABLE_MESSAGE));
}

}  // namespace tavirel_api

// The provisioning state file status.json, the runtime fingerprint, the runtime log and the
// resource policy and snapshot.
#include "tavirel_api/avatar_runtime/provision_state.hpp"

#include "tavirel_api/avatar_runtime/command_text.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

// A missing, zero or negative memory size counts as low. Otherwise a size up to
// LOW_RESOURCE_MEMORY_MB is low, up to MEDIUM_RESOURCE_MEMORY_MB is medium, and anything above is
// high; both bounds are inclusive.
std::string resource_policy(std::optional<std::int64_t> memory_total_mb) {
  if (!memory_total_mb || *memory_total_mb <= 0 || *memory_total_mb <= LOW_RESOURCE_MEMORY_MB) return "low";
  if (*memory_total_mb <= MEDIUM_RESOURCE_MEMORY_MB) return "medium";
  return "high";
}

// Gives the same text for manifests that differ only in key order or spacing, so the fingerprint's
// hash does not change with them. Invalid UTF-8 in strings is replaced on dump instead of
// throwing.
std::string canonical_manifest_text(const Json& manifest) {
  // The standard JSON type keeps object keys sorted (by UTF-8 bytes, which is code-point order).
  const nlohmann::json sorted = nlohmann::json::parse(dump_compact(manifest));
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Returns none when status.json is not a regular file or its top level is not an object. It throws
// on invalid UTF-8 or a byte-order mark, and parsing is bounded by MAX_STORED_JSON_DEPTH.
std::optional<DuixRuntimeProvisionState> DuixRuntimeProvisioner::state() const {
  const fs::path path = state_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const std::string bytes = read_file(path);
  if (!text::is_valid_utf8(bytes)) throw std::runtime_error("Provisioning state is not valid UTF-8: " + path.string());
  // Read strictly: a byte-order mark is not part of JSON.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    throw std::runtime_error("Provisioning state starts with a byte-order mark: " + path.string());
  const Json payload = parse_json(bytes, MAX_STORED_JSON_DEPTH);
  if (!payload.is_object()) return std::nullopt;
  return provision_state_from_dict(payload);
}

void DuixRuntimeProvisioner::ensure_state_dirs() const {
  fs::create_directories(state_dir());
  fs::create_directories(cache_dir());
  fs::create_directories(cache_dir() / "wsl");
  fs::create_directories(cache_dir() / "images");
}

// Takes state_mutex_; code that already holds the lock calls write_state_locked directly.
void DuixRuntimeProvisioner::write_state(const DuixRuntimeProvisionState& state) {
  std::lock_guard lock(state_mutex_);
  write_state_locked(state);
}

// Replaced through a temporary file, so a reader or a crash never meets half a state.
void DuixRuntimeProvisioner::write_state_locked(const DuixRuntimeProvisionState& state) {
  ensure_state_dirs();
  replace_file(state_path(), dump_indented(provision_state_to_dict(state)));
}

// Only the identity fields, last action and timestamp are filled; flags, progress and details keep
// the defaults of DuixRuntimeProvisionState.
DuixRuntimeProvisionState DuixRuntimeProvisioner::new_state(const DuixRuntimeProvisionPlan& plan,
                                                            const std::string& last_action) const {
  DuixRuntimeProvisionState state;
  state.runtime_version = plan.runtime_version;
  state.distro_name = plan.distro_name;
  state.container_name = plan.container_name;
  state.last_action = last_action;
  state.updated_at = utc_now_iso();
  return state;
}

// Merges one progress step into the stored state under the lock. Details are kept and updated,
// ready is always cleared, and the stage, percent and message come from the update.
void DuixRuntimeProvisioner::write_progress_state(const DuixRuntimeProvisionPlan& plan, const ProgressUpdate& update) {
  std::lock_guard lock(state_mutex_);
  const auto current = state();
  Json details = current ? current->details : Json::object();
  const int percent = clamp_progress_percent(update.percent);
  details["runtime_fingerprint"] = runtime_fingerprint(plan);
  details["progress"] = Json{{"stage", update.stage}, {"percent", percent}, {"message", update.message}};
  // Keys of update.details are copied last, so they may override the fingerprint and progress
  // entries set above.
  for (const auto& [key, value] : update.details.items()) details[key] = value;

  DuixRuntimeProvisionState next = new_state(plan, update.last_action);
  // Picks the update's value when given, else the stored flag, else false. For example,
  // image_loaded left unset with a stored true stays true.
  const auto flag = [&](const std::optional<bool>& given, bool DuixRuntimeProvisionState::*field) {
    return given ? *given : (current ? (*current).*field : false);
  };
  next.ready = false;
  next.installed = flag(update.installed, &DuixRuntimeProvisionState::installed);
  next.distro_installed = flag(update.distro_installed, &DuixRuntimeProvisionState::distro_installed);
  next.image_loaded = flag(update.image_loaded, &DuixRuntimeProvisionState::image_loaded);
  next.container_running = flag(update.container_running, &DuixRuntimeProvisionState::container_running);
  next.progress_stage = update.stage;
  next.progress_percent = percent;
  next.progress_message = update.message;
  next.details = std::move(details);
  write_state_locked(next);
}

// Only the archive file names enter the fingerprint, not their folders, so moving the runtime
// package leaves it unchanged. The manifest is loaded again to compute its hash.
Json DuixRuntimeProvisioner::runtime_fingerprint(const DuixRuntimeProvisionPlan& plan) const {
  return Json{
      {"schema_version", "1"},
      {"runtime_version", plan.runtime_version},
      {"image_reference", plan.image_reference},
      {"distro_name", plan.distro_name},
      {"container_name", plan.container_name},
      {"service_url", plan.service_url},
      {"manifest_sha256", sha256_hex(canonical_manifest_text(load_manifest()))},
      {"distro_archive", fs::path(plan.distro_archive).filename().string()},
      {"image_archive", fs::path(plan.image_archive).filename().string()},
  };
}

bool DuixRuntimeProvisioner::runtime_fingerprint_matches(const DuixRuntimeProvisionPlan& plan) const {
  return runtime_fingerprint_matches(plan, state());
}

bool DuixRuntimeProvisioner::runtime_fingerprint_matches(const DuixRuntimeProvisionPlan& plan,
                                                         const StoredProvisionState& stored) const {
  // A fingerprint counts only for a state that records both the runtime and the distribution as
  // installed.
  if (!stored || !stored->installed || !stored->distro_installed) return false;
  auto found = stored->details.find("runtime_fingerprint");
  if (found == stored->details.end() || !found->is_object()) return false;
  const Json fingerprint = runtime_fingerprint(plan);
  // Every current key must match the stored value as text, with a missing stored key reading as
  // empty; extra stored keys are ignored.
  for (const auto& [key, expected] : fingerprint.items()) {
    auto value = found->find(key);
    const std::string stored_text = value == found->end() ? std::string() : json_text(*value);
    if (stored_text != expected.get_ref<const std::string&>()) return false;
  }
  return true;
}

void DuixRuntimeProvisioner::append_runtime_log(const std::string& message) const {
  const std::string stamp = utc_now_iso();
  append_line(runtime_log_path(), "[" + stamp + "] " + message);
}

Json DuixRuntimeProvisioner::resource_snapshot(std::optional<std::int64_t> memory_total_mb) const {
  // A memory size of zero or none falls back to the probe; any other given value, negative ones
  // included, is used as is.
  const MemoryMb memory = memory_total_mb && *memory_total_mb != 0 ? memory_total_mb : memory_probe_();
  return Json{{"system_memory_total_mb", memory ? Json(*memory) : Json(nullptr)},
              {"resource_policy", resource_policy(memory)},
              {"active_uses", active_uses_.load()}};
}

}  // namespace tavirel_api

// Why a runtime that should be ready is not: its failed checks, a one-line summary, the log
// files and the tails of the engine container's logs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavirel_api/avatar_runtime/diagnostics.hpp"
#include "tavirel_api/avatar_runtime/provisioner.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

// Any status other than ok counts as failed. The pointers refer into `status.checks` and are valid
// only while `status` lives.
std::vector<const DuixRuntimeCheck*> failed_checks(const DuixRuntimeStatusResponse& status) {
  std::vector<const DuixRuntimeCheck*> failed;
  for (const auto& check : status.checks)
    if (check.status != RuntimeCheckStatus::ok) failed.push_back(&check);
  return failed;
}

}  // namespace

// Gives "" for a missing, non-regular or unreadable file. Otherwise it returns the last
// `max_chars` of the file as text.
std::string read_log_tail(const std::filesystem::path& path, std::size_t max_chars) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return "";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string bytes;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    // The logs only grow; their end is all a tail needs.
    const off_t size = st.st_size;
    // A file N bytes longer than LOG_TAIL_READ_BYTES is read from byte N. A smaller file is read
    // whole.
    const off_t start = size > static_cast<off_t>(LOG_TAIL_READ_BYTES) ? size - static_cast<off_t>(LOG_TAIL_READ_BYTES) : 0;
    bytes.resize(static_cast<std::size_t>(size - start));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      // A file that shrank since fstat ends the read early, and the buffer is cut to what arrived.
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // A read that begins inside a character skips the rest of it.
    if (start > 0) {
      std::size_t skip = 0;
      while (skip < 3 && skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
      bytes.erase(0, skip);
    }
  }
  ::close(fd);
  // Any read error discards even the bytes already read.
  if (!ok) return "";
  // Invalid bytes are cleaned and line ends normalised before the final cut to `max_chars`.
  return tail(text::normalize_line_ends(text::sanitize_utf8(bytes)), max_chars);
}

Json DuixRuntimeProvisioner::runtime_diagnostic(const DuixRuntimeStatusResponse& status,
                                                const std::string& repair_strategy) const {
  Json failed = Json::array();
  for (const DuixRuntimeCheck* check : failed_checks(status))
    failed.push_back(Json{{"key", check->key},
                          {"label", check->label},
                          {"status", rec::to_text(check->status)},
                          {"message", check->message},
                          {"details", check->details}});
  // The runtime log's path is listed, but only the two container logs are tailed. Each call reads
  // those files from disk anew.
  return Json{
      {"repair_strategy", repair_strategy},
      {"summary", diagnostic_summary(status)},
      {"failed_checks", std::move(failed)},
      {"logs",
       {{"runtime_log", runtime_log_path().string()},
        {"avatar_stdout", avatar_stdout_log_path().string()},
        {"avatar_stderr", avatar_stderr_log_path().string()}}},
      {"log_tails",
       {{"avatar_stdout", read_log_tail(avatar_stdout_log_path())},
        {"avatar_stderr", read_log_tail(avatar_stderr_log_path())}}},
  };
}

std::string DuixRuntimeProvisioner::diagnostic_summary(const DuixRuntimeStatusResponse& status) const {
  const auto failed = failed_checks(status);
  // No check failed, yet the service is not ready. A fixed message says so.
  if (failed.empty()) return "所有检测项都显示正常，但服务仍未进入 ready 状态。";
  // The duix_api check wins if it failed; otherwise the last failed check in list order is shown.
  const DuixRuntimeCheck* primary = failed.back();
  for (const DuixRuntimeCheck* check : failed)
    if (check->key == "duix_api") {
      primary = check;
      break;
    }
  // Example: a failed check labelled "Duix API" with message "timeout" gives "Duix API
  // 未就绪：timeout".
  return primary->label + " 未就绪：" + primary->message;
}

std::string DuixRuntimeProvisioner::format_runtime_not_ready_error(const std::string& prefix,
                                                                   const DuixRuntimeStatusResponse& status,
                                                                   const std::string& repair_strategy) const {
  const Json diagnostic = runtime_diagnostic(status, repair_strategy);
  const Json& logs = diagnostic["logs"];
  // Prefix, summary and the three log paths, joined with Chinese punctuation.
  std::string message = prefix + "。" + diagnostic["summary"].get<std::string>() +
                        "。Tavirel 已记录诊断信息，请查看日志：" + logs["runtime_log"].get<std::string>() + "；" +
                        logs["avatar_stderr"].get<std::string>() + "；" + logs["avatar_stdout"].get<std::string>();
  const std::string& err_tail = diagnostic["log_tails"]["avatar_stderr"].get_ref<const std::string&>();
  // The stderr tail is appended, cut to its last 500 characters, only when the file yields text.
  if (!err_tail.empty()) message += "。容器错误日志：" + tail(err_tail, 500);
  return message;
}

void DuixRuntimeProvisioner::annotate_failed_state_with_diagnostic(const DuixRuntimeStatusResponse& status,
                                                                   const std::string& repair_strategy) {
  std::lock_guard lock(state_mutex_);
  const auto current = state();
  // Without a recorded state there is nothing to annotate, and nothing is written.
  if (!current) return;
  DuixRuntimeProvisionState next = *current;
  next.details["status"] = rec::to_json(status);
  // The diagnostic reads the log files while state_mutex_ is held.
  next.details["diagnostic"] = runtime_diagnostic(status, repair_strategy);
  next.updated_at = utc_now_iso();
  // Progress is marked failed whatever stage the state was in. Other fields are kept from the
  // current state.
  next.progress_stage = "failed";
  next.progress_message = "数字人引擎修复失败";
  write_state_locked(next);
}

}  // namespace tavirel_api

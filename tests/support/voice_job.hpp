/*
 * Holds one voice job's id, folders and JSON payload over a RuntimeLayout, and hands out
 * RunnerContext values. Each context's progress callback appends to one shared list that the test
 * reads through progress(). A context holds a copy of the payload as it was when context() was
 * called, so edits made afterwards through payload() or the setters reach only later contexts. The
 * job folder lies under data/jobs in the layout's root, and its artifacts folder is created in the
 * constructor.
 */
#pragma once
// A voice job's context over a temporary runtime layout, with its progress recorded, for the
// voice adapter tests and benchmarks.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/runtime_layout.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"

namespace tavirel_test {

struct ProgressEntry {
  int progress;
  std::string message;
  std::optional<std::string> log_message;
  bool operator==(const ProgressEntry&) const = default;
};

class VoiceJob {
 public:
  // Each job gets its own folder: "job-1", "job-2", ...
  explicit VoiceJob(const RuntimeLayout& layout, std::string job_id = {})
      : job_id_(job_id.empty() ? next_id() : std::move(job_id)),
        job_dir_(layout.root() / "data" / "jobs" / job_id_),
        artifact_dir_(job_dir_ / "artifacts") {
    std::filesystem::create_directories(artifact_dir_);
    // The default payload has a null reference_audio and an empty voice params object.
    payload_ = tavirel_api::Json{{"job_id", job_id_}, {"inputs", {{"reference_audio", nullptr}}},
                                 {"voice", {{"params", tavirel_api::Json::object()}}}};
  }

  tavirel_api::Json& payload() { return payload_; }
  const std::filesystem::path& artifact_dir() const { return artifact_dir_; }
  std::vector<ProgressEntry>& progress() { return *progress_; }
  void set_voice_params(tavirel_api::Json params) { payload_["voice"]["params"] = std::move(params); }
  void set_reference(tavirel_api::Json value) { payload_["inputs"]["reference_audio"] = std::move(value); }

  // A context over the payload as it is now.
  tavirel_api::RunnerContext context() const {
    // The lambda captures the shared_ptr rather than this. The list then outlives the VoiceJob,
    // and every context from this job appends to the same vector.
    auto progress = progress_;
    return tavirel_api::RunnerContext{job_id_, job_dir_, artifact_dir_, std::make_shared<const tavirel_api::Json>(payload_),
                                      [progress](int p, const std::string& m, const std::optional<std::string>& l) {
                                        progress->push_back({p, m, l});
                                      }};
  }

 private:
  static std::string next_id() {
    // The counter is shared by all VoiceJob objects in the process and never resets. Ids keep
    // rising across tests: the first unnamed job is job-1, the next job-2.
    static int count = 0;
    return "job-" + std::to_string(++count);
  }
  std::string job_id_;
  std::filesystem::path job_dir_, artifact_dir_;
  tavirel_api::Json payload_;
  std::shared_ptr<std::vector<ProgressEntry>> progress_ = std::make_shared<std::vector<ProgressEntry>>();
};

}  // namespace tavirel_test

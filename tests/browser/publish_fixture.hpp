/*
 * Builds a fixture where every service shares one temporary root and one database. The members are
 * created in declaration order from settings made in that root. The constructor body then
 * initialises the store schema and wires the job and publish services on top of it. Helpers add
 * stored jobs, projects and platform accounts, and build a default plan request whose copy the
 * tests compare against. One sample video is produced on first use and copied into each job's
 * artifact folder that asks for it.
 */
#pragma once
// A publish service over a temporary root: a real store, project service, job service (with
// stand-in collaborators) and browser task service. Jobs are stored rows whose artifact folder
// gets a real FFmpeg-made final video and its manifest.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/jobs_fakes.hpp"
#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/browser/publish.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/jobs/job_service.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"

namespace tavirel_test {

// One short video made once per test program, copied wherever a final video is needed.
inline const std::filesystem::path& sample_final_video() {
  // Function-local statics are initialised once and thread-safely; the folder is declared first so
  // it exists before the lambda writes into it, and it lasts until the program exits.
  static TempDir dir;
  static const std::filesystem::path path = [] {
    const auto p = dir / "final.mp4";
    make_video(p, 1.0);
    return p;
  }();
  return path;
}

class PublishFixture : public ::testing::Test, protected FakeCollaborators {
 protected:
  // init() runs before any service is built on the database; the settings, store, projects and
  // tasks members are already set here because default member initialisers run before the
  // constructor body.
  PublishFixture() {
    store->init();
    jobs = std::make_shared<tavirel_api::JobService>(settings, store, service_parts(projects));
    publish = std::make_shared<tavirel_api::PublishService>(store, jobs, tasks);
  }

  // A stored job `seconds` after a fixed instant; `video` gives it the final video and manifest.
  tavirel_api::JobRecord add_job(const std::string& job_id, tavirel_api::JobStatus status, bool video = true,
                                 std::optional<std::string> project_id = std::nullopt,
                                 tavirel_api::Json request = tavirel_api::Json{{"script_text", "一段测试脚本"}},
                                 int seconds = 0) {
    tavirel_api::JobRecord job;
    job.job_id = job_id;
    job.project_id = std::move(project_id);
    job.status = status;
    job.request = std::move(request);
    // Both folders are keyed by the job id under the settings' jobs and outputs roots, so two jobs
    // given the same id share folders.
    job.job_dir = (settings->jobs_dir / job_id).string();
    job.artifact_dir = (settings->outputs_dir / job_id).string();
    // The fixed base instant plus `seconds` gives tests a deterministic order between jobs;
    // parse's result is dereferenced without a check.
    job.created_at = job.updated_at = tavirel_api::DateTime::parse("2026-01-02T03:04:05Z")->plus_seconds(seconds);
    // The artifact folder is created even when `video` is false, so such a job has the folder but
    // no final video in it.
    std::filesystem::create_directories(job.artifact_dir);
    if (video) {
      // With default options copy_file throws if the target exists, so adding a job id twice with
      // a video fails here.
      std::filesystem::copy_file(sample_final_video(), std::filesystem::path(job.artifact_dir) /
                                                           tavirel_api::FINAL_VIDEO_ARTIFACT_NAME);
      write_text(std::filesystem::path(job.artifact_dir) / "final_manifest.json",
                 R"({"media": {"duration_seconds": 1.0}})");
    }
    // The row is written only after the artifact files are in place.
    store->upsert_job(job);
    return job;
  }

  // A project whose workspace holds `script` as its script section (none: no workspace file).
  std::string add_project(const std::optional<tavirel_api::Json>& script) {
    const auto project = projects->create_project("发布测试");
    // With no script the workspace file is left absent; otherwise it holds only a "script"
    // section.
    if (script) write_text(std::filesystem::path(project.project_dir) / "workspace.json",
                           tavirel_api::dump_indented(tavirel_api::Json{{"script", *script}}));
    return project.project_id;
  }

  tavirel_api::PlatformAccountRecord add_account(const std::string& account_id, tavirel_api::Platform platform,
                                                 const std::string& name = "账号") {
    tavirel_api::PlatformAccountRecord account;
    account.account_id = account_id;
    account.platform = platform;
    account.display_name = name;
    // Tests compare these derived values: "uid-" plus the id, and a profile folder under the temp
    // root that is never created.
    account.platform_user_id = "uid-" + account_id;
    account.profile_dir = (tmp.path() / "profiles" / account_id).string();
    account.creator_url = "https://creator.example/" + account_id;
    account.created_at = account.updated_at = tavirel_api::DateTime::now_utc();
    store->upsert_platform_account(account);
    return account;
  }

  tavirel_api::CreatePublishPlanRequest plan_request(const std::string& source_video_id,
                                                     std::vector<std::string> account_ids) {
    tavirel_api::CreatePublishPlanRequest request;
    request.source_video_id = source_video_id;
    // Fixed copy that the tests look for in the plan JSON and in publish task metadata.
    request.title = "标题";
    request.description = "描述";
    request.hashtags = {"#一", "#二"};
    request.account_ids = std::move(account_ids);
    return request;
  }

  // Declared first so every later member can use its path, and destroyed last.
  TempDir tmp;
  std::shared_ptr<const tavirel_api::Settings> settings = settings_in(tmp.path());
  std::shared_ptr<tavirel_api::Store> store = std::make_shared<tavirel_api::Store>(settings->database_path);
  std::shared_ptr<tavirel_api::ProjectService> projects = std::make_shared<tavirel_api::ProjectService>(settings);
  // Left null until the constructor body, which needs store->init() to have run first.
  std::shared_ptr<tavirel_api::JobService> jobs;
  std::shared_ptr<tavirel_api::BrowserTaskService> tasks = std::make_shared<tavirel_api::BrowserTaskService>(store);
  // Built in the constructor from store, jobs and tasks, so it shares their state with the tests.
  std::shared_ptr<tavirel_api::PublishService> publish;
};

}  // namespace tavirel_test

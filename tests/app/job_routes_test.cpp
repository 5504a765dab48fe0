// The job routes through the application's route table over a temporary data folder, with
// stand-in collaborators in the job service; one test goes through a running server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/jobs_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/app/job_routes.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/http/message.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/jobs/errors.hpp"
#include "tavirel_api/jobs/job_service.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"
#include "tavirel_api/projects/project_service.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// Holds one response. body is the parsed JSON, or null when the text does not parse. raw keeps the
// exact text, so non-JSON content such as subtitles or frames can still be compared.
struct Answer {
  int status;
  Json body;
  std::string raw;
  // Returns the first header whose name matches exactly, with case counting, or an empty string
  // when none matches.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
  // Holds the response's own headers, followed by a Content-Type pair that call appends last.
  // Because header() stops at the first match, order matters here.
  std::vector<std::pair<std::string, std::string>> headers;
};

class JobRoutesTest : public ::testing::Test, protected FakeCollaborators {
 protected:
  // The body runs after every member is default-constructed, so the temporary folder already
  // exists when the app is built over it. The settings and store pointers are taken from the app
  // before install_service, because the replacement job service is built from them.
  JobRoutesTest() {
    app = create_app(*settings_in(tmp.path()));
    settings = app->state.settings.get();
    store = app->state.store.get();
    install_service();
  }

  // Replaces the app's job service with one assembled by service_parts from the FakeCollaborators
  // hooks. The app's own project service is passed in, so project lookups such as "Project not
  // found" still go through it.
  void install_service() {
    app->state.jobs.set(std::make_shared<JobService>(settings, store, service_parts(app->state.projects.get())));
  }

  // Dispatches one request through the route table without opening a socket. The target is split
  // at the first '?', and httplib's query parser decodes the rest:
  // "?count=2&refresh_nonce=a+b%26c" yields count "2" and refresh_nonce "a b&c". A Content-Type
  // header is added only together with a body, so a call without one sends neither, as the 422
  // no-body start expects.
  Answer call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt) {
    std::string path = target;
    std::multimap<std::string, std::string> query;
    if (const auto q = target.find('?'); q != std::string::npos) {
      path = target.substr(0, q);
      httplib::detail::parse_query_text(target.substr(q + 1), query);
    }
    http::Request rq(method, path);
    std::multimap<std::string, std::string> headers{{"Host", "127.0.0.1:8001"}};
    if (body) {
      headers.emplace("Content-Type", "application/json");
      rq.set_body(*body);
    }
    rq.set_headers(std::move(headers));
    rq.set_query(std::move(query));
    http::Server server(app->router, app->cors, {"127.0.0.1", 0, 1});
    const http::Response r = tavirel_test::handle_request(server, rq);
    // body starts as null and stays null when parsing fails. The empty catch below is what lets
    // non-JSON responses through without aborting the test.
    Answer a{r.status, nullptr, r.body, r.headers};
    a.headers.emplace_back("Content-Type", r.content_type);
    try {
      a.body = Json::parse(r.body);
    } catch (const std::exception&) {
    }
    return a;
  }

  // Uses EXPECT rather than ASSERT, so a wrong status is reported with the raw text while the test
  // keeps running.
  Json created(const std::string& path, const Json& body) {
    const auto a = call("POST", path, body.dump());
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.body;
  }
  // The default body turns rewriting off. The job_id field of the 201 response is returned as a
  // string.
  std::string new_job(const Json& body = Json{{"script_text", "脚本"}, {"rewrite_enabled", false}}) {
    return created("/api/jobs", body)["job_id"];
  }
  // Yields null for any body that is not a JSON object, so tests can ask for the detail of any
  // response.
  Json detail(const Answer& a) { return a.body.is_object() ? a.body["detail"] : Json(nullptr); }

  // Declared before app, so the folder is created first and destroyed last, after the app that
  // writes into it.
  TempDir tmp;
  std::unique_ptr<App> app;
  // Shared with the job service. Tests use its jobs_dir and outputs_dir to reach a job's files
  // directly.
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Store> store;
};

}  // namespace

TEST_F(JobRoutesTest, CreateListReadAndDryRun) {
  // Compares the raw text, so an empty list must serialize exactly as "[]", not merely parse as
  // empty.
  EXPECT_EQ(call("GET", "/api/jobs").raw, "[]");
  const Json first = created("/api/jobs", Json{{"script_text", "only a script"}});
  EXPECT_EQ(first["status"], "queued");
  EXPECT_EQ(first["progress"], 0);
  for (const char* null_field : {"project_id", "status_message", "error", "started_at", "finished_at"})
    EXPECT_TRUE(first[null_field].is_null()) << null_field;
  // A job that has just been created carries identical creation and update times.
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  // A request with no project_id is echoed without that key, rather than with a null.
  EXPECT_FALSE(first["request"].contains("project_id"));
  EXPECT_EQ(first["request"]["voice_speed"], 1.0);
  const std::string second = new_job();
  const Json list = call("GET", "/api/jobs").body;
  ASSERT_EQ(list.size(), 2u);
  // The listing is ordered newest first: the second job created appears at index 0.
  EXPECT_EQ(list[0]["job_id"], second);

  // A script made only of whitespace is rejected as a validation error, not stored.
  EXPECT_EQ(call("POST", "/api/jobs", R"({"script_text":"   "})").status, 422);
  const auto bad_audio = call("POST", "/api/jobs", R"({"script_text":"x","reference_audio_path":"/dev/stdin"})");
  EXPECT_EQ(bad_audio.status, 422);
  // The error detail is an array of entries, each with a loc path and a type. Here the location is
  // body.reference_audio_path.
  EXPECT_EQ(detail(bad_audio)[0]["loc"], Json::array({"body", "reference_audio_path"}));
  EXPECT_EQ(detail(bad_audio)[0]["type"], "value_error");
  const auto missing_project = call("POST", "/api/jobs", R"({"script_text":"x","project_id":"p-none"})");
  // An unknown project passes validation but fails the lookup, so it gets 404 rather than 422.
  EXPECT_EQ(missing_project.status, 404);
  EXPECT_EQ(detail(missing_project), "Project not found");
  // Each sub-route has its own not-found message. The artifacts and start routes reuse "Job not
  // found".
  EXPECT_EQ(detail(call("GET", "/api/jobs/nope")), "Job not found");
  EXPECT_EQ(detail(call("GET", "/api/jobs/nope/status")), "Job status not found");
  EXPECT_EQ(detail(call("GET", "/api/jobs/nope/logs")), "Job log not found");
  EXPECT_EQ(detail(call("GET", "/api/jobs/nope/artifacts")), "Job not found");
  EXPECT_EQ(detail(call("POST", "/api/jobs/nope/start", "{}")), "Job not found");

  const std::string id = first["job_id"];
  // A start with no body at all is a 422. The next line shows that the rejected start left the job
  // queued.
  const auto no_body = call("POST", "/api/jobs/" + id + "/start");
  EXPECT_EQ(no_body.status, 422);
  EXPECT_EQ(call("GET", "/api/jobs/" + id).body["status"], "queued");
  // An empty object takes the dry-run path, which finishes within the request with progress 100.
  const auto dry = call("POST", "/api/jobs/" + id + "/start", "{}");
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(dry.body["status"], "succeeded");
  EXPECT_EQ(dry.body["progress"], 100);
  // Timestamps are written in UTC with a trailing Z.
  EXPECT_TRUE(dry.body["updated_at"].get<std::string>().ends_with("Z"));
  const Json row = call("GET", "/api/jobs/" + id).body;
  EXPECT_EQ(row["status"], "succeeded");
  EXPECT_TRUE(row["started_at"].is_string() && row["finished_at"].is_string());
  EXPECT_EQ(call("GET", "/api/jobs/" + id + "/status").body["message"], "Dry-run completed");
  const std::string log = call("GET", "/api/jobs/" + id + "/logs").body["log"];
  // Only the end of the log is checked. Each line carries a prefix before its message and ends
  // with a newline.
  EXPECT_TRUE(log.ends_with(" Dry-run artifact written\n"));

  // The status route reads status.json under jobs_dir/<id>. Once the file is removed, the route
  // answers not found even though the job row remains.
  fs::remove(settings->jobs_dir / id / "status.json");
  EXPECT_EQ(detail(call("GET", "/api/jobs/" + id + "/status")), "Job status not found");
}

TEST_F(JobRoutesTest, ScriptToPreviewArtifactsAndTheirContent) {
  const std::string id = new_job();
  // A start with dry_run false drives the whole pipeline through the collaborator hooks and
  // reports "Pipeline completed".
  const auto started = call("POST", "/api/jobs/" + id + "/start", R"({"dry_run": false})");
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(started.body["message"], "Pipeline completed");
  std::vector<std::string> listed;
  for (const auto& a : call("GET", "/api/jobs/" + id + "/artifacts").body) listed.push_back(a["name"]);
  // The listing holds exactly these two names, in this order. Yet the content route below also
  // serves subtitle files that are not listed.
  EXPECT_EQ(listed, (std::vector<std::string>{"generated_voice.wav", "preview.mp4"}));

  const auto srt = call("GET", "/api/jobs/" + id + "/artifacts/subtitle.srt/content");
  EXPECT_EQ(srt.status, 200);
  // Content is served as a download named after the artifact.
  EXPECT_EQ(srt.header("Content-Disposition"), "attachment; filename=\"subtitle.srt\"");
  const auto ass = call("GET", "/api/jobs/" + id + "/artifacts/subtitle.ass/content");
  EXPECT_EQ(ass.header("Content-Type"), "text/plain; charset=utf-8");

  // Adds a symlink that points outside the job's outputs folder, and a plain directory, to probe
  // name resolution.
  const fs::path artifacts = settings->outputs_dir / id;
  write_text(tmp / "secret.txt", "s");
  fs::create_symlink(tmp / "secret.txt", artifacts / "link.txt");
  fs::create_directories(artifacts / "folder");
  // The artifact name "..", like the link, gets "Artifact not found". The directory passes that
  // check but is refused as not being a file.
  EXPECT_EQ(detail(call("GET", "/api/jobs/" + id + "/artifacts/../content")), "Artifact not found");
  EXPECT_EQ(detail(call("GET", "/api/jobs/" + id + "/artifacts/link.txt/content")), "Artifact not found");
  EXPECT_EQ(detail(call("GET", "/api/jobs/" + id + "/artifacts/folder/content")), "Artifact file not found");
  // The job is looked up before the artifact name, so an unknown job reports the job.
  EXPECT_EQ(detail(call("GET", "/api/jobs/nope/artifacts/x/content")), "Job not found");
}

// Each case makes one collaborator throw during a full start. The test then checks the HTTP status
// mapped from that error, and that the job row ends failed.
TEST_F(JobRoutesTest, StartErrorsMapToTheirStatusesAndFailTheJob) {
  struct Case {
    // Points at the hook member itself, so the loop can assign the failure through it.
    std::function<void()>* stage;  // the collaborator that fails
    std::function<void()> fail;
    int status;
  };
  const Case cases[] = {
      {&rewriter->fail, [] { throw ProviderConfigurationError("provider not configured"); }, 503},
      {&rewriter->fail, [] { throw ProviderRequestError("Bailian request failed: x"); }, 502},
      {&voice->fail, [] { throw VoiceEngineUnavailableError("IndexTTS1 model is not installed"); }, 424},
      {&voice->fail, [] { throw VoiceEngineExecutionError("IndexTTS1 runner failed: x"); }, 502},
      {&preview->fail, [] { throw PreviewConfigurationError("FFmpeg executable is not configured"); }, 424},
      {&preview->fail, [] { throw PreviewGenerationError("preview failed"); }, 502},
      {&voice->fail, [] { throw RunnerUnavailableError("input missing"); }, 400},
      {&voice->fail, [] { throw std::runtime_error("surprise"); }, 500},
  };
  for (const auto& c : cases) {
    // Clears all three hooks first, so an earlier case's failure cannot fire in a different stage
    // of this job.
    rewriter->fail = voice->fail = preview->fail = nullptr;
    *c.stage = c.fail;
    // Each case uses a fresh job, so the rows of different cases never mix.
    const std::string id = new_job({{"script_text", "s"}});
    const auto a = call("POST", "/api/jobs/" + id + "/start", R"({"dry_run": false})");
    // Configuration errors map to 503 or 424, request and execution errors to 502, a missing
    // runner input to 400 and any other exception to 500.
    EXPECT_EQ(a.status, c.status) << a.raw;
    const Json row = call("GET", "/api/jobs/" + id).body;
    EXPECT_EQ(row["status"], "failed") << c.status;
    // For the 500 case the response detail is not compared with the stored error.
    if (c.status != 500) {
      EXPECT_EQ(detail(a), row["error"]);
    }
    // A stage that reports its engine's error writes "failed" itself; so does the service for
    // an error no stage expects. A missing stage input leaves the last running write.
    if (c.status != 400) {
      EXPECT_EQ(call("GET", "/api/jobs/" + id + "/status").body["status"], "failed") << c.status;
    }
  }
}

TEST_F(JobRoutesTest, CancelAndDelete) {
  const std::string id = new_job();
  // Only a queued job can be cancelled. The response is the updated job, carrying a cancel message
  // in status_message.
  const auto cancelled = call("POST", "/api/jobs/" + id + "/cancel");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body["status_message"], "用户已取消排队任务");
  const auto again = call("POST", "/api/jobs/" + id + "/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(detail(again), "Only queued jobs can be cancelled");
  EXPECT_EQ(detail(call("POST", "/api/jobs/nope/cancel")), "Job not found");

  // Writes the status straight into the store to put the job in the running state without starting
  // a pipeline.
  store->update_job_status(id, JobStatus::running);
  const auto running = call("DELETE", "/api/jobs/" + id);
  EXPECT_EQ(running.status, 409);
  EXPECT_EQ(detail(running), "Running jobs cannot be deleted");
  store->update_job_status(id, JobStatus::failed);
  const auto deleted = call("DELETE", "/api/jobs/" + id);
  // The raw text is compared, so the response must be exactly this one-key object.
  EXPECT_EQ(deleted.raw, "{\"deleted_job\":\"" + id + "\"}");
  EXPECT_EQ(call("DELETE", "/api/jobs/" + id).status, 404);
  // Deleting the job also removes its folder under jobs_dir.
  EXPECT_FALSE(fs::exists(settings->jobs_dir / id));
}

TEST_F(JobRoutesTest, AvatarAndFinalVideoRoutesMapTheirErrors) {
  const std::string voice_job = new_job();
  // Gives the voice job a generated_video.mp4 in its outputs folder. The final-video, cover and
  // frame routes read from that file.
  write_text(settings->outputs_dir / voice_job / "generated_video.mp4", "v");
  AssetRecord video;
  video.asset_id = "video-asset";
  video.asset_type = AssetType::video;
  video.path = (tmp / "avatar.mp4").string();
  video.created_at = DateTime::now_utc();
  // Registers a video-type asset. It backs the avatar item, and below it stands in the audio-only
  // positions to trigger the "must be audio" errors.
  store->insert_asset(video);
  LibraryItemRow item;
  item.item_id = "avatar-item";
  item.library_type = LibraryType::avatar;
  item.asset_id = video.asset_id;
  item.name = "主播";
  item.category = "c";
  item.created_at = item.updated_at = DateTime::now_utc();
  store->insert_library_item(item);

  // Both derived jobs are created queued from the voice job and the avatar item registered above.
  EXPECT_EQ(created("/api/video-jobs", {{"source_job_id", voice_job}, {"avatar_item_id", "avatar-item"}})["status"],
            "queued");
  EXPECT_EQ(created("/api/final-video-jobs", {{"source_video_job_id", voice_job}})["status"], "queued");

  struct Case {
    const char* path;
    Json body;
    int status;
    // A null detail means only the status is checked.
    const char* detail;
  };
  // Covers unknown ids for every source kind, wrong asset types, unknown PiP and music assets, and
  // conflicting or missing sources. Sending both source_job_id and source_audio_asset_id is a 422,
  // and so is a cover with no source.
  const Case cases[] = {
      {"/api/video-jobs", {{"source_job_id", "nope"}, {"avatar_item_id", "avatar-item"}}, 404, "Source job not found"},
      {"/api/video-jobs",
       {{"source_job_id", voice_job}, {"avatar_item_id", "nope"}},
       404,
       "Avatar library item not found"},
      {"/api/video-jobs",
       {{"source_audio_asset_id", "nope"}, {"avatar_item_id", "avatar-item"}},
       404,
       "Source audio asset not found"},
      {"/api/video-jobs",
       {{"source_audio_asset_id", "video-asset"}, {"avatar_item_id", "avatar-item"}},
       400,
       "Video source asset must be audio"},
      {"/api/video-jobs",
       {{"source_job_id", voice_job}, {"project_id", "p-none"}, {"avatar_item_id", "avatar-item"}},
       404,
       "Project not found"},
      {"/api/video-jobs",
       {{"source_job_id", voice_job}, {"source_audio_asset_id", "a"}, {"avatar_item_id", "x"}},
       422,
       nullptr},
      {"/api/final-video-jobs", {{"source_video_job_id", "nope"}}, 404, "Source video job not found"},
      {"/api/final-video-jobs",
       {{"source_video_job_id", voice_job}, {"source_video_artifact_name", "x.mp4"}},
       404,
       "Source video artifact not found"},
      {"/api/final-video-jobs", {{"source_temp_asset_id", "temp-none"}}, 404, "Source temporary video not found"},
      {"/api/final-video-jobs", {{"source_temp_asset_id", "../x"}}, 404, "Source temporary video not found"},
      {"/api/final-video-jobs",
       {{"source_video_job_id", voice_job}, {"background_music_asset_id", "nope"}},
       404,
       "Background music asset not found"},
      {"/api/final-video-jobs",
       {{"source_video_job_id", voice_job}, {"background_music_asset_id", "video-asset"}},
       400,
       "Background music asset must be audio"},
      {"/api/final-video-jobs",
       {{"source_video_job_id", voice_job},
        {"pip", {{"enabled", true}, {"tracks", {{{"id", "t"}, {"name", "t"}, {"source_asset_id", "nope"}}}}}}},
       404,
       "PiP asset not found"},
      {"/api/cover-jobs",
       {{"main_title", "t"}, {"source_temp_asset_id", "temp-none"}},
       404,
       "Source temporary image not found"},
      {"/api/cover-jobs", {{"main_title", "t"}, {"source_video_job_id", "nope"}}, 404, "Source video job not found"},
      {"/api/cover-jobs",
       {{"main_title", "t"}, {"source_video_job_id", voice_job}, {"source_video_artifact_name", "x.mp4"}},
       502,
       nullptr},
      {"/api/cover-jobs", {{"main_title", "t"}}, 422, nullptr},
  };
  // Counts jobs before the failing posts. The check after the loop shows that no rejected request,
  // the 502 cover included, left a job row behind.
  const std::size_t jobs_before = store->list_jobs().size();
  for (const auto& c : cases) {
    const auto a = call("POST", c.path, c.body.dump());
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.dump() << " " << a.raw;
    if (c.detail) {
      EXPECT_EQ(detail(a), c.detail) << c.body.dump();
    }
  }
  EXPECT_EQ(store->list_jobs().size(), jobs_before);

  // A cover from a frame the user picked, and a cover whose composer is missing.
  const Json cover_job = created("/api/cover-jobs", {{"main_title", "标题"}, {"source_video_job_id", voice_job}});
  EXPECT_EQ(cover_job["status"], "succeeded");
  EXPECT_EQ(cover_job["status_message"], "Cover image rendered");
  // When the cover hook throws a configuration error, the response is 424 with the error message
  // as detail. A job is still recorded and, as the newest entry in the list, shows as failed.
  cover->fail = [] { throw FinalVideoConfigurationError("FFmpeg executable is not configured"); };
  const auto refused =
      call("POST", "/api/cover-jobs", Json{{"main_title", "t"}, {"source_video_job_id", voice_job}}.dump());
  EXPECT_EQ(refused.status, 424);
  EXPECT_EQ(detail(refused), "FFmpeg executable is not configured");
  EXPECT_EQ(call("GET", "/api/jobs").body[0]["status"], "failed");
}

TEST_F(JobRoutesTest, FrameRoutesDescribeAndServeTheSameFrames) {
  const std::string id = new_job();
  write_text(settings->outputs_dir / id / "generated_video.mp4", "v");
  write_text(settings->outputs_dir / id / "final_subtitled_video.mp4", "f");

  // Describes the preview frame of the default artifact: a content URL without a query, plus its
  // dimensions.
  const auto preview_frame = call("GET", "/api/video-preview-frames/" + id);
  EXPECT_EQ(preview_frame.body["frame_url"], "/api/video-preview-frames/" + id + "/content");
  EXPECT_EQ(preview_frame.body["width"], 1280);
  // A non-default artifact_name is carried into the content URL's query.
  const auto other = call("GET", "/api/video-preview-frames/" + id + "?artifact_name=final_subtitled_video.mp4");
  EXPECT_EQ(other.body["frame_url"],
            "/api/video-preview-frames/" + id + "/content?artifact_name=final_subtitled_video.mp4");
  // Fetches the URL exactly as described. call splits off its query, so description and content
  // agree on the source video.
  const auto content = call("GET", other.body["frame_url"]);
  EXPECT_EQ(content.raw, "preview of final_subtitled_video.mp4");
  EXPECT_EQ(content.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(content.header("Content-Disposition"), "attachment; filename=\"preview_frame.jpg\"");

  const Json listing = call("GET", "/api/video-cover-frames/" + id).body;
  ASSERT_EQ(listing["frames"].size(), 4u);
  EXPECT_EQ(listing["frames"][2]["frame_url"], "/api/video-cover-frames/" + id + "/content?frame_index=2");
  // The nonce arrives decoded as "a b&c". It is re-encoded into each frame URL after frame_index
  // and artifact_name, as "a+b%26c".
  const Json nonce = call("GET", "/api/video-cover-frames/" + id +
                                     "?artifact_name=final_subtitled_video.mp4&count=2&refresh_nonce=a+b%26c")
                         .body;
  ASSERT_EQ(nonce["frames"].size(), 2u);
  const std::string url = nonce["frames"][1]["frame_url"];
  EXPECT_EQ(url, "/api/video-cover-frames/" + id +
                     "/content?frame_index=1&artifact_name=final_subtitled_video.mp4&refresh_nonce=a+b%26c");
  // The expected body shows the decoded nonce reaching the extractor for frame index 1.
  EXPECT_EQ(call("GET", url).raw, "frame 2 nonce a b&c");
  // count is clamped into the range 1 to 8: 0 gives one frame and 20 gives eight.
  EXPECT_EQ(call("GET", "/api/video-cover-frames/" + id + "?count=0").body["frames"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/video-cover-frames/" + id + "?count=20").body["frames"].size(), 8u);

  // With no count, four frames are listed, indexes 0 to 3. So -1 and 4 fall just outside that
  // range.
  for (const char* index : {"-1", "4"}) {
    const auto a = call("GET", "/api/video-cover-frames/" + id + "/content?frame_index=" + index);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(detail(a), "Cover frame not found");
  }
  // A count that is not an integer is a validation error.
  EXPECT_EQ(call("GET", "/api/video-cover-frames/" + id + "?count=x").status, 422);
  for (const std::string path : {"/api/video-preview-frames/nope", "/api/video-preview-frames/nope/content",
                                 "/api/video-cover-frames/nope", "/api/video-cover-frames/nope/content"})
    EXPECT_EQ(detail(call("GET", path)), "Job not found") << path;
  // The error for a missing artifact names the full path under outputs_dir/<id>.
  const auto missing = call("GET", "/api/video-cover-frames/" + id + "?artifact_name=missing.mp4");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail(missing),
            "Cover frame source video input does not exist: " + (settings->outputs_dir / id / "missing.mp4").string());
  // The query parser decodes "..%2Fx.mp4" to "../x.mp4", which is refused with 404.
  EXPECT_EQ(call("GET", "/api/video-preview-frames/" + id + "?artifact_name=..%2Fx.mp4").status, 404);

  // The application's own job service has no frame extractor in this build.
  JobServiceParts plain;
  // The parts carry only the project service. A service without a frame extractor makes frame
  // content answer 424.
  plain.project_service = app->state.projects.get();
  app->state.jobs.set(std::make_shared<JobService>(settings, store, plain));
  const auto unavailable = call("GET", "/api/video-cover-frames/" + id + "/content");
  EXPECT_EQ(unavailable.status, 424);
}

TEST(JobRouteHelpers, CoverFrameQueries) {
  // frame_index is always written. artifact_name is dropped when it is "generated_video.mp4", and
  // the nonce is dropped when it is absent or empty.
  EXPECT_EQ(http::form_encode(cover_frame_query_params(2, "generated_video.mp4", std::nullopt)), "frame_index=2");
  EXPECT_EQ(http::form_encode(cover_frame_query_params(0, "generated_video.mp4", "")), "frame_index=0");
  // form_encode percent-encodes each UTF-8 byte of the name and turns the space in the nonce into
  // '+'.
  EXPECT_EQ(http::form_encode(cover_frame_query_params(1, "最终.mp4", "x y")),
            "frame_index=1&artifact_name=%E6%9C%80%E7%BB%88.mp4&refresh_nonce=x+y");
}

// The first app lives only inside the block and is destroyed before a second app opens the same
// folder. Building the second app marks the job left running as failed, with a restart message,
// and leaves the queued job untouched.
TEST(JobRecovery, ARestartFailsJobsThePreviousServerLeftRunning) {
  TempDir tmp;
  std::string running_id, queued_id;
  {
    auto app = create_app(*settings_in(tmp.path()));
    auto jobs = app->state.jobs.get();
    CreateJobRequest request;
    request.script_text = "s";
    running_id = jobs->create_job(request).job_id;
    queued_id = jobs->create_job(request).job_id;
    // Only the stored status is changed; no pipeline is started for this job.
    app->state.store.get()->update_job_status(running_id, JobStatus::running);
  }
  auto app = create_app(*settings_in(tmp.path()));
  const JobRecord failed = app->state.jobs.get()->get_job(running_id);
  EXPECT_EQ(failed.status, JobStatus::failed);
  EXPECT_EQ(failed.error, "API 重启导致任务中断，请重新提交");
  EXPECT_EQ(app->state.jobs.get()->get_job(queued_id).status, JobStatus::queued);
}

// Pipelines run on threads of their own: with a single request thread, three running starts
// still leave it free for polls and health.
TEST_F(JobRoutesTest, RunningPipelinesHoldNoRequestThread) {
  // The preview hook waits on the gate, so every full start stays parked in its preview stage
  // until open() is called.
  Gate gate;
  preview->gate = &gate;
  // Port 0 lets bind pick a free port, read back through server.port(). The last value gives the
  // server a single request thread.
  http::Server server(app->router, app->cors, {"127.0.0.1", 0, 1});
  ASSERT_TRUE(server.bind());
  std::thread serving([&] { server.run(); });
  std::vector<std::string> ids;
  // Each slot stays 0 unless its request returns a response, so a request that got no answer shows
  // up in the comparison below.
  std::vector<int> statuses(3, 0);
  std::vector<std::thread> starts;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(new_job());
    starts.emplace_back([&, i] {
      httplib::Client starter("127.0.0.1", server.port());
      starter.set_read_timeout(60, 0);
      if (auto r = starter.Post("/api/jobs/" + ids[i] + "/start", R"({"dry_run":false})", "application/json"))
        statuses[i] = r->status;
    });
  }
  // Blocks until all three pipelines are waiting at the gate, so the requests below arrive while
  // all of them are running.
  gate.await_waiting(3);

  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(5, 0);
  // Health and status are answered despite three unfinished starts and a single request thread.
  // The 5-second read timeout limits how long a blocked thread could stall this.
  const auto health = client.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const auto status = client.Get("/api/jobs/" + ids[0] + "/status");
  ASSERT_TRUE(status);
  // While the pipeline waits at the gate, status.json already reports the preview stage.
  EXPECT_EQ(Json::parse(status->body)["message"], "Preview started");

  // Opening the gate lets all three pipelines finish, so each start returns and its thread can be
  // joined.
  gate.open();
  for (auto& t : starts) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  // stop() must come first; the serving thread can be joined only once run() returns.
  server.stop();
  serving.join();
}

// Through a running server: a start occupies its request thread while polls and a second
// start of the same job are answered at once.
TEST_F(JobRoutesTest, PollsAndSecondStartsAreAnsweredWhileAPipelineRuns) {
  Gate gate;
  preview->gate = &gate;
  const std::string id = new_job();
  // This server has eight request threads, so the blocked start leaves others free.
  http::Server server(app->router, app->cors, {"127.0.0.1", 0, 8});
  ASSERT_TRUE(server.bind());
  std::thread serving([&] { server.run(); });
  httplib::Client starter("127.0.0.1", server.port());
  starter.set_read_timeout(60, 0);
  int start_status = 0;
  std::string start_body;
  std::thread starting([&] {
    if (auto r = starter.Post("/api/jobs/" + id + "/start", R"({"dry_run":false})", "application/json")) {
      start_status = r->status;
      start_body = r->body;
    }
  });
  // Waits until the one pipeline is parked in the preview stage.
  gate.await_waiting(1);

  httplib::Client client("127.0.0.1", server.port());
  const auto status = client.Get("/api/jobs/" + id + "/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(Json::parse(status->body)["message"], "Preview started");
  // A second start of the running job is refused at once with 409 and does not wait for the gate.
  const auto second = client.Post("/api/jobs/" + id + "/start", R"({"dry_run":false})", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(Json::parse(second->body)["detail"], "Job is already running");

  gate.open();
  starting.join();
  EXPECT_EQ(start_status, 200);
  // The first start, released by the gate, returns the finished job.
  EXPECT_EQ(Json::parse(start_body)["status"], "succeeded");
  server.stop();
  serving.join();
}

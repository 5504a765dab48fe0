// The catalogue of finished final videos: which jobs become entries, how titles, texts, hashtags
// and durations are chosen, paging and search, identifiers, and the video and cover resolvers.
#include <gtest/gtest.h>

#include "publish_fixture.hpp"
#include "tavirel_api/jobs/errors.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

class PublishCatalogueTest : public PublishFixture {
 protected:
  // Records a failure when the page doesn't hold exactly one entry, and returns an empty record
  // rather than reading past an empty list.
  PublishVideoResourceRecord only_entry() {
    auto page = publish->list_videos();
    EXPECT_EQ(page.items.size(), 1u);
    return page.items.empty() ? PublishVideoResourceRecord{} : page.items.front();
  }
};

TEST_F(PublishCatalogueTest, ListsFinalVideosOfSucceededJobsNewestFirst) {
  // The last add_job argument sets the order: the job given 10 lists before the one given 0.
  add_job("job-old", JobStatus::succeeded, true, std::nullopt, Json{{"script_text", "旧的"}}, 0);
  add_job("job-new", JobStatus::succeeded, true, std::nullopt, Json{{"script_text", "新的"}}, 10);
  for (auto status : {JobStatus::running, JobStatus::queued, JobStatus::failed})
    add_job("job-" + std::string(rec::to_text(status)), status, true, std::nullopt, Json::object(), 20);
  add_job("job-no-video", JobStatus::succeeded, false, std::nullopt, Json::object(), 30);

  const auto page = publish->list_videos();
  ASSERT_EQ(page.items.size(), 2u);
  const auto& entry = page.items[0];
  // An entry's id is the job id and the artifact name joined by "::".
  EXPECT_EQ(entry.id, "job-new::final_subtitled_video.mp4");
  EXPECT_EQ(page.items[1].job_id, "job-old");

  const Json json = rec::to_json(entry);
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"id", "job_id", "project_id", "artifact_name", "title",
                                                     "description", "script_text", "hashtags", "duration_seconds",
                                                     "size_bytes", "video_url", "thumbnail_url", "created_at",
                                                     "updated_at"}));
  // With no project, the title, description and script text all come from the request's
  // script_text.
  EXPECT_EQ(entry.title, "新的");
  EXPECT_EQ(entry.description, "新的");
  EXPECT_EQ(entry.script_text, "新的");
  EXPECT_EQ(entry.duration_seconds, 1.0);
  EXPECT_EQ(entry.size_bytes, static_cast<std::int64_t>(fs::file_size(sample_final_video())));
  EXPECT_EQ(entry.video_url, "/api/jobs/job-new/artifacts/final_subtitled_video.mp4/content");
  EXPECT_EQ(entry.thumbnail_url, "/api/video-preview-frames/job-new/content?artifact_name=final_subtitled_video.mp4");
  // With everything on one page there is no next offset, and has_more is false.
  EXPECT_EQ(page.next_offset, std::nullopt);
  EXPECT_FALSE(page.has_more);
}

TEST_F(PublishCatalogueTest, UrlsPercentEncodeTheJobIdentifier) {
  add_job("job a/é", JobStatus::succeeded);
  const auto entry = only_entry();
  // The space and the UTF-8 bytes of "é" are percent-encoded but the "/" is kept; the id itself
  // keeps the raw text.
  EXPECT_EQ(entry.video_url, "/api/jobs/job%20a/%C3%A9/artifacts/final_subtitled_video.mp4/content");
  EXPECT_EQ(entry.thumbnail_url,
            "/api/video-preview-frames/job%20a/%C3%A9/content?artifact_name=final_subtitled_video.mp4");
  EXPECT_EQ(entry.id, "job a/é::final_subtitled_video.mp4");
}

TEST_F(PublishCatalogueTest, TitleFollowsItsChain) {
  // 26 code points, so the title cuts it to the first 24 and adds "...".
  const std::string long_script = "一二三四五六七八九十一二三四五六七八九十一二三四五六";  // 26 code points
  // Trimmed, this is exactly 24 code points, so no "..." is added.
  const std::string exact_script = "  一二三四五六七八九十一二三四五六七八九十一二三四  ";  // 24 plus blanks
  struct Case {
    std::optional<Json> script;
    Json request;
    std::string title;
  } cases[] = {
      {Json{{"rewrite_work_title", " 作品标题 "}, {"rewrite_title_candidates", {"候选"}}}, Json::object(), "作品标题"},
      {Json{{"rewrite_work_title", "  "}, {"rewrite_title_candidates", {"", 3, " 候选二 "}}}, Json::object(), "候选二"},
      {Json::object(), Json{{"script_text", long_script}}, "一二三四五六七八九十一二三四五六七八九十一二三四..."},
      {std::nullopt, Json{{"script_text", exact_script}}, "一二三四五六七八九十一二三四五六七八九十一二三四"},
      {std::nullopt, Json{{"script_text", "   "}}, "job-title"},
  };
  for (const auto& c : cases) {
    // Removes the job and its output folder, so the id "job-title" can be added again for each
    // case.
    store->delete_job("job-title");
    fs::remove_all(settings->outputs_dir / "job-title");
    add_job("job-title", JobStatus::succeeded, true, add_project(c.script), c.request);
    EXPECT_EQ(only_entry().title, c.title) << (c.script ? c.script->dump() : "no workspace");
  }
}

TEST_F(PublishCatalogueTest, TextsAndHashtagsComeFromTheScriptSection) {
  // rewritten_text, trimmed, takes the place of the request's script text. Hashtags are trimmed,
  // the empty one and true are dropped, and 12 becomes the text "12".
  const Json script{{"rewritten_text", " 改写稿 "}, {"rewrite_hashtags", {" #话题 ", "", 12, true, "#二"}}};
  add_job("job-1", JobStatus::succeeded, true, add_project(script), Json{{"script_text", "原稿"}});
  const auto entry = only_entry();
  EXPECT_EQ(entry.script_text, "改写稿");
  EXPECT_EQ(entry.description, "改写稿");
  EXPECT_EQ(entry.hashtags, (std::vector<std::string>{"#话题", "12", "#二"}));
}

TEST_F(PublishCatalogueTest, WorkspaceScriptObjectWinsOverStoredSection) {
  const std::string project_id = add_project(Json::object());
  const fs::path project_dir = projects->get_project(project_id).project_dir;
  write_text(project_dir / "configs" / "script.json", R"({"data": {"rewrite_work_title": "存档标题"}})");
  // The workspace "script" object, even an empty one, wins over configs/script.json, so the title
  // falls back to the request text "原稿".
  add_job("job-1", JobStatus::succeeded, true, project_id, Json{{"script_text", "原稿"}});
  EXPECT_EQ(only_entry().title, "原稿");

  // Without a "script" object in the workspace the stored section is read.
  write_text(project_dir / "workspace.json", R"({"script": null})");
  EXPECT_EQ(only_entry().title, "存档标题");
}

TEST_F(PublishCatalogueTest, UnresolvableProjectIsLookedForUnderItsIdentifier) {
  // The project "gone" is not in the store, so its workspace file is looked for in
  // projects_dir/gone.
  write_text(settings->projects_dir / "gone" / "workspace.json", R"({"script": {"rewrite_work_title": "目录标题"}})");
  add_job("job-1", JobStatus::succeeded, true, "gone");
  EXPECT_EQ(only_entry().title, "目录标题");
}

TEST_F(PublishCatalogueTest, BadFilesCountAsEmptyObjects) {
  const std::string project_id = add_project(std::nullopt);
  const fs::path project_dir = projects->get_project(project_id).project_dir;
  const auto job = add_job("job-1", JobStatus::succeeded, true, project_id, Json{{"script_text", "原稿"}});
  const fs::path manifest = fs::path(job.artifact_dir) / "final_manifest.json";
  // Not valid UTF-8, so the workspace can't be read and must count as empty.
  const std::string bad_utf8 = "{\"script\": {\"rewrite_work_title\": \"\xff\xfe\"}}";
  struct Case {
    std::string workspace, manifest;
    std::optional<double> duration;
  } cases[] = {
      {bad_utf8, "{\"media\": {\"duration_seconds\": \"\xc3\x28\"}}", std::nullopt},
      {"{broken", "{broken", std::nullopt},
      {"[1, 2]", R"({"media": {"duration_seconds": "abc"}})", std::nullopt},
      {"\xef\xbb\xbf{}", R"({"media": {"duration_seconds": " 12.5 "}})", 12.5},
      {"{}", R"({"media": {"duration_seconds": 3}})", 3.0},
      {"{}", R"({"media": [1]})", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(project_dir / "workspace.json", c.workspace);
    write_text(manifest, c.manifest);
    const auto entry = only_entry();
    EXPECT_EQ(entry.title, "原稿") << c.workspace;
    EXPECT_EQ(entry.duration_seconds, c.duration) << c.manifest;
  }
  fs::remove(manifest);
  // With no manifest file at all, the duration is also none.
  EXPECT_EQ(only_entry().duration_seconds, std::nullopt);
}

TEST_F(PublishCatalogueTest, PagesCountTheFilteredEntries) {
  for (int i = 0; i < 45; ++i) {
    // i % 3 == 0 picks 15 of the 45 jobs (i = 0, 3, …, 42) to match "hello".
    const std::string text = i % 3 == 0 ? "Hello 世界 " + std::to_string(i) : "其他 " + std::to_string(i);
    add_job("job-" + std::to_string(100 + i), JobStatus::succeeded, true, std::nullopt, Json{{"script_text", text}},
            i);
  }
  struct Case {
    std::int64_t limit, offset;
    std::optional<std::string> query;
    std::size_t items;
    std::optional<std::int64_t> next;
  } cases[] = {
      {20, 0, std::nullopt, 20, 20},      {20, 40, std::nullopt, 5, std::nullopt},
      {25, 20, std::nullopt, 25, std::nullopt}, {20, 45, std::nullopt, 0, std::nullopt},
      {20, 90, "   ", 0, std::nullopt},   {10, 0, "  hELLo 世 ", 10, 10},
      {10, 10, "hello", 5, std::nullopt}, {10, 0, "nothing", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto page = publish->list_videos({c.limit, c.offset, c.query});
    EXPECT_EQ(page.items.size(), c.items) << c.limit << " " << c.offset << " " << c.query.value_or("-");
    EXPECT_EQ(page.next_offset, c.next);
    EXPECT_EQ(page.has_more, c.next.has_value());
    EXPECT_EQ(page.limit, c.limit);
    EXPECT_EQ(page.offset, c.offset);
  }
  // Newest first, also after filtering.
  const auto page = publish->list_videos({3, 0, "hello"});
  // The newest matches are i = 42 and 39, so job-142 and job-139.
  EXPECT_EQ(page.items[0].job_id, "job-142");
  EXPECT_EQ(page.items[1].job_id, "job-139");
}

TEST_F(PublishCatalogueTest, GetVideoParsesTheIdentifier) {
  add_job("job-1", JobStatus::succeeded);
  add_job("job-run", JobStatus::running);
  EXPECT_EQ(publish->get_video("job-1::final_subtitled_video.mp4").id, "job-1::final_subtitled_video.mp4");
  // Blanks around the whole id and around each part are ignored.
  EXPECT_EQ(publish->get_video("  job-1 :: final_subtitled_video.mp4 ").id, "job-1::final_subtitled_video.mp4");
  // Each is rejected: no separator, an empty job, a blank artifact, another artifact name, an
  // extra "::x" part, a running job, a missing job and a path with "..". The error message is the
  // id exactly as it was given.
  for (const std::string id : {"job-1", "::final_subtitled_video.mp4", "job-1:: ", "job-1::final_manifest.json",
                               "job-1::final_subtitled_video.mp4::x", "job-run::final_subtitled_video.mp4",
                               "missing::final_subtitled_video.mp4", "job-1::../job-1/final_subtitled_video.mp4"}) {
    try {
      publish->get_video(id);
      ADD_FAILURE() << id;
    } catch (const PublishSourceVideoNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), id);
    }
  }
  // Splits at the first "::" only, so the rest, "b::c", stays as the artifact part.
  EXPECT_EQ(parse_source_video_id("a::b::c"), (std::pair<std::string, std::string>{"a", "b::c"}));
}

TEST_F(PublishCatalogueTest, VideoPathFollowsTheStoredEntry) {
  const auto job = add_job("job-1", JobStatus::succeeded);
  const auto entry = publish->get_video("job-1::final_subtitled_video.mp4");
  // The path is worked out again on each call from the stored job and the file on disk, so
  // removing either one makes it not found.
  EXPECT_EQ(publish->artifact_path_from_source_video(entry), fs::path(job.artifact_dir) / FINAL_VIDEO_ARTIFACT_NAME);
  fs::remove(fs::path(job.artifact_dir) / FINAL_VIDEO_ARTIFACT_NAME);
  EXPECT_THROW(publish->artifact_path_from_source_video(entry), PublishSourceVideoNotFoundError);
  store->delete_job("job-1");
  EXPECT_THROW(publish->artifact_path_from_source_video(entry), PublishSourceVideoNotFoundError);
}

TEST_F(PublishCatalogueTest, CoverPrefersTheProjectsNewestCoverThenTheJobsStill) {
  const std::string project_id = add_project(std::nullopt);
  const auto video_job = add_job("job-video", JobStatus::succeeded, true, project_id, Json::object(), 0);
  const auto entry = publish->get_video("job-video::final_subtitled_video.mp4");

  // No cover and no still: a new still is extracted.
  EXPECT_EQ(publish->cover_path_from_source_video(entry), fs::path(video_job.artifact_dir) / "preview_frame.jpg");
  EXPECT_EQ(frames->preview_calls.load(), 1);
  // An existing still is used as it is.
  EXPECT_EQ(publish->cover_path_from_source_video(entry), fs::path(video_job.artifact_dir) / "preview_frame.jpg");
  EXPECT_EQ(frames->preview_calls.load(), 1);

  // Covers of succeeded jobs of the project win, the newest first; a failed job's cover doesn't count.
  const auto older = add_job("job-cover-old", JobStatus::succeeded, false, project_id, Json::object(), 10);
  const auto newer = add_job("job-cover-new", JobStatus::succeeded, false, project_id, Json::object(), 20);
  // The failed job is the newest of the three, yet its cover.png is skipped; the newest succeeded
  // job's cover beats the still.
  const auto failed = add_job("job-cover-failed", JobStatus::failed, false, project_id, Json::object(), 30);
  for (const auto& job : {older, newer, failed}) write_text(fs::path(job.artifact_dir) / "cover.png", "png");
  EXPECT_EQ(publish->cover_path_from_source_video(entry), fs::path(newer.artifact_dir) / "cover.png");
}

TEST_F(PublishCatalogueTest, CoverThatCannotBeMadeIsNotFound) {
  const auto job = add_job("job-1", JobStatus::succeeded);
  const auto entry = publish->get_video("job-1::final_subtitled_video.mp4");
  fs::remove(fs::path(job.artifact_dir) / FINAL_VIDEO_ARTIFACT_NAME);
  // With no video left to take a still from, the cover is not found, and the same holds once the
  // job itself is gone.
  EXPECT_THROW(publish->cover_path_from_source_video(entry), PublishSourceVideoNotFoundError);
  store->delete_job("job-1");
  EXPECT_THROW(publish->cover_path_from_source_video(entry), PublishSourceVideoNotFoundError);
}

TEST(PublishValueRules, OptionalFloatAndTruncation) {
  // true counts as 1.0, and the text "1e3" is parsed as a number. "nan", arrays and null give
  // none.
  EXPECT_EQ(optional_float(Json(true)), 1.0);
  EXPECT_EQ(optional_float(Json("1e3")), 1000.0);
  EXPECT_EQ(optional_float(Json("nan")), std::nullopt);
  EXPECT_EQ(optional_float(Json::array()), std::nullopt);
  EXPECT_EQ(optional_float(Json(nullptr)), std::nullopt);
  // Anything that is not text truncates to "". " abcdef " is trimmed and then cut to 3 characters
  // plus "...".
  EXPECT_EQ(truncate_text(Json(5)), "");
  EXPECT_EQ(truncate_text(Json(" abcdef "), 3), "abc...");
  EXPECT_EQ(first_text({}), "");
}

}  // namespace

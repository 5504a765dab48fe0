// Final videos through the HTTP routes, with Debian's FFmpeg: a video job's avatar video (made
// here with FFmpeg's generators and put where the video job leaves it) becomes a final video with
// burned subtitles, and a cover job takes its frame from that final video.
#include <gtest/gtest.h>

#include <map>

#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"

namespace {

namespace fs = std::filesystem;
using tavirel_api::Json;
using tavirel_test::Answer;
using tavirel_test::TempDir;

// Parses a JSON file the app wrote, so the assertions can look into manifests, timelines and
// status files.
Json read_json(const fs::path& path) { return tavirel_api::parse_json(tavirel_api::read_file(path)); }

// Each test gets its own temporary folder, settings built inside it that point at the FFmpeg and
// ffprobe programs the support code finds, and an app created from those settings.
class FinalVideoHttp : public ::testing::Test {
 protected:
  FinalVideoHttp() {
    settings = tavirel_test::settings_in(tmp.path(), {{"TAVIREL_FFMPEG_EXE", tavirel_test::ffmpeg_program().string()},
                                                      {"TAVIREL_FFPROBE_EXE", tavirel_test::ffprobe_program().string()}});
    app = tavirel_api::create_app(*settings);
  }

  // A null body sends the request without one; any other JSON is sent as its dump.
  Answer call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return tavirel_test::call(*app, method, path, body.is_null() ? std::nullopt : std::optional(body.dump()));
  }

  // A video job whose avatar video and voice timeline are in place, as the earlier stages leave them.
  std::string video_job_with_avatar(double seconds) {
    // Creates the voice job through the API with rewriting off. It then stands in for the avatar
    // and timeline stages by writing their files into the job's artifact folder.
    const Answer voice = call("POST", "/api/jobs", {{"script_text", "今天天气很好，我们一起去公园。"}, {"rewrite_enabled", false}});
    EXPECT_EQ(voice.status, 201) << voice.text;
    const std::string id = voice.body["job_id"];
    const fs::path artifacts = voice.body["artifact_dir"].get<std::string>();
    // Remembered by job id so tests can reach the source video and timeline after the final job
    // exists.
    source_artifacts[id] = artifacts;
    // The 360x640 size matters: changed_share_near_bottom reads frames 360 pixels wide, and the
    // manifest is expected to report width 360.
    tavirel_test::make_video(artifacts / "generated_video.mp4", seconds, "360x640");
    // Two cues split the clip at half time, e.g. 0–1 s and 1–2 s for a 2 s clip. The first cue
    // covers the 0.5 s frame checked later.
    tavirel_test::write_text(
        artifacts / "subtitle_timeline.json",
        Json{{"job_id", id},
             {"cues", Json::array({{{"index", 1}, {"start_seconds", 0.0}, {"end_seconds", seconds / 2}, {"text", "今天天气很好，"}},
                                   {{"index", 2}, {"start_seconds", seconds / 2}, {"end_seconds", seconds}, {"text", "我们一起去公园。"}}})}}
            .dump(2));
    return id;
  }

  TempDir tmp;
  std::shared_ptr<const tavirel_api::Settings> settings;
  std::unique_ptr<tavirel_api::App> app;
  std::map<std::string, fs::path> source_artifacts;
};

// How much of the lower part of the picture differs between two frames of the same moment.
double changed_share_near_bottom(const fs::path& a, const fs::path& b, const fs::path& scratch) {
  // Both frames are decoded to raw RGB bytes, three per pixel.
  const std::string first = tavirel_test::decode_rgb(a, scratch / "a.rgb");
  const std::string second = tavirel_test::decode_rgb(b, scratch / "b.rgb");
  // -1 marks a failed decode or frames of different size. It stays below any positive threshold,
  // so the caller's check fails.
  if (first.size() != second.size() || first.empty()) return -1;
  // Bytes per row of a 360-pixel-wide frame; rows 420 to 559 form the band examined.
  const std::size_t row = 360 * 3;
  std::size_t changed = 0, total = 0;
  for (std::size_t y = 420; y < 560; ++y)
    for (std::size_t x = 0; x < row; x += 3) {
      const std::size_t at = y * row + x;
      int diff = 0;
      for (int c = 0; c < 3; ++c) diff += std::abs(int(static_cast<unsigned char>(first[at + c])) -
                                                   int(static_cast<unsigned char>(second[at + c])));
      // A pixel counts as changed when its summed channel difference exceeds 90 out of a possible
      // 765.
      changed += diff > 90;
      ++total;
    }
  return static_cast<double>(changed) / static_cast<double>(total);
}

TEST_F(FinalVideoHttp, AvatarVideoBecomesAFinalVideoWithBurnedSubtitlesAndACover) {
  const std::string source_job = video_job_with_avatar(2.0);
  const Answer created = call("POST", "/api/final-video-jobs",
                              {{"source_video_job_id", source_job},
                               {"script_text", "今天天气很好，我们一起去公园。"},
                               {"title", {{"text", "片头标题"}}}});
  ASSERT_EQ(created.status, 201) << created.text;
  const std::string final_job = created.body["job_id"];
  // With dry_run false the start renders for real, and the call answers only once the job has
  // succeeded at progress 100.
  const Answer started = call("POST", "/api/jobs/" + final_job + "/start", {{"dry_run", false}});
  ASSERT_EQ(started.status, 200) << started.text;
  EXPECT_EQ(started.body["status"], "succeeded");
  EXPECT_EQ(started.body["progress"], 100);

  const fs::path artifacts = created.body["artifact_dir"].get<std::string>();
  const fs::path final_video = artifacts / "final_subtitled_video.mp4";
  ASSERT_TRUE(fs::exists(final_video));
  const Json manifest = read_json(artifacts / "final_manifest.json");
  EXPECT_EQ(manifest["subtitle_enabled"], true);
  EXPECT_EQ(manifest["media"]["width"], 360);
  const Json timeline = read_json(artifacts / "subtitle_timeline.json");
  // The source label and the first cue, whose trailing comma is gone, show the source timeline was
  // reworked before burning.
  EXPECT_EQ(timeline["source"], "source_subtitle_timeline_one_line_overflow");
  EXPECT_EQ(timeline["cues"][0]["text"], "今天天气很好");
  // Linux has no canvas renderer: the report says so and the ASS document was burned.
  EXPECT_EQ(read_json(artifacts / "subtitle_canvas_renderer_report.json")["status"], "unavailable");
  EXPECT_FALSE(manifest.contains("subtitle_renderer"));

  // The frame at 0.5 s shows the first cue over the lower part of the picture.
  TempDir scratch;
  // Takes frames at the same instant from the final and the source video. The subtitled one must
  // differ in more than 2% of the bottom band.
  tavirel_test::make_media({"-ss", "0.5", "-i", final_video.string(), "-frames:v", "1", (scratch / "final.png").string()});
  tavirel_test::make_media({"-ss", "0.5", "-i", (source_artifacts[source_job] / "generated_video.mp4").string(),
                            "-frames:v", "1", (scratch / "source.png").string()});
  EXPECT_GT(changed_share_near_bottom(scratch / "final.png", scratch / "source.png", scratch.path()), 0.02);

  // The cover names the final job and its video artifact, so its frame comes from the subtitled
  // video; creation already answers succeeded.
  const Answer cover = call("POST", "/api/cover-jobs",
                            {{"main_title", "封面"},
                             {"source_video_job_id", final_job},
                             {"source_video_artifact_name", "final_subtitled_video.mp4"}});
  ASSERT_EQ(cover.status, 201) << cover.text;
  EXPECT_EQ(cover.body["status"], "succeeded");
  EXPECT_TRUE(fs::exists(fs::path(cover.body["artifact_dir"].get<std::string>()) / "cover.png"));
}

TEST_F(FinalVideoHttp, AnUnusableTimelineFailsTheStartAndKeepsEarlierFiles) {
  const std::string source_job = video_job_with_avatar(1.0);
  const fs::path timeline = source_artifacts[source_job] / "subtitle_timeline.json";
  // Three bytes put in front of the source timeline's text make it unusable when the job starts.
  tavirel_test::write_text(timeline, "\xEF\xBB\xBF" + tavirel_api::read_file(timeline));
  // Creation still succeeds, because the timeline is read only at start.
  const Answer created = call("POST", "/api/final-video-jobs", {{"source_video_job_id", source_job}});
  ASSERT_EQ(created.status, 201) << created.text;
  const std::string final_job = created.body["job_id"];
  const fs::path artifacts = created.body["artifact_dir"].get<std::string>();
  // This file is placed before the start to show that the failure removes nothing already there.
  tavirel_test::write_text(artifacts / "earlier.txt", "kept");

  const Answer started = call("POST", "/api/jobs/" + final_job + "/start", {{"dry_run", false}});
  EXPECT_EQ(started.status, 400);
  EXPECT_EQ(started.body["detail"], "Source subtitle timeline cannot be used: " + timeline.string());
  const Json status = read_json(fs::path(created.body["job_dir"].get<std::string>()) / "status.json");
  EXPECT_EQ(status["status"], "failed");
  // The failure is recorded at progress 50 with a general message, while the HTTP detail names the
  // timeline path.
  EXPECT_EQ(status["progress"], 50);
  EXPECT_EQ(status["message"], "Final video composition failed");
  // The failed start leaves neither output behind.
  EXPECT_FALSE(fs::exists(artifacts / "final_manifest.json"));
  EXPECT_FALSE(fs::exists(artifacts / "final_subtitled_video.mp4"));
  EXPECT_EQ(tavirel_api::read_file(artifacts / "earlier.txt"), "kept");
}

}  // namespace

// The final video composer end to end with Debian's FFmpeg: every road of its decision table,
// the files it writes, and what a failed build leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/run_command.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/final_video/subtitle_canvas_renderer.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"

namespace {

namespace fs = std::filesystem;
using tavirel_api::FfmpegFinalVideoComposer;
using tavirel_api::FinalVideoCompositionError;
using tavirel_api::FinalVideoCompositionResult;
using tavirel_api::FinalVideoConfigurationError;
using tavirel_api::Json;
using tavirel_api::RunCommand;
using tavirel_api::RunnerContext;
using tavirel_api::SubtitleCanvasOverlayRenderer;
using tavirel_test::TempDir;

// Folder holding the renderer script and executable that the canvas test copies into its own
// temporary root.
const fs::path FIXTURE = fs::path(TAVIREL_SOURCE_DIR) / "tests/fixtures/subtitle_renderer";

Json read_json(const fs::path& path) { return tavirel_api::parse_json(tavirel_api::read_file(path)); }

// Flattens the manifest artifacts into "name:type" strings, so their order and kinds can be
// compared as one vector.
std::vector<std::string> artifact_types(const Json& manifest) {
  std::vector<std::string> types;
  for (const Json& entry : manifest["artifacts"]) types.push_back(entry["name"].get<std::string>() + ":" +
                                                                  entry["type"].get<std::string>());
  return types;
}

// A renderer that is never there, so the ASS document is burned.
class NoRenderer : public SubtitleCanvasOverlayRenderer {
 public:
  // Always throws, so every canvas attempt fails and the composer takes the ASS path. build() uses
  // this renderer unless a test passes another.
  tavirel_api::SubtitleOverlayAsset render(const RunnerContext&, const Json&, double, double, double) override {
    throw std::runtime_error("not here");
  }
};

class Composer : public ::testing::Test {
 protected:
  // One source video for the whole suite; each test works on its own copy.
  static void SetUpTestSuite() {
    // The video is made once per suite and kept on the heap until TearDownTestSuite. SetUp copies
    // it into each test's own dir/media.
    shared_media = new TempDir();
    tavirel_test::make_video(*shared_media / "avatar.mp4", 1.0, "160x90");
  }
  static void TearDownTestSuite() {
    delete shared_media;
    shared_media = nullptr;
  }
  void SetUp() override {
    fs::create_directories(dir / "media");
    fs::copy_file(*shared_media / "avatar.mp4", source);
  }
  static inline TempDir* shared_media = nullptr;
  std::shared_ptr<const tavirel_api::Settings> settings(bool with_ffmpeg = true) const {
    // Without the FFmpeg and FFprobe program entries, the settings lack an FFmpeg executable, and
    // build fails with a configuration error.
    if (!with_ffmpeg) return tavirel_test::settings_in(dir.path());
    return tavirel_test::settings_in(dir.path(), {{"TAVIREL_FFMPEG_EXE", tavirel_test::ffmpeg_program().string()},
                                                  {"TAVIREL_FFPROBE_EXE", tavirel_test::ffprobe_program().string()}});
  }
  RunnerContext context(Json inputs) const {
    Json payload{{"job_id", "final-1"}, {"mode", "final_video_compose"}, {"inputs", std::move(inputs)}};
    // The job folder is dir/job and the artifacts go to dir/job/artifacts. SetUp creates neither,
    // so a test can check whether a build created them.
    return RunnerContext{"final-1", dir / "job", artifact_dir, std::make_shared<const Json>(std::move(payload)), {}};
  }
  // Defaults are the copied source, a short script and subtitles switched off. Each extra key
  // replaces the whole top-level entry, so passing an empty "subtitle" object drops enabled:false
  // and turns subtitles on.
  Json inputs(Json extra = Json::object()) const {
    Json in{{"source_video_path", source.string()}, {"script_text", "你好，世界。"}, {"subtitle", {{"enabled", false}}}};
    for (const auto& [key, value] : extra.items()) in[key] = value;
    return in;
  }
  FinalVideoCompositionResult build(const Json& in, RunCommand run = {},
                                    std::shared_ptr<SubtitleCanvasOverlayRenderer> renderer = nullptr) {
    if (!renderer) renderer = std::make_shared<NoRenderer>();
    // Every command is recorded before it runs. With no runner given, the real checked runner
    // executes it with a two-minute limit.
    RunCommand recorded = [this, run](const std::vector<std::string>& command, const fs::path& cwd) {
      commands.push_back(command);
      if (run) return run(command, cwd);
      return tavirel_api::checked_run_command(std::chrono::minutes(2))(command, cwd);
    };
    return FfmpegFinalVideoComposer(settings(), recorded, {}, {}, renderer).build(context(in));
  }

  TempDir dir;
  fs::path source = dir / "media/avatar.mp4";
  fs::path artifact_dir = dir / "job/artifacts";
  std::vector<std::vector<std::string>> commands;
};

TEST_F(Composer, NothingToChangeCopiesTheSourceByteForByte) {
  // With subtitles off and no gain, PiP or music, the composer copies the source and runs nothing.
  // The runner fails the test if it is ever called.
  const FinalVideoCompositionResult result = build(inputs(), [](const auto&, const auto&) { FAIL() << "ran FFmpeg"; });
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(tavirel_api::read_file(result.video_path), tavirel_api::read_file(source));
  EXPECT_EQ(result.size_bytes, static_cast<std::int64_t>(fs::file_size(source)));
  EXPECT_TRUE(result.subtitle_ass_path.empty());
  const Json manifest = read_json(result.manifest_path);
  std::vector<std::string> keys;
  for (const auto& item : manifest.items()) keys.push_back(item.key());
  // The manifest's key order is fixed, including on this no-FFmpeg path.
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "stage", "mode", "source_video_path", "subtitle_enabled", "media",
                                            "artifacts", "pip", "audio_mix", "updated_at"}));
  EXPECT_EQ(artifact_types(manifest), std::vector<std::string>{"final_subtitled_video.mp4:video"});
  EXPECT_EQ(manifest["subtitle_enabled"], false);
  EXPECT_EQ(manifest["media"]["width"], 160);
  // updated_at is written with a "+00:00" UTC offset.
  EXPECT_TRUE(manifest["updated_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(manifest["audio_mix"].dump(),
            R"({"voice_volume":1.0,"bgm_volume":0.2,"background_music_enabled":false,)"
            R"("background_music_asset_id":null,"background_music_name":null,"background_music_path":null})");
  // Like the plan files, the manifest ends without a trailing newline.
  EXPECT_NE(tavirel_api::read_file(result.manifest_path).back(), '\n');
}

TEST_F(Composer, VoiceGainAloneRunsTheCompositionWithoutSubtitles) {
  // voice_volume given as the string "0.5" is parsed as 0.5. The command gets an audio volume
  // filter but no -vf, because no subtitle is drawn.
  const FinalVideoCompositionResult result = build(inputs({{"voice_volume", "0.5"}}));
  ASSERT_EQ(commands.size(), 1u);
  const auto& command = commands[0];
  EXPECT_NE(std::find(command.begin(), command.end(), "[0:a]volume=0.5[aout]"), command.end());
  EXPECT_EQ(std::find(command.begin(), command.end(), "-vf"), command.end());
  EXPECT_GT(result.size_bytes, 0);
  EXPECT_EQ(read_json(result.manifest_path)["audio_mix"]["voice_volume"], 0.5);
}

TEST_F(Composer, SubtitlesAreBurnedFromTheAssDocument) {
  const FinalVideoCompositionResult result =
      build(inputs({{"subtitle", {{"enabled", true}, {"layout", {{"max_lines", 2}}}}}}));
  ASSERT_EQ(commands.size(), 1u);
  // The renderer throws, so the ASS document is burned with a path relative to the artifact
  // folder, where FFmpeg runs.
  EXPECT_NE(std::find(commands[0].begin(), commands[0].end(), "ass=subtitle.ass"), commands[0].end());
  const Json manifest = read_json(result.manifest_path);
  EXPECT_EQ(artifact_types(manifest),
            (std::vector<std::string>{"final_subtitled_video.mp4:video", "subtitle.ass:subtitle",
                                      "subtitle.srt:subtitle", "subtitle_timeline.json:metadata",
                                      "subtitle_scene_plan.json:metadata", "subtitle_template_contract.json:metadata"}));
  // The failed canvas attempt leaves no subtitle_renderer entry in the manifest.
  EXPECT_FALSE(manifest.contains("subtitle_renderer"));
  // Every subtitle file holds the display cues: punctuation cleaned.
  const Json timeline = read_json(result.subtitle_timeline_path);
  EXPECT_EQ(timeline["source"], "video_duration");
  EXPECT_EQ(timeline["cues"][0]["text"], "你好世界");
  // The count covers the raw script, punctuation included. Four letters plus two punctuation marks
  // give 6, counted as characters rather than bytes.
  EXPECT_EQ(timeline["source_text_length"], 6);
  EXPECT_EQ(timeline["media"]["duration_seconds"].get<double>(), manifest["media"]["duration_seconds"].get<double>());
  EXPECT_NE(tavirel_api::read_file(result.subtitle_srt_path).find("你好世界"), std::string::npos);
  const std::string ass = tavirel_api::read_file(result.subtitle_ass_path);
  // PlayRes matches the 160x90 source video.
  EXPECT_NE(ass.find("PlayResX: 160\nPlayResY: 90\n"), std::string::npos);
  EXPECT_NE(ass.find("}你好世界\n"), std::string::npos);
  const Json probe = tavirel_test::probe_media(result.video_path);
  EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
}

TEST_F(Composer, CanvasFramesAreLaidOverWhenTheRendererIsThere) {
  TempDir root;
  fs::create_directories(root / "apps/subtitle-renderer");
  fs::copy_file(FIXTURE / "apps/subtitle-renderer/render-subtitle-overlay.mjs",
                root / "apps/subtitle-renderer/render-subtitle-overlay.mjs");
  fs::copy_file(FIXTURE / "electron.exe", root / "electron.exe");
  auto renderer = std::make_shared<SubtitleCanvasOverlayRenderer>(root.path());
  // A real renderer built on the copied root draws the frames, which an overlay filter lays over
  // the video. The ASS file is still produced but not burned.
  const FinalVideoCompositionResult result = build(inputs({{"subtitle", Json::object()}}), {}, renderer);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_NE(std::find(commands[0].begin(), commands[0].end(), "[0:v][1:v]overlay=shortest=1:format=auto[vout]"),
            commands[0].end());
  const Json manifest = read_json(result.manifest_path);
  EXPECT_EQ(artifact_types(manifest).back(), "subtitle_frames:video_overlay");
  EXPECT_EQ(manifest["subtitle_renderer"]["renderer"], "html_canvas");
  EXPECT_EQ(manifest["subtitle_renderer"]["template_id"], "canvas_plain");
  EXPECT_TRUE(fs::exists(result.subtitle_ass_path));  // written, not burned
  // The output stays close to the 1-second source because the overlay uses shortest=1.
  EXPECT_NEAR(std::stod(tavirel_test::probe_media(result.video_path)["format"]["duration"].get<std::string>()), 1.0,
              0.15);
}

TEST_F(Composer, PipMusicAndGainGoThroughOneComposition) {
  tavirel_test::make_video(dir / "media/pip.mp4", 1.0, "64x36");
  tavirel_test::make_media({"-f", "lavfi", "-i", "color=c=red:s=32x32:d=1", "-frames:v", "1",
                            (dir / "media/still.png").string()});
  tavirel_test::make_wav(dir / "media/music.wav", 0.5);
  // Two tracks: a video with its own audio at half volume, and a still image shown from 0.2 s for
  // 0.5 s.
  const Json pip{{"enabled", true},
                 {"tracks",
                  Json::array({{{"id", "v"}, {"source_path", (dir / "media/pip.mp4").string()}, {"shape", "circle"},
                                {"shadow_enabled", true}, {"shadow_blur_px", 4}, {"shadow_distance_px", 2},
                                {"shadow_opacity", 0.6}, {"audio_enabled", true}, {"volume", 0.5}},
                               {{"id", "i"}, {"source_path", (dir / "media/still.png").string()},
                                {"source_type", "image"}, {"shape", "rounded"}, {"mask_feather_px", 2},
                                {"border_width_px", 2}, {"start_seconds", 0.2}, {"duration_seconds", 0.5}}})}};
  const FinalVideoCompositionResult result = build(inputs({{"subtitle", Json::object()},
                                                           {"pip", pip},
                                                           {"voice_volume", 0.8},
                                                           {"background_music_path", (dir / "media/music.wav").string()},
                                                           {"background_music_name", "bgm.wav"}}));
  ASSERT_EQ(commands.size(), 1u);
  const Json manifest = read_json(result.manifest_path);
  EXPECT_EQ(manifest["pip"]["track_count"], 2);
  EXPECT_EQ(manifest["audio_mix"]["background_music_enabled"], true);
  EXPECT_EQ(manifest["audio_mix"]["background_music_name"], "bgm.wav");
  const Json probe = tavirel_test::probe_media(result.video_path);
  // The output has exactly two streams, video then AAC audio, so PiP audio, music and voice are
  // mixed into a single audio stream.
  ASSERT_EQ(probe["streams"].size(), 2u);
  EXPECT_EQ(probe["streams"][1]["codec_name"], "aac");
}

TEST_F(Composer, BadInputsFailWithTheirMessagesAndWriteNoManifest) {
  const auto message = [&](const Json& in, std::shared_ptr<const tavirel_api::Settings> use = nullptr) {
    try {
      // Each error's text is captured. "no error" shows up if build unexpectedly succeeds.
      FfmpegFinalVideoComposer(use ? use : settings(), {}, {}, {}, std::make_shared<NoRenderer>()).build(context(in));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(inputs(), settings(false)), "FFmpeg executable is not configured");
  // The configuration check fails before any artifact folder is created.
  EXPECT_FALSE(fs::exists(artifact_dir));
  EXPECT_EQ(message(inputs({{"background_music_path", (dir / "none.mp3").string()}})),
            "Background music input does not exist: " + (dir / "none.mp3").string());
  EXPECT_EQ(message(inputs({{"source_video_path", (dir / "none.mp4").string()}})),
            "Final video source video input does not exist: " + (dir / "none.mp4").string());
  EXPECT_EQ(message(inputs({{"pip", {{"enabled", true}, {"tracks", Json::array({{{"id", "p1"}}})}}}})),
            "PiP track is missing source_path: p1");
  // The timeline file has extra bytes before its JSON, and the composer rejects it with its path
  // in the message.
  tavirel_test::write_text(dir / "bad_timeline.json", "\xEF\xBB\xBF{\"cues\": []}");
  EXPECT_EQ(message(inputs({{"subtitle", Json::object()},
                            {"source_subtitle_timeline_path", (dir / "bad_timeline.json").string()}})),
            "Source subtitle timeline cannot be used: " + (dir / "bad_timeline.json").string());
  // Inputs without a source_video_path throw during build.
  EXPECT_THROW(FfmpegFinalVideoComposer(settings()).build(context(Json{{"script_text", "x"}})), std::exception);
  // None of these failures writes a manifest.
  EXPECT_FALSE(fs::exists(artifact_dir / "final_manifest.json"));
}

TEST_F(Composer, FfmpegFailuresBecomeCompositionErrors) {
  // Each runner throws a ProcessFailure carrying the given stdout and stderr.
  const auto failing = [](std::string out, std::string err) {
    return [out, err](const std::vector<std::string>&, const fs::path&) { throw tavirel_api::ProcessFailure(1, out, err); };
  };
  const auto message = [&](RunCommand run) {
    try {
      build(inputs({{"voice_volume", 0.5}}), run);
    } catch (const FinalVideoCompositionError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // With empty stderr the message is bare. Otherwise stderr is trimmed and appended, so " \n bad
  // filter \n" becomes ": bad filter", and stdout is ignored.
  EXPECT_EQ(message(failing("", "")), "FFmpeg final video composition failed");
  EXPECT_EQ(message(failing("out", " \n bad filter \n")), "FFmpeg final video composition failed: bad filter");
  // A run that returns normally but leaves no output file is an error naming the expected final
  // path.
  EXPECT_EQ(message([](const auto&, const auto&) {}),
            "FFmpeg completed but final video was not created: " + (artifact_dir / "final_subtitled_video.mp4").string());
  EXPECT_FALSE(fs::exists(artifact_dir / "final_manifest.json"));
}

// FFmpeg used to write the final file in place: a failed run left half a video where readers
// look for the finished one.
TEST_F(Composer, AFailedRunLeavesNoHalfWrittenFinalVideo) {
  // Writes half a file at the command's last argument, resolved against the run folder, then
  // fails.
  const auto half_then_fail = [](const std::vector<std::string>& command, const fs::path& cwd) {
    tavirel_test::write_text(cwd / command.back(), "half a video");
    throw tavirel_api::ProcessFailure(1, "", "disk full");
  };
  EXPECT_THROW(build(inputs({{"voice_volume", 0.5}}), half_then_fail), FinalVideoCompositionError);
  EXPECT_FALSE(fs::exists(artifact_dir / "final_subtitled_video.mp4"));
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(artifact_dir)) ++left;
  // The partial output is removed and nothing else is left behind in the artifact folder.
  EXPECT_EQ(left, 0u);

  // A later failure keeps what an earlier build delivered.
  build(inputs());
  // The first, successful build copies the source. The later failed build must leave that
  // delivered file byte for byte unchanged.
  const std::string delivered = tavirel_api::read_file(artifact_dir / "final_subtitled_video.mp4");
  EXPECT_THROW(build(inputs({{"voice_volume", 0.5}}), half_then_fail), FinalVideoCompositionError);
  EXPECT_EQ(tavirel_api::read_file(artifact_dir / "final_subtitled_video.mp4"), delivered);
}

// FFmpeg runs in the artifact folder: a relative source or music path checked against the
// server's folder used to reach FFmpeg as another (or no) file.
TEST_F(Composer, RelativeInputPathsReachFfmpegAsTheFilesThatWereChecked) {
  tavirel_test::make_wav(dir / "media/music.wav", 0.5);
  const fs::path here = fs::current_path();
  // Relative inputs resolve against the process working directory. It is restored before
  // rethrowing, so a failure cannot leak the change into later tests.
  fs::current_path(dir.path());
  FinalVideoCompositionResult result;
  try {
    result = build(inputs({{"source_video_path", "media/avatar.mp4"}, {"background_music_path", "media/music.wav"}}));
  } catch (...) {
    fs::current_path(here);
    throw;
  }
  fs::current_path(here);
  ASSERT_EQ(commands.size(), 1u);
  // Element 5 of the command is the source input, and it must be the absolute path that was
  // checked.
  EXPECT_EQ(commands[0][5], (dir / "media/avatar.mp4").string());
  EXPECT_NE(std::find(commands[0].begin(), commands[0].end(), (dir / "media/music.wav").string()), commands[0].end());
  const Json manifest = read_json(result.manifest_path);
  // The manifest also records absolute paths for the source and the music.
  EXPECT_EQ(manifest["source_video_path"], (dir / "media/avatar.mp4").string());
  EXPECT_EQ(manifest["audio_mix"]["background_music_path"], (dir / "media/music.wav").string());
}

}  // namespace

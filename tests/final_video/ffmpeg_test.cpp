// The shared FFmpeg helpers of final-video composition: program resolution, the probe, the
// checked runner, the subtitled command and the number and path helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <system_error>

#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = tavirel_api::final_video;
using tavirel_api::FfmpegFinalVideoComposer;
using tavirel_api::FinalVideoCompositionError;
using tavirel_api::FinalVideoConfigurationError;
using tavirel_api::Json;
using tavirel_api::ProcessFailure;
using tavirel_api::VideoProbeResult;
using tavirel_test::TempDir;

TEST(FinalVideoNumbers, FilterNumbersRoundToThreeDecimalsThenPrintShortest) {
  // Values are rounded to three decimals and then printed with at most six significant digits, so
  // 1234.5678 → 1234.568 → "1234.57" and 10000000.5 gives "1e+07"; -0.0004 gives "0", not "-0",
  // and 1e19 is printed in full.
  const std::vector<std::pair<double, const char*>> cases{
      {2.0, "2"},         {-0.0004, "0"},       {0.0005, "0.001"},      {1.0005, "1"},
      {0.0025, "0.003"},  {0.125, "0.125"},     {12.3456, "12.346"},    {1234.5678, "1234.57"},
      {12345.678, "12345.7"}, {10000000.5, "1e+07"}, {1e-9, "0"},       {-2.5, "-2.5"},
      {1e19, "10000000000000000000"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(fv::format_filter_number(value), text) << value;
}

TEST(FinalVideoNumbers, EvenIntRoundsTiesToEvenThenMovesOddUp) {
  // Values round half to even and an odd result moves up by one, with 2 as the floor: 0.4 → 0 → 2,
  // 1081 → 1082, -5 → 2. NaN throws.
  const std::vector<std::pair<double, std::int64_t>> cases{{2.5, 2},  {3.5, 4},     {0.4, 2},    {1, 2},
                                                           {3, 4},    {1079.6, 1080}, {1081, 1082}, {-5, 2}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(fv::even_int(value), expected) << value;
  EXPECT_THROW(fv::even_int(std::nan("")), std::invalid_argument);
}

TEST(FinalVideoNumbers, ClampKeepsPythonOrderingForNanAndCrossedBounds) {
  // An upper bound is applied first and the lower bound second, so NaN yields the upper bound and
  // crossed bounds yield the lower one: min(0.5, 0.0) = 0.0, then max with 1.0 gives 1.0.
  EXPECT_EQ(fv::clamp(std::nan(""), 0.0, 1.0), 1.0);
  EXPECT_EQ(fv::clamp(-1, 0.0, 1.0), 0.0);
  EXPECT_EQ(fv::clamp(0.5, 0.0, 1.0), 0.5);
  EXPECT_EQ(fv::clamp(0.5, 1.0, 0.0), 1.0);
}

TEST(FinalVideoNumbers, VolumeRatioReadsLooseValues) {
  // Strings are trimmed and parsed, and the result is clamped to 0..1: 2 → 1, "-inf" → 0.
  // Unparseable text, null and arrays give the default, and booleans give 1 or 0.
  const std::vector<std::pair<Json, double>> cases{
      {"0.5", 0.5}, {" 0.25 ", 0.25}, {"loud", 1.0}, {nullptr, 1.0}, {2, 1.0},        {-1, 0.0},
      {"nan", 1.0}, {"-inf", 0.0},    {true, 1.0},   {false, 0.0},   {Json::array(), 1.0}, {0.75, 0.75},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(fv::volume_ratio(value, 1.0), expected) << value.dump();
  // A null value yields the caller's default, here 0.2.
  EXPECT_EQ(fv::volume_ratio(nullptr, 0.2), 0.2);
}

TEST(FinalVideoPaths, RelativeToArtifactComparesComponentsOnly) {
  // Paths are normalised lexically and compared component by component: job-10 is not inside job-1
  // despite the shared string prefix, and a path outside the directory is returned unchanged.
  const fs::path dir = "/data/outputs/final/job-1";
  EXPECT_EQ(fv::relative_to_artifact(dir / "subtitle.ass", dir), "subtitle.ass");
  EXPECT_EQ(fv::relative_to_artifact(dir / "subtitle_frames/frame_%06d.png", dir), "subtitle_frames/frame_%06d.png");
  EXPECT_EQ(fv::relative_to_artifact(dir, dir), ".");
  EXPECT_EQ(fv::relative_to_artifact("/data/outputs/final/job-10/x.mp4", dir), "/data/outputs/final/job-10/x.mp4");
  EXPECT_EQ(fv::relative_to_artifact("/data//outputs/./final/job-1/a.ass", dir), "a.ass");
  // No resolution of "..": lexically inside is inside.
  EXPECT_EQ(fv::relative_to_artifact(dir / "../job-2/a.ass", dir), "../job-2/a.ass");
  // Relative paths are returned as given.
  EXPECT_EQ(fv::relative_to_artifact("relative/a.ass", dir), "relative/a.ass");
}

TEST(FinalVideoPaths, ArtifactEntryReportsSizeOrZero) {
  TempDir dir;
  tavirel_test::write_text(dir / "final.mp4", "12345");
  // The entry's keys are name, path, type and size_bytes, in that order, and the size is the
  // file's byte count.
  EXPECT_EQ(fv::artifact_entry(dir / "final.mp4", "video").dump(),
            Json({{"name", "final.mp4"}, {"path", (dir / "final.mp4").string()}, {"type", "video"}, {"size_bytes", 5}})
                .dump());
  // A missing path reports size 0 instead of throwing.
  EXPECT_EQ(fv::artifact_entry(dir / "missing.ass", "subtitle")["size_bytes"], 0);
  fs::create_directories(dir / "subtitle_frames");
  // A directory entry is named after the directory itself.
  EXPECT_EQ(fv::artifact_entry(dir / "subtitle_frames", "video_overlay")["name"], "subtitle_frames");
}

TEST(FinalVideoFfmpeg, ResolveNamesTheMissingProgram) {
  TempDir dir;
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and rethrows, so EXPECT_THROW also checks the type.
          fv::resolve_ffmpeg(*tavirel_test::settings_in(dir.path()));
        } catch (const FinalVideoConfigurationError& e) {
          EXPECT_STREQ(e.what(), "FFmpeg executable is not configured");
          throw;
        }
      },
      FinalVideoConfigurationError);
  const auto settings = tavirel_test::settings_in(dir.path(), {{"TAVIREL_FFMPEG_EXE", (dir / "no/ffmpeg").string()}});
  try {
    FfmpegFinalVideoComposer(settings).resolve_ffmpeg();
    FAIL() << "no error";
  } catch (const FinalVideoConfigurationError& e) {
    // A configured path that does not exist is named in the error.
    EXPECT_EQ(e.what(), "FFmpeg executable does not exist: " + (dir / "no/ffmpeg").string());
  }
}

TEST(FinalVideoProbe, ReadsFfprobeOutputWithFallbacks) {
  // Empty output, or missing or null streams, give the 1080x1920, 30-second fallback. A duration
  // is floored at 0.1 s (0.05 → 0.1), a width of 0 falls back to 1080, a numeric string height is
  // parsed, and fractional sizes are truncated (1279.9 → 1279).
  const std::vector<std::pair<const char*, VideoProbeResult>> cases{
      {"", {1080, 1920, 30.0}},
      {R"({"streams": []})", {1080, 1920, 30.0}},
      {R"({"streams": [{}]})", {1080, 1920, 30.0}},
      {R"({"programs": [], "streams": null})", {1080, 1920, 30.0}},
      {R"({"streams": [{"width": 1280, "height": 720, "duration": "12.5"}]})", {1280, 720, 12.5}},
      {R"({"streams": [{"width": 1280, "height": 720, "duration": "0.05"}]})", {1280, 720, 0.1}},
      {R"({"streams": [{"width": 0, "height": "720", "duration": "0"}]})", {1080, 720, 0.1}},
      {R"({"streams": [{"width": 1279.9, "height": 719.5}]})", {1279, 719, 30.0}},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(fv::parse_probe_output(output), expected) << output;
  // Only truly malformed JSON throws; empty output does not.
  EXPECT_THROW(fv::parse_probe_output("not json"), Json::parse_error);
  // A string field that is not a number throws invalid_argument rather than falling back.
  EXPECT_THROW(fv::parse_probe_output(R"({"streams": [{"width": "wide"}]})"), std::invalid_argument);
  EXPECT_THROW(fv::parse_probe_output(R"({"streams": [{"duration": "N/A"}]})"), std::invalid_argument);
}

TEST(FinalVideoProbe, RunsTheRealFfprobeOrFallsBackWithoutOne) {
  TempDir dir;
  const fs::path video = dir / "clip.mp4";
  tavirel_test::make_video(video, 1.0, "160x90");

  const auto with_probe = tavirel_test::settings_in(
      dir.path(), {{"TAVIREL_FFPROBE_EXE", tavirel_test::ffprobe_program().string()}});
  const VideoProbeResult probed = fv::ffprobe_video(*with_probe, video);
  EXPECT_EQ(probed.width, 160);
  EXPECT_EQ(probed.height, 90);
  EXPECT_NEAR(probed.duration_seconds, 1.0, 0.05);

  // Not configured, or configured but missing: the portrait fallback, no process started.
  const tavirel_api::ProcessRunner must_not_run = [](const auto&, const auto&) -> tavirel_api::ProcessResult {
    ADD_FAILURE() << "ran FFprobe";
    return {};
  };
  EXPECT_EQ(fv::ffprobe_video(*tavirel_test::settings_in(dir.path()), video, must_not_run),
            tavirel_api::FALLBACK_VIDEO_PROBE);
  const auto missing = tavirel_test::settings_in(dir.path(), {{"TAVIREL_FFPROBE_EXE", (dir / "nope").string()}});
  EXPECT_EQ(fv::ffprobe_video(*missing, video, must_not_run), tavirel_api::FALLBACK_VIDEO_PROBE);

  // A file FFprobe can't read is a composition error carrying FFprobe's words.
  tavirel_test::write_text(dir / "broken.mp4", "garbage");
  try {
    fv::ffprobe_video(*with_probe, dir / "broken.mp4");
    FAIL() << "no error";
  } catch (const FinalVideoCompositionError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("FFprobe source video inspection failed: ")) << e.what();
    // The composition error nests the FFprobe ProcessFailure.
    EXPECT_THROW(std::rethrow_if_nested(e), ProcessFailure);
  }
}

TEST(FinalVideoRunner, CheckedRunsReportFailuresTimeOutsAndStartErrors) {
  TempDir dir;
  // Every run below gets a 300 ms limit and runs in the given working directory.
  const auto run = tavirel_api::checked_run_command(std::chrono::milliseconds(300));
  EXPECT_NO_THROW(run({"/bin/sh", "-c", "pwd > here.txt"}, dir.path()));
  EXPECT_EQ(tavirel_test::read_text(dir / "here.txt"), fs::canonical(dir.path()).string() + "\n");

  try {
    run({"/bin/sh", "-c", "printf 'out\\r\\n'; printf 'bad\\r\\nthing' >&2; exit 3"}, dir.path());
    FAIL() << "no error";
  } catch (const ProcessFailure& e) {
    // CRLF is turned into LF in both captured streams, and the formatted error is the prefix
    // followed by stderr.
    EXPECT_EQ(e.exit_code, 3);
    EXPECT_EQ(e.stdout_text, "out\n");
    EXPECT_EQ(e.stderr_text, "bad\nthing");
    EXPECT_EQ(tavirel_api::format_process_error("Step failed", e), "Step failed: bad\nthing");
  }
  try {
    run({"/bin/sleep", "30"}, dir.path());
    FAIL() << "no error";
  } catch (const ProcessFailure& e) {
    // A timeout is reported as exit code 124 with the limit in seconds, "0.3".
    EXPECT_EQ(e.exit_code, 124);
    EXPECT_EQ(e.stderr_text, "timed out after 0.3 seconds");
  }
  // A program that cannot be started throws std::system_error, not ProcessFailure.
  EXPECT_THROW(run({(dir / "no-such-program").string()}, dir.path()), std::system_error);

  // The child's environment, when given, is the whole of it.
  const auto with_env = tavirel_api::checked_run_command(std::chrono::seconds(5),
                                                         std::map<std::string, std::string>{{"ONLY", "this"}});
  with_env({"/bin/sh", "-c", "env > env.txt"}, dir.path());
  const std::string env = tavirel_test::read_text(dir / "env.txt");
  EXPECT_NE(env.find("ONLY=this"), std::string::npos);
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST(FinalVideoComposer, SubtitledCommandInBothForms) {
  const fs::path dir = "/data/outputs/final/job-1";
  const auto ass = FfmpegFinalVideoComposer::build_subtitled_command(
      "/usr/bin/ffmpeg", "/data/outputs/video/job-0/generated_video.mp4", dir / "subtitle.ass",
      dir / "final_subtitled_video.mp4");
  // The ASS form uses -vf with the relative subtitle path and has no -shortest.
  EXPECT_EQ(ass, (std::vector<std::string>{"/usr/bin/ffmpeg", "-y", "-v", "error", "-i",
                                           "/data/outputs/video/job-0/generated_video.mp4", "-vf", "ass=subtitle.ass",
                                           "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "copy",
                                           "final_subtitled_video.mp4"}));

  tavirel_api::SubtitleOverlayAsset overlay{dir / "subtitle_frames/frame_%06d.png", "image_sequence",
                                            dir / "subtitle_frames", {"-framerate", "30"}};
  const auto frames = FfmpegFinalVideoComposer::build_subtitled_command(
      "/usr/bin/ffmpeg", "/src.mp4", dir / "subtitle.ass", dir / "final_subtitled_video.mp4", overlay);
  // The overlay form maps the filtered video and the optional audio and adds -shortest; its frame
  // pattern is relative too.
  EXPECT_EQ(frames, (std::vector<std::string>{"/usr/bin/ffmpeg", "-y", "-v", "error", "-i", "/src.mp4", "-framerate",
                                              "30", "-i", "subtitle_frames/frame_%06d.png", "-filter_complex",
                                              "[0:v][1:v]overlay=shortest=1:format=auto[vout]", "-map", "[vout]",
                                              "-map", "0:a?", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                              "copy", "-shortest", "final_subtitled_video.mp4"}));
}

TEST(FinalVideoComposer, KeepsItsCollaboratorsAndTakesADefaultRenderer) {
  TempDir dir;
  int probes = 0;
  // The empty second argument still leaves run_command callable, and probe calls go to the lambda
  // given here.
  FfmpegFinalVideoComposer composer(tavirel_test::settings_in(dir.path()), {}, [&](const fs::path&) {
    ++probes;
    return VideoProbeResult{1, 2, 3.0};
  });
  EXPECT_TRUE(composer.run_command());
  EXPECT_EQ(composer.probe_video()("x"), (VideoProbeResult{1, 2, 3.0}));
  EXPECT_EQ(probes, 1);
  // There is no effect director unless one is passed, while an overlay renderer is always
  // provided.
  EXPECT_EQ(composer.subtitle_effect_director(), nullptr);
  EXPECT_NE(composer.subtitle_overlay_renderer(), nullptr);
}

}  // namespace

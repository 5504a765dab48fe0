// The preview builder against the real FFmpeg, and its errors through injected runners.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/final_video/preview.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"

namespace {

namespace fs = std::filesystem;
using tavirel_api::FfmpegPreviewBuilder;
using tavirel_api::Json;
using tavirel_api::PreviewConfigurationError;
using tavirel_api::PreviewGenerationError;
using tavirel_api::ProcessFailure;
using tavirel_api::RunCommand;
using tavirel_api::RunnerContext;
using tavirel_test::TempDir;

// A minimal script whose PlayResX/PlayResY match the 1280x720 canvas the command renders, with one
// bottom-centred Default line over the first three seconds. Alignment 2 and MarginV 60 put the
// text in the lower band that the first test scans from row 600 down. The line mixes CJK and Latin
// text.
constexpr const char* ASS_DOCUMENT = R"([Script Info]
ScriptType: v4.00+
PlayResX: 1280
PlayResY: 720

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Microsoft YaHei,56,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,0,0,0,0,100,100,0,0,1,2,0,2,40,40,60,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.00,0:00:03.00,Default,,0,0,0,,你好，世界 Hello
)";

// Builds settings rooted in the temp folder with only TAVIREL_FFMPEG_EXE set. The default is the
// system FFmpeg that the real-render tests run, and the report is expected to echo that path back.
std::shared_ptr<const tavirel_api::Settings> settings_with_ffmpeg(const TempDir& dir,
                                                                   const std::string& ffmpeg = "/usr/bin/ffmpeg") {
  return tavirel_test::settings_in(dir.path(), {{"TAVIREL_FFMPEG_EXE", ffmpeg}});
}

RunnerContext context_in(const fs::path& job_dir) {
  // The job id "job-7" is what the report must carry. The artifact folder is only named here, not
  // created, so the configuration test can check it still does not exist afterwards.
  return RunnerContext{"job-7", job_dir, job_dir / "artifacts", std::make_shared<const Json>(Json::object()), {}};
}

struct Inputs {
  fs::path audio, subtitle;
};

// Puts both inputs inside the artifact folder under the names the command test uses, so the
// command refers to them relatively. The folder is created first because make_wav and write_text
// write straight into it.
Inputs write_inputs(const fs::path& artifact_dir, double seconds) {
  Inputs in{artifact_dir / "generated_voice.wav", artifact_dir / "subtitle.ass"};
  fs::create_directories(artifact_dir);
  tavirel_test::make_wav(in.audio, seconds);
  tavirel_test::write_text(in.subtitle, ASS_DOCUMENT);
  return in;
}

// Returns the duration of the first stream of the given codec type, parsed with stod because the
// probe JSON holds it as a string. With no such stream it records a non-fatal failure and returns
// 0, so the test goes on.
double stream_duration(const Json& probe, const std::string& type) {
  for (const auto& stream : probe.at("streams"))
    if (stream.at("codec_type") == type) return std::stod(stream.at("duration").get<std::string>());
  ADD_FAILURE() << "no " << type << " stream in " << probe.dump();
  return 0.0;
}

TEST(PreviewBuilder, RendersTheSubtitlesOverTheVoiceAndEndsWithIt) {
  TempDir dir;
  const auto context = context_in(dir / "job");
  const Inputs in = write_inputs(context.artifact_dir, 3.0);
  FfmpegPreviewBuilder builder(settings_with_ffmpeg(dir));

  // The real FFmpeg renders here, and the outputs land at fixed names inside the artifact folder.
  const auto result = builder.build(context, in.audio, in.subtitle, 3.0);
  EXPECT_EQ(result.preview_path, context.artifact_dir / "preview.mp4");
  EXPECT_EQ(result.report_path, context.artifact_dir / "preview_report.json");
  // size_bytes must equal the size of the file actually on disk, not an estimate.
  EXPECT_EQ(result.size_bytes, static_cast<std::int64_t>(fs::file_size(result.preview_path)));

  const Json probe = tavirel_test::probe_media(result.preview_path);
  // The video is expected as stream 0, ahead of the audio.
  const Json& video = probe.at("streams").at(0);
  EXPECT_EQ(video.at("codec_name"), "h264");
  EXPECT_EQ(video.at("width"), 1280);
  EXPECT_EQ(video.at("height"), 720);
  const double audio_seconds = stream_duration(probe, "audio");
  // The audio must keep the WAV's three seconds to within 0.05 s.
  EXPECT_NEAR(audio_seconds, 3.0, 0.05);
  // The picture stops with the voice, not two seconds of encoder backlog later.
  EXPECT_LE(stream_duration(probe, "video"), audio_seconds + 0.2);

  // The subtitle is burned in: the bottom band differs from the plain background.
  const fs::path frame = dir / "frame.png";
  // Grabs one frame at 1 s, inside the 0 to 3 s span of the dialogue line.
  tavirel_test::make_media({"-ss", "1", "-i", result.preview_path.string(), "-frames:v", "1", frame.string()});
  const std::string rgb = tavirel_test::decode_rgb(frame, dir / "frame.rgb");
  // Raw RGB is 1280 × 720 × 3 = 2,764,800 bytes, so any other size means a wrong frame size or
  // format.
  ASSERT_EQ(rgb.size(), 1280u * 720u * 3u);
  int bright = 0;
  // Starts at byte 600 × 1280 × 3 = 2,304,000, the first pixel of row 600, and steps one pixel at
  // a time, reading only the red byte of rows 600 to 719.
  for (std::size_t i = 600u * 1280u * 3u; i < rgb.size(); i += 3)
    if (static_cast<unsigned char>(rgb[i]) > 200) ++bright;
  // More than 500 bright pixels in that band can only come from the burned-in text.
  EXPECT_GT(bright, 500);

  const Json report = tavirel_api::read_json_file(result.report_path);
  std::vector<std::string> keys;
  // The expected key order is not alphabetical, so this pins the order in which the builder writes
  // the report's keys.
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "stage", "ffmpeg_exe", "audio", "subtitle", "duration_seconds",
                                            "size_bytes", "artifacts", "updated_at"}));
  EXPECT_EQ(report["job_id"], "job-7");
  EXPECT_EQ(report["stage"], "preview");
  EXPECT_EQ(report["ffmpeg_exe"], "/usr/bin/ffmpeg");
  EXPECT_EQ(report["audio"], in.audio.string());
  EXPECT_EQ(report["subtitle"], in.subtitle.string());
  // A whole-number duration must stay a float (3.0), not become the integer 3.
  EXPECT_TRUE(report["duration_seconds"].is_number_float());
  EXPECT_EQ(report["duration_seconds"], 3.0);
  EXPECT_EQ(report["size_bytes"], result.size_bytes);
  // Comparing dumps also checks the key order inside the artifact entry.
  EXPECT_EQ(report["artifacts"].dump(), Json::array({Json{{"name", "preview.mp4"},
                                                          {"path", result.preview_path.string()},
                                                          {"type", "video"}}})
                                            .dump());
  const std::string updated_at = report["updated_at"];
  // The timestamp must be written with an explicit UTC offset and must parse back with
  // DateTime::parse.
  EXPECT_TRUE(updated_at.ends_with("+00:00")) << updated_at;
  EXPECT_TRUE(tavirel_api::DateTime::parse(updated_at).has_value());
  // Written as the system writes JSON files: indented, no newline after the brace.
  const std::string text = tavirel_test::read_text(result.report_path);
  // The file must open with a brace, a newline and a two-space indent.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  // The last byte is the closing brace, with no trailing newline.
  EXPECT_EQ(text.back(), '}');
}

TEST(PreviewBuilder, SecondBuildReplacesBothFilesAndANullDurationIsWrittenAsNull) {
  TempDir dir;
  const auto context = context_in(dir / "job");
  const Inputs in = write_inputs(context.artifact_dir, 1.0);
  // Five-byte stale files at both output names must be replaced, not appended to or kept.
  tavirel_test::write_text(context.artifact_dir / "preview.mp4", "stale");
  tavirel_test::write_text(context.artifact_dir / "preview_report.json", "stale");
  FfmpegPreviewBuilder builder(settings_with_ffmpeg(dir));

  const auto result = builder.build(context, in.audio, in.subtitle, std::nullopt);
  // Over 1000 bytes shows a real render replaced the five-byte "stale" file.
  EXPECT_GT(result.size_bytes, 1000);
  EXPECT_TRUE(tavirel_api::read_json_file(result.report_path)["duration_seconds"].is_null());
}

TEST(PreviewBuilder, CommandNamesFilesInsideTheArtifactFolderRelatively) {
  const fs::path artifacts = "/data/outputs/job-7";
  const auto inside =
      FfmpegPreviewBuilder::build_command("/usr/bin/ffmpeg", artifacts / "generated_voice.wav",
                                          artifacts / "subtitle.ass", artifacts / "preview.mp4");
  // Inputs and output inside the artifact folder appear as bare names: the audio at index 9, the
  // subtitle in the -vf value at index 11, and the output last. The -shortest, +shortest and
  // -max_interleave_delta flags are in the command whose result the first test checks, where the
  // picture ends with the voice.
  EXPECT_EQ(inside, (std::vector<std::string>{"/usr/bin/ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                              "color=c=0x151719:s=1280x720:r=30", "-i", "generated_voice.wav", "-vf",
                                              "ass=subtitle.ass", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                              "aac", "-shortest", "-fflags", "+shortest", "-max_interleave_delta",
                                              "100M", "preview.mp4"}));

  // Outside the folder: the full path, unquoted; a relative one is made absolute first, since
  // FFmpeg runs inside the artifact folder.
  const auto outside = FfmpegPreviewBuilder::build_command("/usr/bin/ffmpeg", "voice/generated_voice.wav",
                                                           "/elsewhere/subtitle.ass", artifacts / "preview.mp4");
  // The relative audio path is resolved against the process's current directory, not the artifact
  // folder.
  EXPECT_EQ(outside[9], (fs::current_path() / "voice/generated_voice.wav").string());
  EXPECT_EQ(outside[11], "ass=/elsewhere/subtitle.ass");
  // The output sits in the artifact folder, so it stays a bare name even though the inputs do not.
  EXPECT_EQ(outside.back(), "preview.mp4");
}

TEST(PreviewBuilder, ConfigurationErrorsComeBeforeAnythingIsWritten) {
  TempDir dir;
  const auto context = context_in(dir / "job");
  // An empty environment gives the "not configured" error. A path that does not exist gives the
  // "does not exist" error with that path.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases{
      {{}, "FFmpeg executable is not configured"},
      {{{"TAVIREL_FFMPEG_EXE", (dir / "missing/ffmpeg").string()}},
       "FFmpeg executable does not exist: " + (dir / "missing/ffmpeg").string()},
  };
  for (const auto& [env, message] : cases) {
    FfmpegPreviewBuilder builder(tavirel_test::settings_in(dir.path(), env));
    try {
      // The inputs are missing too, yet the configuration error wins, so FFmpeg is checked before
      // the inputs.
      builder.build(context, dir / "missing.wav", dir / "missing.ass", 1.0);
      ADD_FAILURE() << "no error for " << message;
    } catch (const PreviewConfigurationError& e) {
      EXPECT_EQ(e.what(), message);
    }
    // No artifact folder may be created when configuration fails.
    EXPECT_FALSE(fs::exists(context.artifact_dir));
  }
}

TEST(PreviewBuilder, MissingInputsAreNamedAudioFirst) {
  TempDir dir;
  const auto context = context_in(dir / "job");
  fs::create_directories(dir / "in");
  tavirel_test::write_text(dir / "in/voice.wav", "x");
  tavirel_test::write_text(dir / "in/subtitle.ass", "x");
  // This runner fails the test if it is ever called, proving the input checks run before FFmpeg.
  FfmpegPreviewBuilder builder(settings_with_ffmpeg(dir), [](const auto&, const auto&) { FAIL() << "ran FFmpeg"; });
  // When both inputs are missing only the audio is named. The subtitle is reported once the audio
  // exists.
  const std::vector<std::tuple<fs::path, fs::path, std::string>> cases{
      {dir / "none.wav", dir / "none.ass", "Preview audio input does not exist: " + (dir / "none.wav").string()},
      {dir / "in/voice.wav", dir / "none.ass", "Preview subtitle input does not exist: " + (dir / "none.ass").string()},
  };
  for (const auto& [audio, subtitle, message] : cases) {
    try {
      builder.build(context, audio, subtitle, 1.0);
      ADD_FAILURE() << "no error for " << message;
    } catch (const PreviewGenerationError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(PreviewBuilder, FailedRunsBecomeGenerationErrorsWithTheirOutput) {
  TempDir dir;
  const auto context = context_in(dir / "job");
  const Inputs in = write_inputs(context.artifact_dir, 0.5);
  const fs::path preview = context.artifact_dir / "preview.mp4";
  struct Case {
    RunCommand run;
    std::string message;
  };
  // An empty or whitespace-only stderr with empty stdout gives the bare message. Non-empty stderr
  // is trimmed and appended, and stdout is then ignored. Stdout is used only when stderr is empty,
  // so the whitespace-only stderr case still gets the bare message. A runner's own
  // PreviewGenerationError passes through unchanged. A runner that returns without writing
  // anything yields the "not created" error with the final preview path.
  const std::vector<Case> cases{
      {[](const auto&, const auto&) { throw ProcessFailure(1, "", ""); }, "FFmpeg preview generation failed"},
      {[](const auto&, const auto&) { throw ProcessFailure(1, "stdout only", " \n "); },
       "FFmpeg preview generation failed"},
      {[](const auto&, const auto&) { throw ProcessFailure(1, "ignored", "\n  Invalid data found  \n"); },
       "FFmpeg preview generation failed: Invalid data found"},
      {[](const auto&, const auto&) { throw ProcessFailure(1, "\nfrom stdout\n", ""); },
       "FFmpeg preview generation failed: from stdout"},
      {[](const auto&, const auto&) { throw PreviewGenerationError("the runner's own"); }, "the runner's own"},
      {[](const auto&, const auto&) {}, "FFmpeg completed but preview was not created: " + preview.string()},
  };
  for (const auto& c : cases) {
    FfmpegPreviewBuilder builder(settings_with_ffmpeg(dir), c.run);
    try {
      builder.build(context, in.audio, in.subtitle, 0.5);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const PreviewGenerationError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // No failure may leave a report behind.
    EXPECT_FALSE(fs::exists(context.artifact_dir / "preview_report.json"));
  }
}

// A render that breaks off (killed, timed out, a full disk) leaves what it wrote nowhere, and
// the last good preview stays whole.
TEST(PreviewBuilder, AFailedRenderKeepsTheLastGoodPreview) {
  TempDir dir;
  const auto context = context_in(dir / "job");
  const Inputs in = write_inputs(context.artifact_dir, 0.5);
  tavirel_test::write_text(context.artifact_dir / "preview.mp4", "the good preview");
  // The runner writes a partial file under whatever output name the command carries, then fails
  // with exit code 124.
  FfmpegPreviewBuilder builder(settings_with_ffmpeg(dir), [](const auto& command, const fs::path& cwd) {
    tavirel_test::write_text(cwd / command.back(), "half");
    throw ProcessFailure(124, "", "timed out");
  });
  EXPECT_THROW(builder.build(context, in.audio, in.subtitle, 0.5), PreviewGenerationError);
  // The preview is untouched and the listing shows no extra file, so the partial render went to a
  // separate name that was removed after the failure.
  EXPECT_EQ(tavirel_test::read_text(context.artifact_dir / "preview.mp4"), "the good preview");
  std::vector<std::string> names;
  // entry.path().filename() converts to std::string here, so the names can be sorted and compared.
  for (const auto& entry : fs::directory_iterator(context.artifact_dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"generated_voice.wav", "preview.mp4", "subtitle.ass"}));
}

TEST(PreviewBuilder, RealFfmpegFailureKeepsTheProcessFailureAsCause) {
  TempDir dir;
  const auto context = context_in(dir / "job");
  fs::create_directories(context.artifact_dir);
  // Non-audio bytes at the audio path make the real FFmpeg exit with an error.
  tavirel_test::write_text(context.artifact_dir / "generated_voice.wav", "not audio at all");
  tavirel_test::write_text(context.artifact_dir / "subtitle.ass", ASS_DOCUMENT);
  FfmpegPreviewBuilder builder(settings_with_ffmpeg(dir));
  try {
    builder.build(context, context.artifact_dir / "generated_voice.wav", context.artifact_dir / "subtitle.ass", 1.0);
    FAIL() << "no error";
  } catch (const PreviewGenerationError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("FFmpeg preview generation failed: ")) << e.what();
    // FFmpeg's own stderr, which names the bad input, is carried into the message.
    EXPECT_NE(std::string(e.what()).find("generated_voice.wav"), std::string::npos) << e.what();
    try {
      // The ProcessFailure travels as a nested exception, so rethrow_if_nested must raise it with
      // its non-zero exit code.
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const ProcessFailure& cause) {
      EXPECT_NE(cause.exit_code, 0);
    }
  }
  EXPECT_FALSE(fs::exists(context.artifact_dir / "preview_report.json"));
}

TEST(PreviewBuilder, HungFfmpegIsStoppedByItsTimeOut) {
  TempDir dir;
  const auto context = context_in(dir / "job");
  const Inputs in = write_inputs(context.artifact_dir, 0.5);
  const fs::path ffmpeg = tavirel_test::write_script(dir / "bin", "ffmpeg", "echo starting >&2\nexec sleep 30\n");
  FfmpegPreviewBuilder builder(settings_with_ffmpeg(dir, ffmpeg.string()),
                               tavirel_api::checked_run_command(std::chrono::milliseconds(300)));
  try {
    builder.build(context, in.audio, in.subtitle, 0.5);
    FAIL() << "no error";
  } catch (const PreviewGenerationError& e) {
    // The stderr captured before the kill comes first, then the runner's timeout note with the
    // limit shown as 0.3 seconds.
    EXPECT_EQ(std::string(e.what()), "FFmpeg preview generation failed: starting\ntimed out after 0.3 seconds");
  }
}

TEST(PreviewBuilder, AFolderAtAnInputPathPassesTheCheckAndReachesFfmpeg) {
  TempDir dir;
  const auto context = context_in(dir / "job");
  // A directory sits at the audio path and passes the existence check.
  fs::create_directories(context.artifact_dir / "voice_folder");
  tavirel_test::write_text(context.artifact_dir / "subtitle.ass", ASS_DOCUMENT);
  std::vector<std::string> seen;
  fs::path seen_cwd;
  FfmpegPreviewBuilder builder(settings_with_ffmpeg(dir), [&](const auto& command, const fs::path& cwd) {
    seen = command;
    seen_cwd = cwd;
    tavirel_test::write_text(cwd / command.back(), "video");
  });
  const auto result =
      builder.build(context, context.artifact_dir / "voice_folder", context.artifact_dir / "subtitle.ass", 2.5);
  // The runner sees the folder's bare name at the audio slot and runs inside the artifact folder.
  EXPECT_EQ(seen.at(9), "voice_folder");
  EXPECT_EQ(seen_cwd, context.artifact_dir);
  // Five is the length of "video", the bytes the runner wrote at the output name.
  EXPECT_EQ(result.size_bytes, 5);
}

}  // namespace

/*
 * Tests the ffprobe-backed video metadata probe and the text helpers next to it. Most probe tests
 * pass a fake process runner that records each argv and returns a canned ProcessResult, so one
 * test checks both the JSON document built from ffprobe's reply and the exact command line. The
 * VideoProbeWithFfprobe tests instead make media with a real ffmpeg from PATH and probe it with
 * /usr/bin/ffprobe. The probe always answers with a Json document: width, height, resolution and
 * orientation on success, or a two-key document with video_metadata_status and a reason or
 * video_metadata_error.
 */
#include "tavirel_api/assets/video_probe.hpp"

#include <gtest/gtest.h>

#include "support/process_fakes.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"

namespace tavirel_api {
namespace {

using tavirel_test::result;

namespace fs = std::filesystem;
using tavirel_test::TempDir;
using namespace std::chrono_literals;

// Settings here are a fresh default object with only ffprobe_exe set, so the probe sees no other
// configuration.
std::shared_ptr<Settings> make_settings(std::optional<fs::path> ffprobe) {
  auto settings = std::make_shared<Settings>();
  settings->ffprobe_exe = std::move(ffprobe);
  return settings;
}

// Runs ffmpeg with "-v error -y", so an existing output file is overwritten, then the caller's
// arguments, then the output path last. A failed ASSERT here returns from this helper only, with
// ffmpeg's stderr in the message.
void make_media(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  const ProcessResult r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
}

// Cases that expect this prefix check only the prefix and that some text follows it, because the
// rest is the parser's own error text.
const std::string INVALID = "ffprobe returned invalid video metadata: ";

TEST(UsageAndLanguage, TextRules) {
  // Only "voice_reference" matches, after surrounding whitespace is trimmed and case is ignored;
  // the spaced form, other words, empty, blank and nullopt all give false.
  const std::vector<std::pair<std::optional<std::string>, bool>> usages{
      {" \tVoice_Reference \n", true}, {"voice_reference", true}, {"voice reference", false},
      {"voice", false},               {"", false},               {"   ", false},
      {std::nullopt, false},
  };
  for (const auto& [usage, expected] : usages) EXPECT_EQ(is_voice_reference_usage(usage), expected) << usage.value_or("<none>");

  // Languages are trimmed and lowercased, and empty or whitespace-only input falls back to "zh"; a
  // region suffix stays, so "zh-CN" becomes "zh-cn".
  const std::vector<std::pair<std::string, std::string>> languages{
      {"  EN  ", "en"}, {"", "zh"}, {" \t ", "zh"}, {"zh-CN", "zh-cn"}, {"ja", "ja"}};
  for (const auto& [language, expected] : languages) EXPECT_EQ(normalize_language(language), expected) << language;
}

TEST(VideoOrientation, ByTheLongerSide) {
  // The larger side decides: 1080 wide by 1920 high is portrait, and equal sides are square.
  EXPECT_EQ(video_orientation(1080, 1920), "portrait");
  EXPECT_EQ(video_orientation(1920, 1080), "landscape");
  EXPECT_EQ(video_orientation(720, 720), "square");
}

TEST(VideoProbe, WithoutFfprobeReportsSkippedAndRunsNothing) {
  // Both nullopt and an empty path count as unconfigured; the run counter staying at 0 shows that
  // no process was started.
  for (const auto& ffprobe : std::vector<std::optional<fs::path>>{std::nullopt, fs::path()}) {
    int runs = 0;
    FfprobeVideoMetadataProbe probe(make_settings(ffprobe), [&](const std::vector<std::string>&, const ProcessOptions&) {
      ++runs;
      return result(0, "");
    });
    EXPECT_EQ(probe.probe("/a/v.mp4").dump(), R"({"video_metadata_status":"skipped","reason":"ffprobe is not configured"})");
    EXPECT_EQ(runs, 0);
  }
}

TEST(VideoProbe, ReadsEveryOutputIntoADocument) {
  struct Case {
    ProcessResult run;
    std::string expected;  // whole document, or the failure message when it starts with "!"
  };
  // This is 1300 characters: 300 'x' then 1000 'y'. In a failing run with empty stderr, the
  // message falls back to stdout and keeps only the last 1000 characters, which are all 'y'.
  const std::string tail_source = std::string(300, 'x') + std::string(1000, 'y');
  // Only the first stream is read. Numeric strings and floats are accepted, and 480.9 is truncated
  // to 480. A missing, zero, null or negative side gives "empty video dimensions", but a
  // non-numeric string or an array gives the invalid-metadata prefix. The same prefix covers empty
  // or absent streams, non-array streams, non-object entries, a non-object reply and unparsable
  // text. On a nonzero exit, stderr is preferred over stdout.
  const std::vector<Case> cases{
      {result(0, R"({"programs":[],"streams":[{"width":1080,"height":1920}]})"),
       R"({"width":1080,"height":1920,"resolution":"1080x1920","orientation":"portrait"})"},
      {result(0, R"({"streams":[{"width":"640","height":480.9}]})"),
       R"({"width":640,"height":480,"resolution":"640x480","orientation":"landscape"})"},
      {result(0, R"({"streams":[{"height":1080}]})"), "!ffprobe returned empty video dimensions"},
      {result(0, R"({"streams":[{"width":0,"height":1080}]})"), "!ffprobe returned empty video dimensions"},
      {result(0, R"({"streams":[{"width":null,"height":-5}]})"), "!ffprobe returned empty video dimensions"},
      {result(0, R"({"streams":[{"width":-4,"height":5}]})"), "!ffprobe returned empty video dimensions"},
      {result(0, R"({"programs":[],"streams":[]})"), "!" + INVALID},
      {result(0, R"({"streams":null})"), "!" + INVALID},
      {result(0, R"({})"), "!" + INVALID},
      {result(0, R"({"streams":{}})"), "!" + INVALID},
      {result(0, R"({"streams":{"0":{"width":1,"height":1}}})"), "!" + INVALID},
      {result(0, R"({"streams":"abc"})"), "!" + INVALID},
      {result(0, R"({"streams":[7]})"), "!" + INVALID},
      {result(0, R"([1,2])"), "!" + INVALID},
      {result(0, R"({"streams":[{"width":"wide","height":1}]})"), "!" + INVALID},
      {result(0, R"({"streams":[{"width":[1],"height":1}]})"), "!" + INVALID},
      {result(0, ""), "!" + INVALID},
      {result(0, "{\"streams\": [{"), "!" + INVALID},
      {result(1, "", ""), "!ffprobe failed: "},
      {result(1, "out", "bad file\n"), "!ffprobe failed: bad file\n"},
      {result(1, tail_source, ""), "!ffprobe failed: " + std::string(1000, 'y')},
  };
  // Each case gets a fresh probe and command list, so the check below proves exactly one process
  // run per probe call.
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> commands;
    FfprobeVideoMetadataProbe probe(make_settings(fs::path("ffprobe")),
                                    [&](const std::vector<std::string>& argv, const ProcessOptions&) {
                                      commands.push_back(argv);
                                      return c.run;
                                    });
    const Json out = probe.probe("/media/v.mp4");
    if (c.expected.starts_with("!")) {
      SCOPED_TRACE(c.run.stdout_text);
      // Failed documents carry exactly two keys: the status and the error.
      ASSERT_EQ(out.size(), 2u) << out;
      EXPECT_EQ(out["video_metadata_status"], "failed");
      const std::string message = out["video_metadata_error"];
      const std::string want = c.expected.substr(1);
      if (want == INVALID) {
        EXPECT_TRUE(message.starts_with(INVALID)) << message;
        EXPECT_GT(message.size(), INVALID.size()) << "the error text follows the prefix";
      } else {
        EXPECT_EQ(message, want);
      }
    } else {
      EXPECT_EQ(out.dump(), c.expected);
    }
    ASSERT_EQ(commands.size(), 1u);
    // The configured executable comes first, followed by the first video stream only, width and
    // height only, JSON output, and the media path last.
    EXPECT_EQ(commands[0], (std::vector<std::string>{"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                     "stream=width,height", "-of", "json", "/media/v.mp4"}));
  }
}

TEST(VideoProbeWithFfprobe, MeasuresARealVideo) {
  TempDir dir;
  const fs::path video = dir / "tall.mp4";
  // A 0.2-second 1080x1920 test pattern, so the real probe must report portrait.
  make_media({"-f", "lavfi", "-i", "testsrc=size=1080x1920:rate=25:duration=0.2", "-pix_fmt", "yuv420p"}, video);
  FfprobeVideoMetadataProbe probe(make_settings(fs::path("/usr/bin/ffprobe")));
  EXPECT_EQ(probe.probe(video).dump(),
            R"({"width":1080,"height":1920,"resolution":"1080x1920","orientation":"portrait"})");
}

TEST(VideoProbeWithFfprobe, AudioOnlyFileHasNoStream) {
  TempDir dir;
  const fs::path audio = dir / "a.wav";
  // A sine-only WAV has no video stream, so "-select_streams v:0" yields empty streams and the
  // same invalid-metadata failure as the faked empty list.
  make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5"}, audio);
  FfprobeVideoMetadataProbe probe(make_settings(fs::path("/usr/bin/ffprobe")));
  const Json out = probe.probe(audio);
  EXPECT_EQ(out["video_metadata_status"], "failed");
  EXPECT_TRUE(out["video_metadata_error"].get<std::string>().starts_with(INVALID)) << out;
}

TEST(VideoProbeWithFfprobe, UnreadableFileMissingProgramHangAndFailureAreFailedDocuments) {
  TempDir dir;
  tavirel_test::write_text(dir / "junk.mp4", "not a video");
  {
    // The real ffprobe fails on text content, and its stderr is expected to name the input file.
    FfprobeVideoMetadataProbe probe(make_settings(fs::path("/usr/bin/ffprobe")));
    const Json out = probe.probe(dir / "junk.mp4");
    EXPECT_EQ(out["video_metadata_status"], "failed");
    EXPECT_TRUE(out["video_metadata_error"].get<std::string>().starts_with("ffprobe failed: ")) << out;
    EXPECT_NE(out["video_metadata_error"].get<std::string>().find("junk.mp4"), std::string::npos) << out;
  }
  {
    // A nonexistent executable fails at launch, and the OS error text is carried under the same
    // "ffprobe failed: " prefix.
    FfprobeVideoMetadataProbe probe(make_settings(dir / "missing-ffprobe"));
    const std::string message = probe.probe(dir / "junk.mp4")["video_metadata_error"];
    EXPECT_TRUE(message.starts_with("ffprobe failed: ")) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  }
  {
    const fs::path hang = tavirel_test::write_script(dir / "bin", "hang", "sleep 30\n");
    // With both timeouts at 200ms, the 30-second sleep is cut off and reported in seconds as 0.2.
    FfprobeVideoMetadataProbe probe(make_settings(hang), {}, MediaProcessTimeouts{200ms, 200ms});
    EXPECT_EQ(probe.probe(dir / "junk.mp4").dump(),
              R"({"video_metadata_status":"failed","video_metadata_error":"ffprobe failed: timed out after 0.2 seconds"})");
  }
  {
    // The script writes to stderr and exits 1; the message keeps that stderr verbatim, including
    // the trailing newline.
    const fs::path fail = tavirel_test::write_script(dir / "bin", "fail", "echo 'moov atom not found' >&2\nexit 1\n");
    FfprobeVideoMetadataProbe probe(make_settings(fail));
    EXPECT_EQ(probe.probe(dir / "junk.mp4").dump(),
              R"({"video_metadata_status":"failed","video_metadata_error":"ffprobe failed: moov atom not found\n"})");
  }
}

}  // namespace
}  // namespace tavirel_api

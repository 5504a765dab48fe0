/*
 * Checks how prepare turns an uploaded recording into a voice reference. It probes the duration
 * with ffprobe and keeps a recording that is no longer than the target as its own reference. For a
 * longer one it runs an FFmpeg silence analysis, then a third FFmpeg run that writes
 * "<stem>.reference.wav" beside the source. The first half replaces the programs with FakeMedia, a
 * runner that records every argv and answers by its shape, so exact commands, filter chains,
 * records and error texts can be compared. The second half runs the real programs under /usr/bin
 * on tones made by FFmpeg's lavfi generators.
 */
#include "tavirel_api/assets/clip_processor.hpp"

#include <gtest/gtest.h>

#include "support/process_fakes.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

using tavirel_test::result;

namespace fs = std::filesystem;
using tavirel_test::TempDir;
using namespace std::chrono_literals;

// The target becomes the configured reference duration. The program paths default to the bare
// names "ffprobe" and "ffmpeg", which FakeMedia's runner matches on argv[0]. Passing nullopt or an
// empty path stands for a program that is not configured.
std::shared_ptr<Settings> make_settings(double target, std::optional<fs::path> ffprobe = fs::path("ffprobe"),
                                        std::optional<fs::path> ffmpeg = fs::path("ffmpeg")) {
  auto settings = std::make_shared<Settings>();
  settings->cosyvoice3_reference_duration_seconds = target;
  settings->ffprobe_exe = std::move(ffprobe);
  settings->ffmpeg_exe = std::move(ffmpeg);
  return settings;
}

// Matches a whole argv element, not a substring, so the filter and flag tests below need the exact
// text.
bool has_arg(const std::vector<std::string>& argv, std::string_view arg) {
  return std::find(argv.begin(), argv.end(), arg) != argv.end();
}

// Stands in for FFprobe and FFmpeg: answers each of the three runs from its fields and writes
// the clip file the way FFmpeg would.
struct FakeMedia {
  // The default "60.000000\n" means 60 seconds, longer than every target used here, so prepare
  // goes on to both FFmpeg runs unless a test overrides it.
  ProcessResult duration = result(0, "60.000000\n");
  ProcessResult silences = result(0, "");
  ProcessResult clip = result(0, "");
  // When false, the clip run reports success but leaves no file, which produces the "did not
  // create" error.
  bool create_clip = true;
  // Holds every argv in call order. Tests count the entries to see how far prepare got before
  // stopping.
  std::vector<std::vector<std::string>> commands;

  // The lambda captures this, so the FakeMedia must outlive every call made through the runner.
  // Each test keeps both in the same scope.
  ProcessRunner runner() {
    return [this](const std::vector<std::string>& argv, const ProcessOptions&) {
      commands.push_back(argv);
      // Dispatch is by shape. argv[0] "ffprobe" is the duration probe, an argv holding the
      // silencedetect filter is the analysis, and anything else is taken as the clip run. The clip
      // run writes a stub file at its last argument, the output path, only when its exit code is
      // 0.
      if (argv[0] == "ffprobe") return duration;
      if (has_arg(argv, "silencedetect=noise=-35dB:d=0.2")) return silences;
      if (create_clip && clip.exit_code == 0) tavirel_test::write_text(argv.back(), "RIFF");
      return clip;
    };
  }
  // Only the clip run carries "-y" among the faked calls. Its filter chain is the element just
  // before the output path. The result is "" when no clip run happened.
  std::string filter_chain() const {
    for (const auto& argv : commands)
      if (has_arg(argv, "-y")) return argv[argv.size() - 2];
    return "";
  }
};

// Builds text shaped like FFmpeg's stderr log. A progress line comes first, and the parser has to
// skip it, followed by one silence_start line per value given.
std::string silence_log(const std::vector<std::string>& starts) {
  std::string out = "size=N/A time=00:01:00.00 bitrate=N/A speed= 900x\n";
  for (const auto& s : starts) out += "[silencedetect @ 0x5555] silence_start: " + s + "\n";
  return out;
}

// Real media made by FFmpeg's generators.
void make_media(const std::vector<std::string>& args, const fs::path& out) {
  // Uses "-v error" with "-y" to overwrite, and appends the output path last. The ASSERT only
  // leaves this helper, so a test that calls it keeps running after a failed generation.
  std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  const ProcessResult r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
}

// tone, silence, tone (seconds each)
void make_tone_gap_tone(const fs::path& out, double tone1, double gap, double tone2) {
  // Three lavfi inputs are joined as audio only (v=0:a=1). std::to_string writes six decimals, so
  // 3.5 becomes "3.500000".
  make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(tone1), "-f", "lavfi", "-i",
              "anullsrc=r=44100:cl=mono:d=" + std::to_string(gap), "-f", "lavfi", "-i",
              "sine=frequency=440:duration=" + std::to_string(tone2), "-filter_complex",
              "[0][1][2]concat=n=3:v=0:a=1"},
             out);
}

// ---------------------------------------------------------------------------------------------

TEST(DurationLabel, RoundsHalfToEvenAndAddsHoursFromOneHour) {
  // The rounding cases trace as follows. 0.5 gives 0, while 1.5 and 2.5 both give 2. 59.5 rounds
  // to 60 and prints "1:00". 3599.6 rounds to 3600 and switches to the hour form. A negative value
  // prints as "0:00".
  const std::vector<std::pair<double, std::string>> cases{
      {0.4, "0:00"},   {0.5, "0:00"},       {1.5, "0:02"},    {2.5, "0:02"},      {5, "0:05"},
      {12.5, "0:12"},  {59.5, "1:00"},      {75, "1:15"},     {3599.6, "1:00:00"}, {3600, "1:00:00"},
      {3725, "1:02:05"}, {36000, "10:00:00"}, {-3, "0:00"},
  };
  for (const auto& [seconds, label] : cases) EXPECT_EQ(format_duration_label(seconds), label) << seconds;
}

TEST(AudioProcessingSkipped, HoldsStatusAndReason) {
  // The dump is compared as text, so the key order of the two fields is fixed as well.
  EXPECT_EQ(audio_processing_skipped("why").dump(),
            R"({"audio_processing_status":"skipped","audio_processing_warning":"why"})");
}

TEST(ReferenceAudioPath, ReadsOnlyANonBlankTextInsideTheRecord) {
  // A path is accepted only when voice_reference is an object holding a string that is not blank.
  // Surrounding spaces and newlines are trimmed. A string record, a number, a blank text or
  // non-object metadata all give nullopt.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases{
      {Json::object(), std::nullopt},
      {Json{{"voice_reference", "x.wav"}}, std::nullopt},
      {Json{{"voice_reference", {{"reference_audio_path", "   "}}}}, std::nullopt},
      {Json{{"voice_reference", {{"reference_audio_path", 5}}}}, std::nullopt},
      {Json{{"voice_reference", Json::object()}}, std::nullopt},
      {Json{{"voice_reference", {{"reference_audio_path", " /a/b.reference.wav \n"}}}}, "/a/b.reference.wav"},
      {Json::array(), std::nullopt},
  };
  for (const auto& [metadata, expected] : cases) EXPECT_EQ(reference_audio_path_from_metadata(metadata), expected) << metadata;
}

TEST(MaxReferenceSeconds, StaysBetweenOneAndThirty) {
  // The configured value is clamped to 1..30. 45 gives 30, 0.5 gives 1, and 12.5 passes through
  // unchanged.
  for (const auto& [configured, expected] : std::vector<std::pair<double, double>>{{10, 10}, {45, 30}, {30, 30}, {0.5, 1}, {12.5, 12.5}})
    EXPECT_EQ(AudioReferenceProcessor(make_settings(configured)).max_reference_seconds(), expected) << configured;
}

TEST(Prepare, WithoutFfprobeReportsSkippedAndRunsNothing) {
  // Both an unset path and an empty path count as "not configured". prepare then returns the
  // skipped marker without running any process.
  for (const auto& ffprobe : std::vector<std::optional<fs::path>>{std::nullopt, fs::path()}) {
    FakeMedia media;
    AudioReferenceProcessor processor(make_settings(10, ffprobe), media.runner());
    EXPECT_EQ(processor.prepare("/a/x.wav", "id1"), audio_processing_skipped("ffprobe is not configured"));
    EXPECT_TRUE(media.commands.empty());
  }
}

TEST(Prepare, DurationProbeFailuresGiveTheirMessages) {
  struct Case {
    ProcessResult probe;
    std::string message;
  };
  // The 1500-character stdout holds 500 'a' followed by 1000 'b'. With stderr empty the message
  // falls back to stdout and keeps only its last 1000 characters, so only the b's remain.
  const std::string long_out = std::string(500, 'a') + std::string(1000, 'b');
  // Zero and negative durations get their own message, while nan, inf and non-numbers are
  // "invalid". The rejected text is quoted as these cases show. "\r\n" shows as "\n", and single
  // quotes are used unless the text contains one and no double quote. Control bytes and the
  // no-break space are escaped, other non-ASCII text is kept, and a quote or backslash inside
  // single quotes gets a backslash. On a non-zero exit, stderr is preferred over stdout.
  const std::vector<Case> cases{
      {result(0, "N/A\n"), "ffprobe returned invalid duration: 'N/A\\n'"},
      {result(0, "N/A\r\n"), "ffprobe returned invalid duration: 'N/A\\n'"},
      {result(0, "0.000000\n"), "audio duration must be greater than zero"},
      {result(0, "-2.5\n"), "audio duration must be greater than zero"},
      {result(0, "nan\n"), "ffprobe returned invalid duration: 'nan\\n'"},
      {result(0, "inf"), "ffprobe returned invalid duration: 'inf'"},
      {result(0, ""), "ffprobe returned invalid duration: ''"},
      {result(0, "it's\t\x01"), "ffprobe returned invalid duration: \"it's\\t\\x01\""},
      {result(0, "a'b\"c\\"), "ffprobe returned invalid duration: 'a\\'b\"c\\\\'"},
      {result(0, "时长\xc2\xa0"), "ffprobe returned invalid duration: '时长\\xa0'"},
      {result(1, "", ""), "ffprobe failed: "},
      {result(1, "out", "boom\n"), "ffprobe failed: boom\n"},
      {result(1, long_out, ""), "ffprobe failed: " + std::string(1000, 'b')},
  };
  for (const auto& c : cases) {
    FakeMedia media;
    media.duration = c.probe;
    AudioReferenceProcessor processor(make_settings(10), media.runner());
    try {
      processor.prepare("/a/x.wav", "id1");
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const AudioReferenceProcessingError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // Every failure stops after the single duration probe, whose exact argv is pinned here.
    ASSERT_EQ(media.commands.size(), 1u);
    EXPECT_EQ(media.commands[0], (std::vector<std::string>{"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                                           "-of", "default=noprint_wrappers=1:nokey=1", "/a/x.wav"}));
  }
}

TEST(Prepare, ChoosesTheClipLengthByTheSilencesNearTheTarget) {
  struct Case {
    double target;
    std::string duration;
    std::vector<std::string> silences;
    int detect_code;
    double clip;
    std::string strategy;
    std::string warning;  // "" = no cut_warning key
    std::string atrim;
  };
  const std::string extended = "No silence boundary found near target duration; extended clip to boundary";
  // For target 10 the silence search window runs from 9.25 to 14. If no silence start qualifies,
  // the clip extends to the boundary: 14, or the whole recording when it is shorter, as with 12.
  // With target 30 neither 29.2 nor 30.01 qualifies, so the clip stays at the target with the
  // shorter warning. 10.12345 is kept to three decimals, and atrim prints without trailing zeros,
  // as "14" or "10.8".
  const std::vector<Case> cases{
      // window 9.25..14: the first silence at or after the target wins
      {10, "60", {"9.1", "9.4", "10.8", "13.2"}, 0, 10.8, "silence_boundary", "", "10.8"},
      // only silences before the target: the latest of them
      {10, "60", {"9.3", "9.6"}, 0, 9.6, "silence_boundary", "", "9.6"},
      // both ends of the window count
      {10, "60", {"9.25"}, 0, 9.25, "silence_boundary", "", "9.25"},
      {10, "60", {"14.0", "14.5"}, 0, 14.0, "silence_boundary", "", "14"},
      // outside the window, or not a plain number: no candidate
      {10, "60", {"9.2", "14.01", "-10.5"}, 0, 14.0, "fallback_boundary", extended, "14"},
      {10, "12", {}, 0, 12.0, "fallback_boundary", extended, "12"},
      {10, "60", {}, 0, 14.0, "fallback_boundary", extended, "14"},
      // a failed analysis counts as no silence
      {10, "60", {"10.5"}, 1, 14.0, "fallback_boundary", extended, "14"},
      {30, "45", {"29.2", "30.01"}, 0, 30.0, "fallback_target", "No silence boundary found near target duration", "30"},
      {12, "60", {"12.5"}, 0, 12.5, "silence_boundary", "", "12.5"},
      {10, "60", {"10.12345"}, 0, 10.123, "silence_boundary", "", "10.123"},
  };
  for (const auto& c : cases) {
    // Labels each failure with the case's duration, target and expected strategy, since all cases
    // share one loop.
    SCOPED_TRACE(c.duration + " / " + std::to_string(c.target) + " / " + c.strategy);
    TempDir dir;
    FakeMedia media;
    // Adds the six-decimal form and newline that ffprobe prints, so parsing sees realistic output.
    media.duration = result(0, c.duration + ".000000\n");
    // The silence log goes in stderr, the third field, where silencedetect writes. A non-zero
    // detect_code makes the analysis fail.
    media.silences = result(c.detect_code, "", silence_log(c.silences));
    AudioReferenceProcessor processor(make_settings(c.target), media.runner());
    const Json metadata = processor.prepare(dir / "a.mp3", "id1");
    const Json& record = metadata["voice_reference"];
    EXPECT_EQ(record["status"], "trimmed");
    EXPECT_EQ(record["duration_seconds"].get<double>(), c.clip);
    EXPECT_EQ(record["cut_strategy"], c.strategy);
    // In these cases the warning key appears only with the fallback strategies.
    EXPECT_EQ(record.contains("cut_warning"), !c.warning.empty());
    if (!c.warning.empty()) {
      EXPECT_EQ(record["cut_warning"], c.warning);
    }
    // Every clip chain trims leading silence, cuts to the chosen length, then normalises loudness.
    // Only the atrim duration varies between cases.
    EXPECT_EQ(media.filter_chain(),
              "silenceremove=start_periods=1:start_duration=0.2:start_threshold=-45dB,atrim=duration=" + c.atrim +
                  ",loudnorm=I=-18:TP=-1.5:LRA=11");
  }
}

TEST(Prepare, TrimmedRecordInFull) {
  TempDir dir;
  FakeMedia media;
  // 61.23456 is stored as 61.235 with the label "1:01". Target 12 gives a boundary search of 16.
  // The silence at 12.5 is chosen, and its label "0:12" (half to even) appears in
  // selection_strategy.
  media.duration = result(0, "61.23456\n");
  media.silences = result(0, "", silence_log({"12.5"}));
  AudioReferenceProcessor processor(make_settings(12), media.runner());
  const fs::path audio = dir / "audio" / "a1.mp3";
  const Json metadata = processor.prepare(audio, "a1");
  // The clip is written beside the source, named by the source stem plus ".reference.wav".
  const std::string clip = (dir / "audio" / "a1.reference.wav").string();
  const Json expected{{"duration_seconds", 61.235},
                      {"duration_label", "1:01"},
                      {"voice_reference",
                       {{"status", "trimmed"},
                        {"source_duration_seconds", 61.235},
                        {"source_duration_label", "1:01"},
                        {"start_seconds", 0.0},
                        {"duration_seconds", 12.5},
                        {"duration_label", "0:12"},
                        {"reference_audio_path", clip},
                        {"reference_stored_name", "a1.reference.wav"},
                        {"target_duration_seconds", 12.0},
                        {"boundary_search_seconds", 16.0},
                        {"max_duration_seconds", 12.0},
                        {"cut_strategy", "silence_boundary"},
                        {"selection_strategy", "safe_first_0:12"}}}};
  // Dumps are compared as text, so key order and number forms must match as well as the values.
  EXPECT_EQ(metadata.dump(), expected.dump());
  ASSERT_EQ(media.commands.size(), 3u);
  // The analysis runs at "-v info" because silencedetect logs its lines at that level. It writes
  // to the null muxer, so no file is produced.
  EXPECT_EQ(media.commands[1], (std::vector<std::string>{"ffmpeg", "-v", "info", "-i", audio.string(), "-af",
                                                         "silencedetect=noise=-35dB:d=0.2", "-f", "null", "-"}));
  // The clip is made mono at 16 kHz, and its output path is the last argument.
  EXPECT_EQ(media.commands[2],
            (std::vector<std::string>{"ffmpeg", "-y", "-v", "error", "-i", audio.string(), "-ac", "1", "-ar", "16000",
                                      "-af",
                                      "silenceremove=start_periods=1:start_duration=0.2:start_threshold=-45dB,"
                                      "atrim=duration=12.5,loudnorm=I=-18:TP=-1.5:LRA=11",
                                      clip}));
}

TEST(Prepare, RecordingAsLongAsTheTargetIsUsedUnchanged) {
  FakeMedia media;
  // 10.0004 is rounded to 10.0 in the duration fields, while the target fields keep 10.0004. A
  // recording that is not longer than the target is kept as it is, and its own path becomes the
  // reference.
  media.duration = result(0, "10.0004\n");
  AudioReferenceProcessor processor(make_settings(10.0004), media.runner());
  const Json metadata = processor.prepare("/data/assets/audio/a1.m4a", "a1");
  const Json expected{{"duration_seconds", 10.0},
                      {"duration_label", "0:10"},
                      {"voice_reference",
                       {{"status", "original"},
                        {"source_duration_seconds", 10.0},
                        {"source_duration_label", "0:10"},
                        {"start_seconds", 0.0},
                        {"duration_seconds", 10.0},
                        {"duration_label", "0:10"},
                        {"reference_audio_path", "/data/assets/audio/a1.m4a"},
                        {"reference_stored_name", "a1.m4a"},
                        {"target_duration_seconds", 10.0004},
                        {"boundary_search_seconds", 10.0004},
                        {"max_duration_seconds", 10.0004}}}};
  EXPECT_EQ(metadata.dump(), expected.dump());
  EXPECT_EQ(media.commands.size(), 1u);  // FFmpeg is not needed
  EXPECT_EQ(reference_audio_path_from_metadata(metadata), "/data/assets/audio/a1.m4a");
}

TEST(Prepare, WithoutFfmpegOnlyShortRecordingsGetAReference) {
  FakeMedia media;
  media.duration = result(0, "4.5\n");
  // Without FFmpeg a 4.5-second recording, below the 10-second target, still needs no processing,
  // so it stays "original".
  AudioReferenceProcessor short_one(make_settings(10, fs::path("ffprobe"), std::nullopt), media.runner());
  EXPECT_EQ(short_one.prepare("/a/s.wav", "s")["voice_reference"]["status"], "original");

  // The same FakeMedia serves both processors, so its command list collects both calls. The final
  // count of two is one duration probe from each prepare. The empty path below also counts as not
  // configured, and 45.5 rounds half to even to the label "0:46".
  media.duration = result(0, "45.5\n");
  AudioReferenceProcessor long_one(make_settings(10, fs::path("ffprobe"), fs::path()), media.runner());
  const Json metadata = long_one.prepare("/a/l.wav", "l");
  const Json expected{{"duration_seconds", 45.5},
                      {"duration_label", "0:46"},
                      {"voice_reference",
                       {{"status", "skipped"},
                        {"reason", "ffmpeg is not configured"},
                        {"source_duration_seconds", 45.5},
                        {"source_duration_label", "0:46"},
                        {"target_duration_seconds", 10.0},
                        {"boundary_search_seconds", 14.0},
                        {"max_duration_seconds", 10.0}}}};
  EXPECT_EQ(metadata.dump(), expected.dump());
  EXPECT_EQ(reference_audio_path_from_metadata(metadata), std::nullopt);
  EXPECT_EQ(media.commands.size(), 2u);  // the two probes only
}

TEST(Prepare, ClipWritingFailures) {
  TempDir dir;
  {
    FakeMedia media;
    // The failure message carries the clip run's stderr, and its stdout is ignored.
    media.clip = result(1, "ignored", "encoder exploded\n");
    AudioReferenceProcessor processor(make_settings(10), media.runner());
    try {
      processor.prepare(dir / "a.wav", "a");
      ADD_FAILURE();
    } catch (const AudioReferenceProcessingError& e) {
      EXPECT_STREQ(e.what(), "ffmpeg reference clip failed: encoder exploded\n");
    }
  }
  {
    FakeMedia media;
    // With stderr empty, the message falls back to the stdout text.
    media.clip = result(1, "only stdout", "");
    AudioReferenceProcessor processor(make_settings(10), media.runner());
    // The inner catch checks the message and rethrows, so EXPECT_THROW still verifies the
    // exception type.
    EXPECT_THROW(
        {
          try {
            processor.prepare(dir / "a.wav", "a");
          } catch (const AudioReferenceProcessingError& e) {
            EXPECT_STREQ(e.what(), "ffmpeg reference clip failed: only stdout");
            throw;
          }
        },
        AudioReferenceProcessingError);
  }
  {
    FakeMedia media;
    // FFmpeg "succeeds" without writing the file. The error names the path where the clip was
    // expected.
    media.create_clip = false;
    AudioReferenceProcessor processor(make_settings(10), media.runner());
    try {
      processor.prepare(dir / "b.wav", "b");
      ADD_FAILURE();
    } catch (const AudioReferenceProcessingError& e) {
      EXPECT_EQ(e.what(), "ffmpeg did not create reference clip: " + (dir / "b.reference.wav").string());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// With the real programs

std::shared_ptr<Settings> real_settings(double target) {
  // Fixed absolute paths, so these tests need both programs installed under /usr/bin.
  return make_settings(target, fs::path("/usr/bin/ffprobe"), fs::path("/usr/bin/ffmpeg"));
}

TEST(PrepareWithFfmpeg, ShortRecordingIsItsOwnReference) {
  TempDir dir;
  const fs::path audio = dir / "short.wav";
  // A 2-second tone under the 10-second target is its own reference. The boundary search is capped
  // at the 2-second recording length, and no clip file is written.
  make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=2"}, audio);
  AudioReferenceProcessor processor(real_settings(10));
  const Json metadata = processor.prepare(audio, "short");
  const Json& record = metadata["voice_reference"];
  EXPECT_NEAR(metadata["duration_seconds"].get<double>(), 2.0, 0.01);
  EXPECT_EQ(metadata["duration_label"], "0:02");
  EXPECT_EQ(record["status"], "original");
  EXPECT_EQ(record["reference_audio_path"], audio.string());
  EXPECT_NEAR(record["boundary_search_seconds"].get<double>(), 2.0, 0.01);
  EXPECT_FALSE(fs::exists(dir / "short.reference.wav"));
}

TEST(PrepareWithFfmpeg, LongRecordingIsCutAtTheSilenceAfterTheTarget) {
  TempDir dir;
  const fs::path audio = dir / "long.wav";
  // The file lasts about 6 seconds in total. With target 3 the boundary search is 6.0, and the
  // silence starting near 3.5 falls after the target and inside the window, so the cut lands
  // there.
  make_tone_gap_tone(audio, 3.5, 0.5, 2);  // silence from about 3.5 s
  AudioReferenceProcessor processor(real_settings(3));
  const Json metadata = processor.prepare(audio, "long");
  const Json& record = metadata["voice_reference"];
  ASSERT_EQ(record["status"], "trimmed") << metadata;
  EXPECT_EQ(record["cut_strategy"], "silence_boundary");
  EXPECT_NEAR(record["duration_seconds"].get<double>(), 3.5, 0.01);
  EXPECT_EQ(record["boundary_search_seconds"].get<double>(), 6.0);
  const fs::path clip = dir / "long.reference.wav";
  EXPECT_EQ(record["reference_audio_path"], clip.string());
  ASSERT_TRUE(fs::exists(clip));

  // Reads the written clip back with the real ffprobe to confirm 16 kHz, mono and about 3.5
  // seconds. The 9 skips the "duration=" prefix.
  const ProcessResult info = run_process({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                          "stream=channels,sample_rate:format=duration", "-of",
                                          "default=noprint_wrappers=1", clip.string()});
  ASSERT_EQ(info.exit_code, 0) << info.stderr_text;
  EXPECT_NE(info.stdout_text.find("sample_rate=16000"), std::string::npos) << info.stdout_text;
  EXPECT_NE(info.stdout_text.find("channels=1"), std::string::npos) << info.stdout_text;
  const auto at = info.stdout_text.find("duration=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::stod(info.stdout_text.substr(at + 9)), 3.5, 0.05);
}

TEST(PrepareWithFfmpeg, LongRecordingWithoutFfmpegIsSkipped) {
  TempDir dir;
  const fs::path audio = dir / "long.wav";
  make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=5"}, audio);
  // A 5-second recording against target 3 needs a cut, and with no FFmpeg configured the record is
  // marked skipped.
  AudioReferenceProcessor processor(make_settings(3, fs::path("/usr/bin/ffprobe"), std::nullopt));
  const Json metadata = processor.prepare(audio, "long");
  EXPECT_EQ(metadata["voice_reference"]["status"], "skipped");
  EXPECT_EQ(metadata["voice_reference"]["reason"], "ffmpeg is not configured");
}

TEST(PrepareWithFfmpeg, MissingFfprobeProgramIsAProbeFailure) {
  TempDir dir;
  // The program path does not exist, so the launch failure surfaces as an "ffprobe failed" message
  // carrying the system's error text.
  AudioReferenceProcessor processor(make_settings(10, dir / "no-such-ffprobe"));
  try {
    processor.prepare(dir / "a.wav", "a");
    ADD_FAILURE();
  } catch (const AudioReferenceProcessingError& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with("ffprobe failed: ")) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  }
}

TEST(PrepareWithFfmpeg, HangingOrFailingFfmpegBecomesAProcessingError) {
  TempDir dir;
  const fs::path audio = dir / "long.wav";
  make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=5"}, audio);
  struct Case {
    std::string script;
    std::string message;
  };
  const std::vector<Case> cases{
      {"sleep 30\n", "ffmpeg reference clip failed: timed out after 0.2 seconds"},
      {"echo 'Invalid argument' >&2\nexit 1\n", "ffmpeg reference clip failed: Invalid argument\n"},
  };
  for (const auto& c : cases) {
    const fs::path ffmpeg = tavirel_test::write_script(dir / "bin", "ffmpeg", c.script);
    // An empty runner means the processes really run. The probe keeps 30 s, while the FFmpeg
    // script gets 200 ms. The silence analysis also runs this script, and its failure counts as no
    // silence, so the error reported comes from the clip run.
    AudioReferenceProcessor processor(make_settings(3, fs::path("/usr/bin/ffprobe"), ffmpeg), {},
                                      MediaProcessTimeouts{30s, 200ms});
    try {
      processor.prepare(audio, "long");
      ADD_FAILURE() << c.script;
    } catch (const AudioReferenceProcessingError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(PrepareWithFfmpeg, HangingFfprobeBecomesAProcessingError) {
  TempDir dir;
  const fs::path ffprobe = tavirel_test::write_script(dir / "bin", "ffprobe", "sleep 30\n");
  // Both timeouts are 200 ms, so the hanging probe is cut off and the duration stage reports the
  // timeout.
  AudioReferenceProcessor processor(make_settings(3, ffprobe), {}, MediaProcessTimeouts{200ms, 200ms});
  try {
    processor.prepare(dir / "a.wav", "a");
    ADD_FAILURE();
  } catch (const AudioReferenceProcessingError& e) {
    EXPECT_STREQ(e.what(), "ffprobe failed: timed out after 0.2 seconds");
  }
}

}  // namespace
}  // namespace tavirel_api

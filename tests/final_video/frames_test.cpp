// Preview and cover frames: the seeded moments, and extraction by the real FFmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/final_video/frames.hpp"
#include "tavirel_api/models/jobs.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = tavirel_api::final_video;
using tavirel_api::FinalVideoCompositionError;
using tavirel_api::FinalVideoConfigurationError;
using tavirel_api::JobRecord;
using tavirel_api::ProcessFailure;
using tavirel_api::VideoPreviewFrameExtractor;
using tavirel_api::VideoProbeResult;
using tavirel_test::TempDir;

// The expected numbers are fixed outputs for this init key, so any change to the generator's init
// or tempering shows up here.
TEST(CoverFrameMoments, GeneratorMatchesTheReferenceMersenneTwister) {
  const std::uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
  fv::Mt19937 reference(key);
  for (const std::uint32_t expected : {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u})
    EXPECT_EQ(reference.next(), expected);

  // Seeds below 2^32 are one key word; larger ones two, least significant first.
  const std::uint32_t small[] = {12345};
  fv::Mt19937 one_word(small);
  EXPECT_EQ(one_word.next(), 1789368711u);
  EXPECT_EQ(one_word.next(), 3146859322u);
  // A fresh generator with the same key gives the same unit value again, so the draws depend only
  // on the key.
  EXPECT_DOUBLE_EQ(fv::Mt19937(small).next_unit(), 0.41661987254534116);
  const std::uint32_t large[] = {7, 256};
  fv::Mt19937 two_words(large);
  // A seed of 256·2^32 + 7 = 1099511627783 becomes the key {7, 256}, low word first.
  EXPECT_DOUBLE_EQ(two_words.next_unit(), 0.6137037779936511);
  EXPECT_DOUBLE_EQ(two_words.next_unit(), 0.8149162973309487);
}

TEST(CoverFrameMoments, SeedTextGivesFixedMomentsInsideTheirSegments) {
  // The seed text joins its fields with '|' and ends with one, so a nonce can be added straight
  // after it, as in the renewed case below.
  const std::string base = "/jobs/a/generated_video.mp4|2048|1700000000123456789|10.120|";
  EXPECT_EQ(fv::cover_frame_seed(base), 1599796333645716377u);
  const auto points = fv::seeded_cover_seek_points(fv::cover_frame_seed(base), 10.12, 4);
  const std::vector<double> expected{0.47455811145465066, 4.2668112585124325, 6.835371971134974, 9.427609652758939};
  ASSERT_EQ(points.size(), expected.size());
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_DOUBLE_EQ(points[i], expected[i]) << i;

  // Adding a nonce to the seed text moves the moments; the first one shifts from about 0.47 s to
  // about 1.29 s.
  const auto renewed = fv::seeded_cover_seek_points(fv::cover_frame_seed(base + "nonce-1"), 10.12, 4);
  EXPECT_DOUBLE_EQ(renewed[0], 1.2932858291734157);
  EXPECT_NE(renewed, points);

  // Safe span 10.0 s in segments of 2.5 s: each moment in the middle 64 % of its own.
  const double bounds[4][2] = {{0.45, 2.05}, {2.95, 4.55}, {5.45, 7.05}, {7.95, 9.55}};
  // The seeds cover zero, a value that fits one key word, ones that need two, and all bits set,
  // and each must keep every moment inside its bounds.
  for (std::uint64_t seed : {0ull, 1ull, 0xffffffffull, 0x1234567890abcdefull, ~0ull}) {
    const auto moments = fv::seeded_cover_seek_points(seed, 10.12, 4);
    for (int i = 0; i < 4; ++i) {
      EXPECT_GE(moments[i], bounds[i][0] - 1e-9) << seed;
      EXPECT_LE(moments[i], bounds[i][1] + 1e-9) << seed;
    }
  }
  // At 0.2 s there is no span left for moments, so every candidate sits at 0.0.
  EXPECT_EQ(fv::seeded_cover_seek_points(99, 0.2, 3), (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(CoverFrameMoments, PreviewPositionAndSeekText) {
  // 37 % of 10.0 s gives 3.700; the two short durations give smaller values than 37 %, and 0.05 s
  // gives zero.
  const std::vector<std::pair<double, const char*>> cases{{10.0, "3.700"}, {0.15, "0.050"}, {0.05, "0.000"}};
  for (const auto& [duration, text] : cases) EXPECT_EQ(fv::format_seek(fv::preview_frame_seek(duration)), text);
  EXPECT_EQ(fv::format_seek(1.0005), "1.000");  // the binary value lies just below the half
  EXPECT_EQ(fv::format_seek(2.0625), "2.062");  // an exact tie goes to even
}

// A job whose artifact folder holds a short real video.
struct VideoJob {
  // The temp folder owns the whole tree, so the job, its artifacts and the video all go when the
  // struct is destroyed.
  TempDir dir;
  JobRecord job;
  fs::path artifacts;
  // Builds the artifact folder outputs/video/job-1 under the temp folder, points the job at it and
  // writes a real test video of the given length there.
  VideoJob(double seconds = 2.0) {
    artifacts = dir / "outputs/video/job-1";
    fs::create_directories(artifacts);
    job.job_id = "job-1";
    job.job_dir = (dir / "jobs/job-1").string();
    job.artifact_dir = artifacts.string();
    tavirel_test::make_video(artifacts / "generated_video.mp4", seconds);
  }
  // Settings that point at the test FFmpeg and FFprobe programs; without them the extractor raises
  // the configuration error checked further down.
  std::shared_ptr<const tavirel_api::Settings> settings() const {
    return tavirel_test::settings_in(dir.path(), {{"TAVIREL_FFMPEG_EXE", tavirel_test::ffmpeg_program().string()},
                                                  {"TAVIREL_FFPROBE_EXE", tavirel_test::ffprobe_program().string()}});
  }
};

// Frames of testsrc carry a running frame counter, so pictures of other moments differ; the
// encoder is deterministic, so equal moments give equal files.
std::string picture(const fs::path& jpeg) { return tavirel_api::read_file(jpeg); }

TEST(FrameExtractor, PreviewFrameIsTakenAt37PercentOfTheRealVideo) {
  VideoJob video(2.0);
  std::vector<std::vector<std::string>> commands;
  // The real runner with a one-minute limit is wrapped so each command is recorded and still run
  // for real.
  const auto real = tavirel_api::checked_run_command(std::chrono::minutes(1));
  VideoPreviewFrameExtractor extractor(video.settings(), [&](const auto& command, const fs::path& cwd) {
    commands.push_back(command);
    real(command, cwd);
  });
  // The 2.0 s video gives the seek 0.740, that is 37 % of 2.0.
  const auto frame = extractor.extract(video.job, "generated_video.mp4");
  EXPECT_EQ(frame.frame_path, video.artifacts / "preview_frame.jpg");
  // The frame keeps the test video's 320×180 size, and probing the written file confirms it is a
  // real JPEG of that width.
  EXPECT_EQ(frame.width, 320);
  EXPECT_EQ(frame.height, 180);
  const tavirel_api::Json probe = tavirel_test::probe_media(frame.frame_path);
  EXPECT_EQ(probe["streams"][0]["codec_name"], "mjpeg");
  EXPECT_EQ(probe["streams"][0]["width"], 320);

  ASSERT_EQ(commands.size(), 1u);
  const auto& command = commands[0];
  // Argument layout: the seek at 4 and 5 comes before the input at 7, then one frame at quality 2
  // at 8 to 11, and the output name last at 12.
  ASSERT_EQ(command.size(), 13u);
  EXPECT_EQ(command[4], "-ss");
  EXPECT_EQ(command[5], "0.740");
  EXPECT_EQ(command[7], (video.artifacts / "generated_video.mp4").string());
  EXPECT_EQ(std::vector<std::string>(command.begin() + 8, command.begin() + 12),
            (std::vector<std::string>{"-frames:v", "1", "-q:v", "2"}));
  // Written beside the final name and renamed into place: no temporary file is left.
  EXPECT_NE(command[12], frame.frame_path.string());
  // After the rename only the source and the final frame are left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(video.artifacts)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"generated_video.mp4", "preview_frame.jpg"}));
}

// Same nonce and same file give byte-equal pictures, because the encoder is deterministic and the
// moments come from the seed.
TEST(FrameExtractor, CoverCandidatesRepeatForTheSameNonceAndMoveForAnother) {
  VideoJob video(3.0);
  VideoPreviewFrameExtractor extractor(video.settings());
  const auto first = extractor.extract_cover_frames(video.job, "generated_video.mp4", 3, "abc");
  ASSERT_EQ(first.size(), 3u);
  std::vector<std::string> pictures;
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].frame_path, video.artifacts / ("cover_frame_" + std::to_string(i + 1) + ".jpg"));
    EXPECT_EQ(first[i].width, 320);
    pictures.push_back(picture(first[i].frame_path));
  }
  // Two candidates at different moments show different frame counters, so their files differ.
  EXPECT_NE(pictures[0], pictures[1]);

  const auto again = extractor.extract_cover_frames(video.job, "generated_video.mp4", 3, "abc");
  for (std::size_t i = 0; i < again.size(); ++i)
    EXPECT_EQ(picture(again[i].frame_path), pictures[i]) << i;

  const fs::path source = video.artifacts / "generated_video.mp4";
  // The moments depend on the file itself, the duration, the count and the nonce; the checks below
  // vary one of these at a time.
  const double duration = tavirel_api::final_video::ffprobe_video(*video.settings(), source).duration_seconds;
  const auto same = extractor.cover_frame_seek_points(source, duration, 3, "abc");
  EXPECT_EQ(same, extractor.cover_frame_seek_points(source, duration, 3, "abc"));
  EXPECT_NE(same, extractor.cover_frame_seek_points(source, duration, 3, "other"));
  // An absent nonce and an empty one give the same moments.
  EXPECT_EQ(extractor.cover_frame_seek_points(source, duration, 3, std::nullopt),
            extractor.cover_frame_seek_points(source, duration, 3, ""));
  // A re-rendered video (new modification time) gets new moments.
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
  EXPECT_NE(same, extractor.cover_frame_seek_points(source, duration, 3, "abc"));
}

TEST(FrameExtractor, CountIsKeptWithinOneToEight) {
  VideoJob video(1.0);
  int runs = 0;
  // The fake runner writes a placeholder at cwd plus the last argument, so the output name is
  // relative to the folder it runs in; the probe stub's 640 wide shows the size comes from the
  // probe, not the file.
  VideoPreviewFrameExtractor extractor(
      video.settings(),
      [&](const std::vector<std::string>& command, const fs::path& cwd) {
        ++runs;
        tavirel_test::write_text(cwd / command.back(), "jpeg");
      },
      [](const fs::path&) { return VideoProbeResult{640, 360, 10.0}; });
  // Counts 0 and -3 become 1 and 9 becomes 8; the run count shows one FFmpeg call per frame.
  for (const auto& [count, expected] : std::vector<std::pair<int, std::size_t>>{{0, 1}, {-3, 1}, {4, 4}, {9, 8}}) {
    runs = 0;
    const auto frames = extractor.extract_cover_frames(video.job, "generated_video.mp4", count, std::nullopt);
    EXPECT_EQ(frames.size(), expected) << count;
    EXPECT_EQ(runs, static_cast<int>(expected));
    EXPECT_EQ(frames.back().frame_path.filename(), "cover_frame_" + std::to_string(expected) + ".jpg");
    EXPECT_EQ(frames.back().width, 640);
  }
}

TEST(FrameExtractor, VeryShortVideosGiveCandidatesAtZero) {
  VideoJob video(1.0);
  std::vector<std::string> seeks;
  VideoPreviewFrameExtractor extractor(
      video.settings(),
      [&](const std::vector<std::string>& command, const fs::path& cwd) {
        // command[5] holds the seek text, as the layout check above shows.
        seeks.push_back(command[5]);
        tavirel_test::write_text(cwd / command.back(), "jpeg");
      },
      [](const fs::path&) { return VideoProbeResult{640, 360, 0.15}; });
  extractor.extract_cover_frames(video.job, "generated_video.mp4", 3, "n");
  EXPECT_EQ(seeks, (std::vector<std::string>{"0.000", "0.000", "0.000"}));
  seeks.clear();
  extractor.extract(video.job, "generated_video.mp4");
  EXPECT_EQ(seeks, (std::vector<std::string>{"0.050"}));
}

// Every name here leaves the folder, follows a link out, names a folder, is missing, is empty or
// holds a NUL, and each must fail as missing before FFmpeg runs.
TEST(FrameExtractor, NamesLeavingTheArtifactFolderCountAsMissing) {
  VideoJob video(1.0);
  tavirel_test::make_video(video.dir / "outputs/video/secret.mp4", 1.0);
  fs::create_symlink(video.dir / "outputs/video/secret.mp4", video.artifacts / "link.mp4");
  fs::create_directories(video.artifacts / "folder.mp4");
  // The runner fails the test if it is ever called.
  VideoPreviewFrameExtractor extractor(video.settings(), [](const auto&, const auto&) { FAIL() << "ran FFmpeg"; });
  // The explicit length 25 keeps the NUL and the five characters after it, which a plain literal
  // would cut off.
  const std::vector<std::string> names{"../secret.mp4",
                                       "../../video/secret.mp4",
                                       (video.dir / "outputs/video/secret.mp4").string(),
                                       "link.mp4",
                                       "folder.mp4",
                                       "missing.mp4",
                                       "",
                                       std::string("generated_video.mp4\0/../x", 25)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    try {
      extractor.extract_cover_frames(video.job, name, 2, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const FinalVideoCompositionError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Cover frame source video input does not exist: ")) << e.what();
    }
    try {
      extractor.extract(video.job, name);
      ADD_FAILURE() << "no error";
    } catch (const FinalVideoCompositionError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Preview frame source video input does not exist: ")) << e.what();
    }
  }
  // The missing name is reported as the full path inside the artifact folder.
  try {
    extractor.extract(video.job, "missing.mp4");
  } catch (const FinalVideoCompositionError& e) {
    EXPECT_EQ(e.what(), "Preview frame source video input does not exist: " + (video.artifacts / "missing.mp4").string());
  }
  // The message names the joined path the way the folder and the name read together.
  for (const std::string name : {"", "."}) {
    try {
      extractor.extract(video.job, name);
      ADD_FAILURE() << "no error";
    } catch (const FinalVideoCompositionError& e) {
      EXPECT_EQ(e.what(), "Preview frame source video input does not exist: " + video.artifacts.string()) << name;
    }
  }
  // Names that stay inside are fine, subfolders included.
  fs::create_directories(video.artifacts / "renders");
  fs::copy_file(video.artifacts / "generated_video.mp4", video.artifacts / "renders/take.mp4");
  // artifact_inside accepts a name in a subfolder and a leading "./".
  EXPECT_TRUE(fv::artifact_inside(video.artifacts, "renders/take.mp4").has_value());
  EXPECT_TRUE(fv::artifact_inside(video.artifacts, "./generated_video.mp4").has_value());
}

TEST(FrameExtractor, ErrorsComeInOrderFfmpegSourceThenRun) {
  VideoJob video(1.0);
  // The settings name no FFmpeg, so the configuration error wins even though the source is missing
  // too.
  const auto no_ffmpeg = tavirel_test::settings_in(video.dir.path());
  try {
    VideoPreviewFrameExtractor(no_ffmpeg).extract(video.job, "missing.mp4");
    FAIL() << "no error";
  } catch (const FinalVideoConfigurationError& e) {
    EXPECT_STREQ(e.what(), "FFmpeg executable is not configured");
  }

  // A failure at the third candidate keeps the first two on disk and returns nothing.
  int runs = 0;
  // The third run throws; the two frames written before it stay on disk and no result is returned.
  VideoPreviewFrameExtractor failing(
      video.settings(),
      [&](const std::vector<std::string>& command, const fs::path& cwd) {
        if (++runs == 3) throw ProcessFailure(1, "", "  Output file is empty  \n");
        tavirel_test::write_text(cwd / command.back(), "jpeg");
      },
      [](const fs::path&) { return VideoProbeResult{640, 360, 10.0}; });
  try {
    failing.extract_cover_frames(video.job, "generated_video.mp4", 4, std::nullopt);
    FAIL() << "no error";
  } catch (const FinalVideoCompositionError& e) {
    // The message carries the stderr with its surrounding spaces and newline removed, and the
    // ProcessFailure is nested inside.
    EXPECT_STREQ(e.what(), "FFmpeg cover frame extraction failed: Output file is empty");
    EXPECT_THROW(std::rethrow_if_nested(e), ProcessFailure);
  }
  EXPECT_TRUE(fs::exists(video.artifacts / "cover_frame_1.jpg"));
  EXPECT_TRUE(fs::exists(video.artifacts / "cover_frame_2.jpg"));
  EXPECT_FALSE(fs::exists(video.artifacts / "cover_frame_3.jpg"));

  // A runner that writes nothing makes the extractor report the missing frame by its final path.
  VideoPreviewFrameExtractor silent(video.settings(), [](const auto&, const auto&) {},
                                    [](const fs::path&) { return VideoProbeResult{640, 360, 10.0}; });
  try {
    silent.extract(video.job, "generated_video.mp4");
    FAIL() << "no error";
  } catch (const FinalVideoCompositionError& e) {
    EXPECT_EQ(e.what(), "FFmpeg completed but preview frame was not created: " +
                            (video.artifacts / "preview_frame.jpg").string());
  }

  // The real FFmpeg on a file that is no video.
  tavirel_test::write_text(video.artifacts / "broken.mp4", "not a video");
  // An empty runner means the real FFmpeg runs; the probe stub skips FFprobe, so it is FFmpeg that
  // fails on the text file.
  VideoPreviewFrameExtractor real(video.settings(), {}, [](const fs::path&) { return VideoProbeResult{1, 1, 1.0}; });
  try {
    real.extract(video.job, "broken.mp4");
    FAIL() << "no error";
  } catch (const FinalVideoCompositionError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("FFmpeg preview frame extraction failed: ")) << e.what();
  }
}

// Four threads ask for the same two frames with the same nonce; none may fail.
TEST(FrameExtractor, OverlappingRequestsForOneJobAlwaysLeaveWholeFrames) {
  VideoJob video(2.0);
  VideoPreviewFrameExtractor extractor(video.settings());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      try {
        extractor.extract_cover_frames(video.job, "generated_video.mp4", 2, "same");
      } catch (...) {
        ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (const char* name : {"cover_frame_1.jpg", "cover_frame_2.jpg"}) {
    // A whole frame decodes to 320 × 180 × 3 = 172,800 bytes, so a file cut short by another
    // writer would fail this.
    const auto rgb = tavirel_test::decode_rgb(video.artifacts / name, video.dir / "scratch.rgb");
    EXPECT_EQ(rgb.size(), 320u * 180u * 3u) << name;
  }
  // No dot-prefixed file may be left in the folder once all threads have finished.
  for (const auto& entry : fs::directory_iterator(video.artifacts))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

}  // namespace

TEST(FramePaths, JoinedPathTextReadsLikeThePathItNames) {
  struct Case {
    const char* dir;
    const char* name;
    const char* text;
  };
  // Empty and "." give the folder; doubled slashes, "." parts and trailing slashes are dropped;
  // ".." is kept as written; an absolute name replaces the folder.
  for (const Case& c : std::initializer_list<Case>{{"/d/job", "a.mp4", "/d/job/a.mp4"},
                                                   {"/d/job", "", "/d/job"},
                                                   {"/d/job", ".", "/d/job"},
                                                   {"/d/job/", "a//./b.mp4/", "/d/job/a/b.mp4"},
                                                   {"/d/job", "../x.mp4", "/d/job/../x.mp4"},
                                                   {"/d/job", "/etc/x.mp4", "/etc/x.mp4"},
                                                   {"rel", ".", "rel"}})
    EXPECT_EQ(fv::joined_path_text(c.dir, c.name), c.text) << c.dir << " + " << c.name;
}

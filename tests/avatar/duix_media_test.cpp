// Input staging and the media caches, the render-result cache, and the check (and raw AVI
// rebuild) of the engine's result, with Debian's FFmpeg and FFprobe or scripted stand-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "avatar/duix_fakes.hpp"
#include "support/media.hpp"
#include "support/process_fakes.hpp"
#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"

using namespace tavirel_api;
using tavirel_test::error_of;
using tavirel_test::RecordingContext;
using tavirel_test::TempDir;
using tavirel_test::read_text;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

// Fixture whose tests each get a fresh temporary root holding the data folder and a recording job
// context, while the FFmpeg-made media are shared by the whole suite through the static pointer.
class MediaTest : public ::testing::Test {
 protected:
  // Media made once for the whole suite (FFmpeg is the slow part of these tests).
  static void SetUpTestSuite() {
    // Allocated on the heap so that one folder outlives every test and is removed only in
    // TearDownTestSuite.
    media = new TempDir;
    tavirel_test::make_video(*media / "good.mp4", 1.0, "64x36");
    tavirel_test::make_wav(*media / "voice.wav", 1.0);
    // silent.mp4 has a video stream and no audio, which later checks that a result without audio
    // is rejected.
    tavirel_test::make_media({"-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=1", "-c:v", "libx264", "-preset",
                              "ultrafast", (*media / "silent.mp4").string()});
    // result.avi stands for the engine's raw output; RawAviRecovery copies it into the job's temp
    // folder.
    tavirel_test::make_media({"-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=1", "-c:v", "mpeg4",
                              (*media / "result.avi").string()});
  }
  static void TearDownTestSuite() {
    // Resetting to null after the delete keeps a test from reaching a folder that is already gone.
    delete media;
    media = nullptr;
  }
  static inline TempDir* media = nullptr;

  // Builds fresh settings and steps for each call. emplace never replaces an existing key, so a
  // value in extra wins over the defaults: steps({{"TAVIREL_FFMPEG_EXE", ""}}) keeps the empty
  // value and so runs without FFmpeg.
  DuixRenderSteps steps(std::map<std::string, std::string> extra = {}, ProcessRunner runner = {}) {
    extra.emplace("TAVIREL_DUIX_DATA_DIR", data_dir.string());
    extra.emplace("TAVIREL_FFMPEG_EXE", tavirel_test::ffmpeg_program().string());
    extra.emplace("TAVIREL_FFPROBE_EXE", tavirel_test::ffprobe_program().string());
    // Stored in the fixture so tests can read settings->project_root afterwards.
    settings = tavirel_test::settings_in(root.path(), extra);
    return DuixRenderSteps(settings, nullptr, {}, {}, std::move(runner));
  }
  static Json profile(const std::string& name) {
    // Only "quality" sets chaofen to 1 and pn is always 1, e.g. profile("speed") gives
    // {"profile":"speed","chaofen":0,"pn":1}.
    return Json{{"profile", name}, {"chaofen", name == "quality" ? 1 : 0}, {"pn", 1}};
  }
  // Lists files and folders as sorted relative paths, so comparisons do not depend on directory
  // order; a missing folder gives an empty list instead of throwing.
  std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out.push_back(fs::relative(e.path(), dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // root is declared before data_dir and job because members are built in declaration order and
  // both are built from root.
  TempDir root;
  fs::path data_dir = root / "duix-data";
  std::shared_ptr<const Settings> settings;
  // The artifact folder is root/job/artifacts, and RecordingContext takes its parent as the job
  // folder.
  RecordingContext job{"job-1", root / "job" / "artifacts"};
};

}  // namespace

// ---- content keys and container paths

TEST_F(MediaTest, ContentKeysDependOnSizeAndBytesOnly) {
  write_text(root / "a.bin", "abc");
  // The key is the first 24 hex digits of SHA-256 over the decimal size followed by the bytes:
  // "abc" is 3 bytes, so the hashed text is "3abc".
  EXPECT_EQ(media_content_key(root / "a.bin"), sha256_hex("3abc").substr(0, 24));
  write_text(root / "b.other", "abc");
  // The file name and extension play no part in the key, only size and content.
  EXPECT_EQ(media_content_key(root / "b.other"), media_content_key(root / "a.bin"));
  write_text(root / "c.bin", "abd");
  EXPECT_NE(media_content_key(root / "c.bin"), media_content_key(root / "a.bin"));
  write_text(root / "empty", "");
  // An empty file hashes just its size, "0".
  EXPECT_EQ(media_content_key(root / "empty"), sha256_hex("0").substr(0, 24));
  EXPECT_THROW(media_content_key(root / "missing"), std::exception);

  auto s = steps();
  fs::create_directories(data_dir / "tts");
  // A path under the data folder maps to the engine's view of it below /code/data.
  EXPECT_EQ(s.duix_data_url_for_path(data_dir / "tts" / "a.wav"), "/code/data/tts/a.wav");
  // The path is normalised before the check, so climbing out with ".." gives no URL.
  EXPECT_EQ(s.duix_data_url_for_path(data_dir / "tts" / ".." / ".." / "a.wav"), std::nullopt);
  EXPECT_EQ(s.duix_data_url_for_path(root / "a.bin"), std::nullopt);
  // A link inside the data folder that points outside is outside.
  fs::create_symlink(root / "a.bin", data_dir / "link.bin");
  // Links are resolved before the containment check.
  EXPECT_EQ(s.duix_data_url_for_path(data_dir / "link.bin"), std::nullopt);
}

// ---- staging

TEST_F(MediaTest, AudioStagingNamesCachesAndMountedSources) {
  auto s = steps();
  // Each file gets distinct content, so each staging gets its own content key and cache folder.
  const auto name_of = [&](const std::string& file) {
    write_text(root / file, "voice " + file);
    return fs::path(s.stage_audio(root / file).first).filename().string();
  };
  // The extension is lowercased; no extension, or a dot-file whose whole name is the stem, falls
  // back to wav, and only the last extension counts.
  EXPECT_EQ(name_of("Voice.WAV"), "audio.wav");
  EXPECT_EQ(name_of("voice"), "audio.wav");
  EXPECT_EQ(name_of("take.final.Mp3"), "audio.mp3");
  EXPECT_EQ(name_of(".hidden"), "audio.wav");

  // Inside the data folder the source is used where it lies.
  const std::size_t cached_before = files_under(data_dir / "cache").size();
  write_text(data_dir / "tts" / "a.wav", "x");
  const auto [url, record] = s.stage_audio(data_dir / "tts" / "a.wav");
  EXPECT_EQ(url, "/code/data/tts/a.wav");
  // The dump comparison also checks key order; a source used in place reports hit true, copied
  // false and a null cache key.
  EXPECT_EQ(record.dump(), R"({"copied":false,"hit":true,"cache_key":null,"source_path":")" +
                               (data_dir / "tts" / "a.wav").string() + R"(","url":"/code/data/tts/a.wav"})");
  EXPECT_EQ(files_under(data_dir / "cache").size(), cached_before);
}

TEST_F(MediaTest, LookUpPassWritesNothingAndMaterialisingFillsTheCache) {
  // The empty FFmpeg path turns off transcoding, so every variant here is a plain copy.
  auto s = steps({{"TAVIREL_FFMPEG_EXE", ""}});
  write_text(root / "voice.wav", "voice bytes");
  write_text(root / "face.MP4", "avatar bytes");
  // The final false makes this a look-up pass: it computes the URLs and reports what would happen,
  // copied true and hit false, without creating even the data folder.
  const StagedDuixInputs look = s.stage_inputs(job.context, root / "voice.wav", root / "face.MP4", profile("balanced"), false);
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_EQ(look.audio_staging["copied"], true);
  EXPECT_EQ(look.audio_staging["hit"], false);
  EXPECT_EQ(look.avatar_cache["hit"], false);

  const StagedDuixInputs staged = s.stage_inputs(job.context, root / "voice.wav", root / "face.MP4", profile("balanced"));
  const std::string audio_key = media_content_key(root / "voice.wav");
  const std::string avatar_key = media_content_key(root / "face.MP4");
  EXPECT_EQ(staged.audio_url, "/code/data/cache/duix/audio/" + audio_key + "/audio.wav");
  EXPECT_EQ(staged.video_url, "/code/data/cache/duix/avatars/" + avatar_key + "/avatar.mp4");
  // The look-up pass predicts exactly the URLs that the real staging then produces.
  EXPECT_EQ(staged.audio_url, look.audio_url);
  EXPECT_EQ(staged.video_url, look.video_url);
  EXPECT_EQ(read_text(data_dir / "cache/duix/avatars" / avatar_key / "avatar.mp4"), "avatar bytes");
  const fs::path avatar_dir = data_dir / "cache/duix/avatars" / avatar_key;
  // Compared as dumps so that the record's key order is checked as well as its values.
  EXPECT_EQ(staged.avatar_cache.dump(),
            Json({{"key", avatar_key}, {"hit", false}, {"variant", "original"}, {"optimized", false},
                  {"source_path", (root / "face.MP4").string()}, {"cached_path", (avatar_dir / "avatar.mp4").string()},
                  {"video_url", staged.video_url}, {"manifest_path", (avatar_dir / "manifest.json").string()}})
                .dump());
  // The audio record also keeps its order, starting with "copied".
  EXPECT_EQ(staged.audio_staging.begin().key(), "copied");

  // The manifests: two-space, raw UTF-8, no final line feed.
  const std::string manifest = read_text(avatar_dir / "manifest.json");
  EXPECT_NE(manifest.back(), '\n');
  const Json m = Json::parse(manifest);
  EXPECT_EQ(m["cache_hit"], false);
  EXPECT_EQ(m["source"]["size_bytes"], 12);
  // mtime_ns is in nanoseconds, so a current file's value exceeds 10^18, which a value in seconds
  // never would.
  EXPECT_GT(m["source"]["mtime_ns"].get<std::int64_t>(), 1'000'000'000'000'000'000);
  EXPECT_EQ(m["cached"], (Json{{"path", (avatar_dir / "avatar.mp4").string()}, {"exists", true}, {"size_bytes", 12}}));
  EXPECT_EQ(m["render_profile"], profile("balanced"));
  // The first 20 characters are the brace, a line feed, two spaces, "cache_key" and the key's
  // first two characters, showing that cache_key comes first and the indent is two spaces.
  EXPECT_EQ(manifest.substr(0, 20), "{\n  \"cache_key\": \"" + avatar_key.substr(0, 2));

  // Again: hits, and the same names and paths.
  const StagedDuixInputs again = s.stage_inputs(job.context, root / "voice.wav", root / "face.MP4", profile("quality"));
  EXPECT_EQ(again.audio_staging["hit"], true);
  EXPECT_EQ(again.audio_staging["copied"], false);
  EXPECT_EQ(again.avatar_cache["hit"], true);
  EXPECT_EQ(Json::parse(read_text(avatar_dir / "manifest.json"))["cache_hit"], true);

  // The speed variant without FFmpeg is a copy under the speed name, beside the original.
  const StagedDuixInputs speed = s.stage_inputs(job.context, root / "voice.wav", root / "face.MP4", profile("speed"));
  EXPECT_EQ(speed.avatar_cache["variant"], "speed-544x960");
  EXPECT_EQ(speed.avatar_cache["optimized"], true);
  // The speed copy sits beside the original in the same key folder, which still holds one
  // manifest.
  EXPECT_EQ(files_under(avatar_dir), (std::vector<std::string>{"avatar-speed-544x960.mp4", "avatar.mp4", "manifest.json"}));
}

TEST_F(MediaTest, SpeedVariantIsTranscodedTo544x960) {
  auto s = steps();
  write_text(root / "voice.wav", "v");
  // FFmpeg is real here, so the speed profile triggers an actual transcode.
  const StagedDuixInputs staged = s.stage_inputs(job.context, root / "voice.wav", *media / "good.mp4", profile("speed"));
  const fs::path cached = staged.avatar_cache["cached_path"].get<std::string>();
  EXPECT_EQ(cached.filename(), "avatar-speed-544x960.mp4");
  const Json info = tavirel_test::probe_media(cached);
  // One stream only, because the transcode drops the audio.
  ASSERT_EQ(info["streams"].size(), 1u);  // silent
  EXPECT_EQ(info["streams"][0]["width"], 544);
  EXPECT_EQ(info["streams"][0]["height"], 960);
  // With FFmpeg available only the speed file is cached; the original is not stored beside it.
  EXPECT_EQ(files_under(cached.parent_path()), (std::vector<std::string>{"avatar-speed-544x960.mp4", "manifest.json"}));
}

TEST_F(MediaTest, FailedTranscodeLeavesNoCachedFile) {
  tavirel_test::FakeRunner ffmpeg;
  std::vector<fs::path> outputs;
  // The fake leaves a partial output and exits with 1, like an encode that died halfway.
  ffmpeg.answer = [&](const std::vector<std::string>& argv) {
    outputs.push_back(argv.back());
    write_text(argv.back(), "partial");  // half an encode
    return ProcessResult{1, "", ""};
  };
  auto s = steps({}, ffmpeg.runner());
  write_text(root / "face.mp4", "avatar");
  write_text(root / "voice.wav", "v");
  EXPECT_EQ(error_of<DuixAvatarExecutionError>(
                [&] { s.stage_inputs(job.context, root / "voice.wav", root / "face.mp4", profile("speed")); }),
            "Duix speed avatar transcode failed: no output");
  const fs::path dir = data_dir / "cache/duix/avatars" / media_content_key(root / "face.mp4");
  // The partial working file is removed, so nothing is left in the key folder.
  EXPECT_TRUE(files_under(dir).empty());
  ASSERT_EQ(ffmpeg.commands.size(), 1u);
  const auto& argv = ffmpeg.commands[0];
  // Compares the arguments between the program and the output path: scale inside 544x960 keeping
  // the aspect ratio, pad to centre, 25 fps, no audio, H.264.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end() - 1),
            (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "error", "-i", (root / "face.mp4").string(), "-vf",
                                      "scale=544:960:force_original_aspect_ratio=decrease,pad=544:960:(ow-iw)/2:(oh-ih)/2,fps=25",
                                      "-an", "-c:v", "libx264", "-preset", "veryfast", "-crf", "24", "-pix_fmt",
                                      "yuv420p", "-movflags", "+faststart"}));
  // The tool runs with the project root as its working folder.
  EXPECT_EQ(ffmpeg.options[0].cwd, settings->project_root);
  // Each run writes a working file of its own beside the cached name.
  EXPECT_EQ(outputs[0].parent_path(), dir);
  // The working file has a name of its own per run, not a fixed temporary name, so concurrent runs
  // cannot write into one file.
  EXPECT_NE(outputs[0].filename(), "avatar-speed-544x960.tmp.mp4");
  EXPECT_EQ(outputs[0].extension(), ".mp4");

  // A stderr of 3000 characters is cut to 2000 in the message, and stdout is not used.
  ffmpeg.answer = [](const auto&) { return ProcessResult{1, "out", std::string(3000, 'e')}; };
  EXPECT_EQ(error_of<DuixAvatarExecutionError>(
                [&] { s.stage_inputs(job.context, root / "voice.wav", root / "face.mp4", profile("speed")); }),
            "Duix speed avatar transcode failed: " + std::string(2000, 'e'));
}

TEST_F(MediaTest, TwoRendersOfOneAvatarTranscodeItOnce) {
  // Counted atomically because both threads may call the runner.
  std::atomic<int> transcodes{0};
  auto s1 = steps({}, [&](const std::vector<std::string>& argv, const ProcessOptions&) {
    ++transcodes;
    // The 300 ms pause keeps the first transcode running while the second thread arrives, so the
    // two overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_text(argv.back(), "scaled avatar");
    return ProcessResult{};
  });
  write_text(root / "face.mp4", "avatar");
  write_text(root / "voice.wav", "v");
  std::vector<std::string> urls(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own slot of urls, so no lock is needed.
      urls[i] = s1.stage_inputs(job.context, root / "voice.wav", root / "face.mp4", profile("speed")).video_url;
    });
  for (auto& t : threads) t.join();
  // One transcode for two renders: the second waits for the first and then reuses its file.
  EXPECT_EQ(transcodes.load(), 1);
  EXPECT_EQ(urls[0], urls[1]);
  EXPECT_EQ(read_text(data_dir / "cache/duix/avatars" / media_content_key(root / "face.mp4") / "avatar-speed-544x960.mp4"),
            "scaled avatar");
}

TEST_F(MediaTest, AKilledCopyLeavesNoHalfFileUnderTheCachedName) {
  auto s = steps();
  // 16 MiB makes the copy last long enough for the parent to catch it in progress.
  const std::string bytes(16u << 20, 'a');
  write_text(root / "voice.wav", bytes);
  const fs::path dir = data_dir / "cache/duix/audio" / media_content_key(root / "voice.wav");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child stages the audio and leaves through _exit, which skips the test framework's exit
    // handlers and the destructors that would otherwise run in the child.
    s.stage_audio(root / "voice.wav");
    ::_exit(0);
  }
  // Kill the stager as soon as anything of the copy shows in the key folder. The look must not
  // throw when the copy's working file is renamed away under it.
  const auto copy_started = [&] {
    // The error_code overload keeps the check from throwing when the folder is missing or a file
    // is renamed while it is being read.
    std::error_code ec;
    const fs::directory_iterator it(dir, ec);
    return !ec && it != fs::directory_iterator();
  };
  // Polls every 200 microseconds for at most 20000 rounds, about 4 seconds, before killing the
  // child.
  for (int i = 0; i < 20000 && !copy_started(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  const fs::path cached = dir / "audio.wav";
  // If the cached name exists at all, it must hold the whole file, since the copy only reaches
  // that name once it is complete.
  if (fs::exists(cached)) {
    EXPECT_EQ(fs::file_size(cached), bytes.size());
  }
  // The next staging copies it whole.
  s.stage_audio(root / "voice.wav");
  EXPECT_EQ(fs::file_size(cached), bytes.size());
}

// ---- the render-result cache

TEST_F(MediaTest, RenderKeysAreCanonical) {
  auto s = steps();
  StagedDuixInputs staged{"/code/data/a.wav", "/code/data/v.mp4", Json{{"key", "k1"}, {"variant", "original"}},
                          Json{{"cache_key", "a1"}}};
  const Json quality = profile("quality");
  // The canonical text has sorted keys and ", " and ": " separators, and the key is the first 24
  // hex digits of its SHA-256.
  const std::string canonical = R"({"audio": {"cache_key": "a1", "url": "/code/data/a.wav"}, )"
                                R"("avatar": {"key": "k1", "variant": "original", "video_url": "/code/data/v.mp4"}, )"
                                R"("render": {"chaofen": 1, "pn": 1, "profile": "quality"}})";
  EXPECT_EQ(s.render_result_cache_key(staged, quality), sha256_hex(canonical).substr(0, 24));
  // Audio used in place has no cache key, so "a1" becomes null in the hashed text.
  staged.audio_staging = Json::object();  // audio used in place: no key
  EXPECT_EQ(s.render_result_cache_key(staged, quality),
            sha256_hex(text::replace_all(canonical, "\"a1\"", "null")).substr(0, 24));
  EXPECT_EQ(s.render_result_cache_dir(staged, quality).parent_path(), data_dir / "cache/duix/renders");
  // The render profile is part of the key, so speed and quality never share an entry.
  EXPECT_NE(s.render_result_cache_key(staged, quality), s.render_result_cache_key(staged, profile("speed")));
}

TEST_F(MediaTest, StoreThenHitThenDropAnInvalidEntry) {
  // With the FFprobe path empty, validation only checks that the file exists and is not empty.
  auto s = steps({{"TAVIREL_FFPROBE_EXE", ""}});  // file-only validation
  StagedDuixInputs staged{"/code/data/a.wav", "/code/data/v.mp4", Json{{"key", "k"}, {"variant", "original"}},
                          Json{{"cache_key", "a"}}};
  write_text(root / "voice.wav", "v");
  const fs::path out1 = root / "job" / "artifacts" / "generated_video.mp4";
  // Nothing has been stored yet, so the look-up misses.
  EXPECT_EQ(s.load_cached_render_result(job.context, staged, profile("balanced"), root / "voice.wav", out1), std::nullopt);
  write_text(out1, "rendered video");
  const Json payload = {{"code", "job-1"}};
  const Json stored = s.store_render_result_cache(job.context, out1, staged, profile("balanced"), payload,
                                                  Json{{"status", 2}, {"result", "x"}});
  const fs::path dir = s.render_result_cache_dir(staged, profile("balanced"));
  EXPECT_EQ(stored.dump(), Json({{"hit", false}, {"key", dir.filename().string()},
                                 {"cached_path", (dir / "generated_video.mp4").string()},
                                 {"manifest_path", (dir / "manifest.json").string()}, {"source_job_id", "job-1"}})
                               .dump());
  const Json manifest = Json::parse(read_text(dir / "manifest.json"));
  std::vector<std::string> manifest_keys;
  for (const auto& [k, v] : manifest.items()) manifest_keys.push_back(k);
  // The manifest keeps this key order, from the cache key through to the cached-file record.
  EXPECT_EQ(manifest_keys, (std::vector<std::string>{"cache_key", "source_job_id", "source_output_path", "request",
                                                     "render_profile", "audio_staging", "avatar_cache", "duix_result",
                                                     "cached"}));

  RecordingContext second("job-2", root / "job2" / "artifacts");
  const fs::path out2 = root / "job2" / "artifacts" / "generated_video.mp4";
  // A second job with its own artifacts folder hits the first job's entry and gets the video
  // copied to its own output.
  const auto hit = s.load_cached_render_result(second.context, staged, profile("balanced"), root / "voice.wav", out2);
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["source_job_id"], "job-1");
  EXPECT_EQ((*hit)["job_id"], "job-2");
  EXPECT_EQ((*hit)["copied_to"], out2.string());
  // The size is 14, the length of "rendered video".
  EXPECT_EQ((*hit)["media_validation"], (Json{{"checked", "file"}, {"size_bytes", 14}, {"ffprobe", "unavailable"}}));
  EXPECT_EQ(read_text(out2), "rendered video");

  // A manifest that says nothing of its job still gives a hit.
  write_text(dir / "manifest.json", "[1]");
  EXPECT_EQ((*s.load_cached_render_result(second.context, staged, profile("balanced"), root / "voice.wav", out2))["source_job_id"],
            nullptr);
  // An empty video fails validation: the entry goes and the look-up misses.
  write_text(dir / "generated_video.mp4", "");
  EXPECT_EQ(s.load_cached_render_result(second.context, staged, profile("balanced"), root / "voice.wav", out2), std::nullopt);
  EXPECT_TRUE(files_under(dir).empty());
  // Without its manifest an entry is a miss.
  write_text(dir / "generated_video.mp4", "video");
  EXPECT_EQ(s.load_cached_render_result(second.context, staged, profile("balanced"), root / "voice.wav", out2), std::nullopt);
  EXPECT_EQ(DuixRenderSteps::read_render_cache_source_job_id(root / "nothing.json"), std::nullopt);
}

// ---- the engine's result

TEST_F(MediaTest, ResultPathCandidates) {
  auto s = steps();
  write_text(data_dir / "temp" / "abc" / "out.mp4", "v");
  // A path that exists under the data folder is used as given.
  EXPECT_EQ(s.resolve_result_path("/code/data/temp/abc/out.mp4"), data_dir / "temp/abc/out.mp4");
  write_text(data_dir / "result" / "x.mp4", "v");
  // When the named temp file is missing, result/ with the same file name is tried.
  EXPECT_EQ(s.resolve_result_path("/code/data/temp/abc/x.mp4"), data_dir / "result/x.mp4");
  // A bare name is tried in temp, result and the data root, in that order, and the error lists
  // every candidate.
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.resolve_result_path("out2.mp4"); }),
            "Duix result file was not found; checked " + (data_dir / "temp/out2.mp4").string() + ", " +
                (data_dir / "result/out2.mp4").string() + ", " + (data_dir / "out2.mp4").string());
  // An empty path gets its own message rather than an empty candidate list.
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.resolve_result_path(""); }),
            "Duix render succeeded without result path");
  // "/" has no file name, so there are no candidates and the list in the message is empty.
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.resolve_result_path("/"); }),
            "Duix result file was not found; checked ");
}

TEST_F(MediaTest, AResultOutsideTheDataFolderIsNoCandidate) {
  auto s = steps();
  write_text(root / "secret.txt", "host file");
  fs::create_directories(data_dir);
  // Named by a climbing path, and by a link inside the folder that leads out.
  const std::string climbing = "/code/data/../secret.txt";
  // Only the file name of a climbing path is used to build candidates inside the data folder, so
  // the host file beside it is never reached.
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.resolve_result_path(climbing); }),
            "Duix result file was not found; checked " + (data_dir / "temp/secret.txt").string() + ", " +
                (data_dir / "result/secret.txt").string() + ", " + (data_dir / "secret.txt").string());
  fs::create_directories(data_dir / "temp");
  // A link inside temp that leads outside the data folder is not accepted as the result.
  fs::create_symlink(root / "secret.txt", data_dir / "temp" / "leak.mp4");
  EXPECT_TRUE(error_of<DuixAvatarExecutionError>([&] { s.resolve_result_path("/code/data/temp/leak.mp4"); })
                  .starts_with("Duix result file was not found; checked "));
}

TEST_F(MediaTest, ValidationWithFfprobe) {
  auto s = steps();
  fs::copy_file(*media / "good.mp4", root / "good.mp4");
  fs::copy_file(*media / "voice.wav", root / "voice.wav");
  fs::copy_file(*media / "silent.mp4", root / "silent.mp4");
  Json record = s.validate_rendered_video(root / "good.mp4", root / "voice.wav");
  EXPECT_EQ(record["checked"], "ffprobe");
  EXPECT_GT(record["duration_seconds"].get<double>(), 0.9);
  // The source audio length is probed too and reported beside the result's duration.
  EXPECT_NEAR(record["source_audio_duration_seconds"].get<double>(), 1.0, 0.01);

  // A result without an audio stream is rejected even though it is a valid video.
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.validate_rendered_video(root / "silent.mp4", root / "voice.wav"); }),
            "Duix result is not a valid media file with an audio stream: " + (root / "silent.mp4").string());
  write_text(root / "empty.mp4", "");
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.validate_rendered_video(root / "empty.mp4", root / "voice.wav"); }),
            "Duix result file is empty: " + (root / "empty.mp4").string());
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.validate_rendered_video(root / "none.mp4", root / "voice.wav"); }),
            "Duix result file does not exist: " + (root / "none.mp4").string());
  write_text(root / "junk.mp4", "not a video");
  // An unreadable file's message carries the probe's error after "; ".
  EXPECT_TRUE(error_of<DuixAvatarExecutionError>([&] { s.validate_rendered_video(root / "junk.mp4", root / "voice.wav"); })
                  .starts_with("Duix result is not a valid media file: " + (root / "junk.mp4").string() + "; "));
  // A source audio that FFprobe rejects has no known length.
  EXPECT_EQ(s.validate_rendered_video(root / "good.mp4", root / "junk.mp4")["source_audio_duration_seconds"], nullptr);
  // Without FFprobe any non-empty file passes.
  auto plain = steps({{"TAVIREL_FFPROBE_EXE", (root / "no-ffprobe").string()}});
  EXPECT_EQ(plain.validate_rendered_video(root / "junk.mp4", root / "voice.wav"),
            (Json{{"checked", "file"}, {"size_bytes", 11}, {"ffprobe", "unavailable"}}));
}

TEST_F(MediaTest, TooShortResultsAndProbeDocuments) {
  // FFprobe answers scripted durations: the result's, then the source audio's.
  write_text(root / "ffprobe", "");
  fs::permissions(root / "ffprobe", fs::perms::owner_all);
  std::vector<std::string> durations;
  tavirel_test::FakeRunner probe;
  probe.answer = [&](const std::vector<std::string>& argv) {
    // Tells the two probes apart by the .wav ending of the source audio.
    const bool source = argv.back().ends_with(".wav");
    const std::string d = source ? durations[1] : durations[0];
    // The format duration is "N/A", so the duration has to come from the audio stream.
    return ProcessResult{0, R"({"streams": [{"codec_type": "video"}, {"codec_type": "audio", "duration": ")" + d +
                                R"("}], "format": {"duration": "N/A"}})",
                         ""};
  };
  auto s = steps({{"TAVIREL_FFPROBE_EXE", (root / "ffprobe").string()}}, probe.runner());
  write_text(root / "out.mp4", "v");
  write_text(root / "voice.wav", "a");
  const auto check = [&](std::string video, std::string audio) {
    durations = {video, audio};
    return error_of<DuixAvatarExecutionError>([&] { s.validate_rendered_video(root / "out.mp4", root / "voice.wav"); });
  };
  // The result must reach 70% of the audio length: 6.999 s against 10 s fails, 7.000 s passes, and
  // durations print with three decimals.
  EXPECT_EQ(check("6.999", "10.0"), "Duix result duration is too short: video=6.999s audio=10.000s");
  EXPECT_EQ(check("7.000", "10.0"), "no error");
  // 2.74 s is 54.8% of a 5.0 s audio, so it fails.
  EXPECT_EQ(check("2.74", "5.0"), "Duix result duration is too short: video=2.740s audio=5.000s");
  // A 4.9 s source is not held to the ratio at all, even for a 0.5 s result.
  EXPECT_EQ(check("0.5", "4.9"), "no error");
  // A result with no numeric duration fails as media without a positive duration.
  EXPECT_EQ(check("N/A", "4.9"), "Duix result is not a valid media file with a positive duration: " +
                                     (root / "out.mp4").string());
  EXPECT_EQ(probe.commands[0], (std::vector<std::string>{(root / "ffprobe").string(), "-v", "error", "-print_format",
                                                         "json", "-show_format", "-show_streams",
                                                         (root / "out.mp4").string()}));

  // With no duration in the format, the audio stream's duration is used.
  EXPECT_EQ(media_duration(Json{{"format", Json::object()}, {"streams", {{{"codec_type", "audio"}, {"duration", "9.5"}}}}}),
            9.5);
  // A non-numeric duration and a stream that is not an object give no duration.
  EXPECT_EQ(media_duration(Json{{"streams", {{{"duration", "x"}}, 3}}}), std::nullopt);
  // Spaces around a number are trimmed; zero and "N/A" give no value.
  EXPECT_EQ(float_or_none(" 2.5 "), 2.5);
  EXPECT_EQ(float_or_none(0), std::nullopt);
  EXPECT_EQ(float_or_none("N/A"), std::nullopt);
  // streams must be an array, and codec_type is matched case-sensitively.
  EXPECT_FALSE(has_media_stream(Json{{"streams", "video"}}, "video"));
  EXPECT_FALSE(has_media_stream(Json{{"streams", {{{"codec_type", "Video"}}}}}, "video"));
}

TEST_F(MediaTest, HungMediaToolsTimeOut) {
  // A shell script that sleeps 30 seconds stands in for both tools.
  write_text(root / "bin" / "ffprobe", "#!/bin/sh\nsleep 30\n");
  fs::permissions(root / "bin" / "ffprobe", fs::perms::owner_all);
  // With the render timeout at 1 second, the messages show both the probe and the transcode
  // stopped after 1 second.
  auto s = steps({{"TAVIREL_FFPROBE_EXE", (root / "bin" / "ffprobe").string()},
                  {"TAVIREL_FFMPEG_EXE", (root / "bin" / "ffprobe").string()},
                  {"TAVIREL_DUIX_RENDER_TIMEOUT_SECONDS", "1"}});
  write_text(root / "out.mp4", "v");
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.probe_media_json(root / "out.mp4"); }),
            "Duix result is not a valid media file: " + (root / "out.mp4").string() +
                "; Command timed out after 1 seconds");
  write_text(root / "face.mp4", "avatar");
  EXPECT_EQ(error_of<DuixAvatarExecutionError>([&] { s.transcode_speed_avatar(root / "face.mp4", root / "speed.mp4"); }),
            "Duix speed avatar transcode failed: Command timed out after 1 seconds");
}

TEST_F(MediaTest, RawAviRecovery) {
  auto s = steps();
  fs::copy_file(*media / "voice.wav", root / "voice.wav");
  const fs::path out = root / "job" / "artifacts" / "generated_video.mp4";
  // The raw source is looked for at temp/<job id>/result.avi, and every failure message begins
  // with the reason passed in.
  EXPECT_EQ(error_of<DuixAvatarExecutionError>(
                [&] { s.recover_rendered_video_from_raw_avi(job.context, root / "voice.wav", out, "bad result"); }),
            "bad result; raw AVI recovery source was not found: " + (data_dir / "temp/job-1/result.avi").string());

  fs::create_directories(data_dir / "temp" / "job-1");
  fs::copy_file(*media / "result.avi", data_dir / "temp/job-1/result.avi");
  const Json record = s.recover_rendered_video_from_raw_avi(job.context, root / "voice.wav", out, "bad result");
  EXPECT_EQ(record, (Json{{"method", "raw_avi_ffmpeg_remux"}, {"raw_video_path", (data_dir / "temp/job-1/result.avi").string()},
                          {"output_path", out.string()}, {"reason", "bad result"}}));
  // result.avi has no audio, so passing the FFprobe check with an audio stream shows the voice was
  // muxed in.
  EXPECT_EQ(s.validate_rendered_video(out, root / "voice.wav")["checked"], "ffprobe");

  auto without = steps({{"TAVIREL_FFMPEG_EXE", ""}});
  // Without FFmpeg the recovery is skipped with its own message.
  EXPECT_EQ(error_of<DuixAvatarExecutionError>(
                [&] { without.recover_rendered_video_from_raw_avi(job.context, root / "voice.wav", out, "bad"); }),
            "bad; raw AVI recovery skipped because FFmpeg is unavailable");
  // An unreadable AVI makes the remux fail, and that failure is reported after the reason.
  write_text(data_dir / "temp/job-1/result.avi", "broken");
  EXPECT_TRUE(error_of<DuixAvatarExecutionError>(
                  [&] { s.recover_rendered_video_from_raw_avi(job.context, root / "voice.wav", out, "bad"); })
                  .starts_with("bad; raw AVI recovery failed: "));
}

// The two fetchers: request headers of the direct fetch, the FFmpeg stream copy's command line,
// program look-up and failures (with a stand-in runner), and real stream copies of loopback
// HLS playlists and MP3 files made by FFmpeg.
#include <gtest/gtest.h>

#include "support/asset_fakes.hpp"
#include "support/link_fakes.hpp"
#include "support/media.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/copy_extract/media_download.hpp"
#include "tavirel_api/copy_extract/media_fetchers.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using tavirel_test::LinkSite;
using tavirel_test::TempDir;
namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

// Tests the two fetchers used by the downloader. One is the direct fetch's header building; the
// other is FfmpegRemoteMediaFetcher, which copies a stream into an .mp4 by running FFmpeg. A
// recording runner captures the argv and working folder and writes the output file on success, so
// command lines, program look-up and failure messages are checked without running FFmpeg.
// StreamCopyTest then uses FFmpeg itself to make an HLS playlist and an MP3, serves them from a
// loopback site, and copies them into temporary assets. Headers here pass through
// sanitize_download_headers first.
std::optional<DownloadHeaders> headers(std::vector<std::pair<std::string, std::string>> entries) {
  return sanitize_download_headers(DownloadHeaders{std::move(entries)});
}

// Only User-Agent and Referer are sent, matched in any case, with User-Agent first and falling
// back to the downloader's own string. After sanitizing, Cookie is dropped, and so are a blank
// value and a value holding CR/LF. A value of 1500 characters is cut to 1024.
TEST(DirectRequestHeaders, UserAgentFirstThenReferer) {
  EXPECT_EQ(direct_request_headers(), (HttpHeaders{{"User-Agent", "Tavirel/0.1 local-media-downloader"}}));
  EXPECT_EQ(direct_request_headers(headers({{"User-Agent", "UA/1"}, {"REFERER", "https://r/"}, {"cookie", "c=1"}})),
            (HttpHeaders{{"User-Agent", "UA/1"}, {"Referer", "https://r/"}}));
  EXPECT_EQ(direct_request_headers(headers({{"referer", "https://r/"}})),
            (HttpHeaders{{"User-Agent", "Tavirel/0.1 local-media-downloader"}, {"Referer", "https://r/"}}));
  EXPECT_EQ(direct_request_headers(headers({{"user-agent", "  "}, {"referer", "a\r\nX-Evil: 1"}})),
            (HttpHeaders{{"User-Agent", "Tavirel/0.1 local-media-downloader"}}));
  const auto long_agent = direct_request_headers(headers({{"user-agent", std::string(1500, 'u')}}));
  EXPECT_EQ(long_agent.front().second, std::string(1024, 'u'));
}

// Records the command and answers as told.
struct FakeRunner {
  // The shared_ptrs let the test read what the runner's copy wrote, since runner() copies these
  // members into the returned function.
  std::shared_ptr<Strings> command = std::make_shared<Strings>();
  std::shared_ptr<fs::path> cwd = std::make_shared<fs::path>();
  ProcessResult answer;
  // Turning this off mimics FFmpeg exiting 0 without creating its output.
  bool write_output = true;
  ProcessRunner runner() const {
    return [command = command, cwd = cwd, answer = answer, write = write_output](const Strings& argv,
                                                                                  const ProcessOptions& options) {
      *command = argv;
      *cwd = options.cwd.value_or("");
      // The output path is taken as the last argument, and a file is written only on exit code 0.
      if (write && answer.exit_code == 0) tavirel_test::write_text(argv.back(), "MP4DATA");
      return answer;
    };
  }
};

class FfmpegFetcherTest : public ::testing::Test {
 protected:
  // Writes an executable ffmpeg script that exits 0, so the fetcher's existence check finds a real
  // file.
  fs::path fake_ffmpeg() { return tavirel_test::write_script(dir.path() / "bin", "ffmpeg", "exit 0\n"); }
  TempDir dir;
};

// Without headers the argv has eleven entries: the program, -y, -v error, -i with the URL, -c
// copy, -movflags +faststart, then the output path. The output is browser_media_ plus 32 hex
// digits and .mp4, inside the output folder, which is also the runner's cwd. The result reports
// the input URL, video/mp4 and that file name.
TEST_F(FfmpegFetcherTest, CommandLineAsFixed) {
  const fs::path program = fake_ffmpeg();
  FakeRunner fake;
  FfmpegRemoteMediaFetcher fetcher(program, dir.path() / "out", fake.runner(), 77);
  const FetchedMedia media = fetcher("https://cdn/x/index.m3u8?t=1", std::nullopt);
  const Strings& c = *fake.command;
  // ASSERT stops the test here, so the index checks below never run on a short command.
  ASSERT_EQ(c.size(), 11u);
  EXPECT_EQ(Strings(c.begin(), c.end() - 1),
            (Strings{program.string(), "-y", "-v", "error", "-i", "https://cdn/x/index.m3u8?t=1", "-c", "copy",
                     "-movflags", "+faststart"}));
  EXPECT_EQ(fs::path(c.back()).parent_path(), dir.path() / "out");
  EXPECT_TRUE(Regex("browser_media_[0-9a-f]{32}\\.mp4").full_match(fs::path(c.back()).filename().string()));
  EXPECT_EQ(*fake.cwd, dir.path() / "out");
  EXPECT_EQ(media.final_url, "https://cdn/x/index.m3u8?t=1");
  EXPECT_EQ(media.content_type, "video/mp4");
  EXPECT_EQ(media.filename, fs::path(c.back()).filename().string());
  EXPECT_EQ(media.content.read_all(), "MP4DATA");
  EXPECT_TRUE(fs::exists(c.back()));  // the copy stays in the output folder

  // -user_agent and then -headers with a CRLF-ended Referer line sit between "-v error" and -i, at
  // indices 4 to 7. Cookie is not passed on.
  fetcher("https://cdn/a.m3u8", headers({{"User-Agent", "UA/2"}, {"Referer", "https://page/"}, {"Cookie", "x"}}));
  EXPECT_EQ(Strings(fake.command->begin() + 4, fake.command->begin() + 10),
            (Strings{"-user_agent", "UA/2", "-headers", "Referer: https://page/\r\n", "-i", "https://cdn/a.m3u8"}));
  // With no User-Agent there is no -user_agent option, so -headers starts at index 4.
  fetcher("https://cdn/a.m3u8", headers({{"referer", "https://page/"}}));
  EXPECT_EQ(Strings(fake.command->begin() + 4, fake.command->begin() + 7),
            (Strings{"-headers", "Referer: https://page/\r\n", "-i"}));
}

// A configured path that does not exist falls back to ffmpeg on PATH. With an empty PATH, the
// error names the missing configured path, or says FFmpeg is not configured or installed. The
// output folder is not created before the program is found.
TEST_F(FfmpegFetcherTest, ProgramLookUp) {
  const fs::path on_path = fake_ffmpeg();
  FakeRunner fake;
  {
    tavirel_test::ScopedEnv path("PATH", on_path.parent_path().string());
    FfmpegRemoteMediaFetcher missing_configured(dir.path() / "nowhere/ffmpeg", dir.path() / "out", fake.runner());
    EXPECT_EQ(missing_configured.resolve_executable(), on_path);
  }
  tavirel_test::ScopedEnv path("PATH", (dir.path() / "empty").string());
  auto message = [&](std::optional<fs::path> configured) {
    try {
      FfmpegRemoteMediaFetcher(configured, dir.path() / "out2", fake.runner())("https://cdn/a.m3u8");
    } catch (const MediaDownloadError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(dir.path() / "nowhere/ffmpeg"), "FFmpeg executable does not exist: " + (dir.path() / "nowhere/ffmpeg").string());
  EXPECT_EQ(message(std::nullopt), "FFmpeg executable is not configured or installed");
  EXPECT_FALSE(fs::exists(dir.path() / "out2"));  // nothing done before the program is found
}

// Exit code 1 with no output gives "no output". stderr is preferred to stdout, and only its last
// 2000 characters are kept, so 3000 a's then 2000 z's leaves only z's. stdout is used when stderr
// is empty, exit code 124 is reported as a timeout naming the 5-second limit, and a start failure
// reports its stderr. A zero exit with no file names the expected output path.
TEST_F(FfmpegFetcherTest, FailuresNameTheirCause) {
  const fs::path program = fake_ffmpeg();
  auto message = [&](FakeRunner fake) {
    try {
      FfmpegRemoteMediaFetcher(program, dir.path() / "out", fake.runner(), 5)("https://cdn/a.m3u8");
    } catch (const MediaDownloadError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  FakeRunner silent;
  silent.answer.exit_code = 1;
  EXPECT_EQ(message(silent), "FFmpeg stream download failed: no output");

  FakeRunner chatty;
  chatty.answer.exit_code = 1;
  chatty.answer.stdout_text = "ignored";
  chatty.answer.stderr_text = std::string(3000, 'a') + std::string(2000, 'z');
  EXPECT_EQ(message(chatty), "FFmpeg stream download failed: " + std::string(2000, 'z'));

  FakeRunner stdout_only;
  stdout_only.answer.exit_code = 1;
  stdout_only.answer.stdout_text = "out text";
  EXPECT_EQ(message(stdout_only), "FFmpeg stream download failed: out text");

  FakeRunner timed_out;
  timed_out.answer.exit_code = 124;
  EXPECT_EQ(message(timed_out).rfind("FFmpeg stream download failed: Command '", 0), 0u);
  EXPECT_NE(message(timed_out).find("timed out after 5 seconds"), std::string::npos);

  FakeRunner unstartable;
  unstartable.answer.exit_code = 127;
  unstartable.answer.start_errno = ENOENT;
  unstartable.answer.stderr_text = "No such file or directory";
  EXPECT_EQ(message(unstartable), "FFmpeg stream download failed: No such file or directory");

  FakeRunner no_file;
  no_file.write_output = false;
  EXPECT_EQ(message(no_file).rfind("FFmpeg completed but output media was not created: " + (dir.path() / "out").string() +
                                       "/browser_media_",
                                   0),
            0u);
}

// ---------------------------------------------------------------------------------------------
// Real FFmpeg over a loopback site.

class StreamCopyTest : public ::testing::Test {
 protected:
  StreamCopyTest() : settings(tavirel_test::settings_in(dir.path())), store(std::make_shared<Store>(settings->database_path)) {
    store->init();
    auto none = std::make_shared<tavirel_test::NoProcessing>();
    assets = std::make_shared<AssetService>(settings, store, AssetServiceParts{none, none, nullptr, nullptr});
    fs::create_directories(dir.path() / "hls");
    tavirel_test::make_media({"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=1", "-f", "lavfi", "-i", "sine=d=1",
                              "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", "-f", "hls",
                              "-hls_time", "1", "-hls_list_size", "0", "-hls_segment_filename",
                              (dir.path() / "hls/seg%d.ts").string(), (dir.path() / "hls/index.m3u8").string()});
    tavirel_test::make_media({"-f", "lavfi", "-i", "sine=d=0.5", "-c:a", "libmp3lame", (dir.path() / "tone.mp3").string()});
    site.serve_file("/live/index.m3u8", dir.path() / "hls/index.m3u8", "application/vnd.apple.mpegurl");
    for (const char* segment : {"seg0.ts", "seg1.ts", "seg2.ts"})
      site.serve_file(std::string("/live/") + segment, dir.path() / "hls" / segment, "video/mp2t");
    site.serve_file("/tone.mp3", dir.path() / "tone.mp3", "audio/mpeg");
    site.serve("/evil.m3u8",
               "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nfile://" + (dir.path() / "hls/seg0.ts").string() +
                   "\n#EXT-X-ENDLIST\n",
               "application/vnd.apple.mpegurl");
    site.hang("/slow.m3u8");
  }
  // No program path is given, so ffmpeg must be found on PATH. The copies go to
  // outputs_dir/browser_media, the runner argument is empty, and the timeout is in seconds.
  MediaDownloader stream_downloader(int timeout_seconds = 60) {
    return MediaDownloader(assets, FfmpegRemoteMediaFetcher(std::nullopt, settings->outputs_dir / "browser_media", {},
                                                            timeout_seconds));
  }
  MediaDownloadRequest request(const std::string& url) {
    MediaDownloadRequest r;
    r.media_url = url;
    return r;
  }
  // Returns the error text of a temporary download, or "no error".
  std::string failure(MediaDownloader& downloader, const std::string& url) {
    try {
      downloader.download_temporary(request(url));
    } catch (const MediaDownloadError& error) {
      return error.what();
    }
    return "no error";
  }

  TempDir dir;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Store> store;
  std::shared_ptr<AssetService> assets;
  LinkSite site;
};

// The playlist becomes one .mp4 named by the fetcher, which stays in the output folder. It is
// stored as a temporary video asset whose first stream probes as video, and the final URL stays
// the playlist URL.
TEST_F(StreamCopyTest, HlsPlaylistBecomesOneMp4Asset) {
  auto downloader = stream_downloader();
  const auto response = downloader.download_temporary(request(site.url("/live/index.m3u8")));
  const TemporaryAssetRecord& asset = response.temporary_asset;
  EXPECT_EQ(response.final_url, site.url("/live/index.m3u8"));
  EXPECT_EQ(response.content_type, "video/mp4");
  EXPECT_EQ(asset.asset_type, AssetType::video);
  EXPECT_TRUE(Regex("browser_media_[0-9a-f]{32}\\.mp4").full_match(asset.original_name));
  EXPECT_TRUE(fs::exists(settings->outputs_dir / "browser_media" / asset.original_name));
  const Json probed = tavirel_test::probe_media(asset.path);
  ASSERT_GE(probed["streams"].size(), 1u);
  EXPECT_EQ(probed["streams"][0]["codec_type"], "video");
}

// Here the FFmpeg fetcher reports video/mp4, so an MP3 becomes a video asset even though its only
// stream is audio. The direct fetch of the same URL uses audio/mpeg and keeps the file's name.
TEST_F(StreamCopyTest, AnAudioFileIsStillReportedAsMp4Video) {
  auto downloader = stream_downloader();
  const auto response = downloader.download_temporary(request(site.url("/tone.mp3")));
  EXPECT_EQ(response.temporary_asset.asset_type, AssetType::video);
  EXPECT_EQ(tavirel_test::probe_media(response.temporary_asset.path)["streams"][0]["codec_type"], "audio");

  // The direct fetch of the same file types it by its content type.
  MediaDownloader direct(assets);
  const auto direct_response = direct.download(request(site.url("/tone.mp3")));
  EXPECT_EQ(direct_response.asset.asset_type, AssetType::audio);
  EXPECT_EQ(direct_response.asset.original_name, "tone.mp3");
}

TEST_F(StreamCopyTest, LocalFilesInARemotePlaylistAndSilentServersFail) {
  auto downloader = stream_downloader();
  EXPECT_EQ(failure(downloader, site.url("/evil.m3u8")).rfind("FFmpeg stream download failed: ", 0), 0u);
  auto impatient = stream_downloader(1);
  const std::string timed_out = failure(impatient, site.url("/slow.m3u8"));
  EXPECT_EQ(timed_out.rfind("FFmpeg stream download failed: Command '", 0), 0u) << timed_out;
  EXPECT_NE(timed_out.find("timed out after 1 seconds"), std::string::npos) << timed_out;
  // Neither failure may leave a regular file under the temporary-assets folder; the error_code
  // overloads count a missing folder as zero.
  std::size_t stored = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(assets->temporary_assets_dir(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    stored += it->is_regular_file();
  EXPECT_EQ(stored, 0u);
}

}  // namespace

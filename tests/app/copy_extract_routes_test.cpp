// The copy extraction routes on the application's route table over a temporary data folder:
// share links and media behind a loopback server, Debian's FFmpeg, and speech recognised by the
// built ludrane runner over the stand-in FunASR package.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "runners/support.hpp"
#include "support/media.hpp"
#include "support/runtime_layout.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/copy_extract/browser_task_script.hpp"
#include "tavirel_api/copy_extract/script_service.hpp"
#include "tavirel_api/core/json.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;
namespace rt = tavirel_test::runners;

namespace {

// The video number the share link's redirect puts into the path; the extract route must report it
// back as aweme_id.
constexpr const char* kVideoId = "7301234567890123456";

// Share links, pages and media of a short-video site, all on loopback.
class MediaSite {
 public:
  // The clip and tone are made once in dir and read into memory, and the routes serve those
  // copies.
  explicit MediaSite(const fs::path& dir) {
    make_video(dir / "clip.mp4", 1.0);
    make_media({"-f", "lavfi", "-i", "sine=f=330:d=1", dir.string() + "/tone.mp3"});
    mp4_ = read_text(dir / "clip.mp4");
    mp3_ = read_text(dir / "tone.mp3");
    // The path names the Douyin host, so the share link counts as Douyin's.
    server_.Get("/v.douyin.com/(\\w+)/", [this](const httplib::Request& rq, httplib::Response& rs) {
      rs.status = 302;
      // Any share code redirects to the same video number, so the links for "abc" and "xyz" both
      // resolve to one video.
      rs.set_header("Location", "/video/" + std::string(kVideoId) + "?from=" + rq.matches[1].str());
    });
    server_.Get("/video/(\\d+)", [this](const httplib::Request&, httplib::Response& rs) {
      rs.set_content(mp4_, "video/mp4");
    });
    server_.Get("/tone.mp3", [this](const httplib::Request&, httplib::Response& rs) { rs.set_content(mp3_, "audio/mpeg"); });
    // An HTML page behind a media-looking request, for the "not a media resource" refusal.
    server_.Get("/page.html", [](const httplib::Request&, httplib::Response& rs) {
      rs.set_content("<html><body>not media</body></html>", "text/html");
    });
    // The port is bound before the listening thread starts, so url() is valid as soon as the
    // constructor returns. The loop waits up to about two seconds for the server to run.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop first: listen_after_bind does not return until the server stops, so joining first would
  // hang.
  ~MediaSite() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string mp4_, mp3_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class CopyRoutes : public ::testing::Test {
 protected:
  CopyRoutes() {
    // The scripted recognition text is in traditional characters; the tests expect the script in
    // simplified form, for example "這裡有視頻" comes back as "这里有视频".
    write_text(control_file, Json{{"funasr", {{"result", Json::array({Json{{"key", "audio"}, {"text", "這裡有視頻，說話算數。"}}})}}}}.dump());
    std::string body;
#ifdef TAVIREL_ASAN_RUNTIME
    // In sanitiser builds, the Python child gets the ASan runtime preloaded and leak checks turned
    // off.
    body += "export LD_PRELOAD='" TAVIREL_ASAN_RUNTIME "'\nexport ASAN_OPTIONS=detect_leaks=0\n";
#endif
    // The wrapper passes all its arguments on to the test interpreter.
    body += "exec '" + rt::python_exe().string() + "' \"$@\"\n";
    const fs::path python = write_script(tmp.path() / "bin", "python", body);
    layout.install_asr_engine("funasr_asr", python);
    const auto s = layout.settings();
    // The package folder is derived two levels above the configured interpreter, then
    // Lib/site-packages. Linking the fixtures there makes them the interpreter's installed
    // packages.
    const fs::path site_packages = s->asr_python.parent_path().parent_path() / "Lib" / "site-packages";
    fs::create_directories(site_packages.parent_path());
    fs::create_symlink(rt::python_fixtures(), site_packages);
    fs::create_directories(layout.runner_bin());
    fs::copy_file(rt::ludrane_module(), layout.runner_bin() / rt::ludrane_module().filename());
    // The app is built last, after the engine, the packages and the runner module are in place,
    // because create_app reads the finished layout.
    app = create_app(*layout.settings());
  }

  Answer post(const std::string& path, const Json& body) { return call(*app, "POST", path, dump_compact(body)); }
  Answer paste(const std::string& route, const std::string& text) {
    return post("/api/copy/" + route, Json{{"source_text", text}});
  }
  std::string share_text(const std::string& code) const {
    // The link sits between a price-like prefix, a hashtag and an e-mail address, so extraction
    // must pick the URL out of noise.
    return "7.99 复制打开抖音，看看【小明的作品】这个视频真好 #旅行 " + site.url("/v.douyin.com/" + code + "/") + " a@b.cn";
  }

  TempDir tmp;
  fs::path control_file = tmp.path() / "standin-control.json";
  ScopedEnv control_env{"TAVIREL_STANDIN_CONTROL", control_file.string()};
  ScopedEnv calls_env{"TAVIREL_STANDIN_CALLS", (tmp.path() / "standin-calls.jsonl").string()};
#ifdef TAVIREL_ASAN_RUNTIME
  ScopedEnv leaks_env{"ASAN_OPTIONS", "detect_leaks=0"};
#endif
  MediaSite site{tmp.path()};
  RuntimeLayout layout{tmp.path(), {{"TAVIREL_FFMPEG_EXE", "/usr/bin/ffmpeg"},
                                    {"TAVIREL_FFPROBE_EXE", "/usr/bin/ffprobe"},
                                    {"TAVIREL_ASR_ENGINE", "funasr"},
                                    {"TAVIREL_FUNASR_DEVICE", "cpu"}}};
  std::unique_ptr<App> app;
};

// Timing names in their recorded order.
std::vector<std::string> timings_of(const Json& response) { return keys_of(response["diagnostics"]["timings"]); }

}  // namespace

TEST_F(CopyRoutes, ShareTextToScriptThenServedFromTheCache) {
  // The plain extract route only resolves the link's metadata; no script is produced.
  const auto metadata = paste("extract", share_text("abc"));
  ASSERT_EQ(metadata.status, 200) << metadata.text;
  EXPECT_EQ(metadata.body["status"], "metadata_resolved");
  EXPECT_EQ(metadata.body["source_platform"], "douyin");
  EXPECT_EQ(metadata.body["aweme_id"], kVideoId);

  const auto extracted = paste("extract-script", share_text("abc"));
  ASSERT_EQ(extracted.status, 200) << extracted.text;
  EXPECT_EQ(extracted.body["status"], "completed") << extracted.text;
  EXPECT_EQ(extracted.body["script_text"], "这里有视频，说话算数。");
  EXPECT_EQ(extracted.body["asr_engine"], "funasr");
  EXPECT_EQ(extracted.body["media_asset"]["asset_type"], "video");
  EXPECT_EQ(extracted.body["audio_asset"]["mime_type"], "audio/wav");
  EXPECT_EQ(timings_of(extracted.body).back(), "total_ms");
  const fs::path cache_dir = layout.settings()->data_dir / "cache" / "copy-script-extract";
  // Keys of the pasted text, then of the share link, video number and resolved address.
  EXPECT_GE(std::distance(fs::directory_iterator(cache_dir), fs::directory_iterator()), 3);

  const auto looked_up = paste("extract-script-cache", share_text("abc"));
  ASSERT_EQ(looked_up.status, 200) << looked_up.text;
  EXPECT_EQ(looked_up.body["hit"], true);
  EXPECT_EQ(looked_up.body["result"]["script_text"], "这里有视频，说话算数。");
  EXPECT_EQ(looked_up.body["result"]["diagnostics"]["pipeline"], "copy_extract_cache");
  EXPECT_EQ(looked_up.body["result"]["diagnostics"]["cache_hit"], true);
  // A cache answer records only the look-up and the total, and it carries no media asset.
  EXPECT_EQ(timings_of(looked_up.body["result"]), (std::vector<std::string>{"cache_lookup_ms", "total_ms"}));
  EXPECT_TRUE(looked_up.body["result"]["media_asset"].is_null());

  const auto again = paste("extract-script", share_text("abc"));
  EXPECT_EQ(again.body["diagnostics"]["cache_hit"], true);
  EXPECT_EQ(timings_of(again.body), (std::vector<std::string>{"cache_lookup_ms", "total_ms"}));

  // Another share link to the same video: the second look-up answers.
  const auto other = paste("extract-script", share_text("xyz"));
  EXPECT_EQ(other.body["diagnostics"]["cache_hit"], true) << other.text;
  // This hit comes only after the new link resolves to the same video, so it records four timings
  // instead of the two of a direct hit.
  EXPECT_EQ(timings_of(other.body).size(), 4u);

  // A finished browser task that read the same video page is served from the cache too.
  auto tasks = app->state.browser_tasks.get();
  // The task is created and finished on the service directly, and its result names only the video
  // page. The script still comes from the cache filled above.
  const auto task = tasks->create_task(CreateBrowserTaskRequest{BrowserTaskType::douyin_extract, "https://v.douyin.com/q/"});
  Json result = {{"platform", "douyin"}, {"page_url", "https://www.douyin.com/video/" + std::string(kVideoId)}};
  tasks->update_task(task.task_id, BrowserTaskUpdateRequest{BrowserTaskStatus::succeeded, std::nullopt, result, std::nullopt});
  const auto from_task = post("/api/browser-tasks/" + task.task_id + "/extract-script", Json::object());
  ASSERT_EQ(from_task.status, 200) << from_task.text;
  EXPECT_EQ(from_task.body["script_text"], "这里有视频，说话算数。");
  EXPECT_EQ(from_task.body["diagnostics"]["pipeline"], "browser_task_extract");
  EXPECT_EQ(from_task.body["diagnostics"]["cache_hit"], true);

  // Text never extracted before is a miss: 200 with hit false, not 404.
  const auto miss = paste("extract-script-cache", "从未提取过 https://example.invalid/video/1");
  ASSERT_EQ(miss.status, 200);
  EXPECT_EQ(miss.text, R"({"hit":false,"result":null})");
}

TEST_F(CopyRoutes, BrowserTaskRouteErrors) {
  const auto unknown = post("/api/browser-tasks/nope/extract-script", Json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["detail"], "Browser task not found");
  auto tasks = app->state.browser_tasks.get();
  const auto task = tasks->create_task(CreateBrowserTaskRequest{BrowserTaskType::douyin_extract, "x"});
  const auto queued = post("/api/browser-tasks/" + task.task_id + "/extract-script", Json::object());
  // A task that is still queued has no result to extract from, so the route answers 409.
  EXPECT_EQ(queued.status, 409);
  EXPECT_EQ(queued.body["detail"], "Browser task " + task.task_id + " is not ready for script extraction");
  // A worker's candidate with a malformed link is a failed download, not a server error.
  Json result = {{"platform", "douyin"}, {"title", "标题"},
                 {"media_candidates", Json::array({Json{{"url", "http://[abc/a.mp4"}, {"content_type", "video/mp4"}},
                                                   Json{{"url", "file:///etc/passwd.mp4"}}})}};
  tasks->update_task(task.task_id, BrowserTaskUpdateRequest{BrowserTaskStatus::partial, std::nullopt, result, std::nullopt});
  const auto odd = post("/api/browser-tasks/" + task.task_id + "/extract-script", Json::object());
  ASSERT_EQ(odd.status, 200) << odd.text;
  EXPECT_EQ(odd.body["status"], "partial");
  EXPECT_TRUE(odd.body["warnings"][0].get<std::string>().starts_with("视频下载失败：Could not download media: ")) << odd.text;
}

TEST_F(CopyRoutes, DownloadMediaAnswers) {
  const auto mp3 = post("/api/copy/download-media", Json{{"media_url", site.url("/tone.mp3")}});
  ASSERT_EQ(mp3.status, 201) << mp3.text;
  EXPECT_EQ(mp3.body["asset"]["asset_type"], "audio");
  const auto html = post("/api/copy/download-media", Json{{"media_url", site.url("/page.html")}});
  EXPECT_EQ(html.status, 415);
  EXPECT_EQ(html.body["detail"], "Resolved URL is not a direct audio or video media resource");
  // Port 1 on loopback refuses the connection, which becomes 502 with the download error in the
  // detail.
  const auto unreachable = post("/api/copy/download-media", Json{{"media_url", "http://127.0.0.1:1/x.mp4"}});
  EXPECT_EQ(unreachable.status, 502);
  EXPECT_TRUE(unreachable.body["detail"].get<std::string>().starts_with("Could not download media: ")) << unreachable.text;
  const auto malformed = post("/api/copy/download-media", Json{{"media_url", "http://[abc"}});
  EXPECT_EQ(malformed.status, 502) << malformed.text;
  // The ftp scheme fails validation with 422 rather than failing in the download.
  EXPECT_EQ(post("/api/copy/download-media", Json{{"media_url", "ftp://x/a.mp4"}}).status, 422);
}

TEST_F(CopyRoutes, BadInputIsRefusedAndMalformedLinksNeverFail) {
  for (const char* route : {"extract", "extract-script", "extract-script-cache"}) {
    // The ideographic space U+3000 counts as blank, so this text is refused like an empty one.
    EXPECT_EQ(paste(route, "  \u3000 ").status, 422) << route;
    EXPECT_EQ(post(std::string("/api/copy/") + route, Json::object()).status, 422) << route;
    EXPECT_EQ(post(std::string("/api/copy/") + route, Json{{"source_text", "x"}, {"source_platform", "tiktok"}}).status, 422)
        << route;
    // A malformed link inside the text is not a request error: every route still answers 200.
    const auto malformed = paste(route, "看 http://[abc 好看");
    EXPECT_EQ(malformed.status, 200) << route << " " << malformed.text;
  }
  const auto script = paste("extract-script", "看 http://[abc 好看");
  EXPECT_EQ(script.body["status"], "partial") << script.text;
}

TEST_F(CopyRoutes, NoUsableFfmpegAnswers424AndCachesNothing) {
  // Settings are read when the app is created, so the app is rebuilt. Resetting first destroys the
  // old app before the new one is made.
  layout.set("TAVIREL_FFMPEG_EXE", (tmp.path() / "missing-ffmpeg").string());
  app.reset();
  app = create_app(*layout.settings());
  const auto r = paste("extract-script", share_text("abc"));
  EXPECT_EQ(r.status, 424) << r.text;
  EXPECT_TRUE(r.body["detail"].get<std::string>().starts_with("FFmpeg executable does not exist: ")) << r.text;
  // The failed run leaves not even the cache folder behind.
  EXPECT_FALSE(fs::exists(layout.settings()->data_dir / "cache" / "copy-script-extract"));
}

TEST_F(CopyRoutes, SettingsUpdateMovesBothExtractionsToTheNewEngine) {
  // The scope is read before the update; it combines engine, language and beam, and changing the
  // engine changes it for both extractors.
  const std::string before = app->state.copy_script_extractor.get()->cache_scope();
  auto next = *app->state.settings.get();
  next.asr_engine = AsrEngine::whisper;
  apply_runtime_settings(*app, next);
  EXPECT_EQ(before, "asr:funasr:zh:beam2");
  EXPECT_EQ(app->state.copy_script_extractor.get()->cache_scope(), "asr:whisper:zh:beam2");
  EXPECT_EQ(app->state.browser_task_script_extractor.get()->cache_scope(), "asr:whisper:zh:beam2");
}

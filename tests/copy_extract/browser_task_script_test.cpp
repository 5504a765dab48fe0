/*
 * Tests the browser-task script extraction in two layers. Free helpers normalize text, classify
 * media links by content type or path suffix, pick the first usable candidate, and parse hashtags
 * and warnings. A fixture wires a real Store and BrowserTaskService to fake downloaders, an
 * extractor, a transcriber and an on-disk cache, then drives extract_script through task
 * readiness, temporary and stored assets, stream fallback, failures turned into warnings, and
 * cache reuse. Each fixture instance owns its own TempDir, so every test starts with an empty
 * database and no cache directory.
 */
#include "tavirel_api/copy_extract/browser_task_script.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "copy_extract/script_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using namespace tavirel_api::browser_task_script;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

using Texts = std::vector<std::string>;

// content_type defaults to JSON null, so a candidate can carry only a URL and be judged by its
// suffix alone.
Json candidate(const Json& url, const Json& content_type = nullptr) {
  Json c = Json::object();
  c["url"] = url;
  c["content_type"] = content_type;
  return c;
}

}  // namespace

// Trimming covers the ideographic space U+3000 as well as ASCII spaces, so a blank result becomes
// nullopt. Numbers are rendered as their text.
TEST(BrowserMediaCandidates, OptionalText) {
  EXPECT_EQ(optional_text(nullptr), std::nullopt);
  EXPECT_EQ(optional_text(" 标题 "), "标题");
  EXPECT_EQ(optional_text(""), std::nullopt);
  EXPECT_EQ(optional_text("\u3000"), std::nullopt);
  EXPECT_EQ(optional_text(12), "12");
  EXPECT_EQ(optional_text(1.5), "1.5");
}

TEST(BrowserMediaCandidates, DirectAndStreamTests) {
  EXPECT_TRUE(is_direct_media_url("https://x/page", "audio/mpeg"));
  EXPECT_TRUE(is_direct_media_url("https://x/page", "VIDEO"));
  // The content type is matched without trimming, though its case is ignored ("VIDEO" passes).
  EXPECT_FALSE(is_direct_media_url("https://x/page", " video/mp4"));
  EXPECT_FALSE(is_direct_media_url("https://x/page", "application/octet-stream"));
  // The suffix check ignores case and the query string, and a trailing slash still leaves ".mp4"
  // as the suffix.
  EXPECT_TRUE(is_direct_media_url("https://x/a/clip.MP4?sig=1", std::nullopt));
  EXPECT_TRUE(is_direct_media_url("https://x/a/clip.mp4/", "text/plain"));
  EXPECT_FALSE(is_direct_media_url("https://x/a/clip", std::nullopt));
  // A name that is only ".mp4" counts as having no suffix.
  EXPECT_FALSE(is_direct_media_url("https://x/a/.mp4", std::nullopt));
  EXPECT_TRUE(is_direct_media_url("https://x/%E8%A7%86%E9%A2%91.m4a", std::nullopt));
  // A link the splitter rejects has no suffix, and no error.
  EXPECT_FALSE(is_direct_media_url("http://[abc/a.mp4", std::nullopt));
  // Only the last extension is returned, and a trailing dot yields an empty suffix.
  EXPECT_EQ(url_suffix("https://x/a.tar.gz"), ".gz");
  EXPECT_EQ(url_suffix("https://x/clip."), "");

  // Unlike the direct check, the stream content type must match exactly, case included. The path
  // suffix is still matched case-insensitively.
  EXPECT_TRUE(is_stream_media_candidate(candidate("https://x/a", "application/x-mpegurl")));
  EXPECT_FALSE(is_stream_media_candidate(candidate("https://x/a", "Application/X-MpegURL")));
  EXPECT_TRUE(is_stream_media_candidate(candidate("https://x/live/index.M3U8")));
  EXPECT_TRUE(is_stream_media_candidate(candidate("https://x/%E7%9B%B4%E6%92%AD.m3u8?t=1")));
  EXPECT_TRUE(is_stream_media_candidate(candidate("https://x/manifest.mpd", "text/plain")));
  // A trailing space in the URL defeats the suffix match, and a non-string URL is never a stream.
  EXPECT_FALSE(is_stream_media_candidate(candidate("https://x/index.m3u8 ")));
  EXPECT_FALSE(is_stream_media_candidate(candidate(false)));
}

TEST(BrowserMediaCandidates, ChooseTheFirstUsable) {
  EXPECT_EQ(choose_direct_media_candidate(Json::array()), std::nullopt);
  // Non-object entries and candidates whose URL is blank or null are skipped.
  EXPECT_EQ(choose_direct_media_candidate(Json::array({"text", 3, candidate(" "), candidate(nullptr)})), std::nullopt);
  const Json list = Json::array({candidate("https://x/page", "text/html"), candidate("https://x/index.m3u8"),
                                 candidate("https://x/a.mp4")});
  // The HTML page is passed over, and the m3u8 stream ranks as usable ahead of the later mp4.
  EXPECT_EQ(choose_direct_media_candidate(list), list[1]);
  EXPECT_EQ(choose_direct_media_candidate(Json::array({candidate("https://x/play", "video/mp4")})),
            candidate("https://x/play", "video/mp4"));
  // A link the download could never take is passed over, not chosen.
  const Json odd = Json::array({candidate("ftp://x/a.mp4"), candidate("file:///etc/a.mp4", "video/mp4"),
                                candidate("HTTP://X/A.MP4"), candidate(" https://ok/b.mp3 ")});
  // Only http and https links qualify, and an upper-case scheme is passed over too. Spaces around
  // the chosen URL are tolerated.
  EXPECT_EQ(choose_direct_media_candidate(odd), odd[3]);
}

TEST(BrowserMediaCandidates, HashtagsAndWarnings) {
  // A tag runs until whitespace, so the full-width comma stays inside it. Repeats are kept in
  // order.
  EXPECT_EQ(extract_hashtags("去玩 #旅行 #美食，真好吃 然后 #旅行"), (Texts{"旅行", "美食，真好吃", "旅行"}));
  // A bare "#", or one followed by spaces, yields no tag.
  EXPECT_EQ(extract_hashtags("## #   # 标签"), Texts{"标签"});
  EXPECT_EQ(extract_hashtags("没有标签"), Texts{});
  // Deduping compares trimmed text case-sensitively, drops empty entries and keeps the first
  // spelling.
  EXPECT_EQ(dedupe_warnings({"注意", " 注意 ", "", "注意", "Note", "note"}), (Texts{"注意", "Note", "note"}));
  // The stale fallback warning is removed even with surrounding spaces. Other entries stay
  // untrimmed, with duplicates kept.
  EXPECT_EQ(remove_stale_browser_fallback_warnings(
                {" 未捕获到可下载视频，已先回填标题/描述。 ", " 视频下载失败：x ", "保留", "保留"}),
            (Texts{" 视频下载失败：x ", "保留", "保留"}));
}

namespace {

class TaskScripts : public ::testing::Test {
 public:
  // The schema must exist before any task is created in a test body.
  TaskScripts() { store->init(); }

  // Tasks start queued, so an update is sent only for other statuses. This lets a queued task keep
  // no result at all.
  std::string task(BrowserTaskStatus status, std::optional<Json> result, const std::string& text = "https://v.douyin.com/t/") {
    const auto created = tasks->create_task(CreateBrowserTaskRequest{BrowserTaskType::douyin_extract, text});
    if (status != BrowserTaskStatus::queued)
      tasks->update_task(created.task_id, BrowserTaskUpdateRequest{status, std::nullopt, std::move(result), std::nullopt});
    return created.task_id;
  }

  // Passing with_cache false hands the service a null cache, so repeated calls in one test redo
  // every step. The parts are read at call time, which lets tests swap or null a member before
  // calling make.
  BrowserTaskScriptExtractionService make(bool with_cache = true) {
    return BrowserTaskScriptExtractionService(BrowserTaskScriptExtractionParts{
        .browser_tasks = tasks,
        .media_downloader = downloader,
        .stream_media_downloader = stream,
        .audio_extractor = extractor,
        .asr_transcriber = transcriber,
        .script_cache = with_cache ? cache : nullptr});
  }

  // The padded title checks trimming, the description carries two hashtags, and page_url's video
  // number feeds the cache key checked later.
  static Json page(Json candidates, const Json& warnings = Json::array()) {
    Json r = Json::object();
    r["platform"] = "douyin";
    r["title"] = " 视频标题 ";
    r["description"] = "描述 #旅行 #美食";
    r["page_url"] = "https://www.douyin.com/video/7301234567890123456";
    r["media_candidates"] = std::move(candidates);
    r["warnings"] = warnings;
    return r;
  }

  // Members are initialized in declaration order, so tmp must come before store and cache, which
  // build paths under it.
  TempDir tmp;
  std::shared_ptr<Store> store = std::make_shared<Store>(tmp / "db.sqlite3");
  std::shared_ptr<BrowserTaskService> tasks = std::make_shared<BrowserTaskService>(store);
  // The second argument enables temporary downloads. A false value sends extraction down the
  // stored-asset path instead.
  std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>(AssetType::video, true);
  std::shared_ptr<FakeDownloader> stream = std::make_shared<FakeDownloader>(AssetType::video, true);
  std::shared_ptr<FakeExtractor> extractor = std::make_shared<FakeExtractor>(true);
  // The transcript is padded and in traditional characters. The expected script "这里" shows the
  // result is trimmed and converted to simplified.
  std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>(" 這裡 ", true);
  std::shared_ptr<CopyScriptExtractionCache> cache = std::make_shared<CopyScriptExtractionCache>(tmp / "cache");
};

// Timing names come back in recording order, which the tests compare as the pipeline's step order.
Texts timing_names(const CopyScriptExtractResponse& r) { return keys_of(r.diagnostics["timings"]); }

}  // namespace

// An unknown id and a task that is not ready fail differently. Neither one downloads anything or
// creates the cache directory.
TEST_F(TaskScripts, UnknownAndUnfinishedTasks) {
  auto service = make();
  EXPECT_THROW(service.extract_script("nope"), BrowserTaskNotFoundError);
  for (const auto status : {BrowserTaskStatus::queued, BrowserTaskStatus::failed, BrowserTaskStatus::cancelled}) {
    const auto id = task(status, page(Json::array({candidate("https://x/a.mp4")})));
    try {
      service.extract_script(id);
      ADD_FAILURE() << "no error";
    } catch (const BrowserTaskScriptExtractionUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()), "Browser task " + id + " is not ready for script extraction");
    }
  }
  EXPECT_TRUE(downloader->requests.empty());
  EXPECT_FALSE(fs::exists(tmp / "cache"));
}

TEST_F(TaskScripts, TaskWithoutResultFails) {
  // A partial task counts as ready. With no result it yields a generic, failed response carrying
  // both fallback warnings.
  const auto r = make().extract_script(task(BrowserTaskStatus::partial, std::nullopt));
  EXPECT_EQ(r.source_platform, CopyResultPlatform::generic);
  EXPECT_EQ(r.status, CopyScriptExtractStatus::failed);
  EXPECT_EQ(r.script_text, "");
  EXPECT_EQ(r.warnings, (Texts{"未捕获到可下载视频，已先回填标题/描述。", "未能提取可用文案。"}));
}

TEST_F(TaskScripts, CompletedThroughTemporaryAssetsThenServedFromTheCache) {
  // The known title-fallback warning is dropped, " 页面提示 " is trimmed, the empty entry is removed,
  // and the number 7 becomes the text "7".
  const Json warnings = Json::array({"未能读取到明确的视频标题，已先回填页面描述。", " 页面提示 ", "", 7});
  const auto id = task(BrowserTaskStatus::succeeded, page(Json::array({candidate("https://x/a.mp4")}), warnings));
  auto service = make();
  const auto r = service.extract_script(id);
  EXPECT_EQ(r.status, CopyScriptExtractStatus::completed);
  EXPECT_EQ(r.script_text, "这里");
  EXPECT_EQ(r.title, "视频标题");
  EXPECT_EQ(r.hashtags, (Texts{"旅行", "美食"}));
  EXPECT_EQ(r.asr_engine, "funasr-ran");
  EXPECT_EQ(r.warnings, (Texts{"页面提示", "7"}));
  EXPECT_EQ(r.media_temp_asset->temp_asset_id, "temp-media-1");
  EXPECT_EQ(r.audio_temp_asset->temp_asset_id, "audio-of-temp-media-1");
  EXPECT_FALSE(r.media_asset || r.audio_asset);
  EXPECT_EQ(timing_names(r), (Texts{"browser_task_ms", "cache_lookup_ms", "media_download_ms", "audio_extract_ms",
                                    "asr_ms", "total_ms"}));
  ASSERT_EQ(transcriber->temporary_requests.size(), 1u);
  // Temporary transcription uses beam 2, no word timestamps, and the trimmed title as its hint.
  EXPECT_EQ(transcriber->temporary_requests[0].beam_size, 2);
  EXPECT_FALSE(transcriber->temporary_requests[0].word_timestamps);
  EXPECT_EQ(transcriber->temporary_requests[0].transcript_hint, "视频标题");
  EXPECT_EQ(downloader->requests[0].source_platform, CopySourcePlatform::douyin);

  // The second call is answered from the cache. Only three timings are recorded, no new assets
  // appear, and the downloader is not called again.
  const auto again = service.extract_script(id);
  EXPECT_EQ(again.script_text, "这里");
  EXPECT_EQ(again.diagnostics["cache_hit"], true);
  EXPECT_EQ(timing_names(again), (Texts{"browser_task_ms", "cache_lookup_ms", "total_ms"}));
  EXPECT_FALSE(again.media_temp_asset || again.audio_temp_asset);
  EXPECT_EQ(downloader->requests.size(), 1u);
  // Keyed by the page's video number too, where the copy-script extraction looks.
  EXPECT_TRUE(cache->get("asr:funasr:zh:beam2:douyin:aweme:7301234567890123456"));
}

TEST_F(TaskScripts, StreamCandidateRetriedByTheStreamDownloader) {
  // Only UnsupportedMediaError from the direct downloader triggers the retry with the stream
  // downloader. Success leaves no warning.
  downloader->fail = [] { throw UnsupportedMediaError("Resolved URL is not a direct audio or video media resource"); };
  const auto id = task(BrowserTaskStatus::succeeded, page(Json::array({candidate("https://x/index.m3u8")})));
  auto r = make(false).extract_script(id);
  EXPECT_EQ(r.status, CopyScriptExtractStatus::completed);
  EXPECT_EQ(r.warnings, Texts{});
  EXPECT_EQ(stream->requests.size(), 1u);

  stream->fail = [] { throw MediaDownloadError("FFmpeg stream download failed: boom"); };
  r = make(false).extract_script(id);
  // When the stream download also fails, the stream's own message is reported.
  EXPECT_EQ(r.warnings[0], "视频下载失败：FFmpeg stream download failed: boom");

  // Without a stream downloader the original direct error is reported. The status drops to
  // partial, with the title fallback warning last.
  stream = nullptr;
  r = make(false).extract_script(id);
  EXPECT_EQ(r.warnings[0], "视频下载失败：Resolved URL is not a direct audio or video media resource");
  EXPECT_EQ(r.status, CopyScriptExtractStatus::partial);
  EXPECT_EQ(r.warnings.back(), "未能完成视频语音识别，已先回填浏览器读取的标题/描述。");
}

TEST_F(TaskScripts, AudioTemporaryAssetIsUsedAsItIs) {
  downloader = std::make_shared<FakeDownloader>(AssetType::audio, true);
  const auto r = make(false).extract_script(task(BrowserTaskStatus::succeeded, page(Json::array({candidate("https://x/a.mp3")}))));
  // An audio asset serves as its own audio, so the extractor is never called, yet audio_extract_ms
  // is still recorded.
  EXPECT_EQ(r.audio_temp_asset->temp_asset_id, r.media_temp_asset->temp_asset_id);
  EXPECT_EQ(extractor->calls, 0);
  const auto names = timing_names(r);
  EXPECT_NE(std::find(names.begin(), names.end(), "audio_extract_ms"), names.end());
}

TEST_F(TaskScripts, MissingTemporaryOperationsAndStoredPath) {
  const auto id = task(BrowserTaskStatus::succeeded, page(Json::array({candidate("https://x/a.mp4")})));
  extractor = std::make_shared<FakeExtractor>(/*temporary=*/false);
  // Each missing temporary operation becomes a configuration warning rather than an error.
  EXPECT_EQ(make(false).extract_script(id).warnings[0], "临时音频抽取服务未配置。");
  extractor = std::make_shared<FakeExtractor>(true);
  transcriber = std::make_shared<FakeTranscriber>(" 這裡 ", /*temporary=*/false);
  EXPECT_EQ(make(false).extract_script(id).warnings[0], "临时音频识别服务未配置。");
  // A downloader without temporary downloads takes the stored road all through.
  downloader = std::make_shared<FakeDownloader>(AssetType::video, false);
  // The extractor and transcriber here both support temporary work, yet a downloader without it
  // moves the whole run to stored assets with beam 2.
  const auto r = make(false).extract_script(id);
  EXPECT_EQ(r.media_asset->asset_id, "media-1");
  EXPECT_EQ(r.audio_asset->asset_id, "audio-of-media-1");
  EXPECT_EQ(transcriber->requests.at(0).beam_size, 2);
  EXPECT_EQ(r.status, CopyScriptExtractStatus::completed);
}

TEST_F(TaskScripts, FailuresBecomeWarningsButNoFfmpegLeaves) {
  const auto id = task(BrowserTaskStatus::succeeded, page(Json::array({candidate("https://x/a.mp4")})));
  // An ASR failure becomes a warning, and the script text falls back to the trimmed title.
  transcriber->fail = [] { throw AsrConfigurationError("FunASR is not installed"); };
  auto r = make(false).extract_script(id);
  EXPECT_EQ(r.warnings, (Texts{"语音识别失败：FunASR is not installed", "未能完成视频语音识别，已先回填浏览器读取的标题/描述。"}));
  EXPECT_EQ(r.script_text, "视频标题");

  // An FFmpeg configuration error is rethrown instead of being warned about, and no cache
  // directory is left behind.
  extractor->fail = [] { throw AudioExtractionConfigurationError("FFmpeg executable is not configured"); };
  EXPECT_THROW(make().extract_script(id), AudioExtractionConfigurationError);
  EXPECT_FALSE(fs::exists(tmp / "cache"));
}

TEST_F(TaskScripts, DescriptionIsTheSourceTitleWhenNothingElse) {
  Json result = page(Json::array({candidate("https://x/a.mp4")}));
  // With no title, the description is passed to the downloader as the source title, while the
  // response title stays empty.
  result.erase("title");
  const auto r = make(false).extract_script(task(BrowserTaskStatus::succeeded, result));
  EXPECT_EQ(downloader->requests.at(0).source_title, "描述 #旅行 #美食");
  EXPECT_EQ(r.title, std::nullopt);
}

TEST_F(TaskScripts, ScopeFollowsTheEngineSwap) {
  auto service = make();
  EXPECT_EQ(service.cache_scope(), "asr:funasr:zh:beam2");
  // The engine name is trimmed and lower-cased, so "FunASR " leaves the scope unchanged.
  service.set_asr(transcriber, "FunASR ");
  EXPECT_EQ(service.cache_scope(), "asr:funasr:zh:beam2");
  // An empty language shows as "unknown" in the scope. A service built with only browser tasks
  // returns no cache keys.
  BrowserTaskScriptExtractionService blank(BrowserTaskScriptExtractionParts{.browser_tasks = tasks, .language = ""});
  EXPECT_EQ(blank.cache_scope(), "asr:funasr:unknown:beam2");
  EXPECT_TRUE(blank.cache_keys("douyin", {"1234567890"}).empty());
}

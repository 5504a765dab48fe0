/*
 * Tests CopyScriptExtractionService from paste to script using the scripted doubles. A paste goes
 * through a cache look-up on the text's keys, link extraction and resolution, a second look-up on
 * the resolved keys, download with an optional fallback, audio extraction and transcription; the
 * transcript is simplified and completed results are stored. The order of names in
 * diagnostics["timings"] shows which stages ran. Recoverable failures become warnings and a
 * partial result built from the share description. The fixture builds the service from its members
 * only when make() is called, so tests replace members first.
 */
#include "tavirel_api/copy_extract/script_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "copy_extract/script_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/copy_extract/text_normalization.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

using Texts = std::vector<std::string>;

constexpr const char* kShareLink = "https://v.douyin.com/abc/";
constexpr const char* kVideoPage = "https://www.douyin.com/video/7301234567890123456";
// The share text contains kShareLink and traditional characters, which the failed-recognition test
// expects to survive unconverted.
constexpr const char* kShareText = "7.99 复制打开抖音，看看【小明的作品】這個視頻 #旅行 https://v.douyin.com/abc/ a@b.cn";

CopyExtractRequest request_for(const std::string& text, CopySourcePlatform platform = CopySourcePlatform::auto_) {
  return CopyExtractRequest{text, platform};
}

// Names of the timings recorded, in their recorded order.
Texts timing_names(const CopyScriptExtractResponse& r) { return keys_of(r.diagnostics["timings"]); }

class ScriptExtraction : public ::testing::Test {
 public:
  // Every test starts with the share link resolving to the video page.
  ScriptExtraction() { resolver->redirects[kShareLink] = kVideoPage; }

  // The members are read at call time, so a replaced double only takes effect in services made
  // afterwards; the fallback stays null unless a test sets it.
  CopyScriptExtractionService make(bool with_cache = true) {
    return CopyScriptExtractionService(CopyScriptExtractionParts{
        .copy_extractor = std::make_shared<CopyExtractService>(resolver),
        .media_downloader = downloader,
        .fallback_media_downloader = fallback,
        .audio_extractor = extractor,
        .asr_transcriber = transcriber,
        .script_cache = with_cache ? cache : nullptr});
  }

  TempDir tmp;
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>();
  std::shared_ptr<FakeDownloader> fallback;
  std::shared_ptr<FakeExtractor> extractor = std::make_shared<FakeExtractor>();
  std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
  // The cache folder is created only by a store, which lets tests check for it to see whether
  // anything was kept.
  std::shared_ptr<CopyScriptExtractionCache> cache = std::make_shared<CopyScriptExtractionCache>(tmp / "cache");
};

}  // namespace

TEST_F(ScriptExtraction, CompletedRunIsSimplifiedStoredAndServedToTheNextPaste) {
  transcriber->warnings = {"识别提示"};
  auto service = make();
  const auto r = service.extract_script(request_for(kShareText));
  EXPECT_EQ(r.status, CopyScriptExtractStatus::completed);
  // The transcript " 這裡有視頻 " is trimmed and converted to simplified characters.
  EXPECT_EQ(r.script_text, "这里有视频");
  // The reported engine comes from the transcriber's answer, while the request below asked for
  // "funasr".
  EXPECT_EQ(r.asr_engine, "funasr-ran");
  EXPECT_EQ(r.warnings, Texts{"识别提示"});
  EXPECT_EQ(r.media_asset->asset_id, "media-1");
  EXPECT_EQ(r.audio_asset->asset_id, "audio-of-media-1");
  // A full run records all seven timings in stage order.
  EXPECT_EQ(timing_names(r), (Texts{"cache_lookup_ms", "metadata_ms", "metadata_cache_lookup_ms", "media_download_ms",
                                    "audio_extract_ms", "asr_ms", "total_ms"}));
  EXPECT_EQ(r.diagnostics["pipeline"], "copy_extract");
  EXPECT_EQ(r.diagnostics["cache_hit"], false);
  // The download asks for the resolved page, titled by the share's title.
  ASSERT_EQ(downloader->requests.size(), 1u);
  EXPECT_EQ(downloader->requests[0].media_url, kVideoPage);
  EXPECT_EQ(downloader->requests[0].source_platform, CopySourcePlatform::douyin);
  // Recognition: the stored engine and language, no word times, the beam, the description as hint.
  ASSERT_EQ(transcriber->requests.size(), 1u);
  const auto& asr = transcriber->requests[0];
  EXPECT_EQ(asr.source_audio_asset_id, "audio-of-media-1");
  EXPECT_EQ(asr.engine, "funasr");
  EXPECT_EQ(asr.language, "zh");
  EXPECT_FALSE(asr.word_timestamps);
  EXPECT_EQ(asr.beam_size, 2);
  EXPECT_TRUE(asr.transcript_hint.has_value());

  // The same text now hits the first look-up: no resolution or download runs, and the answer has
  // no assets because the cache stores none.
  const auto again = service.extract_script(request_for(kShareText));
  EXPECT_EQ(again.script_text, "这里有视频");
  EXPECT_EQ(again.status, CopyScriptExtractStatus::completed);
  EXPECT_FALSE(again.media_asset || again.audio_asset);
  EXPECT_EQ(again.diagnostics["cache_hit"], true);
  EXPECT_EQ(timing_names(again), (Texts{"cache_lookup_ms", "total_ms"}));
  EXPECT_EQ(resolver->asked.size(), 1u);
  EXPECT_EQ(downloader->requests.size(), 1u);
}

// A different share link leads to the same video. The first look-up misses on the new text, and
// the look-up after metadata hits on the resolved page's keys.
TEST_F(ScriptExtraction, AnotherLinkToTheSameVideoHitsTheSecondLookUp) {
  auto service = make();
  service.extract_script(request_for(kShareText));
  // The added query is dropped from the identifiers, so the resolved keys match the stored entry.
  resolver->redirects["https://v.douyin.com/other/"] = std::string(kVideoPage) + "?previous_page=app";
  const auto r = service.extract_script(request_for("再看 https://v.douyin.com/other/"));
  EXPECT_EQ(r.status, CopyScriptExtractStatus::completed);
  EXPECT_EQ(r.diagnostics["cache_hit"], true);
  EXPECT_EQ(timing_names(r), (Texts{"cache_lookup_ms", "metadata_ms", "metadata_cache_lookup_ms", "total_ms"}));
  EXPECT_EQ(downloader->requests.size(), 1u);
  // Stored again under the new text's keys: the next paste needs no resolution.
  const auto asked = resolver->asked.size();
  const auto third = service.extract_script(request_for("再看 https://v.douyin.com/other/"));
  EXPECT_EQ(timing_names(third), (Texts{"cache_lookup_ms", "total_ms"}));
  EXPECT_EQ(resolver->asked.size(), asked);
}

// Without a cache the key helpers return nothing, yet both look-up timings are still recorded, at
// positions 0 and 2.
TEST_F(ScriptExtraction, WithoutCacheEveryLookUpIsTimedAndNothingStored) {
  auto service = make(/*with_cache=*/false);
  EXPECT_TRUE(service.cache_keys("douyin", {kShareText}).empty());
  EXPECT_TRUE(service.make_pre_metadata_cache_keys(request_for(kShareText)).empty());
  const auto r = service.extract_script(request_for(kShareText));
  EXPECT_EQ(timing_names(r)[0], "cache_lookup_ms");
  EXPECT_EQ(timing_names(r)[2], "metadata_cache_lookup_ms");
  EXPECT_FALSE(fs::exists(tmp / "cache"));
}

// With the auto platform the first look-up key uses "douyin", even for a non-Douyin host, while an
// explicit generic platform gives "generic".
TEST_F(ScriptExtraction, FirstLookUpPlatformComesFromTheRequest) {
  auto service = make();
  const std::string text = "https://example.com/video/1234567890";
  EXPECT_EQ(service.make_pre_metadata_cache_keys(request_for(text))[0], "asr:funasr:zh:beam2:douyin:aweme:1234567890");
  EXPECT_EQ(service.make_pre_metadata_cache_keys(request_for(text, CopySourcePlatform::generic))[0],
            "asr:funasr:zh:beam2:generic:aweme:1234567890");
  // A new engine is a new scope.
  service.set_asr(transcriber, " Whisper ");
  EXPECT_EQ(service.cache_scope(), "asr:whisper:zh:beam2");
  EXPECT_EQ(service.cache_keys("douyin", {"1234567890"}), Texts{"asr:whisper:zh:beam2:douyin:aweme:1234567890"});
}

// With no link the description becomes the script, the three warnings come in this order, and no
// download is timed.
TEST_F(ScriptExtraction, TextWithoutLinkFallsBackToItsDescription) {
  auto service = make();
  const auto r = service.extract_script(request_for("今天天气真好，大家出来玩"));
  EXPECT_EQ(r.status, CopyScriptExtractStatus::partial);
  EXPECT_EQ(r.script_text, "今天天气真好，大家出来玩");
  EXPECT_EQ(r.warnings, (Texts{"No URL found in source text", "未找到可下载的视频链接。",
                               "未能完成视频语音识别，已先回填分享标题/描述。"}));
  const auto names = timing_names(r);
  EXPECT_EQ(std::count(names.begin(), names.end(), "media_download_ms"), 0);
  // A partial result reached the cache but was not kept.
  EXPECT_FALSE(fs::exists(tmp / "cache"));
}

// An audio download is used directly: it is also the audio asset and the extractor is not called,
// yet audio_extract_ms is still recorded.
TEST_F(ScriptExtraction, DownloadedAudioIsTranscribedAsItIs) {
  downloader = std::make_shared<FakeDownloader>(AssetType::audio);
  auto service = make();
  const auto r = service.extract_script(request_for(kShareText));
  EXPECT_EQ(r.audio_asset->asset_id, r.media_asset->asset_id);
  EXPECT_EQ(extractor->calls, 0);
  const auto names = timing_names(r);
  EXPECT_NE(std::find(names.begin(), names.end(), "audio_extract_ms"), names.end());
}

// If the primary throws, the fallback's success leaves no warning. A fallback failure is reported
// with its message trimmed. Without a primary, the fallback is never tried.
TEST_F(ScriptExtraction, FallbackDownloaderAfterThePrimaryFails) {
  downloader->fail = [] { throw MediaDownloadError("primary broke"); };
  fallback = std::make_shared<FakeDownloader>();
  auto r = make().extract_script(request_for(kShareText));
  EXPECT_EQ(r.status, CopyScriptExtractStatus::completed);
  EXPECT_EQ(r.warnings, Texts{});

  fallback->fail = [] { throw UnsupportedMediaError(" fallback refused \n"); };
  // Without a cache, since the first run's completed result would otherwise be served.
  r = make(false).extract_script(request_for(kShareText));
  EXPECT_EQ(r.warnings[0], "视频下载失败：fallback refused");

  // No primary: the fallback is not asked.
  downloader = nullptr;
  fallback = std::make_shared<FakeDownloader>();
  r = make(false).extract_script(request_for(kShareText));
  EXPECT_EQ(r.warnings[0], "视频下载失败：媒体下载服务未配置");
  EXPECT_TRUE(fallback->requests.empty());
}

// Failed recognition leaves no engine and falls back to the description without simplifying it,
// and the ASR time is still recorded.
TEST_F(ScriptExtraction, FailedRecognitionFallsBackUnconverted) {
  transcriber->fail = [] { throw FunAsrExecutionError("decoder crashed"); };
  const auto r = make().extract_script(request_for(kShareText));
  EXPECT_EQ(r.status, CopyScriptExtractStatus::partial);
  EXPECT_EQ(r.warnings, (Texts{"语音识别失败：decoder crashed", "未能完成视频语音识别，已先回填分享标题/描述。"}));
  EXPECT_EQ(r.asr_engine, std::nullopt);
  EXPECT_NE(r.script_text.find("這個視頻"), std::string::npos) << r.script_text;
  const auto names = timing_names(r);
  EXPECT_NE(std::find(names.begin(), names.end(), "asr_ms"), names.end());
}

// Each case resets the three doubles, applies one change, and expects a partial result whose first
// warning names that problem.
TEST_F(ScriptExtraction, MissingServicesBecomeWarnings) {
  struct Case {
    std::function<void(ScriptExtraction&)> setup;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {[](ScriptExtraction& t) { t.downloader = std::make_shared<FakeDownloader>(AssetType::image); },
       "下载的素材不是音频或视频，无法识别文案。"},
      {[](ScriptExtraction& t) { t.extractor = nullptr; }, "音频抽取服务未配置。"},
      {[](ScriptExtraction& t) { t.transcriber = nullptr; }, "语音识别服务未配置。"},
      {[](ScriptExtraction& t) { t.extractor->fail = [] { throw AudioExtractionError("FFmpeg audio extraction failed"); }; },
       "音频抽取失败：FFmpeg audio extraction failed"},
      {[](ScriptExtraction& t) { t.extractor->fail = [] { throw FileNotFoundError("Source asset not found"); }; },
       "音频抽取失败：Source asset not found"},
  };
  for (const auto& c : cases) {
    downloader = std::make_shared<FakeDownloader>();
    extractor = std::make_shared<FakeExtractor>();
    transcriber = std::make_shared<FakeTranscriber>();
    c.setup(*this);
    // Without a cache, so no case can be answered from an earlier run.
    const auto r = make(false).extract_script(request_for(kShareText));
    EXPECT_EQ(r.status, CopyScriptExtractStatus::partial) << c.warning;
    EXPECT_EQ(r.warnings.at(0), c.warning);
  }
}

// A missing FFmpeg configuration propagates as an exception instead of a warning, and nothing is
// stored.
TEST_F(ScriptExtraction, NoUsableFfmpegLeavesTheCallAndCachesNothing) {
  extractor->fail = [] { throw AudioExtractionConfigurationError("FFmpeg executable is not configured"); };
  EXPECT_THROW(make().extract_script(request_for(kShareText)), AudioExtractionConfigurationError);
  EXPECT_FALSE(fs::exists(tmp / "cache"));
}

TEST_F(ScriptExtraction, AFailedCacheStoreStillReturnsTheScript) {
  // A file in place of the cache folder makes the store fail, and the script is still returned.
  write_text(tmp / "cache", "a file where the folder should be");
  const auto r = make().extract_script(request_for(kShareText));
  EXPECT_EQ(r.status, CopyScriptExtractStatus::completed);
  EXPECT_EQ(r.script_text, "这里有视频");
}

TEST_F(ScriptExtraction, MalformedLinkEndsAsWarningsNotAnError) {
  // The real resolver refuses it; the download request still validates (http) and fails as a download.
  auto service = CopyScriptExtractionService(CopyScriptExtractionParts{
      .copy_extractor = std::make_shared<CopyExtractService>(), .script_cache = cache});
  const auto r = service.extract_script(request_for("看这个 http://[abc 视频"));
  EXPECT_EQ(r.status, CopyScriptExtractStatus::partial);
  ASSERT_EQ(r.warnings.size(), 3u) << dump_compact(Json(r.warnings));
  EXPECT_TRUE(r.warnings[0].starts_with("Failed to resolve URL: ")) << r.warnings[0];
  EXPECT_EQ(r.warnings[1], "视频下载失败：媒体下载服务未配置");
}

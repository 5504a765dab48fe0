#pragma once
// Script extraction from a finished browser task: the page the desktop browser worker read (title,
// description, address, media candidates, warnings) to a spoken script, through download
// (temporary assets preferred), audio extraction, recognition and simplified Chinese, with the
// copy-script cache in front; plus the small decisions about candidates and warnings it needs.
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/copy_extract/collaborators.hpp"
#include "tavirel_api/copy_extract/script_cache.hpp"
#include "tavirel_api/copy_extract/script_service.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/models/copy_extract.hpp"

namespace tavirel_api {

class BrowserTaskService;

namespace browser_task_script {

// Suffixes of a direct audio or video file.
inline constexpr std::array<std::string_view, 10> DIRECT_MEDIA_EXTENSIONS = {
    ".aac", ".avi", ".flac", ".m4a", ".mkv", ".mov", ".mp3", ".mp4", ".wav", ".webm"};
// The browser worker's fallback notices, which no longer apply once recognition gave a script.
inline constexpr std::array<std::string_view, 4> STALE_BROWSER_FALLBACK_WARNINGS = {
    "未能从抖音页面读取到可用文案。", "未能完成视频语音识别，已先回填浏览器读取的标题/描述。",
    "未捕获到可下载视频，已先回填标题/描述。", "未能读取到明确的视频标题，已先回填页面描述。"};

// The lower-cased suffix of the last named segment of the URL's decoded path (".mp4"); empty
// when it has none or the URL splitter rejects the link.
std::string url_suffix(std::string_view url);
// Trimmed text form of a value; none for null and for blank text.
std::optional<std::string> optional_text(const Json& value);
// An audio or video content-type family decides; otherwise the URL's suffix.
bool is_direct_media_url(std::string_view url, const std::optional<std::string>& content_type);
// An HLS or DASH content type (exact text) or a ".m3u8" / ".mpd" URL suffix.
bool is_stream_media_candidate(const Json& candidate);
// The first object whose "url" is an http or https link and which is direct media or a stream;
// none otherwise. A candidate with any other link could never be downloaded and is skipped.
std::optional<Json> choose_direct_media_candidate(const Json& candidates);
// The first word after each "#", in order, repeats kept.
std::vector<std::string> extract_hashtags(std::string_view value);
// Trimmed, blank and repeated warnings dropped, first-seen order.
std::vector<std::string> dedupe_warnings(const std::vector<std::string>& warnings);
// Drops the stale fallback notices (compared trimmed); the rest as given.
std::vector<std::string> remove_stale_browser_fallback_warnings(const std::vector<std::string>& warnings);

}  // namespace browser_task_script

// The task is not finished ("partial" or "succeeded") yet.
class BrowserTaskScriptExtractionUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BrowserTaskScriptExtractionParts {
  std::shared_ptr<BrowserTaskService> browser_tasks;  // required
  std::shared_ptr<ScriptMediaDownloader> media_downloader;
  std::shared_ptr<ScriptMediaDownloader> stream_media_downloader;  // HLS and DASH candidates
  std::shared_ptr<ScriptAudioExtractor> audio_extractor;
  std::shared_ptr<ScriptTranscriber> asr_transcriber;
  std::shared_ptr<CopyScriptExtractionCache> script_cache;
  std::string asr_engine = "funasr";
  std::string language = "zh";
};

class BrowserTaskScriptExtractionService {
 public:
  explicit BrowserTaskScriptExtractionService(BrowserTaskScriptExtractionParts parts);

  // Throws BrowserTaskNotFoundError, BrowserTaskScriptExtractionUnavailableError; download,
  // extraction and recognition failures become warnings. Other errors (the audio extraction's
  // configuration error among them) leave it and nothing is cached. Never changes the task.
  CopyScriptExtractResponse extract_script(const std::string& task_id) const;

  std::vector<std::string> cache_keys(std::string_view source_platform, const OptionalTexts& values) const;
  std::string cache_scope() const;

  void set_asr(std::shared_ptr<ScriptTranscriber> transcriber, std::string engine);
  std::shared_ptr<const ScriptAsrChoice> asr() const { return asr_.load(); }

 private:
  struct Downloaded {
    std::optional<AssetRecord> asset;
    std::optional<TemporaryAssetRecord> temporary_asset;
  };
  Downloaded download_with(ScriptMediaDownloader* downloader, const char* missing_message, const Json& candidate,
                           std::string_view source_platform, const std::optional<std::string>& source_title) const;

  std::shared_ptr<BrowserTaskService> browser_tasks_;
  std::shared_ptr<ScriptMediaDownloader> media_downloader_;
  std::shared_ptr<ScriptMediaDownloader> stream_media_downloader_;
  std::shared_ptr<ScriptAudioExtractor> audio_extractor_;
  std::shared_ptr<CopyScriptExtractionCache> script_cache_;
  std::string language_;
  std::atomic<std::shared_ptr<const ScriptAsrChoice>> asr_;
};

}  // namespace tavirel_api

/*
 * Turns the captured result of a finished browser task into a script. extract_script reads the
 * task and looks up the script cache under keys scoped by the recognition engine and the language.
 * On a miss it picks the first usable media link, downloads it (retrying a stream link with the
 * stream downloader), extracts the audio and transcribes it, falling back to the page's own text
 * when no transcript comes back. Every outcome, including failed ones, is written back to the
 * cache with timing diagnostics. The engine and transcriber form one immutable pair that set_asr
 * swaps as a whole, and each extraction reads that pair once.
 */
#include "tavirel_api/copy_extract/browser_task_script.hpp"

#include <algorithm>

#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/copy_extract/asr_tuning.hpp"
#include "tavirel_api/copy_extract/diagnostics.hpp"
#include "tavirel_api/copy_extract/text_normalization.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/core/url.hpp"
#include "tavirel_api/speech/asr.hpp"
#include "tavirel_api/speech/audio_extraction.hpp"

namespace tavirel_api {

namespace browser_task_script {

namespace {

// Compared after trimming but not lowered, so a differently cased type does not match here. Such a
// link can still qualify by its .m3u8 or .mpd suffix.
constexpr std::array<std::string_view, 3> STREAM_CONTENT_TYPES = {
    "application/vnd.apple.mpegurl", "application/x-mpegurl", "application/dash+xml"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Up to the first run of white space.
std::string first_word(std::string_view value) {
  // Decoded to code points so that white space is tested per character rather than per byte.
  const std::u32string cps = text::decode_utf8(value);
  const auto end = std::find_if(cps.begin(), cps.end(), text::is_space);
  return text::encode_utf8(std::u32string_view(cps.data(), static_cast<std::size_t>(end - cps.begin())));
}

}  // namespace

std::string url_suffix(std::string_view url) {
  const auto parts = url::try_parse(url);
  if (!parts) return {};
  const std::string segment = url::last_path_segment(url::unquote(parts->path));
  const auto dot = segment.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == segment.size()) return {};
  return segment.substr(dot);
}

// Null gives no value, and so does text that is blank after trimming. Other values are converted
// with json_text first.
std::optional<std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string v = text::trim(json_text(value));
  if (v.empty()) return std::nullopt;
  return v;
}

bool is_direct_media_url(std::string_view url, const std::optional<std::string>& content_type) {
  // The family is the part before '/', so "video/mp4" gives "video"; a type with no '/' is taken
  // whole. Any other family falls through to the extension check instead of ruling the link out.
  if (content_type && !content_type->empty()) {
    const auto slash = content_type->find('/');
    const std::string family = text::lower(content_type->substr(0, slash));
    if (family == "audio" || family == "video") return true;
  }
  return one_of(DIRECT_MEDIA_EXTENSIONS, text::lower(url_suffix(url)));
}

bool is_stream_media_candidate(const Json& candidate) {
  if (!candidate.is_object()) return false;
  const Json content_type = candidate.value("content_type", Json(nullptr));
  if (const auto type = optional_text(content_type); type && one_of(STREAM_CONTENT_TYPES, *type)) return true;
  const Json url = candidate.value("url", Json(nullptr));
  // A false-like url gives "", whose suffix is empty, so the candidate is not a stream.
  const std::string url_text = json_truthy(url) ? json_text(url) : std::string();
  const std::string suffix = text::lower(url_suffix(url_text));
  return suffix == ".m3u8" || suffix == ".mpd";
}

std::optional<Json> choose_direct_media_candidate(const Json& candidates) {
  if (!candidates.is_array()) return std::nullopt;
  // The first member in array order that qualifies wins; later members are not examined.
  for (const auto& member : candidates) {
    if (!member.is_object()) continue;
    const auto url = optional_text(member.value("url", Json(nullptr)));
    if (!url) continue;
    // The download request takes only these two schemes; any other link would end the whole
    // extraction instead of being passed over.
    if (!text::starts_with(*url, "http://") && !text::starts_with(*url, "https://")) continue;
    const auto content_type = optional_text(member.value("content_type", Json(nullptr)));
    if (is_direct_media_url(*url, content_type) || is_stream_media_candidate(member)) return member;
  }
  return std::nullopt;
}

std::vector<std::string> extract_hashtags(std::string_view value) {
  std::vector<std::string> tags;
  // Each '#' starts a piece that runs up to the next '#'. The piece is trimmed and cut to its
  // first word, and any text before the first '#' is ignored. For example, "hi #cat video #dog"
  // gives ["cat", "dog"], "##" gives nothing, and repeated tags are kept.
  std::size_t start = value.find('#');
  while (start != std::string_view::npos) {
    const std::size_t next = value.find('#', start + 1);
    const std::string piece =
        text::trim(value.substr(start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1));
    if (!piece.empty()) tags.push_back(first_word(piece));
    start = next;
  }
  return tags;
}

// Each warning is trimmed and kept once, at its first position; blank warnings are dropped.
std::vector<std::string> dedupe_warnings(const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  for (const auto& warning : warnings) {
    std::string w = text::trim(warning);
    if (w.empty() || std::find(out.begin(), out.end(), w) != out.end()) continue;
    out.push_back(std::move(w));
  }
  return out;
}

// Matching uses the trimmed text, but a kept warning is copied unchanged.
std::vector<std::string> remove_stale_browser_fallback_warnings(const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  for (const auto& warning : warnings)
    if (!one_of(STALE_BROWSER_FALLBACK_WARNINGS, text::trim(warning))) out.push_back(warning);
  return out;
}

}  // namespace browser_task_script

using namespace browser_task_script;

namespace {

constexpr const char* NO_CANDIDATE = "未捕获到可下载视频，已先回填标题/描述。";
constexpr const char* DOWNLOAD_SERVICE_MISSING = "媒体下载服务未配置";
constexpr const char* STREAM_DOWNLOAD_SERVICE_MISSING = "流媒体下载服务未配置";
constexpr const char* DOWNLOAD_FAILED = "视频下载失败：";
constexpr const char* NO_TEMPORARY_TRANSCRIBER = "临时音频识别服务未配置。";
constexpr const char* NO_TRANSCRIBER = "语音识别服务未配置。";
constexpr const char* RECOGNITION_FAILED = "语音识别失败：";
constexpr const char* FALLBACK_TO_PAGE_TEXT = "未能完成视频语音识别，已先回填浏览器读取的标题/描述。";
constexpr const char* NOTHING_EXTRACTED = "未能提取可用文案。";

// Gives null for a non-object or a missing member, so lookups on a malformed result read as
// absent.
Json member_of(const Json& object, const char* name) {
  return object.is_object() ? object.value(name, Json(nullptr)) : Json(nullptr);
}

}  // namespace

BrowserTaskScriptExtractionService::BrowserTaskScriptExtractionService(BrowserTaskScriptExtractionParts parts)
    : browser_tasks_(std::move(parts.browser_tasks)),
      media_downloader_(std::move(parts.media_downloader)),
      stream_media_downloader_(std::move(parts.stream_media_downloader)),
      audio_extractor_(std::move(parts.audio_extractor)),
      script_cache_(std::move(parts.script_cache)),
      language_(std::move(parts.language)),
      asr_(std::make_shared<const ScriptAsrChoice>(
          ScriptAsrChoice{std::move(parts.asr_transcriber), std::move(parts.asr_engine)})) {
  // Only the browser task service is required. The downloaders, extractor, cache and transcriber
  // may be empty and are checked where they are used.
  if (!browser_tasks_) throw std::invalid_argument("browser-task script extraction needs the browser task service");
}

void BrowserTaskScriptExtractionService::set_asr(std::shared_ptr<ScriptTranscriber> transcriber, std::string engine) {
  // The new pair replaces the old one as a whole, so a running extraction keeps the engine and
  // transcriber it read at its start.
  asr_.store(std::make_shared<const ScriptAsrChoice>(ScriptAsrChoice{std::move(transcriber), std::move(engine)}));
}

std::string BrowserTaskScriptExtractionService::cache_scope() const {
  return script_cache_scope(asr()->engine, language_);
}

std::vector<std::string> BrowserTaskScriptExtractionService::cache_keys(std::string_view source_platform,
                                                                        const OptionalTexts& values) const {
  return scoped_cache_keys(script_cache_.get(), cache_scope(), source_platform, values);
}

BrowserTaskScriptExtractionService::Downloaded BrowserTaskScriptExtractionService::download_with(
    ScriptMediaDownloader* downloader, const char* missing_message, const Json& candidate,
    std::string_view source_platform, const std::optional<std::string>& source_title) const {
  // A missing downloader raises the same error type as a failed download. extract_script therefore
  // handles both in one catch and can still try the stream downloader.
  if (downloader == nullptr) throw MediaDownloadError(missing_message);
  Json body = Json::object();
  body["media_url"] = json_text(member_of(candidate, "url"));
  body["source_platform"] = std::string(source_platform);
  body["source_title"] = source_title ? Json(*source_title) : Json(nullptr);
  body["download_headers"] = member_of(candidate, "download_headers");
  const auto request = rec::parse<MediaDownloadRequest>(body);
  Downloaded out;
  // Exactly one of the two result fields is set, chosen by what the downloader offers.
  if (downloader->offers_temporary()) out.temporary_asset = downloader->download_temporary(request).temporary_asset;
  else out.asset = downloader->download(request).asset;
  return out;
}

CopyScriptExtractResponse BrowserTaskScriptExtractionService::extract_script(const std::string& task_id) const {
  const double started = start_timer();
  Json diagnostics = new_extraction_diagnostics("browser_task_extract");
  double step = start_timer();
  const BrowserTaskRecord task = browser_tasks_->get_task(task_id);
  // Only partial or succeeded tasks are extracted; any other status ends the call with this error.
  if (task.status != BrowserTaskStatus::partial && task.status != BrowserTaskStatus::succeeded)
    throw BrowserTaskScriptExtractionUnavailableError("Browser task " + task_id + " is not ready for script extraction");

  // A missing or non-object result becomes an empty object, so every member read below is then
  // absent.
  const Json result = task.result && task.result->is_object() ? Json(*task.result) : Json::object();
  const Json platform_value = member_of(result, "platform");
  const bool douyin = platform_value.is_string() && platform_value.get<std::string>() == "douyin";
  const std::string_view source_platform = douyin ? "douyin" : "generic";
  const auto title = optional_text(member_of(result, "title"));
  const auto description = optional_text(member_of(result, "description"));
  const auto page_script = optional_text(member_of(result, "script_text"));
  // The preference is the page's script text, then the title, then the description; a task with
  // only a description uses that. This text is the transcription hint, the download title when
  // there is no title, and the last fallback script.
  const std::string fallback_text = page_script ? *page_script : title ? *title : description ? *description : "";
  record_timing(diagnostics, "browser_task_ms", step);

  // One reading of engine and transcriber for the whole call.
  const auto asr = this->asr();
  // Keyed by the task's source text and the page URL, within the scope of this call's engine and
  // the service language.
  const auto keys = scoped_cache_keys(script_cache_.get(), script_cache_scope(asr->engine, language_), source_platform,
                                      {task.source_text, optional_text(member_of(result, "page_url"))});
  step = start_timer();
  auto cached = script_cache_ ? script_cache_->get_any(keys) : std::nullopt;
  record_timing(diagnostics, "cache_lookup_ms", step);
  if (cached) {
    // A hit is stored again under this call's keys, and its diagnostics are replaced by this
    // call's.
    store_in_script_cache(script_cache_.get(), keys, *cached);
    diagnostics["cache_hit"] = true;
    cached->diagnostics = finish_diagnostics(diagnostics, started);
    return std::move(*cached);
  }

  std::vector<std::string> warnings;
  const Json worker_warnings = member_of(result, "warnings");
  // Warnings left by the browser worker are carried over as text; blank ones are dropped.
  if (worker_warnings.is_array())
    for (const auto& w : worker_warnings) {
      std::string t = json_text(w);
      if (!text::is_blank(t)) warnings.push_back(std::move(t));
    }

  Downloaded media;
  const auto candidate = choose_direct_media_candidate(member_of(result, "media_candidates"));
  if (!candidate) {
    warnings.emplace_back(NO_CANDIDATE);
  } else {
    // The download is titled by the page title, otherwise by the fallback text, otherwise not at
    // all.
    const std::optional<std::string> source_title =
        title ? title : (fallback_text.empty() ? std::nullopt : std::optional<std::string>(fallback_text));
    step = start_timer();
    try {
      media = download_with(media_downloader_.get(), DOWNLOAD_SERVICE_MISSING, *candidate, source_platform, source_title);
      record_timing(diagnostics, "media_download_ms", step);
    } catch (const MediaDownloadError& first) {
      // A first failure, including a missing service, is retried only when a stream downloader
      // exists and the link is a stream. With no plain downloader configured, for example, an
      // .m3u8 link can still be fetched by the stream one. Only the message of the last attempt
      // becomes a warning.
      if (stream_media_downloader_ && is_stream_media_candidate(*candidate)) {
        step = start_timer();
        try {
          media = download_with(stream_media_downloader_.get(), STREAM_DOWNLOAD_SERVICE_MISSING, *candidate,
                                source_platform, source_title);
        } catch (const MediaDownloadError& second) {
          warnings.push_back(DOWNLOAD_FAILED + std::string(second.what()));
        }
      } else {
        warnings.push_back(DOWNLOAD_FAILED + std::string(first.what()));
      }
      // After a retry the recorded time covers only the second attempt, because step was
      // restarted.
      record_timing(diagnostics, "media_download_ms", step);
    }
  }

  std::optional<AssetRecord> audio_asset;
  std::optional<TemporaryAssetRecord> audio_temp_asset;
  // A temporary download is preferred. The audio helpers add their own warnings, and their result
  // may be empty.
  if (media.temporary_asset) {
    step = start_timer();
    audio_temp_asset = prepare_temporary_script_audio(*media.temporary_asset, audio_extractor_.get(), warnings);
    record_timing(diagnostics, "audio_extract_ms", step);
  } else if (media.asset) {
    step = start_timer();
    audio_asset = prepare_script_audio(*media.asset, audio_extractor_.get(), warnings);
    record_timing(diagnostics, "audio_extract_ms", step);
  }

  std::string script;
  std::optional<std::string> engine;
  const std::optional<std::string> hint = fallback_text.empty() ? std::nullopt : std::optional<std::string>(fallback_text);
  std::optional<AsrTranscriptionResponse> transcription;
  // Recognition errors and missing-file errors become warnings and leave no transcription. Any
  // other exception still records the time and then propagates.
  const auto transcribe = [&](auto&& call) {
    step = start_timer();
    try {
      transcription = call();
    } catch (const FileNotFoundError& e) {
      warnings.push_back(RECOGNITION_FAILED + std::string(e.what()));
    } catch (const AsrTranscriptionError& e) {
      warnings.push_back(RECOGNITION_FAILED + std::string(e.what()));
    } catch (...) {
      record_timing(diagnostics, "asr_ms", step);
      throw;
    }
    record_timing(diagnostics, "asr_ms", step);
  };
  // Temporary audio needs a transcriber that accepts temporary files; otherwise a warning is added
  // and no recognition runs.
  if (audio_temp_asset && asr->transcriber) {
    if (!asr->transcriber->offers_temporary()) {
      warnings.emplace_back(NO_TEMPORARY_TRANSCRIBER);
    } else {
      transcribe([&] {
        return asr->transcriber->transcribe_temporary_audio(
            *audio_temp_asset, TemporaryTranscription{asr->engine, language_, hint, false, COPY_EXTRACT_ASR_BEAM_SIZE});
      });
    }
  } else if (audio_asset && asr->transcriber) {
    transcribe([&] {
      Json body = Json::object();
      body["source_audio_asset_id"] = audio_asset->asset_id;
      body["engine"] = asr->engine;
      body["language"] = language_;
      body["transcript_hint"] = hint ? Json(*hint) : Json(nullptr);
      body["word_timestamps"] = false;
      body["beam_size"] = COPY_EXTRACT_ASR_BEAM_SIZE;
      return asr->transcriber->transcribe(rec::parse<AsrTranscriptionRequest>(body));
    });
  } else if (audio_asset || audio_temp_asset) {
    warnings.emplace_back(NO_TRANSCRIBER);
  }
  if (transcription) {
    script = normalize_chinese_text(text::trim(transcription->transcript_text));
    // The engine reported is taken from the response, not from the configured choice.
    engine = transcription->engine;
    warnings.insert(warnings.end(), transcription->warnings.begin(), transcription->warnings.end());
  }

  CopyScriptExtractStatus status = CopyScriptExtractStatus::completed;
  // A non-empty transcript makes the browser's fallback warnings stale, so they are dropped. An
  // empty one, even after a successful call, falls back to the page text: the status is partial if
  // that text exists and failed otherwise.
  if (!script.empty()) {
    warnings = remove_stale_browser_fallback_warnings(warnings);
  } else {
    script = text::trim(fallback_text);
    if (!script.empty()) {
      status = CopyScriptExtractStatus::partial;
      warnings.emplace_back(FALLBACK_TO_PAGE_TEXT);
    } else {
      status = CopyScriptExtractStatus::failed;
      warnings.emplace_back(NOTHING_EXTRACTED);
    }
  }

  CopyScriptExtractResponse response;
  response.source_platform = douyin ? CopyResultPlatform::douyin : CopyResultPlatform::generic;
  response.title = title;
  // Hashtags come from the description alone; no description gives an empty list.
  response.hashtags = extract_hashtags(description.value_or(""));
  response.script_text = std::move(script);
  response.status = status;
  response.media_asset = media.asset;
  response.audio_asset = audio_asset;
  response.media_temp_asset = media.temporary_asset;
  response.audio_temp_asset = audio_temp_asset;
  response.asr_engine = engine;
  response.warnings = dedupe_warnings(warnings);
  response.diagnostics = finish_diagnostics(diagnostics, started);
  // Stored whatever the status, so a failed or partial result is also cached under these keys.
  store_in_script_cache(script_cache_.get(), keys, response);
  return response;
}

}  // namespace tavirel_api

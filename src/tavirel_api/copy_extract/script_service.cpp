/*
 * Runs the script extraction pipeline and holds helpers that the other script extraction shares.
 * extract_script reads the ASR choice once and tries the cache by keys from the pasted text. On a
 * miss it asks the copy extractor for metadata and tries the metadata keys not yet tried. Only
 * after two misses does it download the media, turn it into audio, transcribe it, and fall back to
 * the share's own words when no script comes out. Every response built here goes to the cache
 * under both key sets. The transcriber and engine sit behind an atomic shared pointer, so set_asr
 * can swap them while calls are running.
 */
#include "tavirel_api/copy_extract/script_service.hpp"

#include <algorithm>

#include "tavirel_api/copy_extract/asr_tuning.hpp"
#include "tavirel_api/copy_extract/diagnostics.hpp"
#include "tavirel_api/copy_extract/text_normalization.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/speech/asr.hpp"
#include "tavirel_api/speech/audio_extraction.hpp"

namespace tavirel_api {

namespace {

// Warning texts shown to users. AUDIO_EXTRACTION_FAILED and RECOGNITION_FAILED end in a colon and
// have the error message appended after it.
constexpr const char* NO_MEDIA_LINK = "未找到可下载的视频链接。";
constexpr const char* DOWNLOAD_SERVICE_MISSING = "媒体下载服务未配置";
constexpr const char* NOT_AUDIO_OR_VIDEO = "下载的素材不是音频或视频，无法识别文案。";
constexpr const char* NO_AUDIO_EXTRACTOR = "音频抽取服务未配置。";
constexpr const char* AUDIO_EXTRACTION_FAILED = "音频抽取失败：";
constexpr const char* RECOGNITION_FAILED = "语音识别失败：";
constexpr const char* NO_TRANSCRIBER = "语音识别服务未配置。";
constexpr const char* FALLBACK_TO_SHARE_TEXT = "未能完成视频语音识别，已先回填分享标题/描述。";
constexpr const char* NOTHING_EXTRACTED = "未能提取可用文案。";

// An empty string counts as absent, but whitespace alone still counts as text.
bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

std::string format_media_download_warning(const MediaDownloadError& error) {
  return "视频下载失败：" + text::trim(error.what());
}

void store_in_script_cache(CopyScriptExtractionCache* cache, const std::vector<std::string>& keys,
                           const CopyScriptExtractResponse& response) {
  if (cache == nullptr) return;
  try {
    cache->put_many(keys, response);
  } catch (const std::exception& e) {
    log_warning(std::string("copy script cache: could not store an extraction: ") + e.what());
  }
}

// A null copy_extractor is replaced by a default CopyExtractService. Every other collaborator may
// stay null and is checked where it is used.
CopyScriptExtractionService::CopyScriptExtractionService(CopyScriptExtractionParts parts)
    : copy_extractor_(std::move(parts.copy_extractor)),
      media_downloader_(std::move(parts.media_downloader)),
      fallback_media_downloader_(std::move(parts.fallback_media_downloader)),
      audio_extractor_(std::move(parts.audio_extractor)),
      script_cache_(std::move(parts.script_cache)),
      language_(std::move(parts.language)),
      asr_(std::make_shared<const ScriptAsrChoice>(
          ScriptAsrChoice{std::move(parts.asr_transcriber), std::move(parts.asr_engine)})) {
  // From here on copy_extractor_ is never null, and extract_script calls it without a check.
  if (!copy_extractor_) copy_extractor_ = std::make_shared<CopyExtractService>();
}

// Readers load the pointer atomically, so a running extract_script sees the old pair or the new
// one, never one part of each.
void CopyScriptExtractionService::set_asr(std::shared_ptr<ScriptTranscriber> transcriber, std::string engine) {
  asr_.store(std::make_shared<const ScriptAsrChoice>(ScriptAsrChoice{std::move(transcriber), std::move(engine)}));
}

// Follows the current ASR choice; a call already running may still be using an earlier scope.
std::string CopyScriptExtractionService::cache_scope() const { return script_cache_scope(asr()->engine, language_); }

std::vector<std::string> CopyScriptExtractionService::cache_keys(std::string_view source_platform,
                                                                 const OptionalTexts& values) const {
  return cache_keys_for(*asr(), source_platform, values);
}

std::vector<std::string> CopyScriptExtractionService::make_pre_metadata_cache_keys(const CopyExtractRequest& request) const {
  return pre_metadata_keys_for(*asr(), request);
}

std::vector<std::string> CopyScriptExtractionService::cache_keys_for(const ScriptAsrChoice& asr,
                                                                     std::string_view source_platform,
                                                                     const OptionalTexts& values) const {
  return scoped_cache_keys(script_cache_.get(), script_cache_scope(asr.engine, language_), source_platform, values);
}

// Only the pasted text is keyed here, because no metadata exists yet. "auto" is mapped to one
// fixed platform, so an auto paste and an explicit paste for that platform share entries.
std::vector<std::string> CopyScriptExtractionService::pre_metadata_keys_for(const ScriptAsrChoice& asr,
                                                                            const CopyExtractRequest& request) const {
  if (!script_cache_) return {};
  // "auto" looks where a Douyin paste would have been stored.
  const std::string_view platform =
      request.source_platform == CopySourcePlatform::auto_ ? "douyin" : rec::to_text(request.source_platform);
  return cache_keys_for(asr, platform, {request.source_text});
}

MediaDownloadResponse CopyScriptExtractionService::download_media(const CopyExtractResponse& metadata,
                                                                  const std::string& media_url) const {
  // source_title is the title if it is non-empty, otherwise the extracted text, otherwise null.
  Json body = Json::object();
  body["media_url"] = media_url;
  body["source_platform"] = std::string(rec::to_text(metadata.source_platform));
  if (has_text(metadata.title)) body["source_title"] = *metadata.title;
  else if (!metadata.extracted_text.empty()) body["source_title"] = metadata.extracted_text;
  else body["source_title"] = nullptr;
  // Validated before any downloader is asked: only http and https links.
  const auto request = rec::parse<MediaDownloadRequest>(body);
  // Without a primary downloader the fallback is never tried, even when one is configured.
  if (!media_downloader_) throw MediaDownloadError(DOWNLOAD_SERVICE_MISSING);
  try {
    // Only a MediaDownloadError from the primary falls through to the fallback. Any other error,
    // and any error from the fallback, reaches the caller.
    return media_downloader_->download(request);
  } catch (const MediaDownloadError&) {
    if (!fallback_media_downloader_) throw;
  }
  return fallback_media_downloader_->download(request);
}

namespace {

constexpr const char* NO_TEMPORARY_AUDIO_EXTRACTOR = "临时音频抽取服务未配置。";

// The checks both kinds of media share; `extract` runs only for a video with an extractor.
template <class Record, class Extract>
std::optional<Record> prepare_audio_of(const Record& media, ScriptAudioExtractor* extractor,
                                       std::vector<std::string>& warnings, bool temporary, Extract extract) {
  // Checks run in this order: audio passes as it is, anything other than video is refused, then a
  // missing extractor, then a temporary request to an extractor without temporary support. Each
  // refusal adds one warning and gives none.
  if (media.asset_type == AssetType::audio) return media;
  if (media.asset_type != AssetType::video) {
    warnings.emplace_back(NOT_AUDIO_OR_VIDEO);
    return std::nullopt;
  }
  if (!extractor) {
    warnings.emplace_back(NO_AUDIO_EXTRACTOR);
    return std::nullopt;
  }
  if (temporary && !extractor->offers_temporary()) {
    warnings.emplace_back(NO_TEMPORARY_AUDIO_EXTRACTOR);
    return std::nullopt;
  }
  // Only FileNotFoundError and AudioExtractionError become warnings; any other exception leaves
  // the function.
  try {
    return extract();
  } catch (const FileNotFoundError& e) {
    warnings.push_back(AUDIO_EXTRACTION_FAILED + std::string(e.what()));
  } catch (const AudioExtractionError& e) {
    warnings.push_back(AUDIO_EXTRACTION_FAILED + std::string(e.what()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<AssetRecord> prepare_script_audio(const AssetRecord& media, ScriptAudioExtractor* extractor,
                                                std::vector<std::string>& warnings) {
  // Keeps only the audio_asset of the extraction result.
  return prepare_audio_of(media, extractor, warnings, false, [&] {
    return extractor->extract(AudioExtractionRequest{media.asset_id}).audio_asset;
  });
}

std::optional<TemporaryAssetRecord> prepare_temporary_script_audio(const TemporaryAssetRecord& media,
                                                                   ScriptAudioExtractor* extractor,
                                                                   std::vector<std::string>& warnings) {
  return prepare_audio_of(media, extractor, warnings, true,
                          [&] { return extractor->extract_temporary(media).audio_temp_asset; });
}

void CopyScriptExtractionService::store(const std::vector<std::string>& keys,
                                        const CopyScriptExtractResponse& response) const {
  store_in_script_cache(script_cache_.get(), keys, response);
}

CopyScriptExtractResponse CopyScriptExtractionService::extract_script(const CopyExtractRequest& request) const {
  // started times the whole call, and step is restarted for each stage, whose time is recorded
  // under its own diagnostics field.
  const double started = start_timer();
  Json diagnostics = new_extraction_diagnostics("copy_extract");
  // One reading of engine and transcriber for the whole call, so its keys and its recognition agree.
  const auto asr = this->asr();
  // The pre-metadata keys are built from the same ASR reading that recognition will use later.
  const auto pre_keys = pre_metadata_keys_for(*asr, request);

  double step = start_timer();
  auto cached = script_cache_ ? script_cache_->get_any(pre_keys) : std::nullopt;
  record_timing(diagnostics, "cache_lookup_ms", step);
  // A hit returns the stored status, script and warnings, with no assets because they were cleared
  // when stored, and with this call's diagnostics.
  if (cached) {
    diagnostics["cache_hit"] = true;
    cached->diagnostics = finish_diagnostics(diagnostics, started);
    return std::move(*cached);
  }

  step = start_timer();
  // Metadata errors are not caught: they leave extract_script, and nothing is stored.
  const CopyExtractResponse metadata = copy_extractor_->extract(request.source_text);
  record_timing(diagnostics, "metadata_ms", step);

  // Keyed by the platform the extractor detected, not the request's, using the share link, video
  // number and resolved link.
  const auto metadata_keys = script_cache_ ? cache_keys_for(*asr, rec::to_text(metadata.source_platform),
                                                            {metadata.share_url, metadata.aweme_id, metadata.resolved_url})
                                           : std::vector<std::string>{};
  // remaining skips keys the first look-up already tried, so no file is read twice. For example,
  // when the paste is the share link itself, its url key is skipped. all_keys keeps both sets for
  // storing.
  std::vector<std::string> remaining;
  for (const auto& key : metadata_keys)
    if (std::find(pre_keys.begin(), pre_keys.end(), key) == pre_keys.end()) remaining.push_back(key);
  std::vector<std::string> all_keys = pre_keys;
  all_keys.insert(all_keys.end(), metadata_keys.begin(), metadata_keys.end());

  step = start_timer();
  cached = script_cache_ ? script_cache_->get_any(remaining) : std::nullopt;
  record_timing(diagnostics, "metadata_cache_lookup_ms", step);
  if (cached) {
    // Stored again under the pasted text's keys, so the next paste hits the first look-up.
    store(all_keys, *cached);
    diagnostics["cache_hit"] = true;
    cached->diagnostics = finish_diagnostics(diagnostics, started);
    return std::move(*cached);
  }

  std::vector<std::string> warnings = metadata.warnings;
  std::optional<AssetRecord> media_asset;
  std::optional<AssetRecord> audio_asset;
  std::optional<std::string> engine;
  std::string script;

  // The resolved link is preferred over the share link. With neither, no download is tried and
  // only a warning is added.
  const std::string media_url = has_text(metadata.resolved_url) ? *metadata.resolved_url
                                : has_text(metadata.share_url)  ? *metadata.share_url
                                                                : std::string();
  if (media_url.empty()) {
    warnings.emplace_back(NO_MEDIA_LINK);
  } else {
    step = start_timer();
    try {
      media_asset = download_media(metadata, media_url).asset;
      record_timing(diagnostics, "media_download_ms", step);
    } catch (const MediaDownloadError& e) {
      // Timing is recorded on the failure path too, so a failed download still shows how long it
      // took.
      record_timing(diagnostics, "media_download_ms", step);
      warnings.push_back(format_media_download_warning(e));
    }
  }

  if (media_asset) {
    step = start_timer();
    audio_asset = prepare_script_audio(*media_asset, audio_extractor_.get(), warnings);
    record_timing(diagnostics, "audio_extract_ms", step);
  }

  // Recognition needs both audio and a transcriber from this call's ASR reading. Audio without a
  // transcriber only adds a warning.
  if (audio_asset && asr->transcriber) {
    step = start_timer();
    try {
      Json body = Json::object();
      body["source_audio_asset_id"] = audio_asset->asset_id;
      body["engine"] = asr->engine;
      body["language"] = language_;
      // Unlike source_title, the hint prefers the extracted text over the title, and a title that
      // is present but empty is still sent.
      body["transcript_hint"] = !metadata.extracted_text.empty() ? Json(metadata.extracted_text)
                                : metadata.title                 ? Json(*metadata.title)
                                                                 : Json(nullptr);
      body["word_timestamps"] = false;
      body["beam_size"] = COPY_EXTRACT_ASR_BEAM_SIZE;
      const auto transcription = asr->transcriber->transcribe(rec::parse<AsrTranscriptionRequest>(body));
      // The transcript is trimmed and then normalised. The engine reported by the transcription,
      // not the one requested, goes into the response.
      script = normalize_chinese_text(text::trim(transcription.transcript_text));
      engine = transcription.engine;
      warnings.insert(warnings.end(), transcription.warnings.begin(), transcription.warnings.end());
    } catch (const FileNotFoundError& e) {
      warnings.push_back(RECOGNITION_FAILED + std::string(e.what()));
    } catch (const AsrTranscriptionError& e) {
      warnings.push_back(RECOGNITION_FAILED + std::string(e.what()));
    } catch (...) {
      record_timing(diagnostics, "asr_ms", step);
      throw;
    }
    record_timing(diagnostics, "asr_ms", step);
  } else if (audio_asset) {
    warnings.emplace_back(NO_TRANSCRIBER);
  }

  CopyScriptExtractStatus status = CopyScriptExtractStatus::completed;
  // A transcript that trims to nothing also lands here. Example: recognition fails, the extracted
  // text is empty and the title is "abc". The result is script "abc", status partial, and both the
  // failure warning and the fallback warning.
  if (script.empty()) {
    // The share's own words stand in, as they are (not converted).
    script = text::trim(!metadata.extracted_text.empty() ? metadata.extracted_text : metadata.title.value_or(""));
    if (!script.empty()) {
      status = CopyScriptExtractStatus::partial;
      warnings.emplace_back(FALLBACK_TO_SHARE_TEXT);
    } else {
      status = CopyScriptExtractStatus::failed;
      warnings.emplace_back(NOTHING_EXTRACTED);
    }
  }

  CopyScriptExtractResponse response;
  response.source_platform = metadata.source_platform;
  response.title = metadata.title;
  response.hashtags = metadata.hashtags;
  response.script_text = std::move(script);
  response.status = status;
  // The caller gets the assets, but put clears them on its stored copy.
  response.media_asset = media_asset;
  response.audio_asset = audio_asset;
  response.asr_engine = engine;
  response.warnings = std::move(warnings);
  // Diagnostics are finished before the store, so the cached copy carries this run's timings; a
  // later hit replaces them.
  response.diagnostics = finish_diagnostics(diagnostics, started);
  // Stored under both key sets. put keeps only completed responses, and a failed store is logged,
  // not thrown.
  store(all_keys, response);
  return response;
}

}  // namespace tavirel_api

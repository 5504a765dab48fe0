/*
 * Handlers of copy extraction, media download, audio extraction and transcription. Each handler
 * checks its body, takes its service from the application state and returns the service's record,
 * turning the service's error kinds into HTTP statuses: 404 for a missing file, 409 for an
 * extraction that is unavailable, 415 for unsupported input, 424 for a configuration the user must
 * fix, and 502 for a failure inside the service. The cache lookup route only reads the script
 * cache and never extracts anything.
 */
#include "tavirel_api/app/copy_extract_routes.hpp"

#include "tavirel_api/browser/browser_tasks.hpp"
#include "tavirel_api/copy_extract/browser_task_script.hpp"
#include "tavirel_api/copy_extract/diagnostics.hpp"
#include "tavirel_api/copy_extract/input_parser.hpp"
#include "tavirel_api/copy_extract/media_download.hpp"
#include "tavirel_api/copy_extract/script_cache.hpp"
#include "tavirel_api/copy_extract/script_service.hpp"
#include "tavirel_api/copy_extract/service.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/speech/asr.hpp"
#include "tavirel_api/speech/audio_extraction.hpp"

namespace tavirel_api::routes {

namespace {

// This throws a runtime_error naming the service when its slot is empty.
template <class T>
std::shared_ptr<T> service(const Slot<T>& slot, const char* name) {
  auto value = slot.get();
  if (!value) throw std::runtime_error(std::string("the ") + name + " is not available");
  return value;
}

}  // namespace

http::Response extract_browser_task_script(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const std::string task_id = chk.path("task_id");
  chk.done();
  const auto extractor = service(app.state.browser_task_script_extractor, "browser-task script extraction");
  try {
    return http::record_response(extractor->extract_script(task_id));
  } catch (const BrowserTaskNotFoundError&) {
    throw http::HttpError(404, "Browser task not found");
  } catch (const BrowserTaskScriptExtractionUnavailableError& e) {
    throw http::HttpError(409, e.what());
  } catch (const AudioExtractionConfigurationError& e) {
    // No usable FFmpeg: the user's to fix, answered as the audio route answers it.
    throw http::HttpError(424, e.what());
  }
}

http::Response extract_copy(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto request = chk.body<CopyExtractRequest>();
  chk.done();
  const auto extractor = service(app.state.copy_extractor, "copy extraction service");
  // Only the request's source text reaches the extractor.
  return http::record_response(extractor->extract(request.source_text));
}

http::Response extract_copy_script(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto request = chk.body<CopyExtractRequest>();
  chk.done();
  const auto extractor = service(app.state.copy_script_extractor, "script extraction service");
  try {
    return http::record_response(extractor->extract_script(request));
  } catch (const AudioExtractionConfigurationError& e) {
    throw http::HttpError(424, e.what());
  }
}

http::Response lookup_copy_script_cache(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto request = chk.body<CopyExtractRequest>();
  chk.done();
  // started times the whole lookup for the finished diagnostics, while step times only the cache
  // read.
  const double started = start_timer();
  Json diagnostics = new_extraction_diagnostics("copy_extract_cache");
  const CopyExtractResponse parsed = parse_share_text(request.source_text);
  const std::string_view platform = rec::to_text(parsed.source_platform);
  // Both the raw share text and the URL parsed from it are turned into keys, so a hit on either
  // one counts.
  const OptionalTexts values = {request.source_text, parsed.share_url};
  const auto cache = app.state.copy_script_cache.get();
  // The extraction service's own keys, in its scope; the bare keys without that service.
  std::vector<std::string> keys;
  if (auto extractor = app.state.copy_script_extractor.get()) keys = extractor->cache_keys(platform, values);
  else if (cache) keys = cache->make_keys(platform, values);
  const double step = start_timer();
  // With no cache present, every lookup is a miss and answers hit false with no result.
  auto hit = cache ? cache->get_any(keys) : std::nullopt;
  record_timing(diagnostics, "cache_lookup_ms", step);
  CopyScriptCacheLookupResponse answer;
  answer.hit = hit.has_value();
  if (hit) {
    diagnostics["cache_hit"] = true;
    // On a hit, the stored result's diagnostics are replaced by those of this lookup.
    hit->diagnostics = finish_diagnostics(diagnostics, started);
    answer.result = std::move(hit);
  }
  return http::record_response(answer);
}

http::Response download_copy_media(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto request = chk.body<MediaDownloadRequest>();
  chk.done();
  const auto downloader = service(app.state.media_downloader, "media downloader");
  try {
    // A created download answers 201. An unsupported medium is answered 415 and any other download
    // error 502.
    return http::record_response(downloader->download(request), 201);
  } catch (const UnsupportedMediaError& e) {
    throw http::HttpError(415, e.what());
  } catch (const MediaDownloadError& e) {
    throw http::HttpError(502, e.what());
  }
}

http::Response extract_copy_audio(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto request = chk.body<AudioExtractionRequest>();
  chk.done();
  const auto extractor = service(app.state.audio_extractor, "audio extraction service");
  // The specific kinds first: each is also a kind of the one after it.
  try {
    return http::record_response(extractor->extract(request), 201);
  } catch (const FileNotFoundError& e) {
    throw http::HttpError(404, e.what());
  } catch (const UnsupportedAudioExtractionAssetError& e) {
    throw http::HttpError(415, e.what());
  } catch (const AudioExtractionConfigurationError& e) {
    throw http::HttpError(424, e.what());
  } catch (const AudioExtractionError& e) {
    throw http::HttpError(502, e.what());
  }
}

http::Response transcribe_copy_audio(App& app, http::Request& rq) {
  http::Checks chk(rq);
  const auto request = chk.body<AsrTranscriptionRequest>();
  chk.done();
  // The transcription errors map to statuses in the same order as the audio extraction route
  // above.
  const auto transcriber = service(app.state.asr_transcriber, "transcription service");
  try {
    return http::record_response(transcriber->transcribe(request), 201);
  } catch (const FileNotFoundError& e) {
    throw http::HttpError(404, e.what());
  } catch (const UnsupportedAsrAssetError& e) {
    throw http::HttpError(415, e.what());
  } catch (const AsrConfigurationError& e) {
    throw http::HttpError(424, e.what());
  } catch (const AsrTranscriptionError& e) {
    throw http::HttpError(502, e.what());
  }
}

}  // namespace tavirel_api::routes

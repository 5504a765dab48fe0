#include "tavirel_api/app/copy_extract_routes.hpp"

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/speech/asr.hpp"
#include "tavirel_api/speech/audio_extraction.hpp"

namespace tavirel_api::routes {

namespace {

template <class T>
std::shared_ptr<T> service(const Slot<T>& slot, const char* name) {
  auto value = slot.get();
  if (!value) throw std::runtime_error(std::string("the ") + name + " is not available");
  return value;
}

}  // namespace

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

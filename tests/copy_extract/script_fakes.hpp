/*
 * Scripted test doubles for the copy-extract collaborators. Each one records its inputs in public
 * members, and a test can set an optional fail function that throws whatever error it needs at
 * that call. offers_temporary returns the constructor flag, so a test picks either the stored or
 * the temporary path of the service. The asset ids are derived from the inputs, so assertions can
 * trace which asset fed which step: downloads are "media-N" or "temp-media-N" by request count,
 * and audio is "audio-of-" plus the source id.
 */
#pragma once
// Stand-ins for the collaborators of the two script extractions: a resolver, a downloader, an
// audio extractor and a transcriber, each scripted per test and recording what it was asked.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavirel_api/copy_extract/collaborators.hpp"
#include "tavirel_api/copy_extract/resolver.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/speech/asr.hpp"
#include "tavirel_api/speech/audio_extraction.hpp"

namespace tavirel_test {

// An unknown URL throws ResolveError and a known one answers status 200 with the mapped address,
// which may be empty. Every URL is recorded either way.
class FakeResolver : public tavirel_api::Resolver {
 public:
  std::map<std::string, std::string> redirects;  // share link -> where it lands
  std::vector<std::string> asked;
  tavirel_api::RedirectResolution resolve(const std::string& url) override {
    asked.push_back(url);
    auto it = redirects.find(url);
    // The message starts with the prefix that the service tests look for in warnings.
    if (it == redirects.end()) throw tavirel_api::ResolveError("Failed to resolve URL: no answer from " + url);
    return {url, it->second, 200};
  }
};

// Builds a stored asset whose id serves as both names, with a path under "/assets/".
inline tavirel_api::AssetRecord asset_of(tavirel_api::AssetType type, const std::string& id) {
  tavirel_api::AssetRecord a;
  a.asset_id = id;
  a.asset_type = type;
  a.original_name = a.stored_name = id;
  a.path = "/assets/" + id;
  return a;
}

// Like asset_of, but builds a temporary record with a path under "/temp/".
inline tavirel_api::TemporaryAssetRecord temp_asset_of(tavirel_api::AssetType type, const std::string& id) {
  tavirel_api::TemporaryAssetRecord a;
  a.temp_asset_id = id;
  a.asset_type = type;
  a.original_name = a.stored_name = id;
  a.path = "/temp/" + id;
  return a;
}

// Gives an asset of `type`, or throws what `fail` makes.
class FakeDownloader : public tavirel_api::ScriptMediaDownloader {
 public:
  // Defaults to video assets on the stored path.
  explicit FakeDownloader(tavirel_api::AssetType type = tavirel_api::AssetType::video, bool temporary = false)
      : type_(type), temporary_(temporary) {}
  // It is called after the request is recorded, so a failing download still shows up in requests.
  std::function<void()> fail;  // throws, when set
  std::vector<tavirel_api::MediaDownloadRequest> requests;

  tavirel_api::MediaDownloadResponse download(const tavirel_api::MediaDownloadRequest& request) override {
    requests.push_back(request);
    if (fail) fail();
    tavirel_api::MediaDownloadResponse r;
    r.media_url = r.final_url = request.media_url;
    // The count is taken after the push, so the first download is "media-1"; both download methods
    // share this counter.
    r.asset = asset_of(type_, "media-" + std::to_string(requests.size()));
    return r;
  }
  bool offers_temporary() const override { return temporary_; }
  tavirel_api::TemporaryMediaDownloadResponse download_temporary(const tavirel_api::MediaDownloadRequest& request) override {
    requests.push_back(request);
    if (fail) fail();
    tavirel_api::TemporaryMediaDownloadResponse r;
    r.media_url = r.final_url = request.media_url;
    r.temporary_asset = temp_asset_of(type_, "temp-media-" + std::to_string(requests.size()));
    return r;
  }

 private:
  tavirel_api::AssetType type_;
  bool temporary_;
};

class FakeExtractor : public tavirel_api::ScriptAudioExtractor {
 public:
  explicit FakeExtractor(bool temporary = false) : temporary_(temporary) {}
  std::function<void()> fail;
  // Counts calls in both modes, including calls that then throw.
  int calls = 0;
  tavirel_api::AudioExtractionResponse extract(const tavirel_api::AudioExtractionRequest& request) override {
    ++calls;
    if (fail) fail();
    tavirel_api::AudioExtractionResponse r;
    // A download "media-1" therefore yields the audio "audio-of-media-1".
    r.audio_asset = asset_of(tavirel_api::AssetType::audio, "audio-of-" + request.source_asset_id);
    return r;
  }
  bool offers_temporary() const override { return temporary_; }
  tavirel_api::TemporaryAudioExtractionResponse extract_temporary(const tavirel_api::TemporaryAssetRecord& source) override {
    ++calls;
    if (fail) fail();
    tavirel_api::TemporaryAudioExtractionResponse r;
    r.audio_temp_asset = temp_asset_of(tavirel_api::AssetType::audio, "audio-of-" + source.temp_asset_id);
    return r;
  }

 private:
  bool temporary_;
};

class FakeTranscriber : public tavirel_api::ScriptTranscriber {
 public:
  // The default transcript has surrounding spaces and traditional characters, so tests can see
  // trimming and simplification.
  explicit FakeTranscriber(std::string transcript = " 這裡有視頻 ", bool temporary = false)
      : transcript_(std::move(transcript)), temporary_(temporary) {}
  std::function<void()> fail;
  std::vector<std::string> warnings;
  std::vector<tavirel_api::AsrTranscriptionRequest> requests;
  std::vector<tavirel_api::TemporaryTranscription> temporary_requests;

  tavirel_api::AsrTranscriptionResponse transcribe(const tavirel_api::AsrTranscriptionRequest& request) override {
    requests.push_back(request);
    // The request is stored before answer runs, so a failing transcription is still recorded.
    return answer(request.engine);
  }
  bool offers_temporary() const override { return temporary_; }
  tavirel_api::AsrTranscriptionResponse transcribe_temporary_audio(const tavirel_api::TemporaryAssetRecord&,
                                                                   const tavirel_api::TemporaryTranscription& values) override {
    temporary_requests.push_back(values);
    return answer(values.engine);
  }

 private:
  // The engine comes back with "-ran" added, so tests can tell the engine that was requested from
  // the one that was reported; warnings are copied from the public member.
  tavirel_api::AsrTranscriptionResponse answer(const std::string& engine) {
    if (fail) fail();
    tavirel_api::AsrTranscriptionResponse r;
    r.engine = engine + "-ran";
    r.transcript_text = transcript_;
    r.warnings = warnings;
    return r;
  }
  std::string transcript_;
  bool temporary_;
};

}  // namespace tavirel_test

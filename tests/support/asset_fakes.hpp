#pragma once
// An asset service collaborator that prepares and probes nothing, for tests of what lies around it.
#include <filesystem>
#include <string>

#include "tavirel_api/assets/clip_processor.hpp"
#include "tavirel_api/assets/video_probe.hpp"

namespace tavirel_test {

class NoProcessing : public tavirel_api::VoiceReferenceClipProcessor, public tavirel_api::VideoMetadataProbe {
 public:
  tavirel_api::Json prepare(const std::filesystem::path&, const std::string&) override {
    return tavirel_api::Json::object();
  }
  tavirel_api::Json probe(const std::filesystem::path&) override { return tavirel_api::Json::object(); }
};

}  // namespace tavirel_test

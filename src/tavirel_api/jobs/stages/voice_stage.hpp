#pragma once
// What the audio stage asks of a voice engine: speak a text into the job's artifact folder.
#include <string>

#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"

namespace tavirel_api {

struct VoiceGenerationResult;

class VoiceAdapter {
 public:
  virtual ~VoiceAdapter() = default;
  virtual VoiceGenerationResult synthesize(const RunnerContext& context, const std::string& text) = 0;
};

}  // namespace tavirel_api

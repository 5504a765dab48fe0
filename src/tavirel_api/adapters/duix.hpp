#pragma once
// What the avatar video stage asks of the digital-human render client, and the two errors by
// which the client reports an engine it can't use or a render that went wrong.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

struct RunnerContext;

// The engine can't be reached or started, or an input file of the render is missing.
class DuixAvatarUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The engine's reply is unusable, or the render failed, timed out or left no usable video.
class DuixAvatarExecutionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DuixAvatarRenderResult {
  std::string video_path;        // the rendered, lip-synced video
  Json report = Json::object();  // how the render went, for the stage's report
};

// Lip-syncs `avatar_video_path` to `audio_path` into the context's artifact folder, reporting
// its progress through the context.
class AvatarAdapter {
 public:
  virtual ~AvatarAdapter() = default;
  virtual DuixAvatarRenderResult render(const RunnerContext& context, const std::filesystem::path& audio_path,
                                        const std::filesystem::path& avatar_video_path) = 0;
};

}  // namespace tavirel_api

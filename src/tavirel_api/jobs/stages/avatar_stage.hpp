#pragma once
// What the avatar video stage asks of the digital-human render client; its errors are the
// DuixAvatar ones of stage_errors.hpp.
#include <filesystem>
#include <string>

#include "tavirel_api/core/json.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"

namespace tavirel_api {

struct RunnerContext;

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

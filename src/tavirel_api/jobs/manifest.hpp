#pragma once
// "manifest.json" of a script-to-preview job: what the run produced, file by file, with the
// job's options as submitted. Written once per run, after the preview.
#include <filesystem>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api {

struct RunnerContext;
struct VoiceGenerationResult;
struct SubtitleGenerationResult;
struct PreviewGenerationResult;

// {name, type, path} and, when something exists at the path now, its size.
Json manifest_artifact(const std::filesystem::path& path, const char* artifact_type);

class PreviewManifestWriter {
 public:
  // Replaces the manifest in the artifact folder and returns its path.
  std::filesystem::path write(const RunnerContext& context, const VoiceGenerationResult& voice_result,
                              const SubtitleGenerationResult& subtitle_result,
                              const PreviewGenerationResult& preview_result) const;
};

}  // namespace tavirel_api

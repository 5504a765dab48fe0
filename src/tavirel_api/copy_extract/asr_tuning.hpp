#pragma once
// Recognition settings shared by every script extraction.
#include <cstdint>

namespace tavirel_api {

// Beam width of every transcription a script extraction asks for; part of the script cache's
// key scope, so changing it addresses a fresh set of cached scripts.
inline constexpr std::int64_t COPY_EXTRACT_ASR_BEAM_SIZE = 2;

}  // namespace tavirel_api

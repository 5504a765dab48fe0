#pragma once
// Built-in background music: the audio files shipped in "<assets_dir>/audio/background-music",
// registered as assets at start-up so they are listed and chosen like uploads.
#include <filesystem>
#include <string>
#include <string_view>

namespace tavirel_api {

inline constexpr std::string_view BUILTIN_BACKGROUND_MUSIC_DIR_NAME = "background-music";

// "builtin-bgm-" and the first 16 hex digits of the name-based (SHA-1) UUID of the resolved path
// text in the URL namespace: the same file at the same place always gets the same identifier.
std::string builtin_background_music_asset_id(std::string_view resolved_path_text);

// The resolved path text, case-folded: two paths that differ only in case are one track.
std::string registered_path_key(const std::filesystem::path& path);

}  // namespace tavirel_api

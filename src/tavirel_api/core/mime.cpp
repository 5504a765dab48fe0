/*
 * Maps a file's extension to a media type through a fixed table. The caller's extension is lowered
 * before an exact match against the lowercase entries. Unknown extensions fall back to
 * application/octet-stream, and text types gain a UTF-8 charset.
 */
#include "tavirel_api/core/mime.hpp"

#include <array>

#include "tavirel_api/core/text.hpp"

namespace tavirel_api {

namespace {

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// Standard types of the media, subtitle, document and font files the system reads and writes.
constexpr std::array<MediaType, 28> MEDIA_TYPES{{
    {".wav", "audio/x-wav"},
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".flac", "audio/flac"},
    {".mp4", "video/mp4"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".mkv", "video/x-matroska"},
    {".webm", "video/webm"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".srt", "application/x-subrip"},
    {".ass", "text/plain"},
    {".txt", "text/plain"},
    {".log", "text/plain"},
    {".md", "text/markdown"},
    {".pdf", "application/pdf"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".json", "application/json"},
    {".jsonl", "application/jsonl"},
    {".zip", "application/zip"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
}};

}  // namespace

// A linear scan that needs the leading dot and exact case, so ".PNG" passed here finds nothing.
std::optional<std::string_view> media_type_of_extension(std::string_view extension) {
  for (const auto& entry : MEDIA_TYPES)
    if (entry.extension == extension) return entry.type;
  return std::nullopt;
}

// For "Notes.TXT" the extension lowers to ".txt", giving "text/plain; charset=utf-8". A path with
// no extension yields an empty string, which matches no entry and so gets the octet-stream
// fallback.
std::string file_content_type(const std::filesystem::path& path) {
  const auto type = media_type_of_extension(text::ascii_lower(path.extension().string()));
  if (!type) return "application/octet-stream";
  std::string out(*type);
  if (text::starts_with(out, "text/")) out += "; charset=utf-8";
  return out;
}

}  // namespace tavirel_api

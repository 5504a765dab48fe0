#pragma once
// The two fetchers of the media downloader: one HTTP GET streamed to a staging file, and an
// FFmpeg stream copy (HLS, DASH) into one MP4 file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/copy_extract/media_download.hpp"
#include "tavirel_api/core/http_client.hpp"
#include "tavirel_api/core/process.hpp"

namespace tavirel_api {

inline constexpr std::string_view DEFAULT_MEDIA_USER_AGENT = "Tavirel/0.1 local-media-downloader";
inline constexpr std::chrono::seconds DIRECT_MEDIA_TIMEOUT{20};
// A longer body fails the download rather than fill the disk.
inline constexpr std::uint64_t MAX_DIRECT_MEDIA_BYTES = 4ull << 30;
inline constexpr int DEFAULT_MEDIA_DOWNLOAD_TIMEOUT_SECONDS = 900;

// "User-Agent" (the caller's, else the default) first, then "Referer" when the caller gave one.
HttpHeaders direct_request_headers(const std::optional<DownloadHeaders>& download_headers = std::nullopt);

// Options of the direct fetch beyond the Part's fixed ones, for tests.
struct DirectFetchOptions {
  std::chrono::milliseconds timeout = DIRECT_MEDIA_TIMEOUT;
  std::uint64_t max_body_bytes = MAX_DIRECT_MEDIA_BYTES;
  std::function<bool(std::string_view ip)> is_public;  // empty: is_public_address
};

// One GET through http_get; the body of the final 2xx answer streams into a file from `staging`
// (a file in the system's temporary folder when empty). An error answer throws HttpStatusError;
// no answer throws HttpDeliveryError or HttpReplyError; a malformed link HttpDeliveryError.
FetchedMedia fetch_direct_media(const std::string& url, const std::optional<DownloadHeaders>& download_headers = std::nullopt,
                                const MediaStaging& staging = {}, const DirectFetchOptions& options = {});

// "-user_agent" <ua> and "-headers" "Referer: <referer>\r\n", as the caller gave them.
std::vector<std::string> ffmpeg_header_options(const std::optional<DownloadHeaders>& download_headers);

// Runs one child with `cwd` as working folder, bounded by `timeout_seconds`; throws
// ProcessStartError when it can't start and ProcessTimeoutError at the time-out (the message
// "Command '[...]' timed out after N seconds"). Any exit code is a result.
ProcessResult run_ffmpeg_process(const std::vector<std::string>& command, const std::filesystem::path& cwd,
                                 int timeout_seconds, const ProcessRunner& runner = {});

class FfmpegRemoteMediaFetcher {
 public:
  // An empty runner means run_process.
  FfmpegRemoteMediaFetcher(std::optional<std::filesystem::path> ffmpeg_exe, std::filesystem::path output_dir,
                           ProcessRunner process_runner = {},
                           int timeout_seconds = DEFAULT_MEDIA_DOWNLOAD_TIMEOUT_SECONDS);

  // Copies the streams behind `url` into output_dir/browser_media_<32 hex>.mp4 (kept there) and
  // returns its bytes, staged through `staging` when given; content type "video/mp4".
  // Throws MediaDownloadError.
  FetchedMedia operator()(const std::string& url, const std::optional<DownloadHeaders>& download_headers = std::nullopt,
                          const MediaStaging& staging = {}) const;

  // The program path, "-y -v error", the header options, "-i" url, "-c copy -movflags +faststart",
  // the output path.
  std::vector<std::string> build_command(const std::filesystem::path& program, const std::string& url,
                                         const std::optional<DownloadHeaders>& download_headers,
                                         const std::filesystem::path& output_path) const;
  // The configured program when it exists, else "ffmpeg" on PATH; throws MediaDownloadError.
  std::filesystem::path resolve_executable() const;

  const std::optional<std::filesystem::path>& ffmpeg_exe() const { return ffmpeg_exe_; }
  const std::filesystem::path& output_dir() const { return output_dir_; }
  int timeout_seconds() const { return timeout_seconds_; }

 private:
  std::optional<std::filesystem::path> ffmpeg_exe_;
  std::filesystem::path output_dir_;
  ProcessRunner process_runner_;
  int timeout_seconds_;
};

}  // namespace tavirel_api

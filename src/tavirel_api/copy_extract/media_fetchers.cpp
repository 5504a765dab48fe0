/*
 * Fetches media for the downloader in two ways. fetch_direct_media makes one HTTP GET and streams
 * the body into a staging file created on the first chunk. FfmpegRemoteMediaFetcher runs FFmpeg to
 * copy streams into an MP4 in its output folder, then copies that file into staging or reads it
 * into memory. Caller header values reach either request only when they hold no CR or LF.
 */
#include "tavirel_api/copy_extract/media_fetchers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/ids.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// A sanitised value that can't break a header line.
const std::string* usable(const std::optional<DownloadHeaders>& headers, const std::string& name) {
  if (!headers) return nullptr;
  const std::string* value = headers->find(name);
  // A CR or LF would end the header line and start another, so such a value is treated as absent.
  if (!value || value->find_first_of("\r\n") != std::string::npos) return nullptr;
  return value;
}

StagedUpload system_temporary_file() {
  // Used only when no staging call is given; 24 random hex characters keep concurrent downloads
  // apart.
  return StagedUpload(fs::temp_directory_path() / ("tavirel-media-" + random_hex(24) + ".part"));
}

// Copies a finished file into a staging file in pieces, so its size never matters to memory.
StagedUpload stage_copy(const fs::path& source, const MediaStaging& staging) {
  StagedUpload upload = staging();
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fs::filesystem_error("cannot read the copied media", source, std::error_code(errno, std::generic_category()));
  // A fixed 1 MiB buffer (1 << 20 bytes) bounds memory whatever the file size.
  std::string buffer(1 << 20, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it, so the thrown error reports the
      // read's own failure.
      const int error = errno;
      ::close(fd);
      throw fs::filesystem_error("cannot read the copied media", source, std::error_code(error, std::generic_category()));
    }
    if (n == 0) break;
    if (!upload.write(buffer.data(), static_cast<std::size_t>(n))) {
      const int error = errno;
      ::close(fd);
      throw fs::filesystem_error("cannot stage the copied media", upload.path(),
                                 std::error_code(error, std::generic_category()));
    }
  }
  ::close(fd);
  return upload;
}

}  // namespace

HttpHeaders direct_request_headers(const std::optional<DownloadHeaders>& download_headers) {
  const auto headers = sanitize_download_headers(download_headers);
  HttpHeaders out{{"User-Agent", std::string(DEFAULT_MEDIA_USER_AGENT)}};
  // The default agent sits first and is replaced in place, so there is exactly one User-Agent. A
  // caller "user-agent" of "X" with no referer gives just ("User-Agent", "X").
  if (const std::string* agent = usable(headers, "user-agent")) out.front().second = *agent;
  if (const std::string* referer = usable(headers, "referer")) out.emplace_back("Referer", *referer);
  return out;
}

FetchedMedia fetch_direct_media(const std::string& url, const std::optional<DownloadHeaders>& download_headers,
                                const MediaStaging& staging, const DirectFetchOptions& options) {
  std::optional<StagedUpload> file;  // removed again unless the asset service takes it
  HttpGetRequest request;
  request.url = url;
  request.headers = direct_request_headers(download_headers);
  request.timeout = options.timeout;
  request.max_body_bytes = options.max_body_bytes;
  request.is_public = options.is_public;
  request.on_body = [&](std::string_view chunk) {
    // Created lazily, so an empty body makes no file and the content stays an empty in-memory
    // string.
    if (!file) file.emplace(staging ? staging() : system_temporary_file());
    if (!file->write(chunk.data(), chunk.size()))
      throw fs::filesystem_error("cannot write the downloaded media", file->path(),
                                 std::error_code(errno, std::generic_category()));
  };
  const HttpGetResult answer = http_get(request);
  // A non-success answer throws here, and `file`, holding whatever was streamed, goes out of scope
  // with it.
  if (!answer.is_success()) throw HttpStatusError(answer.status, answer.final_url, answer.reason);

  FetchedMedia media;
  media.final_url = answer.final_url;
  if (file) media.content = MediaContent(std::move(*file));
  // Kept raw; MediaDownloader normalises it. Without Content-Disposition the name stays none and
  // the URL decides later.
  media.content_type = answer.header("content-type");
  if (const auto disposition = answer.header("content-disposition"))
    media.filename = filename_from_content_disposition(disposition);
  return media;
}

// Only the CR/LF check applies here; build_command passes in headers it has already sanitised.
std::vector<std::string> ffmpeg_header_options(const std::optional<DownloadHeaders>& download_headers) {
  std::vector<std::string> options;
  if (const std::string* agent = usable(download_headers, "user-agent")) {
    options.emplace_back("-user_agent");
    options.push_back(*agent);
  }
  if (const std::string* referer = usable(download_headers, "referer")) {
    options.emplace_back("-headers");
    options.push_back("Referer: " + *referer + "\r\n");
  }
  return options;
}

ProcessResult run_ffmpeg_process(const std::vector<std::string>& command, const fs::path& cwd, int timeout_seconds,
                                 const ProcessRunner& runner) {
  ProcessOptions options;
  options.cwd = cwd;
  // A limit of zero or less times out at once.
  options.timeout = timeout_seconds > 0 ? std::chrono::milliseconds(std::chrono::seconds(timeout_seconds))
                                        : std::chrono::milliseconds(1);
  // 64 << 10 is 65536 bytes of captured output.
  options.output_limit = 64 << 10;  // only a tail is ever quoted
  return run_checked(runner, command, options);
}

FfmpegRemoteMediaFetcher::FfmpegRemoteMediaFetcher(std::optional<fs::path> ffmpeg_exe, fs::path output_dir,
                                                   ProcessRunner process_runner, int timeout_seconds)
    : ffmpeg_exe_(std::move(ffmpeg_exe)),
      output_dir_(std::move(output_dir)),
      process_runner_(std::move(process_runner)),
      timeout_seconds_(timeout_seconds) {}

fs::path FfmpegRemoteMediaFetcher::resolve_executable() const {
  // A configured path that does not exist still falls back to "ffmpeg" on PATH. The error names
  // the configured path only when that fallback also fails.
  if (ffmpeg_exe_ && !ffmpeg_exe_->empty() && path_exists(*ffmpeg_exe_)) return *ffmpeg_exe_;
  if (auto found = find_executable("ffmpeg")) return *found;
  if (ffmpeg_exe_ && !ffmpeg_exe_->empty())
    throw MediaDownloadError("FFmpeg executable does not exist: " + ffmpeg_exe_->string());
  throw MediaDownloadError("FFmpeg executable is not configured or installed");
}

std::vector<std::string> FfmpegRemoteMediaFetcher::build_command(const fs::path& program, const std::string& url,
                                                                 const std::optional<DownloadHeaders>& download_headers,
                                                                 const fs::path& output_path) const {
  // "-y" allows overwriting the output without a prompt, and "-v error" limits logging to errors,
  // so captured output is mostly failure text.
  std::vector<std::string> command{program.string(), "-y", "-v", "error"};
  const auto headers = sanitize_download_headers(download_headers);
  for (auto& option : ffmpeg_header_options(headers)) command.push_back(std::move(option));
  command.emplace_back("-i");
  command.push_back(url);
  for (const char* part : {"-c", "copy", "-movflags", "+faststart"}) command.emplace_back(part);
  command.push_back(output_path.string());
  return command;
}

FetchedMedia FfmpegRemoteMediaFetcher::operator()(const std::string& url,
                                                  const std::optional<DownloadHeaders>& download_headers,
                                                  const MediaStaging& staging) const {
  const fs::path program = resolve_executable();
  fs::create_directories(output_dir_);
  const fs::path output_path = output_dir_ / ("browser_media_" + uuid_hex() + ".mp4");
  const auto command = build_command(program, url, download_headers, output_path);

  ProcessResult result;
  try {
    result = run_ffmpeg_process(command, output_dir_, timeout_seconds_, process_runner_);
  } catch (const ProcessStartError& error) {
    std::throw_with_nested(MediaDownloadError("FFmpeg stream download failed: " + std::string(error.what())));
  } catch (const ProcessTimeoutError& error) {
    std::throw_with_nested(MediaDownloadError("FFmpeg stream download failed: " + std::string(error.what())));
  }
  if (result.exit_code != 0) {
    // stderr comes first, then stdout, then "no output"; tail_text keeps only the end for the
    // message.
    const std::string& output = !result.stderr_text.empty()   ? result.stderr_text
                                : !result.stdout_text.empty() ? result.stdout_text
                                                              : std::string("no output");
    throw MediaDownloadError("FFmpeg stream download failed: " + text::tail_text(output));
  }
  // A zero exit code alone is not enough; the output file must also exist.
  if (!path_exists(output_path))
    throw MediaDownloadError("FFmpeg completed but output media was not created: " + output_path.string());

  FetchedMedia media;
  media.final_url = url;
  // With staging, the finished file is copied in pieces; without it, the whole file is read into
  // memory. Either way the file in output_dir stays.
  media.content = staging ? MediaContent(stage_copy(output_path, staging)) : MediaContent(read_file(output_path));
  media.content_type = "video/mp4";
  media.filename = output_path.filename().string();
  return media;
}

}  // namespace tavirel_api

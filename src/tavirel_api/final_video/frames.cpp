/*
 * Cuts still frames from a job's video with FFmpeg and chooses the moments.
 * VideoPreviewFrameExtractor resolves FFmpeg, confines the requested artifact name to the job's
 * folder through artifact_inside, probes the source for size and duration, and writes each frame
 * through write_into_place so it appears under its final name only when whole. The poster is taken
 * at a fixed fraction of the duration. Cover moments come from seeded_cover_seek_points, seeded
 * with the SHA-256 of the file's path, size, modification time, duration and an optional nonce, so
 * the same inputs repeat the same moments and a new nonce gives new ones.
 */
#include "tavirel_api/final_video/frames.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/digest.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/models/jobs.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace final_video {
namespace {

// All arithmetic wraps modulo 2^32 because every operand is uint32_t.
std::uint32_t init_step(std::uint32_t previous, std::uint32_t factor) { return (previous ^ (previous >> 30)) * factor; }

// Lexical containment: `inner` starts with every component of `outer`.
bool is_within(const fs::path& inner, const fs::path& outer) {
  // Purely lexical and component-wise: "/a/bc" is not within "/a/b", and equal paths count as
  // within. Its one caller passes fs::canonical results, so links and dot parts are already
  // resolved.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

Mt19937::Mt19937(std::span<const std::uint32_t> key) {
  constexpr std::size_t N = 624;
  state_[0] = 19650218u;
  for (std::size_t i = 1; i < N; ++i) state_[i] = init_step(state_[i - 1], 1812433253u) + static_cast<std::uint32_t>(i);
  // An empty key is treated as the one-word key {0}, so the mixing loop below still runs.
  const std::size_t key_length = std::max<std::size_t>(key.size(), 1);
  std::size_t i = 1, j = 0;
  // Mixes the key into the state max(624, key length) times, walking the state from index 1 and
  // the key cyclically; on wrapping, state[0] takes state[623].
  for (std::size_t k = std::max(N, key_length); k > 0; --k) {
    const std::uint32_t word = key.empty() ? 0u : key[j];
    state_[i] = (state_[i] ^ init_step(state_[i - 1], 1664525u)) + word + static_cast<std::uint32_t>(j);
    if (++i >= N) {
      state_[0] = state_[N - 1];
      i = 1;
    }
    if (++j >= key_length) j = 0;
  }
  for (std::size_t k = N - 1; k > 0; --k) {
    state_[i] = (state_[i] ^ init_step(state_[i - 1], 1566083941u)) - static_cast<std::uint32_t>(i);
    if (++i >= N) {
      state_[0] = state_[N - 1];
      i = 1;
    }
  }
  // The top bit set in state[0] keeps the state from being all zero whatever the key.
  state_[0] = 0x80000000u;
}

std::uint32_t Mt19937::next() {
  constexpr std::size_t N = 624, M = 397;
  // index_ starts at 624, so the first call regenerates the whole state, and each later run of 624
  // outputs triggers one regeneration.
  if (index_ >= N) {
    for (std::size_t k = 0; k < N; ++k) {
      // Combines the top bit of one word with the low 31 bits of the next; the modulo wraps so the
      // last words read words already regenerated in this pass.
      const std::uint32_t y = (state_[k] & 0x80000000u) | (state_[(k + 1) % N] & 0x7fffffffu);
      state_[k] = state_[(k + M) % N] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
    }
    index_ = 0;
  }
  std::uint32_t y = state_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

double Mt19937::next_unit() {
  // a keeps 27 bits and b 26; a·2^26 + b is a 53-bit integer below 2^53, and scaling by 2^-53 maps
  // it into [0, 1): all-zero draws give 0.0, all-one draws 1 − 2^-53.
  const std::uint32_t a = next() >> 5;
  const std::uint32_t b = next() >> 6;
  return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) * (1.0 / 9007199254740992.0);
}

double preview_frame_seek(double duration_seconds) {
  // Example: 10 s gives min(3.7, 9.9) = 3.7; 0.05 s gives min(0.0185, −0.05), raised to 0 by the
  // max.
  const double at = std::min(duration_seconds * PREVIEW_FRAME_POSITION, duration_seconds - PREVIEW_FRAME_END_MARGIN);
  return std::max(at, 0.0);
}

std::uint64_t cover_frame_seed(std::string_view seed_text) {
  // Sixteen hex digits are exactly 64 bits, so the conversion cannot overflow.
  return std::stoull(sha256_hex(seed_text).substr(0, 16), nullptr, 16);
}

std::vector<double> seeded_cover_seek_points(std::uint64_t seed, double duration_seconds, int count) {
  if (count <= 0) return {};
  if (duration_seconds <= COVER_FRAME_MIN_DURATION) return std::vector<double>(static_cast<std::size_t>(count), 0.0);
  // The low 32 bits always form the key; the high word is added only when non-zero, so a seed
  // below 2^32 gives a one-word key.
  std::vector<std::uint32_t> key{static_cast<std::uint32_t>(seed)};
  if (seed >> 32) key.push_back(static_cast<std::uint32_t>(seed >> 32));
  Mt19937 generator(key);

  // Example: 10.12 s and 4 frames give safe 10 and segments of 2.5 s; the second runs 2.5–5.0 and
  // its moment is drawn from [2.95, 4.55). One draw per segment, in order.
  const double safe = std::max(duration_seconds - COVER_FRAME_TAIL_MARGIN, 0.0);
  const double segment = safe / count;
  std::vector<double> points;
  points.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double start = segment * i;
    const double end = segment * (i + 1);
    const double low = start + segment * COVER_FRAME_SEGMENT_EDGE;
    const double high = std::max(low, end - segment * COVER_FRAME_SEGMENT_EDGE);
    const double value = low + (high - low) * generator.next_unit();
    points.push_back(std::min(value, safe));
  }
  return points;
}

std::string format_seek(double seconds) {
  char buf[64];
  // Rounds to three decimals, e.g. 12.3456 → "12.346"; the same text goes into the seed, so the
  // seed changes with the duration only at millisecond steps.
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

std::optional<fs::path> artifact_inside(const fs::path& artifact_dir, const std::string& name) {
  // The name is screened textually (empty, NUL, absolute, any ".." part) before any file-system
  // access.
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  const fs::path relative(name);
  if (relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  const fs::path source = artifact_dir / relative;
  std::error_code ec;
  // is_regular_file follows links; any file-system error gives none rather than throwing.
  if (!fs::is_regular_file(source, ec)) return std::nullopt;
  // A link inside the folder must not lead out of it.
  const fs::path real_dir = fs::canonical(artifact_dir, ec);
  if (ec) return std::nullopt;
  const fs::path real_source = fs::canonical(source, ec);
  if (ec || !is_within(real_source, real_dir)) return std::nullopt;
  // The joined path is returned, not its canonical target.
  return source;
}

std::string joined_path_text(const fs::path& artifact_dir, const std::string& name) {
  // Textual only: a name starting with "/" replaces the folder. Empty and "." parts drop, ".."
  // parts stay: "/jobs/7" with "./a//b.mp4" gives "/jobs/7/a/b.mp4". The loop runs while pos ≤
  // size so the part after the last slash is handled.
  const std::string joined = !name.empty() && name.front() == '/' ? name : artifact_dir.string() + "/" + name;
  std::string out = joined.starts_with('/') ? "/" : "";
  std::size_t pos = 0;
  while (pos <= joined.size()) {
    const std::size_t slash = std::min(joined.find('/', pos), joined.size());
    const std::string_view part(joined.data() + pos, slash - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    pos = slash + 1;
  }
  return out.empty() ? "." : out;
}

}  // namespace final_video

namespace {

// The job's artifact folder and the named video in it; a name that is missing or leads out of
// the folder fails as "<what> source video input does not exist: <path>".
std::pair<fs::path, fs::path> locate_source(const JobRecord& job, const std::string& artifact_name,
                                            std::string_view what) {
  // A relative artifact folder is made absolute against the current working directory, so frames
  // and messages carry full paths.
  fs::path artifact_dir = fs::absolute(job.artifact_dir);
  auto source = final_video::artifact_inside(artifact_dir, artifact_name);
  // Every refusal by artifact_inside yields the same "does not exist" message, whatever the
  // reason.
  if (!source)
    throw FinalVideoCompositionError(std::string(what) + " source video input does not exist: " +
                                     final_video::joined_path_text(artifact_dir, artifact_name));
  return {std::move(artifact_dir), std::move(*source)};
}

}  // namespace

VideoPreviewFrameExtractor::VideoPreviewFrameExtractor(std::shared_ptr<const Settings> settings,
                                                       RunCommand run_command, ProbeVideo probe_video)
    : settings_(std::move(settings)), run_command_(std::move(run_command)), probe_video_(std::move(probe_video)) {
  if (!settings_) throw std::invalid_argument("VideoPreviewFrameExtractor needs settings");
  if (!run_command_) run_command_ = checked_run_command(FFMPEG_STILL_TIMEOUT);
  if (!probe_video_)
    probe_video_ = [settings = settings_](const fs::path& video_path) {
      return final_video::ffprobe_video(*settings, video_path);
    };
}

fs::path VideoPreviewFrameExtractor::resolve_ffmpeg() const { return final_video::resolve_ffmpeg(*settings_); }

void VideoPreviewFrameExtractor::write_frame(const fs::path& ffmpeg, const fs::path& source, double seek,
                                             const fs::path& frame_path, const fs::path& artifact_dir,
                                             std::string_view failure_prefix, std::string_view missing_message) const {
  // Overlapping requests for one job each write their own file; a reader only ever sees a
  // whole frame under the final name.
  final_video::write_into_place(
      run_command_, artifact_dir, frame_path,
      [&](const std::string& output_arg) {
        // "-ss" before "-i" seeks in the input before decoding, "-frames:v 1" writes one frame,
        // and output_arg is the temporary name write_into_place supplies.
        return std::vector<std::string>{ffmpeg.string(), "-y", "-v", "error", "-ss", final_video::format_seek(seek),
                                        "-i", source.string(), "-frames:v", "1", "-q:v", "2", output_arg};
      },
      failure_prefix, missing_message);
}

VideoPreviewFrameResult VideoPreviewFrameExtractor::extract(const JobRecord& job, const std::string& artifact_name) {
  // FFmpeg is resolved first, so a missing program fails before the source lookup and the probe.
  const fs::path ffmpeg = resolve_ffmpeg();
  const auto [artifact_dir, source] = locate_source(job, artifact_name, "Preview frame");
  const VideoProbeResult probe = probe_video_(source);
  // Each poster replaces the previous one under the same name.
  const fs::path frame_path = artifact_dir / PREVIEW_FRAME_NAME;
  write_frame(ffmpeg, source, final_video::preview_frame_seek(probe.duration_seconds), frame_path, artifact_dir,
              "FFmpeg preview frame extraction failed", "FFmpeg completed but preview frame was not created: ");
  // The size reported is the probe's, not read from the written image.
  return {frame_path, probe.width, probe.height};
}

std::vector<VideoPreviewFrameResult> VideoPreviewFrameExtractor::extract_cover_frames(
    const JobRecord& job, const std::string& artifact_name, int count, const std::optional<std::string>& refresh_nonce) {
  // Example: count 0 or below gives 1, count 20 gives 8.
  const int frame_count = std::max(1, std::min(count, MAX_COVER_FRAMES));
  const fs::path ffmpeg = resolve_ffmpeg();
  const auto [artifact_dir, source] = locate_source(job, artifact_name, "Cover frame");
  const VideoProbeResult probe = probe_video_(source);
  const auto moments = cover_frame_seek_points(source, probe.duration_seconds, frame_count, refresh_nonce);

  std::vector<VideoPreviewFrameResult> frames;
  frames.reserve(moments.size());
  // Frames are written one after another; a failure throws after the earlier ones are already in
  // place.
  for (std::size_t i = 0; i < moments.size(); ++i) {
    const fs::path frame_path = artifact_dir / ("cover_frame_" + std::to_string(i + 1) + ".jpg");
    write_frame(ffmpeg, source, moments[i], frame_path, artifact_dir, "FFmpeg cover frame extraction failed",
                "FFmpeg completed but cover frame was not created: ");
    frames.push_back({frame_path, probe.width, probe.height});
  }
  return frames;
}

std::vector<double> VideoPreviewFrameExtractor::cover_frame_seek_points(
    const fs::path& source_video_path, double duration_seconds, int count,
    const std::optional<std::string>& refresh_nonce) const {
  // No seed is needed, nor the file's details, when every moment is 0.
  if (duration_seconds <= final_video::COVER_FRAME_MIN_DURATION)
    return final_video::seeded_cover_seek_points(0, duration_seconds, count);
  // POSIX stat; a failure throws with the errno and the path.
  struct stat st {};
  if (::stat(source_video_path.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), source_video_path.string());
  // Seconds and nanoseconds become one integer: 1 s and 5 ns give 1000000005.
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  // Without a nonce the text ends in "|" and an empty field; moving, resizing or touching the file
  // changes the seed.
  const std::string seed_text = source_video_path.string() + "|" + std::to_string(st.st_size) + "|" +
                                std::to_string(mtime_ns) + "|" + final_video::format_seek(duration_seconds) + "|" +
                                refresh_nonce.value_or("");
  return final_video::seeded_cover_seek_points(final_video::cover_frame_seed(seed_text), duration_seconds, count);
}

}  // namespace tavirel_api

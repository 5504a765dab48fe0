/*
 * Finds pauses in a 16-bit PCM WAV voice file and moves cue boundaries into them. read_frames
 * checks the RIFF header with read_pcm_header and streams the samples through FrameBuilder, which
 * yields fixed-length frames with their RMS loudness. detect_wav_silence_intervals sets a
 * threshold from the loudest frame and collects long enough runs of quieter frames.
 * apply_silence_boundaries then pulls each pair of neighbouring cues apart at the longest nearby
 * pause. Any read failure gives no frames and so no intervals, which leaves the cues unchanged.
 */
#include "tavirel_api/subtitles/silence.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace tavirel_api::subtitles {
namespace {

// The threshold is this fraction of the peak frame RMS, and the floor is in the same 16-bit sample
// units: a peak of 10000 gives 250, while a peak of 4000 gives 100, which is raised to 180.
constexpr double kRelativeThreshold = 0.025;
constexpr double kThresholdFloor = 180.0;
// A silence must overlap a search window by at least this much to be a candidate.
constexpr double kMinCandidateSeconds = 0.18;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// The part of a RIFF/WAVE file the detector reads: 16-bit PCM samples in [data_begin, data_end).
struct PcmData {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t data_begin = 0;
  std::uint64_t data_end = 0;
};

// Walks the chunks the way a RIFF reader does: everything lies inside the RIFF chunk, "fmt "
// must come before "data", odd-sized chunks are padded. Any fault gives none.
std::optional<PcmData> read_pcm_header(std::FILE* file, std::uint64_t file_size) {
  unsigned char header[12];
  if (std::fread(header, 1, 12, file) != 12) return std::nullopt;
  if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return std::nullopt;
  // The declared RIFF size leaves out the 8-byte id and size field, hence the 8 added. The walk
  // stops at whichever is smaller, the file size or the declared end, so an overstated size cannot
  // send reads past the file.
  const std::uint64_t riff_end = std::min<std::uint64_t>(file_size, 8 + static_cast<std::uint64_t>(le32(header + 4)));

  std::optional<PcmData> format;
  std::uint16_t sample_bytes = 0;
  std::uint64_t position = 12;
  // Each pass reads one 8-byte chunk header; chunks other than "fmt " and "data" are skipped
  // without being read.
  while (position + 8 <= riff_end) {
    unsigned char chunk[8];
    if (fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0 || std::fread(chunk, 1, 8, file) != 8)
      return std::nullopt;
    const std::uint64_t size = le32(chunk + 4);
    const std::uint64_t body = position + 8;
    const std::uint64_t body_end = std::min(body + size, riff_end);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      // body never passes riff_end, so the subtraction cannot wrap; the fread starts at body
      // because reading the chunk header left the file there.
      if (body_end - body < 16 || std::fread(fmt, 1, 16, file) != 16) return std::nullopt;
      if (le16(fmt) != 1) return std::nullopt;  // integer PCM only, not even the extensible form
      format = PcmData{le32(fmt + 4), le16(fmt + 2), 0, 0};
      // Bits per sample are rounded up to whole bytes, and only 2-byte samples are read further.
      sample_bytes = static_cast<std::uint16_t>((le16(fmt + 14) + 7) / 8);
      if (format->channels == 0 || sample_bytes == 0) return std::nullopt;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format) return std::nullopt;
      if (sample_bytes != 2 || format->sample_rate == 0) return std::nullopt;
      // Whole frames the chunk declares, as far as the file holds them.
      const std::uint64_t frame_bytes = 2ull * format->channels;
      format->data_begin = body;
      // The size is rounded down to whole frames: stereo frames are 4 bytes, so a declared 10
      // bytes keeps 8. Clipping to riff_end afterwards can still leave a partial frame, and
      // FrameBuilder never counts its incomplete group.
      format->data_end = std::min(body + size / frame_bytes * frame_bytes, riff_end);
      return format;
    }
    // An odd-sized chunk is followed by one pad byte, which the next header position skips.
    position = body + size + (size & 1);
  }
  return std::nullopt;
}

struct Frame {
  double start_seconds;
  double end_seconds;
  double rms;
};

// Mixes to mono (complete sample groups only) and cuts into frames of `frame_size` mono
// samples, streaming the data so memory stays bounded by the frame list.
class FrameBuilder {
 public:
  FrameBuilder(const PcmData& pcm, std::uint64_t frame_size) : pcm_(pcm), frame_size_(frame_size) {}

  void add_samples(const std::int16_t* samples, std::size_t count) {
    if (pcm_.channels == 1) {
      add_mono(samples, count);
      return;
    }
    // Channels arrive interleaved; group_sum_ and group_fill_ carry a partial group from one call
    // to the next, so a buffer boundary may fall in the middle of a group.
    for (std::size_t k = 0; k < count; ++k) {
      group_sum_ += samples[k];
      if (++group_fill_ == pcm_.channels) {
        // The mean of a group, correctly rounded as an exact sum divided by the count.
        real_squares_ += square(static_cast<double>(group_sum_) / pcm_.channels);
        group_sum_ = 0;
        group_fill_ = 0;
        if (++filled_ == frame_size_) close_frame();
      }
    }
  }

  std::vector<Frame> finish() {
    // The last frame may be short; its RMS divides by the samples it actually holds and its end
    // time uses the same count. The frames are moved out, so finish is called once.
    if (filled_) close_frame();
    return std::move(frames_);
  }

 private:
  static double square(double v) { return v * v; }

  // One channel: the sum of squares is exact in integers. The inner loop runs over whole
  // stretches of a frame so that it vectorises.
  void add_mono(const std::int16_t* samples, std::size_t count) {
    std::size_t k = 0;
    while (k < count) {
      // Each pass takes at most what the current frame still needs, so a frame may span several
      // calls but never absorbs samples of the next frame.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count - k, frame_size_ - filled_));
      const std::int16_t* p = samples + k;
      std::int64_t sum = 0;
      for (std::size_t j = 0; j < n; ++j) sum += std::int32_t{p[j]} * std::int32_t{p[j]};
      integer_squares_ += sum;
      filled_ += n;
      k += n;
      if (filled_ == frame_size_) close_frame();
    }
  }
  void close_frame() {
    // Mono frames use the exact integer sum; mixed frames use the double sum of squared group
    // means.
    const double squares = pcm_.channels == 1 ? static_cast<double>(integer_squares_) : real_squares_;
    const double rate = pcm_.sample_rate;
    // Times come from sample counts divided by the rate, so frames tile the data with no gaps: at
    // 16000 Hz and 320 samples per frame, the third frame runs from 0.04 s to 0.06 s.
    frames_.push_back({static_cast<double>(frame_start_) / rate, static_cast<double>(frame_start_ + filled_) / rate,
                       std::sqrt(squares / static_cast<double>(filled_))});
    frame_start_ += filled_;
    filled_ = 0;
    integer_squares_ = 0;
    real_squares_ = 0.0;
  }

  const PcmData pcm_;
  const std::uint64_t frame_size_;
  std::int64_t group_sum_ = 0;
  unsigned group_fill_ = 0;
  std::uint64_t frame_start_ = 0;
  std::uint64_t filled_ = 0;
  std::int64_t integer_squares_ = 0;
  double real_squares_ = 0.0;
  std::vector<Frame> frames_;
};

std::vector<Frame> read_frames(const std::filesystem::path& audio_path, double frame_seconds) {
  const File file(std::fopen(audio_path.c_str(), "rb"), &std::fclose);
  if (!file) return {};
  if (fseeko(file.get(), 0, SEEK_END) != 0) return {};
  const off_t size = ftello(file.get());
  if (size < 0 || fseeko(file.get(), 0, SEEK_SET) != 0) return {};
  const std::optional<PcmData> pcm = read_pcm_header(file.get(), static_cast<std::uint64_t>(size));
  if (!pcm || pcm->data_end <= pcm->data_begin) return {};

  const double samples_per_frame = static_cast<double>(pcm->sample_rate) * frame_seconds;
  // The frame length is truncated to whole mono samples: 44100 Hz times 0.02 s gives 882. Fewer
  // than 2 samples per frame falls back to 1, and the cap keeps the cast in range.
  const std::uint64_t frame_size =
      samples_per_frame >= 2.0 ? static_cast<std::uint64_t>(std::min(samples_per_frame, 1e15)) : 1;
  FrameBuilder frames(*pcm, frame_size);
  if (fseeko(file.get(), static_cast<off_t>(pcm->data_begin), SEEK_SET) != 0) return {};
  std::vector<std::int16_t> buffer(1 << 17);
  std::uint64_t remaining = pcm->data_end - pcm->data_begin;
  // Reading stops at the data end, at a read of fewer than 2 bytes, or after a read of odd length.
  while (remaining >= 2) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size() * 2));
    const std::size_t got = std::fread(buffer.data(), 1, want, file.get());
    if (got < 2) break;
    // Samples are stored little-endian in the file, so only a big-endian host swaps them.
    if constexpr (std::endian::native == std::endian::big)
      for (std::size_t k = 0; k < got / 2; ++k)
        buffer[k] = static_cast<std::int16_t>(__builtin_bswap16(static_cast<std::uint16_t>(buffer[k])));
    // A trailing odd byte is not a sample; the data end keeps reads even otherwise.
    frames.add_samples(buffer.data(), got / 2);
    remaining -= got;
    if (got % 2) break;
  }
  return frames.finish();
}

}  // namespace

std::vector<SilenceInterval> detect_wav_silence_intervals(const std::filesystem::path& audio_path, double frame_seconds,
                                                          double min_silence_seconds) {
  const std::vector<Frame> frames = read_frames(audio_path, frame_seconds);
  if (frames.empty()) return {};
  double peak = 0.0;
  for (const Frame& f : frames) peak = std::max(peak, f.rms);
  // Quiet is measured against the file's own loudest frame; the floor keeps frames under 180
  // counted as silence even in a very quiet recording.
  const double threshold = std::max(peak * kRelativeThreshold, kThresholdFloor);

  std::vector<SilenceInterval> intervals;
  std::optional<SilenceInterval> run;
  // A run is kept only if it spans at least min_silence_seconds; with 20 ms frames and the 0.18 s
  // default, that takes about nine quiet frames in a row.
  const auto close_run = [&] {
    if (run && run->end_seconds - run->start_seconds >= min_silence_seconds) intervals.push_back(*run);
    run.reset();
  };
  for (const Frame& f : frames) {
    if (f.rms < threshold) {
      // Frames are contiguous, so a run spans from the start of its first quiet frame to the end
      // of its last one.
      if (!run) run = SilenceInterval{f.start_seconds, f.end_seconds};
      run->end_seconds = f.end_seconds;
    } else {
      close_run();
    }
  }
  close_run();
  return intervals;
}

std::vector<SubtitleCue> apply_silence_boundaries(const std::vector<SubtitleCue>& cues,
                                                  const std::vector<SilenceInterval>& silence_intervals,
                                                  double search_radius_seconds, double min_cue_seconds) {
  // On this early return the input comes back without renumbering, unlike the path below.
  if (cues.size() < 2 || silence_intervals.empty()) return cues;
  std::vector<SubtitleCue> refined = cues;
  // Pairs are handled in order on the copy. A cue's start moved while it is the right cue of one
  // pair is the start its minimum length counts from when it becomes the left cue of the next
  // pair.
  for (std::size_t i = 0; i + 1 < refined.size(); ++i) {
    SubtitleCue& left = refined[i];
    SubtitleCue& right = refined[i + 1];
    // This is the midpoint of the gap between the two cues, or of their overlap. For example, left
    // 0–2.0 s, right 2.1–4.0 s and a radius of 0.8 give boundary 2.05 and window 1.25–2.85.
    const double boundary = (left.end_seconds + right.start_seconds) / 2;
    const double window_start = boundary - search_radius_seconds;
    const double window_end = boundary + search_radius_seconds;

    std::optional<SilenceInterval> best;
    for (const SilenceInterval& s : silence_intervals) {
      if (!(s.end_seconds > window_start && s.start_seconds < window_end)) continue;
      // Only the part of a silence inside the window counts toward its length; on equal lengths
      // the earlier interval stays best, because the comparison below is strict.
      const SilenceInterval clipped{std::max(s.start_seconds, window_start), std::min(s.end_seconds, window_end)};
      const double length = clipped.end_seconds - clipped.start_seconds;
      if (!(clipped.end_seconds > clipped.start_seconds) || length < kMinCandidateSeconds) continue;
      if (!best || length > best->end_seconds - best->start_seconds) best = clipped;
    }
    if (!best) continue;
    // Continuing the example with silence 1.9–2.4 s and a minimum of 0.5: the left cue ends at
    // max(0.5, 1.9) = 1.9 and the right cue starts at min(3.5, 2.4) = 2.4. When the clamps leave
    // no gap, the pair is left unchanged.
    const double left_end = std::max(left.start_seconds + min_cue_seconds, best->start_seconds);
    const double right_start = std::min(right.end_seconds - min_cue_seconds, best->end_seconds);
    if (right_start <= left_end) continue;
    left.end_seconds = left_end;
    right.start_seconds = right_start;
  }
  return renumber_subtitle_cues(refined);
}

std::vector<SubtitleCue> refine_cues_with_audio_silence(const std::vector<SubtitleCue>& cues,
                                                        const std::filesystem::path& audio_path) {
  // The cue count is checked before detection, so a single cue never causes the audio file to be
  // read.
  if (cues.size() < 2) return cues;
  const std::vector<SilenceInterval> intervals = detect_wav_silence_intervals(audio_path);
  if (intervals.empty()) return cues;
  return apply_silence_boundaries(cues, intervals);
}

}  // namespace tavirel_api::subtitles

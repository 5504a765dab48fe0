/*
 * Reads and writes RIFF/WAVE files holding integer PCM, using stdio. WavReader parses the header
 * chunks in its constructor and leaves the file at the first data byte, so read() can stream the
 * samples. WavWriter writes a 44-byte header with zero sizes, then appends sample data. close()
 * then seeks back and rewrites that header with the final sizes. File errors become RunnerErrors
 * in Python's OSError wording.
 */
#include "tavirel_api/runners/wav.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tavirel_api/runners/values.hpp"

namespace tavirel_api::runners {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// This is the largest value a 32-bit RIFF size field can hold; larger sizes are clamped to it.
constexpr std::uint32_t kMaxChunk = 0xFFFFFFFFu;

[[noreturn]] void wave_error(const std::string& message) { throw RunnerError("wave.Error", message); }

// Decodes 4 bytes as little-endian, the byte order RIFF uses for all its integers.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Returns true only when all n bytes arrive; a short read at end of file counts as a failure.
bool read_exact(std::FILE* f, void* buf, std::size_t n) { return std::fread(buf, 1, n, f) == n; }

std::array<unsigned char, 44> header_bytes(const WavFormat& fmt, std::uint64_t data_bytes) {
  std::array<unsigned char, 44> h{};
  // RIFF chunks are padded to an even length, so the RIFF size counts the pad byte while the data
  // size does not. Example: 3 data bytes give a padded 4, a RIFF size of 36 + 4 = 40, and a data
  // size of 3.
  const std::uint64_t padded = data_bytes + (data_bytes & 1);
  const auto riff_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(36 + padded, kMaxChunk));
  std::memcpy(h.data(), "RIFF", 4);
  put32(h.data() + 4, riff_size);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, kFormatPcm);
  put16(h.data() + 22, static_cast<std::uint16_t>(fmt.channels));
  put32(h.data() + 24, static_cast<std::uint32_t>(fmt.frame_rate));
  // The byte rate is frames per second times bytes per frame: 16000 Hz mono 16-bit gives 32000.
  put32(h.data() + 28, static_cast<std::uint32_t>(fmt.frame_rate) * static_cast<std::uint32_t>(fmt.frame_bytes()));
  put16(h.data() + 32, static_cast<std::uint16_t>(fmt.frame_bytes()));
  put16(h.data() + 34, static_cast<std::uint16_t>(fmt.sample_width * 8));
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes, kMaxChunk)));
  return h;
}

}  // namespace

void throw_os_error(int err, const std::filesystem::path& path) {
  // An errno value that has a specific Python subclass maps to that subclass; every other code
  // becomes plain OSError.
  const char* kind = err == ENOENT ? "FileNotFoundError"
                     : err == EACCES || err == EPERM ? "PermissionError"
                     : err == EISDIR ? "IsADirectoryError"
                                     : "OSError";
  throw RunnerError(kind, "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + repr_text(path.string()));
}

WavReader::WavReader(const std::filesystem::path& path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) throw_os_error(errno, path);
  // The reader owns the file from here; a failure below closes it through the destructor's twin.
  struct Guard {
    WavReader* r;
    bool armed = true;
    ~Guard() {
      if (armed && r->file_) std::fclose(r->file_), r->file_ = nullptr;
    }
  } guard{this};

  unsigned char riff[12];
  // A read shorter than 12 bytes gives the same RIFF error as a wrong id.
  if (!read_exact(file_, riff, 12) || std::memcmp(riff, "RIFF", 4) != 0) wave_error("file does not start with RIFF id");
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) wave_error("not a WAVE file");
  bool have_fmt = false;
  for (;;) {
    unsigned char head[8];
    // Running out of chunk headers ends the scan and leads to the missing-chunk error below.
    if (!read_exact(file_, head, 8)) break;
    const std::uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 14) wave_error("fmt chunk too short");
      // At most 64 bytes of the fmt body are read; the rest is skipped after parsing.
      std::vector<unsigned char> body(std::min<std::uint32_t>(size, 64));
      if (!read_exact(file_, body.data(), body.size())) wave_error("fmt chunk too short");
      std::uint16_t tag = le16(body.data());
      // For the extensible format, the real format tag sits at body offset 24. The error message
      // still reports the outer tag.
      if (tag == kFormatExtensible && body.size() >= 26) tag = le16(body.data() + 24);  // sub-format GUID's first bytes
      if (tag != kFormatPcm) wave_error("unknown format: " + std::to_string(le16(body.data())));
      if (body.size() < 16) wave_error("fmt chunk too short");
      format_.channels = le16(body.data() + 2);
      format_.frame_rate = static_cast<int>(le32(body.data() + 4));
      const int bits = le16(body.data() + 14);
      // Bits round up to whole bytes: 12 bits give 2 and 24 give 3.
      format_.sample_width = (bits + 7) / 8;
      if (format_.channels == 0) wave_error("bad # of channels");
      if (format_.sample_width == 0) wave_error("bad sample width");
      // The seek skips any fmt bytes that were not read, plus the pad byte. Example: size 18 with
      // all 18 bytes read skips 0; size 19 skips the one pad byte.
      const long skip = static_cast<long>(size - body.size() + (size & 1));
      if (skip > 0 && std::fseek(file_, skip, SEEK_CUR) != 0) wave_error("fmt chunk too short");
      have_fmt = true;
      continue;
    }
    if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) wave_error("data chunk before fmt chunk");
      // A header may claim more than the file holds (a cut-off file, a header written before
      // its data): only the bytes present count.
      const long at = std::ftell(file_);
      struct stat st {};
      const std::uint64_t present =
          at >= 0 && ::fstat(::fileno(file_), &st) == 0 && st.st_size >= at
              ? static_cast<std::uint64_t>(st.st_size - at)
              : std::uint64_t{size};
      data_left_ = std::min<std::uint64_t>(size, present);
      // frame_bytes is nonzero here because zero channels and zero width were both rejected above.
      frame_count_ = static_cast<std::int64_t>(data_left_ / static_cast<std::uint64_t>(format_.frame_bytes()));
      // Disarming keeps the file open for read(); the destructor closes it later.
      guard.armed = false;
      return;
    }
    // Other chunks (LIST, fact, ...) are skipped, with their pad byte.
    if (std::fseek(file_, static_cast<long>(size) + (size & 1), SEEK_CUR) != 0) break;
  }
  wave_error("fmt chunk and/or data chunk missing");
}

WavReader::~WavReader() {
  if (file_) std::fclose(file_);
}

std::size_t WavReader::read(char* buffer, std::size_t max_bytes) {
  // Reads never run past the data chunk, so trailing chunks are not returned as samples.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, data_left_));
  if (want == 0) return 0;
  const std::size_t got = std::fread(buffer, 1, want, file_);
  // A short read marks the data as used up, so later calls return 0 instead of trying again.
  data_left_ = got < want ? 0 : data_left_ - got;
  return got;
}

WavWriter::WavWriter(const std::filesystem::path& path, const WavFormat& format) : path_(path), format_(format) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw_os_error(errno, path);
  const auto h = header_bytes(format_, 0);
  if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) {
    // errno is saved before fclose, because fclose may overwrite it.
    const int err = errno;
    std::fclose(file_);
    file_ = nullptr;
    throw_os_error(err, path);
  }
}

WavWriter::~WavWriter() {
  try {
    // close() may throw, but a destructor must not, so its errors are dropped here.
    close();
  } catch (...) {
  }
}

void WavWriter::write(const char* data, std::size_t bytes) {
  if (bytes == 0) return;
  if (std::fwrite(data, 1, bytes, file_) != bytes) throw_os_error(errno, path_);
  data_bytes_ += bytes;
}

void WavWriter::write_silence(std::int64_t frames) {
  if (frames <= 0) return;
  // Unsigned 8-bit samples are silent at their midpoint; wider samples are signed.
  const char fill = format_.sample_width == 1 ? static_cast<char>(0x80) : 0;
  // One block of at most 65536 frames is filled once and written repeatedly. Example: 100000
  // frames are written as 65536 frames and then 34464 frames, both from the same block.
  std::vector<char> block(static_cast<std::size_t>(std::min<std::int64_t>(frames, 65536)) * format_.frame_bytes(), fill);
  std::int64_t left = frames;
  while (left > 0) {
    const std::int64_t n = std::min<std::int64_t>(left, 65536);
    write(block.data(), static_cast<std::size_t>(n) * format_.frame_bytes());
    left -= n;
  }
}

void WavWriter::close() {
  // Once the writer is closed, further close() calls do nothing, including the one in the
  // destructor.
  if (!file_) return;
  std::FILE* f = file_;
  // file_ is cleared before anything can fail, so a close() that throws is not tried again by the
  // destructor.
  file_ = nullptr;
  bool ok = true;
  // An odd data length gets a zero pad byte, which header_bytes counts in the RIFF size only.
  if (data_bytes_ & 1) ok = std::fputc(0, f) != EOF;
  const auto h = header_bytes(format_, data_bytes_);
  ok = ok && std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(h.data(), 1, h.size(), f) == h.size();
  // The errno from a failed write or seek is kept, because fclose may change it. EIO is used when
  // no code was set.
  const int err = errno;
  // fclose runs even after an earlier failure, so the FILE is always released.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) throw_os_error(err ? err : EIO, path_);
}

// Counts whole frames from the bytes written through write(), including silence.
std::int64_t WavWriter::frames_written() const { return static_cast<std::int64_t>(data_bytes_ / format_.frame_bytes()); }

AudioInfo read_audio_info(const std::filesystem::path& path) {
  WavReader reader(path);
  // Constructing the reader checks the file. Only the rate and the frame count are kept, and the
  // file closes when the reader goes out of scope.
  return {reader.format().frame_rate, reader.frame_count()};
}

}  // namespace tavirel_api::runners

// WAV reading and writing, the FFmpeg step, and the IndexTTS2 runner's segment join.
#include <gtest/gtest.h>

#include <fstream>

#include "runners/support.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/runners/ffmpeg.hpp"
#include "tavirel_api/runners/palomir.hpp"
#include "tavirel_api/runners/values.hpp"
#include "tavirel_api/runners/wav.hpp"

using tavirel_api::Json;
using namespace tavirel_api::runners;
namespace fs = std::filesystem;

namespace {

// A WAV whose frame i holds the byte value `fill` (or the index pattern when fill < 0).
fs::path make_wav(const fs::path& path, WavFormat format, std::int64_t frames, int fill = -1) {
  // The writer's header sizes are final only after close, so readers see the true frame count only
  // once make_wav returns.
  WavWriter out(path, format);
  std::string data(static_cast<std::size_t>(frames * format.frame_bytes()), '\0');
  // A non-negative fill puts that byte everywhere. Otherwise byte i is (i*7)&0x7F: it never
  // exceeds 127, and neighbouring bytes always differ by 7 mod 128. Copied audio therefore cannot
  // be mistaken for silence.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(fill >= 0 ? fill : (i * 7) & 0x7F);
  out.write(data.data(), data.size());
  out.close();
  return path;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each segment's text is "chunk N", counted from 1, so cue texts can be checked against their
// index. Audio info is read from each file, as the joiner's caller must supply it.
Json join(const std::vector<fs::path>& paths, const fs::path& out, std::int64_t silence_ms) {
  std::vector<std::string> texts;
  std::vector<AudioInfo> infos;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    texts.push_back("chunk " + std::to_string(i + 1));
    infos.push_back(read_audio_info(paths[i]));
  }
  return palomir::concatenate_wav_segments(texts, paths, infos, out, silence_ms);
}

}  // namespace

TEST(RunnerWav, WriterHeaderStatesWhatWasWritten) {
  tavirel_test::TempDir dir;
  // One channel with 2-byte frames: 32000 frames take 64000 data bytes behind the 44-byte header.
  const fs::path p = make_wav(dir / "a.wav", {1, 2, 16000}, 32000);
  EXPECT_EQ(read_audio_info(p), (AudioInfo{16000, 32000}));
  EXPECT_EQ(fs::file_size(p), 44u + 64000u);
  // Odd 8-bit data gets its pad byte, and the frame count still excludes it.
  const fs::path odd = make_wav(dir / "odd.wav", {1, 1, 8000}, 3);
  // Three 1-byte frames are 3 data bytes, padded to 4 on disk.
  EXPECT_EQ(fs::file_size(odd), 44u + 4u);
  EXPECT_EQ(read_audio_info(odd).num_frames, 3);
}

// A header that claims more data than the file holds counts only what is there.
TEST(RunnerWav, AClaimBeyondTheFileCountsOnlyThePresentFrames) {
  tavirel_test::TempDir dir;
  std::string bytes = file_bytes(make_wav(dir / "a.wav", {1, 2, 16000}, 16000));
  // Bytes 40 to 43 are the data chunk's size field in the 44-byte header, stored little-endian, so
  // byte 43 is the highest.
  bytes[40] = '\xff';  // data size: about 4 GB
  bytes[41] = '\xff';
  bytes[42] = '\xff';
  bytes[43] = '\x7f';
  tavirel_test::write_text(dir / "claims.wav", bytes);
  EXPECT_EQ(read_audio_info(dir / "claims.wav"), (AudioInfo{16000, 16000}));
  WavReader reader(dir / "claims.wav");
  std::vector<char> all(1 << 20);
  std::size_t total = 0;
  // The loop reads in chunks of up to 1 MiB until read returns 0. It ends at the 32000 bytes
  // present, which are 16000 frames of 2 bytes, not at the claimed size.
  for (std::size_t n; (n = reader.read(all.data(), all.size())) > 0;) total += n;
  EXPECT_EQ(total, 32000u);
}

TEST(RunnerWav, RefusesWhatIsNotPcmWav) {
  tavirel_test::TempDir dir;
  tavirel_test::write_text(dir / "text.wav", "hello, this is no audio");
  std::string floats = file_bytes(make_wav(dir / "f.wav", {1, 4, 16000}, 10));
  // Byte 20 is the header's format tag. Replacing the PCM tag makes the reader refuse the file,
  // with the tag's value in the message.
  floats[20] = 3;  // IEEE float
  tavirel_test::write_text(dir / "float.wav", floats);
  struct Case {
    const char* name;
    const char* kind;
    const char* message;
  } cases[] = {{"text.wav", "wave.Error", "file does not start with RIFF id"},
               {"float.wav", "wave.Error", "unknown format: 3"},
               {"missing.wav", "FileNotFoundError", "[Errno 2] No such file or directory"}};
  // Messages are matched as substrings because the missing-file message also carries the path.
  for (const auto& c : cases) {
    try {
      read_audio_info(dir / c.name);
      ADD_FAILURE() << c.name;
    } catch (const RunnerError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(RunnerSegmentJoin, CuesAndSilences) {
  tavirel_test::TempDir dir;
  const WavFormat f{1, 2, 22050};
  const fs::path out = dir / "out" / "voice.wav";
  // At 22050 Hz a 200 ms gap is 4410 frames. Segment 1 covers 0 to 2.0 s (44100 frames). Segment 2
  // starts after one gap, at 2.2, and lasts 1.0. Segment 3 starts at 3.4 and lasts 1.5, ending at
  // 4.9. Silence goes only between segments, so the total gains 2 * 4410 frames.
  const Json cues = join({make_wav(dir / "1.wav", f, 44100), make_wav(dir / "2.wav", f, 22050), make_wav(dir / "3.wav", f, 33075)},
                         out, 200);
  ASSERT_EQ(cues.size(), 3u);
  const double want[][3] = {{0.0, 2.0, 2.0}, {2.2, 3.2, 1.0}, {3.4, 4.9, 1.5}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cues[i]["index"], i + 1);
    EXPECT_EQ(cues[i]["start_seconds"].get<double>(), want[i][0]);
    EXPECT_EQ(cues[i]["end_seconds"].get<double>(), want[i][1]);
    EXPECT_EQ(cues[i]["duration_seconds"].get<double>(), want[i][2]);
    EXPECT_EQ(cues[i]["text"], "chunk " + std::to_string(i + 1));
  }
  // Cue objects keep their insertion order, with "index" first.
  EXPECT_EQ(cues[0].begin().key(), "index");
  EXPECT_EQ(read_audio_info(out), (AudioInfo{22050, 44100 + 22050 + 33075 + 2 * 4410}));
  // The audio is copied as it is, the silence is zeros.
  const std::string bytes = file_bytes(out);
  // The first segment's 88200 data bytes come first, then 8820 zero bytes: 4410 silent frames of 2
  // bytes.
  EXPECT_EQ(bytes.substr(44, 88200), file_bytes(dir / "1.wav").substr(44));
  EXPECT_EQ(bytes.substr(44 + 88200, 8820), std::string(8820, '\0'));
}

TEST(RunnerSegmentJoin, RoundsAndTruncates) {
  tavirel_test::TempDir dir;
  const WavFormat f{1, 2, 24000};
  // At 24000 Hz, 150 ms is 3600 frames. Segment 2 starts at (24001+3600)/24000 = 1.15004, shown as
  // 1.15. It ends at 39946/24000 = 1.66442, shown as 1.664, and lasts 12345/24000 = 0.514375,
  // shown as 0.514. Times are rounded to three decimals.
  Json cues = join({make_wav(dir / "1.wav", f, 24001), make_wav(dir / "2.wav", f, 12345)}, dir / "o.wav", 150);
  EXPECT_EQ(cues[1]["start_seconds"].get<double>(), 1.15);
  EXPECT_EQ(cues[1]["end_seconds"].get<double>(), 1.664);
  EXPECT_EQ(cues[1]["duration_seconds"].get<double>(), 0.514);
  // 22050 Hz and 150 ms give 3307 frames of silence, not 3308.
  const WavFormat g{1, 2, 22050};
  // 22050 * 150 / 1000 is 3307.5 frames, and the fraction is dropped.
  join({make_wav(dir / "a.wav", g, 100), make_wav(dir / "b.wav", g, 100)}, dir / "g.wav", 150);
  EXPECT_EQ(read_audio_info(dir / "g.wav").num_frames, 200 + 3307);
  // No silence at 0 ms; a single segment is the output.
  cues = join({make_wav(dir / "c.wav", g, 100), make_wav(dir / "d.wav", g, 50)}, dir / "z.wav", 0);
  // With no gap, the second cue starts exactly where the first ends.
  EXPECT_EQ(cues[1]["start_seconds"], cues[0]["end_seconds"]);
  join({dir / "c.wav"}, dir / "one.wav", 200);
  // A single segment gets no silence, so the output equals the input byte for byte, header
  // included.
  EXPECT_EQ(file_bytes(dir / "one.wav"), file_bytes(dir / "c.wav"));
}

TEST(RunnerSegmentJoin, EightBitSilenceIsTheMidpoint) {
  tavirel_test::TempDir dir;
  const WavFormat f{1, 1, 8000};
  // 10 ms at 8000 Hz is 80 one-byte frames, placed after the first segment's 10 bytes. The fill
  // 0x90 differs from 0x80, so copied audio cannot pass for silence.
  join({make_wav(dir / "1.wav", f, 10, 0x90), make_wav(dir / "2.wav", f, 10, 0x90)}, dir / "o.wav", 10);
  const std::string bytes = file_bytes(dir / "o.wav");
  EXPECT_EQ(bytes.substr(44 + 10, 80), std::string(80, static_cast<char>(0x80)));
}

TEST(RunnerSegmentJoin, FailuresLeaveAConsistentFile) {
  tavirel_test::TempDir dir;
  const fs::path first = make_wav(dir / "1.wav", {1, 2, 22050}, 100);
  // Each format differs from the first segment's in one field: the rate, the channel count or the
  // sample width.
  for (const WavFormat other : {WavFormat{1, 2, 24000}, WavFormat{2, 2, 22050}, WavFormat{1, 1, 22050}}) {
    const fs::path second = make_wav(dir / "2.wav", other, 100);
    try {
      join({first, second}, dir / "o.wav", 200);
      ADD_FAILURE();
    } catch (const RunnerError& e) {
      EXPECT_STREQ(e.what(), "IndexTTS2 semantic segment audio format mismatch");
    }
    // The first segment and its silence, under a header that matches.
    EXPECT_EQ(read_audio_info(dir / "o.wav").num_frames, 100 + 4410);
    // The output keeps the first segment and the silence written before the second segment was
    // checked. Its header is finalised to match those 4510 frames of 2 bytes.
    EXPECT_EQ(fs::file_size(dir / "o.wav"), 44u + 2u * (100 + 4410));
  }
  try {
    // Empty input throws before the output's folder is made, so "new" never appears.
    palomir::concatenate_wav_segments({}, {}, {}, dir / "new" / "o.wav", 200);
    ADD_FAILURE();
  } catch (const RunnerError& e) {
    EXPECT_STREQ(e.what(), "No segment cue audio generated");
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(RunnerFfmpeg, NormalisesCopiesAndFailsClearly) {
  tavirel_test::TempDir dir;
  const fs::path src = make_wav(dir / "in.wav", {2, 2, 44100}, 44100);
  // An empty FFmpeg path means a plain copy, byte for byte.
  normalize_audio(src, dir / "copy.wav", "");
  EXPECT_EQ(file_bytes(dir / "copy.wav"), file_bytes(src));

  // With FFmpeg, the stereo 44100 Hz input comes out as mono at 16000 Hz.
  normalize_audio(src, dir / "lip.wav", "ffmpeg");
  EXPECT_EQ(read_audio_info(dir / "lip.wav").sample_rate, 16000);
  WavReader lip(dir / "lip.wav");
  EXPECT_EQ(lip.format().channels, 1);

  try {
    normalize_reference_audio(dir / "none.wav", dir / "x.wav", "ffmpeg");
    ADD_FAILURE();
  } catch (const RunnerError& e) {
    EXPECT_EQ(std::string(e.what()), "Reference audio not found: " + (dir / "none.wav").string());
  }
  // The script exits with status 3. The error message lists the whole command in list form,
  // including the loudness filter argument.
  const fs::path failing = tavirel_test::write_script(dir.path(), "ffmpeg-fails", "exit 3\n");
  try {
    normalize_audio(src, dir / "x.wav", failing.string());
    ADD_FAILURE();
  } catch (const RunnerError& e) {
    EXPECT_EQ(e.kind(), "CalledProcessError");
    EXPECT_NE(std::string(e.what()).find("returned non-zero exit status 3."), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("'-af', 'loudnorm=I=-18:TP=-1.5:LRA=11'"), std::string::npos);
  }
  const fs::path hanging = tavirel_test::write_script(dir.path(), "ffmpeg-hangs", "sleep 30\n");
  try {
    // The script sleeps 30 s, so only the 300 ms limit ends it; the limit is reported in seconds
    // as 0.3.
    normalize_audio(src, dir / "x.wav", hanging.string(), std::chrono::milliseconds(300));
    ADD_FAILURE();
  } catch (const RunnerError& e) {
    EXPECT_EQ(e.kind(), "TimeoutExpired");
    EXPECT_NE(std::string(e.what()).find("timed out after 0.3 seconds"), std::string::npos);
  }
  try {
    // A program path that does not exist gives the FileNotFoundError kind, not an exit status.
    normalize_audio(src, dir / "x.wav", (dir / "no-ffmpeg").string());
    ADD_FAILURE();
  } catch (const RunnerError& e) {
    EXPECT_EQ(e.kind(), "FileNotFoundError");
  }
}

#include <gtest/gtest.h>

#include <limits>

#include "subtitles/test_audio.hpp"
#include "tavirel_api/subtitles/silence.hpp"

namespace {

namespace sub = tavirel_api::subtitles;
using sub::SilenceInterval;
using tavirel_api::SubtitleCue;
using Intervals = std::vector<SilenceInterval>;
using subtitles_test::append;
using subtitles_test::frames_of;
using subtitles_test::pcm16;
using subtitles_test::wav_bytes;

class SilenceDetection : public ::testing::Test {
 protected:
  Intervals detect_bytes(const std::string& bytes) {
    const auto path = dir_ / "voice.wav";
    tavirel_test::write_text(path, bytes);
    return sub::detect_wav_silence_intervals(path);
  }
  Intervals detect_samples(const std::vector<std::int16_t>& samples, subtitles_test::WavFormat format = {}) {
    return detect_bytes(wav_bytes(pcm16(samples), format));
  }
  tavirel_test::TempDir dir_;
};

TEST_F(SilenceDetection, FindsThePauseInAnFfmpegVoice) {
  const auto path = dir_ / "tone.wav";
  subtitles_test::tone_and_silence_wav(path, {{1.0, true}, {0.3, false}, {1.0, true}});
  EXPECT_EQ(sub::detect_wav_silence_intervals(path), (Intervals{{1.0, 1.3}}));

  // Cue edges around the pause move into it.
  const std::vector<SubtitleCue> cues{{1, 0.0, 1.2, "一", std::nullopt}, {2, 1.2, 2.3, "二", std::nullopt}};
  const auto refined = sub::refine_cues_with_audio_silence(cues, path);
  ASSERT_EQ(refined.size(), 2u);
  EXPECT_EQ(refined[0].end_seconds, 1.0);
  EXPECT_EQ(refined[1].start_seconds, 1.3);
}

TEST_F(SilenceDetection, UnreadableFilesGiveNoInterval) {
  const auto tone = dir_ / "tone.wav";
  // 8-bit, 24-bit and float samples, and a 16-bit file with the extensible header (96 kHz).
  for (const auto& [codec, rate] : std::vector<std::pair<std::string, int>>{
           {"pcm_u8", 16000}, {"pcm_s24le", 16000}, {"pcm_f32le", 16000}, {"pcm_s16le", 96000}}) {
    subtitles_test::tone_and_silence_wav(tone, {{0.5, true}, {0.5, false}}, codec, rate);
    EXPECT_TRUE(sub::detect_wav_silence_intervals(tone).empty()) << codec << " " << rate;
  }
  EXPECT_TRUE(sub::detect_wav_silence_intervals(dir_ / "missing.wav").empty());
  EXPECT_TRUE(sub::detect_wav_silence_intervals(dir_.path()).empty());

  const std::string silent = pcm16(frames_of(0, 20));
  const std::string good = wav_bytes(silent);
  const std::string damaged[] = {
      "",
      "RIFF",
      "line one\nline two\nline three\n",
      good.substr(0, 30),                                             // format chunk cut short
      good.substr(0, 44) + "\x01",                                    // one odd data byte
      wav_bytes(silent, {16000, 1, 24, 1}),                           // 24-bit integer PCM
      wav_bytes(silent, {16000, 0, 16, 1}),                           // no channels
      wav_bytes(silent, {0, 1, 16, 1}),                               // no sample rate
      wav_bytes("", {}),                                              // no samples
      std::string("RIFF\x04\x00\x00\x00WAVE", 12) + good.substr(12),  // chunks beyond the RIFF size
      std::string("RIFF\x24\x00\x00\x00WAVEdata\x00\x00\x00\x00", 20) + good.substr(12, 24),  // data first
  };
  for (const auto& bytes : damaged) EXPECT_TRUE(detect_bytes(bytes).empty()) << bytes.size();
  // A data chunk of odd size: its whole samples are read, the odd byte is not.
  std::string odd = good + "\x01";
  odd.replace(4, 4, std::string("\x25\x32\x00\x00", 4));   // 36 + 12801
  odd.replace(40, 4, std::string("\x01\x32\x00\x00", 4));  // 12801
  EXPECT_EQ(detect_bytes(odd), (Intervals{{0.0, 0.4}}));
}

TEST_F(SilenceDetection, RunsOfQuietFrames) {
  // Digital silence alone: the floor threshold makes all of it one interval, if long enough.
  EXPECT_EQ(detect_samples(frames_of(0, 10)), (Intervals{{0.0, 0.2}}));
  EXPECT_TRUE(detect_samples(frames_of(0, 5)).empty());

  std::vector<std::int16_t> samples = frames_of(0, 10);  // leading run, 0.2 s: kept
  append(samples, frames_of(8000, 5));
  append(samples, frames_of(0, 8));  // 0.16 s: dropped
  append(samples, frames_of(8000, 5));
  append(samples, frames_of(0, 10));
  append(samples, frames_of(-8000, 5));
  append(samples, frames_of(0, 9));  // the trailing run ends with a half frame
  append(samples, std::vector<std::int16_t>(160, 0));
  EXPECT_EQ(detect_samples(samples), (Intervals{{0.0, 0.2}, {0.56, 0.76}, {0.86, 1.05}}));
}

TEST_F(SilenceDetection, ThresholdIsRelativeToTheLoudestFrame) {
  // Loud frames of 8000 set the threshold at 200: a frame at exactly 200 is not quiet.
  const auto around = [](std::int16_t middle) {
    std::vector<std::int16_t> s = frames_of(8000, 5);
    append(s, frames_of(0, 6));
    append(s, frames_of(middle, 1));
    append(s, frames_of(0, 6));
    append(s, frames_of(8000, 5));
    return s;
  };
  EXPECT_TRUE(detect_samples(around(200)).empty());
  EXPECT_EQ(detect_samples(around(199)), (Intervals{{0.1, 0.36}}));

  // Stereo channels that cancel out are silent once mixed.
  std::vector<std::int16_t> stereo;
  for (int i = 0; i < 16000; ++i) {
    const auto v = static_cast<std::int16_t>(i < 8000 ? 10000 * std::sin(i * 0.1) : 0);
    stereo.push_back(v);
    stereo.push_back(static_cast<std::int16_t>(i < 3840 ? v : -v));
  }
  EXPECT_EQ(detect_samples(stereo, {16000, 2, 16, 1}), (Intervals{{0.24, 1.0}}));
}

TEST(SilenceBoundaries, Cases) {
  using Span = std::vector<std::pair<double, double>>;
  struct Case {
    Span cues;
    Intervals silences;
    Span expected;
  };
  const Case cases[] = {
      {{{0, 2}, {2, 4}}, {{2.1, 2.6}}, {{0, 2.1}, {2.6, 4}}},
      {{{0, 2}, {2, 4}}, {{1.0, 3.0}}, {{0, 1.2}, {2.8, 4}}},
      {{{0, 2}, {2, 4}}, {{1.25, 1.5}, {2.25, 2.5}}, {{0, 1.25}, {1.5, 4}}},
      {{{0, 2}, {2, 4}}, {{2.7, 2.85}}, {{0, 2}, {2, 4}}},
      {{{0, 2}, {2, 4}}, {{2.8, 3.2}}, {{0, 2}, {2, 4}}},
      {{{1.5, 2.0}, {2.0, 2.4}}, {{2.1, 2.3}}, {{1.5, 2.0}, {2.0, 2.4}}},
      {{{0, 2.4}, {2.0, 4.0}}, {{2.1, 2.5}}, {{0, 2.1}, {2.5, 4.0}}},
      // The minimum cue length can push an edge into the pause.
      {{{0, 1.0}, {1.0, 4.0}}, {{0.2, 1.5}}, {{0, 0.5}, {1.5, 4.0}}},
      // Each pair sees the cue as the pair before left it.
      {{{0, 1.0}, {1.0, 2.0}, {2.0, 3.0}}, {{0.9, 1.1}, {1.9, 2.2}}, {{0, 0.9}, {1.1, 1.9}, {2.2, 3.0}}},
  };
  for (const auto& c : cases) {
    std::vector<SubtitleCue> cues;
    for (auto [s, e] : c.cues) cues.push_back({9, s, e, "x", 4});
    const auto out = sub::apply_silence_boundaries(cues, c.silences);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_DOUBLE_EQ(out[i].start_seconds, c.expected[i].first);
      EXPECT_DOUBLE_EQ(out[i].end_seconds, c.expected[i].second);
      EXPECT_EQ(out[i].index, static_cast<int>(i + 1));
      EXPECT_FALSE(out[i].source_cue_index);
    }
  }
  // Fewer than two cues or no interval: the same cues, numbers untouched.
  const std::vector<SubtitleCue> one{{9, 0, 1, "x", 4}};
  EXPECT_EQ(sub::apply_silence_boundaries(one, {{0.2, 0.6}}), one);
  const std::vector<SubtitleCue> two{{9, 0, 1, "x", 4}, {8, 1, 2, "y", 3}};
  EXPECT_EQ(sub::apply_silence_boundaries(two, {}), two);
}

}  // namespace

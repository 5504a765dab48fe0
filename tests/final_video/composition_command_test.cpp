// The FFmpeg command of a composition with picture-in-picture, subtitles and an audio mix.
#include <gtest/gtest.h>

#include <algorithm>

#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"

namespace {

namespace fs = std::filesystem;
using tavirel_api::CompositionCommandInputs;
using tavirel_api::FfmpegFinalVideoComposer;
using tavirel_api::FinalVideoCompositionError;
using tavirel_api::Json;
using tavirel_api::ResolvedPipTrack;
using tavirel_api::SubtitleOverlayAsset;
using Texts = std::vector<std::string>;

// ART is the artifact directory; paths under it appear relative in the expected commands, as
// "subtitle.ass" and "subtitle_frames/frame_%06d.png" do, while paths outside it stay absolute.
const fs::path ART = "/data/outputs/final/job-1";
// OUT lies inside ART, so every expected command ends with the bare file name
// "final_subtitled_video.mp4".
const fs::path OUT = ART / "final_subtitled_video.mp4";

// Only the inputs vary between tests; the program, the avatar video (always input 0) and the
// output are fixed here.
Texts command(const CompositionCommandInputs& inputs) {
  return FfmpegFinalVideoComposer::build_composition_command("/usr/bin/ffmpeg", "/src/avatar.mp4", OUT, inputs);
}

// These six arguments open every composition command: overwrite, errors only, and the avatar as
// input 0. Index 6 is where the parts that differ begin, which is why several tests slice from
// there.
Texts prefix(Texts rest) {
  Texts all{"/usr/bin/ffmpeg", "-y", "-v", "error", "-i", "/src/avatar.mp4"};
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// A frame-sequence subtitle overlay whose extra options ("-framerate 30") are expected just before
// its own "-i".
SubtitleOverlayAsset overlay() {
  return {ART / "subtitle_frames/frame_%06d.png", "image_sequence", ART / "subtitle_frames", {"-framerate", "30"}};
}

// Keys in `extra` are copied into the payload, which is where the composer reads audio_enabled,
// volume and source_type; the clip path and the index both come from `index`.
ResolvedPipTrack video_track(int index, double start, double end, Json extra = Json::object()) {
  Json payload = Json::object();
  for (const auto& [key, value] : extra.items()) payload[key] = value;
  return {payload, "/media/clip" + std::to_string(index) + ".mp4", index, start, 0.0, end};
}

// With nothing to add, nothing is filtered: both streams are copied, and "0:a?" maps the avatar's
// audio only if it has any.
TEST(FinalCompositionCommand, NothingToDoCopiesBothStreams) {
  EXPECT_EQ(command({}), prefix({"-map", "0:v", "-map", "0:a?", "-c:v", "copy", "-c:a", "copy", "-shortest",
                                 "final_subtitled_video.mp4"}));
}

// A voice gain other than 1 needs an audio filter, so audio is re-encoded as AAC at 192k while the
// video is still copied.
TEST(FinalCompositionCommand, VoiceGainAlone) {
  CompositionCommandInputs in;
  in.voice_volume = 0.5;
  EXPECT_EQ(command(in), prefix({"-filter_complex", "[0:a]volume=0.5[aout]", "-map", "0:v", "-map", "[aout]", "-c:v",
                                 "copy", "-c:a", "aac", "-b:a", "192k", "-shortest", "final_subtitled_video.mp4"}));
}

// Burning subtitles in re-encodes the video as libx264/yuv420p but keeps copying the audio.
TEST(FinalCompositionCommand, SubtitlesAloneAsAssOrFrames) {
  CompositionCommandInputs ass;
  ass.subtitle_ass_path = ART / "subtitle.ass";
  EXPECT_EQ(command(ass), prefix({"-filter_complex", "[0:v]ass=subtitle.ass[vout]", "-map", "[vout]", "-map", "0:a?",
                                  "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "copy", "-shortest",
                                  "final_subtitled_video.mp4"}));
  CompositionCommandInputs frames;
  frames.subtitle_overlay_asset = overlay();
  // The frame sequence becomes input 1, its "-framerate" option sits before its "-i", and
  // shortest=1 stops the overlay when the shorter of the two streams ends.
  const Texts vector = command(frames);
  EXPECT_EQ(Texts(vector.begin() + 6, vector.begin() + 12),
            (Texts{"-framerate", "30", "-i", (ART / "subtitle_frames/frame_%06d.png").string(), "-filter_complex",
                   "[0:v][1:v]overlay=shortest=1:format=auto[vout]"}));
}

TEST(FinalCompositionCommand, WorkedExampleWithPipFramesAndMusic) {
  CompositionCommandInputs in;
  in.pip_tracks = {video_track(1, 6.0, 10.5, {{"audio_enabled", true}, {"volume", 0.8}})};
  in.subtitle_overlay_asset = overlay();
  in.background_music_path = "/music/bgm.mp3";
  in.bgm_volume = 0.2;
  in.width = 1080;
  in.height = 1920;
  in.duration_seconds = 20.0;
  const Texts vector = command(in);
  // Inputs are numbered in this order: the PiP clip is 1, the subtitle frames 2 and the music 3.
  // "-stream_loop -1" repeats the music without end, so amix's duration=first lets the voice set
  // the length.
  EXPECT_EQ(Texts(vector.begin() + 6, vector.begin() + 16),
            (Texts{"-i", "/media/clip1.mp4", "-framerate", "30", "-i", (ART / "subtitle_frames/frame_%06d.png").string(),
                   "-stream_loop", "-1", "-i", "/music/bgm.mp3"}));
  ASSERT_EQ(vector[16], "-filter_complex");
  // Traced numbers: 324 is 0.3 × 1080 and -2 keeps the aspect ratio with an even height; setpts
  // moves the clip to 6 s and enable limits it to 6–10.5 s. Its audio is cut to 10.5 − 6 = 4.5 s,
  // shifted to 6 s and set to gain 0.8. The subtitle overlay reads and writes the same [vout]
  // label, and the voice chain is written at gain 1 because three sources are mixed.
  EXPECT_EQ(vector[17],
            "[1:v]scale=324:-2,format=rgba,setpts=PTS-STARTPTS+6/TB[pip1content];"
            "[0:v][pip1content]overlay=x=0:y=0:enable='between(t,6,10.5)'[vout];"
            "[vout][2:v]overlay=shortest=1:format=auto[vout];"
            "[0:a]volume=1[voice];"
            "[1:a]atrim=start=0:end=4.5,asetpts=PTS-STARTPTS+6/TB,volume=0.8[pip_audio1];"
            "[3:a]volume=0.2[bgm];"
            "[voice][pip_audio1][bgm]amix=inputs=3:duration=first:dropout_transition=0[aout]");
  EXPECT_EQ(Texts(vector.begin() + 18, vector.end()),
            (Texts{"-map", "[vout]", "-map", "[aout]", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a",
                   "192k", "-shortest", "final_subtitled_video.mp4"}));
}

TEST(FinalCompositionCommand, InputNumbersAndAudioChains) {
  CompositionCommandInputs in;
  in.width = 1080;
  in.height = 1920;
  in.duration_seconds = 20.0;
  // The still image shows for 4.0 − 1.23456 = 2.76544 s, which becomes "-t 2.765" after rounding
  // to three decimals, and it loops a single frame for that long.
  ResolvedPipTrack image = video_track(1, 1.23456, 4.0, {{"source_type", "image"}, {"audio_enabled", true}, {"volume", 1}});
  image.source_path = "/media/still.png";
  // The second track's volume is the string "0.35", which is read as a number.
  in.pip_tracks = {image, video_track(2, 6.0, 10.0, {{"audio_enabled", true}, {"volume", "0.35"}})};
  in.background_music_path = "/music/bgm.mp3";
  Texts vector = command(in);
  EXPECT_EQ(Texts(vector.begin() + 6, vector.begin() + 12), (Texts{"-loop", "1", "-t", "2.765", "-i", "/media/still.png"}));
  std::string graph;
  for (std::size_t i = 0; i + 1 < vector.size(); ++i)
    if (vector[i] == "-filter_complex") graph = vector[i + 1];
  // Audio labels count audio chains, not inputs: the clip is input 2 but its chain is pip_audio1,
  // and the trim ends at 10 − 6 = 4 s.
  EXPECT_NE(graph.find("[2:a]atrim=start=0:end=4,asetpts=PTS-STARTPTS+6/TB,volume=0.35[pip_audio1]"), std::string::npos);
  // The image input gets no audio chain even though its payload has audio_enabled set.
  EXPECT_EQ(graph.find("[1:a]"), std::string::npos);
  // With bgm_volume left unset, the music gets gain 0.2, and it is input 3 after the two PiP
  // inputs.
  EXPECT_NE(graph.find("[3:a]volume=0.2[bgm]"), std::string::npos);
  // Adding the frame overlay inserts it as input 3, after the PiP inputs, which moves the music to
  // input 4.
  in.subtitle_overlay_asset = overlay();
  vector = command(in);
  graph.clear();
  for (std::size_t i = 0; i + 1 < vector.size(); ++i)
    if (vector[i] == "-filter_complex") graph = vector[i + 1];
  EXPECT_NE(graph.find("[vout][3:v]overlay"), std::string::npos);
  EXPECT_NE(graph.find("[4:a]volume=0.2[bgm]"), std::string::npos);

  // Silent tracks only and no music: the voice falls back to the copy case.
  CompositionCommandInputs silent;
  silent.width = 1080;
  silent.height = 1920;
  silent.duration_seconds = 20.0;
  // A volume of 0 drops the track's audio, so the voice needs no mix and is copied, while the PiP
  // overlay still forces the video to be re-encoded.
  silent.pip_tracks = {video_track(1, 0.0, 2.0, {{"audio_enabled", true}, {"volume", 0}})};
  const Texts quiet = command(silent);
  // Only the last nine arguments are checked; "0:a?" is the tail of the plain audio map.
  EXPECT_EQ(Texts(quiet.end() - 9, quiet.end()), (Texts{"0:a?", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                                        "copy", "-shortest", "final_subtitled_video.mp4"}));
  // Music with the voice at full gain still writes the voice chain.
  CompositionCommandInputs music;
  // Here the music is input 1 because nothing else is added, and mixing it writes the voice chain
  // even though its gain is 1.
  music.background_music_path = "/music/bgm.mp3";
  const Texts mixed = command(music);
  EXPECT_NE(std::find(mixed.begin(), mixed.end(),
                      "[0:a]volume=1[voice];[1:a]volume=0.2[bgm];[voice][bgm]amix=inputs=2:duration=first:"
                      "dropout_transition=0[aout]"),
            mixed.end());
}

// Only the width is set, and a PiP track without both dimensions is rejected with this exact
// message.
TEST(FinalCompositionCommand, PipNeedsTheVideoSize) {
  CompositionCommandInputs in;
  in.pip_tracks = {video_track(1, 0.0, 2.0)};
  in.width = 1080;
  in.duration_seconds = 3.0;
  try {
    command(in);
    FAIL() << "no error";
  } catch (const FinalVideoCompositionError& e) {
    EXPECT_STREQ(e.what(), "PiP composition requires source video dimensions");
  }
}

}  // namespace

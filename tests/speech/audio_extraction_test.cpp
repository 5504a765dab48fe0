// Audio extraction with Debian's FFmpeg: checks in order, labels, failures, concurrent
// extractions of one label, temporary assets, and the extraction route.
#include <gtest/gtest.h>

#include <thread>

#include "support/process_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/speech/audio_extraction.hpp"
#include "tavirel_api/store/store.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using tavirel_test::TempDir;
using tavirel_test::FakeRunner;
using tavirel_test::error_of;

namespace {

// A video of `seconds` with a tone, as bytes.
std::string video_bytes(const fs::path& dir, double seconds) {
  // The duration goes into the file name, so clips of different lengths get separate files.
  // `std::to_string(1.0)` gives "1.000000", so the file is "v1.000000.mp4". A second call with the
  // same length overwrites that file through `-y`.
  const fs::path path = dir / ("v" + std::to_string(seconds) + ".mp4");
  ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  // This runs the real FFmpeg with two lavfi inputs: a 32x32 test pattern at 5 fps and a 440 Hz
  // sine. `-t` caps the length, and `-shortest` ends the output with the shorter stream. The
  // output path must stay last in the argument list.
  const ProcessResult r = run_process({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "testsrc=size=32x32:rate=5", "-f", "lavfi", "-i", "sine=frequency=440",
                                       "-t", std::to_string(seconds), "-pix_fmt", "yuv420p", "-shortest", path.string()},
                                      o);
  // This uses EXPECT rather than ASSERT, so a failed run still returns whatever is on disk and
  // prints FFmpeg's stderr beside the failure.
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return tavirel_test::read_text(path);
}

// Frames of a 16 kHz mono 16-bit WAV, from its header.
struct WavShape {
  // Each field stays zero when its chunk is absent.
  int channels = 0, rate = 0, bits = 0;
  std::size_t data_bytes = 0;
};
// The reader walks the RIFF chunks after the 12-byte "RIFF"/size/"WAVE" header. Each chunk has a
// 4-byte id and a 4-byte little-endian size, then its payload. `wav_shape` makes no further checks
// on the layout.
WavShape wav_shape(const std::string& wav) {
  WavShape s;
  // Bytes are read as unsigned char, so values above 0x7F are not sign-extended before they are
  // combined little-endian.
  auto u16 = [&](std::size_t at) { return static_cast<int>(static_cast<unsigned char>(wav[at]) | static_cast<unsigned char>(wav[at + 1]) << 8); };
  // A 32-bit value is built from two 16-bit halves, low half first.
  auto u32 = [&](std::size_t at) { return static_cast<std::size_t>(u16(at)) | static_cast<std::size_t>(u16(at + 2)) << 16; };
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    const std::string id = wav.substr(at, 4);
    const std::size_t size = u32(at + 4);
    // Inside the "fmt " chunk the payload starts at at+8. Channels sit at payload offset 2, the
    // sample rate at 4 and bits per sample at 14.
    if (id == "fmt ") s.channels = u16(at + 10), s.rate = static_cast<int>(u32(at + 12)), s.bits = u16(at + 22);
    // The declared size is clamped to the bytes actually present after the chunk header.
    if (id == "data") s.data_bytes = std::min(size, wav.size() - at - 8);
    // Odd-sized chunks carry one pad byte. For example, size 3 advances 8+3+1 = 12 bytes.
    at += 8 + size + (size & 1);
  }
  return s;
}

class AudioExtractionTest : public ::testing::Test {
 protected:
  AudioExtractionTest() {
    // The settings are rooted in the temporary directory, with the FFmpeg executable pointed at
    // the system binary.
    settings_ = tavirel_test::settings_in(tmp_.path(), {{"TAVIREL_FFMPEG_EXE", "/usr/bin/ffmpeg"}});
    store_ = std::make_shared<Store>(settings_->database_path);
    store_->init();
    assets_ = std::make_shared<AssetService>(settings_, store_);
  }
  AssetRecord video(const std::string& name, double seconds = 1.0) {
    // Each call writes a fresh video and stores a new asset whose original name is `name`. Two
    // calls with the same name therefore give two distinct records.
    return assets_->create_asset(NewAsset{name, "video/mp4", AssetType::video, {}, "zh"}, video_bytes(tmp_.path(), seconds));
  }
  AudioExtractionRequest request(const std::string& id) { return AudioExtractionRequest{id}; }

  TempDir tmp_;
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<AssetService> assets_;
};

TEST_F(AudioExtractionTest, ExtractsA16kMonoWavAsANewAsset) {
  const AssetRecord source = video("My Clip.final.MP4", 1.0);
  AudioExtractionService service(settings_, assets_);
  const AudioExtractionResponse r = service.extract(request(source.asset_id));
  EXPECT_EQ(r.status, AudioExtractionStatus::audio_ready);
  EXPECT_EQ(r.asr_status, AsrStatus::pending);
  EXPECT_EQ(r.ffmpeg_exe, "/usr/bin/ffmpeg");
  EXPECT_EQ(r.source_asset.asset_id, source.asset_id);
  EXPECT_EQ(r.audio_asset.asset_type, AssetType::audio);
  // The label comes from the name. Spaces become underscores, only the last extension ".MP4" is
  // dropped while the inner ".final" is kept, and "_extracted_audio.wav" is appended.
  EXPECT_EQ(r.audio_asset.original_name, "My_Clip.final_extracted_audio.wav");
  EXPECT_EQ(r.audio_asset.mime_type, "audio/wav");
  const WavShape shape = wav_shape(read_file(r.audio_asset.path));
  EXPECT_EQ(shape.channels, 1);
  EXPECT_EQ(shape.rate, 16000);
  EXPECT_EQ(shape.bits, 16);
  // Audio at 16000 samples/s, 1 channel and 2 bytes per sample is 32000 bytes per second. Data
  // bytes / 32000 is therefore the duration: about 1.0 s here, within 0.1 s.
  EXPECT_NEAR(static_cast<double>(shape.data_bytes) / 32000.0, 1.0, 0.1);
  // The working file stays, under its label; nothing else is left in the folder.
  const fs::path dir = settings_->outputs_dir / "audio_extraction";
  EXPECT_TRUE(fs::exists(dir / "My_Clip.final_extracted_audio.wav"));
  // Exactly one directory entry exists, so the extraction leaves no scratch files beside the
  // labelled WAV.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // The response says transcription is pending, yet the stored audio asset gets no asr_status key.
  EXPECT_FALSE(assets_->get_asset(r.audio_asset.asset_id)->metadata.contains("asr_status"));  // no transcription
}

TEST_F(AudioExtractionTest, NamesThatAreNoLabelOrLookLikeOptions) {
  AudioExtractionService service(settings_, assets_);
  // A stem made only of non-ASCII characters falls back to the label "asset".
  EXPECT_EQ(service.extract(request(video("会议记录.mp4").asset_id)).audio_asset.original_name, "asset_extracted_audio.wav");
  // A name FFmpeg would read as an option still works.
  EXPECT_EQ(service.extract(request(video("-intro.mp4").asset_id)).audio_asset.original_name, "-intro_extracted_audio.wav");
  // The leading-dash label is kept as the real file name on disk.
  EXPECT_TRUE(fs::exists(settings_->outputs_dir / "audio_extraction" / "-intro_extracted_audio.wav"));
  // The argument order is fixed. `-vn` drops video, pcm_s16le gives 16-bit samples, and `-ar
  // 16000` with `-ac 1` gives 16 kHz mono. Absolute paths pass through unchanged.
  EXPECT_EQ(AudioExtractionService::build_command("/usr/bin/ffmpeg", "/a/b.mp4", "out.wav"),
            (std::vector<std::string>{"/usr/bin/ffmpeg", "-y", "-v", "error", "-i", "/a/b.mp4", "-vn", "-acodec",
                                      "pcm_s16le", "-ar", "16000", "-ac", "1", "out.wav"}));
  // Index 5 is the input after `-i`, and index 13 is the output. A relative path starting with '-'
  // gets a "./" prefix, so FFmpeg reads it as a file rather than an option.
  EXPECT_EQ(AudioExtractionService::build_command("/usr/bin/ffmpeg", "-rel.mp4", "-x.wav")[5], "./-rel.mp4");
  EXPECT_EQ(AudioExtractionService::build_command("/usr/bin/ffmpeg", "-rel.mp4", "-x.wav")[13], "./-x.wav");
}

TEST_F(AudioExtractionTest, ChecksInTheirOrder) {
  // The four bytes "RIFF" are enough, because the type check rejects this asset before its content
  // matters.
  const AssetRecord audio = assets_->create_asset(NewAsset{"a.wav", "audio/wav", AssetType::audio, {}, "zh"}, "RIFF");
  const AssetRecord source = video("clip.mp4");
  auto no_ffmpeg = std::make_shared<Settings>(*settings_);
  no_ffmpeg->ffmpeg_exe.reset();
  // FFmpeg is unset here, so the unknown id and the audio asset prove the asset checks run before
  // the configuration check.
  AudioExtractionService service(no_ffmpeg, assets_);
  EXPECT_EQ(error_of<FileNotFoundError>([&] { service.extract(request("nope")); }), "Source asset not found");
  EXPECT_EQ(error_of<UnsupportedAudioExtractionAssetError>([&] { service.extract(request(audio.asset_id)); }),
            "Audio extraction requires a video asset");
  EXPECT_EQ(error_of<AudioExtractionConfigurationError>([&] { service.extract(request(source.asset_id)); }),
            "FFmpeg executable is not configured");
  auto missing = std::make_shared<Settings>(*settings_);
  // This path in the temporary directory is never created. The service reports it verbatim in the
  // error text.
  missing->ffmpeg_exe = tmp_ / "no-ffmpeg";
  service.set_settings(missing);  // read afresh by the next call
  EXPECT_EQ(error_of<AudioExtractionConfigurationError>([&] { service.extract(request(source.asset_id)); }),
            "FFmpeg executable does not exist: " + (tmp_ / "no-ffmpeg").string());
  service.set_settings(settings_);
  // The record stays but its file is gone. This is the last check, and it is reached only once
  // FFmpeg resolves.
  fs::remove(source.path);
  EXPECT_EQ(error_of<AudioExtractionError>([&] { service.extract(request(source.asset_id)); }),
            "Source video asset file does not exist: " + source.path);
  // None of these failures created the output folder, so the folder is made only after every check
  // passes.
  EXPECT_FALSE(fs::exists(settings_->outputs_dir / "audio_extraction"));
}

TEST_F(AudioExtractionTest, FailedRuns) {
  const AssetRecord source = video("clip.mp4");
  struct Case {
    std::string out, err, message;
  };
  // 5000 characters show that a long FFmpeg message is kept whole and not shortened.
  const std::string long_text(5000, 'L');
  // The cases cover: no output gives the bare message; stderr is trimmed of whitespace; stdout is
  // used when stderr is empty; stderr wins when both are set; long text is kept.
  const Case cases[] = {
      {"", "", "FFmpeg audio extraction failed"},
      {"", "   bad stream\n", "FFmpeg audio extraction failed: bad stream"},
      {"from stdout", "", "FFmpeg audio extraction failed: from stdout"},
      {"ignored", "err", "FFmpeg audio extraction failed: err"},
      {"", long_text, "FFmpeg audio extraction failed: " + long_text},
  };
  for (const Case& c : cases) {
    // The third constructor argument replaces the process runner. Throwing ProcessFailure(exit 1,
    // stdout, stderr) stands in for a failed FFmpeg run without starting one.
    AudioExtractionService service(settings_, assets_, [&](const auto&, const auto&) {
      throw ProcessFailure(1, c.out, c.err);
    });
    EXPECT_EQ(error_of<AudioExtractionError>([&] { service.extract(request(source.asset_id)); }), c.message);
  }
  // An error that is already of the service's own type passes through as thrown, with its message,
  // rather than being wrapped.
  AudioExtractionService own_error(settings_, assets_, [](const auto&, const auto&) {
    throw UnsupportedAudioExtractionAssetError("raised by the runner");
  });
  EXPECT_EQ(error_of<UnsupportedAudioExtractionAssetError>([&] { own_error.extract(request(source.asset_id)); }),
            "raised by the runner");
  // A runner that just returns leaves no output file. The service checks for the file afterwards
  // and names the path it expected.
  AudioExtractionService nothing(settings_, assets_, [](const auto&, const auto&) {});
  EXPECT_EQ(error_of<AudioExtractionError>([&] { nothing.extract(request(source.asset_id)); }),
            "FFmpeg completed but extracted audio was not created: " +
                (settings_->outputs_dir / "audio_extraction" / "clip_extracted_audio.wav").string());

  // Real FFmpeg on a file that is no video: its own error text.
  const AssetRecord junk = assets_->create_asset(NewAsset{"junk.mp4", "video/mp4", AssetType::video, {}, "zh"}, "not a video");
  // Real FFmpeg rejects bytes that are no video. Only the prefix is checked, because the rest is
  // FFmpeg's own text.
  const std::string message = error_of<AudioExtractionError>([&] { AudioExtractionService(settings_, assets_).extract(request(junk.asset_id)); });
  EXPECT_TRUE(text::starts_with(message, "FFmpeg audio extraction failed: ")) << message;
}

// Both sources have the name "same.mp4" and so share one label. The 1 s and 3 s lengths show which
// audio ended up in which asset.
TEST_F(AudioExtractionTest, TwoExtractionsOfOneLabelKeepTheirOwnAudio) {
  const AssetRecord short_clip = video("same.mp4", 1.0);
  const AssetRecord long_clip = video("same.mp4", 3.0);
  AudioExtractionService service(settings_, assets_);
  AudioExtractionResponse a, b;
  // One service is shared by both threads. `a` and `b` are each written by one thread and read
  // only after both joins.
  std::thread first([&] { a = service.extract(request(short_clip.asset_id)); });
  std::thread second([&] { b = service.extract(request(long_clip.asset_id)); });
  first.join();
  second.join();
  // The durations come from data bytes / 32000, as above.
  EXPECT_NEAR(static_cast<double>(wav_shape(read_file(a.audio_asset.path)).data_bytes) / 32000.0, 1.0, 0.1);
  EXPECT_NEAR(static_cast<double>(wav_shape(read_file(b.audio_asset.path)).data_bytes) / 32000.0, 3.0, 0.1);
  EXPECT_NE(a.audio_asset.asset_id, b.audio_asset.asset_id);
}

TEST_F(AudioExtractionTest, TemporaryVideos) {
  // Temporary assets go through `extract_temporary`, which takes the record itself instead of an
  // id request.
  const TemporaryAssetRecord temp = assets_->create_temporary_asset(
      NewTemporaryAsset{"下载.mp4", "video/mp4", AssetType::video}, video_bytes(tmp_.path(), 1.0));
  AudioExtractionService service(settings_, assets_);
  const TemporaryAudioExtractionResponse r = service.extract_temporary(temp);
  EXPECT_EQ(r.source_temp_asset.temp_asset_id, temp.temp_asset_id);
  EXPECT_EQ(r.audio_temp_asset.asset_type, AssetType::audio);
  EXPECT_TRUE(text::starts_with(r.audio_temp_asset.temp_asset_id, "temp-"));
  // Temporary outputs land under jobs_dir/temp-assets/audio-extraction, not outputs_dir. The
  // non-ASCII name again gives the label "asset".
  EXPECT_TRUE(fs::exists(settings_->jobs_dir / "temp-assets" / "audio-extraction" / "asset_extracted_audio.wav"));
  // A copy with only its type changed to image is rejected with the same error as the stored-asset
  // path.
  TemporaryAssetRecord image = temp;
  image.asset_type = AssetType::image;
  EXPECT_THROW(service.extract_temporary(image), UnsupportedAudioExtractionAssetError);
}

TEST_F(AudioExtractionTest, RouteAnswers) {
  // The app builds its own services from the settings. Assets are created through its state so the
  // route sees them.
  auto app = create_app(*settings_);
  auto assets = app->state.assets.get();
  const AssetRecord source =
      assets->create_asset(NewAsset{"clip.mp4", "video/mp4", AssetType::video, {}, "zh"}, video_bytes(tmp_.path(), 1.0));
  const AssetRecord audio = assets->create_asset(NewAsset{"a.wav", "audio/wav", AssetType::audio, {}, "zh"}, "RIFF");
  // Each request gets a fresh server built on the app's router and CORS settings.
  const auto post = [&](const std::string& body) {
    http::Request rq("POST", "/api/copy/extract-audio");
    rq.set_headers({{"Content-Type", "application/json"}});
    rq.set_body(body);
    http::Server server(app->router, app->cors, {});
    return tavirel_test::handle_request(server, rq);
  };
  // Spaces around the id are trimmed, so the padded id still resolves and returns 201.
  const auto ok = post(Json{{"source_asset_id", " " + source.asset_id + " "}}.dump());
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(parse_json(ok.body)["audio_asset"]["asset_type"], "audio");
  // An id that is only whitespace fails validation with 422 before any lookup.
  EXPECT_EQ(post(R"({"source_asset_id": "  "})").status, 422);
  struct Case {
    std::string id;
    int status;
    std::string detail;
  };
  // The route maps errors to statuses: not found gives 404, wrong type 415, missing configuration
  // 424 and a missing source file 502. "detail" carries the service's message.
  for (const Case& c : {Case{"nope", 404, "Source asset not found"},
                        Case{audio.asset_id, 415, "Audio extraction requires a video asset"}}) {
    const auto r = post(Json{{"source_asset_id", c.id}}.dump());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(parse_json(r.body)["detail"], c.detail);
  }
  auto missing = std::make_shared<Settings>(*settings_);
  missing->ffmpeg_exe.reset();
  // This swaps the settings on the app's own extractor, so the next request sees no FFmpeg.
  app->state.audio_extractor.get()->set_settings(missing);
  auto r = post(Json{{"source_asset_id", source.asset_id}}.dump());
  EXPECT_EQ(r.status, 424);
  EXPECT_EQ(parse_json(r.body)["detail"], "FFmpeg executable is not configured");
  app->state.audio_extractor.get()->set_settings(settings_);
  fs::remove(source.path);
  r = post(Json{{"source_asset_id", source.asset_id}}.dump());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parse_json(r.body)["detail"], "Source video asset file does not exist: " + source.path);
}

}  // namespace

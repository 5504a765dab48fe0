// The main road for real: the application's route table on a loopback server over a temporary
// data and runtime folder, the built palomir, corventa and ludrane installed where the adapters
// look for them, the stand-in model packages, a loopback language-model service and Debian's
// FFmpeg. Nothing between the route and the model library is faked.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <set>
#include <thread>

#include "runners/support.hpp"
#include "support/loopback_http.hpp"
#include "support/media.hpp"
#include "support/runtime_layout.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/store/store.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;
namespace rt = tavirel_test::runners;

namespace {

// Runs whole jobs and copy routes through the application's real routes on a loopback server, with
// the built runners installed and every model call recorded to a calls file. The EndToEnd fixture
// builds the data layout, writes the control file that steers the model packages, scripts the one
// chat answer, and starts the server only after each test has installed its engines and set its
// settings. Tests create and start jobs over HTTP, then check the routes' answers, the artifacts
// on disk, the recorded calls and the order of run-log lines. The script here is what the rewrite
// request must carry; the rewrite is what every voice speaks.
constexpr const char* kScript = "原始脚本";
// The language model's rewrite: two sentences (15 and 14 characters and their stops), spoken by
// the stand-in at 0.2 s a character.
constexpr const char* kRewritten = "春天来了花园里开满了美丽的花朵。夏天到了大家都喜欢去海边游泳。";
// 15 + 14 characters plus the two stops make 31 spoken characters, so 31 × 0.2 = 6.2 s of voice.
constexpr double kVoiceSeconds = 31 * 0.2;

// Seconds of a media file, as FFprobe reads its container.
double probe_duration(const fs::path& media) {
  // A container without a duration reads as "0", and text that doesn't parse as a number also
  // gives 0, so a broken file shows up as a 0 s mismatch and not an exception.
  return tavirel_api::parse_float(probe_media(media)["format"].value("duration", "0")).value_or(0);
}

// Splits on '\n' only. A trailing newline adds no empty last element, because the loop stops once
// pos reaches the end: "a\nb\n" gives {"a","b"}. Blank lines inside the text stay as empty
// strings: "a\n\nb" gives {"a","","b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

// The log line without its time stamp ("2026-...+00:00 message").
std::string message_of(const std::string& line) {
  // Everything after the first blank is the message. A line with no blank comes back whole, so an
  // unstamped line is still compared in full.
  const auto blank = line.find(' ');
  return blank == std::string::npos ? line : line.substr(blank + 1);
}

// Members are built in declaration order. The control and calls paths, the environment overrides
// and the chat server all exist before the constructor body writes the control file and before the
// layout reads base_settings().
class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() {
    // Frames per character set how long each voice engine's output lasts. The FunASR entry fixes
    // what the recogniser returns for any input.
    write_text(control_file, Json{{"indextts", {{"frames_per_char", 4410}}},
                                  {"cosyvoice", {{"frames_per_char", 4800}}},
                                  {"funasr", {{"result", funasr_result()}}}}
                                 .dump());
    // The chat answer's message content is itself a JSON text holding the rewritten content and
    // titles. Each chat request gets this one answer.
    deepseek.answer(200, dump_compact(Json{
                             {"id", "chat-e2e"},
                             {"choices", Json::array({Json{{"message",
                                                            {{"content", Json{{"content", kRewritten},
                                                                              {"titles", {"标题"}}}
                                                                             .dump()}}}}})},
                             {"usage", {{"total_tokens", 7}}}}));
    // The ASR environment's interpreter: Debian's, with the stand-in packages as the
    // environment's own site-packages. An instrumented extension module needs the sanitizer
    // runtime loaded first in a plain interpreter.
    std::string body;
#ifdef TAVIREL_ASAN_RUNTIME
    body += "export LD_PRELOAD='" TAVIREL_ASAN_RUNTIME "'\nexport ASAN_OPTIONS=detect_leaks=0\n";
#endif
    // Arguments pass through unchanged to the real interpreter via "$@"; exec replaces the shell
    // so the runner talks to Python directly.
    body += "exec '" + rt::python_exe().string() + "' \"$@\"\n";
    python_wrapper = write_script(tmp.path() / "bin", "python", body);
  }
  // Stops and joins the server thread before members such as the client and app are destroyed.
  ~EndToEnd() override { stop(); }

  // The recogniser hears the first sentence from 0.1 s to 2.35 s and the second from 3.3 s to
  // 5.4 s, far from an even split of the voice.
  static Json funasr_result() {
    Json timestamps = Json::array();
    // Millisecond pairs 150 ms apart. Character i of the first sentence spans 100+150i to
    // 250+150i, so its last character (i = 14) ends at 2350 ms. The second sentence starts at 3300
    // and its last (i = 13) ends at 3450+1950 = 5400 ms.
    for (int i = 0; i < 15; ++i) timestamps.push_back({100 + 150 * i, 250 + 150 * i});
    for (int i = 0; i < 14; ++i) timestamps.push_back({3300 + 150 * i, 3450 + 150 * i});
    return Json::array({Json{{"key", "audio"}, {"text", kRewritten}, {"timestamp", timestamps}}});
  }

  // Passed to the layout when the fixture is built. The chat base URL points at the loopback chat
  // server, which is why that server must be constructed first.
  std::map<std::string, std::string> base_settings() {
    return {{"TAVIREL_FFMPEG_EXE", "/usr/bin/ffmpeg"},
            {"TAVIREL_FFPROBE_EXE", "/usr/bin/ffprobe"},
            {"TAVIREL_INDEX_TTS2_EXTRA_PATH", rt::python_fixtures().string()},
            {"TAVIREL_COSYVOICE3_EXTRA_PATH", rt::python_fixtures().string()},
            {"TAVIREL_REWRITE_PROVIDER", "deepseek"},
            {"TAVIREL_DEEPSEEK_API_KEY", "sk-e2e"},
            {"TAVIREL_DEEPSEEK_BASE_URL", deepseek.url()},
            {"TAVIREL_FUNASR_DEVICE", "cpu"}};
  }

  void install_index_tts2() {
    layout.install_voice_engine("index_tts2");
    fs::create_directories(layout.runner_bin());
    fs::copy_file(rt::palomir_exe(), layout.runner_bin() / "Palomir.exe");
  }
  void install_cosyvoice3() {
    // An environment without our worker module: the worker can't start, the compiled runner serves.
    layout.install_voice_engine("cosyvoice3", python_wrapper);
    fs::create_directories(layout.runner_bin());
    fs::copy_file(rt::corventa_exe(), layout.runner_bin() / "Corventa.exe");
  }
  void install_funasr() {
    layout.install_asr_engine("funasr_asr", python_wrapper);
    // Settings are read after the engine is installed, so asr_python names the interpreter the
    // layout has just placed.
    const auto s = layout.settings();
    // The fixture packages are linked in as the site-packages folder two levels above the
    // interpreter, so the wrapper's plain interpreter imports them as the environment's own.
    const fs::path site_packages = s->asr_python.parent_path().parent_path() / "Lib" / "site-packages";
    fs::create_directories(site_packages.parent_path());
    fs::create_symlink(rt::python_fixtures(), site_packages);
    fs::create_directories(layout.runner_bin());
    fs::copy_file(rt::ludrane_module(), layout.runner_bin() / rt::ludrane_module().filename());
  }

  void start() {
    // Settings are a snapshot taken here. Every layout.set call must come before start() to reach
    // the application.
    settings = layout.settings();
    app = create_app(*settings);
    // Port 0 lets the system pick a free port, which is read back through port() for the client.
    server = std::make_unique<http::Server>(app->router, app->cors, http::ServerOptions{"127.0.0.1", 0, 8});
    ASSERT_TRUE(server->bind());
    thread = std::thread([this] { server->run(); });
    // Waits up to 2000 × 5 ms = 10 s for the run loop to come up before the client is created.
    for (int i = 0; i < 2000 && !server->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // Whole jobs run synchronously inside the start request, so the read timeout is a generous 300
    // s.
    client->set_read_timeout(300, 0);
  }
  void stop() {
    if (!server) return;
    server->stop();
    thread.join();
    server.reset();
  }

  struct Reply {
    int status = 0;
    Json body;
    std::string text;
  };
  Reply reply_of(const httplib::Result& r) {
    // A failed request, such as a refused connection, gives status 0 and a null body.
    if (!r) return {};
    Reply out{r->status, nullptr, r->body};
    try {
      // A body that isn't JSON leaves body null. The raw text is still kept for failure messages.
      out.body = parse_json(r->body);
    } catch (const std::exception&) {
    }
    return out;
  }
  Reply get(const std::string& path) { return reply_of(client->Get(path)); }
  Reply post(const std::string& path, const Json& body) {
    return reply_of(client->Post(path, body.dump(), "application/json"));
  }

  // A one-second stereo 44.1 kHz tone, as a user's reference clip would be.
  fs::path reference_clip() {
    const fs::path clip = tmp.path() / "reference.wav";
    make_media({"-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100:duration=1", "-ac", "2", clip.string()});
    return clip;
  }

  // Creates and starts a script job; returns its id and the start's answer.
  std::pair<std::string, Reply> run_script_job(const std::string& engine, const Json& extra = Json::object()) {
    // Every script job uses the fixed script with rewriting on. The reference clip is generated
    // fresh for each job.
    Json body{{"script_text", kScript},
              {"rewrite_enabled", true},
              {"voice_engine", engine},
              {"reference_audio_path", reference_clip().string()}};
    // Extra keys are merged over the defaults, adding new fields or replacing existing ones.
    body.update(extra);
    const Reply created = post("/api/jobs", body);
    EXPECT_EQ(created.status, 201) << created.text;
    const std::string id = created.body.value("job_id", "");
    // A non-dry start runs the whole pipeline before it answers. If creation failed, the id is
    // empty and this start is expected to fail too.
    return {id, post("/api/jobs/" + id + "/start", Json{{"dry_run", false}})};
  }

  // What every finished script job shows through the routes, whatever its engine.
  void check_finished_job(const std::string& id, const Reply& started, const std::string& engine) {
    ASSERT_EQ(started.status, 200) << started.text;
    const Reply status = get("/api/jobs/" + id + "/status");
    ASSERT_EQ(status.status, 200) << status.text;
    // Checked after the start answered, with no polling, because the job has already finished by
    // then.
    EXPECT_EQ(status.body["status"], "succeeded") << status.text;
    EXPECT_EQ(status.body["progress"], 100);
    EXPECT_EQ(get("/api/jobs/" + id).body["status"], "succeeded");

    const fs::path art = artifacts(id);
    EXPECT_EQ(read_text(art / "rewritten_script.txt"), kRewritten);
    // The voice must last 31 × 0.2 = 6.2 s within 10 ms, which proves the rewrite and not the
    // original script was spoken.
    EXPECT_NEAR(probe_duration(art / "generated_voice.wav"), kVoiceSeconds, 0.01);
    rt::recorded_calls(calls_file);  // parses every line: a half-written record fails here
    // The lip-sync copy must be resampled to 16 kHz mono; csv=p=0 prints just "16000,1".
    const ProcessResult lip = run_process({ffprobe_program().string(), "-v", "error", "-show_entries",
                                           "stream=sample_rate,channels", "-of", "csv=p=0",
                                           (art / "generated_voice_lip16k.wav").string()});
    EXPECT_EQ(lip.stdout_text, "16000,1\n");
    // The request file went with the synthesis; the report stayed.
    EXPECT_FALSE(fs::exists(art / (engine + "_request.json")));
    EXPECT_TRUE(fs::exists(art / (engine + "_report.json")));
    for (const char* name : {"subtitle.srt", "subtitle.ass", "subtitle_timeline.json", "subtitle_report.json",
                             "preview.mp4", "manifest.json", "rewrite_report.json"})
      EXPECT_TRUE(fs::exists(art / name)) << name;
    // The preview ends with the voice, give or take the encoder's last frames.
    EXPECT_NEAR(probe_duration(art / "preview.mp4"), kVoiceSeconds, 0.25);

    const Json manifest = read_json_file(art / "manifest.json");
    EXPECT_EQ(manifest["job_id"], id);
    const Reply artifacts = get("/api/jobs/" + id + "/artifacts");
    ASSERT_EQ(artifacts.status, 200) << artifacts.text;
    // A voice job delivers its voice and its preview.
    std::vector<std::string> names;
    for (const Json& a : artifacts.body) names.push_back(a.value("name", ""));
    // The listing is exactly these two deliverables in this order, even though the folder also
    // holds subtitles, reports and the manifest.
    EXPECT_EQ(names, (std::vector<std::string>{"generated_voice.wav", "preview.mp4"})) << artifacts.text;
    const auto deepseek_calls = deepseek.requests();
    // Exactly one chat request per job shows the rewrite stage ran once. Its body must carry the
    // original script.
    ASSERT_EQ(deepseek_calls.size(), 1u);
    EXPECT_NE(deepseek_calls[0].body.find(kScript), std::string::npos);
  }

  std::vector<std::string> log_messages(const std::string& id) {
    const Reply logs = get("/api/jobs/" + id + "/logs");
    EXPECT_EQ(logs.status, 200) << logs.text;
    std::vector<std::string> messages;
    for (const std::string& line : lines_of(logs.body.value("log", "")))
      if (!line.empty()) messages.push_back(message_of(line));
    return messages;
  }

  // Needs start() to have run, since settings is null before it.
  fs::path artifacts(const std::string& id) const { return settings->outputs_dir / id; }
  Json timeline(const std::string& id) { return read_json_file(artifacts(id) / "subtitle_timeline.json"); }

  TempDir tmp;
  fs::path control_file = tmp.path() / "standin-control.json";
  fs::path calls_file = tmp.path() / "standin-calls.jsonl";
  ScopedEnv control_env{"TAVIREL_STANDIN_CONTROL", control_file.string()};
  ScopedEnv calls_env{"TAVIREL_STANDIN_CALLS", calls_file.string()};
#ifdef TAVIREL_ASAN_RUNTIME
  // The embedded interpreter of an instrumented runner keeps its allocations to the end.
  ScopedEnv leaks_env{"ASAN_OPTIONS", "detect_leaks=0"};
#endif
  // Must stay declared before layout, whose settings take this server's URL.
  FakeHttpServer deepseek;
  fs::path python_wrapper;
  RuntimeLayout layout{tmp.path(), base_settings()};
  std::shared_ptr<const Settings> settings;
  std::unique_ptr<App> app;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;
};

// Palomir speaks and FunASR times the subtitles. The alignment mode is set before start() so the
// snapshot taken there includes it.
TEST_F(EndToEnd, ScriptJobWithIndexTTS2AndFunAsrAlignment) {
  install_index_tts2();
  install_funasr();
  layout.set("TAVIREL_SUBTITLE_ALIGNMENT_MODE", "funasr");
  start();
  const auto [id, started] = run_script_job("index_tts2");
  check_finished_job(id, started, "index_tts2");

  // Palomir spoke the rewrite with the job's reference clip, converted by FFmpeg.
  const auto infers = rt::recorded_calls(calls_file, "IndexTTS2.infer");
  ASSERT_EQ(infers.size(), 1u);
  // The text handed to the model is the rewrite, not the submitted script.
  EXPECT_EQ(infers[0]["kwargs"]["text"], kRewritten);
  const auto recognised = rt::recorded_calls(calls_file, "AutoModel.generate");
  ASSERT_EQ(recognised.size(), 1u);
  EXPECT_EQ(recognised[0]["kwargs"]["input"], (artifacts(id) / "generated_voice.wav").string());
  // The device comes from TAVIREL_FUNASR_DEVICE in the base settings and reaches the model's
  // constructor.
  EXPECT_EQ(rt::recorded_calls(calls_file, "AutoModel")[0]["kwargs"]["device"], "cpu");

  // The cues carry the recogniser's times, not an even split of the voice.
  const Json cues = timeline(id)["cues"];
  ASSERT_EQ(cues.size(), 2u) << cues.dump();
  // A tolerance of 0.051 s admits rounding to the 50 ms grid but not an even split. An even split
  // of 6.2 s would start the second cue near 3.0 s, not 3.3 s.
  EXPECT_NEAR(cues[0]["start_seconds"].get<double>(), 0.1, 0.051) << cues.dump();
  EXPECT_NEAR(cues[1]["start_seconds"].get<double>(), 3.3, 0.051) << cues.dump();
  EXPECT_NEAR(cues[1]["end_seconds"].get<double>(), 5.4, 0.051) << cues.dump();
  const std::string srt = read_text(artifacts(id) / "subtitle.srt");
  EXPECT_NE(srt.find("夏天到了大家都喜欢去海边游泳"), std::string::npos) << srt;
  // The SRT time for 3.3 s begins "00:00:03,3", so finding it proves the recogniser's time was
  // written out.
  EXPECT_NE(srt.find("00:00:03,3"), std::string::npos) << srt;

  const std::vector<std::string> expected{
      "Job created",
      "Rewrite stage started provider=deepseek",
      "Rewrite artifact written",
      "Audio stage started engine=index_tts2",
      "IndexTTS2 request artifact written",
      "IndexTTS2 compiled runner started",
      "Audio artifact written path=" + (artifacts(id) / "generated_voice.wav").string(),
      "Subtitle stage started",
  };
  const auto messages = log_messages(id);
  // The expected messages must appear as an ordered subsequence. Other lines may fall between
  // them, but a missing or out-of-order one leaves at short of expected.size().
  std::size_t at = 0;
  for (const std::string& m : messages)
    if (at < expected.size() && m == expected[at]) ++at;
  EXPECT_EQ(at, expected.size()) << "log:\n" << dump_indented(Json(messages));
  ASSERT_FALSE(messages.empty());
  // rfind with position 0 only matches at the start, so this checks that the last line begins with
  // the manifest prefix.
  EXPECT_EQ(messages.back().rfind("Manifest artifact written path=", 0), 0u) << messages.back();
}

// CosyVoice3 runs through the compiled runner because its environment lacks the worker module.
// Duration timing means no recogniser is called.
TEST_F(EndToEnd, ScriptJobWithCosyVoice3AndDurationTiming) {
  install_cosyvoice3();
  layout.set("TAVIREL_SUBTITLE_ALIGNMENT_MODE", "duration");
  start();
  const auto [id, started] = run_script_job("cosyvoice3", {{"voice_prompt_text", "参考文本"}, {"voice_speed", 1.25}});
  check_finished_job(id, started, "cosyvoice3");
  // The job's prompt text and speed reached the model through the request file.
  const auto inference = rt::recorded_calls(calls_file, "CosyVoice3.inference_zero_shot");
  ASSERT_FALSE(inference.empty());
  // The model receives the prompt text behind a fixed instruction prefix, as its second positional
  // argument.
  EXPECT_EQ(inference[0]["args"][1], "You are a helpful assistant.<|endofprompt|>参考文本");
  EXPECT_EQ(inference[0]["kwargs"]["speed"], 1.25);
  EXPECT_TRUE(rt::recorded_calls(calls_file, "AutoModel.generate").empty());  // no recogniser ran
  const Json cues = timeline(id)["cues"];
  ASSERT_EQ(cues.size(), 2u) << cues.dump();
  // With duration timing the first cue starts exactly at 0, and the last ends with the 6.2 s
  // voice.
  EXPECT_EQ(cues[0]["start_seconds"], 0.0);
  EXPECT_NEAR(cues[1]["end_seconds"].get<double>(), kVoiceSeconds, 0.051) << cues.dump();
  const auto messages = log_messages(id);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "CosyVoice3 worker unavailable, falling back to subprocess runner"),
            messages.end())
      << dump_indented(Json(messages));
}

TEST_F(EndToEnd, CopyRoutesExtractAndTranscribeThroughLudrane) {
  install_funasr();
  start();
  const fs::path clip = tmp.path() / "clip.mp4";
  // A two-second 64×48 test picture at 10 fps with a 440 Hz tone. -shortest and -t keep both
  // streams to 2 s.
  make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
          "-t", "2", "-pix_fmt", "yuv420p", "-shortest", clip.string()});
  const auto uploaded = reply_of(client->Post(
      "/api/assets", httplib::MultipartFormDataItems{{"file", read_text(clip), "clip.mp4", "video/mp4"}}));
  ASSERT_EQ(uploaded.status, 201) << uploaded.text;

  const Reply extracted = post("/api/copy/extract-audio", Json{{"source_asset_id", uploaded.body["asset_id"]}});
  ASSERT_EQ(extracted.status, 201) << extracted.text;
  const Json audio = extracted.body["audio_asset"];
  EXPECT_EQ(audio["asset_type"], "audio");
  EXPECT_NEAR(probe_duration(audio["path"].get<std::string>()), 2.0, 0.1);

  const Reply transcribed = post("/api/copy/transcribe-audio",
                                 Json{{"source_audio_asset_id", audio["asset_id"]}, {"engine", "funasr"}});
  ASSERT_EQ(transcribed.status, 201) << transcribed.text;
  EXPECT_EQ(transcribed.body["transcript_text"], kRewritten);
  EXPECT_EQ(transcribed.body["engine"], "funasr");
  ASSERT_EQ(transcribed.body["segments"].size(), 1u);
  // The single segment spans from the first recognised character (100 ms) to the last (5400 ms).
  EXPECT_EQ(transcribed.body["segments"][0]["start_seconds"], 0.1);
  EXPECT_EQ(transcribed.body["segments"][0]["end_seconds"], 5.4);
  const auto recognised = rt::recorded_calls(calls_file, "AutoModel.generate");
  ASSERT_EQ(recognised.size(), 1u);
  EXPECT_EQ(recognised[0]["kwargs"]["input"], audio["path"]);

  // A runner failure reaches the client as the route's 502 with the runner's own line.
  write_text(control_file, Json{{"funasr", {{"generate_error", "decoder crashed"}}}}.dump());
  const Reply failed = post("/api/copy/transcribe-audio",
                            Json{{"source_audio_asset_id", audio["asset_id"]}, {"engine", "funasr"}});
  EXPECT_EQ(failed.status, 502) << failed.text;
  // The runner's own error text is carried into the route's detail after the "FunASR failed:"
  // prefix.
  EXPECT_NE(failed.body.value("detail", "").find("FunASR failed: decoder crashed"), std::string::npos) << failed.text;
}

TEST_F(EndToEnd, VoiceReferenceUploadIsTranscribedInTheBackground) {
  install_funasr();
  // Selects the engine used for background transcription of uploaded voice references.
  layout.set("TAVIREL_ASR_ENGINE", "funasr");
  start();
  const auto uploaded = reply_of(client->Post(
      "/api/assets", httplib::MultipartFormDataItems{{"file", read_text(reference_clip()), "My Voice.wav", "audio/wav"},
                                                     {"usage", "voice_reference", "", ""}}));
  ASSERT_EQ(uploaded.status, 201) << uploaded.text;
  const std::string id = uploaded.body["asset_id"];
  Json metadata;
  // Polls the store directly for up to 6000 × 10 ms = 60 s. It stops as soon as asr_status is
  // anything but "transcribing", an absent status included, so the checks below catch both a
  // failure and a missing status.
  for (int i = 0; i < 6000; ++i) {
    metadata = app->state.store.get()->get_asset(id)->metadata;
    if (metadata.value("asr_status", "") != "transcribing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(metadata["asr_status"], "succeeded") << metadata.dump();
  EXPECT_EQ(metadata["transcript_text"], kRewritten) << metadata.dump();
  EXPECT_EQ(metadata["asr_engine"], "funasr") << metadata.dump();
  const auto recognised = rt::recorded_calls(calls_file, "AutoModel.generate");
  // Exactly one recognition shows the upload was transcribed once, with no retry.
  ASSERT_EQ(recognised.size(), 1u);
}

}  // namespace

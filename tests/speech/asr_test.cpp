// Speech recognition: the transcription service and its engines, the FunASR and Whisper runner
// adapters against the stand-in runners, and the transcription route.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/process_fakes.hpp"
#include "support/runtime_layout.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/assets/asset_service.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/speech/asr.hpp"
#include "tavirel_api/store/store.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using tavirel_test::RuntimeLayout;
using tavirel_test::TempDir;
using tavirel_test::FakeRunner;
using tavirel_test::error_of;

namespace {

// The request file named after "--request".
Json request_of(const std::vector<std::string>& command) { return read_json_file(command.back()); }

// An adapter that answers with a fixed result, or throws.
struct ScriptedAdapter : AsrAdapter {
  // Called on every transcribe, so a test chooses either a fixed result or an exception that the
  // service must handle.
  std::function<Json()> answer;
  explicit ScriptedAdapter(std::function<Json()> a) : answer(std::move(a)) {}
  // Both the asset and the request are ignored; only the answer counts.
  Json transcribe(const AssetRecord&, const AsrTranscriptionRequest&) override { return answer(); }
};

class AsrTest : public ::testing::Test {
 protected:
  AsrTest() {
    // The store is initialised before the asset service is built on it. Both assets are tagged
    // with language "zh".
    store_ = std::make_shared<Store>(layout_.settings()->database_path);
    store_->init();
    assets_ = std::make_shared<AssetService>(layout_.settings(), store_);
    // The audio's name holds a space and non-ASCII text, so the stub transcript and stored paths
    // are checked with both.
    audio_ = assets_->create_asset(NewAsset{"会议 录音.wav", "audio/wav", AssetType::audio, {}, "zh"}, "RIFF....");
    video_ = assets_->create_asset(NewAsset{"clip.mp4", "video/mp4", AssetType::video, {}, "zh"}, "....");
  }

  AsrTranscriptionRequest request(const std::string& engine = "stub", const std::string& asset_id = "") {
    AsrTranscriptionRequest r;
    // An empty asset_id selects the fixture's audio asset.
    r.source_audio_asset_id = asset_id.empty() ? audio_.asset_id : asset_id;
    r.engine = engine;
    return r;
  }

  TempDir tmp_;
  RuntimeLayout layout_{tmp_.path()};
  std::shared_ptr<Store> store_;
  std::shared_ptr<AssetService> assets_;
  AssetRecord audio_, video_;
};

// ---------------------------------------------------------------------------------------------
// The service

TEST_F(AsrTest, StubEngineAndItsDefaults) {
  // Built with the asset service only, so the stub is the sole engine.
  AsrTranscriptionService service(assets_);
  const AsrTranscriptionResponse r = service.transcribe(request());
  EXPECT_EQ(r.engine, "stub");
  EXPECT_EQ(r.language, "zh");
  EXPECT_EQ(r.asr_status, AsrStatus::succeeded);
  EXPECT_EQ(r.transcript_text,
            "ASR stub transcript for 会议 录音.wav. Configure a real ASR adapter for production transcription.");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].start_seconds, 0.0);
  EXPECT_EQ(r.segments[0].end_seconds, 0.0);
  EXPECT_EQ(r.segments[0].text, r.transcript_text);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"ASR stub adapter used; no speech model was executed."}));
  EXPECT_EQ(r.source_audio_asset.asset_id, audio_.asset_id);

  // A transcript hint replaces the stub's canned text.
  AsrTranscriptionRequest hinted = request();
  hinted.transcript_hint = "提示文本";
  EXPECT_EQ(service.transcribe(hinted).transcript_text, "提示文本");
}

TEST_F(AsrTest, EngineNamesAndTheAdapterTable) {
  // Without settings only the stub is known, and an unknown name keeps its spelling.
  AsrTranscriptionService bare(assets_);
  EXPECT_EQ(error_of<AsrConfigurationError>([&] { bare.transcribe(request("FunASR")); }), "Unsupported ASR engine: FunASR");
  // The lookup trims and lower-cases the name, but the response keeps the engine exactly as
  // requested.
  EXPECT_EQ(bare.transcribe(request("  STUB ")).engine, "  STUB ");

  // With settings, the two engines join; a name is matched trimmed and lower-cased.
  AsrTranscriptionService full(assets_, layout_.settings());
  // Stub, funasr and whisper.
  EXPECT_EQ(full.adapters().size(), 3u);
  EXPECT_NE(dynamic_cast<FunAsrAdapter*>(full.adapters().at("funasr").get()), nullptr);
  EXPECT_NE(dynamic_cast<WhisperAsrAdapter*>(full.adapters().at("whisper").get()), nullptr);
  // Not installed here: the engine's own unavailable error, a kind of configuration error.
  EXPECT_EQ(error_of<FunAsrUnavailableError>([&] { full.transcribe(request(" FunASR ")); }),
            "FunASR manifest is missing from runtime/models/manifests");

  // A given table without "stub" hands unknown names to the default adapter.
  auto own = std::make_shared<ScriptedAdapter>([] { return Json{{"transcript_text", "own whisper"}}; });
  auto fallback = std::make_shared<ScriptedAdapter>([] { return Json{{"transcript_text", "fallback"}}; });
  // A given table overrides its own entries ("whisper"), and settings still add "funasr". Because
  // a default adapter is given, no "stub" entry is made, and unknown names go to that default.
  AsrTranscriptionService table(assets_, layout_.settings(), fallback, {{"whisper", own}});
  EXPECT_EQ(table.adapters().at("whisper"), own);
  EXPECT_EQ(table.adapters().count("stub"), 0u);
  EXPECT_EQ(table.adapters().count("funasr"), 1u);
  EXPECT_EQ(table.transcribe(request("whisper")).transcript_text, "own whisper");
  EXPECT_EQ(table.transcribe(request("anything")).transcript_text, "fallback");
  // With neither settings nor a default adapter, unknown names still reach the built-in stub text.
  AsrTranscriptionService no_stub(assets_, {}, {}, {{"whisper", own}});
  EXPECT_TRUE(text::starts_with(no_stub.transcribe(request("other")).transcript_text, "ASR stub transcript for "));
}

TEST_F(AsrTest, AssetChecksComeBeforeTheEngine) {
  // Asset checks come before engine lookup. A missing id fails as not found, and a video with an
  // unknown engine fails on its type rather than its engine name.
  AsrTranscriptionService service(assets_);
  EXPECT_EQ(error_of<FileNotFoundError>([&] { service.transcribe(request("stub", "missing-id")); }),
            "Source audio asset not found");
  EXPECT_EQ(error_of<UnsupportedAsrAssetError>([&] { service.transcribe(request("no-such-engine", video_.asset_id)); }),
            "ASR transcription requires an audio asset");
}

TEST_F(AsrTest, AdapterResultsAndFailures) {
  struct Case {
    std::function<Json()> answer;
    std::string error;  // empty: a response
  };
  // Wraps an exception value in an answer that throws a copy of it each time it is called.
  const auto throws = [](auto e) { return [e]() -> Json { throw e; }; };
  // Ordinary exceptions, FileNotFoundError among them, are wrapped under the "ASR transcription
  // failed: " prefix. FunAsrExecutionError keeps its own message. A whitespace-only transcript and
  // a missing one both count as empty.
  const Case failures[] = {
      {throws(FileNotFoundError("audio vanished")), "ASR transcription failed: audio vanished"},
      {throws(std::runtime_error("boom")), "ASR transcription failed: boom"},
      {throws(FunAsrExecutionError("FunASR runner failed: no output")), "FunASR runner failed: no output"},
      {[] { return Json{{"transcript_text", "  \n "}}; }, "ASR adapter returned an empty transcript"},
      {[] { return Json{{"segments", Json::array()}}; }, "ASR adapter returned an empty transcript"},
  };
  for (const Case& c : failures) {
    // The table is empty and a default adapter is given, so "stub" resolves to the scripted
    // adapter.
    AsrTranscriptionService service(assets_, {}, std::make_shared<ScriptedAdapter>(c.answer), {});
    EXPECT_EQ(error_of<AsrTranscriptionError>([&] { service.transcribe(request("stub")); }), c.error);
  }
  // An unavailable engine stays a configuration error (424 at the route).
  AsrTranscriptionService unavailable(assets_, {}, std::make_shared<ScriptedAdapter>(throws(FunAsrUnavailableError("no model"))), {});
  EXPECT_EQ(error_of<FunAsrUnavailableError>([&] { unavailable.transcribe(request("stub")); }), "no model");

  // Absent entries take their defaults; a transcript is trimmed; extra segment keys are ignored.
  for (const Json& absent : {Json(nullptr), Json(""), Json::array(), Json(false)}) {
    AsrTranscriptionService service(
        assets_, {}, std::make_shared<ScriptedAdapter>([&] {
          // `absent` is captured by reference, which holds because transcribe runs inside the same
          // loop pass.
          return Json{{"transcript_text", " 你好 "}, {"engine", absent}, {"segments", absent}, {"warnings", absent}};
        }),
        {});
    const auto r = service.transcribe(request(" Stub"));
    EXPECT_EQ(r.transcript_text, "你好");
    EXPECT_EQ(r.engine, " Stub");
    EXPECT_TRUE(r.segments.empty());
    EXPECT_TRUE(r.warnings.empty());
  }
  AsrTranscriptionService rich(assets_, {}, std::make_shared<ScriptedAdapter>([] {
                                 // The adapter's "en" is ignored in favour of "zh". The integer
                                 // end time 1 becomes 1.0. The extra "words" key is dropped.
                                 return Json{{"transcript_text", "a"},
                                             {"engine", "funasr"},
                                             {"language", "en"},
                                             {"segments", {{{"start_seconds", 0.5}, {"end_seconds", 1}, {"text", "a"}, {"words", Json::array()}}}},
                                             {"warnings", {"w"}}};
                               }),
                               {});
  // Other values are given in their text form.
  AsrTranscriptionService odd(assets_, {}, std::make_shared<ScriptedAdapter>([] {
                                // A boolean and a number take their text forms, "True" and "2.5".
                                return Json{{"transcript_text", true}, {"engine", 2.5}};
                              }),
                              {});
  const auto o = odd.transcribe(request("stub"));
  EXPECT_EQ(o.transcript_text, "True");
  EXPECT_EQ(o.engine, "2.5");

  const auto r = rich.transcribe(request("stub"));
  EXPECT_EQ(r.engine, "funasr");
  EXPECT_EQ(r.language, "zh");  // the request's, not the report's
  EXPECT_EQ(r.segments[0].end_seconds, 1.0);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"w"});

  // A segment without its times fails the response's own checks.
  AsrTranscriptionService broken(assets_, {}, std::make_shared<ScriptedAdapter>([] {
                                   // Without start and end times, building the response fails its
                                   // validation, so the error is not wrapped as a transcription
                                   // failure.
                                   return Json{{"transcript_text", "a"}, {"segments", {{{"text", "a"}}}}};
                                 }),
                                 {});
  EXPECT_THROW(broken.transcribe(request("stub")), rec::InternalValidationError);
}

TEST_F(AsrTest, TemporaryAudio) {
  const TemporaryAssetRecord temp =
      assets_->create_temporary_asset(NewTemporaryAsset{"片段.wav", "audio/wav", AssetType::audio}, "RIFF");
  AsrTranscriptionService service(assets_);
  // The source asset is built from the temporary record: its temp id, its path and metadata
  // {"temporary": true}. The hint is trimmed.
  const auto r = service.transcribe_temporary_audio(temp, "stub", "zh", std::string("  文本 "));
  EXPECT_EQ(r.transcript_text, "文本");
  EXPECT_EQ(r.source_audio_asset.asset_id, temp.temp_asset_id);
  EXPECT_EQ(r.source_audio_asset.path, temp.path);
  EXPECT_EQ(r.source_audio_asset.metadata, (Json{{"temporary", true}}));
  // A blank engine name is a validation error for audio. For an image, the type check comes first,
  // so the unsupported-asset error wins.
  EXPECT_THROW(service.transcribe_temporary_audio(temp, " ", "zh"), rec::ValidationError);
  TemporaryAssetRecord image = temp;
  image.asset_type = AssetType::image;
  EXPECT_THROW(service.transcribe_temporary_audio(image, " ", "zh"), UnsupportedAsrAssetError);
}

// ---------------------------------------------------------------------------------------------
// The runner adapters

TEST_F(AsrTest, AvailabilityChecksInOrder) {
  // Each step repairs only the previous failure, which shows the order of checks. The manifest is
  // missing, then it lists only windows while the layout runs as macos, then its model files are
  // missing and named, comma-separated, then the interpreter link is gone.
  for (const std::string key : {"funasr_asr", "whisper_asr"}) {
    SCOPED_TRACE(key);
    TempDir tmp;
    RuntimeLayout layout(tmp.path());
    const bool whisper = key == "whisper_asr";
    const std::string words = whisper ? "Whisper ASR" : "FunASR";
    const auto attempt = [&] {
      const auto s = layout.settings();
      std::unique_ptr<AsrEngineAdapter> adapter;
      if (whisper) adapter = std::make_unique<WhisperAsrAdapter>(s);
      else adapter = std::make_unique<FunAsrAdapter>(s);
      return error_of<AsrConfigurationError>([&] { adapter->transcribe_asset(tmp / "a.wav", "zh"); });
    };
    EXPECT_EQ(attempt(), words + " manifest is missing from runtime/models/manifests");
    layout.write_manifest(key, "asr/x", {"m.bin"}, {"windows"});
    EXPECT_EQ(attempt(), words + " is not supported on platform macos");
    layout.write_manifest(key, "asr/x", {"m.bin", "n.bin"});
    EXPECT_EQ(attempt(), words + " model is not installed: missing m.bin, n.bin");
    layout.install_asr_engine(key);
    // The link itself: settings resolve it to the stand-in program.
    fs::remove(layout.root() / "runtime" / "envs" / "macos" / "asr" / "bin" / "python");
    EXPECT_EQ(attempt(), "ASR Python environment is not installed: " + layout.settings()->asr_python.string());
    EXPECT_FALSE(fs::exists(layout.settings()->outputs_dir / "asr"));  // nothing written
  }
  ModelStatus status;
  status.platform_supported = true;
  // A supported platform with no list of missing files still reports "missing unknown files".
  EXPECT_EQ(error_of<FunAsrUnavailableError>([&] { FunAsrAdapter(layout_.settings()).ensure_available(status); }),
            "FunASR model is not installed: missing unknown files");
}

TEST_F(AsrTest, RequestFilesOfBothEngines) {
  layout_.install_asr_engine("funasr_asr");
  layout_.install_asr_engine("whisper_asr");
  const auto s = layout_.settings();
  FunAsrAdapter funasr(s);
  const ModelStatus fstatus = funasr.model_status();
  const auto [request_path, report_path] = funasr.write_request("/audio/一.wav", "", fstatus, false, 3);
  EXPECT_EQ(request_path.parent_path(), s->outputs_dir / "asr");
  // "funasr_request_" is 15 characters, so the 32-character id follows it; the report file shares
  // that id.
  const std::string id = request_path.filename().string().substr(15, 32);
  EXPECT_EQ(request_path.filename(), "funasr_request_" + id + ".json");
  EXPECT_EQ(report_path.filename(), "funasr_report_" + id + ".json");
  const std::string raw = tavirel_test::read_text(request_path);
  EXPECT_NE(raw.find("一.wav"), std::string::npos);
  // The request is written without a trailing newline.
  EXPECT_FALSE(text::ends_with(raw, "\n"));
  const Json fr = parse_json(raw);
  std::vector<std::string> keys;
  for (const auto& item : fr.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model_key", "model_id", "model_path", "vad_model_path", "punc_model_path",
                                            "audio_path", "language", "device", "report_path"}));
  // The model, VAD and punctuation paths are fixed folders under the manifest's model_dir.
  EXPECT_EQ(fr["model_path"], (fs::path(fstatus.model_dir) / "seaco-paraformer-zh").string());
  EXPECT_EQ(fr["vad_model_path"], (fs::path(fstatus.model_dir) / "fsmn-vad").string());
  EXPECT_EQ(fr["punc_model_path"], (fs::path(fstatus.model_dir) / "ct-punc").string());
  // An empty language is written as "", not filled in.
  EXPECT_EQ(fr["language"], "");
  EXPECT_EQ(fr["device"], "cuda:0");
  EXPECT_EQ(fr["report_path"], report_path.string());

  WhisperAsrAdapter whisper(s);
  const ModelStatus wstatus = whisper.model_status();
  for (const auto& [given, written] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
           {std::nullopt, 5}, {0, 5}, {2, 2}}) {
    const Json wr = read_json_file(whisper.write_request("/a.wav", "en", wstatus, false, given).first);
    keys.clear();
    for (const auto& item : wr.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model_key", "model_id", "model_path", "audio_path", "language",
                                              "compute_type", "beam_size", "word_timestamps", "report_path"}));
    EXPECT_EQ(wr["beam_size"], written);
    EXPECT_EQ(wr["word_timestamps"], false);
    EXPECT_EQ(wr["compute_type"], "float16");
    EXPECT_EQ(wr["model_path"], (s->whisper_asr_model_dir / "small.pt").string());
  }

  // Concurrent transcriptions never share a file.
  std::set<fs::path> paths;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      const auto pair = funasr.write_request("/a.wav", "zh", fstatus);
      std::lock_guard lock(m);
      paths.insert(pair.first);
      paths.insert(pair.second);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(paths.size(), 16u);
}

TEST_F(AsrTest, RunnerFailuresAndMissingReports) {
  layout_.install_asr_engine("funasr_asr");
  // 3000 'a' characters then 2000 'e' characters. Only the last 2000 characters are kept, so the
  // message holds only the 'e' tail.
  const std::string long_error = std::string(3000, 'a') + std::string(2000, 'e');
  struct Case {
    ProcessResult answer;
    std::string message;
  };
  // stderr is preferred, stdout is used when stderr is empty, and "no output" is used when both
  // are empty.
  const Case cases[] = {
      {{1, "out", "err", 0}, "FunASR runner failed: err"},
      {{1, "only out", "", 0}, "FunASR runner failed: only out"},
      {{1, "", "", 0}, "FunASR runner failed: no output"},
      {{1, "", long_error, 0}, "FunASR runner failed: " + std::string(2000, 'e')},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    runner.answer = [&](const auto&) { return c.answer; };
    EXPECT_EQ(error_of<FunAsrExecutionError>([&] { FunAsrAdapter(layout_.settings(), runner.runner()).transcribe_asset("/a.wav", "zh"); }),
              c.message);
  }
  FakeRunner silent;
  const std::string message =
      error_of<FunAsrExecutionError>([&] { FunAsrAdapter(layout_.settings(), silent.runner()).transcribe_asset("/a.wav", "zh"); });
  // The report path is read back from the request file named last in the recorded command.
  EXPECT_EQ(message, "FunASR runner did not produce expected report: " + request_of(silent.commands[0])["report_path"].get<std::string>());
  // The request stays behind for inspection.
  EXPECT_TRUE(fs::exists(silent.commands[0].back()));

  // A time-out is the process runner's own error, and the request file stays.
  FakeRunner slow;
  // Exit status 124 from the runner ends in ProcessTimeoutError.
  slow.answer = [](const auto&) { return ProcessResult{124, "", "", 0}; };
  EXPECT_THROW(FunAsrAdapter(layout_.settings(), slow.runner()).transcribe_asset("/a.wav", "zh"), ProcessTimeoutError);
  EXPECT_TRUE(fs::exists(slow.commands[0].back()));
  // The recorded options show a one-hour limit and the project root as working folder.
  EXPECT_EQ(slow.options[0].timeout, std::chrono::seconds(3600));
  EXPECT_EQ(slow.options[0].cwd, layout_.settings()->project_root);
}

TEST_F(AsrTest, CommandsAndEnvironment) {
  layout_.install_asr_engine("funasr_asr");
  // ScopedEnv sets these variables for this test only.
  tavirel_test::ScopedEnv pythonpath("PYTHONPATH", "/inherited");
  tavirel_test::ScopedEnv path("PATH", "/usr/bin:/bin");
  tavirel_test::ScopedEnv key("DASHSCOPE_API_KEY", "sk-secret");
  layout_.set("TAVIREL_ASR_EXTRA_PATH", "/extra");
  layout_.set("TAVIREL_FFMPEG_EXE", "/usr/bin/ffmpeg");
  // Settings are read after every set, so they include the extra path and the FFmpeg location.
  const auto s = layout_.settings();
  FunAsrAdapter adapter(s);
  const fs::path request = "/o/asr/funasr_request_x.json";
  // With no compiled runner present, the runner is started as a module with -m.
  EXPECT_EQ(adapter.runner_command(request), (std::vector<std::string>{s->asr_python.string(), "-m",
                                                                        "tavirel_api.runners.ludrane", "--request",
                                                                        request.string()}));
  layout_.install_compiled_runner("ludrane.pyd");
  // Once a compiled module exists, the command switches to -c with an inline script that puts the
  // runner folder from the environment first on sys.path.
  const auto compiled = adapter.runner_command(request);
  EXPECT_EQ(compiled[1], "-c");
  EXPECT_EQ(compiled[2],
            "import os, sys; sys.path.insert(0, os.environ[\"TAVIREL_ASR_RUNNER_BIN\"]); import ludrane; "
            "raise SystemExit(ludrane.main())");
  EXPECT_EQ(compiled[3], "--request");
  // The runner folder reaches the interpreter only through the environment.
  EXPECT_EQ(compiled[2].find(s->runtime_dir.string()), std::string::npos);
  // The module as this host's interpreter names extension modules counts too.
  fs::remove(layout_.runner_bin() / "ludrane.pyd");
  EXPECT_FALSE(compiled_runner_present(layout_.runner_bin(), "ludrane"));
  tavirel_test::write_text(layout_.runner_bin() / "ludrane.cpython-311-x86_64-linux-gnu.so", "");
  EXPECT_TRUE(compiled_runner_present(layout_.runner_bin(), "ludrane"));
  // Presence is checked per module name, so the other runner stays absent.
  EXPECT_FALSE(compiled_runner_present(layout_.runner_bin(), "quenmar"));
  EXPECT_EQ(adapter.runner_command(request)[1], "-c");

  const EngineEnv env = adapter.runner_env();
  // The environment root is two levels above the interpreter.
  const fs::path root = s->asr_python.parent_path().parent_path();
  // Order: the project's apps/api/src, the API source folder, the environment's site-packages, the
  // inherited value, then the extra path, joined with ":".
  EXPECT_EQ(env.at("PYTHONPATH"), (s->project_root / "apps/api/src").string() + ":" + api_src_dir().string() + ":" +
                                      (root / "Lib/site-packages").string() + ":/inherited:/extra");
  // The environment's Scripts and Library/bin come first, then the FFmpeg folder /usr/bin, then
  // the inherited PATH; the repeated /usr/bin is kept.
  EXPECT_EQ(env.at("PATH"), (root / "Scripts").string() + ":" + (root / "Library/bin").string() + ":/usr/bin:/usr/bin:/bin");
  EXPECT_EQ(env.at("TAVIREL_PROJECT_ROOT"), s->project_root.string());
  EXPECT_EQ(env.at("TAVIREL_ASR_RUNNER_BIN"), (s->runtime_dir / "runner-bin").string());
  EXPECT_EQ(env.at("PYTHONIOENCODING"), "utf-8");
  // The parent's API key variable is not passed on to the runner.
  EXPECT_EQ(env.count("DASHSCOPE_API_KEY"), 0u);
  EXPECT_EQ(asr_site_packages_dir("/env/asr/Scripts/python.exe"), fs::path("/env/asr/Lib/site-packages"));
  EXPECT_EQ(asr_runtime_path_parts("/env/asr/Scripts/python.exe"),
            (std::vector<std::string>{"/env/asr/Scripts", "/env/asr/Library/bin"}));
}

TEST_F(AsrTest, EachEngineThroughItsRunner) {
  tavirel_test::write_text(tmp_ / "speech.wav", "RIFF");
  // Both launch forms and both engines must produce the same report through the installed runner.
  for (const bool compiled : {false, true}) {
    for (const std::string key : {"funasr_asr", "whisper_asr"}) {
      SCOPED_TRACE(key + (compiled ? " compiled" : " module"));
      TempDir tmp;
      RuntimeLayout layout(tmp.path());
      layout.install_asr_engine(key);
      if (compiled) layout.install_compiled_runner(key == "funasr_asr" ? "ludrane.pyd" : "quenmar.pyd");
      const auto s = layout.settings();
      const Json report = key == "funasr_asr" ? FunAsrAdapter(s).transcribe_asset(tmp_ / "speech.wav", "zh")
                                              : WhisperAsrAdapter(s).transcribe_asset(tmp_ / "speech.wav", "zh");
      EXPECT_EQ(report["engine"], key == "funasr_asr" ? "funasr" : "whisper");
      EXPECT_EQ(report["transcript_text"], "你好，世界。");
      EXPECT_EQ(report["segments"][0]["words"][0]["text"], "你");
    }
  }

  // A runner that fails quotes its error; a report that is no JSON is its parse error.
  layout_.install_asr_engine("funasr_asr");
  // This JSON file beside the audio makes the runner fail with the given stderr, and the message
  // keeps that text's trailing newline.
  tavirel_test::write_text(tmp_ / "speech.wav.standin.json", R"({"mode": "fail", "stderr": "FunASR failed: model exploded"})");
  EXPECT_EQ(error_of<FunAsrExecutionError>([&] { FunAsrAdapter(layout_.settings()).transcribe_asset(tmp_ / "speech.wav", "zh"); }),
            "FunASR runner failed: FunASR failed: model exploded\n");
  tavirel_test::write_text(tmp_ / "speech.wav.standin.json", R"({"mode": "invalid_report"})");
  // A report that is not JSON surfaces as the parser's own exception, unwrapped.
  EXPECT_THROW(FunAsrAdapter(layout_.settings()).transcribe_asset(tmp_ / "speech.wav", "zh"), Json::parse_error);
  // A run that recognised nothing is a valid report; the service refuses its empty transcript.
  tavirel_test::write_text(audio_.path + ".standin.json",
                           R"({"report": {"engine": "funasr", "language": "zh", "transcript_text": "", "segments": [], "warnings": []}})");
  AsrTranscriptionService service(assets_, layout_.settings());
  EXPECT_EQ(error_of<AsrTranscriptionError>([&] { service.transcribe(request("funasr")); }),
            "ASR adapter returned an empty transcript");
}

TEST_F(AsrTest, VoiceReferenceTranscriberFollowsTheEngineSetting) {
  tavirel_test::write_text(tmp_ / "voice.wav", "RIFF");
  layout_.install_asr_engine("funasr_asr");
  layout_.install_asr_engine("whisper_asr");
  for (const auto& [engine, expected] : std::vector<std::pair<std::string, std::string>>{{"funasr", "funasr"}, {"whisper", "whisper"}}) {
    // Settings are read again after each set, so the builder sees the new engine.
    layout_.set("TAVIREL_ASR_ENGINE", engine);
    const auto transcriber = build_voice_reference_asr_transcriber(layout_.settings());
    EXPECT_EQ(transcriber->transcribe(tmp_ / "voice.wav", "zh")["engine"], expected) << engine;
  }
}

// ---------------------------------------------------------------------------------------------
// The route

class AsrRouteTest : public ::testing::Test {
 protected:
  http::Response post(const std::string& body) {
    // Each call builds a fresh server on the app's router and CORS settings and handles the
    // request in process.
    http::Request rq("POST", "/api/copy/transcribe-audio");
    rq.set_headers({{"Content-Type", "application/json"}});
    rq.set_body(body);
    http::Server server(app_->router, app_->cors, {});
    return tavirel_test::handle_request(server, rq);
  }
  std::string body_for(const std::string& asset_id, const std::string& engine) {
    return Json{{"source_audio_asset_id", asset_id}, {"engine", engine}}.dump();
  }
  TempDir tmp_;
  RuntimeLayout layout_{tmp_.path()};
  std::unique_ptr<App> app_;
};

TEST_F(AsrRouteTest, AnswersAndErrorStatuses) {
  layout_.install_asr_engine("funasr_asr");
  // The app is created after the engine is installed, so its settings find FunASR.
  app_ = create_app(*layout_.settings());
  auto assets = app_->state.assets.get();
  const AssetRecord audio = assets->create_asset(NewAsset{"a.wav", "audio/wav", AssetType::audio, {}, "zh"}, "RIFF");
  const AssetRecord video = assets->create_asset(NewAsset{"v.mp4", "video/mp4", AssetType::video, {}, "zh"}, "x");

  const auto ok = post(body_for(audio.asset_id, "funasr"));
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(parse_json(ok.body)["transcript_text"], "你好，世界。");
  // A missing engine means the stub; a blank asset id is refused with 422.
  EXPECT_EQ(post(Json{{"source_audio_asset_id", audio.asset_id}}.dump()).status, 201);  // the stub
  EXPECT_EQ(post(R"({"source_audio_asset_id": "  "})").status, 422);

  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // Written after the successful call, so only the later FunASR request fails.
  tavirel_test::write_text(audio.path + ".standin.json", R"({"mode": "fail", "stderr": "broken"})");
  // Not found maps to 404, a wrong asset type to 415, an unknown or unavailable engine to 424, and
  // a runner failure to 502.
  const Case cases[] = {
      {body_for("nope", "funasr"), 404, "Source audio asset not found"},
      {body_for(video.asset_id, "unknown"), 415, "ASR transcription requires an audio asset"},
      {body_for(audio.asset_id, "unknown"), 424, "Unsupported ASR engine: unknown"},
      {body_for(audio.asset_id, "whisper"), 424, "Whisper ASR manifest is missing from runtime/models/manifests"},
      {body_for(audio.asset_id, "funasr"), 502, "FunASR runner failed: broken\n"},
  };
  for (const Case& c : cases) {
    const auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(parse_json(r.body)["detail"], c.detail);
  }
}

}  // namespace

// The voice adapters: checks before a run, the request file, the choice of path, the one-shot
// launch and its environment, the report and the clean-up.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "support/process_fakes.hpp"
#include "support/runtime_layout.hpp"
#include "support/test_support.hpp"
#include "support/voice_job.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/voice/voice_engine.hpp"
#include "tavirel_api/voice/voice_worker.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using tavirel_test::ProgressEntry;
using tavirel_test::RuntimeLayout;
using tavirel_test::TempDir;
using tavirel_test::FakeRunner;
using tavirel_test::error_of;
using tavirel_test::VoiceJob;

namespace {

using tavirel_test::result;

// Writes what a runner leaves behind: the two WAVs and the report.
void write_outputs(const fs::path& dir, const std::string& report_name, const std::string& report = R"({"outputs": []})") {
  // Each WAV holds only the RIFF marker, because these tests check only that the files exist.
  tavirel_test::write_text(dir / GENERATED_VOICE, "RIFF");
  tavirel_test::write_text(dir / GENERATED_VOICE_LIP, "RIFF");
  tavirel_test::write_text(dir / report_name, report);
}

// Any engine name other than the two IndexTTS ones gives a CosyVoice3 adapter. Only IndexTTS1
// takes the separate ffmpeg runner. Empty runner, worker and pool values are passed on as they
// are.
std::unique_ptr<VoiceEngineAdapter> make_adapter(const std::string& engine, std::shared_ptr<const Settings> settings,
                                                 ProcessRunner runner = {}, std::shared_ptr<VoiceWorker> worker = {},
                                                 ProcessRunner ffmpeg = {}, std::shared_ptr<VoiceWorkerPool> pool = {}) {
  if (engine == "index_tts2") return std::make_unique<IndexTTS2Adapter>(settings, runner, worker, pool);
  if (engine == "index_tts1") return std::make_unique<IndexTTS1Adapter>(settings, runner, ffmpeg, worker, pool);
  return std::make_unique<CosyVoice3Adapter>(settings, runner, worker, pool);
}

class VoiceAdapterTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Declared after tmp_, so the layout is built over a folder that already exists, as canonical
  // requires.
  RuntimeLayout layout_{tmp_.path()};
  // The application's workers; stopped when the test ends.
  std::shared_ptr<VoiceWorkerPool> pool_ = std::make_shared<VoiceWorkerPool>();
};

// The three engine names that the per-engine loops walk through.
const char* const ENGINES[] = {"index_tts2", "index_tts1", "cosyvoice3"};

// ---------------------------------------------------------------------------------------------
// Checks before a run

TEST_F(VoiceAdapterTest, AvailabilityChecksStopAtTheFirstFailure) {
  // Each engine gets its own temporary root, so files laid down for one engine can't satisfy the
  // checks of the next.
  for (const std::string engine : ENGINES) {
    SCOPED_TRACE(engine);
    TempDir tmp;
    RuntimeLayout layout(tmp.path());
    VoiceJob job(layout);
    const auto s = layout.settings();
    // The traits give the display name used in messages, and pointers to the engine's repository
    // and interpreter members of Settings.
    const auto& traits = voice_engine_traits(*rec::from_text<VoiceEngine>(engine));
    const std::string name(traits.name);
    // Builds a new adapter over new settings on each attempt, so files added since the last
    // attempt are seen. Returns the runtime_error message.
    const auto attempt = [&] {
      return error_of<std::runtime_error>([&] { make_adapter(engine, layout.settings())->synthesize(job.context(), "t"); });
    };
    // Checks that the exception's dynamic type is the engine's own unavailable error, not just any
    // runtime_error.
    const auto unavailable = [&](const std::function<void()>& call) {
      try {
        call();
      } catch (const std::exception& e) {
        const bool right = engine == "index_tts2"   ? dynamic_cast<const IndexTTS2UnavailableError*>(&e) != nullptr
                           : engine == "index_tts1" ? dynamic_cast<const IndexTTS1UnavailableError*>(&e) != nullptr
                                                    : dynamic_cast<const CosyVoice3UnavailableError*>(&e) != nullptr;
        EXPECT_TRUE(right) << e.what();
      }
    };
    // Nothing at all: the manifest message, though repository and interpreter are missing too.
    EXPECT_EQ(attempt(), name + " manifest is missing from runtime/models/manifests");
    // The manifest failure is also of the engine-specific unavailable type.
    unavailable([&] { make_adapter(engine, layout.settings())->synthesize(job.context(), "t"); });

    // A manifest for another platform only: the platform, not the missing files.
    layout.write_manifest(engine, "x", {"a.bin"}, {"windows"});
    // The manifest lists a.bin, which is absent, yet the message names the platform. The platform
    // check comes before the file check.
    EXPECT_EQ(attempt(), name + " is not supported on platform macos");

    const fs::path model_dir = engine == "index_tts2"   ? s->index_tts2_model_dir
                               : engine == "index_tts1" ? s->index_tts1_model_dir
                                                        : s->cosyvoice3_model_dir;
    layout.write_manifest(engine, "x", {"config.yaml", "gpt.pth", "bpe.model"});
    layout.create_files(model_dir, {"gpt.pth"});
    // Missing files are named in manifest order: config.yaml and bpe.model are absent, while
    // gpt.pth is present and left out.
    EXPECT_EQ(attempt(), name + " model is not installed: missing config.yaml, bpe.model");

    layout.create_files(model_dir, {"config.yaml", "bpe.model"});
    // traits.repo_dir is a pointer to a Settings member, read with ->* on the settings object.
    const fs::path repo = s.get()->*traits.repo_dir;
    EXPECT_EQ(attempt(), name + " repo is not installed: " + repo.string());

    fs::create_directories(repo);
    const fs::path python = s.get()->*traits.python;
    // With the repository folder in place, the interpreter is the only check left to fail.
    EXPECT_EQ(attempt(), name + " Python environment is not installed: " + python.string());
    unavailable([&] { make_adapter(engine, layout.settings())->synthesize(job.context(), "t"); });
    // None of these wrote a request or reported progress.
    EXPECT_TRUE(fs::is_empty(job.artifact_dir()));
    EXPECT_TRUE(job.progress().empty());
  }
}

TEST_F(VoiceAdapterTest, AStatusWithoutMissingFilesNamesUnknownFiles) {
  IndexTTS2Adapter adapter(layout_.settings());
  // A default ModelStatus with only platform support set carries no missing file names, and the
  // message then says unknown files.
  ModelStatus status;
  status.platform_supported = true;
  EXPECT_EQ(error_of<IndexTTS2UnavailableError>([&] { adapter.ensure_available(status); }),
            "IndexTTS2 model is not installed: missing unknown files");
}

TEST(VoiceEngineErrors, NoEngineErrorCatchesAnother) {
  // Each catch clause adds a different power of ten, so the result shows which clause ran. Errors
  // of other engines skip all three IndexTTS2 clauses and score 1000, which shows that no engine
  // error class derives from another.
  const auto caught_by_own_class_only = [](auto thrown) {
    int hits = 0;
    try {
      throw thrown;
    } catch (const IndexTTS2UnavailableError&) {
      ++hits;
    } catch (const IndexTTS2ExecutionError&) {
      hits += 10;
    } catch (const IndexTTS2WorkerUnavailableError&) {
      hits += 100;
    } catch (const std::runtime_error&) {
      hits += 1000;
    }
    return hits;
  };
  EXPECT_EQ(caught_by_own_class_only(IndexTTS2UnavailableError("x")), 1);
  EXPECT_EQ(caught_by_own_class_only(IndexTTS2ExecutionError("x")), 10);
  EXPECT_EQ(caught_by_own_class_only(IndexTTS2WorkerUnavailableError("x")), 100);
  EXPECT_EQ(caught_by_own_class_only(CosyVoice3ExecutionError("x")), 1000);
  EXPECT_EQ(caught_by_own_class_only(IndexTTS1UnavailableError("x")), 1000);
}

// ---------------------------------------------------------------------------------------------
// The request file

TEST_F(VoiceAdapterTest, RequestFileKeysAndDefaultsPerEngine) {
  struct Case {
    std::string engine;
    std::vector<std::string> keys;
    std::vector<std::string> param_keys;
  };
  const std::vector<std::string> common_head{"job_id", "model_key", "model_id", "model_dir", "repo_dir"};
  // The expected key order of the request and of its params object, per engine. Only index_tts2
  // has hf_cache_dir and the sampling parameters, and only index_tts1 has cuda_kernel.
  const Case cases[] = {
      {"index_tts2",
       {"job_id", "model_key", "model_id", "model_dir", "repo_dir", "hf_cache_dir", "text", "reference_audio_path",
        "params", "output_wav_path", "output_lip16k_wav_path", "report_path", "ffmpeg_exe", "ffprobe_exe"},
       {"mode", "model_name", "speed", "fp16", "do_sample", "top_p", "top_k", "temperature", "length_penalty",
        "num_beams", "repetition_penalty", "max_mel_tokens", "max_text_tokens_per_segment", "interval_silence",
        "semantic_segment_synthesis"}},
      {"index_tts1",
       {"job_id", "model_key", "model_id", "model_dir", "repo_dir", "text", "reference_audio_path", "params",
        "output_wav_path", "output_lip16k_wav_path", "report_path", "ffmpeg_exe", "ffprobe_exe"},
       {"mode", "model_name", "speed", "fp16", "cuda_kernel"}},
      {"cosyvoice3",
       {"job_id", "model_key", "model_id", "model_dir", "repo_dir", "text", "reference_audio_path", "params",
        "output_wav_path", "output_lip16k_wav_path", "report_path", "ffmpeg_exe", "ffprobe_exe"},
       {"mode", "model_name", "speed", "fp16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    layout_.install_voice_engine(c.engine);
    VoiceJob job(layout_);
    // With the voice object null, every param comes from the engine's defaults.
    job.payload()["voice"] = nullptr;  // no voice object at all: the engine's defaults alone
    auto adapter = make_adapter(c.engine, layout_.settings());
    const ModelStatus status = adapter->model_status();
    // The status from model_status() supplies model_id and model_dir for the request.
    const fs::path path = adapter->write_request(job.context(), "你好，世界", status);
    EXPECT_EQ(path, job.artifact_dir() / adapter->traits().request_name);
    const std::string raw = tavirel_test::read_text(path);
    // The request must have no UTF-8 byte-order mark, keep non-ASCII text unescaped, be indented
    // with job_id first, and end without a trailing newline.
    EXPECT_FALSE(text::starts_with(raw, "\xEF\xBB\xBF"));
    EXPECT_NE(raw.find("你好，世界"), std::string::npos);  // as characters, not escapes
    EXPECT_TRUE(text::starts_with(raw, "{\n  \"job_id\": \"job-")) << raw.substr(0, 40);
    EXPECT_FALSE(text::ends_with(raw, "\n"));
    const Json request = parse_json(raw);
    std::vector<std::string> keys, param_keys;
    for (const auto& item : request.items()) keys.push_back(item.key());
    for (const auto& item : request["params"].items()) param_keys.push_back(item.key());
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(param_keys, c.param_keys);
    EXPECT_EQ(request["model_key"], c.engine);
    EXPECT_EQ(request["model_id"], c.engine + "-stand-in");
    EXPECT_EQ(request["model_dir"], status.model_dir);
    EXPECT_EQ(request["reference_audio_path"], nullptr);
    EXPECT_EQ(request["output_wav_path"], (job.artifact_dir() / "generated_voice.wav").string());
    EXPECT_EQ(request["output_lip16k_wav_path"], (job.artifact_dir() / "generated_voice_lip16k.wav").string());
    EXPECT_EQ(request["report_path"], (job.artifact_dir() / (c.engine + "_report.json")).string());
    EXPECT_EQ(request["ffmpeg_exe"], nullptr);
    EXPECT_EQ(request["ffprobe_exe"], nullptr);
    EXPECT_EQ(request["params"]["model_name"], c.engine);
    // dump() shows the number's JSON form, so speed must be the float 1.0 and not the integer 1.
    EXPECT_EQ(request["params"]["speed"].dump(), "1.0");
    if (c.engine == "index_tts2") {
      EXPECT_EQ(request["hf_cache_dir"], (layout_.settings()->index_tts2_repo_dir / "checkpoints" / "hf_cache").string());
      EXPECT_EQ(request["params"]["semantic_segment_synthesis"], false);
      EXPECT_EQ(request["params"]["length_penalty"].dump(), "0.0");
      EXPECT_EQ(request["params"]["repetition_penalty"].dump(), "10.0");
    }
    if (c.engine == "index_tts1") {
      EXPECT_EQ(request["params"]["cuda_kernel"], false);
    }
  }
}

TEST_F(VoiceAdapterTest, IndexTTS2ParamsFollowTheGpuAndTheJob) {
  layout_.install_voice_engine("index_tts2");
  struct Case {
    std::optional<std::string> gpu_mb;
    bool do_sample;
    int num_beams, max_mel_tokens;
  };
  // The cut is at 8192 MB: 6144 and 8192 get no sampling, one beam and 1200 mel tokens. 8193, zero
  // and an unknown total get sampling, three beams and 1500 mel tokens.
  for (const Case& c : {Case{"6144", false, 1, 1200}, Case{"8192", false, 1, 1200}, Case{"8193", true, 3, 1500},
                        Case{"0", true, 3, 1500}, Case{std::nullopt, true, 3, 1500}}) {
    SCOPED_TRACE(c.gpu_mb.value_or("none"));
    // A copy of the settings, so the GPU total can change without touching the layout.
    auto settings = std::make_shared<Settings>(*layout_.settings());
    settings->primary_gpu_memory_total_mb = c.gpu_mb ? std::optional<std::int64_t>(std::stoll(*c.gpu_mb)) : std::nullopt;
    VoiceJob job(layout_);
    const Json params = IndexTTS2Adapter(settings).voice_params(job.context());
    EXPECT_EQ(params["do_sample"], c.do_sample);
    EXPECT_EQ(params["num_beams"], c.num_beams);
    EXPECT_EQ(params["max_mel_tokens"], c.max_mel_tokens);
  }

  // The job's own values win, keep their place and their kind; the payload is left as it was.
  auto settings = std::make_shared<Settings>(*layout_.settings());
  settings->primary_gpu_memory_total_mb = 6144;
  VoiceJob job(layout_);
  // num_beams overrides its default, a null stays null, and the string speed stays a string.
  job.set_voice_params(Json{{"num_beams", 4}, {"semantic_segment_synthesis", nullptr}, {"speed", "1.2"}});
  const Json before = job.payload();
  const Json params = IndexTTS2Adapter(settings).voice_params(job.context());
  // The job's own keys come first, and the defaults it lacks follow them.
  EXPECT_EQ(params.begin().key(), "num_beams");
  EXPECT_EQ(params["num_beams"], 4);
  EXPECT_TRUE(params["semantic_segment_synthesis"].is_null());
  EXPECT_EQ(params["speed"], "1.2");
  EXPECT_EQ(params["do_sample"], false);
  EXPECT_EQ(params["max_mel_tokens"], 1200);
  EXPECT_EQ(job.payload(), before);

  // Null voice, empty voice, null params and empty params each yield all 15 defaults.
  for (const Json& voice : {Json(nullptr), Json::object(), Json{{"params", nullptr}}, Json{{"params", Json::object()}}}) {
    VoiceJob plain(layout_);
    plain.payload()["voice"] = voice;
    EXPECT_EQ(IndexTTS2Adapter(settings).voice_params(plain.context()).size(), 15u) << voice;
  }
  VoiceJob no_voice(layout_);
  no_voice.payload().erase("voice");
  // An erased voice key yields only the four CosyVoice3 defaults, in this order.
  EXPECT_EQ(CosyVoice3Adapter(settings).voice_params(no_voice.context()),
            (Json{{"mode", "zero_shot"}, {"model_name", "cosyvoice3"}, {"speed", 1.0}, {"fp16", true}}));
}

TEST_F(VoiceAdapterTest, RequestTakesTheReferenceAndReplacesAnEarlierFile) {
  layout_.install_voice_engine("cosyvoice3");
  VoiceJob job(layout_);
  job.set_reference("/clips/ref.mp3");
  CosyVoice3Adapter adapter(layout_.settings());
  const ModelStatus status = adapter.model_status();
  // An earlier 5000-byte file sits at the request path. read_json_file parses cleanly only if the
  // new request replaced it whole.
  tavirel_test::write_text(job.artifact_dir() / "cosyvoice3_request.json", std::string(5000, 'x'));
  const fs::path path = adapter.write_request(job.context(), "second", status);
  const Json request = read_json_file(path);
  EXPECT_EQ(request["reference_audio_path"], "/clips/ref.mp3");  // unchanged, not checked
  EXPECT_EQ(request["text"], "second");

  // An existing file goes by its absolute path (the engines run in the project root); anything
  // else that exists is refused before the request is written.
  tavirel_test::write_text(layout_.root() / "clips" / "ref.wav", "RIFF");
  // A relative reference that exists is resolved against the project root.
  job.set_reference("clips/ref.wav");
  EXPECT_EQ(read_json_file(adapter.write_request(job.context(), "t", status))["reference_audio_path"],
            (layout_.root() / "clips" / "ref.wav").string());
  fs::remove(path);
  // /dev/zero exists but is a device, and clips is a folder. Both are refused, and the message
  // quotes the path as given.
  for (const std::string odd : {"/dev/zero", "clips"}) {
    job.set_reference(odd);
    EXPECT_EQ(error_of<CosyVoice3ExecutionError>([&] { adapter.write_request(job.context(), "t", status); }),
              "CosyVoice3 reference audio is not a file: " + odd);
    EXPECT_FALSE(fs::exists(path));
  }

  // A payload without "inputs" fails before anything is written.
  fs::remove(path);
  VoiceJob broken(layout_);
  broken.payload().erase("inputs");
  // A missing inputs key throws JobPayloadKeyError, not an engine error.
  EXPECT_THROW(adapter.write_request(broken.context(), "t", status), JobPayloadKeyError);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(VoiceAdapterTest, IndexTTS1ConvertsOnlyReferencesThatAreNotWav) {
  tavirel_test::write_text(tmp_ / "clip.mp3", "not really audio");
  layout_.set("TAVIREL_FFMPEG_EXE", "/usr/bin/ffmpeg");
  layout_.install_voice_engine("index_tts1");
  VoiceJob job(layout_);
  FakeRunner ffmpeg;
  // The fake writes the target, which is the last argument, so the conversion counts as having
  // produced output.
  ffmpeg.answer = [&](const std::vector<std::string>& command) {
    tavirel_test::write_text(command.back(), "RIFF");
    return result(0);
  };
  IndexTTS1Adapter adapter(layout_.settings(), {}, ffmpeg.runner());

  // A WAV reference, in any case, is passed on unchanged, even when it doesn't exist.
  job.set_reference("/nowhere/Voice.WAV");
  EXPECT_EQ(adapter.prepare_reference_audio(job.context()), "/nowhere/Voice.WAV");
  // A null or empty reference means no reference at all and no conversion.
  for (const Json& none : {Json(nullptr), Json("")}) {
    job.set_reference(none);
    EXPECT_EQ(adapter.prepare_reference_audio(job.context()), std::nullopt);
  }
  EXPECT_TRUE(ffmpeg.commands.empty());

  job.set_reference((tmp_ / "clip.mp3").string());
  const fs::path target = job.artifact_dir() / "reference_prompt.wav";
  EXPECT_EQ(adapter.prepare_reference_audio(job.context()), target.string());
  ASSERT_EQ(ffmpeg.commands.size(), 1u);
  // The command overwrites the target (-y) and converts to one channel at 16000 Hz. The output
  // goes to reference_prompt.wav in the artifact folder.
  EXPECT_EQ(ffmpeg.commands[0], (std::vector<std::string>{"/usr/bin/ffmpeg", "-y", "-i", (tmp_ / "clip.mp3").string(),
                                                           "-ac", "1", "-ar", "16000", target.string()}));
  EXPECT_EQ(ffmpeg.options[0].cwd, layout_.settings()->project_root);
  // The conversion runs in the project root with a 7200-second limit, and its environment carries
  // the IndexTTS1 repository folder.
  EXPECT_EQ(ffmpeg.options[0].timeout, std::chrono::seconds(7200));
  EXPECT_EQ(ffmpeg.options[0].env->at("TAVIREL_INDEX_TTS1_REPO_DIR"), layout_.settings()->index_tts1_repo_dir.string());

  // A relative reference, taken in the project root as the engine programs take it, reaches
  // FFmpeg as an absolute path; a device or a missing file never does.
  tavirel_test::write_text(layout_.root() / "work" / "-rel.m4a", "x");
  // work/../work/-rel.m4a is normalized to an absolute path under the root. The dash-led name
  // reaches FFmpeg after -i starting with '/'.
  job.set_reference("work/../work/-rel.m4a");
  adapter.prepare_reference_audio(job.context());
  EXPECT_EQ(ffmpeg.commands.back()[3], (layout_.root() / "work" / "-rel.m4a").string());
  // A device, a missing file and a URL all fail as not found, before FFmpeg runs, so the command
  // count stays at two.
  for (const std::string& bad : std::vector<std::string>{"/dev/zero", (tmp_ / "missing.mp3").string(), "http://example.com/a.mp3"}) {
    job.set_reference(bad);
    EXPECT_EQ(error_of<IndexTTS1ExecutionError>([&] { adapter.prepare_reference_audio(job.context()); }),
              "IndexTTS1 reference audio conversion failed: Reference audio not found: " + bad);
  }
  EXPECT_EQ(ffmpeg.commands.size(), 2u);
}

TEST_F(VoiceAdapterTest, IndexTTS1ConversionFailures) {
  tavirel_test::write_text(tmp_ / "clip.mp3", "x");
  layout_.install_voice_engine("index_tts1");
  VoiceJob job(layout_);
  job.set_reference((tmp_ / "clip.mp3").string());

  // No FFmpeg configured: refused before anything runs or is written.
  IndexTTS1Adapter no_ffmpeg(layout_.settings(), {}, [](const auto&, const auto&) -> ProcessResult { throw std::logic_error("ran"); });
  EXPECT_EQ(error_of<IndexTTS1ExecutionError>([&] { no_ffmpeg.synthesize(job.context(), "t"); }),
            "IndexTTS1 reference audio conversion requires ffmpeg");
  EXPECT_TRUE(fs::is_empty(job.artifact_dir()));
  EXPECT_TRUE(job.progress().empty());

  layout_.set("TAVIREL_FFMPEG_EXE", "/usr/bin/ffmpeg");
  struct Case {
    ProcessResult answer;
    bool writes_target;
    std::string message;
  };
  // stderr is quoted when present, and stdout when stderr is empty. A zero exit without a target
  // fails as no output, and a target written by a failing run doesn't save it.
  const Case cases[] = {
      {result(1, "", "bad input\n"), false, "IndexTTS1 reference audio conversion failed: bad input\n"},
      {result(0), false, "IndexTTS1 reference audio conversion failed: no output"},
      {result(1, "from stdout"), true, "IndexTTS1 reference audio conversion failed: from stdout"},
  };
  for (const Case& c : cases) {
    FakeRunner ffmpeg;
    ffmpeg.answer = [&](const std::vector<std::string>& command) {
      if (c.writes_target) tavirel_test::write_text(command.back(), "partial");
      return c.answer;
    };
    IndexTTS1Adapter adapter(layout_.settings(), {}, ffmpeg.runner());
    EXPECT_EQ(error_of<IndexTTS1ExecutionError>([&] { adapter.synthesize(job.context(), "t"); }), c.message);
    // No request file is left after any failed conversion.
    EXPECT_FALSE(fs::exists(job.artifact_dir() / "index_tts1_request.json"));
  }

  // Real FFmpeg on something that is no audio: its own error text is quoted.
  IndexTTS1Adapter real(layout_.settings(), [](const auto&, const auto&) { return result(0); });
  const std::string message = error_of<IndexTTS1ExecutionError>([&] { real.synthesize(job.context(), "t"); });
  EXPECT_TRUE(text::starts_with(message, "IndexTTS1 reference audio conversion failed: ")) << message;
  EXPECT_NE(message, "IndexTTS1 reference audio conversion failed: no output");

  // A time-out of the conversion is the process runner's own error.
  IndexTTS1Adapter slow(layout_.settings(), {}, [](const auto&, const auto&) { return result(124); });
  EXPECT_THROW(slow.synthesize(job.context(), "t"), ProcessTimeoutError);
}

// ---------------------------------------------------------------------------------------------
// The run, its failures and the clean-up

TEST_F(VoiceAdapterTest, FailedRunsQuoteTheTailOfTheirOutput) {
  layout_.install_voice_engine("index_tts2");
  struct Case {
    ProcessResult answer;
    std::string message;
  };
  // 3000 a's followed by 2000 z's: only the last 2000 characters are kept, and they are all z.
  const std::string long_error = std::string(3000, 'a') + std::string(2000, 'z');
  const Case cases[] = {
      {result(1, "out text", "err text"), "IndexTTS2 runner failed: err text"},
      {result(2, "only stdout"), "IndexTTS2 runner failed: only stdout"},
      {result(1), "IndexTTS2 runner failed: no output"},
      {result(1, "", long_error), "IndexTTS2 runner failed: " + std::string(2000, 'z')},
      {result(1, "", std::string(2001, 'b') + "中"), "IndexTTS2 runner failed: " + std::string(1999, 'b') + "中"},
  };
  for (const Case& c : cases) {
    VoiceJob job(layout_);
    FakeRunner runner;
    runner.answer = [&](const auto&) { return c.answer; };
    IndexTTS2Adapter adapter(layout_.settings(), runner.runner());
    EXPECT_EQ(error_of<IndexTTS2ExecutionError>([&] { adapter.synthesize(job.context(), "t"); }), c.message);
    // One-shot with a given runner: the fall-back line, and no worker started.
    EXPECT_EQ(job.progress(),
              (std::vector<ProgressEntry>{{31, "IndexTTS2 request prepared", "IndexTTS2 request artifact written"},
                                          {32, "IndexTTS2 subprocess started",
                                           "IndexTTS2 worker unavailable, falling back to subprocess runner"}}));
    EXPECT_FALSE(fs::exists(job.artifact_dir() / "index_tts2_request.json"));
  }
  // pool_ was never passed to these adapters, and its IndexTTS2 client has no worker process.
  EXPECT_FALSE(pool_->client(voice_engine_traits(VoiceEngine::index_tts2), layout_.settings())->worker_pid());
}

TEST_F(VoiceAdapterTest, ReportReading) {
  layout_.install_voice_engine("cosyvoice3");
  struct Case {
    std::string report;
    std::optional<double> duration;
  };
  // The duration comes from the first output only. A leading byte-order mark is skipped and a
  // numeric string is converted. An empty list, a non-array, a non-object entry, a null duration
  // or no outputs key gives no duration without failing.
  const Case cases[] = {
      {R"({"outputs": [{"duration_seconds": 3.25}]})", 3.25},
      {"\xEF\xBB\xBF" R"({"outputs": [{"duration_seconds": 12}]})", 12.0},
      {R"({"outputs": [{"duration_seconds": 1.5}, {"duration_seconds": 9}]})", 1.5},
      {R"({"outputs": [{"duration_seconds": "2.5"}]})", 2.5},
      {R"({"outputs": []})", std::nullopt},
      {R"({"outputs": {"duration_seconds": 1}})", std::nullopt},
      {R"({"outputs": ["x"]})", std::nullopt},
      {R"({"outputs": [{"duration_seconds": null}]})", std::nullopt},
      {R"({"model": "other"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    VoiceJob job(layout_);
    FakeRunner runner;
    runner.answer = [&](const auto&) {
      write_outputs(job.artifact_dir(), "cosyvoice3_report.json", c.report);
      return result(0);
    };
    // Success is reported with fields taken from the status, the job and the artifact paths.
    const VoiceGenerationResult r = CosyVoice3Adapter(layout_.settings(), runner.runner()).synthesize(job.context(), "说话");
    EXPECT_EQ(r.duration_seconds, c.duration);
    EXPECT_EQ(r.provider, "cosyvoice3");
    EXPECT_EQ(r.model_key, "cosyvoice3");
    EXPECT_EQ(r.model_id, "cosyvoice3-stand-in");  // from the status, not the report
    EXPECT_EQ(r.text, "说话");
    EXPECT_EQ(r.audio_path, (job.artifact_dir() / "generated_voice.wav").string());
    EXPECT_EQ(r.lip_audio_path, (job.artifact_dir() / "generated_voice_lip16k.wav").string());
    EXPECT_EQ(r.report_path, (job.artifact_dir() / "cosyvoice3_report.json").string());
  }

  // Reports that fail the synthesis with their own error, after the clean-up.
  for (const std::string& bad : {std::string(R"([1, 2])"), std::string("{broken"),
                                std::string(R"({"outputs": [{"duration_seconds": {"a": 1}}]})"),
                                std::string(R"({"outputs": [{"duration_seconds": "soon"}]})")}) {
    SCOPED_TRACE(bad);
    VoiceJob job(layout_);
    FakeRunner runner;
    runner.answer = [&](const auto&) {
      write_outputs(job.artifact_dir(), "cosyvoice3_report.json", bad);
      tavirel_test::write_text(job.artifact_dir() / "reference_prompt.wav", "RIFF");
      return result(0);
    };
    CosyVoice3Adapter adapter(layout_.settings(), runner.runner());
    // Any exception type is accepted, since the read errors differ by report.
    EXPECT_ANY_THROW(adapter.synthesize(job.context(), "t"));
    EXPECT_FALSE(fs::exists(job.artifact_dir() / "cosyvoice3_request.json"));
    EXPECT_FALSE(fs::exists(job.artifact_dir() / "reference_prompt.wav"));
  }
}

TEST_F(VoiceAdapterTest, MissingOutputsAreNamedInOrder) {
  layout_.install_voice_engine("index_tts1");
  VoiceJob job(layout_);
  const fs::path dir = job.artifact_dir();
  // A run that succeeds but writes nothing leaves all three outputs missing. They are named report
  // first, then the two WAVs.
  IndexTTS1Adapter adapter(layout_.settings(), [](const auto&, const auto&) { return result(0); });
  EXPECT_EQ(error_of<IndexTTS1ExecutionError>([&] { adapter.synthesize(job.context(), "t"); }),
            "IndexTTS1 runner did not produce expected outputs: " + (dir / "index_tts1_report.json").string() + ", " +
                (dir / "generated_voice.wav").string() + ", " + (dir / "generated_voice_lip16k.wav").string());
  // Only the lip WAV is missing now. The broken report shows that all outputs are checked before
  // the report is read.
  write_outputs(dir, "index_tts1_report.json", "{broken json is never read");
  fs::remove(dir / GENERATED_VOICE_LIP);
  EXPECT_EQ(error_of<IndexTTS1ExecutionError>([&] { adapter.synthesize(job.context(), "t"); }),
            "IndexTTS1 runner did not produce expected outputs: " + (dir / "generated_voice_lip16k.wav").string());
}

TEST_F(VoiceAdapterTest, CleanUpFollowsTheDebugSetting) {
  layout_.install_voice_engine("index_tts2");
  for (const bool debug : {false, true}) {
    // "yes" turns debug artifacts on and "0" turns them off. Each adapter rebuilds its settings,
    // so the change applies.
    layout_.set("TAVIREL_DEBUG_ARTIFACTS", debug ? "yes" : "0");
    for (const bool succeed : {true, false}) {
      SCOPED_TRACE(std::to_string(debug) + std::to_string(succeed));
      VoiceJob job(layout_);
      FakeRunner runner;
      runner.answer = [&](const auto&) {
        tavirel_test::write_text(job.artifact_dir() / "reference_prompt.wav", "RIFF");
        // The converted reference is written before the failure, so clean-up is tested on both
        // outcomes.
        if (!succeed) return result(1, "", "boom");
        write_outputs(job.artifact_dir(), "index_tts2_report.json");
        return result(0);
      };
      IndexTTS2Adapter adapter(layout_.settings(), runner.runner());
      if (succeed) adapter.synthesize(job.context(), "t");
      else EXPECT_THROW(adapter.synthesize(job.context(), "t"), IndexTTS2ExecutionError);
      // With debug on, the request and the converted reference are kept. The outputs exist only
      // after success, whatever the debug setting.
      EXPECT_EQ(fs::exists(job.artifact_dir() / "index_tts2_request.json"), debug);
      EXPECT_EQ(fs::exists(job.artifact_dir() / "reference_prompt.wav"), debug);
      EXPECT_EQ(fs::exists(job.artifact_dir() / "generated_voice.wav"), succeed);
      EXPECT_EQ(fs::exists(job.artifact_dir() / "index_tts2_report.json"), succeed);
    }
  }
  // The clean-up itself never fails: nothing to delete, or a request path that is a folder.
  VoiceJob job(layout_);
  IndexTTS2Adapter adapter(layout_.settings());
  fs::create_directories(job.artifact_dir() / "busy" / "inner");
  tavirel_test::write_text(job.artifact_dir() / "reference_prompt.wav", "x");
  // A request path that is a folder with contents doesn't throw, and the reference is still
  // deleted.
  adapter.cleanup_delivery_debug_artifacts(job.context(), job.artifact_dir() / "busy");
  EXPECT_FALSE(fs::exists(job.artifact_dir() / "reference_prompt.wav"));
  // A request path that doesn't exist is accepted too.
  adapter.cleanup_delivery_debug_artifacts(job.context(), job.artifact_dir() / "absent.json");
}

TEST_F(VoiceAdapterTest, WriterAndReporterFailuresPassThrough) {
  layout_.install_voice_engine("index_tts2");
  VoiceJob job(layout_);
  // Without the artifact folder the request can't be written, and the error comes before any
  // progress.
  fs::remove_all(job.artifact_dir());  // the request can't be written
  IndexTTS2Adapter adapter(layout_.settings(), [](const auto&, const auto&) { return result(0); });
  EXPECT_ANY_THROW(adapter.synthesize(job.context(), "t"));
  EXPECT_TRUE(job.progress().empty());

  fs::create_directories(job.artifact_dir());
  // The request is written, then the first progress report throws. The domain_error reaches the
  // caller unchanged, and the file is removed.
  const RunnerContext failing{"job-x", job.artifact_dir().parent_path(), job.artifact_dir(),
                              std::make_shared<const Json>(job.payload()),
                              [](int, const std::string&, const std::optional<std::string>&) {
                                throw std::domain_error("reporter down");
                              }};
  EXPECT_THROW(adapter.synthesize(failing, "t"), std::domain_error);
  EXPECT_FALSE(fs::exists(job.artifact_dir() / "index_tts2_request.json"));  // cleaned up after step 4
}

// ---------------------------------------------------------------------------------------------
// Which path serves a request

TEST_F(VoiceAdapterTest, CommandLinesAndCompiledRunnersAreLookedForAtEveryRequest) {
  layout_.install_voice_engine("index_tts2");
  const auto s = layout_.settings();
  IndexTTS2Adapter adapter(s);
  const fs::path request = "/jobs/j/artifacts/index_tts2_request.json";
  // Without a compiled runner, the interpreter runs the engine's runner module with -m and passes
  // the request path.
  EXPECT_EQ(adapter.subprocess_command(request),
            (std::vector<std::string>{s->index_tts2_python.string(), "-m", "tavirel_api.runners.palomir", "--request",
                                      request.string()}));
  // The same adapter switches to the compiled runner once it exists, so the lookup happens on each
  // call.
  layout_.install_compiled_runner("Palomir.exe");
  EXPECT_EQ(adapter.compiled_runner_path(), s->runtime_dir / "runner-bin" / "Palomir.exe");
  EXPECT_EQ(adapter.subprocess_command(request),
            (std::vector<std::string>{(s->runtime_dir / "runner-bin" / "Palomir.exe").string(), "--request",
                                      request.string()}));
  EXPECT_EQ(CosyVoice3Adapter(s).subprocess_command(request)[2], "tavirel_api.runners.corventa");
  EXPECT_EQ(IndexTTS1Adapter(s).subprocess_command(request)[2], "tavirel_api.runners.vesmont");
}

TEST_F(VoiceAdapterTest, RunnerEnvironment) {
  layout_.install_voice_engine("index_tts2");
  // PYTHONPATH is unset and PATH fixed so the expected values are exact. The two keys and the
  // token set here must be left out, while other TAVIREL variables pass through.
  tavirel_test::ScopedEnv pythonpath("PYTHONPATH", std::nullopt);
  tavirel_test::ScopedEnv path("PATH", "/usr/bin:/bin");
  tavirel_test::ScopedEnv key("DEEPSEEK_API_KEY", "sk-secret");
  tavirel_test::ScopedEnv key2("TAVIREL_BAILIAN_API_KEY", "sk-other");
  tavirel_test::ScopedEnv token("TAVIREL_AI_ACCESS_TOKEN", "cloud-token");
  tavirel_test::ScopedEnv kept("TAVIREL_SOMETHING", "kept");
  tavirel_test::ScopedEnv hf("HF_HUB_OFFLINE", "0");
  const auto s = layout_.settings();
  // The adapters' own source folder always leads the module path.
  const std::string api = api_src_dir().string();

  EngineEnv env = IndexTTS2Adapter(s).runner_env();
  EXPECT_EQ(env["PYTHONPATH"], api + ":" + s->index_tts2_repo_dir.string());
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env["HF_HOME"], (s->index_tts2_repo_dir / "checkpoints").string());
  EXPECT_EQ(env["HF_HUB_CACHE"], (s->index_tts2_repo_dir / "checkpoints" / "hf_cache").string());
  EXPECT_EQ(env["TRANSFORMERS_CACHE"], env["HF_HUB_CACHE"]);
  // The offline flags are forced to 1 for IndexTTS2, over the inherited 0.
  EXPECT_EQ(env["HF_HUB_OFFLINE"], "1");
  EXPECT_EQ(env["TRANSFORMERS_OFFLINE"], "1");
  EXPECT_EQ(env["TAVIREL_PROJECT_ROOT"], s->project_root.string());
  EXPECT_EQ(env["TAVIREL_INDEX_TTS2_REPO_DIR"], s->index_tts2_repo_dir.string());
  EXPECT_EQ(env["TAVIREL_INDEX_TTS2_MODEL_DIR"], s->index_tts2_model_dir.string());
  EXPECT_EQ(env["TAVIREL_SOMETHING"], "kept");
  EXPECT_EQ(env.count("DEEPSEEK_API_KEY"), 0u);
  EXPECT_EQ(env.count("TAVIREL_BAILIAN_API_KEY"), 0u);
  EXPECT_EQ(env.count("TAVIREL_AI_ACCESS_TOKEN"), 0u);

  // CosyVoice3: no repository on the module path, the server's own Hugging Face values.
  EngineEnv cosy = CosyVoice3Adapter(s).runner_env();
  EXPECT_EQ(cosy["PYTHONPATH"], api);
  EXPECT_EQ(cosy["HF_HUB_OFFLINE"], "0");
  EXPECT_EQ(cosy.count("HF_HOME"), 0u);
  EXPECT_EQ(cosy["TAVIREL_COSYVOICE3_REPO_DIR"], s->cosyvoice3_repo_dir.string());

  // Inherited PYTHONPATH before the extra path; FFmpeg's folder first on PATH.
  tavirel_test::ScopedEnv inherited("PYTHONPATH", "/site/a");
  layout_.set("TAVIREL_INDEX_TTS2_EXTRA_PATH", "/extra/x");
  layout_.set("TAVIREL_FFMPEG_EXE", "/opt/ffmpeg/bin/ffmpeg");
  env = IndexTTS2Adapter(layout_.settings()).runner_env();
  EXPECT_EQ(env["PYTHONPATH"], api + ":" + s->index_tts2_repo_dir.string() + ":/site/a:/extra/x");
  EXPECT_EQ(env["PATH"], "/opt/ffmpeg/bin:/usr/bin:/bin");

  // With PATH unset and no ffmpeg configured, PATH is empty, and an empty inherited PYTHONPATH
  // adds nothing.
  tavirel_test::ScopedEnv no_path("PATH", std::nullopt);
  layout_.unset("TAVIREL_FFMPEG_EXE");
  tavirel_test::ScopedEnv empty_pythonpath("PYTHONPATH", "");
  env = IndexTTS1Adapter(layout_.settings()).runner_env();
  EXPECT_EQ(env["PATH"], "");
  EXPECT_EQ(env["PYTHONPATH"], api + ":" + s->index_tts1_repo_dir.string() + ":/extra/x");  // IndexTTS1 takes IndexTTS2's extra path
}

TEST_F(VoiceAdapterTest, OneShotRunTimeOutKillsTheRunnerAndItsChildren) {
  layout_.install_voice_engine("index_tts1");
  layout_.install_compiled_runner("Vesmont.exe");
  // A two-second limit keeps the time-out short.
  layout_.set("TAVIREL_INDEX_TTS1_TIMEOUT_SECONDS", "2");
  VoiceJob job(layout_);
  job.set_voice_params(Json{{"standin", "sleep"}});
  IndexTTS1Adapter adapter(layout_.settings());
  try {
    adapter.synthesize(job.context(), "t");
    FAIL() << "no time-out";
  } catch (const ProcessTimeoutError& e) {
    // The error carries what the runner printed before it was killed.
    EXPECT_EQ(e.stdout_text(), "sleeping\n");
  }
  EXPECT_FALSE(fs::exists(job.artifact_dir() / "index_tts1_request.json"));
  ASSERT_TRUE(fs::exists(job.artifact_dir() / "grandchild.pid"));
  const pid_t grandchild = std::stoi(tavirel_test::read_text(job.artifact_dir() / "grandchild.pid"));
  // The grandchild must end too, not only the runner that was started directly.
  EXPECT_TRUE(tavirel_test::process_ends_soon(grandchild)) << "the runner's child survived the time-out";
}

TEST_F(VoiceAdapterTest, ALargeFailureOutputKeepsOnlyItsTail) {
  layout_.install_voice_engine("cosyvoice3");
  layout_.install_compiled_runner("Corventa.exe");
  VoiceJob job(layout_);
  // 3 << 20 asks for 3 MiB of stderr, far above the kept tail.
  job.set_voice_params(Json{{"standin", "big_stderr"}, {"standin_bytes", 3 << 20}});
  std::size_t seen = 0;
  const ProcessRunner measuring = [&](const std::vector<std::string>& command, const ProcessOptions& o) {
    ProcessResult r = run_process(command, o);
    seen = r.stderr_text.size();
    return r;
  };
  const std::string message = error_of<CosyVoice3ExecutionError>(
      [&] { CosyVoice3Adapter(layout_.settings(), measuring).synthesize(job.context(), "t"); });
  // The message ends with the last of the output, and its length is the prefix plus 2000
  // characters.
  EXPECT_TRUE(text::ends_with(message, std::string(99, 'x') + "\nthe-end\n")) << message.substr(0, 100);
  EXPECT_EQ(text::length(message), std::string("CosyVoice3 runner failed: ").size() + 2000);
  // The captured stderr is itself cut to RUNNER_OUTPUT_TAIL_BYTES, not only the message.
  EXPECT_LE(seen, RUNNER_OUTPUT_TAIL_BYTES);
}

// Each engine through each path that applies to it, with the stand-in programs.
TEST_F(VoiceAdapterTest, EveryEngineThroughEveryPath) {
  struct Case {
    std::string engine;
    std::string compiled;  // "" when none is installed
    bool process_runner;
    std::string expect_32;  // "" when the worker serves (no progress 32)
  };
  // IndexTTS engines use a compiled runner when present, and otherwise the worker unless a process
  // runner is given. CosyVoice3 tries the worker first even with a compiled runner.
  const Case cases[] = {
      {"index_tts2", "Palomir.exe", false, "IndexTTS2 compiled runner started"},
      {"index_tts2", "", false, ""},
      {"index_tts2", "", true, "IndexTTS2 subprocess started"},
      {"index_tts1", "Vesmont.exe", false, "IndexTTS1 compiled runner started"},
      {"index_tts1", "", false, ""},
      {"index_tts1", "", true, "IndexTTS1 subprocess started"},
      {"cosyvoice3", "Corventa.exe", false, ""},  // the worker first, even with a compiled runner
      {"cosyvoice3", "Corventa.exe", true, "CosyVoice3 subprocess started"},
      {"cosyvoice3", "", true, "CosyVoice3 subprocess started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.compiled + " " + std::to_string(c.process_runner));
    TempDir tmp;
    RuntimeLayout layout(tmp.path());
    layout.install_voice_engine(c.engine);
    if (!c.compiled.empty()) layout.install_compiled_runner(c.compiled);
    VoiceJob job(layout);
    const auto pool = std::make_shared<VoiceWorkerPool>();
    // Passing default_process_runner() counts as a given runner and skips the worker. An empty one
    // lets the pool's worker serve.
    const auto adapter = make_adapter(c.engine, layout.settings(),
                                      c.process_runner ? default_process_runner() : ProcessRunner{}, {}, {}, pool);
    // Each path ends with both WAVs, the same 0.3-second duration, and the request and converted
    // reference removed.
    const VoiceGenerationResult r = adapter->synthesize(job.context(), "今天天气很好");
    EXPECT_TRUE(fs::exists(r.audio_path));
    EXPECT_TRUE(fs::exists(r.lip_audio_path));
    ASSERT_TRUE(r.duration_seconds.has_value());
    EXPECT_DOUBLE_EQ(*r.duration_seconds, 0.3);
    EXPECT_FALSE(fs::exists(job.artifact_dir() / adapter->traits().request_name));
    EXPECT_FALSE(fs::exists(job.artifact_dir() / "reference_prompt.wav"));
    ASSERT_GE(job.progress().size(), 2u);
    EXPECT_EQ(job.progress()[0].progress, 31);
    const bool worker_served = c.expect_32.empty();
    // When the worker serves, the next progress line is 40 rather than 32.
    EXPECT_EQ(job.progress()[1].progress, worker_served ? 40 : 32);  // the worker's own progress line
    if (!worker_served) {
      EXPECT_EQ(job.progress()[1].message, c.expect_32);
    }
    const Json observed = read_json_file(r.report_path + ".observed.json");
    const auto s = layout.settings();
    const fs::path interpreter = s.get()->*adapter->traits().python;
    // Worker and interpreter runs start the interpreter. Only a one-shot compiled run starts the
    // runner-bin program.
    EXPECT_EQ(observed["argv"][0], c.compiled.empty() || worker_served ? interpreter.string()
                                                                       : (layout.runner_bin() / c.compiled).string());
    EXPECT_EQ(observed["cwd"], layout.settings()->project_root.string());
    EXPECT_EQ(observed["env"]["TAVIREL_PROJECT_ROOT"], layout.settings()->project_root.string());
    const auto client = pool->client(adapter->traits(), layout.settings());
    // The pool holds a live worker only when the worker served the request.
    EXPECT_EQ(client->worker_pid().has_value(), worker_served);
  }
}

TEST_F(VoiceAdapterTest, AnUnavailableSharedWorkerFallsBackToTheOneShotRunner) {
  layout_.install_voice_engine("cosyvoice3");
  VoiceJob job(layout_);
  job.set_voice_params(Json{{"standin", "exit"}});  // the worker dies mid-request; the one-shot runner serves
  // The adapter gets the shared pool but no runner, so the worker is tried first.
  const VoiceGenerationResult r = CosyVoice3Adapter(layout_.settings(), {}, {}, pool_).synthesize(job.context(), "t");
  EXPECT_TRUE(fs::exists(r.audio_path));
  EXPECT_EQ(job.progress().back(),
            (ProgressEntry{32, "CosyVoice3 subprocess started", "CosyVoice3 worker unavailable, falling back to subprocess runner"}));

  // A worker client given to the adapter is final: its unavailability reaches the caller.
  struct Unavailable : VoiceWorker {
    // A worker that reports itself gone on every run.
    ProcessResult run(const fs::path&, std::int64_t, const ProgressReporter&) override {
      throw CosyVoice3WorkerUnavailableError("gone");
    }
  };
  FakeRunner never;
  VoiceJob second(layout_);
  // The never runner is given alongside the worker, yet the worker's error still reaches the
  // caller.
  CosyVoice3Adapter given(layout_.settings(), never.runner(), std::make_shared<Unavailable>());
  EXPECT_EQ(error_of<CosyVoice3WorkerUnavailableError>([&] { given.synthesize(second.context(), "t"); }), "gone");
  // The process runner was never called, so there was no fall-back.
  EXPECT_TRUE(never.commands.empty());
}

TEST_F(VoiceAdapterTest, FactoryBuildsTheAdapterOfTheJobsEngine) {
  const auto s = layout_.settings();
  // The factory's result has the adapter class that matches each engine value.
  EXPECT_NE(dynamic_cast<IndexTTS2Adapter*>(make_voice_adapter(VoiceEngine::index_tts2, s).get()), nullptr);
  EXPECT_NE(dynamic_cast<IndexTTS1Adapter*>(make_voice_adapter(VoiceEngine::index_tts1, s).get()), nullptr);
  EXPECT_NE(dynamic_cast<CosyVoice3Adapter*>(make_voice_adapter(VoiceEngine::cosyvoice3, s).get()), nullptr);
}

}  // namespace

// The three runners as the server starts them: palomir and corventa as programs, ludrane
// imported by an interpreter, each against the stand-in model packages and Debian's FFmpeg.
#include <gtest/gtest.h>

#include "runners/support.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/runners/wav.hpp"

using tavirel_api::Json;
using tavirel_api::ProcessOptions;
using tavirel_api::ProcessResult;
using namespace tavirel_test::runners;
namespace fs = std::filesystem;

namespace {

using tavirel_test::keys_of;

// The expected report values, cue count and recorded model calls below all follow from this text;
// the 13 in the sample counts equals its number of characters, punctuation included.
constexpr const char* kText = "你好，世界！今天天气很好。";

// A runtime folder with the compiled runners in runner-bin under their installed names, a
// reference clip, and the stand-in control and call-record files.
struct Runtime {
  // Declared first so the paths below can be built from it; members are initialised in declaration
  // order, so moving it down would use an unconstructed folder.
  tavirel_test::TempDir dir;
  fs::path runner_bin = dir / "runtime" / "runner-bin";
  // Requests, reports and WAV outputs all go here, so a test can check both what a run wrote and
  // that a failed run wrote no report.
  fs::path art = dir / "outputs" / "job-1" / "artifacts";
  fs::path control = dir / "control.json";
  fs::path calls = dir / "calls.jsonl";

  Runtime() {
    fs::create_directories(runner_bin);
    // The runners are copied rather than run in place so they start from a runner-bin folder as
    // they would in a runtime install.
    fs::copy_file(palomir_exe(), runner_bin / "Palomir.exe");
    fs::copy_file(corventa_exe(), runner_bin / "Corventa.exe");
    fs::copy_file(ludrane_module(), runner_bin / ludrane_module().filename());
    fs::create_directories(art);
    // Starts with an empty control object; tests rewrite the file before a run to make the fixture
    // packages fail or change their output.
    write_control(Json::object());
    // A 1-second stereo 44.1 kHz clip, as an upload would be.
    tavirel_api::runners::WavWriter ref(dir / "ref.wav", {2, 2, 44100});
    // Format {2, 2, 44100} means 4 bytes per frame, so 44100 × 4 bytes is one second of audio.
    std::string data(44100 * 4, '\0');
    // Only the odd byte of each 16-bit little-endian sample is set, giving a stepped sawtooth so
    // the clip is not silent. For example, i = 64 gives 1, and i = 2560 gives 40 % 40 = 0.
    for (std::size_t i = 0; i < data.size(); i += 2) data[i + 1] = static_cast<char>((i / 64) % 40);
    ref.write(data.data(), data.size());
  }
  void write_control(const Json& control_json) { tavirel_test::write_text(control, control_json.dump()); }

  ProcessResult run(const std::vector<std::string>& argv) {
    ProcessOptions options;
    // The child inherits this process's environment plus the fixture path and the control and
    // call-record files, so every run of one Runtime shares the same recorded calls.
    options.env = runner_env(control, calls);
    // The working directory is the temp folder, so nothing the runner writes relative to its cwd
    // leaks into the source tree.
    options.cwd = dir.path();
    options.timeout = std::chrono::seconds(120);
    return tavirel_api::run_process(argv, options);
  }
  fs::path write_request(const std::string& name, const Json& request) {
    const fs::path p = art / name;
    // Any JSON value is written as it is, including a non-object, which the "not an object"
    // failure row relies on.
    tavirel_test::write_text(p, tavirel_api::dump_indented(request));
    return p;
  }

  Json voice_request(const std::string& engine) {
    // Only these two engine names are used. Any key other than index_tts2 gets the CosyVoice
    // folders and parameters.
    const bool tts2 = engine == "index_tts2";
    const fs::path repo = dir / "runtime" / "repos" / (tts2 ? "index-tts" : "CosyVoice");
    tavirel_test::runners::VoiceRequestFiles files{dir / "runtime" / "models" / (tts2 ? "index-tts2" : "cosyvoice3"),
                                                   repo, dir / "ref.wav", art};
    // Only the IndexTTS2 request carries an HF cache folder, placed under the repo's checkpoints.
    if (tts2) files.hf_cache_dir = repo / "checkpoints" / "hf_cache";
    // Both requests point at the system FFmpeg, which produces the mono 16 kHz reference and
    // lip-sync files checked later.
    files.ffmpeg_exe = "/usr/bin/ffmpeg";
    return tavirel_test::runners::voice_runner_request(
        "job-1", engine, tts2 ? "IndexTeam/IndexTTS-2" : "FunAudioLLM/Fun-CosyVoice3-0.5B", kText, files,
        tts2 ? Json{{"mode", "zero_shot"}, {"model_name", engine}, {"fp16", true}, {"top_k", "30"},
                    {"use_random", "false"}, {"semantic_segment_synthesis", true}}
             : Json{{"mode", "zero_shot"}, {"model_name", engine}, {"speed", "1.25"}, {"prompt_text", "参考文本"}});
  }

};

// If there is no newline, find returns npos and substr keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

TEST(PalomirProgram, ServesARequestEndToEnd) {
  Runtime rt;
  const fs::path req = rt.write_request("index_tts2_request.json", rt.voice_request("index_tts2"));
  const ProcessResult r = rt.run({(rt.runner_bin / "Palomir.exe").string(), "--request", req.string()});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "");

  // The report path is derived from the model key, as in "<model_key>_report.json".
  const Json report = tavirel_api::read_json_file(rt.art / "index_tts2_report.json");
  // keys_of returns the keys in order, so this also pins the order in which the report writes its
  // fields.
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"project", "model", "mode", "target_text", "reference_audio_path",
                                                       "prepared_reference_audio_path", "timing_source", "cues",
                                                       "runtime_reused", "timings", "outputs", "elapsed_seconds"}));
  EXPECT_EQ(report["target_text"], kText);
  EXPECT_EQ(report["cues"].size(), 3u);
  EXPECT_EQ(report["outputs"][0]["sample_rate"], 22050);
  // 13 × 441 = 5733 samples for the characters plus 2 × 4410 = 8820 between the three cues, giving
  // 14553 samples.
  EXPECT_EQ(report["outputs"][0]["samples"], 13 * 441 + 2 * 4410);
  const std::string raw = tavirel_test::read_text(rt.art / "index_tts2_report.json");
  EXPECT_NE(raw.find("你好"), std::string::npos);  // unescaped
  // The report file ends with its closing brace and no trailing newline.
  EXPECT_NE(raw.back(), '\n');

  // The prepared reference and the lip-sync copy are FFmpeg's mono 16 kHz files.
  for (const char* name : {"reference_prompt.wav", "generated_voice_lip16k.wav"}) {
    tavirel_api::runners::WavReader wav(rt.art / name);
    EXPECT_EQ(wav.format().channels, 1) << name;
    EXPECT_EQ(wav.format().frame_rate, 16000) << name;
  }
  // recorded_calls reads the calls file the fixture packages append to, filtered by call name.
  const auto inits = recorded_calls(rt.calls, "IndexTTS2.__init__");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0]["kwargs"]["use_fp16"], true);
  // The offline flag reaches the model constructor as the string "1", not as a boolean.
  EXPECT_EQ(inits[0]["kwargs"]["hf_hub_offline"], "1");
  const auto infers = recorded_calls(rt.calls, "IndexTTS2.infer");
  // One inference per cue, because the request asks for semantic segment synthesis.
  ASSERT_EQ(infers.size(), 3u);
  // The request's string "30" reaches the model as an integer.
  EXPECT_EQ(infers[0]["kwargs"]["top_k"], 30);
  EXPECT_EQ(infers[0]["kwargs"]["use_random"], true);
  EXPECT_EQ(infers[0]["kwargs"]["max_mel_tokens"], 1500);
  // The first inference receives only the first segment of kText, up to and including its first
  // comma.
  EXPECT_EQ(infers[0]["kwargs"]["text"], "你好，");
}

TEST(PalomirProgram, FailureRows) {
  struct Case {
    const char* name;
    // The lambda gets a fresh Runtime, so a control file it writes affects only that row's run.
    std::function<Json(Runtime&)> setup;  // returns the request, or a non-object to write as it is
    int exit_code;
    // An empty string means the row expects no "runner failed" line at all, which the check
    // further down tests.
    std::string line;  // the first standard-error line ("" for no failure line)
    // Every row, including the non-object one, must show this fragment somewhere in standard
    // error, usually from the Python traceback.
    const char* trace_part;
  } cases[] = {
      {"model raises", [](Runtime& rt) { rt.write_control({{"indextts", {{"load_error", "weights are corrupt"}}}}); return rt.voice_request("index_tts2"); },
       1, "IndexTTS2 runner failed: weights are corrupt", "Traceback (most recent call last)"},
      {"library missing", [](Runtime& rt) { rt.write_control({{"indextts", {{"import_error", "no torch"}}}}); return rt.voice_request("index_tts2"); },
       1, "IndexTTS2 runner failed: no torch", "RuntimeError: no torch"},
      {"no reference", [](Runtime& rt) { Json r = rt.voice_request("index_tts2"); r["reference_audio_path"] = nullptr; return r; },
       1, "IndexTTS2 runner failed: IndexTTS2 zero-shot synthesis requires reference_audio_path", "ValueError"},
      {"segment format", [](Runtime& rt) { rt.write_control({{"indextts", {{"formats_by_call", {{"2", {{"sample_rate", 24000}}}}}}}}); return rt.voice_request("index_tts2"); },
       1, "IndexTTS2 runner failed: IndexTTS2 semantic segment audio format mismatch", "RuntimeError"},
      {"ffmpeg fails", [](Runtime& rt) { Json r = rt.voice_request("index_tts2"); r["ffmpeg_exe"] = tavirel_test::write_script(rt.dir.path(), "ffmpeg", "echo bad input >&2; exit 1\n").string(); return r; },
       1, "bad input", "returned non-zero exit status 1."},
      {"not an object", [](Runtime&) { return Json::array({1, 2}); }, 1, "", "Request JSON must be an object"},
  };
  for (const auto& c : cases) {
    // Each row gets its own Runtime, so control files and call records never carry over between
    // rows.
    Runtime rt;
    const fs::path req = rt.write_request("index_tts2_request.json", c.setup(rt));
    const ProcessResult r = rt.run({(rt.runner_bin / "Palomir.exe").string(), "--request", req.string()});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    // Checks only the first line, because the traceback that follows differs from row to row.
    if (!c.line.empty()) {
      EXPECT_EQ(first_line(r.stderr_text), c.line) << c.name << "\n" << r.stderr_text;
    } else {
      EXPECT_EQ(r.stderr_text.find("runner failed"), std::string::npos) << c.name;
    }
    EXPECT_NE(r.stderr_text.find(c.trace_part), std::string::npos) << c.name << "\n" << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "") << c.name;
    // A failure must not leave a report behind, whatever its cause.
    EXPECT_FALSE(fs::exists(rt.art / "index_tts2_report.json")) << c.name;
  }
  // FFmpeg's own message reached standard error before the failure line.
  Runtime rt;
  // With no arguments, the runner exits with status 2 and the "arguments are required" message, as
  // Python's argparse does.
  const ProcessResult usage = rt.run({(rt.runner_bin / "Palomir.exe").string()});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.stderr_text.find("the following arguments are required: --request"), std::string::npos);
}

TEST(CorventaProgram, ServesARequestAndFailsInOneLine) {
  Runtime rt;
  const fs::path req = rt.write_request("cosyvoice3_request.json", rt.voice_request("cosyvoice3"));
  ProcessResult r = rt.run({(rt.runner_bin / "Corventa.exe").string(), "--request", req.string()});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  // Concatenating both streams asserts that both are empty in one check.
  EXPECT_EQ(r.stdout_text + r.stderr_text, "");
  const Json report = tavirel_api::read_json_file(rt.art / "cosyvoice3_report.json");
  EXPECT_EQ(report["project"], "CosyVoice");
  // The runner prefixes the request's prompt_text with a fixed system text and the end-of-prompt
  // marker.
  EXPECT_EQ(report["prompt_text"], "You are a helpful assistant.<|endofprompt|>参考文本");
  EXPECT_EQ(report["outputs"][0]["sample_rate"], 24000);
  // One inference at 24000 Hz: 13 × 240 = 3120 samples.
  EXPECT_EQ(report["outputs"][0]["samples"], 13 * 240);
  const auto inference = recorded_calls(rt.calls, "CosyVoice3.inference_zero_shot");
  ASSERT_EQ(inference.size(), 1u);
  // Comparing the dump pins the key order and the types: the request's speed string "1.25" arrives
  // as the number 1.25.
  EXPECT_EQ(inference[0]["kwargs"].dump(), R"({"zero_shot_spk_id":"","stream":false,"speed":1.25,"text_frontend":false})");
  // The third positional argument is the FFmpeg-prepared reference in the artifacts folder, not
  // the uploaded clip.
  EXPECT_EQ(inference[0]["args"][2], (rt.art / "reference_prompt.wav").string());
  // The request's CosyVoice params carry no fp16, yet the model is built with fp16 true.
  EXPECT_EQ(recorded_calls(rt.calls, "AutoModel")[0]["kwargs"]["fp16"], true);
  tavirel_api::runners::WavReader lip(rt.art / "generated_voice_lip16k.wav");
  EXPECT_EQ(lip.format().frame_rate, 16000);

  // Removing the report lets the later absence check prove that the failing run wrote none.
  fs::remove(rt.art / "cosyvoice3_report.json");
  rt.write_control({{"cosyvoice", {{"infer_error", "speaker embedding failed"}}}});
  r = rt.run({(rt.runner_bin / "Corventa.exe").string(), "--request", req.string()});
  EXPECT_EQ(r.exit_code, 1);
  // Unlike Palomir, the whole standard error is this one line with no traceback after it.
  EXPECT_EQ(r.stderr_text, "CosyVoice3 runner failed: speaker embedding failed\n");
  EXPECT_FALSE(fs::exists(rt.art / "cosyvoice3_report.json"));

  // An unreadable request file fails outside the "runner failed" wrapper, with the operating
  // system's message.
  r = rt.run({(rt.runner_bin / "Corventa.exe").string(), "--request", (rt.art / "missing.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stderr_text.find("CosyVoice3 runner failed"), std::string::npos);
  EXPECT_NE(r.stderr_text.find("No such file or directory"), std::string::npos);
}

TEST(LudraneModule, TranscribesThroughTheInterpreter) {
  Runtime rt;
  const fs::path models = rt.dir / "runtime" / "models" / "funasr";
  // The model, VAD and punctuation folders exist but are empty; the request only names them.
  for (const char* d : {"seaco-paraformer-zh", "fsmn-vad", "ct-punc"}) fs::create_directories(models / d);
  const fs::path report_path = rt.dir / "outputs" / "asr" / "funasr_report_1.json";
  const Json request = {{"model_key", "funasr_asr"}, {"model_id", "iic/funasr"},
                        {"model_path", (models / "seaco-paraformer-zh").string()}, {"vad_model_path", (models / "fsmn-vad").string()},
                        {"punc_model_path", (models / "ct-punc").string()}, {"audio_path", (rt.dir / "ref.wav").string()},
                        {"language", "zh"}, {"device", "cuda:0"}, {"report_path", report_path.string()}};
  const fs::path req = rt.write_request("funasr_request_1.json", request);
  ProcessResult r = rt.run(ludrane_command(rt.runner_bin, req));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text + r.stderr_text, "");
  const Json report = tavirel_api::read_json_file(report_path);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"engine", "language", "transcript_text", "segments", "warnings"}));
  EXPECT_EQ(report["transcript_text"], "你好，世界。");
  EXPECT_EQ(report["segments"][0]["words"].size(), 4u);
  EXPECT_EQ(report["warnings"].size(), 1u);
  const auto model = recorded_calls(rt.calls, "AutoModel");
  ASSERT_EQ(model.size(), 1u);
  // The request asks for cuda:0, yet the recorded model is built on cpu.
  EXPECT_EQ(model[0]["kwargs"]["device"], "cpu");
  EXPECT_EQ(model[0]["kwargs"]["vad_kwargs"]["max_single_segment_time"], 60000);
  EXPECT_EQ(recorded_calls(rt.calls, "AutoModel.generate")[0]["kwargs"]["batch_size_s"], 300);

  struct Case {
    Json control;
    std::function<void(Json&)> edit;
    std::string line;
  } cases[] = {
      {{{"funasr", {{"import_error", "torch is missing"}}}}, [](Json&) {}, "FunASR failed: Python package 'funasr' is not installed in the ASR environment: torch is missing; sys.path=["},
      {Json::object(), [&](Json& q) { q["audio_path"] = (rt.dir / "gone.wav").string(); }, "FunASR failed: Audio file is missing: " + (rt.dir / "gone.wav").string()},
      {Json::object(), [](Json& q) { q.erase("model_path"); }, "FunASR failed: 'model_path'"},
      {{{"funasr", {{"generate_error", "decoding failed"}}}}, [](Json&) {}, "FunASR failed: decoding failed"},
  };
  for (const auto& c : cases) {
    // Removing the report before each row lets the final check prove that this row's failure wrote
    // none.
    fs::remove(report_path);
    rt.write_control(c.control);
    // Each row edits a fresh copy, so edits never accumulate across rows.
    Json q = request;
    c.edit(q);
    r = rt.run(ludrane_command(rt.runner_bin, rt.write_request("funasr_request_2.json", q)));
    EXPECT_EQ(r.exit_code, 1) << c.line;
    // Compares only a prefix, because some messages continue with run-specific text such as the
    // sys.path list.
    EXPECT_EQ(r.stderr_text.substr(0, c.line.size()), c.line) << r.stderr_text;
    // Exactly one newline: each failure is a single line with no traceback.
    EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 1) << r.stderr_text;
    EXPECT_FALSE(fs::exists(report_path));
  }

  // An unreadable request is the interpreter's error report; a bad command line is a usage error.
  r = rt.run(ludrane_command(rt.runner_bin, rt.dir / "missing.json"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stderr_text.find("Traceback"), std::string::npos);
  EXPECT_EQ(r.stderr_text.find("FunASR failed"), std::string::npos);
  auto usage = ludrane_command(rt.runner_bin, req);
  // Keeps the interpreter, "-c" and the code, dropping "--request" and its path.
  usage.resize(3);
  r = rt.run(usage);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.stderr_text.find("the following arguments are required: --request"), std::string::npos);
}

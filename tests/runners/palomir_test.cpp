// The IndexTTS2 runner's own logic over a fake model library.
#include <gtest/gtest.h>

#include "runners/support.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/runners/palomir.hpp"
#include "tavirel_api/runners/values.hpp"

using tavirel_api::Json;
using namespace tavirel_api::runners;
using namespace tavirel_api::runners::palomir;
using tavirel_test::runners::FakeHost;
namespace fs = std::filesystem;

namespace {

// Each call records its arguments. On the call numbered fail_on_call (1-based) it throws. It then
// replays reports through the hook, and on the call numbered no_output_on_call it writes no file.
// Otherwise it writes 800 frames per character in the format from formats, or mono 2-byte 16000 Hz
// by default. A 13-character text gives 10400 frames, which is 0.65 s.
struct FakeModel : IndexTts2Model {
  std::vector<Json> calls;
  ProgressHook hook;
  std::vector<std::pair<Json, std::optional<std::string>>> reports;  // sent to the hook on every call
  int fail_on_call = 0;
  int no_output_on_call = 0;
  std::map<int, WavFormat> formats;
  void set_progress_hook(ProgressHook h) override { hook = std::move(h); }
  void infer(const Json& kwargs) override {
    calls.push_back(kwargs);
    const int n = static_cast<int>(calls.size());
    if (n == fail_on_call) throw RunnerError("RuntimeError", "CUDA out of memory");
    if (hook)
      for (const auto& [v, d] : reports) hook(v, d);
    if (n == no_output_on_call) return;
    const WavFormat f = formats.count(n) ? formats[n] : WavFormat{1, 2, 16000};
    WavWriter out(kwargs["output_path"].get<std::string>(), f);
    const std::string data(tavirel_api::text::length(kwargs["text"].get<std::string>()) * 800 * f.frame_bytes(), '\1');
    out.write(data.data(), data.size());
    out.close();
  }
};

// imports counts model-class imports, so a reused runtime can be shown to skip the import.
struct FakeLibrary : IndexTts2Library {
  int imports = 0;
  std::vector<Json> constructions;
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  void import_model_class() override { ++imports; }
  std::shared_ptr<IndexTts2Model> create_model(const Json& kwargs) override {
    constructions.push_back(kwargs);
    return model;
  }
};

// The fixture's target text has 13 characters, with clause marks after the 2nd, 5th and 13th.
// Tests use this to get three cues.
struct SynthesisRun {
  tavirel_test::TempDir dir;
  FakeHost host;
  FakeLibrary library;
  Services services{host, library};
  std::vector<ProgressTriple> progress;
  ProgressCallback callback = [this](int p, const std::string& m, const std::optional<std::string>& l) {
    progress.push_back({p, m, l});
  };
  Json request;

  SynthesisRun() {
    tavirel_test::write_text(dir / "ref.wav", "reference bytes");
    request = tavirel_test::runners::voice_runner_request(
        "job-1", "index_tts2", "IndexTeam/IndexTTS-2", "你好，世界！今天天气很好。",
        {dir / "runtime" / "models" / "index-tts2", dir / "repo", dir / "ref.wav", dir / "art"});
  }
  Json report() { return tavirel_api::read_json_file(dir / "art" / "index_tts2_report.json"); }
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& p : progress) out.push_back(p.progress);
    return out;
  }
  // Returns the exception text, or "" on success. A null runtime means nothing is offered for
  // reuse.
  std::string failure(std::shared_ptr<IndexTts2Runtime> runtime = nullptr) {
    try {
      run_synthesis(request, 0, services, std::move(runtime), callback);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

}  // namespace

// Cuts fall after sentence and clause marks. Closing quotes stay with the text before them, and
// opening quotes start a new chunk. Whitespace between chunks is dropped, and runs of marks stay
// together. An ASCII "," cuts, while "." and "!" followed by a space do not. "……" never cuts, and
// empty or whitespace-only text gives no chunks.
TEST(PalomirText, SplitsAtPunctuationKeepingClosingMarks) {
  struct Case {
    const char* text;
    std::vector<std::string> chunks;
  } cases[] = {
      {"你好，世界！今天天气很好。", {"你好，", "世界！", "今天天气很好。"}},
      {"他说：“走吧。”然后离开", {"他说：", "“走吧。”", "然后离开"}},
      {"他问：「真的？」 我说：是的。", {"他问：", "「真的？」", "我说：", "是的。"}},
      {"第一句。\n\n第二句！！”第三句", {"第一句。", "第二句！！”", "第三句"}},
      {"好。 ”对", {"好。", "”对"}},
      {"Hello, world. Bye!", {"Hello,", "world. Bye!"}},
      {"，你好", {"，", "你好"}},
      {"a，，b", {"a，，", "b"}},
      {"。。", {"。。"}},
      {"一：二", {"一：", "二"}},
      {"一……二", {"一……二"}},
      {"", {}},
      {" \n\t\u3000", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_semantic_timeline_text(c.text), c.chunks) << c.text;
  // The table of marks holds 12 characters.
  EXPECT_EQ(tavirel_api::text::length(SEMANTIC_TIMELINE_PUNCTUATION), 12u);
}

// A "speech synthesis i/n" description decides the value, whatever the numeric progress. n is
// clamped so that i ≤ n and n ≥ 1 ("7 / 5" becomes 5/5, "0/0" becomes 1/1). A saving description,
// or 0.95 with no text, gives 67. Bare values map 0.2, 0.5, 0.85 and 0.89 to 47, 56, 65 and 66.
// 0.19 with an unknown description reports nothing.
TEST(PalomirProgress, MapsModelReports) {
  struct Case {
    double value;
    const char* desc;
    std::optional<ProgressTriple> want;
  } cases[] = {
      {0.1, "speech synthesis 1/4", ProgressTriple{50, "IndexTTS2 synthesis 1/4", "IndexTTS2 segment progress 1/4"}},
      {0.1, "speech synthesis 2/4", ProgressTriple{55, "IndexTTS2 synthesis 2/4", "IndexTTS2 segment progress 2/4"}},
      {0.1, "speech synthesis 3/4", ProgressTriple{60, "IndexTTS2 synthesis 3/4", "IndexTTS2 segment progress 3/4"}},
      {0.1, "speech synthesis  7 / 5", ProgressTriple{66, "IndexTTS2 synthesis 5/5", "IndexTTS2 segment progress 5/5"}},
      {0.1, "speech synthesis 0/0", ProgressTriple{66, "IndexTTS2 synthesis 1/1", "IndexTTS2 segment progress 1/1"}},
      {0.1, "speech synthesis 1/44", ProgressTriple{44, "IndexTTS2 synthesis 1/44", "IndexTTS2 segment progress 1/44"}},
      {0.3, "speech synthesis 3/4", ProgressTriple{60, "IndexTTS2 synthesis 3/4", "IndexTTS2 segment progress 3/4"}},
      {0.95, "saving audio...", ProgressTriple{67, "IndexTTS2 saving audio", "IndexTTS2 saving generated audio"}},
      {0.95, "", ProgressTriple{67, "IndexTTS2 saving audio", "IndexTTS2 saving generated audio"}},
      {0.2, "", ProgressTriple{47, "IndexTTS2 synthesis running", "IndexTTS2 model progress 0.20"}},
      {0.5, "", ProgressTriple{56, "IndexTTS2 synthesis running", "IndexTTS2 model progress 0.50"}},
      {0.85, "", ProgressTriple{65, "IndexTTS2 synthesis running", "IndexTTS2 model progress 0.85"}},
      {0.89, "", ProgressTriple{66, "IndexTTS2 synthesis running", "IndexTTS2 model progress 0.89"}},
      {0.19, "gpt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(map_index_tts2_model_progress(c.value, c.desc), c.want) << c.value << " " << c.desc;
  // A value that is not numeric is an error, not a skipped report.
  EXPECT_THROW(map_index_tts2_model_progress(Json("half"), ""), RunnerError);
}

TEST(PalomirInference, ArgumentsDefaultsAndConversions) {
  const Json defaults = index_tts2_infer_arguments("/a/ref.wav", "text", "/a/out.wav", Json::object());
  // The defaults appear in table order, with the caller's three paths first.
  EXPECT_EQ(defaults.dump(),
            R"({"spk_audio_prompt":"/a/ref.wav","text":"text","output_path":"/a/out.wav","emo_audio_prompt":null,)"
            R"("emo_alpha":1.0,"emo_vector":null,"use_emo_text":false,"emo_text":null,"use_random":false,)"
            R"("interval_silence":200,"verbose":false,"max_text_tokens_per_segment":120,"do_sample":true,"top_p":0.8,)"
            R"("top_k":30,"temperature":0.8,"length_penalty":0.0,"num_beams":3,"repetition_penalty":10.0,"max_mel_tokens":1500})");
  const Json given = index_tts2_infer_arguments(
      "r", "t", "o",
      {{"top_k", "30"}, {"use_random", "false"}, {"emo_text", ""}, {"emo_audio_prompt", ""}, {"num_beams", 2.9},
       {"emo_vector", {0.1, 0.2}}, {"temperature", "0.5"}, {"do_sample", 0}});
  EXPECT_EQ(given["top_k"], 30);
  // The non-empty string "false" counts as true. Only non-string falsy values such as 0 give
  // false.
  EXPECT_EQ(given["use_random"], true);
  // Empty strings become null for emo_text and emo_audio_prompt.
  EXPECT_TRUE(given["emo_text"].is_null());
  EXPECT_TRUE(given["emo_audio_prompt"].is_null());
  // 2.9 is truncated to 2, not rounded.
  EXPECT_EQ(given["num_beams"], 2);
  EXPECT_EQ(given["emo_vector"], Json({0.1, 0.2}));
  EXPECT_EQ(given["temperature"], 0.5);
  EXPECT_EQ(given["do_sample"], false);
  // top_k values of zero or below, and values that truncate to zero such as 0.5, become null.
  for (const Json& top_k : {Json(0), Json(-5), Json(0.5)})
    EXPECT_TRUE(index_tts2_infer_arguments("r", "t", "o", {{"top_k", top_k}})["top_k"].is_null());
  // The first bad value in table order is the one reported.
  try {
    // emo_alpha comes before max_mel_tokens in the table, so its bad value is the one reported.
    index_tts2_infer_arguments("r", "t", "o", {{"max_mel_tokens", "many"}, {"emo_alpha", "strong"}});
    ADD_FAILURE();
  } catch (const RunnerError& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: 'strong'");
  }
  EXPECT_THROW(positive_int_or_none(Json()), RunnerError);
  // Neither null nor the string "2.5" is accepted as a positive integer.
  EXPECT_THROW(positive_int_or_none(Json("2.5")), RunnerError);
}

TEST(PalomirRun, SegmentSynthesisEndToEnd) {
  SynthesisRun r;
  // On every call the model reports 0.95 "saving audio", which maps to 67 between cue steps.
  r.library.model->reports = {{0.95, "saving audio"}};
  r.request["params"] = {{"semantic_segment_synthesis", true}, {"interval_silence", -50}, {"mode", "zero_shot"}};
  ASSERT_EQ(r.failure(), "");
  // 42 is the target-text stage. 51, 59 and 66 are cues 1 to 3, each followed by the model's 67,
  // and 68 comes after the join.
  EXPECT_EQ(r.percents(), (std::vector<int>{33, 36, 38, 42, 51, 67, 59, 67, 66, 67, 68}));
  EXPECT_EQ(r.progress[4].message, "IndexTTS2 segment cue 1/3");
  EXPECT_EQ(r.progress[4].log_message, "IndexTTS2 segment cue=1 total=3 text=你好，");
  EXPECT_EQ(r.progress[3].log_message, "IndexTTS2 target text chars=13");
  // Each chunk went to the model with the unclamped silence; the join used none.
  ASSERT_EQ(r.library.model->calls.size(), 3u);
  EXPECT_EQ(r.library.model->calls[0]["interval_silence"], -50);
  // Each cue uses the prepared copy of the reference in the art folder, not the original path.
  EXPECT_EQ(r.library.model->calls[0]["spk_audio_prompt"], (r.dir / "art" / "reference_prompt.wav").string());
  const Json report = r.report();
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "model", "mode", "target_text", "reference_audio_path",
                                            "prepared_reference_audio_path", "timing_source", "cues", "runtime_reused",
                                            "timings", "outputs", "elapsed_seconds"}));
  EXPECT_EQ(report["timing_source"], "tts_segment_synthesis");
  // Cues are contiguous: each one starts where the previous one ended.
  EXPECT_EQ(report["cues"][1]["start_seconds"], report["cues"][0]["end_seconds"]);
  // The three cues have 3 + 3 + 7 = 13 characters at 800 frames each. 10400 frames at 16000 Hz is
  // 0.65 s.
  EXPECT_EQ(report["outputs"][0]["samples"], 13 * 800);
  EXPECT_EQ(report["outputs"][0]["duration_seconds"], 0.65);
  std::vector<std::string> stages;
  for (const auto& [k, v] : report["timings"].items()) stages.push_back(k);
  EXPECT_EQ(stages, (std::vector<std::string>{"import_runtime_seconds", "model_load_seconds", "normalize_reference_audio_seconds",
                                              "inference_total_seconds", "normalize_lip16k_audio_seconds",
                                              "read_audio_info_seconds", "total_elapsed_seconds"}));
  // The temporary per-cue folder is gone after the join.
  EXPECT_FALSE(fs::exists(r.dir / "art" / SEGMENT_FOLDER));
  // Without FFmpeg the prepared reference and the lip-sync copy are byte copies.
  EXPECT_EQ(tavirel_test::read_text(r.dir / "art" / "reference_prompt.wav"), "reference bytes");
  EXPECT_EQ(tavirel_test::read_text(r.dir / "art" / "generated_voice_lip16k.wav"),
            tavirel_test::read_text(r.dir / "art" / "generated_voice.wav"));
}

// With no params the mode defaults to zero_shot. The single cue keeps the untrimmed text and
// points at the final output file.
TEST(PalomirRun, DefaultsSingleChunkAndOneInference) {
  SynthesisRun r;
  r.request.erase("params");
  r.request["text"] = " 只有一句 ";
  ASSERT_EQ(r.failure(), "");
  Json report = r.report();
  EXPECT_EQ(report["mode"], "zero_shot");
  EXPECT_EQ(report["outputs"][0]["params"], Json::object());
  ASSERT_EQ(report["cues"].size(), 1u);
  EXPECT_EQ(report["cues"][0]["text"], " 只有一句 ");
  EXPECT_EQ(report["cues"][0]["audio_path"], report["outputs"][0]["path"]);
  const Json& built = r.library.constructions.at(0);
  const std::string model_dir = r.request["model_dir"].get<std::string>();
  // The config is read from config.yaml inside the model folder. fp16 defaults on, and deepspeed
  // and the CUDA kernel default off.
  EXPECT_EQ(built.dump(), R"({"model_dir":")" + model_dir + R"(","cfg_path":")" + model_dir +
                              R"(/config.yaml","use_fp16":true,"use_deepspeed":false,"use_cuda_kernel":false})");
  // The model cache is placed under the repository's checkpoints/hf_cache.
  EXPECT_EQ(r.host.env["HF_HUB_CACHE"], (r.dir / "repo" / "checkpoints" / "hf_cache").string());
  EXPECT_EQ(r.host.path.front(), (r.dir / "repo").string());

  SynthesisRun one;
  one.request["params"] = {{"semantic_segment_synthesis", false}};
  ASSERT_EQ(one.failure(), "");
  report = one.report();
  // With segment synthesis off, the cue list is empty, there is no timing source, and the whole
  // text goes to a single inference.
  EXPECT_EQ(report["cues"], Json::array());
  EXPECT_TRUE(report["timing_source"].is_null());
  EXPECT_EQ(one.library.model->calls.size(), 1u);
}

TEST(PalomirRun, ReusesAMatchingRuntime) {
  SynthesisRun r;
  auto runtime = run_synthesis(r.request, 0, r.services, nullptr, r.callback);
  r.progress.clear();
  auto again = run_synthesis(r.request, 0, r.services, runtime, r.callback);
  EXPECT_EQ(again, runtime);
  // The reused runtime is not imported again.
  EXPECT_EQ(r.library.imports, 1);
  EXPECT_EQ(r.percents().front(), 35);
  EXPECT_EQ(r.report()["runtime_reused"], true);
  // The model-load timing key is present even when the runtime is reused.
  EXPECT_TRUE(r.report()["timings"].contains("model_load_seconds"));
  r.request["params"] = {{"fp16", false}};
  auto third = run_synthesis(r.request, 0, r.services, runtime, r.callback);
  EXPECT_NE(third, runtime);
  EXPECT_EQ(r.report()["runtime_reused"], false);
  // matches accepts differently written forms of the same paths, such as trailing slashes, "./"
  // and doubled separators.
  EXPECT_TRUE(runtime->matches(r.dir / "repo/", r.dir / "./runtime/models/index-tts2", r.dir / "repo/checkpoints//hf_cache", true,
                               false, false));
}

// Each row starts a fresh fixture and records the message prefix and the progress seen before the
// failure. The order of checks follows from this: repo_dir, the reference path and string params
// fail before any progress. A missing file or text fails after 38. Parameter conversion fails
// inside the first cue, after 51. Model failures stop at the cue that failed. A mismatched format
// of cue 2 is found only after cue 3, when the cues are joined. model_id fails last, after 68.
TEST(PalomirRun, FailureRows) {
  struct Case {
    std::function<void(SynthesisRun&)> setup;
    std::string want;
    std::vector<int> progress;  // reported before the failure
  } cases[] = {
      {[](SynthesisRun& r) { r.request.erase("repo_dir"); }, "'repo_dir'", {}},
      {[](SynthesisRun& r) { r.request["reference_audio_path"] = ""; }, "IndexTTS2 zero-shot synthesis requires reference_audio_path", {}},
      {[](SynthesisRun& r) { r.request["reference_audio_path"] = (r.dir / "none.wav").string(); }, "Reference audio not found: ", {33, 36, 38}},
      {[](SynthesisRun& r) { r.request.erase("text"); }, "'text'", {33, 36, 38}},
      {[](SynthesisRun& r) { r.request["params"] = {{"top_p", "high"}}; }, "could not convert string to float: 'high'", {33, 36, 38, 42, 51}},
      {[](SynthesisRun& r) { r.request["params"] = "fast"; }, "'str' object has no attribute 'get'", {}},
      {[](SynthesisRun& r) { r.library.model->fail_on_call = 2; }, "CUDA out of memory", {33, 36, 38, 42, 51, 59}},
      {[](SynthesisRun& r) { r.library.model->no_output_on_call = 2; }, "IndexTTS2 segment cue did not produce audio: 世界！", {33, 36, 38, 42, 51, 59}},
      {[](SynthesisRun& r) {
         r.request["params"] = {{"semantic_segment_synthesis", false}};
         r.library.model->no_output_on_call = 1;
       },
       "No audio generated", {33, 36, 38, 42}},
      {[](SynthesisRun& r) { r.library.model->formats[2] = {1, 2, 24000}; }, "IndexTTS2 semantic segment audio format mismatch", {33, 36, 38, 42, 51, 59, 66}},
      {[](SynthesisRun& r) { r.request.erase("model_id"); }, "'model_id'", {33, 36, 38, 42, 51, 59, 66, 68}},
  };
  for (auto& c : cases) {
    SynthesisRun r;
    c.setup(r);
    const std::string got = r.failure();
    // Only the prefix is compared, because the not-found message ends with a temporary path.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    EXPECT_EQ(r.percents(), c.progress) << c.want;
    // No failure row writes the report, even those that fail after all audio was made.
    EXPECT_FALSE(fs::exists(r.dir / "art" / "index_tts2_report.json")) << c.want;
  }
}

TEST(PalomirProgram, ExitStatusAndFailureLine) {
  SynthesisRun r;
  std::string err;
  const auto write = [&err](const std::string& s) { err += s; };
  tavirel_test::write_text(r.dir / "req.json", "\xEF\xBB\xBF" + tavirel_api::dump_indented(r.request));
  EXPECT_EQ(run_request_file(r.dir / "req.json", r.services, write), 0);
  EXPECT_EQ(err, "");

  // The first run made three calls, so the fourth call fails. That is the first cue of the next
  // run.
  r.library.model->fail_on_call = static_cast<int>(r.library.model->calls.size()) + 1;
  EXPECT_EQ(run_request_file(r.dir / "req.json", r.services, write), 1);
  EXPECT_EQ(err.substr(0, err.find('\n')), "IndexTTS2 runner failed: CUDA out of memory");
  // After the one-line summary, the error stream also carries the exception's type and message.
  EXPECT_NE(err.find("RuntimeError: CUDA out of memory"), std::string::npos);

  for (const char* body : {"[1, 2]", "\"text\"", "{broken"}) {
    err.clear();
    tavirel_test::write_text(r.dir / "bad.json", body);
    EXPECT_EQ(run_request_file(r.dir / "bad.json", r.services, write), 1);
    // Requests that are not objects, and broken JSON, fail with status 1 without the
    // runner-failure summary line. The last body's output names JSONDecodeError.
    EXPECT_EQ(err.find("IndexTTS2 runner failed"), std::string::npos) << err;
  }
  EXPECT_NE(err.find("JSONDecodeError"), std::string::npos);
}

// The runtime folder is two levels above the model folder. Its environment and tool folders are
// found from there, and the .pyd files under site-packages subfolders mark the extra DLL folders.
TEST(PalomirEnvironment, ModulePathAndHuggingFaceCache) {
  tavirel_test::TempDir dir;
  const fs::path runtime = dir / "R";
  for (const char* sub : {"envs/windows/index-tts2/Lib/site-packages/a", "envs/windows/index-tts2/Lib/site-packages/b",
                          "tools/python310/Lib", "tools/python310/DLLs", "models/x"})
    fs::create_directories(runtime / sub);
  for (const char* f : {"a/x.pyd", "a/y.pyd", "b/z.pyd"})
    tavirel_test::write_text(runtime / "envs/windows/index-tts2/Lib/site-packages" / f, "");
  FakeHost host;
  host.path = {"/usr/lib/python3.11"};
  ensure_index_tts2_runtime_paths(runtime / "models" / "x", host);
  // The repeated call must not add path entries a second time.
  ensure_index_tts2_runtime_paths(runtime / "models" / "x", host);
  const fs::path site = fs::canonical(runtime) / "envs/windows/index-tts2/Lib/site-packages";
  // site-packages, DLLs and Lib are put ahead of the existing entry, in that order.
  EXPECT_EQ(host.path, (std::vector<std::string>{site.string(), (fs::canonical(runtime) / "tools/python310/DLLs").string(),
                                                 (fs::canonical(runtime) / "tools/python310/Lib").string(),
                                                 "/usr/lib/python3.11"}));
  // DLL folders are a Windows facility: nothing is registered here, but the candidates are known.
  EXPECT_EQ(host.dll_directories.empty(), !kWindowsHost);
  const auto candidates = index_tts2_dll_candidates(runtime / "models" / "x");
  // Nine candidates are listed. The last two are the site-packages subfolders that hold .pyd
  // files, a before b.
  ASSERT_EQ(candidates.size(), 9u);
  EXPECT_EQ(candidates[7], site / "a");
  EXPECT_EQ(candidates[8], site / "b");

  FakeHost empty;
  ensure_index_tts2_runtime_paths(dir / "elsewhere" / "models" / "y", empty);
  // A model folder whose runtime has no such layout leaves the module path unchanged.
  EXPECT_TRUE(empty.path.empty());
  // A model folder needs a grandparent, the runtime folder; "/x" has only "/" above it.
  for (const char* shallow : {"/", "/x"})
    EXPECT_THROW(ensure_index_tts2_runtime_paths(shallow, empty), RunnerError) << shallow;
  // "/x/y" has the needed grandparent "/", so it passes without adding anything.
  EXPECT_NO_THROW(ensure_index_tts2_runtime_paths("/x/y", empty));
  EXPECT_TRUE(empty.path.empty());

  FakeHost env;
  env.env["HF_HOME"] = "/old";
  configure_huggingface_offline_cache(dir / "C" / "checkpoints" / "hf_cache", env);
  EXPECT_TRUE(fs::is_directory(dir / "C" / "checkpoints" / "hf_cache"));
  // HF_HOME is replaced with the cache's parent folder, even though a value was already set.
  EXPECT_EQ(env.env["HF_HOME"], (dir / "C" / "checkpoints").string());
  EXPECT_EQ(env.env["HF_HUB_CACHE"], (dir / "C" / "checkpoints" / "hf_cache").string());
  EXPECT_EQ(env.env["TRANSFORMERS_CACHE"], env.env["HF_HUB_CACHE"]);
  // Both offline flags are set to "1", so the libraries do not try to download.
  EXPECT_EQ(env.env["HF_HUB_OFFLINE"], "1");
  EXPECT_EQ(env.env["TRANSFORMERS_OFFLINE"], "1");
}

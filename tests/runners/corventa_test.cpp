// The CosyVoice3 runner's chunking and run over a fake model library.
#include <gtest/gtest.h>

#include "runners/support.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/runners/corventa.hpp"
#include "tavirel_api/runners/values.hpp"

using tavirel_api::Json;
using namespace tavirel_api::runners;
using namespace tavirel_api::runners::corventa;
using tavirel_test::runners::FakeHost;
namespace fs = std::filesystem;

namespace {

// Builds a string of n copies of unit. The default is one CJK character, so text::length of the
// result is n while its byte size is three times larger. For example, chars(3) is 9 bytes and
// counts as 3 characters.
std::string chars(std::size_t n, const char* unit = "字") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}
// Converts each part to its length in characters rather than bytes, so the chunking expectations
// below can be written as character counts.
std::vector<std::size_t> lengths(const std::vector<std::string>& parts) {
  std::vector<std::size_t> out;
  for (const auto& p : parts) out.push_back(tavirel_api::text::length(p));
  return out;
}

// Holds one entry per inference call, counting the frames that call produced. Because the runner
// saves a single speech object, all chunks end up in one file.
struct FakeSpeech : CosyVoice3Speech {
  std::vector<std::size_t> pieces;  // frames per piece
  std::size_t piece_count() const override { return pieces.size(); }
  // Writes the summed frames as frames*2 bytes of filler under format {1, 2, sample_rate}, so each
  // counted frame becomes one 2-byte sample. With two 31-character chunks at 100 frames per
  // character, the file holds 6200 samples, which is what the run test expects.
  void save(const fs::path& path, std::int64_t sample_rate) override {
    std::size_t frames = 0;
    for (auto p : pieces) frames += p;
    WavWriter out(path, {1, 2, static_cast<int>(sample_rate)});
    const std::string data(frames * 2, '\2');
    out.write(data.data(), data.size());
  }
};

// frontend decides whether the runner sees a text frontend. text_normalize wraps its input in
// brackets, so the report can show whether normalization ran. yield_nothing makes inference add no
// audio.
struct FakeModel : CosyVoice3Model {
  bool frontend = true;
  bool yield_nothing = false;
  std::vector<std::string> inferred;
  std::vector<double> speeds;
  std::int64_t sample_rate() override { return 24000; }
  bool has_text_normalize() override { return frontend; }
  std::string text_normalize(const std::string& text) override { return "[" + text + "]"; }
  std::vector<std::string> text_normalize_split(const std::string& text) override {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Cuts after each "。" and keeps the mark with its piece. It steps by 3 because the mark is
    // three bytes in UTF-8. Example: chars(30)+"。"+chars(30)+"。" gives two pieces of 31 characters
    // each.
    for (std::size_t at; (at = text.find("。", start)) != std::string::npos; start = at + 3) out.push_back(text.substr(start, at + 3 - start));
    // Whatever follows the last "。" becomes a final piece, so text without a trailing mark is not
    // lost.
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
  }
  std::unique_ptr<CosyVoice3Speech> new_speech() override { return std::make_unique<FakeSpeech>(); }
  // Records every chunk and speed, even when yield_nothing is set. That lets tests check the calls
  // the runner made while the speech object stays empty.
  void inference_zero_shot(const std::string& chunk, const std::string& prompt, const std::string& wav, double speed,
                           CosyVoice3Speech& speech) override {
    inferred.push_back(chunk);
    speeds.push_back(speed);
    if (yield_nothing) return;
    // Adds 100 frames per character of the chunk. Sample counts in the report can therefore be
    // traced back to chunk lengths.
    static_cast<FakeSpeech&>(speech).pieces.push_back(tavirel_api::text::length(chunk) * 100);
  }
};

// Every load_model call is recorded and returns the same shared model, so tests can read the
// inferred chunks after the run. torchaudio_info reports no info for any path.
struct FakeLibrary : CosyVoice3Library {
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  std::vector<Json> loads;
  void import_runtime() override {}
  std::shared_ptr<CosyVoice3Model> load_model(const Json& kwargs) override {
    loads.push_back(kwargs);
    return model;
  }
  std::optional<AudioInfo> torchaudio_info(const fs::path&) override { return std::nullopt; }
};

// Each instance owns a fresh temporary folder holding a reference file whose content is plain
// text, not audio. It also builds a request whose target text is two 31-character sentences.
// Progress triples are collected through callback.
struct CosyRun {
  tavirel_test::TempDir dir;
  FakeHost host;
  FakeLibrary library;
  Services services{host, library};
  std::vector<ProgressTriple> progress;
  ProgressCallback callback = [this](int p, const std::string& m, const std::optional<std::string>& l) {
    progress.push_back({p, m, l});
  };
  Json request;
  CosyRun() {
    tavirel_test::write_text(dir / "ref.wav", "ref");
    request = tavirel_test::runners::voice_runner_request(
        "j", "cosyvoice3", "FunAudioLLM/CosyVoice3", chars(30) + "。" + chars(30) + "。",
        {dir / "models" / "cosyvoice3", dir / "repo", dir / "ref.wav", dir / "art"});
  }
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& p : progress) out.push_back(p.progress);
    return out;
  }
  // Runs synthesis and returns the exception text, or "" on success. A null runtime means no
  // existing runtime is offered for reuse.
  std::string failure(std::shared_ptr<CosyVoice3Runtime> runtime = nullptr) {
    try {
      run_synthesis(request, 0, services, std::move(runtime), callback);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Reads the report the runner writes into the "art" folder. Failure tests check that this file
  // is absent.
  Json report() { return tavirel_api::read_json_file(dir / "art" / "cosyvoice3_report.json"); }
};

}  // namespace

// The prefix is added only when the text lacks the end-of-prompt marker. Text that already
// contains "<|endofprompt|>" is returned as given. The prefix itself is 43 characters.
TEST(CorventaChunks, PromptText) {
  EXPECT_EQ(prompt_text_for_cosyvoice3(""), PROMPT_PREFIX);
  EXPECT_EQ(prompt_text_for_cosyvoice3("参考"), std::string(PROMPT_PREFIX) + "参考");
  EXPECT_EQ(prompt_text_for_cosyvoice3("a<|endofprompt|>b"), "a<|endofprompt|>b");
  EXPECT_EQ(tavirel_api::text::length(PROMPT_PREFIX), 43u);
}

TEST(CorventaChunks, CutsByLength) {
  // 150 characters at a 60-character limit split as 60, 60 and the 30 that remain.
  EXPECT_EQ(lengths(split_synthesis_chunk_by_length(chars(150), 60)), (std::vector<std::size_t>{60, 60, 30}));
  // A sentence mark too early falls back to the comma; one at index 60 is still inside the window.
  std::string early = chars(20) + "。" + chars(24) + "，" + chars(54);
  // The "。" sits at index 20 and the "，" at index 45, so the first piece is 20+1+24+1 = 46
  // characters and ends with the comma.
  EXPECT_EQ(lengths(split_synthesis_chunk_by_length(early, 60)).front(), 46u);
  std::string at60 = chars(60) + "。" + chars(39);
  // The mark at index 60 is kept, so the first piece is 61 characters.
  EXPECT_EQ(lengths(split_synthesis_chunk_by_length(at60, 60)).front(), 61u);
  std::string ellipsis = chars(60) + "……" + chars(10);
  auto parts = split_synthesis_chunk_by_length(ellipsis, 60);
  // Both "…" characters stay on the first piece (60+2 = 62), so the ellipsis is never split in
  // half.
  EXPECT_EQ(lengths(parts).front(), 62u);
  EXPECT_TRUE(tavirel_api::text::ends_with(parts.front(), "……"));
  // Text shorter than the limit comes back whole, leading and trailing spaces included.
  EXPECT_EQ(split_synthesis_chunk_by_length(" 短句 ", 60), std::vector<std::string>{" 短句 "});
  // -1 means none of the given marks occurs. "：" is not among "。，".
  EXPECT_EQ(natural_split_index("ab：c", 60, "。，"), -1);
}

TEST(CorventaChunks, MergesShortPiecesAndRepairsBoundaries) {
  const std::string prompt(PROMPT_PREFIX);  // minimum 22
  // 10, 30 and 10 characters are all joined into one 50-character piece.
  EXPECT_EQ(lengths(merge_short_synthesis_chunks({chars(10), chars(30), chars(10)}, prompt)), (std::vector<std::size_t>{50}));
  // 30 + 30 = 60 fits the maximum, so the two pieces merge even though the first ends with "、".
  EXPECT_EQ(lengths(merge_short_synthesis_chunks({chars(29) + "、", chars(30)}, prompt)), (std::vector<std::size_t>{60}));
  // 40 + 40 = 80 exceeds 60, so the joined text is re-cut into 60 and 20.
  EXPECT_EQ(lengths(merge_short_synthesis_chunks({chars(39) + "、", chars(40)}, prompt)), (std::vector<std::size_t>{60, 20}));
  // A lone short piece is kept rather than dropped, even though it is below the minimum.
  EXPECT_EQ(merge_short_synthesis_chunks({chars(10) + "、"}, prompt), std::vector<std::string>{chars(10) + "、"});
  // Pieces that hold only whitespace, including the ideographic space, are dropped entirely.
  EXPECT_TRUE(merge_short_synthesis_chunks({" ", "\u3000"}, prompt).empty());
  // A prompt of 241 characters sets the enforced maximum; the text keeps its order.
  const auto enforced = merge_short_synthesis_chunks({chars(50, "a"), chars(30, "b"), chars(30, "c"), chars(10, "d")}, chars(241));
  std::string joined;
  for (const auto& p : enforced) joined += p;
  EXPECT_EQ(joined, chars(50, "a") + chars(30, "b") + chars(30, "c") + chars(10, "d"));
  for (auto n : lengths(enforced)) EXPECT_LE(n, 60u);
  // With a 240-character prompt, 200 characters come out as 60, 60, 60, 20.
  EXPECT_EQ(lengths(merge_short_synthesis_chunks({chars(100), chars(100)}, chars(240))), (std::vector<std::size_t>{60, 60, 60, 20}));
}

// The last chunk always maps to 65, and earlier chunks rise toward it. In the run test the two
// chunks report 54 and then 65.
TEST(CorventaChunks, ProgressPerChunk) {
  const auto series = [](std::size_t n) {
    std::vector<int> out;
    for (std::size_t i = 1; i <= n; ++i) out.push_back(chunk_progress(i, n));
    return out;
  };
  EXPECT_EQ(series(1), (std::vector<int>{65}));
  EXPECT_EQ(series(2), (std::vector<int>{54, 65}));
  EXPECT_EQ(series(4), (std::vector<int>{49, 54, 60, 65}));
  EXPECT_EQ(series(6), (std::vector<int>{48, 51, 54, 58, 62, 65}));
}

// The speed arrives as the string "1.25" and reaches the model as the number 1.25 for both chunks.
// The prompt log counts 43 prefix characters plus 4 given characters, which is 47.
TEST(CorventaRun, ChunksReportAndProgress) {
  CosyRun r;
  r.request["params"] = {{"prompt_text", "参考文本"}, {"speed", "1.25"}, {"model_name", "cosyvoice3"}};
  ASSERT_EQ(r.failure(), "");
  // 33 through 42 are setup stages, 54 and 65 are the two chunks, and 66 and 68 come after
  // inference.
  EXPECT_EQ(r.percents(), (std::vector<int>{33, 36, 38, 40, 42, 54, 65, 66, 68}));
  EXPECT_EQ(r.progress[3].log_message, "CosyVoice3 prompt text chars=47");
  EXPECT_EQ(r.progress[5].log_message, "CosyVoice3 inference chunk=1 total=2 chars=31");
  EXPECT_EQ(r.library.model->speeds, (std::vector<double>{1.25, 1.25}));
  // With no fp16 parameter the model is loaded with fp16 true.
  EXPECT_EQ(r.library.loads.at(0).dump(), R"({"model_dir":")" + (r.dir / "models" / "cosyvoice3").string() + R"(","fp16":true})");
  EXPECT_EQ(r.host.path.front(), (r.dir / "repo").string());
  // The repository goes first on the module path and its Matcha-TTS folder goes last.
  EXPECT_EQ(r.host.path.back(), (r.dir / "repo" / "third_party" / "Matcha-TTS").string());
  const Json report = r.report();
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "model", "mode", "target_text", "reference_audio_path",
                                            "prepared_reference_audio_path", "prompt_text", "chunk_count", "synthesis_chunks",
                                            "chunk_timings", "runtime_reused", "timings", "outputs", "elapsed_seconds"}));
  // The frontend's brackets show that the prefixed prompt was normalized.
  EXPECT_EQ(report["prompt_text"], "[" + std::string(PROMPT_PREFIX) + "参考文本]");
  EXPECT_EQ(report["chunk_count"], 2);
  EXPECT_EQ(report["chunk_timings"][1]["index"], 2);
  EXPECT_EQ(report["outputs"][0]["sample_rate"], 24000);
  // 2 chunks × 31 characters × 100 frames = 6200.
  EXPECT_EQ(report["outputs"][0]["samples"], 6200);
  // The report echoes params as given, so the speed stays the string "1.25".
  EXPECT_EQ(report["outputs"][0]["params"]["speed"], "1.25");
  EXPECT_EQ(report["timings"].size(), 10u);
}

// Without params the speed defaults to 1.0 and the prompt is the bare prefix. Because the frontend
// reports no normalizer, the prompt keeps no brackets.
TEST(CorventaRun, DefaultsWithoutFrontendAndReuse) {
  CosyRun r;
  r.request.erase("params");
  r.library.model->frontend = false;
  auto runtime = run_synthesis(r.request, 0, r.services, nullptr, r.callback);
  Json report = r.report();
  EXPECT_EQ(report["prompt_text"], PROMPT_PREFIX);
  EXPECT_EQ(report["chunk_count"], 2);  // cut by length only
  EXPECT_EQ(report["outputs"][0]["params"], Json::object());
  EXPECT_EQ(r.library.model->speeds.front(), 1.0);
  r.progress.clear();
  // Passing back the runtime from the previous call, with unchanged settings, returns that same
  // pointer. The first progress value is then 35 instead of 33.
  EXPECT_EQ(run_synthesis(r.request, 0, r.services, runtime, r.callback), runtime);
  EXPECT_EQ(r.percents().front(), 35);
  EXPECT_EQ(r.report()["runtime_reused"], true);
  r.request["params"] = {{"fp16", 0}};
  // Changing fp16 makes the old runtime unusable, so a new one is built. The numeric 0 reaches the
  // loader as false.
  EXPECT_NE(run_synthesis(r.request, 0, r.services, runtime, r.callback), runtime);
  EXPECT_EQ(r.library.loads.back()["fp16"], false);
}

// Each row starts from a fresh fixture. It lists the message prefix and the progress that must be
// seen before the failure. The rows show the order of checks: report_path and the reference path
// fail before any progress; a missing file fails after 38; the speed fails after 40; blank text
// fails after 42 with no chunks; an empty model fails after both chunks; model_id fails only after
// 68.
TEST(CorventaRun, FailureRows) {
  struct Case {
    std::function<void(CosyRun&)> setup;
    std::string want;
    std::vector<int> progress;
  } cases[] = {
      {[](CosyRun& r) { r.request.erase("report_path"); }, "'report_path'", {}},
      {[](CosyRun& r) { r.request["reference_audio_path"] = nullptr; }, "CosyVoice3 zero-shot synthesis requires reference_audio_path", {}},
      {[](CosyRun& r) { r.request["reference_audio_path"] = (r.dir / "none.wav").string(); }, "Reference audio not found: ", {33, 36, 38}},
      {[](CosyRun& r) { r.request["params"] = {{"speed", nullptr}}; }, "float() argument must be a string or a real number, not 'NoneType'", {33, 36, 38, 40}},
      {[](CosyRun& r) { r.request["text"] = "   "; }, "No audio generated", {33, 36, 38, 40, 42}},
      {[](CosyRun& r) { r.library.model->yield_nothing = true; }, "No audio generated", {33, 36, 38, 40, 42, 54, 65}},
      {[](CosyRun& r) { r.request.erase("model_id"); }, "'model_id'", {33, 36, 38, 40, 42, 54, 65, 66, 68}},
  };
  for (auto& c : cases) {
    CosyRun r;
    c.setup(r);
    const std::string got = r.failure();
    // Only the prefix is compared, because the not-found message ends with a temporary path.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    EXPECT_EQ(r.percents(), c.progress) << c.want;
    // No failure row leaves a report, even the model_id failure that happens after all progress.
    EXPECT_FALSE(fs::exists(r.dir / "art" / "cosyvoice3_report.json")) << c.want;
  }
}

TEST(CorventaProgram, FailureIsOneLine) {
  CosyRun r;
  r.request.erase("model_id");
  tavirel_test::write_text(r.dir / "req.json", tavirel_api::dump_indented(r.request));
  std::string err;
  // run_request_file turns the exception into exit status 1 and a single stderr line with a
  // "CosyVoice3 runner failed: " prefix.
  EXPECT_EQ(run_request_file(r.dir / "req.json", r.services, [&err](const std::string& s) { err += s; }), 1);
  EXPECT_EQ(err, "CosyVoice3 runner failed: 'model_id'\n");
  // Both WAV files stay; no report.
  EXPECT_TRUE(fs::exists(r.dir / "art" / "generated_voice.wav"));
  EXPECT_TRUE(fs::exists(r.dir / "art" / "generated_voice_lip16k.wav"));
}

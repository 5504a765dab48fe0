// The FunASR runner: environment paths, device choice, the report from raw results.
#include <gtest/gtest.h>

#include "runners/support.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/runners/ludrane.hpp"
#include "tavirel_api/runners/values.hpp"

using tavirel_api::Json;
using namespace tavirel_api::runners;
using namespace tavirel_api::runners::ludrane;
using tavirel_test::runners::FakeHost;
namespace fs = std::filesystem;

namespace {

// Returns whatever result is preset, so format tests can feed raw results. Every generate argument
// set is recorded.
struct FakeModel : FunAsrModel {
  Json result;
  std::vector<Json> calls;
  Json generate(const Json& kwargs) override {
    calls.push_back(kwargs);
    return result;
  }
};

struct FakeLibrary : FunAsrLibrary {
  bool installed = true;
  bool cuda = false;
  int cuda_queries = 0;
  std::vector<Json> constructions;
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  // When installed is false, this throws the same kind of error a missing package would raise, so
  // the install-failure message can be tested.
  void import_funasr() override {
    if (!installed) throw RunnerError("ModuleNotFoundError", "No module named 'funasr'");
  }
  std::shared_ptr<FunAsrModel> auto_model(const Json& kwargs) override {
    constructions.push_back(kwargs);
    return model;
  }
  // Counts the queries so tests can prove that an explicit "cpu" never asks for CUDA.
  bool cuda_available() override {
    ++cuda_queries;
    return cuda;
  }
};

}  // namespace

TEST(LudraneReport, TimestampWordsAndSegments) {
  // Timestamps are in milliseconds, one pair per character that is not punctuation. "，" and "。"
  // use no pair, so the four pairs map to 你 好 世 界, each 0.2 s long.
  Json result = Json::parse(R"({"text": "你好，世界。", "timestamp": [[0, 200], [200, 400], [400, 600], [600, 800]]})");
  Json segments = format_segments(result);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].dump(),
            R"({"start_seconds":0.0,"end_seconds":0.8,"text":"你好，世界。","words":[{"text":"你","start_seconds":0.0,"end_seconds":0.2},)"
            R"({"text":"好","start_seconds":0.2,"end_seconds":0.4},{"text":"世","start_seconds":0.4,"end_seconds":0.6},)"
            R"({"text":"界","start_seconds":0.6,"end_seconds":0.8}]})");

  // Zero-length and malformed pairs make no word; the segment spans the usable pairs.
  segments = format_segments(Json::parse(R"({"text": "你好呀", "timestamp": [[0, 100], [100, 100], [300]]})"));
  // [100, 100] has zero length and [300] has no end, so only 你 gets a word. The segment ends at
  // 0.1 s.
  EXPECT_EQ(segments[0]["words"].size(), 1u);
  EXPECT_EQ(segments[0]["end_seconds"], 0.1);
  // Extra pairs still widen the segment; texts holding numbers are read as numbers.
  segments = format_segments(Json::parse(R"({"text": "好", "timestamp": [["1500", "2000"], [2000, 2600]]})"));
  // The string "1500" is read as 1500 ms, which is 1.5 s.
  EXPECT_EQ(segments[0]["words"][0]["start_seconds"], 1.5);
  // The second pair has no character, yet it pushes the segment end to 2600 ms, which is 2.6 s.
  EXPECT_EQ(segments[0]["end_seconds"], 2.6);
  // No usable pair: no "words" key at all.
  segments = format_segments(Json::parse(R"({"text": "好", "timestamp": [[5, 5]]})"));
  EXPECT_FALSE(segments[0].contains("words"));
}

// A usable sentence_info is preferred over timestamps. Texts are trimmed, blank sentences and
// non-object entries are skipped, and sentence segments carry no words. An end of 1234 ms becomes
// 1.234 s.
TEST(LudraneReport, SentencesFirstRecordAndTimes) {
  Json result = Json::parse(R"({"text": "a b", "timestamp": [[0, 10]],
      "sentence_info": [{"start": 0, "end": 1234, "text": " 第一句。 "}, {"start": 1234, "end": 2000, "text": "  "}, "odd"]})");
  EXPECT_EQ(format_segments(result).dump(), R"([{"start_seconds":0.0,"end_seconds":1.234,"text":"第一句。"}])");
  // All sentence texts blank: the timestamp path instead.
  result["sentence_info"] = Json::parse(R"([{"start": 0, "end": 1, "text": ""}])");
  // The segment now carries words, which shows the timestamp path was taken.
  EXPECT_TRUE(format_segments(result)[0].contains("words"));

  // An array yields its first element only when that element is an object. An object yields
  // itself. Anything else, including an empty array or a bare string, yields an empty object.
  EXPECT_EQ(first_record(Json::parse(R"([{"text": "x"}, {"text": "y"}])"))["text"], "x");
  EXPECT_EQ(first_record(Json::parse(R"(["x"])")), Json::object());
  EXPECT_EQ(first_record(Json::parse(R"({"text": "x"})"))["text"], "x");
  EXPECT_EQ(first_record(Json::parse("[]")), Json::object());
  EXPECT_EQ(first_record(Json("text")), Json::object());

  // null, non-numeric strings, arrays and non-finite strings all read as 0.0 seconds instead of
  // failing.
  for (const char* bad : {"null", "\"soon\"", "[1]", "\"nan\"", "\"inf\""}) EXPECT_EQ(milliseconds_to_seconds(Json::parse(bad)), 0.0) << bad;
  EXPECT_EQ(milliseconds_to_seconds(1234), 1.234);
  EXPECT_EQ(milliseconds_to_seconds(Json("2500.5")), 2.501);  // rounded from the exact binary value, as the interpreter does
  // Latin words and ASCII "," and "." become tokens and CJK characters are split one by one. CJK
  // quotes, brackets and "!" are dropped.
  EXPECT_EQ(timestamp_tokens("A, b.“你”（好）!"), (std::vector<std::string>{"A", ",", "b", ".", "你", "好"}));
  // The span runs from the smallest to the largest value across the pairs, here 100 to 900 ms. A
  // pair missing its end gives 0 to 0.
  EXPECT_EQ(timestamp_start_end(Json::parse("[[300, 200], [100, 900]]")), (std::pair<double, double>{0.1, 0.9}));
  EXPECT_EQ(timestamp_start_end(Json::parse("[[1]]")), (std::pair<double, double>{0.0, 0.0}));
}

TEST(LudraneDevice, FallsBackToCpuWithAWarning) {
  FakeLibrary lib;
  // "cpu" is taken as is, without a warning and without a CUDA query.
  EXPECT_EQ(resolve_device("cpu", lib), (std::pair<std::string, std::vector<std::string>>{"cpu", {}}));
  EXPECT_EQ(resolve_device("  ", lib).first, "cpu");  // blank -> cuda:0 -> no CUDA here
  EXPECT_EQ(lib.cuda_queries, 1);
  const auto fallback = resolve_device("cuda:0", lib);
  EXPECT_EQ(fallback.first, "cpu");
  // A requested CUDA device that is unavailable falls back to CPU. The fallback adds this warning
  // instead of failing.
  EXPECT_EQ(fallback.second, std::vector<std::string>{
                                 "CUDA device cuda:0 was requested, but this ASR Python runtime cannot access CUDA; falling back to CPU."});
  lib.cuda = true;
  // When CUDA is available, the device string is kept exactly as given, including its case.
  EXPECT_EQ(resolve_device("CUDA:1", lib).first, "CUDA:1");
}

// The three model folders and the audio file must exist. The empty-array result gives an empty
// transcript, and the blank language becomes "zh".
TEST(LudraneTranscribe, CallsAndFailures) {
  tavirel_test::TempDir dir;
  for (const char* d : {"m/seaco-paraformer-zh", "m/fsmn-vad", "m/ct-punc"}) fs::create_directories(dir / d);
  tavirel_test::write_text(dir / "a.wav", "audio");
  FakeHost host;
  FakeLibrary lib;
  Services services{host, lib};
  Json request = {{"model_key", "funasr_asr"}, {"model_id", "x"}, {"model_path", (dir / "m/seaco-paraformer-zh").string()},
                  {"vad_model_path", (dir / "m/fsmn-vad").string()}, {"punc_model_path", (dir / "m/ct-punc").string()},
                  {"audio_path", (dir / "a.wav").string()}, {"language", ""}, {"device", "cpu"},
                  {"report_path", (dir / "out" / "r.json").string()}};
  lib.model->result = Json::array();
  Json report = transcribe(request, services);
  EXPECT_EQ(report.dump(), R"({"engine":"funasr","language":"zh","transcript_text":"","segments":[],"warnings":[]})");
  // The VAD model is built with a 60000 ms limit on a single segment, and updates are turned off.
  EXPECT_EQ(lib.constructions[0]["vad_kwargs"].dump(), R"({"max_single_segment_time":60000})");
  EXPECT_EQ(lib.constructions[0]["disable_update"], true);
  EXPECT_EQ(lib.model->calls[0].dump(), R"({"input":")" + (dir / "a.wav").string() + R"(","batch_size_s":300,"output_timestamp":true})");
  // The explicit "cpu" device means CUDA was never queried.
  EXPECT_EQ(lib.cuda_queries, 0);

  const auto failure = [&](Json req) {
    try {
      transcribe(req, services);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  Json missing = request;
  missing.erase("vad_model_path");
  // A missing key fails with the key name in quotes.
  EXPECT_EQ(failure(missing), "'vad_model_path'");
  Json absent = request;
  absent["punc_model_path"] = (dir / "none").string();
  EXPECT_EQ(failure(absent), "FunASR punctuation model is missing: " + (dir / "none").string());
  // A request that is not an object is rejected before any path checks.
  EXPECT_EQ(failure(Json::array()), "Request JSON must be an object");
  lib.installed = false;
  host.path = {"/x", "it's"};
  // The message lists the module path in Python repr style. An entry holding an apostrophe is
  // therefore shown in double quotes.
  EXPECT_EQ(failure(request),
            "Python package 'funasr' is not installed in the ASR environment: No module named 'funasr'; sys.path=['/x', \"it's\"]");
}

// The request file starts with a UTF-8 byte-order mark, which must be accepted. The report path's
// missing parent folders are created.
TEST(LudraneTranscribe, ServeWritesTheReportOrTheFailureLine) {
  tavirel_test::TempDir dir;
  fs::create_directories(dir / "m");
  tavirel_test::write_text(dir / "a.wav", "audio");
  FakeHost host;
  FakeLibrary lib;
  Services services{host, lib};
  Json request = {{"model_path", (dir / "m").string()}, {"vad_model_path", (dir / "m").string()},
                  {"punc_model_path", (dir / "m").string()}, {"audio_path", (dir / "a.wav").string()},
                  {"report_path", (dir / "deep" / "asr" / "r.json").string()}};
  tavirel_test::write_text(dir / "req.json", "\xEF\xBB\xBF" + tavirel_api::dump_indented(request));
  std::string err;
  const auto write = [&err](const std::string& s) { err += s; };
  EXPECT_EQ(serve_request_file(dir / "req.json", services, write), 0);
  EXPECT_EQ(err, "");
  const std::string written = tavirel_test::read_text(dir / "deep" / "asr" / "r.json");
  // The report is written as JSON indented by two spaces, beginning with the engine key.
  EXPECT_EQ(written.substr(0, 23), "{\n  \"engine\": \"funasr\",");
  EXPECT_EQ(written.back(), '}');

  lib.installed = false;
  EXPECT_EQ(serve_request_file(dir / "req.json", services, write), 1);
  EXPECT_EQ(err.rfind("FunASR failed: Python package 'funasr' is not installed", 0), 0u);
  // A runner failure gives status 1 and exactly one line on the error stream.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  tavirel_test::write_text(dir / "broken.json", "{");
  // Unlike the failure above, unparsable request JSON is not turned into status 1. The error
  // propagates as a RunnerError.
  EXPECT_THROW(serve_request_file(dir / "broken.json", services, write), RunnerError);
}

TEST(LudraneEnvironment, ProjectRootsAndPaths) {
  tavirel_test::TempDir dir;
  // The canonical form is used because candidate roots are compared as resolved paths. A temporary
  // folder reached through a link would not match otherwise.
  const fs::path root = fs::canonical(dir.path());
  for (const char* d : {"runtime/envs/windows/asr/Lib/site-packages", "runtime/envs/windows/asr/Scripts",
                        "runtime/envs/windows/asr/Library/bin", "runtime/tools/python310/Lib", "runtime/tools/python310/DLLs"})
    fs::create_directories(root / d);
  const fs::path exe = root / "runtime/envs/windows/asr/Scripts/python.exe";
  tavirel_test::write_text(exe, "");

  FakeHost host;
  host.exe = exe.string();
  // The interpreter's own candidate (runtime/envs/windows) holds no layout; only the project root does.
  EXPECT_EQ(candidate_project_roots(host), std::vector<fs::path>{root / "runtime/envs/windows"});
  host.env["TAVIREL_PROJECT_ROOT"] = (root / "runtime" / "..").string();
  // The TAVIREL_PROJECT_ROOT value is normalized ("runtime/.." becomes the root) and placed ahead
  // of the interpreter-derived candidate.
  EXPECT_EQ(candidate_project_roots(host), (std::vector<fs::path>{root, root / "runtime/envs/windows"}));

  const std::string sep(1, kPathListSeparator);
  host.path = {"/usr/lib/python3.11"};
  host.env["PATH"] = (root / "runtime/envs/windows/asr/Scripts").string() + sep + "/usr/bin";
  ensure_asr_runtime_paths(host);
  // The second call must add nothing, so repeated runs never duplicate entries.
  ensure_asr_runtime_paths(host);
  // site-packages goes ahead of existing entries. The standard library's Lib and DLLs folders are
  // appended after them.
  EXPECT_EQ(host.path, (std::vector<std::string>{(root / "runtime/envs/windows/asr/Lib/site-packages").string(), "/usr/lib/python3.11",
                                                 (root / "runtime/tools/python310/Lib").string(),
                                                 (root / "runtime/tools/python310/DLLs").string()}));
  // DLLs and Library/bin are put ahead. The Scripts entry that was already on PATH is not added a
  // second time.
  EXPECT_EQ(host.env["PATH"], (root / "runtime/tools/python310/DLLs").string() + sep +
                                  (root / "runtime/envs/windows/asr/Library/bin").string() + sep +
                                  (root / "runtime/envs/windows/asr/Scripts").string() + sep + "/usr/bin");
  // DLL folders are registered only on a Windows host: six there, none elsewhere.
  EXPECT_EQ(host.dll_directories.size(), kWindowsHost ? 6u : 0u);
}

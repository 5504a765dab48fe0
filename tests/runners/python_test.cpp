// The boundary with the embedded interpreter: value conversions, errors both ways, the host,
// and the IndexTTS2 progress hook as the library calls it.
#include <gtest/gtest.h>

#include <cstdlib>

#include <pybind11/eval.h>

#include "runners/support.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/runners/embedded_python.hpp"
#include "tavirel_api/runners/palomir.hpp"
#include "tavirel_api/runners/python_bridge.hpp"
#include "tavirel_api/runners/python_libraries.hpp"

using tavirel_api::Json;
using namespace tavirel_api::runners;
namespace fs = std::filesystem;

namespace {

// Starts one interpreter for the whole test binary and puts the fixture packages at the front of
// sys.path, so every test imports them first.
class PythonEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Static, so the argv array outlives SetUp while the interpreter may still refer to it.
    static const char* argv[] = {"runners_python_test"};
    python_ = std::make_unique<EmbeddedPython>(1, argv);
    py::module_::import("sys").attr("path").attr("insert")(0, tavirel_test::runners::python_fixtures().string());
  }
  // Resetting here shuts the interpreter down before static destruction runs.
  void TearDown() override { python_.reset(); }

 private:
  std::unique_ptr<EmbeddedPython> python_;
};

// Registering during static initialisation runs SetUp before any test; gtest takes ownership of
// the environment.
const auto* const kPython = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

}  // namespace

TEST(PythonBridge, ValuesCrossBothWays) {
  // 18446744073709551615 is the largest unsigned 64-bit value, and it must survive the round trip
  // exactly.
  const Json value = Json::parse(R"({"a": [1, 2.5, "三", null, true], "b": {"c": 18446744073709551615}})");
  EXPECT_EQ(from_python(to_python(value)), value);
  py::object tuple = py::eval("(1, (2, 3), 10**30, 1.0)");
  // Tuples become arrays. 10**30 does not fit 64 bits, so it becomes a double, while 1.0 keeps its
  // decimal point.
  EXPECT_EQ(from_python(tuple).dump(), "[1,[2,3],1e+30,1.0]");
  // A non-string dict key becomes its text form, so 1 becomes "1".
  EXPECT_EQ(from_python(py::eval("{1: 'x'}")), Json({{"1", "x"}}));
  EXPECT_EQ(from_python(py::eval("__import__('fractions').Fraction(1, 4)")), 0.25);
  // The loop builds 501 nested lists, which is deep enough that conversion must fail with
  // RunnerError instead of recursing without limit.
  py::exec("deep = []\nfor _ in range(500): deep = [deep]");
  EXPECT_THROW(from_python(py::globals()["deep"]), RunnerError);
}

// A model result with no JSON form fails plainly, naming where it stands.
TEST(PythonBridge, UnreadableResultsNameTheirField) {
  const auto failure = [](const char* expression) {
    try {
      from_python(py::eval(expression));
    } catch (const RunnerError& e) {
      return e.kind() + ": " + e.what();
    }
    return std::string("no error");
  };
  // 10**400 is too large even for a double, so the error names its path in the result.
  EXPECT_EQ(failure("{'segments': [{'end': 10**400}]}"),
            "ValueError: model result segments[0].end is an integer too large to read");
  EXPECT_EQ(failure("[{'text': '\\ud800'}]"), "ValueError: model result [0].text is text that is not valid Unicode");
  // 2**70 is exactly representable as a double, so it converts without error.
  EXPECT_EQ(from_python(py::eval("2**70")), Json(1180591620717411303424.0));
}

TEST(PythonBridge, ErrorsKeepKindMessageAndTrace) {
  try {
    call_python([] { py::exec("def f():\n    raise ValueError('bad value')\nf()"); });
    ADD_FAILURE();
  } catch (const RunnerError& e) {
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_STREQ(e.what(), "bad value");
    EXPECT_NE(e.trace().find("Traceback (most recent call last)"), std::string::npos);
    EXPECT_NE(e.trace().find("in f"), std::string::npos);
    // error_trace returns the same trace the exception carries.
    EXPECT_EQ(error_trace(e), e.trace());
  }
  // A RunnerError raised by C++ code that Python called arrives there as the built-in kind.
  py::globals()["fail"] = py::cpp_function([] { throw RunnerError("FileNotFoundError", "gone"); });
  py::exec("try:\n    fail()\nexcept FileNotFoundError as e:\n    caught = str(e)");
  EXPECT_EQ(py::globals()["caught"].cast<std::string>(), "gone");
}

TEST(PythonBridge, HostChangesThePathAndTheProcessEnvironment) {
  PythonHost host;
  host.insert_module_path(0, "/front");
  // An index past the end appends, so SIZE_MAX puts the entry last.
  host.insert_module_path(SIZE_MAX, "/back");
  const auto path = host.module_path();
  EXPECT_EQ(path.front(), "/front");
  EXPECT_EQ(path.back(), "/back");
  host.set_env("TAVIREL_BRIDGE_PROBE", "1");
  EXPECT_EQ(host.get_env("TAVIREL_BRIDGE_PROBE"), "1");
  // set_env changes the real process environment, which is visible through getenv.
  EXPECT_STREQ(std::getenv("TAVIREL_BRIDGE_PROBE"), "1");
  EXPECT_FALSE(host.get_env("TAVIREL_BRIDGE_ABSENT"));
  EXPECT_EQ(host.add_dll_directory("/tmp"), kWindowsHost);
}

TEST(PythonBridge, ModelProgressReachesTheCallback) {
  tavirel_test::TempDir dir;
  tavirel_test::write_text(dir / "ref.wav", "ref");
  // Segment synthesis is off, so the text runs as one inference, which is why the message below
  // says "1/1".
  const Json request = {{"model_id", "m"}, {"model_dir", (dir / "runtime" / "models" / "x").string()},
                        {"repo_dir", (dir / "repo").string()}, {"text", "一句话。"},
                        {"reference_audio_path", (dir / "ref.wav").string()}, {"params", {{"semantic_segment_synthesis", false}}},
                        {"output_wav_path", (dir / "art" / "v.wav").string()},
                        {"output_lip16k_wav_path", (dir / "art" / "l.wav").string()},
                        {"report_path", (dir / "art" / "r.json").string()}};
  PythonHost host;
  auto library = make_index_tts2_python_library();
  palomir::Services services{host, *library};
  std::vector<ProgressTriple> seen;
  // A null runtime makes the run load the model; the returned runtime is passed back in the second
  // run.
  auto runtime = palomir::run_synthesis(request, 0, services, nullptr,
                                        [&seen](int p, const std::string& m, const std::optional<std::string>& l) {
                                          seen.push_back({p, m, l});
                                        });
  // The stand-in reports 0.1 (not shown), "speech synthesis 1/1" by name and "saving audio" by position.
  std::vector<int> percents;
  for (const auto& s : seen) percents.push_back(s.progress);
  // Seven reports; the fifth, 66, is the synthesis message.
  EXPECT_EQ(percents, (std::vector<int>{33, 36, 38, 42, 66, 67, 68}));
  EXPECT_EQ(seen[4].message, "IndexTTS2 synthesis 1/1");
  EXPECT_EQ(host.get_env("HF_HUB_OFFLINE"), "1");

  // An error of the callback fails the inference, and with it the run.
  try {
    palomir::run_synthesis(request, 0, services, runtime, [](int p, const std::string&, const std::optional<std::string>&) {
      // Throwing at 66 aborts inside the library's inference, and the error's kind and message
      // reach the caller unchanged.
      if (p == 66) throw RunnerError("ValueError", "job was cancelled");
    });
    ADD_FAILURE();
  } catch (const RunnerError& e) {
    EXPECT_EQ(e.kind(), "ValueError");
    EXPECT_STREQ(e.what(), "job was cancelled");
  }
}

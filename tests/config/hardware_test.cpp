#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.hpp"
#include "tavirel_api/config/hardware.hpp"

namespace fs = std::filesystem;
using namespace tavirel_api;
using tavirel_test::ScopedEnv;
using tavirel_test::TempDir;
using tavirel_test::write_script;

namespace {

// Puts a folder of stand-in programs first on PATH for the test's lifetime.
class StandIns {
 public:
  StandIns() : path_("PATH", (tmp_.path() / "bin").string() + ":/usr/bin:/bin") { fs::create_directories(dir()); }
  fs::path dir() const { return tmp_.path() / "bin"; }
  void gpu(const std::string& body) { write_script(dir(), "nvidia-smi", body); }
  void memory(const std::string& body) { write_script(dir(), "powershell.exe", body); }

 private:
  // Declared before path_, so on destruction PATH is restored before the folder is removed.
  TempDir tmp_;
  ScopedEnv path_;
};

struct ProbeCase {
  std::string label;
  std::string script;
  MemoryMb expected;
};
// Lets gtest print a case by its label in failure messages.
std::ostream& operator<<(std::ostream& os, const ProbeCase& c) { return os << c.label; }

class GpuProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(GpuProbe, ReadsFirstCardOrNull) {
  StandIns bin;
  bin.gpu(GetParam().script);
  EXPECT_EQ(detect_primary_gpu_memory_total_mb(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    StandIn, GpuProbe,
    ::testing::Values(ProbeCase{"two_cards", "printf '8192\\n6144\\n'", 8192},
                      ProbeCase{"fraction", "printf '\\n  \\n12288.5\\n'", 12288},
                      ProbeCase{"fraction_truncated", "echo 8192.9", 8192},
                      ProbeCase{"zero", "echo 0", 0},
                      ProbeCase{"first_line_not_number", "printf 'N/A\\n8192\\n'", std::nullopt},
                      ProbeCase{"no_output", "printf '\\n\\n'", std::nullopt},
                      ProbeCase{"infinite", "echo inf", std::nullopt},
                      ProbeCase{"not_a_number", "echo nan", std::nullopt},
                      ProbeCase{"fails", "echo 8192; exit 9", std::nullopt}),
    [](const auto& info) { return info.param.label; });

class MemoryProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(MemoryProbe, ReadsBytesAsMbOrNull) {
  StandIns bin;
  bin.memory(GetParam().script);
  EXPECT_EQ(detect_system_memory_total_mb(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    StandIn, MemoryProbe,
    ::testing::Values(ProbeCase{"exact", "echo ' 17179869184 '", 16384},
                      ProbeCase{"one_byte_less", "echo 17179869183", 16383},
                      ProbeCase{"empty", "true", std::nullopt},
                      ProbeCase{"not_integer", "echo 16.5", std::nullopt},
                      ProbeCase{"fails", "echo 17179869184; exit 1", std::nullopt}),
    [](const auto& info) { return info.param.label; });

TEST(Probes, MissingProgramsStartNothing) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  int calls = 0;
  // The runner counts calls; with neither program on PATH it must never be invoked.
  ProcessRunner counting = [&](const std::vector<std::string>&, const ProcessOptions&) {
    ++calls;
    return ProcessResult{};
  };
  EXPECT_EQ(detect_primary_gpu_memory_total_mb(counting), std::nullopt);
  EXPECT_EQ(detect_system_memory_total_mb(counting), std::nullopt);
  EXPECT_EQ(calls, 0);
}

TEST(Probes, PassTheQueriesAndTimeOuts) {
  StandIns bin;
  bin.gpu("exit 0");
  bin.memory("exit 0");
  std::vector<std::vector<std::string>> seen;
  std::vector<long long> timeouts;
  // Records each argv and time-out, and answers with a card figure or a byte count depending on
  // the program name.
  ProcessRunner recording = [&](const std::vector<std::string>& argv, const ProcessOptions& options) {
    seen.push_back(argv);
    timeouts.push_back(options.timeout.count());
    ProcessResult r;
    r.stdout_text = argv[0] == "nvidia-smi" ? "24576\n" : "68719476736\r\n";
    return r;
  };
  EXPECT_EQ(detect_primary_gpu_memory_total_mb(recording), 24576);
  // A CRLF-terminated byte count parses: 68719476736 / 1048576 = 65536.
  EXPECT_EQ(detect_system_memory_total_mb(recording), 65536);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"nvidia-smi", "--query-gpu=memory.total", "--format=csv,noheader,nounits"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"powershell.exe", "-NoProfile", "-Command",
                                               "(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory"}));
  // The card query gets a time-out of 2000 and the memory query 3000, in the options' units.
  EXPECT_EQ(timeouts, (std::vector<long long>{2000, 3000}));
}

TEST(Probes, TimedOutOrUnstartableGivesNull) {
  StandIns bin;
  bin.gpu("exit 0");
  bin.memory("exit 0");
  ProcessRunner timed_out = [](const std::vector<std::string>&, const ProcessOptions&) {
    ProcessResult r;
    // Exit code 124 with a printed figure still gives null.
    r.exit_code = 124;
    r.stdout_text = "8192\n";
    return r;
  };
  ProcessRunner unstartable = [](const std::vector<std::string>&, const ProcessOptions&) {
    ProcessResult r;
    r.exit_code = 127;
    // A process that failed to start reports a start errno and gives null.
    r.start_errno = 13;
    return r;
  };
  EXPECT_EQ(detect_primary_gpu_memory_total_mb(timed_out), std::nullopt);
  EXPECT_EQ(detect_system_memory_total_mb(timed_out), std::nullopt);
  EXPECT_EQ(detect_primary_gpu_memory_total_mb(unstartable), std::nullopt);
  EXPECT_EQ(detect_system_memory_total_mb(unstartable), std::nullopt);
}

TEST(Probes, HangingCardQueryIsKilled) {
  StandIns bin;
  // The script prints a figure and then hangs; the default runner's time-out ends it, and the
  // figure is discarded.
  bin.gpu("echo 8192; exec sleep 30");
  EXPECT_EQ(detect_primary_gpu_memory_total_mb(), std::nullopt);
}

TEST(DetectPlatform, LowerCasedSystemName) {
  const std::string p = detect_platform();
  // Only checked to be non-empty, except on Linux, where it must be "linux".
  EXPECT_FALSE(p.empty());
#if defined(__linux__)
  EXPECT_EQ(p, "linux");
#endif
}

TEST(Recommendations, ReferenceClipLength) {
  // Unknown, zero, negative, or at most 8192 gives 10 seconds; up to 12288 gives 12; anything
  // above gives 16.
  const std::vector<std::pair<MemoryMb, double>> cases{{std::nullopt, 10.0}, {0, 10.0},   {-5, 10.0},
                                                       {8192, 10.0},         {8193, 12.0}, {12288, 12.0},
                                                       {12289, 16.0}};
  for (const auto& [mb, seconds] : cases)
    EXPECT_EQ(recommended_cosyvoice3_reference_duration_seconds(mb), seconds) << (mb ? *mb : -999);
}

TEST(Recommendations, IndexTts2Params) {
  const Json light{{"num_beams", 1}, {"do_sample", false}, {"max_mel_tokens", 1200}};
  const Json full{{"num_beams", 3}, {"do_sample", true}, {"max_mel_tokens", 1500}};
  // Anything from 1 to 8192 gets the light settings.
  EXPECT_EQ(recommended_index_tts2_voice_params(8192), light);
  EXPECT_EQ(recommended_index_tts2_voice_params(1), light);
  // More than 8192, zero, negative or unknown memory gets the full settings.
  for (MemoryMb mb : {MemoryMb(8193), MemoryMb(0), MemoryMb(-1), MemoryMb()})
    EXPECT_EQ(recommended_index_tts2_voice_params(mb), full);
  Json changed = recommended_index_tts2_voice_params(4096);
  changed["num_beams"] = 99;
  // Each call returns its own value, so editing one result does not change later ones.
  EXPECT_EQ(recommended_index_tts2_voice_params(4096), light);
}

TEST(Recommendations, Concurrency) {
  // Unknown or at most 16384 gives 1 heavy job; up to 32768 gives 2; above that gives 3.
  const std::vector<std::pair<MemoryMb, int>> cases{{std::nullopt, 1}, {-1, 1},    {16384, 1},
                                                    {16385, 2},        {32768, 2}, {32769, 3}};
  for (const auto& [mb, heavy] : cases) {
    EXPECT_EQ(recommended_gpu_heavy_concurrency(mb), heavy);
    // Parallel workflows are always one more than the heavy concurrency.
    EXPECT_EQ(recommended_max_parallel_workflows(mb), heavy + 1);
  }
}

TEST(Recommendations, HostVariants) {
  struct Case {
    HostMemory host;
    int heavy, parallel;
  };
  const std::vector<Case> cases{
      {{.gpu_memory_total_mb = 40960, .system_memory_total_mb = std::nullopt}, 1, 2},
      {{.gpu_memory_total_mb = 40960, .system_memory_total_mb = 131072}, 3, 4},
      {{.gpu_memory_total_mb = 24576, .system_memory_total_mb = 65536}, 2, 3},
      {{.gpu_memory_total_mb = 8192, .system_memory_total_mb = 32768}, 1, 2},
      {{.gpu_memory_total_mb = std::nullopt, .system_memory_total_mb = 131072}, 1, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recommended_gpu_heavy_concurrency_for_host(c.host), c.heavy);
    EXPECT_EQ(recommended_max_parallel_workflows_for_host(c.host), c.parallel);
  }
}

}  // namespace

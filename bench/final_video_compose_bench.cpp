// The final video composer on a 60 s 1080 x 1920 avatar video: the whole build with burned
// subtitles, and with two masked, shadowed picture-in-picture tracks as well; beside each, the
// part of the build spent outside the FFmpeg run (cue source, subtitle files, command, manifest).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/core/run_command.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"

using namespace tavirel_api;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Length of the generated avatar video and its tone, and the span the composer builds over.
constexpr int SECONDS = 60;

// Temporary root, the three generated media inputs and settings pointing at that root; the
// destructor removes the whole root.
struct Fixture {
  fs::path root, source, clip, still;
  std::shared_ptr<const Settings> settings;
  std::string ffmpeg;

  // Each call prefixes `-y -v error`, so existing outputs are overwritten and only errors are
  // printed; the process result is not inspected.
  void make(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{ffmpeg, "-y", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.timeout = std::chrono::minutes(30);
    run_process(argv, options);
  }

  Fixture() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array, not
    // a string literal.
    char pattern[] = "/tmp/tavirel-compose-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ffmpeg = find_executable("ffmpeg").value_or("/usr/bin/ffmpeg").string();
    const std::string ffprobe = find_executable("ffprobe").value_or("/usr/bin/ffprobe").string();
    // The runner handed to Settings::from_env returns a fixed result with exit code 127 and starts
    // no process, so building the settings runs nothing.
    settings = std::make_shared<const Settings>(Settings::from_env(
        EnvMap{{"TAVIREL_PROJECT_ROOT", root.string()},
               {"TAVIREL_DATA_DIR", (root / "data").string()},
               {"TAVIREL_RUNTIME_DIR", (root / "runtime").string()},
               {"TAVIREL_PLATFORM", "macos"},
               {"TAVIREL_FFMPEG_EXE", ffmpeg},
               {"TAVIREL_FFPROBE_EXE", ffprobe}},
        [](const std::vector<std::string>&, const ProcessOptions&) { return ProcessResult{127, "", "", 2}; }));
    source = root / "avatar.mp4";
    const std::string d = std::to_string(SECONDS);
    // A 1080 x 1920 test pattern at 25 fps with a 220 Hz tone, both lasting SECONDS; `-shortest`
    // ends the file with the shorter stream.
    make({"-f", "lavfi", "-i", "testsrc2=s=1080x1920:r=25:d=" + d, "-f", "lavfi", "-i", "sine=f=220:d=" + d,
          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
          source.string()});
    clip = root / "clip.mp4";
    // A 10 s, 540 x 960 clip for the first picture-in-picture track.
    make({"-f", "lavfi", "-i", "testsrc=s=540x960:r=25:d=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", clip.string()});
    still = root / "still.png";
    // A single 600 x 600 frame for the second track, given as an image source.
    make({"-f", "lavfi", "-i", "color=c=orange:s=600x600", "-frames:v", "1", still.string()});
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  // Function-local static, so the three FFmpeg renders happen once per process, on first use, and
  // the root is removed at exit.
  static Fixture instance;
  return instance;
}

Json inputs(bool with_pip) {
  const Fixture& f = fixture();
  std::string script;
  // Twelve copies of one sentence make the script that subtitles are cut from.
  for (int i = 0; i < 12; ++i) script += "今天我们来聊一聊人工智能的发展历史，它改变了我们的生活。";
  Json in{{"source_video_path", f.source.string()}, {"script_text", script}, {"subtitle", Json::object()}};
  if (with_pip) {
    in["pip"] = {{"enabled", true},
                 {"tracks",
                  Json::array({{{"id", "clip"}, {"source_path", f.clip.string()}, {"x", 0.05}, {"y", 0.1},
                                {"shape", "circle"}, {"mask_feather_px", 6}, {"border_width_px", 4},
                                {"shadow_enabled", true}, {"shadow_blur_px", 12}, {"shadow_distance_px", 8},
                                {"shadow_opacity", 0.6}},
                               {{"id", "still"}, {"source_path", f.still.string()}, {"source_type", "image"},
                                {"x", 0.6}, {"y", 0.1}, {"shape", "rounded"}, {"mask_feather_px", 4},
                                {"shadow_enabled", true}, {"shadow_blur_px", 10}, {"shadow_distance_px", 6},
                                {"shadow_opacity", 0.5}}})}};
  }
  return in;
}

void compose(benchmark::State& state, bool with_pip) {
  Fixture& f = fixture();
  // Each variant writes to its own artifact folder, so one build's files do not land among the
  // other's.
  const fs::path artifacts = f.root / (with_pip ? "pip" : "subtitles");
  const RunnerContext context{"bench", f.root / "job", artifacts,
                              std::make_shared<const Json>(Json{{"inputs", inputs(with_pip)}}), {}};
  const RunCommand real = checked_run_command(std::chrono::minutes(60));
  double ffmpeg_seconds = 0.0, total_seconds = 0.0;
  // Every command the composer issues goes through this wrapper, which runs it with the 60-minute
  // checked runner and adds its wall time to ffmpeg_seconds.
  FfmpegFinalVideoComposer composer(f.settings, [&](const std::vector<std::string>& command, const fs::path& cwd) {
    const auto start = Clock::now();
    real(command, cwd);
    ffmpeg_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  });
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(composer.build(context).size_bytes);
    total_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Time in the build outside those commands; for example a 40 s build with 38 s in commands gives
  // own_ms 2000 and own_pct about 5.3 at one iteration.
  const double own = total_seconds - ffmpeg_seconds;
  state.counters["ffmpeg_s"] = benchmark::Counter(ffmpeg_seconds / state.iterations());
  state.counters["own_ms"] = benchmark::Counter(own * 1e3 / state.iterations());
  state.counters["own_pct"] = benchmark::Counter(100.0 * own / ffmpeg_seconds);
}

void BM_Compose60sSubtitles(benchmark::State& state) { compose(state, false); }
// One iteration, since each build is long; real time, because most of the work happens in child
// processes and this process's CPU time would miss it.
BENCHMARK(BM_Compose60sSubtitles)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_Compose60sSubtitlesAndTwoMaskedPip(benchmark::State& state) { compose(state, true); }
BENCHMARK(BM_Compose60sSubtitlesAndTwoMaskedPip)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

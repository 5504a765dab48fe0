// The preview stage on a 60 s voice with 30 subtitle cues: the time of the whole build and the
// part of it spent outside the FFmpeg run it starts (checks, folders, report).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/process.hpp"
#include "tavirel_api/final_video/preview.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"

using namespace tavirel_api;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Sets the length of the generated sine voice and the span of the subtitle events (30 cues of 2 s
// each). It is also the duration handed to build in the timed benchmark.
constexpr int VOICE_SECONDS = 60;

// Formats whole seconds as an ASS time with the hour fixed at 0, e.g. 75 gives "0:01:15.00". It
// holds only below one hour, which the 60 s voice keeps.
std::string ass_time(int seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0:%02d:%02d.00", seconds / 60, seconds % 60);
  return buf;
}

// Builds a throw-away tree holding a generated WAV voice, an ASS subtitle file and Settings that
// point into that tree. The destructor removes the whole tree, ignoring errors.
struct Fixture {
  fs::path root, artifacts, audio, subtitle;
  std::shared_ptr<const Settings> settings;

  Fixture() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/tavirel-preview-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    artifacts = root / "outputs/job";
    fs::create_directories(artifacts);
    // Falls back to /usr/bin/ffmpeg when no ffmpeg is found on the search path. The same path is
    // used both to make the voice and in the Settings.
    const auto ffmpeg = find_executable("ffmpeg").value_or("/usr/bin/ffmpeg");
    // Settings read only this map, not the process environment. Every program they try to run gets
    // the same fixed result from the lambda, and nothing is started.
    settings = std::make_shared<const Settings>(Settings::from_env(
        EnvMap{{"TAVIREL_PROJECT_ROOT", root.string()},
               {"TAVIREL_DATA_DIR", (root / "data").string()},
               {"TAVIREL_RUNTIME_DIR", (root / "runtime").string()},
               {"TAVIREL_PLATFORM", "macos"},
               {"TAVIREL_FFMPEG_EXE", ffmpeg.string()}},
        [](const std::vector<std::string>&, const ProcessOptions&) { return ProcessResult{127, "", "", 2}; }));
    audio = artifacts / "generated_voice.wav";
    // Uses FFmpeg's lavfi sine source to write a 220 Hz tone of VOICE_SECONDS at 24 kHz mono. -y
    // overwrites an existing file.
    run_process({ffmpeg.string(), "-y", "-v", "error", "-f", "lavfi", "-i",
                 "sine=f=220:d=" + std::to_string(VOICE_SECONDS), "-ar", "24000", "-ac", "1", audio.string()});
    std::string ass =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 1280\nPlayResY: 720\n\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
        "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
        "MarginR, MarginV, Encoding\n"
        "Style: Default,Microsoft YaHei,56,&H00FFFFFF,&H000000FF,&H00000000,&H64000000,0,0,0,0,100,100,0,0,1,2,0,2,"
        "40,40,60,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    // One Dialogue line per 2 s step: s = 0, 2, …, 58 gives 30 cues numbered s/2+1 from 1 to 30.
    // The last cue ends at 0:01:00.00.
    for (int s = 0; s < VOICE_SECONDS; s += 2)
      ass += "Dialogue: 0," + ass_time(s) + "," + ass_time(s + 2) + ",Default,,0,0,0,,第" + std::to_string(s / 2 + 1) +
             "句字幕 subtitle line\n";
    subtitle = artifacts / "subtitle.ass";
    write_file_atomic(subtitle, ass);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_PreviewStage60s(benchmark::State& state) {
  // Static, so the temporary tree and the FFmpeg tone are made once per process and shared by
  // every run of this benchmark. The tree is removed at exit.
  static Fixture fixture;
  const RunnerContext context{"bench-job", fixture.root / "jobs/bench-job", fixture.artifacts,
                              std::make_shared<const Json>(Json::object()), {}};
  // The real runner under the preview time-out. It is wrapped below so that only its own duration
  // is added to ffmpeg_seconds.
  const RunCommand real = checked_run_command(PREVIEW_RENDER_TIMEOUT);
  double ffmpeg_seconds = 0.0, total_seconds = 0.0;
  // The builder calls this lambda for its FFmpeg run. Both totals are captured by reference and
  // add up across all iterations.
  FfmpegPreviewBuilder builder(fixture.settings, [&](const std::vector<std::string>& command, const fs::path& cwd) {
    const auto start = Clock::now();
    real(command, cwd);
    ffmpeg_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  });
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = builder.build(context, fixture.audio, fixture.subtitle, VOICE_SECONDS);
    total_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(result.size_bytes);
  }
  // The time spent outside FFmpeg. For example, 3 iterations with 9.3 s in total and 9.0 s in
  // FFmpeg give ffmpeg_ms 3000, own_ms 100 and own_pct about 3.3.
  const double own = total_seconds - ffmpeg_seconds;
  state.counters["ffmpeg_ms"] = benchmark::Counter(ffmpeg_seconds * 1e3 / state.iterations());
  state.counters["own_ms"] = benchmark::Counter(own * 1e3 / state.iterations());
  state.counters["own_pct"] = benchmark::Counter(100.0 * own / ffmpeg_seconds);
}
// Each iteration runs a real encode, so the count is fixed at 3. Real time is used because the
// child process's work does not show in this process's CPU time.
BENCHMARK(BM_PreviewStage60s)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

namespace {

// The stage's own work alone: the runner writes a stand-in preview instead of running FFmpeg.
void BM_PreviewStageOwnWork(benchmark::State& state) {
  // This static Fixture is separate from the one above, so it makes its own tree and runs FFmpeg
  // once more for the tone.
  static Fixture fixture;
  const RunnerContext context{"bench-job", fixture.root / "jobs/bench-job", fixture.artifacts,
                              std::make_shared<const Json>(Json::object()), {}};
  // Leaves a preview.mp4 in the working directory the builder passes in, in place of an FFmpeg
  // run. Only the builder's own steps are timed.
  FfmpegPreviewBuilder builder(fixture.settings, [](const std::vector<std::string>&, const fs::path& cwd) {
    write_file_atomic(cwd / "preview.mp4", "stand-in");
  });
  for (auto _ : state) benchmark::DoNotOptimize(builder.build(context, fixture.audio, fixture.subtitle, 60.0));
}
BENCHMARK(BM_PreviewStageOwnWork)->Unit(benchmark::kMicrosecond);

}  // namespace

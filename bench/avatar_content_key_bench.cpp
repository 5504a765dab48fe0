// The render client's hot paths: the media content key of a 500 MB file (SHA-256 over its size
// and bytes), beside python3's hashlib computing the same key in the same run; and a render-cache
// hit of a 10 MB avatar with 3 MB of audio, split into the client's own time and the time of its
// two FFprobe runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/test_support.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/avatar/duix.hpp"
#include "tavirel_api/avatar/duix_render_steps.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/process.hpp"

using namespace tavirel_api;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string& ffmpeg() {
  static const std::string path = find_executable("ffmpeg").value_or("/usr/bin/ffmpeg").string();
  return path;
}
const std::string& ffprobe() {
  static const std::string path = find_executable("ffprobe").value_or("/usr/bin/ffprobe").string();
  return path;
}

// A test pattern with a tone, `seconds` long.
void make_video(const fs::path& path, int seconds) {
  const std::string d = std::to_string(seconds);
  run_process({ffmpeg(), "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=" + d, "-f", "lavfi", "-i",
               "sine=f=440:d=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
               "-shortest", path.string()});
}

constexpr const char* kPythonKey = R"(
import hashlib, os, sys, time
path = sys.argv[1]
best = None
for _ in range(3):
    started = time.perf_counter()
    digest = hashlib.sha256(str(os.path.getsize(path)).encode("ascii"))
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1024 * 1024)
            if not chunk:
                break
            digest.update(chunk)
    key = digest.hexdigest()[:24]
    elapsed = time.perf_counter() - started
    best = elapsed if best is None else min(best, elapsed)
print(key, best)
)";

// A file of `bytes` pseudo-random bytes (not all zero, so no file system shortcut applies).
void write_bytes(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : block) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (std::size_t done = 0; done < bytes; done += block.size())
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
}

void BM_MediaContentKey500MB(benchmark::State& state) {
  tavirel_test::TempDir dir;
  const fs::path file = dir / "avatar.mp4";
  constexpr std::size_t size = 500u << 20;
  write_bytes(file, size);
  std::string key;
  media_content_key(file);  // warm the page cache for both sides
  for (auto _ : state) key = media_content_key(file);

  ProcessOptions options;
  options.timeout = std::chrono::minutes(5);
  const ProcessResult python = run_process({"python3", "-c", kPythonKey, file.string()}, options);
  const std::string python_key = python.stdout_text.substr(0, 24);
  const double python_seconds = std::stod(python.stdout_text.substr(25));
  state.counters["identical"] = python_key == key ? 1 : 0;
  state.counters["python_ms"] = python_seconds * 1e3;
  state.counters["python_GBps"] = static_cast<double>(size) / python_seconds / 1e9;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MediaContentKey500MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// A render-cache hit: two content keys, the profile, one key hash, the two FFprobe runs of the
// validation and the copy of the cached video to the job.
void BM_RenderCacheHit(benchmark::State& state) {
  tavirel_test::TempDir root;
  write_bytes(root / "face.mp4", 10u << 20);
  // 65 s of 24 kHz mono: about 3 MB.
  run_process({ffmpeg(), "-y", "-v", "error", "-f", "lavfi", "-i", "sine=f=330:d=65", "-ar", "24000", "-ac", "1",
               (root / "voice.wav").string()});
  const auto settings = tavirel_test::settings_in(root.path(), {{"TAVIREL_DUIX_DATA_DIR", (root / "data").string()},
                                                                {"TAVIREL_FFPROBE_EXE", ffprobe()},
                                                                {"TAVIREL_FFMPEG_EXE", ffmpeg()}});
  double child_seconds = 0;
  const ProcessRunner timed = [&](const std::vector<std::string>& argv, const ProcessOptions& options) {
    const auto started = Clock::now();
    ProcessResult r = run_process(argv, options);
    child_seconds += std::chrono::duration<double>(Clock::now() - started).count();
    return r;
  };
  DuixAvatarAdapterOptions options;
  options.process_runner = timed;
  DuixAvatarAdapter adapter(settings, options);
  const RunnerContext context{"bench-job", root / "job", root / "job" / "artifacts",
                              std::make_shared<const Json>(Json::object()), {}};
  // Store an entry as a finished render would: a real video (60 s, so the length check passes).
  make_video(root / "rendered.mp4", 65);
  const DuixRenderSteps steps = adapter.steps();
  const Json profile = steps.render_profile();
  const StagedDuixInputs staged = steps.stage_inputs(context, root / "voice.wav", root / "face.mp4", profile, true);
  steps.store_render_result_cache(context, root / "rendered.mp4", staged, profile, Json::object(), Json::object());

  double total_seconds = 0;
  child_seconds = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const DuixAvatarRenderResult r = adapter.render(context, root / "voice.wav", root / "face.mp4");
    total_seconds += std::chrono::duration<double>(Clock::now() - started).count();
    if (r.report["msg"] != "复用 Duix 结果缓存") state.SkipWithError("no cache hit");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ffprobe_ms"] = child_seconds / n * 1e3;
  state.counters["client_own_ms"] = (total_seconds - child_seconds) / n * 1e3;
}
BENCHMARK(BM_RenderCacheHit)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

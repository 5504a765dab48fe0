// The canvas subtitle renderer: finding the desktop shell's program and script, running it, and
// the report of every outcome. The program is the stand-in of tests/fixtures/subtitle_renderer.
#include <gtest/gtest.h>

#include <chrono>

#include "support/process_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/run_command.hpp"
#include "tavirel_api/final_video/subtitle_canvas_renderer.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = tavirel_api::final_video;
using tavirel_api::Json;
using tavirel_api::RunnerContext;
using tavirel_api::SubtitleCanvasOverlayRenderer;
using tavirel_api::SubtitleOverlayAsset;
using tavirel_test::ScopedEnv;
using tavirel_test::TempDir;

// Fixture folder whose renderer script and program are copied into each test's project root.
const fs::path FIXTURE = fs::path(TAVIREL_SOURCE_DIR) / "tests/fixtures/subtitle_renderer";
// The exact message that is both thrown and written to the report when the program or script
// cannot be found.
constexpr const char* NOT_BUNDLED =
    "HTML/Canvas subtitle overlay renderer is not bundled in this build; falling back to ASS subtitles.";

// The artifact folder's parent is the second field and an empty JSON map is the shared settings.
RunnerContext context_in(const fs::path& artifact_dir) {
  return RunnerContext{"final-1", artifact_dir.parent_path(), artifact_dir, std::make_shared<const Json>(Json::object()),
                       {}};
}

// A one-scene plan lasting 0.2 s with a single text layer; tests tell plans apart by this text.
Json plan_with_scene(const std::string& text) {
  return Json{{"version", 2},
              {"scenes", Json::array({{{"start_seconds", 0.0},
                                       {"end_seconds", 0.2},
                                       {"layers", Json::array({{{"type", "text"}, {"text", text}}})}}})}};
}

// Parses the whole file as JSON.
Json read_json(const fs::path& path) { return tavirel_api::parse_json(tavirel_api::read_file(path)); }

// A project root laid out like the desktop app: the renderer script under apps/ and the
// stand-in program at the root; jobs live below it.
class CanvasRenderer : public ::testing::Test {
 protected:
  // Lays out the script under apps/subtitle-renderer and the program at root, then creates the
  // artifact folder four levels down, from which infer_project_root finds root.
  void SetUp() override {
    fs::create_directories(root / "apps/subtitle-renderer");
    fs::copy_file(FIXTURE / "apps/subtitle-renderer/render-subtitle-overlay.mjs",
                  root / "apps/subtitle-renderer/render-subtitle-overlay.mjs");
    fs::copy_file(FIXTURE / "electron.exe", root / "electron.exe");
    fs::create_directories(artifact_dir);
  }
  // Renders at 64 by 36 for 0.2 s by default; the plan is rebuilt on each call, so only its text
  // varies.
  SubtitleOverlayAsset render(SubtitleCanvasOverlayRenderer& renderer, double duration = 0.2) {
    return renderer.render(context_in(artifact_dir), plan_with_scene("字幕"), 64, 36, duration);
  }
  // Reads the status field of the report the renderer writes into the artifact folder.
  std::string report_status() const { return read_json(artifact_dir / "subtitle_canvas_renderer_report.json")["status"]; }

  TempDir root;
  fs::path artifact_dir = root / "data/outputs/final/job-1";
  // Unsets the mode variable for the test's lifetime, so the fixture program takes its normal path
  // unless a test sets a mode.
  ScopedEnv mode{"TAVIREL_RENDERER_STANDIN_MODE", std::nullopt};
};

TEST_F(CanvasRenderer, FindsTheProgramFromTheArtifactFolderAndRendersFrames) {
  // From data/outputs/final/job-1 the root is found and returned in canonical form.
  EXPECT_EQ(fv::infer_project_root(artifact_dir), fs::canonical(root.path()));
  SubtitleCanvasOverlayRenderer renderer;
  const SubtitleOverlayAsset asset = render(renderer, 0.2);
  const fs::path frames = artifact_dir / "subtitle_frames";
  EXPECT_EQ(asset.path, frames / "frame_%06d.png");
  EXPECT_EQ(asset.kind, "image_sequence");
  EXPECT_EQ(asset.artifact_path, frames);
  EXPECT_EQ(asset.input_options, (std::vector<std::string>{"-framerate", "30"}));
  // At 30 frames per second, 0.2 s needs ceil(0.2 × 30) = 6 frames.
  EXPECT_EQ(fv::count_frame_files(frames), 6u);  // ceil(0.2 s x 30)

  const Json report = read_json(artifact_dir / "subtitle_canvas_renderer_report.json");
  EXPECT_EQ(report["status"], "ready");
  EXPECT_EQ(report["message"], "HTML/Canvas subtitle frames rendered.");
  const Json& diagnostics = report["diagnostics"];
  std::vector<std::string> keys;
  // items() walks keys in stored order, so this checks the insertion order of the diagnostic
  // fields.
  for (const auto& item : diagnostics.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "cwd", "electron_exe", "renderer_script", "renderer_app",
                                            "plan_path", "frames_dir", "report_path", "electron_exists",
                                            "renderer_script_exists", "plan_exists", "frame_count", "returncode",
                                            "stdout_tail", "stderr_tail"}));
  const fs::path project = fs::canonical(root.path());
  // The command is the program, then the renderer app folder (the script's parent), then the flag
  // pairs; width, height, duration and fps are passed as text.
  EXPECT_EQ(diagnostics["command"],
            Json::array({(project / "electron.exe").string(), (project / "apps/subtitle-renderer").string(), "--plan",
                         (artifact_dir / "subtitle_scene_plan.json").string(), "--frames-dir", frames.string(),
                         "--width", "64", "--height", "36", "--duration", "0.2", "--fps", "30", "--report",
                         (artifact_dir / "subtitle_canvas_renderer_report.json").string()}));
  EXPECT_EQ(diagnostics["frame_count"], 6);
  EXPECT_EQ(diagnostics["returncode"], 0);
  // The plan the callers wrote is the one drawn; a missing one is written first.
  EXPECT_EQ(read_json(artifact_dir / "subtitle_scene_plan.json"), plan_with_scene("字幕"));
  const std::string report_text = tavirel_api::read_file(artifact_dir / "subtitle_canvas_renderer_report.json");
  // The report file ends without a trailing newline.
  EXPECT_NE(report_text.back(), '\n');
}

TEST_F(CanvasRenderer, MissingProgramOrScriptIsUnavailable) {
  // Removing only the program is enough to make the renderer unavailable.
  fs::remove(root / "electron.exe");
  SubtitleCanvasOverlayRenderer renderer;
  try {
    render(renderer);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), NOT_BUNDLED);
  }
  const Json report = read_json(artifact_dir / "subtitle_canvas_renderer_report.json");
  // Comparing dumps checks key order too: status, renderer, message, and no diagnostics.
  EXPECT_EQ(report.dump(), Json({{"status", "unavailable"}, {"renderer", "html_canvas"}, {"message", NOT_BUNDLED}}).dump());
  // When the renderer is unavailable it writes neither the plan nor the frames folder.
  EXPECT_FALSE(fs::exists(artifact_dir / "subtitle_scene_plan.json"));
  EXPECT_FALSE(fs::exists(artifact_dir / "subtitle_frames"));
}

TEST_F(CanvasRenderer, AnExistingPlanFileIsNotRewritten) {
  // A plan already in the folder wins over the one passed to render.
  tavirel_test::write_text(artifact_dir / "subtitle_scene_plan.json", plan_with_scene("原来的").dump());
  SubtitleCanvasOverlayRenderer renderer;
  render(renderer);
  EXPECT_EQ(read_json(artifact_dir / "subtitle_scene_plan.json"), plan_with_scene("原来的"));
}

TEST_F(CanvasRenderer, AFailedCommandIsReportedWithTheTailsAndRaisedUnchanged) {
  ScopedEnv fail("TAVIREL_RENDERER_STANDIN_MODE", "fail");
  SubtitleCanvasOverlayRenderer renderer;
  // The ProcessFailure from the program is rethrown unchanged after the report is written.
  EXPECT_THROW(render(renderer), tavirel_api::ProcessFailure);
  const Json report = read_json(artifact_dir / "subtitle_canvas_renderer_report.json");
  EXPECT_EQ(report["status"], "failed");
  EXPECT_EQ(report["message"], "HTML/Canvas subtitle renderer command failed.");
  EXPECT_EQ(report["diagnostics"]["returncode"], 2);
  const std::string tail = report["diagnostics"]["stderr_tail"];
  // stderr_tail keeps the last 4000 characters. The program's output was longer, so the kept text
  // begins partway through a word.
  EXPECT_EQ(tail.size(), 4000u);
  EXPECT_TRUE(tail.starts_with("enderer crashed")) << tail.substr(0, 20);
  EXPECT_TRUE(report["diagnostics"].contains("exception"));
}

TEST_F(CanvasRenderer, AProgramThatCannotStartIsAFailedCommand) {
  // The constructor's arguments are project root, program and script, so a program path that does
  // not exist makes the launch itself fail.
  SubtitleCanvasOverlayRenderer renderer(std::nullopt, root / "no-such-electron", std::nullopt);
  // A launch failure surfaces as system_error, while the report records a null return code and the
  // exception text.
  EXPECT_THROW(render(renderer), std::system_error);
  const Json diagnostics = read_json(artifact_dir / "subtitle_canvas_renderer_report.json")["diagnostics"];
  EXPECT_TRUE(diagnostics["returncode"].is_null());
  EXPECT_EQ(diagnostics["stdout_tail"], "");
  // electron_exists records whether the program path existed.
  EXPECT_EQ(diagnostics["electron_exists"], false);
  EXPECT_FALSE(diagnostics["exception"].get<std::string>().empty());
}

TEST_F(CanvasRenderer, NoFramesIsAFailureAndAnOwnReportStays) {
  {
    // In this mode the program exits without writing frames. The renderer raises its own error and
    // still reports frame_count 0.
    ScopedEnv none("TAVIREL_RENDERER_STANDIN_MODE", "no-frames");
    SubtitleCanvasOverlayRenderer renderer;
    try {
      render(renderer);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "HTML/Canvas subtitle renderer finished without creating frames.");
    }
    EXPECT_EQ(read_json(artifact_dir / "subtitle_canvas_renderer_report.json")["diagnostics"]["frame_count"], 0);
  }
  // In this mode the program writes its own report, and the renderer keeps it rather than
  // overwriting it.
  ScopedEnv own("TAVIREL_RENDERER_STANDIN_MODE", "own-report");
  SubtitleCanvasOverlayRenderer renderer;
  render(renderer);
  EXPECT_EQ(read_json(artifact_dir / "subtitle_canvas_renderer_report.json")["renderer"], "standin");
}

// Frames and a report of an earlier render used to pass for a render that drew nothing.
TEST_F(CanvasRenderer, EarlierFramesAndReportDoNotCountForThisRender) {
  SubtitleCanvasOverlayRenderer renderer;
  // The first render succeeds and leaves frames and a ready report behind.
  render(renderer);
  ASSERT_EQ(report_status(), "ready");
  ScopedEnv none("TAVIREL_RENDERER_STANDIN_MODE", "no-frames");
  // The second render draws nothing and has to fail, even though the old frames and report are
  // still on disk.
  EXPECT_THROW(render(renderer), std::runtime_error);
  EXPECT_EQ(report_status(), "failed");
  // No frame files remain after the failed run, so the old frames were cleared before it.
  EXPECT_EQ(fv::count_frame_files(artifact_dir / "subtitle_frames"), 0u);
}

TEST_F(CanvasRenderer, AReportLeftByAnEarlierRunDoesNotStopTheReadyReport) {
  // A failed report from an earlier run is already in place before rendering.
  fv::write_report(artifact_dir / "subtitle_canvas_renderer_report.json", {"failed", "html_canvas", "old"});
  SubtitleCanvasOverlayRenderer renderer;
  render(renderer);
  // A report that existed before the run is not mistaken for one the program wrote, so it is
  // replaced by the ready report.
  EXPECT_EQ(report_status(), "ready");
}

// A renderer that never ends used to hold the job for ever.
TEST_F(CanvasRenderer, AHungRendererIsStoppedAtItsTimeLimit) {
  ScopedEnv sleep("TAVIREL_RENDERER_STANDIN_MODE", "sleep");
  // The last two arguments are the frame rate and a 300 ms time limit; the empty fourth argument
  // leaves the real process runner in use.
  SubtitleCanvasOverlayRenderer renderer(std::nullopt, std::nullopt, std::nullopt, {}, 30,
                                         std::chrono::milliseconds(300));
  try {
    // With a 0.01 s duration, the sleeping program runs until the time limit stops it.
    render(renderer, 0.01);
    FAIL() << "no error";
  } catch (const tavirel_api::ProcessFailure& e) {
    // 124 is run_process's time-out exit code, carried through in ProcessFailure.
    EXPECT_EQ(e.exit_code, 124);
  }
  EXPECT_EQ(report_status(), "failed");
}

// The renderer runs a foreign program: it gets no provider credentials.
TEST_F(CanvasRenderer, TheRendererDoesNotSeeProviderKeys) {
  // Two credential-like variables are set in this process so the test can check they are withheld
  // from the child.
  ScopedEnv key("DASHSCOPE_API_KEY", "secret-value");
  ScopedEnv token("TAVIREL_AI_ACCESS_TOKEN", "secret-token");
  SubtitleCanvasOverlayRenderer renderer;
  render(renderer);
  // The fixture program logs each call, including its environment, to standin_calls.jsonl at the
  // project root.
  const std::string calls = tavirel_api::read_file(fs::canonical(root.path()) / "standin_calls.jsonl");
  EXPECT_EQ(calls.find("DASHSCOPE_API_KEY"), std::string::npos);
  EXPECT_EQ(calls.find("TAVIREL_AI_ACCESS_TOKEN"), std::string::npos);
  // The environment is filtered rather than emptied: PATH still reaches the child.
  EXPECT_NE(calls.find("\"PATH\""), std::string::npos);
}

TEST(CanvasRendererParts, InjectedRunnersAndTheirResults) {
  TempDir dir;
  const fs::path artifact_dir = dir / "job";
  fs::create_directories(artifact_dir);
  tavirel_test::write_text(dir / "electron", "");
  tavirel_test::write_text(dir / "app/render.mjs", "");
  std::vector<std::vector<std::string>> calls;
  std::vector<fs::path> folders;
  // The injected runner receives the command and working folder and returns a JSON result. It
  // writes one frame, and the render still returns an asset although the returned code is 1.
  SubtitleCanvasOverlayRenderer renderer(
      dir.path(), dir / "electron", dir / "app/render.mjs",
      [&](const std::vector<std::string>& command, const fs::path& cwd) {
        calls.push_back(command);
        folders.push_back(cwd);
        tavirel_test::write_text(artifact_dir / "subtitle_frames/frame_000001.png", "png");
        return Json{{"returncode", 1}};
      },
      24);
  const SubtitleOverlayAsset asset =
      renderer.render(context_in(artifact_dir), Json::object(), 1080.9, 1920, 59.9999999);
  // The fps given to the constructor, 24, feeds both -framerate and --fps.
  EXPECT_EQ(asset.input_options, (std::vector<std::string>{"-framerate", "24"}));
  ASSERT_EQ(calls.size(), 1u);
  // The command runs in the project root given to the constructor.
  EXPECT_EQ(folders[0], dir.path());
  // Element 1 is the script's parent folder; elements 7, 11 and 13 are the values after --width,
  // --duration and --fps.
  EXPECT_EQ(calls[0][1], (dir / "app").string());
  EXPECT_EQ(calls[0][7], "1080");
  EXPECT_EQ(calls[0][11], "60");
  EXPECT_EQ(calls[0][13], "24");
}

TEST(CanvasRendererParts, TailsAndRunResults) {
  const std::string exact(4000, 'a');
  EXPECT_EQ(fv::tail_text(exact), exact);
  // One character over the 4000 limit drops the first character, and null gives an empty tail.
  EXPECT_EQ(fv::tail_text(exact + "b"), exact.substr(1) + "b");
  EXPECT_EQ(fv::tail_text(nullptr), "");
  // A plain exception records only its message; a ProcessFailure also records its exit code and
  // both outputs.
  EXPECT_EQ(fv::exception_run_result(std::runtime_error("boom")).dump(), R"({"exception":"boom"})");
  EXPECT_EQ(fv::exception_run_result(tavirel_api::ProcessFailure(3, "out", "err")).dump(),
            R"({"exception":")" + std::string(tavirel_api::ProcessFailure(3, "out", "err").what()) +
                R"(","returncode":3,"stdout":"out","stderr":"err"})");
  // When the run result is not a map, returncode is null, frame_count is 0 for a frames folder
  // that does not exist, and renderer_app is the script's parent.
  const Json diagnostics = fv::render_diagnostics({"x"}, "/", "/e", "/s/r.mjs", "/p", "/nowhere", "/r", "not a map");
  EXPECT_TRUE(diagnostics["returncode"].is_null());
  EXPECT_EQ(diagnostics["frame_count"], 0);
  EXPECT_EQ(diagnostics["renderer_app"], "/s");
}

TEST(CanvasRendererParts, ProjectRootFallsBackToTheWorkingFolder) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  // With no marker folder above it, the project root falls back to the current working folder.
  EXPECT_EQ(fv::infer_project_root(dir / "a/b"), fs::current_path());
  fs::create_directories(dir / "resources/tavirel");
  // A resources/tavirel folder marks its parent as the project root for any folder below it.
  EXPECT_EQ(fv::infer_project_root(dir / "a/b"), fs::canonical(dir.path()));
  tavirel_test::write_text(dir / "Tavirel.exe", "");
  // Searching from dir/a finds the program named Tavirel.exe in dir.
  EXPECT_EQ(fv::find_electron_exe(dir / "a"), dir / "Tavirel.exe");
  // No renderer script exists under this root, so nullopt is returned.
  EXPECT_EQ(fv::find_renderer_script(dir.path()), std::nullopt);
}

}  // namespace

// The job pipeline runner over job folders written by hand, with stand-in collaborators.
#include <gtest/gtest.h>

#include "support/jobs_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/errors.hpp"
#include "tavirel_api/jobs/job_document.hpp"
#include "tavirel_api/jobs/manifest.hpp"
#include "tavirel_api/jobs/runner.hpp"
#include "tavirel_api/jobs/stages/stage_errors.hpp"
#include "tavirel_api/jobs/status_files.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// Engine errors as their adapters will raise them: kinds of the shared families.
struct IndexTTS1ExecutionError : VoiceEngineExecutionError {
  using VoiceEngineExecutionError::VoiceEngineExecutionError;
};
// Derives from the shared provider family so the runner's handling of that family is exercised
// while the concrete type still reaches the caller.
struct BailianConfigurationError : ProviderConfigurationError {
  using ProviderConfigurationError::ProviderConfigurationError;
};

// Fixture for full runs: FakeCollaborators supplies the rewriter, voice, avatar, subtitles,
// preview and composer fakes, which record their inputs and throw when their fail hook is set.
class RunnerTest : public ::testing::Test, protected FakeCollaborators {
 protected:
  // tmp is declared before settings, so it is already constructed when settings_in reads its path;
  // the provider chosen here shows up later as provider=deepseek in the log.
  RunnerTest() : settings(settings_in(tmp.path(), {{"TAVIREL_REWRITE_PROVIDER", "deepseek"}})) {
    job_dir = tmp / "jobs" / "J";
    artifact_dir = tmp / "outputs" / "J";
    // Only the logs folder is created up front; the artifact folder is left for the runner to
    // create.
    fs::create_directories(job_dir / "logs");
  }

  // The prefix lets a test put raw bytes before the JSON text to check that the runner still reads
  // the file.
  void write_job(const Json& document, const std::string& prefix = "") {
    write_text(job_dir / "job.json", prefix + document.dump(2));
  }

  // Builds a script_to_preview job with every stage switched on; update merges overrides into that
  // pipeline, so passing rewrite_enabled false changes only that one switch.
  Json script_job(Json pipeline = nullptr) {
    Json doc = {{"job_id", "J"},
                {"mode", "script_to_preview"},
                {"inputs", {{"script_text", "原稿"}, {"reference_audio", nullptr}}},
                {"pipeline",
                 {{"rewrite_enabled", true},
                  {"voice_engine", "index_tts1"},
                  {"subtitle_enabled", true},
                  {"preview_enabled", true}}},
                {"outputs", {{"artifact_dir", artifact_dir.string()}}}};
    if (!pipeline.is_null()) doc["pipeline"].update(pipeline);
    return doc;
  }

  // Hands all six fakes to the runner in one positional aggregate.
  RunnerCollaborators fakes() { return {rewriter, voice, avatar, subtitles, preview, composer}; }

  // Returns each run.log line with everything up to the first space dropped, so "X Rewrite
  // artifact written" yields "Rewrite artifact written"; a missing log gives an empty list.
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    if (!fs::exists(job_dir / "logs" / "run.log")) return out;
    std::string log = read_text(job_dir / "logs" / "run.log");
    std::size_t start = 0;
    while (start < log.size()) {
      const auto end = log.find('\n', start);
      const std::string line = log.substr(start, end - start);
      // A line with no space makes find return npos, and npos + 1 wraps to 0, so the whole line is
      // kept.
      out.push_back(line.substr(line.find(' ') + 1));
      start = end + 1;
    }
    return out;
  }

  // Reread from disk on every call, so each assertion sees the record of the latest run.
  JobStatusRecord status() { return read_status_record_strict(job_dir / "status.json"); }

  TempDir tmp;
  std::shared_ptr<const Settings> settings;
  fs::path job_dir, artifact_dir;
};

}  // namespace

// run without a second argument is a dry run: it writes only dry_run_result.txt and
// runner_report.json, and no fake is called.
TEST_F(RunnerTest, DryRunWritesTwoArtifactsAndTouchesNoEngine) {
  Json doc = script_job();
  doc["mode"] = "avatar_video_preview";
  doc["pipeline"] = {{"avatar_enabled", true}, {"avatar_engine", "duix"}, {"preview_adapter", "duix"}};
  write_job(doc, "\xEF\xBB\xBF");
  const JobStatusRecord record = LocalRunner(settings, fakes()).run(job_dir);
  EXPECT_EQ(record.status, JobStatus::succeeded);
  EXPECT_EQ(record.progress, 100);
  EXPECT_EQ(record.message, "Dry-run completed");
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"Runner started dry_run=True", "Dry-run artifact written"}));
  EXPECT_EQ(read_text(artifact_dir / "dry_run_result.txt"), "Tavirel dry-run completed.\n");
  const Json report = Json::parse(read_text(artifact_dir / "runner_report.json"));
  // The report copies the job's pipeline block as it was written.
  EXPECT_EQ(report["planned_pipeline"], doc["pipeline"]);
  EXPECT_EQ(
      report["outputs"][0].dump(),
      Json({{"name", "dry_run_result.txt"}, {"path", (artifact_dir / "dry_run_result.txt").string()}, {"type", "text"}})
          .dump());
  // Timestamps carry an explicit UTC offset.
  EXPECT_TRUE(report["updated_at"].get<std::string>().ends_with("+00:00"));
  std::size_t files = 0;
  // Counting directory entries shows that nothing beyond the two dry-run files was written.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(artifact_dir)) ++files;
  EXPECT_EQ(files, 2u);
  EXPECT_TRUE(rewriter->scripts.empty());
  EXPECT_TRUE(voice->texts.empty());
}

TEST_F(RunnerTest, ScriptToPreviewRunsEveryStage) {
  write_job(script_job());
  // Passing false runs the real stages in order: rewrite, audio, subtitles, preview, then the
  // manifest.
  const JobStatusRecord record = LocalRunner(settings, fakes()).run(job_dir, false);
  EXPECT_EQ(record.status, JobStatus::succeeded);
  EXPECT_EQ(record.message, "Pipeline completed");
  // The voice stage gets the rewritten text, not the original script.
  EXPECT_EQ(voice->texts, (std::vector<std::string>{"改写后：原稿"}));
  EXPECT_EQ(read_text(artifact_dir / "rewritten_script.txt"), "改写后：原稿");
  const auto log = log_messages();
  const std::vector<std::string> expected{
      "Rewrite stage started provider=deepseek",
      "Rewrite artifact written",
      "Audio stage started engine=index_tts1",
      "Voice worker progress",
      "Audio artifact written path=" + (artifact_dir / "generated_voice.wav").string(),
      "Subtitle stage started",
      "Subtitle artifact written path=" + (artifact_dir / "subtitle.ass").string(),
      "Preview stage started",
      "Preview artifact written path=" + (artifact_dir / "preview.mp4").string(),
      "Manifest artifact written path=" + (artifact_dir / "manifest.json").string(),
  };
  EXPECT_EQ(log, expected);

  const Json report = Json::parse(read_text(artifact_dir / "rewrite_report.json"));
  EXPECT_EQ(report["provider"], "deepseek");
  // Lengths count characters, not bytes: the two-character source becomes six characters after the
  // fake adds its four-character prefix.
  EXPECT_EQ(report["source_length"], 2);
  EXPECT_EQ(report["rewritten_length"], 6);
  EXPECT_EQ(report["request_id"], "req-1");
  EXPECT_TRUE(report["session_id"].is_null());
  EXPECT_EQ(report["usage"], Json::object());
  // The rewrite report names the voice engine that runs next.
  EXPECT_EQ(report["planned_next_stage"], "index_tts1");

  const Json manifest = Json::parse(read_text(artifact_dir / "manifest.json"));
  EXPECT_EQ(manifest["voice"], (Json{{"engine", "index_tts1"}, {"provider", "fake"}, {"model_id", "fake-model"}}));
  // Duration and audio size come from the fake voice result and are copied into the manifest.
  EXPECT_EQ(manifest["media"]["duration_seconds"], 2.5);
  EXPECT_EQ(manifest["artifacts"]["audio"]["size_bytes"], 10);
  EXPECT_EQ(manifest["artifacts"]["reports"]["preview"]["type"], "metadata");
  EXPECT_EQ(manifest["stages"].size(), 3u);
}

// With rewrite off, the original script goes straight to the voice stage, a skip line is logged
// and no rewritten_script.txt is written.
TEST_F(RunnerTest, RewriteOffVoicesTheScriptAsItIs) {
  write_job(script_job({{"rewrite_enabled", false}}));
  LocalRunner(settings, fakes()).run(job_dir, false);
  EXPECT_EQ(voice->texts, (std::vector<std::string>{"原稿"}));
  EXPECT_EQ(log_messages().front(), "Rewrite stage skipped");
  EXPECT_FALSE(fs::exists(artifact_dir / "rewritten_script.txt"));
}

// A provider error escapes with its own type after status.json records failed at 20, with a fixed
// stage message and the exception text as the error.
TEST_F(RunnerTest, ProviderErrorsEndTheRewriteStageFailed) {
  write_job(script_job());
  rewriter->fail = [] { throw BailianConfigurationError("Bailian credentials are not configured"); };
  EXPECT_THROW(LocalRunner(settings, fakes()).run(job_dir, false), BailianConfigurationError);
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"Rewrite stage started provider=deepseek",
                                      "Rewrite stage failed error=Bailian credentials are not configured"}));
  const auto s = status();
  EXPECT_EQ(s.status, JobStatus::failed);
  EXPECT_EQ(s.progress, 20);
  EXPECT_EQ(s.message, "Rewrite failed");
  EXPECT_EQ(s.error, "Bailian credentials are not configured");
  EXPECT_TRUE(voice->texts.empty());
  EXPECT_FALSE(fs::exists(artifact_dir / "rewritten_script.txt"));
}

// Each stage fails at its own checkpoint, audio at 60 and preview at 90, and files written by
// earlier stages stay in place.
TEST_F(RunnerTest, StageFailuresWriteTheirStatusAndKeepTheirErrorClass) {
  write_job(script_job({{"rewrite_enabled", false}}));
  voice->fail = [] { throw IndexTTS1ExecutionError("IndexTTS1 runner failed: boom"); };
  EXPECT_THROW(LocalRunner(settings, fakes()).run(job_dir, false), IndexTTS1ExecutionError);
  EXPECT_EQ(status().progress, 60);
  EXPECT_EQ(status().message, "Audio failed");
  EXPECT_EQ(log_messages().back(), "Audio stage failed error=IndexTTS1 runner failed: boom");

  // Reuses the same job folder, so the second run replaces the status written by the first.
  voice->fail = nullptr;
  preview->fail = [] { throw PreviewGenerationError("FFmpeg preview failed"); };
  EXPECT_THROW(LocalRunner(settings, fakes()).run(job_dir, false), PreviewGenerationError);
  EXPECT_EQ(status().status, JobStatus::failed);
  EXPECT_EQ(status().progress, 90);
  EXPECT_EQ(status().error, "FFmpeg preview failed");
  EXPECT_TRUE(fs::exists(artifact_dir / "subtitle.srt"));
  // The manifest is written only after preview succeeds.
  EXPECT_FALSE(fs::exists(artifact_dir / "manifest.json"));
}

// A runner built without collaborators throws the matching stage error when a stage runs: voice
// unavailable for audio and provider configuration for rewrite, each also recorded as a failed
// status.
TEST_F(RunnerTest, CollaboratorsNotGivenAnswerTheirStageErrors) {
  write_job(script_job({{"rewrite_enabled", false}}));
  EXPECT_THROW(LocalRunner(settings).run(job_dir, false), VoiceEngineUnavailableError);
  EXPECT_EQ(status().status, JobStatus::failed);
  EXPECT_EQ(status().progress, 60);

  write_job(script_job());
  EXPECT_THROW(LocalRunner(settings).run(job_dir, false), ProviderConfigurationError);
  EXPECT_EQ(status().message, "Rewrite failed");
}

// Preview without subtitle output is rejected, but status.json is left running at 70 rather than
// marked failed.
TEST_F(RunnerTest, SubtitleAndPreviewSwitches) {
  write_job(script_job({{"rewrite_enabled", false}, {"subtitle_enabled", false}}));
  try {
    LocalRunner(settings, fakes()).run(job_dir, false);
    FAIL();
  } catch (const RunnerUnavailableError& e) {
    EXPECT_STREQ(e.what(), "Preview stage requires subtitle output");
  }
  EXPECT_EQ(status().status, JobStatus::running);
  EXPECT_EQ(status().progress, 70);
  EXPECT_EQ(log_messages().back(), "Subtitle stage skipped");

  // Removed so the second run's log can be checked on its own.
  fs::remove(job_dir / "logs" / "run.log");
  write_job(script_job({{"rewrite_enabled", false}, {"subtitle_enabled", false}, {"preview_enabled", false}}));
  EXPECT_EQ(LocalRunner(settings, fakes()).run(job_dir, false).status, JobStatus::succeeded);
  const auto log = log_messages();
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"Subtitle stage skipped", "Preview stage skipped"}));
  // With preview off the run still succeeds, but no manifest is written.
  EXPECT_FALSE(fs::exists(artifact_dir / "manifest.json"));
}

// A missing payload key is raised before status.json or run.log is created; a job folder that does
// not exist raises a runtime_error.
TEST_F(RunnerTest, MissingPayloadKeysFailBeforeAnyWrite) {
  Json doc = script_job();
  doc["inputs"].erase("script_text");
  write_job(doc);
  EXPECT_THROW(LocalRunner(settings, fakes()).run(job_dir, false), JobPayloadKeyError);
  EXPECT_FALSE(fs::exists(job_dir / "status.json"));
  EXPECT_TRUE(log_messages().empty());
  EXPECT_THROW(LocalRunner(settings, fakes()).run(tmp / "nowhere", false), std::runtime_error);
}

// report_progress writes running progress to status.json at once, so 56 is visible inside
// synthesize, while a message given without log text never reaches run.log.
TEST_F(RunnerTest, ReporterWritesRunningAndLogsOnlyAGivenMessage) {
  write_job(script_job({{"rewrite_enabled", false}, {"subtitle_enabled", false}, {"preview_enabled", false}}));
  struct Silent : VoiceAdapter {
    VoiceGenerationResult synthesize(const RunnerContext& context, const std::string& text) override {
      context.report_progress(55, "quiet");
      context.report_progress(56, "empty", std::string());
      EXPECT_EQ(read_status_record_strict(context.job_dir / "status.json").progress, 56);
      VoiceGenerationResult r;
      r.audio_path = "a.wav";
      return r;
    }
  };
  // Only the voice adapter is supplied, which works because the rewrite, subtitle and preview
  // stages are all off.
  LocalRunner(settings, RunnerCollaborators{.voice_adapter = std::make_shared<Silent>()}).run(job_dir, false);
  for (const auto& line : log_messages()) EXPECT_EQ(line.find("quiet"), std::string::npos);
}

// ---- avatar video

class AvatarRunnerTest : public RunnerTest {
 protected:
  // Given inputs are merged over default avatar ids and asset path, and the engine name fills both
  // avatar_engine and preview_adapter.
  Json avatar_job(Json inputs, const std::string& engine = "duix") {
    Json base = {{"avatar_item_id", "item"}, {"avatar_asset_id", "asset"}, {"avatar_asset_path", "/avatar.mp4"}};
    base.update(inputs);
    return {{"job_id", "J"},
            {"mode", "avatar_video_preview"},
            {"inputs", base},
            {"pipeline", {{"avatar_enabled", true}, {"avatar_engine", engine}, {"preview_adapter", engine}}},
            {"outputs", {{"artifact_dir", artifact_dir.string()}}}};
  }
  // Stands in for the artifact folder of an earlier voice job.
  fs::path source_dir() const { return tmp / "outputs" / "voice-job"; }
};

// Duix uses the lip-sync audio when it exists and falls back to generated_voice.wav once it is
// removed.
TEST_F(AvatarRunnerTest, DuixRendersTheLipSyncVoiceAndReports) {
  write_text(source_dir() / "generated_voice.wav", "v");
  write_text(source_dir() / "generated_voice_lip16k.wav", "l");
  write_job(avatar_job({{"source_job_id", "voice-job"}, {"source_artifact_dir", source_dir().string()}}));
  const auto record = LocalRunner(settings, fakes()).run(job_dir, false);
  EXPECT_EQ(record.message, "Video render completed");
  EXPECT_EQ(avatar->audio_path, source_dir() / "generated_voice_lip16k.wav");
  EXPECT_EQ(avatar->avatar_video_path, "/avatar.mp4");
  const Json report = Json::parse(read_text(artifact_dir / "video_render_report.json"));
  EXPECT_TRUE(report["source_preview_path"].is_null());
  EXPECT_EQ(report["source_audio_asset_path"], (source_dir() / "generated_voice_lip16k.wav").string());
  // The duix block is filled only for the duix engine; with another engine it is null.
  EXPECT_EQ(report["duix"], (Json{{"provider", "duix"}}));
  EXPECT_EQ(report["adapter"], "duix");
  EXPECT_EQ(report["artifacts"][0]["type"], "video");

  fs::remove(source_dir() / "generated_voice_lip16k.wav");
  LocalRunner(settings, fakes()).run(job_dir, false);
  EXPECT_EQ(avatar->audio_path, source_dir() / "generated_voice.wav");
}

TEST_F(AvatarRunnerTest, MissingSourcesAndRenderErrors) {
  fs::create_directories(source_dir());
  write_job(avatar_job({{"source_artifact_dir", source_dir().string()}}));
  try {
    LocalRunner(settings, fakes()).run(job_dir, false);
    FAIL();
  } catch (const RunnerUnavailableError& e) {
    EXPECT_EQ(std::string(e.what()), "Source audio artifact does not exist: " + source_dir().string());
  }
  EXPECT_FALSE(fs::exists(job_dir / "status.json"));

  write_job(avatar_job({{"source_artifact_dir", ""}, {"source_audio_asset_path", (tmp / "gone.wav").string()}}));
  EXPECT_THROW(LocalRunner(settings, fakes()).run(job_dir, false), RunnerUnavailableError);
  EXPECT_FALSE(fs::exists(job_dir / "status.json"));

  write_job(avatar_job(Json::object()));
  EXPECT_THROW(LocalRunner(settings, fakes()).run(job_dir, false), RunnerUnavailableError);
  EXPECT_EQ(status().progress, 25);

  write_text(tmp / "voice.wav", "v");
  write_job(avatar_job({{"source_audio_asset_path", (tmp / "voice.wav").string()}}));
  // A render error is wrapped in RunnerUnavailableError with the same text, the original is kept
  // in cause(), status fails at 40 and no report is written.
  avatar->fail = [] { throw DuixAvatarExecutionError("Duix render failed: bad"); };
  try {
    LocalRunner(settings, fakes()).run(job_dir, false);
    FAIL();
  } catch (const RunnerUnavailableError& e) {
    EXPECT_STREQ(e.what(), "Duix render failed: bad");
    EXPECT_THROW(std::rethrow_exception(e.cause()), DuixAvatarExecutionError);
  }
  EXPECT_EQ(status().status, JobStatus::failed);
  EXPECT_EQ(status().progress, 40);
  EXPECT_EQ(status().message, "Video render failed");
  EXPECT_FALSE(fs::exists(artifact_dir / "video_render_report.json"));
}

// Any other engine copies the source folder's generated_video.mp4 unchanged and records it as
// source_preview_path.
TEST_F(AvatarRunnerTest, OtherEnginesPassTheirSourceThrough) {
  write_text(source_dir() / "generated_video.mp4", "source-video");
  write_job(avatar_job({{"source_job_id", "voice-job"}, {"source_artifact_dir", source_dir().string()}}, "copy"));
  LocalRunner(settings, fakes()).run(job_dir, false);
  EXPECT_EQ(read_text(artifact_dir / "generated_video.mp4"), "source-video");
  const Json report = Json::parse(read_text(artifact_dir / "video_render_report.json"));
  EXPECT_TRUE(report["duix"].is_null());
  EXPECT_EQ(report["source_preview_path"], (source_dir() / "generated_video.mp4").string());
}

// ---- final video

TEST_F(RunnerTest, FinalVideoStageWrapsComposerErrors) {
  // The composer needs no inputs here; its name comes from the pipeline block.
  write_job({{"job_id", "J"},
             {"mode", "final_video_compose"},
             {"inputs", Json::object()},
             {"pipeline", {{"composer", "ffmpeg"}}},
             {"outputs", {{"artifact_dir", artifact_dir.string()}}}});
  EXPECT_EQ(LocalRunner(settings, fakes()).run(job_dir, false).message, "Final video composition completed");
  EXPECT_EQ(log_messages().front(), "Final video stage started composer=ffmpeg");
  // A successful composition logs exactly three lines.
  EXPECT_EQ(log_messages().size(), 3u);

  // Composer configuration errors are wrapped in RunnerUnavailableError with the same message, and
  // status fails at 50.
  composer->fail = [] { throw FinalVideoConfigurationError("FFmpeg executable is not configured"); };
  try {
    LocalRunner(settings, fakes()).run(job_dir, false);
    FAIL();
  } catch (const RunnerUnavailableError& e) {
    EXPECT_STREQ(e.what(), "FFmpeg executable is not configured");
  }
  EXPECT_EQ(status().progress, 50);
  EXPECT_EQ(status().message, "Final video composition failed");
}

// Writing a manifest from an empty payload falls back to script_to_preview mode, empty inputs and
// 1280x720 mp4 preview media; size_bytes is left out for an absent audio file and duration stays
// null.
TEST(PreviewManifest, DefaultsAndMissingFiles) {
  TempDir tmp;
  // A null reporter is accepted because the writer is called directly, with no runner around it.
  const RunnerContext context{"J", tmp / "job", tmp.path(), std::make_shared<const Json>(Json::object()), nullptr};
  VoiceGenerationResult voice;
  voice.audio_path = (tmp / "gone.wav").string();
  const Json doc = Json::parse(read_text(PreviewManifestWriter().write(context, voice, {}, {})));
  EXPECT_EQ(doc["mode"], "script_to_preview");
  EXPECT_EQ(doc["inputs"], Json::object());
  EXPECT_FALSE(doc["artifacts"]["audio"].contains("size_bytes"));
  EXPECT_EQ(doc["media"]["preview"].dump(), R"({"width":1280,"height":720,"format":"mp4"})");
  EXPECT_TRUE(doc["media"]["duration_seconds"].is_null());
}

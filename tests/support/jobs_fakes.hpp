/*
 * Fakes for the job runner's collaborators. Each one records what it was handed, writes small
 * placeholder files into the context's or job's artifact directory, and returns a result pointing
 * at them. A test makes a stage fail by setting `fail` to a callable that throws. Most fakes call
 * it after recording their inputs and reporting progress, so those remain visible after the
 * failure. FakePreview can also block on a Gate so a test can hold a job inside the preview step
 * and release it later. FakeCollaborators owns one of each through shared_ptr and packs them into
 * runner or job-service parts, leaving the test its own pointers to inspect.
 */
#pragma once
// Stand-ins for the job runner's collaborators: each writes small files where the real engine
// writes its outputs, records what it was asked, and can be told to fail or to wait.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/final_video/preview.hpp"
#include "tavirel_api/jobs/job_service.hpp"
#include "tavirel_api/jobs/runner.hpp"
#include "tavirel_api/jobs/stages/avatar_stage.hpp"
#include "tavirel_api/jobs/stages/final_video_stage.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/jobs/stages/subtitle_stage.hpp"
#include "tavirel_api/jobs/stages/text_generator.hpp"
#include "tavirel_api/models/final_video.hpp"
#include "tavirel_api/models/jobs.hpp"

namespace tavirel_test {

namespace fs = std::filesystem;
using tavirel_api::Json;

// A latch a fake waits on until the test opens it.
class Gate {
 public:
  // The count rises and arrived_ is notified before sleeping, so await_waiting sees this caller
  // even while it is still blocked. Once open_ is set, later callers pass straight through.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    arrived_.notify_all();
    opened_.wait(lock, [&] { return open_; });
  }
  // Blocks until `n` callers wait.
  void await_waiting(int n) {
    // waiting_ is never decremented, so this also returns at once when n callers arrived earlier
    // and have already been released.
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return waiting_ >= n; });
  }
  // Opening is permanent; no call closes the gate again.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  // Both condition variables share mutex_: arrived_ wakes await_waiting, and opened_ wakes wait.
  std::condition_variable arrived_, opened_;
  int waiting_ = 0;
  bool open_ = false;
};

// Records each script before the optional failure, then answers deterministically: the script with
// the prefix "改写后：", provider deepseek, request id "req-1".
struct FakeRewriter : tavirel_api::TextGenerator {
  std::function<void()> fail;  // throws when set
  // Mutable because rewrite_script is a const override that still has to record.
  mutable std::vector<std::string> scripts;
  tavirel_api::RewriteResponse rewrite_script(const std::string& script_text,
                                              std::optional<tavirel_api::RewriteProvider>) const override {
    scripts.push_back(script_text);
    if (fail) fail();
    tavirel_api::RewriteResponse r;
    r.provider = tavirel_api::RewriteProvider::deepseek;
    r.source_text = script_text;
    r.rewritten_text = "改写后：" + script_text;
    r.request_id = "req-1";
    return r;
  }
  // Ignores its arguments and always returns an empty JSON object.
  std::string generate_text(const std::string&, std::optional<tavirel_api::RewriteProvider>,
                            const std::string&) const override {
    return "{}";
  }
};

// Reports progress 40 before the optional failure, so a failing test still sees that progress. It
// then writes three small files and returns a fixed 2.5 second duration.
struct FakeVoice : tavirel_api::VoiceAdapter {
  std::function<void()> fail;
  std::vector<std::string> texts;
  tavirel_api::VoiceGenerationResult synthesize(const tavirel_api::RunnerContext& context,
                                                const std::string& text) override {
    texts.push_back(text);
    context.report_progress(40, "Voice synthesizing", std::string("Voice worker progress"));
    if (fail) fail();
    tavirel_api::VoiceGenerationResult r;
    r.provider = "fake";
    r.model_key = "index_tts1";
    r.model_id = "fake-model";
    r.text = text;
    r.audio_path = (context.artifact_dir / "generated_voice.wav").string();
    r.lip_audio_path = (context.artifact_dir / "generated_voice_lip16k.wav").string();
    r.report_path = (context.artifact_dir / "voice_report.json").string();
    r.duration_seconds = 2.5;
    write_text(r.audio_path, "RIFF-voice");
    write_text(r.lip_audio_path, "RIFF-lip");
    write_text(r.report_path, "{}");
    return r;
  }
};

// Writes "x" to the four subtitle outputs and claims one cue lasting 2.5 seconds, the same
// duration FakeVoice reports.
struct FakeSubtitles : tavirel_api::SubtitleBuilder {
  tavirel_api::SubtitleGenerationResult build(const tavirel_api::RunnerContext& context, const std::string&,
                                              const tavirel_api::VoiceGenerationResult&) override {
    tavirel_api::SubtitleGenerationResult r;
    r.srt_path = context.artifact_dir / "subtitle.srt";
    r.ass_path = context.artifact_dir / "subtitle.ass";
    r.timeline_path = context.artifact_dir / "subtitle_timeline.json";
    r.report_path = context.artifact_dir / "subtitle_report.json";
    for (const auto& p : {r.srt_path, r.ass_path, r.timeline_path, r.report_path}) write_text(p, "x");
    r.cue_count = 1;
    r.duration_seconds = 2.5;
    return r;
  }
};

// Counts the call before blocking on the gate, so a test can see the build started while it is
// still held. The failure, when set, comes only after the gate opens.
struct FakePreview : tavirel_api::PreviewBuilder {
  std::function<void()> fail;
  Gate* gate = nullptr;  // waits here when set
  // Atomic because the test reads it while a runner thread may be inside build.
  std::atomic<int> calls{0};
  tavirel_api::PreviewGenerationResult build(const tavirel_api::RunnerContext& context, const fs::path&,
                                             const fs::path&, std::optional<double>) override {
    ++calls;
    if (gate) gate->wait();
    if (fail) fail();
    tavirel_api::PreviewGenerationResult r;
    r.preview_path = context.artifact_dir / "preview.mp4";
    r.report_path = context.artifact_dir / "preview_report.json";
    write_text(r.preview_path, "mp4-bytes");
    write_text(r.report_path, "{}");
    r.size_bytes = 9;
    return r;
  }
};

// Stores the audio and avatar paths it was given before any failure, so tests can check what the
// runner passed even when rendering fails.
struct FakeAvatar : tavirel_api::AvatarAdapter {
  std::function<void()> fail;
  fs::path audio_path, avatar_video_path;
  tavirel_api::DuixAvatarRenderResult render(const tavirel_api::RunnerContext& context, const fs::path& audio,
                                             const fs::path& avatar) override {
    audio_path = audio;
    avatar_video_path = avatar;
    context.report_progress(60, "Duix rendering");
    if (fail) fail();
    const fs::path out = context.artifact_dir / "generated_video.mp4";
    write_text(out, "rendered");
    return {out.string(), Json{{"provider", "duix"}}};
  }
};

// Fails before writing anything, so a failed composition leaves no output files behind.
struct FakeComposer : tavirel_api::FinalVideoComposer {
  std::function<void()> fail;
  tavirel_api::FinalVideoCompositionResult build(const tavirel_api::RunnerContext& context) override {
    if (fail) fail();
    tavirel_api::FinalVideoCompositionResult r;
    r.video_path = context.artifact_dir / "final_subtitled_video.mp4";
    r.manifest_path = context.artifact_dir / "final_manifest.json";
    write_text(r.video_path, "final");
    write_text(r.manifest_path, "{}");
    return r;
  }
};

// Frames are small text files naming the nonce and position, written under a unique name and
// renamed into place as the real extractor does.
struct FakeFrameExtractor : tavirel_api::FrameExtractor {
  // Atomic counters, read by tests while jobs may run on other threads.
  std::atomic<int> preview_calls{0}, cover_calls{0};
  std::function<void()> fail;
  tavirel_api::VideoPreviewFrameResult extract(const tavirel_api::JobRecord& job,
                                               const std::string& artifact_name) override {
    ++preview_calls;
    if (fail) fail();
    // The artifact name is resolved inside the job's artifact directory; a missing source throws
    // FinalVideoCompositionError naming the full path.
    const fs::path source = fs::path(job.artifact_dir) / artifact_name;
    if (!fs::exists(source))
      throw tavirel_api::FinalVideoCompositionError("Preview frame source video input does not exist: " +
                                                    source.string());
    const fs::path frame = fs::path(job.artifact_dir) / "preview_frame.jpg";
    // Always writes preview_frame.jpg and reports 1280x720.
    tavirel_api::write_file_atomic(frame, "preview of " + artifact_name);
    return {frame, 1280, 720};
  }
  std::vector<tavirel_api::VideoPreviewFrameResult> extract_cover_frames(
      const tavirel_api::JobRecord& job, const std::string& artifact_name, int count,
      const std::optional<std::string>& refresh_nonce) override {
    ++cover_calls;
    if (fail) fail();
    const fs::path source = fs::path(job.artifact_dir) / artifact_name;
    if (!fs::exists(source))
      throw tavirel_api::FinalVideoCompositionError("Cover frame source video input does not exist: " +
                                                    source.string());
    // Counts are clamped to 1..8, so a request for 0 yields one frame and a request for 20 yields
    // eight. Each frame is 720x1280, and its text embeds the frame number and the nonce, or an
    // empty string when there is no nonce.
    count = std::clamp(count, 1, 8);
    std::vector<tavirel_api::VideoPreviewFrameResult> frames;
    for (int n = 1; n <= count; ++n) {
      const fs::path frame = fs::path(job.artifact_dir) / ("cover_frame_" + std::to_string(n) + ".jpg");
      tavirel_api::write_file_atomic(frame, "frame " + std::to_string(n) + " nonce " + refresh_nonce.value_or(""));
      frames.push_back({frame, 720, 1280});
    }
    return frames;
  }
};

// Reads the source image's bytes before the optional failure, so a test can verify which image was
// handed over even when the build fails.
struct FakeCoverComposer : tavirel_api::CoverComposer {
  std::function<void()> fail;
  fs::path source_image;
  std::string source_bytes;
  tavirel_api::CoverImageResult build(const tavirel_api::JobRecord& job, const fs::path& source_image_path,
                                      const tavirel_api::CreateCoverJobRequest& request) override {
    source_image = source_image_path;
    source_bytes = read_text(source_image_path);
    if (fail) fail();
    tavirel_api::CoverImageResult r;
    r.cover_path = fs::path(job.artifact_dir) / "cover.png";
    r.manifest_path = fs::path(job.artifact_dir) / "cover_manifest.json";
    // The cover holds "png:" plus the main title, yet size_bytes stays fixed at 4 whatever that
    // text is.
    write_text(r.cover_path, "png:" + request.main_title);
    write_text(r.manifest_path, "{}");
    r.size_bytes = 4;
    return r;
  }
};

// One of each stand-in, handed to a runner or a job service.
struct FakeCollaborators {
  // Each FakeCollaborators gets its own fresh fakes; the shared pointers let the runner and the
  // test hold the same objects.
  std::shared_ptr<FakeRewriter> rewriter = std::make_shared<FakeRewriter>();
  std::shared_ptr<FakeVoice> voice = std::make_shared<FakeVoice>();
  std::shared_ptr<FakeAvatar> avatar = std::make_shared<FakeAvatar>();
  std::shared_ptr<FakeSubtitles> subtitles = std::make_shared<FakeSubtitles>();
  std::shared_ptr<FakePreview> preview = std::make_shared<FakePreview>();
  std::shared_ptr<FakeComposer> composer = std::make_shared<FakeComposer>();
  std::shared_ptr<FakeFrameExtractor> frames = std::make_shared<FakeFrameExtractor>();
  std::shared_ptr<FakeCoverComposer> cover = std::make_shared<FakeCoverComposer>();

  // The brace list follows RunnerCollaborators' member order. The frame extractor and cover
  // composer are not part of the runner.
  tavirel_api::RunnerCollaborators runner_collaborators() const {
    return {rewriter, voice, avatar, subtitles, preview, composer};
  }
  // Adds the frame extractor and cover composer to the runner parts and takes ownership of the
  // given project service.
  tavirel_api::JobServiceParts service_parts(std::shared_ptr<tavirel_api::ProjectService> project_service) const {
    tavirel_api::JobServiceParts p;
    p.runner = runner_collaborators();
    p.preview_frame_extractor = frames;
    p.cover_image_composer = cover;
    p.project_service = std::move(project_service);
    return p;
  }
};

}  // namespace tavirel_test

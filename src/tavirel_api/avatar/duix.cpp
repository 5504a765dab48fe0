// The avatar render flow: render-cache look-up, engine readiness, staging, submit, poll, result
// check (with raw AVI recovery), delivery, cache store, and the runtime given back.
#include "tavirel_api/avatar/duix.hpp"

#include <chrono>
#include <thread>

#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/avatar/duix_cache_files.hpp"
#include "tavirel_api/avatar/duix_json_client.hpp"
#include "tavirel_api/avatar/duix_render_steps.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/log.hpp"
#include "tavirel_api/core/text.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// Zero and negative pauses return at once instead of reaching sleep_for.
void blocking_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Returns seconds since the steady clock's epoch. Only differences between two readings mean
// anything, which is how poll uses it for its deadline.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Each empty option except the process runner is replaced by its default here, so http_client_,
// sleep_ and clock_ are never empty. process_runner_ is kept as given and passed on to run_checked
// and the steps.
DuixAvatarAdapter::DuixAvatarAdapter(std::shared_ptr<const Settings> settings, DuixAvatarAdapterOptions options)
    : http_client_(options.http_client ? std::move(options.http_client) : std::make_shared<UrllibJsonClient>()),
      sleep_(options.sleep ? std::move(options.sleep) : DuixSleep(blocking_sleep)),
      clock_(options.monotonic_clock ? std::move(options.monotonic_clock) : DuixMonotonicClock(steady_seconds)),
      process_runner_(std::move(options.process_runner)) {
  settings_.set(std::move(settings));
  runtime_manager_.set(std::move(options.runtime_manager));
}

// Each call copies the current settings pointer into a new step set, which is what lets render
// keep one snapshot for its whole run.
DuixRenderSteps DuixAvatarAdapter::steps() const {
  return DuixRenderSteps(settings_.get(), http_client_, sleep_, clock_, process_runner_);
}

// A provider, when given, takes full charge of readiness and the start script is never touched.
// Without one, an engine that already answers returns at once. Otherwise the script runs only when
// auto-start is on and the script file exists, and readiness is probed again afterwards because a
// zero exit alone does not prove that the API answers.
void DuixAvatarAdapter::ensure_service_ready(const DuixRenderSteps& steps, DuixReadyProvider* provider) const {
  if (provider) {
    provider->ensure_ready();
    return;
  }
  if (steps.is_ready()) return;
  const Settings& settings = steps.settings();
  if (!settings.duix_auto_start)
    throw DuixAvatarUnavailableError("Duix API is not reachable at " + settings.duix_service_url);
  std::error_code ec;
  if (!fs::is_regular_file(settings.duix_start_script, ec))
    throw DuixAvatarUnavailableError("Duix start script does not exist: " + settings.duix_start_script.string());
  ProcessOptions options;
  options.cwd = settings.project_root;
  // The script gets the render timeout as its own limit; a negative setting is clamped to zero
  // seconds.
  options.timeout = std::chrono::seconds(std::max<std::int64_t>(settings.duix_render_timeout_seconds, 0));
  options.universal_newlines = true;
  // 1u << 20 allows 1,048,576 bytes of captured output.
  options.output_limit = 1u << 20;
  const ProcessResult result = run_checked(
      process_runner_, {"powershell", "-ExecutionPolicy", "Bypass", "-File", settings.duix_start_script.string()},
      options);
  if (result.exit_code != 0) {
    // stderr is preferred, then stdout, then the words "no output". Only the tail of that text
    // goes into the error.
    const std::string& detail =
        !result.stderr_text.empty() ? result.stderr_text : !result.stdout_text.empty() ? result.stdout_text : "no output";
    throw DuixAvatarUnavailableError("Duix startup failed: " + text::tail_text(detail));
  }
  if (!steps.is_ready())
    throw DuixAvatarUnavailableError("Duix startup completed but API is not reachable at " + settings.duix_service_url);
}

DuixAvatarRenderResult DuixAvatarAdapter::render(const RunnerContext& context, const fs::path& audio_path,
                                                 const fs::path& avatar_video_path) {
  // One snapshot for the whole render: a settings change applies to the next one.
  const DuixRenderSteps steps = this->steps();
  const std::shared_ptr<DuixReadyProvider> provider = runtime_manager_.get();
  const Settings& settings = steps.settings();

  const fs::path source_audio = steps.ensure_file(audio_path, "Source audio");
  const fs::path source_video = steps.ensure_file(avatar_video_path, "Avatar video");
  const Json render_profile = steps.render_profile();
  // The first staging, with the last flag false, gives the render-cache look-up its inputs before
  // the engine is checked. A hit returns below without readiness being ensured, so no release is
  // owed.
  StagedDuixInputs staged = steps.stage_inputs(context, source_audio, source_video, render_profile, false);
  const fs::path output_path = context.artifact_dir / GENERATED_VIDEO;

  if (std::optional<Json> cached =
          steps.load_cached_render_result(context, staged, render_profile, source_audio, output_path)) {
    Json report = Json::object();
    report["provider"] = "duix";
    report["service_url"] = settings.duix_service_url;
    report["request"] = steps.request_payload(context, staged, render_profile);
    report["render_profile"] = render_profile;
    report["avatar_cache"] = staged.avatar_cache;
    report["audio_staging"] = staged.audio_staging;
    report["result_cache"] = std::move(*cached);
    // The report mimics a finished engine task (status 2, progress 100), so consumers read cache
    // hits and fresh renders alike.
    report["status"] = 2;
    report["progress"] = 100;
    report["msg"] = "复用 Duix 结果缓存";
    return {output_path.string(), std::move(report)};
  }

  context.report_progress(41, "Checking Duix service", "Duix service readiness check started");
  // This is called before the try. If readiness throws, nothing was acquired and no release
  // follows, which keeps the provider's rule of one release per ensure_ready that returned.
  ensure_service_ready(steps, provider.get());

  // From here on the runtime is given back exactly once, however the render ends.
  DuixAvatarRenderResult result;
  try {
    context.report_progress(42, "Duix service ready", "Duix service ready");
    // The inputs are staged again, now with the flag true, once the engine is known to answer. Its
    // URLs replace those from the first staging.
    staged = steps.stage_inputs(context, source_audio, source_video, render_profile, true);
    context.report_progress(45, "Duix inputs staged",
                            "Duix inputs staged audio=" + staged.audio_url + " video=" + staged.video_url);
    const Json payload = steps.request_payload(context, staged, render_profile);
    steps.submit(payload);
    context.report_progress(48, "Duix render submitted", "Duix render submitted");
    const Json task = steps.poll(context);

    // A task without a result member resolves from an empty string.
    const Json* result_value = task.contains("result") ? &task["result"] : nullptr;
    const fs::path result_path = steps.resolve_result_path(result_value ? json_text(*result_value) : std::string());
    if (output_path.has_parent_path()) fs::create_directories(output_path.parent_path());
    std::optional<Json> recovery;
    Json media_validation;
    // A result is copied only after it passes validation. A DuixAvatarExecutionError thrown in
    // this block triggers the rebuild from the raw AVI into output_path. That output is then
    // validated again, and a second failure ends the render with that error.
    try {
      media_validation = steps.validate_rendered_video(result_path, source_audio);
      duix::copy_file_into_place(result_path, output_path);
    } catch (const DuixAvatarExecutionError& validation_error) {
      recovery = steps.recover_rendered_video_from_raw_avi(context, source_audio, output_path, validation_error.what());
      media_validation = steps.validate_rendered_video(output_path, source_audio);
    }
    // The cache is filled from the delivered file, whichever route produced it.
    Json result_cache = steps.store_render_result_cache(context, output_path, staged, render_profile, payload, task);

    Json report = Json::object();
    report["provider"] = "duix";
    report["service_url"] = settings.duix_service_url;
    report["request"] = payload;
    report["render_profile"] = render_profile;
    report["avatar_cache"] = staged.avatar_cache;
    report["audio_staging"] = staged.audio_staging;
    report["media_validation"] = std::move(media_validation);
    report["result_cache"] = std::move(result_cache);
    // The engine's task fields are merged in after the fixed keys and overwrite any key of the
    // same name. resolved_result_path and result_recovery are set after them, so they keep their
    // own values.
    for (const auto& [key, value] : task.items()) report[key] = value;
    report["resolved_result_path"] = result_path.string();
    if (recovery) report["result_recovery"] = std::move(*recovery);
    result = {output_path.string(), std::move(report)};
  } catch (...) {
    // Only a std::exception from the release is caught and logged before the render's own error is
    // rethrown.
    if (provider && provider->offers_release_after_use()) {
      // The render's own error is what the job must show; a failed release is only logged.
      try {
        provider->release_after_use();
      } catch (const std::exception& e) {
        log_warning(std::string("Duix runtime release after a failed render failed: ") + e.what());
      }
    }
    throw;
  }
  // On success the release runs outside the try, so an error from it reaches the caller even
  // though the video has been delivered.
  if (provider && provider->offers_release_after_use()) provider->release_after_use();
  return result;
}

}  // namespace tavirel_api

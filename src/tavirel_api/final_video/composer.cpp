// The final video composer: its pipeline, the effect plan and canvas overlay steps, and the
// composition command.
#include <exception>
#include <stdexcept>
#include <system_error>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/numbers.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/final_video/final_cues.hpp"
#include "tavirel_api/final_video/loose_values.hpp"
#include "tavirel_api/final_video/subtitle_ass.hpp"
#include "tavirel_api/final_video/subtitle_ass_effects.hpp"
#include "tavirel_api/final_video/subtitle_canvas_renderer.hpp"
#include "tavirel_api/final_video/subtitle_effect_validation.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_director.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_prompts.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"
#include "tavirel_api/subtitles/files.hpp"

namespace tavirel_api {

namespace fs = std::filesystem;

namespace {

// The composed video's file name inside the artifact folder. build lists it first among the
// manifest's artifacts and returns it as result.video_path.
constexpr const char* FINAL_VIDEO_NAME = "final_subtitled_video.mp4";
// The manifest is written after the video exists and its size is read. Its artifact list therefore
// names only paths this run actually set.
constexpr const char* FINAL_MANIFEST_NAME = "final_manifest.json";
// Prefixed to the exception message in the single warning of the fallback plan.
// prepare_subtitle_effect_plan writes that plan when anything in the AI director branch throws.
constexpr const char* EFFECT_FALLBACK_PREFIX = "Subtitle effect director unavailable; fell back to plain subtitles: ";
// Prefixed to the renderer's exception message. The result is appended to the effect manifest's
// warnings when the effect-driven canvas render throws.
constexpr const char* CANVAS_FALLBACK_PREFIX = "HTML/Canvas subtitle renderer unavailable; fell back to ASS: ";

// An input path as FFmpeg gets it: absolute, since FFmpeg runs in the artifact folder.
fs::path absolute_input(const Json& value) { return fs::absolute(fs::path(json_text(value))); }

// The error_code overload turns an unreadable path into false instead of an exception. Callers
// then throw FinalVideoCompositionError with the path in the message.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The settings with `changes` laid over them: existing keys keep their place, new ones go last.
Json settings_with(const Json& settings, std::initializer_list<std::pair<const char*, Json>> changes) {
  // Works on a copy, so the caller's settings object stays as it was. operator[] either overwrites
  // an existing key or adds the key.
  Json copy = settings;
  for (const auto& [key, value] : changes) copy[key] = value;
  return copy;
}

// An absent or falsy warnings member gives a fresh empty array. A truthy member is copied as it
// stands.
Json warnings_or_empty(const Json& plan) {
  const Json* warnings = final_video::member(plan, "warnings");
  return warnings && json_truthy(*warnings) ? *warnings : Json::array();
}

// A template that names no renderer counts as "ass". Only "html_canvas" lets
// prepare_subtitle_canvas_overlay go on to render an overlay.
std::string renderer_of(const Json& template_definition) {
  return final_video::text_or(template_definition, "renderer", "ass");
}

// The first set value of the members, as text; `fallback` when none is set.
std::string first_set_text(std::initializer_list<std::pair<const Json*, const char*>> candidates,
                           std::string_view fallback) {
  // Candidates are tried in the listed order, and a null object pointer is skipped. Example: plan
  // lacks template_id and effects holds "bold", so the result is "bold"; if both lack it, the
  // result is the fallback.
  for (const auto& [object, key] : candidates)
    if (object && final_video::member_truthy(*object, key)) return json_text(*final_video::member(*object, key));
  return std::string(fallback);
}

// Every text artifact in this file, from JSON dumps to the prompt and the subtitle files, goes
// through this one helper.
void write_text_file(const fs::path& path, std::string_view text) { replace_file(path, text); }

bool subtitles_enabled(const Json& inputs) {
  const Json* subtitle = final_video::member(inputs, "subtitle");
  // Missing or falsy subtitle settings mean subtitles stay on. A truthy non-object is an error
  // rather than being ignored.
  if (!subtitle || !json_truthy(*subtitle)) return true;
  if (!subtitle->is_object()) throw std::invalid_argument("Subtitle settings are not an object: " + subtitle->dump());
  // An object turns subtitles off only through a falsy "enabled". A missing "enabled" counts as
  // true.
  return final_video::member_truthy(*subtitle, "enabled", true);
}

}  // namespace

namespace final_video {

std::optional<fs::path> resolve_background_music_path(const Json& inputs) {
  const Json* value = member(inputs, "background_music_path");
  // A missing or falsy path means no music is mixed. A set path that is not a regular file throws
  // rather than being skipped.
  if (!value || !json_truthy(*value)) return std::nullopt;
  const fs::path path = absolute_input(*value);
  if (!regular_file_at(path)) throw FinalVideoCompositionError("Background music input does not exist: " + path.string());
  return path;
}

Json audio_mix_manifest(const Json& inputs, const std::optional<fs::path>& background_music_path, double voice_volume,
                        double bgm_volume) {
  // A member missing from inputs becomes JSON null instead of being left out, so the record always
  // has all six keys.
  const auto copied = [&](std::string_view key) {
    const Json* value = member(inputs, key);
    return value ? *value : Json();
  };
  Json record = Json::object();
  record["voice_volume"] = voice_volume;
  record["bgm_volume"] = bgm_volume;
  // Follows the resolved path, not any flag in inputs. It is true exactly when music will be
  // mixed.
  record["background_music_enabled"] = background_music_path.has_value();
  record["background_music_asset_id"] = copied("background_music_asset_id");
  record["background_music_name"] = copied("background_music_name");
  record["background_music_path"] = background_music_path ? Json(background_music_path->string()) : Json();
  return record;
}

bool can_use_plain_canvas_subtitles(const Json& inputs) {
  const Json* effects = object_member(inputs, "subtitle_effects");
  // Plain canvas is allowed only when effects are absent or disabled. If effects are enabled but
  // their canvas render gave no asset, build keeps the ASS burn-in instead.
  return !(effects && member_truthy(*effects, "enabled"));
}

}  // namespace final_video

// ---------------------------------------------------------------------------------------------
// The pipeline

FinalVideoCompositionResult FfmpegFinalVideoComposer::build(const RunnerContext& context) {
  namespace fv = final_video;
  const fs::path ffmpeg = resolve_ffmpeg();
  const fs::path& artifact_dir = context.artifact_dir;
  fs::create_directories(artifact_dir);
  // The effect plan step replaces inputs.subtitle_effects; the later steps read the replacement.
  Json payload = context.payload();
  // inputs is a reference into payload, so when prepare_subtitle_effect_plan replaces
  // inputs.subtitle_effects, render_final_subtitle_ass sees the replacement too, because it is
  // handed the whole payload.
  Json& inputs = payload.at("inputs");
  // Made absolute because FFmpeg runs in the artifact folder. A relative source path would
  // otherwise resolve against that folder.
  const fs::path source = absolute_input(inputs.at("source_video_path"));
  if (!regular_file_at(source))
    throw FinalVideoCompositionError("Final video source video input does not exist: " + source.string());
  const fs::path output_path = artifact_dir / FINAL_VIDEO_NAME;
  const fs::path manifest_path = artifact_dir / FINAL_MANIFEST_NAME;
  const bool subtitle_enabled = subtitles_enabled(inputs);

  std::optional<fs::path> ass_path, srt_path, timeline_path, scene_plan_path, contract_path;
  EffectPlanPreparation effects;
  std::optional<SubtitleOverlayAsset> overlay;

  // The probed width, height and duration feed cue resolution, PiP track timing, ASS and canvas
  // rendering, the composition command and the manifest.
  const VideoProbeResult media = probe_video_(source);
  const std::optional<fs::path> music = fv::resolve_background_music_path(inputs);
  const Json null_value;
  const auto input = [&](std::string_view key) -> const Json& {
    const Json* value = fv::member(inputs, key);
    return value ? *value : null_value;
  };
  // Voice defaults to 1.0, which leaves the source audio alone. Background music defaults to 0.2.
  const double voice_volume = fv::volume_ratio(input("voice_volume"), 1.0);
  const double bgm_volume = fv::volume_ratio(input("bgm_volume"), 0.2);
  const std::vector<ResolvedPipTrack> pip_tracks = fv::resolve_pip_tracks(inputs, media.duration_seconds);
  // Audio is re-encoded when music is added, when any PiP track brings audio, or when the voice
  // volume differs from exactly 1.0. Otherwise the source audio is stream-copied.
  const bool needs_audio_processing =
      music.has_value() || voice_volume != 1.0 || !fv::pip_audio_tracks(pip_tracks).empty();
  // Beyond subtitles, the picture changes only when PiP tracks exist.
  const bool needs_video_processing = !pip_tracks.empty();

  CompositionCommandInputs composition;
  composition.background_music_path = music;
  composition.voice_volume = voice_volume;
  composition.bgm_volume = bgm_volume;
  composition.pip_tracks = pip_tracks;
  composition.width = media.width;
  composition.height = media.height;
  composition.duration_seconds = media.duration_seconds;

  // Stays empty only when subtitles are off and no audio or PiP work is needed. In that case build
  // copies the source unchanged.
  std::function<std::vector<std::string>(const fs::path&)> command_for;
  if (subtitle_enabled) {
    ass_path = artifact_dir / "subtitle.ass";
    srt_path = artifact_dir / "subtitle.srt";
    timeline_path = artifact_dir / "subtitle_timeline.json";
    const Json* script = fv::member(inputs, "script_text");
    // Used only for source_text_length, which the timeline records when the cues did not come from
    // a source timeline.
    const std::string subtitle_text = script ? json_text(*script) : std::string();
    const fv::FinalSubtitleCues resolved = fv::resolve_final_subtitle_cues(inputs, media.duration_seconds, media.width);
    // One cue list, with overlaps removed, feeds the SRT, timeline, ASS, effect plan and canvas
    // overlay. This keeps every subtitle artifact in agreement.
    const std::vector<SubtitleCue> display_cues =
        fv::remove_overlapping_final_display_cues(fv::final_display_cues(resolved.cues));
    // Must run before the ASS and canvas steps. It may replace inputs.subtitle_effects with a
    // validated plan, or disable effects after a failure, and both later steps read that member.
    effects = prepare_subtitle_effect_plan(context, inputs, display_cues);

    write_text_file(*srt_path, subtitles::render_srt(display_cues));
    Json extra = Json::object();
    extra["media"] = {{"width", media.width}, {"height", media.height}, {"duration_seconds", media.duration_seconds}};
    extra["source_video_path"] = source.string();
    // The timeline records either where the cues came from or, when cues were built from the
    // script, the script's length as text::length counts it.
    if (resolved.source_timeline_path)
      extra["source_timeline_path"] = resolved.source_timeline_path->string();
    else
      extra["source_text_length"] = text::length(subtitle_text);
    write_text_file(*timeline_path, subtitles::render_timeline_json(display_cues, context.job_id, "final_video",
                                                                    resolved.source, media.duration_seconds, extra));
    write_text_file(*ass_path, render_final_subtitle_ass(payload, media.width, media.height, media.duration_seconds,
                                                         display_cues));

    // Receives a pointer into effects.manifest so the canvas step can record its renderer,
    // contract or fallback warning there.
    CanvasOverlayPreparation canvas =
        prepare_subtitle_canvas_overlay(context, inputs, display_cues, media.width, media.height,
                                        media.duration_seconds, effects.manifest ? &*effects.manifest : nullptr);
    // When no effect-driven overlay was made and effects are off, the plain canvas template is
    // tried before settling for ASS.
    if (!canvas.asset && fv::can_use_plain_canvas_subtitles(inputs))
      canvas = prepare_plain_subtitle_canvas_overlay(context, inputs, display_cues, media.width, media.height,
                                                     media.duration_seconds);
    overlay = canvas.asset;
    scene_plan_path = canvas.scene_plan_path;
    contract_path = canvas.template_contract_path;

    if (needs_audio_processing || needs_video_processing) {
      // With a canvas overlay, the ASS file is still written and listed but not burned in. Without
      // one, the ASS file goes into the filter graph.
      composition.subtitle_ass_path = overlay ? std::nullopt : ass_path;
      composition.subtitle_overlay_asset = overlay;
      // These lambdas capture build's locals by reference. They are called by write_into_place
      // within build, so those locals are still alive.
      command_for = [&](const fs::path& output) {
        return build_composition_command(ffmpeg, source, output, composition);
      };
    } else {
      command_for = [&](const fs::path& output) {
        // With no audio or PiP work, the dedicated subtitle command is used, passing the overlay
        // when there is one.
        return build_subtitled_command(ffmpeg, source, *ass_path, output, overlay);
      };
    }
  } else if (needs_audio_processing || needs_video_processing) {
    if (!needs_audio_processing) composition.background_music_path.reset();
    command_for = [&](const fs::path& output) {
      return build_composition_command(ffmpeg, source, output, composition);
    };
  }

  if (command_for) {
    // write_into_place picks the output argument. The builder joins it to artifact_dir, and the
    // command then writes that path.
    fv::write_into_place(
        run_command_, artifact_dir, output_path,
        [&](const std::string& output_arg) { return command_for(artifact_dir / output_arg); },
        "FFmpeg final video composition failed", "FFmpeg completed but final video was not created: ");
  } else {
    // Nothing to change: the source itself, copied under a temporary name and renamed into place.
    const fs::path temporary = temporary_sibling(output_path);
    const RemoveOnExit cleanup(temporary);
    // overwrite_existing replaces any file already at the temporary path instead of failing the
    // copy. The rename then puts the copy in place under the final name.
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, output_path);
  }
  // Checked after both branches, so a copy or command that left no file still stops the stage
  // before the manifest is written.
  if (!path_exists(output_path))
    throw FinalVideoCompositionError("FFmpeg completed but final video was not created: " + output_path.string());
  const auto size_bytes = static_cast<std::int64_t>(fs::file_size(output_path));

  // The video comes first. Each optional path is listed only when this run set it, so a disabled
  // subtitle or effect step adds nothing.
  Json artifacts = Json::array({fv::artifact_entry(output_path, "video")});
  const auto list = [&](const std::optional<fs::path>& path, const char* type) {
    if (path) artifacts.push_back(fv::artifact_entry(*path, type));
  };
  list(ass_path, "subtitle");
  list(srt_path, "subtitle");
  list(timeline_path, "metadata");
  list(effects.plan_path, "metadata");
  list(effects.raw_plan_path, "metadata");
  list(effects.prompt_path, "metadata");
  list(scene_plan_path, "metadata");
  list(contract_path, "metadata");
  // The overlay's artifact path is itself optional and is listed only when both the overlay and
  // its path are set.
  if (overlay) list(overlay->artifact_path, "video_overlay");

  Json manifest = Json::object();
  manifest["job_id"] = context.job_id;
  manifest["stage"] = "final_video";
  manifest["mode"] = "final_video_compose";
  manifest["source_video_path"] = source.string();
  manifest["subtitle_enabled"] = subtitle_enabled;
  manifest["media"] = {{"width", media.width}, {"height", media.height}, {"duration_seconds", media.duration_seconds}};
  manifest["artifacts"] = std::move(artifacts);
  manifest["pip"] = fv::pip_manifest(inputs, pip_tracks);
  manifest["audio_mix"] = fv::audio_mix_manifest(inputs, music, voice_volume, bgm_volume);
  manifest["updated_at"] = utc_now_iso();
  // The effect manifest takes precedence. The canvas_plain renderer record is written only when
  // there was no effect manifest and an overlay exists, which is the plain canvas path.
  if (effects.manifest) {
    manifest["subtitle_effects"] = *effects.manifest;
  } else if (overlay) {
    Json renderer = Json::object();
    renderer["renderer"] = "html_canvas";
    renderer["template_id"] = "canvas_plain";
    renderer["template_contract"] = subtitle_templates::canvas_subtitle_template_contract("canvas_plain");
    manifest["subtitle_renderer"] = std::move(renderer);
  }
  write_text_file(manifest_path, dump_indented(manifest));

  FinalVideoCompositionResult result;
  result.video_path = output_path;
  result.manifest_path = manifest_path;
  // Subtitle paths come back as empty paths when subtitles are disabled.
  result.subtitle_ass_path = ass_path.value_or(fs::path());
  result.subtitle_srt_path = srt_path.value_or(fs::path());
  result.subtitle_timeline_path = timeline_path.value_or(fs::path());
  result.size_bytes = size_bytes;
  return result;
}

// ---------------------------------------------------------------------------------------------
// Effect plan

EffectPlanPreparation FfmpegFinalVideoComposer::prepare_subtitle_effect_plan(
    const RunnerContext& context, Json& inputs, const std::vector<SubtitleCue>& cues) const {
  namespace fv = final_video;
  const Json* found = fv::object_member(inputs, "subtitle_effects");
  // Absent or disabled effects give an empty preparation, with no files and no manifest.
  if (!found || !fv::member_truthy(*found, "enabled")) return {};
  // A copy, because found points into inputs, and both branches reassign
  // inputs["subtitle_effects"] while still reading settings afterwards.
  const Json settings = *found;
  const fs::path plan_path = context.artifact_dir / "subtitle_effect_plan.json";
  const fs::path raw_plan_path = context.artifact_dir / "subtitle_effect_plan.raw.json";
  const fs::path prompt_path = context.artifact_dir / "subtitle_effect_prompt.txt";
  // Anything other than "manual" or "ai_director", including the "off" default, returns an empty
  // preparation.
  const std::string mode = fv::text_or(settings, "mode", "off");

  if (mode == "manual") {
    const Json* plan_value = fv::member(settings, "plan");
    // The manual branch has no try block. A plan that fails validation propagates out of build,
    // with no fallback.
    const Json plan = fv::validate_subtitle_effect_plan(plan_value ? *plan_value : Json(), cues, settings);
    inputs["subtitle_effects"] = settings_with(settings, {{"plan", plan}});
    write_text_file(plan_path, dump_indented(plan));
    const Json definition = fv::subtitle_effect_template_definition(fv::text_or(plan, "template_id", "plain"));
    Json manifest = Json::object();
    manifest["enabled"] = true;
    manifest["mode"] = "manual";
    manifest["template_id"] = plan.at("template_id");
    manifest["renderer"] = renderer_of(definition);
    manifest["status"] = "ready";
    manifest["warnings"] = warnings_or_empty(plan);
    // A manual plan has no raw plan or prompt, so only the plan file is reported.
    return {std::move(manifest), plan_path, std::nullopt, std::nullopt};
  }
  if (mode != "ai_director") return {};

  // The provider set in the effect settings wins. Otherwise the configured rewrite provider is
  // used, and the manifest and validation both receive this choice.
  const std::string provider = fv::text_or(settings, "provider", rec::to_text(settings_->rewrite_provider));
  const Json definition = fv::subtitle_effect_template_definition(fv::text_or(settings, "template_id", "plain"));
  // A missing director, a failing generate call, a failing validation or a failing file write all
  // land in the catch. There they become the plain fallback instead of stopping the stage.
  try {
    if (!subtitle_effect_director_) throw std::runtime_error("Subtitle effect director is not configured");
    const Json result =
        subtitle_effect_director_->generate(inputs, cues, definition, provider);
    Json raw_plan = Json::object();
    Json plan_payload;
    Json warnings = Json::array();
    Json prompt;
    // A non-object result leaves an empty raw plan, a null plan and no warnings. Validation of
    // that null plan then decides whether it passes.
    if (result.is_object()) {
      if (const Json* raw = fv::member(result, "raw_plan"); raw && raw->is_object()) raw_plan = *raw;
      if (const Json* plan = fv::member(result, "plan")) plan_payload = *plan;
      if (const Json* listed = fv::member(result, "warnings")) warnings = *listed;
      if (const Json* text = fv::member(result, "prompt")) prompt = *text;
    }
    std::string prompt_text = prompt.is_string() ? prompt.get<std::string>() : std::string();
    // When the director returns no prompt, or only white space, the prompt file is rebuilt locally
    // from the script, cues, template and canvas contracts.
    if (text::trim(prompt_text).empty()) {
      const Json* script = fv::member(inputs, "script_text");
      const std::string script_text = script && json_truthy(*script) ? json_text(*script) : std::string();
      prompt_text = subtitle_effects::build_subtitle_effect_director_prompt(
          script_text, cues, definition, subtitle_templates::canvas_template_contracts());
    }
    // The director's warnings go into validation, so the warnings the validated plan carries may
    // include them.
    const Json plan = fv::validate_subtitle_effect_plan(plan_payload, cues, settings, provider, warnings);
    // The three files are written only after validation succeeds. A failed validation leaves only
    // the fallback plan written by the catch.
    write_text_file(raw_plan_path, dump_indented(raw_plan));
    write_text_file(prompt_path, prompt_text);
    write_text_file(plan_path, dump_indented(plan));
    inputs["subtitle_effects"] = settings_with(settings, {{"plan", plan}});
    Json manifest = Json::object();
    manifest["enabled"] = true;
    manifest["mode"] = "ai_director";
    manifest["template_id"] = plan.at("template_id");
    manifest["provider"] = provider;
    manifest["renderer"] = renderer_of(definition);
    manifest["status"] = "ready";
    manifest["warnings"] = warnings_or_empty(plan);
    return {std::move(manifest), plan_path, raw_plan_path, prompt_path};
  } catch (const std::exception& failure) {
    // The fallback plan has no cue effects and is marked "plain". Its single warning carries the
    // failure message.
    Json fallback = Json::object();
    fallback["version"] = 1;
    fallback["template_id"] = fv::text_or(settings, "template_id", "plain");
    fallback["provider"] = provider;
    fallback["fallback"] = "plain";
    fallback["cues"] = Json::array();
    fallback["warnings"] = Json::array({std::string(EFFECT_FALLBACK_PREFIX) + failure.what()});
    // Disabling effects in inputs makes the canvas step return early and the ASS render see
    // effects off. can_use_plain_canvas_subtitles can then allow the plain canvas overlay.
    inputs["subtitle_effects"] = settings_with(settings, {{"enabled", false}, {"plan", nullptr}});
    write_text_file(plan_path, dump_indented(fallback));
    Json manifest = Json::object();
    manifest["enabled"] = true;
    manifest["mode"] = "ai_director";
    manifest["template_id"] = fallback["template_id"];
    manifest["provider"] = provider;
    // Reports "ass" with status "fallback" even though effects were requested. The manifest keeps
    // "enabled": true and mode "ai_director" from the request.
    manifest["renderer"] = "ass";
    manifest["status"] = "fallback";
    manifest["warnings"] = fallback["warnings"];
    return {std::move(manifest), plan_path, std::nullopt, std::nullopt};
  }
}

// ---------------------------------------------------------------------------------------------
// Canvas overlay

namespace {

// The scene plan and contract as written, with the paths of their two artifact files.
struct CanvasRun {
  Json scene_plan;
  Json contract;
  fs::path scene_plan_path;
  fs::path contract_path;
};

// Builds the scene plan request from inputs and writes both files before any render is tried, so
// they exist and are listed even when rendering fails.
CanvasRun write_canvas_inputs(const RunnerContext& context, const Json& inputs, const std::vector<SubtitleCue>& cues,
                              int width, int height, double duration_seconds, Json effect_plan,
                              Json template_definition, Json contract) {
  namespace fv = final_video;
  subtitle_scenes::ScenePlanRequest request;
  request.width = width;
  request.height = height;
  request.duration_seconds = duration_seconds;
  const Json* subtitle = fv::object_member(inputs, "subtitle");
  // Subtitle settings default to an empty object. Title and top subtitle settings default to null
  // when missing or not objects.
  request.subtitle_settings = subtitle ? *subtitle : Json::object();
  const Json* title = fv::object_member(inputs, "title");
  request.title_settings = title ? *title : Json();
  const Json* top_subtitle = fv::object_member(inputs, "top_subtitle");
  request.top_subtitle_settings = top_subtitle ? *top_subtitle : Json();
  request.effect_plan = std::move(effect_plan);
  request.template_override = std::move(template_definition);
  // The file names are fixed. At most one of the two canvas steps reaches this point in a build,
  // because one needs effects enabled and build calls the other only when they are not.
  CanvasRun run{subtitle_scenes::build_subtitle_scene_plan(cues, request), std::move(contract),
                context.artifact_dir / "subtitle_scene_plan.json",
                context.artifact_dir / "subtitle_template_contract.json"};
  write_text_file(run.scene_plan_path, dump_indented(run.scene_plan));
  write_text_file(run.contract_path, dump_indented(run.contract));
  return run;
}

}  // namespace

CanvasOverlayPreparation FfmpegFinalVideoComposer::prepare_subtitle_canvas_overlay(
    const RunnerContext& context, const Json& inputs, const std::vector<SubtitleCue>& cues, int width, int height,
    double duration_seconds, Json* effect_manifest) const {
  namespace fv = final_video;
  const Json* effects = fv::object_member(inputs, "subtitle_effects");
  // Needs enabled effects with an object plan, which after the effect plan step means a validated
  // plan. A fallback has disabled effects, so it stops here.
  if (!effects || !fv::member_truthy(*effects, "enabled")) return {};
  const Json* plan = fv::object_member(*effects, "plan");
  if (!plan) return {};
  const Json definition =
      fv::subtitle_effect_template_definition(first_set_text({{plan, "template_id"}, {effects, "template_id"}}, "plain"));
  // Any renderer other than html_canvas returns no asset and writes no files, leaving subtitles to
  // the ASS burn-in.
  if (renderer_of(definition) != "html_canvas") return {};
  Json contract = subtitle_templates::canvas_subtitle_template_contract(
      first_set_text({{&definition, "template_id"}, {plan, "template_id"}, {effects, "template_id"}}, "plain"));
  const CanvasRun run =
      write_canvas_inputs(context, inputs, cues, width, height, duration_seconds, *plan, definition, std::move(contract));
  try {
    // A render exception is caught. The scene plan and contract paths are still returned, since
    // those files were already written.
    SubtitleOverlayAsset asset = subtitle_overlay_renderer_->render(context, run.scene_plan, width, height,
                                                                    duration_seconds);
    if (effect_manifest) {
      (*effect_manifest)["renderer"] = "html_canvas";
      (*effect_manifest)["template_contract"] = run.contract;
    }
    return {std::move(asset), run.scene_plan_path, run.contract_path};
  } catch (const std::exception& error) {
    if (effect_manifest) {
      (*effect_manifest)["renderer"] = "ass";
      // A missing warnings member is created as an array. A warnings member that exists but is not
      // an array is left without the failure message.
      if (!effect_manifest->contains("warnings")) (*effect_manifest)["warnings"] = Json::array();
      Json& warnings = (*effect_manifest)["warnings"];
      if (warnings.is_array()) warnings.push_back(std::string(CANVAS_FALLBACK_PREFIX) + error.what());
    }
    return {std::nullopt, run.scene_plan_path, run.contract_path};
  }
}

CanvasOverlayPreparation FfmpegFinalVideoComposer::prepare_plain_subtitle_canvas_overlay(
    const RunnerContext& context, const Json& inputs, const std::vector<SubtitleCue>& cues, int width, int height,
    double duration_seconds) const {
  namespace fv = final_video;
  // A fixed canvas_plain template with an effect plan holding no cue effects, so the scene plan
  // depends only on the cues and the subtitle, title and top subtitle settings.
  Json plain_template = subtitle_templates::canvas_subtitle_template("canvas_plain");
  Json contract = subtitle_templates::canvas_subtitle_template_contract("canvas_plain");
  Json effect_plan = Json::object();
  effect_plan["version"] = 1;
  effect_plan["template_id"] = "canvas_plain";
  effect_plan["cues"] = Json::array();
  const CanvasRun run = write_canvas_inputs(context, inputs, cues, width, height, duration_seconds,
                                            std::move(effect_plan), std::move(plain_template), std::move(contract));
  try {
    return {subtitle_overlay_renderer_->render(context, run.scene_plan, width, height, duration_seconds),
            run.scene_plan_path, run.contract_path};
  } catch (const std::exception&) {
    // The failure is dropped without a warning. build then sees no overlay and burns in the ASS
    // file instead.
    return {std::nullopt, run.scene_plan_path, run.contract_path};
  }
}

// ---------------------------------------------------------------------------------------------
// Composition command

std::vector<std::string> FfmpegFinalVideoComposer::build_composition_command(const fs::path& ffmpeg_exe,
                                                                             const fs::path& source_video_path,
                                                                             const fs::path& output_path,
                                                                             const CompositionCommandInputs& in) {
  namespace fv = final_video;
  const fs::path output_dir = output_path.parent_path();
  // Output and ASS paths are written relative to the output folder, which is the folder FFmpeg
  // runs in.
  const std::string output_arg = fv::relative_to_artifact(output_path, output_dir);
  const std::vector<ResolvedPipTrack>& tracks = in.pip_tracks;
  const std::vector<ResolvedPipTrack> audio_tracks = fv::pip_audio_tracks(tracks);

  // Input order fixes the stream indexes the filters use: 0 is the source, then the PiP tracks in
  // order, then the subtitle overlay, then the music.
  std::vector<std::string> command{ffmpeg_exe.string(), "-y", "-v", "error", "-i", source_video_path.string()};
  for (const ResolvedPipTrack& track : tracks) {
    // An image is looped for exactly its track's span. A track from 2 s to 5 s gets "-t" for 3
    // seconds.
    if (fv::text_or(track.payload, "source_type", "video") == "image")
      command.insert(command.end(),
                     {"-loop", "1", "-t", fv::format_filter_number(track.end_seconds - track.start_seconds)});
    command.insert(command.end(), {"-i", track.source_path.string()});
  }
  std::optional<std::size_t> overlay_input;
  if (in.subtitle_overlay_asset) {
    // With two PiP tracks, the overlay is input 3.
    overlay_input = tracks.size() + 1;
    command.insert(command.end(), in.subtitle_overlay_asset->input_options.begin(),
                   in.subtitle_overlay_asset->input_options.end());
    command.insert(command.end(), {"-i", in.subtitle_overlay_asset->path.string()});
  }
  if (in.background_music_path)
    command.insert(command.end(), {"-stream_loop", "-1", "-i", in.background_music_path->string()});

  std::vector<std::string> filters;
  std::string video_label = "[0:v]";
  if (!tracks.empty()) {
    // PiP placement needs the probed width, height and duration. Any missing value stops the build
    // here.
    if (!in.width || !in.height || !in.duration_seconds)
      throw FinalVideoCompositionError("PiP composition requires source video dimensions");
    auto [chain, label] = fv::build_pip_filter_chain(tracks, *in.width, *in.height);
    filters.insert(filters.end(), chain.begin(), chain.end());
    video_label = label;
  }
  if (in.subtitle_ass_path) {
    // ASS burn-in takes the label left by the PiP chain, or [0:v] when there is none.
    filters.push_back(video_label + "ass=" + fv::relative_to_artifact(*in.subtitle_ass_path, output_dir) + "[vout]");
    video_label = "[vout]";
  } else if (overlay_input) {
    // shortest=1 ends the overlaid video with whichever of the video and overlay inputs runs out
    // first.
    filters.push_back(video_label + "[" + std::to_string(*overlay_input) + ":v]overlay=shortest=1:format=auto[vout]");
    video_label = "[vout]";
  }
  const bool mixed = in.background_music_path.has_value() || !audio_tracks.empty();
  if (mixed) {
    std::string labels = "[voice]";
    filters.push_back("[0:a]volume=" + format_g(in.voice_volume) + "[voice]");
    for (std::size_t k = 0; k < audio_tracks.size(); ++k) {
      const ResolvedPipTrack& track = audio_tracks[k];
      const std::string label = "[pip_audio" + std::to_string(k + 1) + "]";
      const Json* volume = fv::member(track.payload, "volume");
      // Cuts the track's span out of its source and shifts it to its place in the timeline. With
      // source_start 10, start 2 and end 5, it keeps source seconds 10 to 13, which play from
      // second 2. A missing volume counts as 1.0.
      filters.push_back("[" + std::to_string(track.input_index) +
                        ":a]atrim=start=" + fv::format_filter_number(track.source_start_seconds) +
                        ":end=" +
                        fv::format_filter_number(track.source_start_seconds + track.end_seconds - track.start_seconds) +
                        ",asetpts=PTS-STARTPTS+" + fv::format_filter_number(track.start_seconds) +
                        "/TB,volume=" + format_g(fv::volume_ratio(volume ? *volume : Json(), 1.0)) + label);
      labels += label;
    }
    if (in.background_music_path) {
      // Music comes after every PiP input and the overlay. With two tracks it is input 4 when
      // there is an overlay and 3 when there is not.
      const std::size_t music_input = tracks.size() + 1 + (overlay_input ? 1 : 0);
      filters.push_back("[" + std::to_string(music_input) + ":a]volume=" + format_g(in.bgm_volume) + "[bgm]");
      labels += "[bgm]";
    }
    // The count matches the labels gathered above: the voice, each PiP audio track, and the music
    // if present.
    const std::size_t count = 1 + audio_tracks.size() + (in.background_music_path ? 1 : 0);
    filters.push_back(labels + "amix=inputs=" + std::to_string(count) + ":duration=first:dropout_transition=0[aout]");
  } else if (in.voice_volume != 1.0) {
    // Without mixing, a voice volume other than 1.0 still needs its own filter to produce [aout].
    filters.push_back("[0:a]volume=" + format_g(in.voice_volume) + "[aout]");
  }
  if (!filters.empty()) {
    std::string graph;
    for (std::size_t i = 0; i < filters.size(); ++i) graph += (i ? ";" : "") + filters[i];
    command.insert(command.end(), {"-filter_complex", graph});
  }
  // Video is re-encoded only when a filter changes the picture. Otherwise it is stream-copied.
  const bool video_encoded = in.subtitle_ass_path || in.subtitle_overlay_asset || !tracks.empty();
  const bool audio_encoded = mixed || in.voice_volume != 1.0;
  command.insert(command.end(), {"-map", video_encoded ? video_label : "0:v"});
  // "0:a?" makes the source's audio optional, so a silent source still composes when no audio
  // filter is used.
  command.insert(command.end(), {"-map", audio_encoded ? "[aout]" : "0:a?"});
  if (video_encoded)
    command.insert(command.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
  else
    command.insert(command.end(), {"-c:v", "copy"});
  if (audio_encoded)
    command.insert(command.end(), {"-c:a", "aac", "-b:a", "192k"});
  else
    command.insert(command.end(), {"-c:a", "copy"});
  // -shortest ends the output with its shortest mapped stream, which keeps looped music or images
  // from lengthening it.
  command.insert(command.end(), {"-shortest", output_arg});
  return command;
}

}  // namespace tavirel_api

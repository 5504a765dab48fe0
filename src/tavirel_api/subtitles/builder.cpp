/*
 * Runs the subtitle stage for one voice result and writes its four files. Cue times come from the
 * voice engine's report if it loads. Otherwise they come from recognised speech segments when a
 * provider gives usable ones, and from the voice duration when it doesn't. Two cue lists are kept:
 * display cues cut to the character limit go to the SRT and ASS files, and semantic timeline cues
 * go to the timeline JSON. Both lists are clamped to the voice and normalised; only self-timed
 * display cues are moved to detected silences. Recognition warnings gathered on the way are
 * written into both JSON files.
 */
#include "tavirel_api/subtitles/builder.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/models/artifacts.hpp"
#include "tavirel_api/models/jobs.hpp"
#include "tavirel_api/subtitles/alignment.hpp"
#include "tavirel_api/subtitles/cue_plan.hpp"
#include "tavirel_api/subtitles/files.hpp"
#include "tavirel_api/subtitles/silence.hpp"

namespace fs = std::filesystem;

namespace tavirel_api {
namespace {

// The provider's exception message is appended to this prefix, so the warning names the cause.
constexpr const char* kAlignmentUnavailable = "Speech alignment unavailable; fell back to voice duration: ";
constexpr const char* kAlignmentEmpty =
    "Speech alignment returned no usable timestamp segments; fell back to voice duration.";

// When the voice report is used, display and timeline hold the same cues and source, and
// speech_segments stays null.
struct TimedCues {
  std::vector<SubtitleCue> display;
  std::string display_source;
  std::vector<SubtitleCue> timeline;
  std::string timeline_source;
  // Read by build to decide whether display cues may be moved to silence boundaries.
  bool from_voice_report = false;
  Json speech_segments;  // null when none were used
};

// Thin wrapper over artifact_entry.
Json artifact(const fs::path& path, const char* type) { return artifact_entry(path, type); }

// An empty interval list gives an empty JSON array rather than null.
Json silence_json(const std::vector<subtitles::SilenceInterval>& intervals) {
  Json out = Json::array();
  for (const auto& s : intervals) out.push_back({{"start_seconds", s.start_seconds}, {"end_seconds", s.end_seconds}});
  return out;
}

// Speech segments for the plans, or null. Every failure of the provider, and an answer that is
// not a list, becomes a warning: recognition is best effort.
Json recognised_segments(const SpeechSegmentProvider& provider, const VoiceGenerationResult& voice_result,
                         const std::string& text, std::vector<std::string>& warnings) {
  // Starts null, so either failure path below hands the plan builders null, which makes them fall
  // back to voice duration.
  Json segments;
  try {
    segments = subtitles::call_speech_segment_provider(provider, voice_result, text);
    // A value that json_truthy treats as false skips this type check and is reported as empty
    // below instead.
    if (json_truthy(segments) && !segments.is_array())
      throw std::invalid_argument(std::string("speech segment provider returned ") + segments.type_name() +
                                  ", not a list");
    // Times outside the voice can't time its cues.
    subtitles::check_speech_segment_times(segments, voice_result.duration_seconds);
  } catch (const std::exception& e) {
    // The stage goes on without alignment; the warning reaches both JSON files through build.
    warnings.push_back(kAlignmentUnavailable + std::string(e.what()));
    return nullptr;
  }
  // Reached only when the provider succeeded and the times passed the check.
  if (!json_truthy(segments)) {
    warnings.emplace_back(kAlignmentEmpty);
    return nullptr;
  }
  return segments;
}

// The voice report wins outright, so when it loads the provider is never called and no warning is
// added.
TimedCues time_cues(const std::string& text, const VoiceGenerationResult& voice_result, int max_chars_per_cue,
                    const SpeechSegmentProvider& provider, std::vector<std::string>& warnings) {
  TimedCues timed;
  if (auto report = subtitles::load_voice_report_cues(voice_result)) {
    // Copy the display list before the timeline takes the same vector by move; the two lines
    // cannot be swapped.
    timed.display = report->cues;
    timed.timeline = std::move(report->cues);
    // Same copy-before-move order as the cues above.
    timed.display_source = report->timing_source;
    timed.timeline_source = std::move(report->timing_source);
    timed.from_voice_report = true;
    return timed;
  }
  // An empty provider leaves speech_segments null, and both plans below then spread the duration.
  if (provider) timed.speech_segments = recognised_segments(provider, voice_result, text, warnings);
  // Display and timeline each decide on their own whether alignment succeeds, so their timing
  // sources can differ.
  auto display =
      subtitles::build_subtitle_cue_plan(text, voice_result.duration_seconds, max_chars_per_cue, timed.speech_segments);
  auto timeline =
      subtitles::build_semantic_subtitle_segments(text, voice_result.duration_seconds, timed.speech_segments);
  timed.display = std::move(display.cues);
  timed.display_source = std::move(display.timing_source);
  timed.timeline = std::move(timeline.cues);
  timed.timeline_source = std::move(timeline.timing_source);
  return timed;
}

// Cue times never leave the voice: a source that ran past its end is cut back to it.
void keep_within_voice(std::vector<SubtitleCue>& cues, std::optional<double> duration_seconds) {
  // A missing, infinite, NaN or non-positive duration leaves the cues as they are. With duration
  // 10.0, cue 9.5–10.4 becomes 9.5–10.0 and cue 10.2–10.6 becomes 10.0–10.0; normalisation later
  // drops the second because it has zero length.
  if (!duration_seconds || !std::isfinite(*duration_seconds) || *duration_seconds <= 0.0) return;
  for (SubtitleCue& cue : cues) {
    cue.start_seconds = std::clamp(cue.start_seconds, 0.0, *duration_seconds);
    cue.end_seconds = std::clamp(cue.end_seconds, 0.0, *duration_seconds);
  }
}

}  // namespace

SubtitleGenerationResult BasicSubtitleBuilder::build(const RunnerContext& context, const std::string& text,
                                                     const VoiceGenerationResult& voice_result) {
  // Created first so every write below has its directory; this overload throws on failure.
  fs::create_directories(context.artifact_dir);
  std::vector<std::string> warnings;
  // Only the recognition path adds warnings.
  TimedCues timed = time_cues(text, voice_result, max_chars_per_cue_, speech_segment_provider_, warnings);
  // Clamping comes before silence snapping and normalisation, so any zero-length cues it creates
  // are removed there.
  keep_within_voice(timed.display, voice_result.duration_seconds);
  keep_within_voice(timed.timeline, voice_result.duration_seconds);

  // Detected in every case (the files record the pauses); only cues we timed ourselves move.
  const std::vector<subtitles::SilenceInterval> silences =
      subtitles::detect_wav_silence_intervals(fs::path(voice_result.audio_path));
  if (!timed.from_voice_report) timed.display = subtitles::apply_silence_boundaries(timed.display, silences);
  // Runs after the silence move because moved boundaries can overlap or collapse; it also
  // renumbers from 1.
  const std::vector<SubtitleCue> display = subtitles::normalize_subtitle_cue_boundaries(timed.display);
  const std::vector<SubtitleCue> timeline = subtitles::normalize_subtitle_cue_boundaries(timed.timeline);

  // A null speech_segments, as on the voice-report path, gives the estimated_duration summary.
  const Json summary = subtitles::alignment_summary(timed.speech_segments);
  Json words = subtitles::compact_speech_alignment_words(timed.speech_segments);
  // The stage duration is the last timeline cue's end, not the voice duration, and is 0 when no
  // timeline cue survives.
  const double duration = timeline.empty() ? 0.0 : timeline.back().end_seconds;
  const auto text_length = static_cast<std::int64_t>(text::length(text));
  // The same object goes into both the timeline file and the report.
  const Json segmentation = {{"mode", "semantic_punctuation"}, {"max_chars_per_cue", max_chars_per_cue_}};
  const Json warning_list = warnings;
  const Json silence_list = silence_json(silences);

  const fs::path srt_path = context.artifact_dir / "subtitle.srt";
  const fs::path ass_path = context.artifact_dir / "subtitle.ass";
  const fs::path timeline_path = context.artifact_dir / "subtitle_timeline.json";
  const fs::path report_path = context.artifact_dir / "subtitle_report.json";

  // SRT and ASS are both rendered from display cues, while the timeline file gets the timeline
  // cues.
  replace_file(srt_path, subtitles::render_srt(display));
  replace_file(ass_path, subtitles::render_ass(display));
  // Carries the same alignment, silence and warning data as the report, so the timeline file
  // stands on its own.
  Json extra = {{"source_audio", voice_result.audio_path},
                {"source_text_length", text_length},
                {"segmentation", segmentation},
                {"alignment", summary},
                {"alignment_words", words},
                {"silence_intervals", silence_list},
                {"alignment_warnings", warning_list}};
  replace_file(timeline_path, subtitles::render_timeline_json(timeline, context.job_id, "subtitle",
                                                              timed.timeline_source, duration, std::move(extra)));
  // cue_count and timing_source describe the timeline, while the display_ fields describe the SRT
  // and ASS cues. words is moved in here, after its copy went into extra.
  const Json report = {{"job_id", context.job_id},
                       {"stage", "subtitle"},
                       {"formats", Json::array({"srt", "ass"})},
                       {"source_audio", voice_result.audio_path},
                       {"source_text_length", text_length},
                       {"duration_seconds", duration},
                       {"cue_count", timeline.size()},
                       {"display_cue_count", display.size()},
                       {"timing_source", timed.timeline_source},
                       {"display_timing_source", timed.display_source},
                       {"segmentation", segmentation},
                       {"alignment", summary},
                       {"alignment_words", std::move(words)},
                       {"silence_intervals", silence_list},
                       {"alignment_warnings", warning_list},
                       {"artifacts", Json::array({artifact(srt_path, "subtitle"), artifact(ass_path, "subtitle"),
                                                  artifact(timeline_path, "metadata")})},
                       {"updated_at", utc_now_iso()}};
  // The report is written last, after the three files it lists as artifacts.
  replace_file(report_path, dump_indented(report));

  // The returned cue count is the display count, while the duration comes from the timeline.
  return {srt_path, ass_path, timeline_path, report_path, static_cast<int>(display.size()), duration};
}

std::shared_ptr<BasicSubtitleBuilder> make_default_subtitle_builder(const Settings& settings,
                                                                    const SpeechSegmentProviderFactories& providers) {
  switch (settings.subtitle_alignment_mode) {
    case SubtitleAlignmentMode::whisper:
      return std::make_shared<BasicSubtitleBuilder>(28, providers.whisper ? providers.whisper() : nullptr);
    case SubtitleAlignmentMode::funasr:
    case SubtitleAlignmentMode::funasr_fa:
      // The same limit of 14 is passed to the FunASR factory as to the builder.
      return std::make_shared<BasicSubtitleBuilder>(14, providers.funasr ? providers.funasr(14) : nullptr);
    // Falls out of the switch to a default builder, which uses 28 characters and has no provider.
    case SubtitleAlignmentMode::duration: break;
  }
  return std::make_shared<BasicSubtitleBuilder>();
}

}  // namespace tavirel_api

namespace tavirel_api::subtitles {

// Keeps only the cues and drops the plan's timing source.
std::vector<SubtitleCue> build_subtitle_cues(std::string_view text, std::optional<double> duration_seconds,
                                             int max_chars_per_cue, const Json& speech_segments) {
  return build_subtitle_cue_plan(text, duration_seconds, max_chars_per_cue, speech_segments).cues;
}

std::vector<SubtitleCue> build_subtitle_cues_from_chunks(const std::vector<std::string>& chunks,
                                                         std::optional<double> duration_seconds,
                                                         const Json& speech_segments) {
  return build_subtitle_cue_plan_from_chunks(chunks, duration_seconds, speech_segments).cues;
}

// Counts each list entry as a segment, including non-objects. A "words" list or object adds its
// element count, and a "words" string adds its length. Example:
// [{"words":["a","b"]},{"words":"你好"}] gives segment_count 2, word_count 4 and mode
// word_timestamps. Segments without words give segment_timestamps.
Json alignment_summary(const Json& speech_segments) {
  if (!speech_segments.is_array() || speech_segments.empty())
    return {{"mode", "estimated_duration"}, {"segment_count", 0}, {"word_count", 0}};
  std::size_t word_count = 0;
  for (const Json& segment : speech_segments) {
    if (!segment.is_object()) continue;
    const auto words = segment.find("words");
    if (words == segment.end()) continue;
    if (words->is_array() || words->is_object())
      word_count += words->size();
    else if (words->is_string())
      word_count += text::length(words->get_ref<const std::string&>());
  }
  return {{"mode", word_count > 0 ? "word_timestamps" : "segment_timestamps"},
          {"segment_count", speech_segments.size()},
          {"word_count", word_count}};
}

// Anything other than a list gives an empty array; non-object entries are skipped, and order
// follows the segments.
Json compact_speech_alignment_words(const Json& speech_segments) {
  Json words = Json::array();
  if (!speech_segments.is_array()) return words;
  for (const Json& segment : speech_segments) {
    if (!segment.is_object()) continue;
    for (const auto& item : word_alignment_items(segment))
      words.push_back({{"text", item.text}, {"start_seconds", item.start_seconds}, {"end_seconds", item.end_seconds}});
  }
  return words;
}

// Calls the provider directly, so its exceptions reach the caller, which in the stage is
// recognised_segments.
Json call_speech_segment_provider(const SpeechSegmentProvider& provider, const VoiceGenerationResult& voice_result,
                                  const std::string& text) {
  return provider(voice_result, text);
}

}  // namespace tavirel_api::subtitles

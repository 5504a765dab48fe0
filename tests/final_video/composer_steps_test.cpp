// The composer's subtitle steps on their own: effect plan preparation with its fallback, and the
// canvas overlay attempts with a renderer that succeeds or fails.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/final_video/subtitle_canvas_renderer.hpp"
#include "tavirel_api/final_video/subtitle_effect_validation.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"

namespace {

namespace fs = std::filesystem;
namespace fv = tavirel_api::final_video;
using tavirel_api::CanvasOverlayPreparation;
using tavirel_api::EffectPlanPreparation;
using tavirel_api::FfmpegFinalVideoComposer;
using tavirel_api::Json;
using tavirel_api::RunnerContext;
using tavirel_api::SubtitleCanvasOverlayRenderer;
using tavirel_api::SubtitleCue;
using tavirel_api::SubtitleOverlayAsset;
using tavirel_test::TempDir;
using Cues = std::vector<SubtitleCue>;

// Builds a cue from index, start, end and text, leaving the trailing optional member empty.
// Indexes need not be consecutive, which lets tests look cues up by index rather than by position.
SubtitleCue cue(int index, double start, double end, std::string text) {
  return {index, start, end, std::move(text), std::nullopt};
}

// Reads back a file the composer wrote and parses it, so assertions compare JSON values rather
// than raw bytes.
Json read_json(const fs::path& path) { return tavirel_api::parse_json(tavirel_api::read_file(path)); }

// Records its calls; fails with `failure` when set.
class FakeRenderer : public SubtitleCanvasOverlayRenderer {
 public:
  // Each scene plan is recorded before the failure check, so a failing call still leaves its plan
  // in `plans`. On success it returns a numbered PNG sequence under the artifact folder's
  // subtitle_frames with a 30 fps input option, without writing any frames.
  SubtitleOverlayAsset render(const RunnerContext& context, const Json& scene_plan, double width, double height,
                              double duration_seconds) override {
    plans.push_back(scene_plan);
    if (failure) throw std::runtime_error(*failure);
    const fs::path frames = context.artifact_dir / "subtitle_frames";
    return {frames / "frame_%06d.png", "image_sequence", frames, {"-framerate", "30"}};
  }
  std::vector<Json> plans;
  std::optional<std::string> failure;
};

// Every test gets a fresh temp dir with an empty artifacts folder. Each composer() call builds a
// new composer, but all of them share the one `renderer`, so setting `failure` partway through a
// test affects every later call.
class ComposerSteps : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(artifact_dir); }
  RunnerContext context() const {
    // The job payload is an empty object, so the steps under test must work from the explicit
    // inputs alone.
    return RunnerContext{"final-1", dir.path(), artifact_dir, std::make_shared<const Json>(Json::object()), {}};
  }
  FfmpegFinalVideoComposer composer() const {
    // Only settings and the renderer are supplied. The empty command runner and other arguments go
    // unused because none of these steps launches FFmpeg.
    return FfmpegFinalVideoComposer(tavirel_test::settings_in(dir.path()), {}, {}, {}, renderer);
  }
  TempDir dir;
  fs::path artifact_dir = dir / "artifacts";
  std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
  // Two cues with indexes 1 and 2, so a plan entry for index 9 names a cue that does not exist.
  Cues cues{cue(1, 0.0, 1.0, "今天天气好"), cue(2, 1.0, 2.0, "明天下雨")};
};

// Each effects value fails one of the two requirements: an enabled flag that is exactly true (not
// false or 0), and a mode of exactly "manual" or "ai_director" (not missing, "off", "Manual" or
// "AI_director"). None of them yields a manifest or a plan file.
TEST_F(ComposerSteps, NoEffectsWithoutEnabledKnownModes) {
  for (const Json& effects : {Json(), Json("on"), Json{{"enabled", false}, {"mode", "manual"}},
                              Json{{"enabled", 0}, {"mode", "manual"}}, Json{{"enabled", true}},
                              Json{{"enabled", true}, {"mode", "off"}, {"plan", {{"cues", Json::array()}}}},
                              Json{{"enabled", true}, {"mode", "Manual"}}, Json{{"enabled", true}, {"mode", "AI_director"}}}) {
    Json inputs{{"subtitle_effects", effects}};
    const Json before = inputs;
    const EffectPlanPreparation prepared = composer().prepare_subtitle_effect_plan(context(), inputs, cues);
    EXPECT_FALSE(prepared.manifest) << effects.dump();
    EXPECT_FALSE(prepared.plan_path);
    // Comparing against the saved copy shows the step leaves subtitle_effects untouched when it
    // declines.
    EXPECT_EQ(inputs, before);
  }
  // Nothing at all is written to the artifact folder on this path.
  EXPECT_TRUE(fs::is_empty(artifact_dir));
}

TEST_F(ComposerSteps, ManualPlansAreValidatedWrittenAndStoredBack) {
  Json inputs{{"subtitle_effects",
               {{"enabled", true},
                {"mode", "manual"},
                {"template_id", "viral_yellow_pop"},
                {"plan",
                 {{"cues", Json::array({{{"index", 1}, {"variant", "impact"}, {"motion", "spin"}},
                                        {{"index", 9}, {"variant", "impact"}}})},
                  {"provider", "deepseek"}}},
                {"extra", "kept"}}}};
  // Manual mode validates the supplied plan. Cue 9 is dropped with a warning, and cue 1's motion
  // "spin" becomes "none", with empty highlight_terms and medium intensity filled in.
  const EffectPlanPreparation prepared = composer().prepare_subtitle_effect_plan(context(), inputs, cues);
  ASSERT_TRUE(prepared.manifest);
  // The manifest keeps enabled, mode and template_id, and adds renderer "ass", status "ready" and
  // the validation warnings. The plan's provider is not copied into it.
  EXPECT_EQ(prepared.manifest->dump(),
            R"({"enabled":true,"mode":"manual","template_id":"viral_yellow_pop","renderer":"ass","status":"ready",)"
            R"("warnings":["ignored cue index 9: cue does not exist"]})");
  EXPECT_EQ(prepared.plan_path, artifact_dir / "subtitle_effect_plan.json");
  EXPECT_FALSE(prepared.raw_plan_path);
  const Json written = read_json(artifact_dir / "subtitle_effect_plan.json");
  EXPECT_EQ(written["provider"], "deepseek");
  EXPECT_EQ(written["cues"][0].dump(),
            R"({"index":1,"variant":"impact","highlight_terms":[],"motion":"none","intensity":"medium"})");
  // The validated plan replaces the input plan in place. The unrelated key extra survives, and the
  // key order shows the plan stays between template_id and extra.
  EXPECT_EQ(inputs["subtitle_effects"]["plan"], written);
  EXPECT_EQ(inputs["subtitle_effects"]["extra"], "kept");
  std::vector<std::string> keys;
  for (const auto& item : inputs["subtitle_effects"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "mode", "template_id", "plan", "extra"}));
  // The plan file is written without a trailing newline.
  EXPECT_NE(tavirel_api::read_file(artifact_dir / "subtitle_effect_plan.json").back(), '\n');
}

TEST_F(ComposerSteps, ManualModeWithoutAPlanUsesTheDefaultTemplate) {
  Json inputs{{"subtitle_effects", {{"enabled", true}, {"mode", "manual"}}}};
  // With no plan and no template_id, validation produces an empty canvas_plain plan, and the
  // manifest then names the html_canvas renderer instead of ass.
  const EffectPlanPreparation prepared = composer().prepare_subtitle_effect_plan(context(), inputs, cues);
  EXPECT_EQ((*prepared.manifest)["renderer"], "html_canvas");
  EXPECT_EQ((*prepared.manifest)["warnings"], Json::array());
  const Json written = read_json(artifact_dir / "subtitle_effect_plan.json");
  EXPECT_EQ(written.dump(),
            R"({"version":1,"template_id":"canvas_plain","provider":null,"cues":[],"warnings":[]})");
}

TEST_F(ComposerSteps, AiDirectorWithoutADirectorFallsBackToPlainSubtitles) {
  Json inputs{{"subtitle_effects",
               {{"enabled", true}, {"mode", "ai_director"}, {"template_id", "tech_blue"}, {"plan", {{"old", 1}}}}}};
  // No director was given to this composer, so ai_director falls back. The manifest gets provider
  // "tavirel", status "fallback" and one warning that wraps the configuration error text.
  const EffectPlanPreparation prepared = composer().prepare_subtitle_effect_plan(context(), inputs, cues);
  ASSERT_TRUE(prepared.manifest);
  const std::string warning =
      "Subtitle effect director unavailable; fell back to plain subtitles: Subtitle effect director is not configured";
  EXPECT_EQ(prepared.manifest->dump(), Json({{"enabled", true}, {"mode", "ai_director"}, {"template_id", "tech_blue"},
                                             {"provider", "tavirel"}, {"renderer", "ass"}, {"status", "fallback"},
                                             {"warnings", {warning}}})
                                           .dump());
  // The written plan keeps the requested template_id, marks fallback "plain" and carries no cues.
  EXPECT_EQ(read_json(artifact_dir / "subtitle_effect_plan.json").dump(),
            Json({{"version", 1}, {"template_id", "tech_blue"}, {"provider", "tavirel"}, {"fallback", "plain"},
                  {"cues", Json::array()}, {"warnings", {warning}}})
                .dump());
  // The inputs are switched to plain subtitles: enabled becomes false and the old plan is nulled,
  // so later steps cannot pick it up.
  EXPECT_EQ(inputs["subtitle_effects"]["enabled"], false);
  EXPECT_TRUE(inputs["subtitle_effects"]["plan"].is_null());
  EXPECT_FALSE(prepared.raw_plan_path);
  // The fallback writes no raw plan or prompt file because no director was ever called.
  EXPECT_FALSE(prepared.prompt_path);
}

TEST_F(ComposerSteps, EffectCanvasOverlayRecordsItsOutcomeInTheManifest) {
  // The odd string top_subtitle does not stop rendering. The same inputs are then run three ways:
  // with a working renderer, with a failing one, and with a manifest whose warnings is not a list.
  const Json inputs{{"subtitle", {{"style", {{"size_px", 40}}}}},
                    {"title", {{"text", "标题"}}},
                    {"top_subtitle", "not a mapping"},
                    {"subtitle_effects",
                     {{"enabled", true},
                      {"template_id", "viral_stagger_stack"},
                      {"plan", {{"version", 1}, {"cues", Json::array()}}}}}};
  Json manifest{{"enabled", true}, {"renderer", "ass"}, {"warnings", Json::array()}};
  const CanvasOverlayPreparation ready =
      composer().prepare_subtitle_canvas_overlay(context(), inputs, cues, 1080, 1920, 2.0, &manifest);
  ASSERT_TRUE(ready.asset);
  EXPECT_EQ(ready.scene_plan_path, artifact_dir / "subtitle_scene_plan.json");
  EXPECT_EQ(ready.template_contract_path, artifact_dir / "subtitle_template_contract.json");
  // Success switches the manifest renderer from ass to html_canvas and embeds the same template
  // contract that was saved to disk.
  EXPECT_EQ(manifest["renderer"], "html_canvas");
  EXPECT_EQ(manifest["template_contract"], read_json(artifact_dir / "subtitle_template_contract.json"));
  // The plan passed to the renderer equals the saved scene plan file, so the renderer sees exactly
  // what was recorded.
  EXPECT_EQ(renderer->plans.back(), read_json(artifact_dir / "subtitle_scene_plan.json"));

  // From here on render throws. The step catches the exception and still reports scene_plan_path,
  // but with no asset.
  renderer->failure = "not bundled";
  Json failed_manifest{{"enabled", true}};
  const CanvasOverlayPreparation failed =
      composer().prepare_subtitle_canvas_overlay(context(), inputs, cues, 1080, 1920, 2.0, &failed_manifest);
  EXPECT_FALSE(failed.asset);
  EXPECT_TRUE(failed.scene_plan_path);
  // On failure the renderer is set back to ass, and the exception text is appended as a warning
  // after a fixed prefix.
  EXPECT_EQ(failed_manifest["renderer"], "ass");
  EXPECT_EQ(failed_manifest["warnings"],
            Json::array({"HTML/Canvas subtitle renderer unavailable; fell back to ASS: not bundled"}));
  // A warnings value that is not an array is left as it is and gets no new warning, yet renderer
  // is still set to ass.
  Json odd_manifest{{"warnings", "not a list"}};
  composer().prepare_subtitle_canvas_overlay(context(), inputs, cues, 1080, 1920, 2.0, &odd_manifest);
  EXPECT_EQ(odd_manifest["warnings"], "not a list");
  EXPECT_EQ(odd_manifest["renderer"], "ass");
}

TEST_F(ComposerSteps, EffectCanvasOverlayAppliesOnlyToCanvasTemplates) {
  // Three cases get no overlay: disabled effects, a non-canvas template (tech_blue), and enabled
  // effects with no plan. None of them writes a scene plan or reaches the renderer.
  for (const Json& effects : {Json{{"enabled", false}, {"plan", Json::object()}},
                              Json{{"enabled", true}, {"template_id", "tech_blue"}, {"plan", Json::object()}},
                              Json{{"enabled", true}, {"template_id", "canvas_plain"}}}) {
    const CanvasOverlayPreparation none = composer().prepare_subtitle_canvas_overlay(
        context(), Json{{"subtitle_effects", effects}}, cues, 1080, 1920, 2.0, nullptr);
    EXPECT_FALSE(none.asset);
    EXPECT_FALSE(none.scene_plan_path) << effects.dump();
  }
  EXPECT_FALSE(fs::exists(artifact_dir / "subtitle_scene_plan.json"));
  EXPECT_TRUE(renderer->plans.empty());
  // A plan without any template identifier resolves "plain" to the canvas_plain row.
  const CanvasOverlayPreparation plain = composer().prepare_subtitle_canvas_overlay(
      context(), Json{{"subtitle_effects", {{"enabled", true}, {"plan", Json::object()}}}}, cues, 1080, 1920, 2.0,
      nullptr);
  // Paired with the missing-plan case above, this shows the plan is required while the template
  // can default.
  EXPECT_TRUE(plain.asset);
}

TEST_F(ComposerSteps, PlainCanvasOverlayIsSilentAboutFailures) {
  // Plain canvas subtitles are allowed unless subtitle effects are enabled. An empty inputs object
  // counts as allowed.
  EXPECT_TRUE(fv::can_use_plain_canvas_subtitles(Json::object()));
  EXPECT_TRUE(fv::can_use_plain_canvas_subtitles(Json{{"subtitle_effects", {{"enabled", false}}}}));
  EXPECT_FALSE(fv::can_use_plain_canvas_subtitles(Json{{"subtitle_effects", {{"enabled", true}}}}));
  const CanvasOverlayPreparation ready =
      composer().prepare_plain_subtitle_canvas_overlay(context(), Json::object(), cues, 720, 1280, 2.0);
  EXPECT_TRUE(ready.asset);
  renderer->failure = "no program";
  const CanvasOverlayPreparation failed =
      composer().prepare_plain_subtitle_canvas_overlay(context(), Json::object(), cues, 720, 1280, 2.0);
  EXPECT_FALSE(failed.asset);
  // Even when rendering fails, the scene plan and a canvas_plain template contract are still
  // written.
  EXPECT_EQ(failed.scene_plan_path, artifact_dir / "subtitle_scene_plan.json");
  EXPECT_EQ(read_json(artifact_dir / "subtitle_template_contract.json")["template_id"], "canvas_plain");
}

TEST(EffectPlanValidation, LegacyEntries) {
  // Cue indexes 1, 3 and 10 are not consecutive, so index 99 is unknown and entries must be
  // matched by value.
  const Cues cues{cue(1, 0, 1, "今天天气很好"), cue(3, 1, 2, "第三句"), cue(10, 2, 3, "最后")};
  const Json effects{{"template_id", "guoxue_gold"}, {"provider", "bailian"}};
  // Index values "3" and 3.7 both resolve to cue 3. Null indexes and non-object entries are
  // dropped with no warning. Of the eleven entries, four survive.
  const Json plan = fv::validate_subtitle_effect_plan(
      {{"cues", Json::array({{{"index", "3"}, {"variant", "impact"}},
                             {{"index", 3.7}, {"variant", "quote_card"}, {"highlight_terms", {"不在"}}, {"intensity", "huge"}},
                             {{"index", "3.0"}, {"variant", "impact"}},
                             {{"index", nullptr}},
                             "junk",
                             {{"index", 99}, {"variant", "impact"}},
                             {{"index", 1}, {"variant", "Normal"}},
                             {{"index", 1}},
                             {{"index", 1}, {"variant", "keyword_highlight"}, {"highlight_terms", {"不在"}}},
                             {{"index", 1}, {"variant", "keyword_highlight"}},
                             {{"index", 1},
                              {"variant", "karaoke"},
                              {"highlight_terms", {" 天气 ", "天气", nullptr, "", "今天", "很好", "天", "好"}}}})}},
      cues, effects, nullptr, Json::array({"director said", 7}));
  EXPECT_EQ(plan["template_id"], "guoxue_gold");
  EXPECT_EQ(plan["provider"], "bailian");
  EXPECT_EQ(plan["warnings"], Json::array({"director said", "7", "ignored cue index 99: cue does not exist",
                                           "ignored cue index 1: unsupported variant Normal",
                                           "ignored cue index 1: no highlight terms matched"}));
  ASSERT_EQ(plan["cues"].size(), 4u);
  EXPECT_EQ(plan["cues"][1].dump(),
            R"({"index":3,"variant":"quote_card","highlight_terms":[],"motion":"none","intensity":"huge"})");
  EXPECT_EQ(plan["cues"][2]["highlight_terms"], Json::array());
  // Terms are trimmed, with the null, empty and duplicate ones dropped. Of the eight given, these
  // four remain in their original order, and the final single-character term is not kept.
  EXPECT_EQ(plan["cues"][3]["highlight_terms"], Json::array({"天气", "今天", "很好", "天"}));
  for (const Json& value : {Json(), Json::array(), Json("text")}) {
    // A null, array or string plan with effects that carry no template or provider yields
    // canvas_plain, no cues and a null provider.
    const Json empty = fv::validate_subtitle_effect_plan(value, cues, Json::object());
    EXPECT_EQ(empty["template_id"], "canvas_plain");
    EXPECT_EQ(empty["cues"], Json::array());
    EXPECT_TRUE(empty["provider"].is_null());
  }
}

TEST(EffectPlanValidation, FrameworkEntries) {
  const Cues cues{cue(1, 0, 1, "今天天气很好")};
  // The allowed list mixes a valid id, an empty string and the number 7. The number 7 later
  // matches an effect_id of 7 read as "7".
  const Json contract{{"allowed_ai", {{"effects", {"pop_word", "", 7}}}}};
  // effect_id is trimmed before lookup, so " pop_word " matches. Intensity "HIGH" is not accepted
  // and becomes medium, while "low" is kept. Framework entries carry no motion field.
  const Json plan = fv::validate_effect_library_framework_plan(
      {{"cues", Json::array({{{"index", 1}, {"effect_id", " pop_word "}, {"intensity", "HIGH"}},
                             {{"index", 1}, {"effect_id", "  "}},
                             {{"index", 1}, {"effect_id", "spin"}},
                             {{"index", 1}, {"effect_id", 7}, {"intensity", "low"}, {"highlight_terms", {"天气"}}}})},
       {"provider", "deepseek"}},
      cues, Json::object(), "ai_stage", contract);
  EXPECT_EQ(plan["provider"], "deepseek");
  // A blank effect_id is reported as <empty>, and an id missing from the contract is reported by
  // name.
  EXPECT_EQ(plan["warnings"], Json::array({"ignored cue index 1: unsupported effect_id <empty>",
                                           "ignored cue index 1: unsupported effect_id spin"}));
  EXPECT_EQ(plan["cues"].dump(),
            R"([{"index":1,"effect_id":"pop_word","highlight_terms":[],"intensity":"medium"},)"
            R"({"index":1,"effect_id":"7","highlight_terms":["天气"],"intensity":"low"}])");
  // A contract with no allowed_ai list permits no effect, so every entry is dropped.
  const Json closed = fv::validate_effect_library_framework_plan(
      {{"cues", Json::array({{{"index", 1}, {"effect_id", "pop_word"}}})}}, cues, Json::object(), "ai_stage",
      Json::object());
  EXPECT_EQ(closed["cues"], Json::array());
  EXPECT_EQ(fv::valid_effect_intensity(nullptr), "medium");
}

}  // namespace

// Effect plans asked of the effect director, over a stand-in language model: the files written,
// the manifest, and the fallback to plain subtitles when anything goes wrong.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/core/files.hpp"
#include "tavirel_api/final_video/ffmpeg.hpp"
#include "tavirel_api/jobs/stages/runner_context.hpp"
#include "tavirel_api/jobs/stages/text_generator.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_director.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

namespace {

namespace fs = std::filesystem;
using tavirel_api::EffectPlanPreparation;
using tavirel_api::FfmpegFinalVideoComposer;
using tavirel_api::Json;
using tavirel_api::RewriteProvider;
using tavirel_api::RewriteResponse;
using tavirel_api::RunnerContext;
using tavirel_api::SubtitleCue;
using tavirel_api::subtitle_effects::SubtitleEffectDirector;
using tavirel_test::TempDir;

// Reads a file and parses it as JSON.
Json read_json(const fs::path& path) { return tavirel_api::parse_json(tavirel_api::read_file(path)); }

// A language model that answers every prompt with `answer`, or fails.
struct ScriptedModel : tavirel_api::TextGenerator {
  // Returned word for word, so tests can surround the JSON with prose or leave it out.
  std::string answer;
  bool fail = false;
  // Mutable so that the const generate_text can record the provider of every call.
  mutable std::vector<std::optional<RewriteProvider>> providers;
  RewriteResponse rewrite_script(const std::string&, std::optional<RewriteProvider>) const override { return {}; }
  std::string generate_text(const std::string&, std::optional<RewriteProvider> provider,
                            const std::string&) const override {
    providers.push_back(provider);
    // This message reappears at the end of the fallback warning.
    if (fail) throw std::runtime_error("provider request failed: 503");
    return answer;
  }
};

class EffectDirector : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(artifact_dir); }
  // Each call replaces `inputs`, which stays a member so tests can see how the preparation changed
  // it. The composer gets a director built over `model` and the canvas template contracts.
  EffectPlanPreparation prepare(Json effects) {
    inputs = Json{{"script_text", "今天天气很好。明天下雨。"}, {"subtitle_effects", std::move(effects)}};
    const auto settings = tavirel_test::settings_in(dir.path());
    const RunnerContext context{"final-1", dir.path(), artifact_dir, std::make_shared<const Json>(Json::object()), {}};
    FfmpegFinalVideoComposer composer(settings, {}, {}, std::make_shared<SubtitleEffectDirector>(settings, model, tavirel_api::subtitle_templates::canvas_template_contracts()));
    return composer.prepare_subtitle_effect_plan(context, inputs, cues);
  }
  TempDir dir;
  fs::path artifact_dir = dir / "artifacts";
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  // Two one-second cues that match the two sentences of the script.
  std::vector<SubtitleCue> cues{{1, 0.0, 1.0, "今天天气很好", std::nullopt}, {2, 1.0, 2.0, "明天下雨", std::nullopt}};
  Json inputs;
};

TEST_F(EffectDirector, ADirectedPlanIsValidatedWrittenAndStoredBack) {
  // Prose comes before the JSON, and cue 7 matches no cue, yet the raw plan below still holds both
  // entries.
  model->answer = R"(好的：{"cues": [{"index": 1, "variant": "keyword_highlight", "highlight_terms": ["天气"],)"
                  R"( "motion": "pop"}, {"index": 7, "variant": "impact"}]})";
  const EffectPlanPreparation prepared =
      prepare({{"enabled", true}, {"mode", "ai_director"}, {"template_id", "tech_blue"}, {"provider", "deepseek"}});
  ASSERT_TRUE(prepared.manifest);
  EXPECT_EQ((*prepared.manifest)["status"], "ready");
  EXPECT_EQ((*prepared.manifest)["mode"], "ai_director");
  EXPECT_EQ((*prepared.manifest)["provider"], "deepseek");
  EXPECT_EQ((*prepared.manifest)["renderer"], "ass");
  EXPECT_EQ(prepared.raw_plan_path, artifact_dir / "subtitle_effect_plan.raw.json");
  EXPECT_EQ(prepared.prompt_path, artifact_dir / "subtitle_effect_prompt.txt");
  // The raw plan keeps what the model returned, before validation.
  EXPECT_EQ(read_json(artifact_dir / "subtitle_effect_plan.raw.json")["cues"].size(), 2u);
  EXPECT_FALSE(tavirel_api::read_file(artifact_dir / "subtitle_effect_prompt.txt").empty());
  const Json plan = read_json(artifact_dir / "subtitle_effect_plan.json");
  EXPECT_EQ(plan["template_id"], "tech_blue");
  EXPECT_EQ(plan["provider"], "deepseek");
  // The validated plan is written back into the inputs, and effects stay enabled.
  EXPECT_EQ(inputs["subtitle_effects"]["plan"], plan);
  EXPECT_EQ(inputs["subtitle_effects"]["enabled"], true);
  ASSERT_EQ(model->providers.size(), 1u);
  // The requested provider name is turned into the RewriteProvider value passed to the model, and
  // there is exactly one call.
  EXPECT_EQ(model->providers[0], RewriteProvider::deepseek);
}

TEST_F(EffectDirector, ADefaultTemplateIsDrawnOnTheCanvas) {
  // The answer holds no JSON at all, which gives an empty raw plan and no cues, yet the status is
  // still "ready".
  model->answer = "没有计划";
  const EffectPlanPreparation prepared = prepare({{"enabled", true}, {"mode", "ai_director"}});
  EXPECT_EQ((*prepared.manifest)["status"], "ready");
  // With no template_id given, the renderer is html_canvas; tech_blue above was drawn with ass.
  EXPECT_EQ((*prepared.manifest)["renderer"], "html_canvas");
  // Without a provider in the request, the manifest names the default provider.
  EXPECT_EQ((*prepared.manifest)["provider"], "tavirel");
  EXPECT_EQ(read_json(artifact_dir / "subtitle_effect_plan.raw.json"), Json::object());
  EXPECT_EQ(read_json(artifact_dir / "subtitle_effect_plan.json")["cues"], Json::array());
}

TEST_F(EffectDirector, AFailingModelFallsBackToPlainSubtitles) {
  model->fail = true;
  const EffectPlanPreparation prepared =
      prepare({{"enabled", true}, {"mode", "ai_director"}, {"template_id", "guoxue_gold"}});
  EXPECT_EQ((*prepared.manifest)["status"], "fallback");
  EXPECT_EQ((*prepared.manifest)["warnings"],
            Json::array({"Subtitle effect director unavailable; fell back to plain subtitles: provider request failed: 503"}));
  EXPECT_EQ(read_json(artifact_dir / "subtitle_effect_plan.json")["fallback"], "plain");
  // The fallback turns the effects off in the inputs, and the raw plan is never written because
  // the model never answered.
  EXPECT_EQ(inputs["subtitle_effects"]["enabled"], false);
  EXPECT_FALSE(fs::exists(artifact_dir / "subtitle_effect_plan.raw.json"));
}

TEST_F(EffectDirector, AFileThatCannotBeWrittenFallsBackAndKeepsWhatWasWritten) {
  model->answer = R"({"cues": []})";
  // A directory in place of the prompt file makes writing the prompt fail.
  fs::create_directories(artifact_dir / "subtitle_effect_prompt.txt" / "blocked");
  const EffectPlanPreparation prepared =
      prepare({{"enabled", true}, {"mode", "ai_director"}, {"template_id", "viral_yellow_pop"}});
  EXPECT_EQ((*prepared.manifest)["status"], "fallback");
  // The raw plan was written before the prompt and is kept, but the preparation no longer reports
  // its path.
  EXPECT_TRUE(fs::exists(artifact_dir / "subtitle_effect_plan.raw.json"));
  EXPECT_FALSE(prepared.raw_plan_path);
  EXPECT_EQ(read_json(artifact_dir / "subtitle_effect_plan.json")["fallback"], "plain");
  const std::string warning = (*prepared.manifest)["warnings"][0];
  EXPECT_TRUE(warning.starts_with("Subtitle effect director unavailable; fell back to plain subtitles: ")) << warning;
}

}  // namespace

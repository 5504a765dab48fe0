/*
 * Tests SubtitleEffectDirector::generate. It builds a prompt from the script text, the cues and
 * the selected template, and sends that prompt to a text generator with a chosen provider and
 * purpose. It returns the prompt, the raw parsed plan, a corrected plan and warnings.
 * FakeGenerator records each generate_text call and runs an optional hook, which may throw, before
 * returning its canned answer. All directors share one fake generator, so recorded calls pile up
 * until a test clears them. The contract lookup given to each director fails the test if it is
 * called.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support/test_support.hpp"
#include "tavirel_api/ai_text/bailian.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_director.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_prompts.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::RewriteProvider;
using tavirel_api::SubtitleCue;
namespace fx = tavirel_api::subtitle_effects;
using Texts = std::vector<std::string>;

// One recorded generate_text request. Tests read its provider and purpose to see which provider
// was chosen and whether the director retried.
struct Call {
  std::string prompt;
  std::optional<RewriteProvider> provider;
  std::string purpose;
};

// Answers every request with `answer`, after `before` (which may throw) has seen the call.
struct FakeGenerator : tavirel_api::TextGenerator {
  std::string answer = "{}";
  std::function<void(const Call&)> before;
  mutable std::vector<Call> calls;

  tavirel_api::RewriteResponse rewrite_script(const std::string&, std::optional<RewriteProvider>) const override {
    throw std::logic_error("not used");
  }
  std::string generate_text(const std::string& prompt, std::optional<RewriteProvider> provider,
                            const std::string& purpose) const override {
    // The call is stored before the hook runs, so an attempt whose hook throws is still counted.
    calls.push_back({prompt, provider, purpose});
    if (before) before(calls.back());
    return answer;
  }
};

class DirectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<const tavirel_api::Settings> settings(const std::string& provider) {
    return tavirel_test::settings_in(dir_.path(), {{"TAVIREL_REWRITE_PROVIDER", provider}});
  }
  fx::SubtitleEffectDirector director(const std::string& default_provider) {
    // None of these paths should ask for a template contract. The lookup returns an empty object
    // only so that the run can go on after reporting the failure.
    return fx::SubtitleEffectDirector(settings(default_provider), generator_, [](const std::string& id) -> Json {
      ADD_FAILURE() << "contract asked for " << id;
      return Json::object();
    });
  }

  tavirel_test::TempDir dir_;
  std::shared_ptr<FakeGenerator> generator_ = std::make_shared<FakeGenerator>();
  const std::vector<SubtitleCue> cues_ = {{1, 0.0, 1.0, "未来会改变你"}, {2, 1.0, 2.0, "今天很开心"}};
  const Json template_ = {{"template_id", "viral_yellow_pop"}};
};

TEST_F(DirectorTest, ProviderChoice) {
  // Pairs of caller override and expected provider, with the director default set to bailian. An
  // absent value, an empty value, an unaccepted name and a wrongly capitalised name all fall back
  // to the default. Only exact lowercase names select a provider.
  const std::pair<std::optional<std::string>, RewriteProvider> cases[] = {
      {std::nullopt, RewriteProvider::bailian}, {"", RewriteProvider::bailian},
      {"tavirel", RewriteProvider::bailian},    {"Deepseek", RewriteProvider::bailian},
      {"deepseek", RewriteProvider::deepseek},  {"bailian", RewriteProvider::bailian},
  };
  for (const auto& [given, expected] : cases) {
    generator_->calls.clear();
    director("bailian").generate(Json::object(), cues_, template_, given);
    ASSERT_EQ(generator_->calls.size(), 1u);
    EXPECT_EQ(generator_->calls[0].provider, expected) << given.value_or("<none>");
    EXPECT_EQ(generator_->calls[0].purpose, "subtitle_director");
  }
  // normalize_provider returns the named provider when that name is accepted and the fallback
  // otherwise. The tavirel name is not accepted, so the second call yields its fallback.
  EXPECT_EQ(fx::normalize_provider("bailian", RewriteProvider::tavirel), RewriteProvider::bailian);
  EXPECT_EQ(fx::normalize_provider("tavirel", RewriteProvider::deepseek), RewriteProvider::deepseek);
}

TEST_F(DirectorTest, ResultOfAnAnswer) {
  // The object sits inside chat text and a code fence, so the director must find it there. Cue 1
  // contains the first highlight term but not x, so x stays in raw_plan and is removed from plan
  // with a warning.
  generator_->answer = "好的：\n```json\n" + Json::parse(R"({"version": 1, "template_id": "viral_yellow_pop", "cues": [
      {"index": 1, "variant": "impact", "highlight_terms": ["改变", "x"], "motion": "pop", "intensity": "high"}]})")
                                                .dump() + "\n```";
  const Json result = director("tavirel").generate({{"script_text", "原文"}}, cues_, template_, "deepseek");
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  // Key order is asserted, so the result keeps its keys in insertion order.
  EXPECT_EQ(keys, (Texts{"prompt", "raw_plan", "plan", "warnings"}));
  // The provider override does not change the prompt.
  EXPECT_EQ(result["prompt"], fx::build_subtitle_effect_director_prompt("原文", cues_, template_, {}));
  EXPECT_EQ(generator_->calls.at(0).prompt, result["prompt"]);
  EXPECT_EQ(result["raw_plan"]["cues"][0]["highlight_terms"], Json::array({"改变", "x"}));
  EXPECT_EQ(result["plan"].dump(),
            R"({"version":1,"template_id":"viral_yellow_pop","cues":[{"index":1,"variant":"impact",)"
            R"("highlight_terms":["改变"],"motion":"pop","intensity":"high"}]})");
  EXPECT_EQ(result["warnings"], Json::array({"ignored missing highlight term for cue 1: x"}));
}

TEST_F(DirectorTest, AnswerWithoutJsonObject) {
  generator_->answer = "抱歉，我无法完成。";
  // The answer holds no JSON object. The plan therefore falls back to version 1, the selected
  // template id and no cues, with the two warnings in this order.
  const Json result = director("bailian").generate({{"script_text", nullptr}}, {}, template_, std::nullopt);
  EXPECT_EQ(result["raw_plan"], Json::object());
  EXPECT_EQ(result["plan"].dump(), R"({"version":1,"template_id":"viral_yellow_pop","cues":[]})");
  EXPECT_EQ(result["warnings"], Json::array({"AI response did not contain a JSON object.",
                                             "template_id corrected to selected template"}));
  // The model is asked even without cues or script text.
  ASSERT_EQ(generator_->calls.size(), 1u);
  // A null script text renders as nothing, so the script header runs straight into the cue list
  // header and an empty list.
  EXPECT_NE(generator_->calls[0].prompt.find("\n原始文案：\n字幕列表：[]"), std::string::npos);
}

TEST_F(DirectorTest, GeneratorWithoutPurposeIsAskedAgain) {
  // This hook rejects every purpose except generate_text. The director then asks again with that
  // purpose, the same prompt and the same provider.
  generator_->before = [](const Call& call) {
    if (call.purpose != "generate_text") throw fx::PurposeNotSupportedError("unexpected argument 'purpose'");
  };
  const Json result = director("bailian").generate(Json::object(), cues_, template_, "deepseek");
  ASSERT_EQ(generator_->calls.size(), 2u);
  EXPECT_EQ(generator_->calls[0].purpose, "subtitle_director");
  EXPECT_EQ(generator_->calls[1].purpose, "generate_text");
  EXPECT_EQ(generator_->calls[1].provider, RewriteProvider::deepseek);
  EXPECT_EQ(generator_->calls[1].prompt, generator_->calls[0].prompt);
  EXPECT_EQ(result["plan"]["cues"], Json::array());
}

TEST_F(DirectorTest, OtherErrorsReachTheCaller) {
  // Any other exception reaches the caller at once, without a retry.
  generator_->before = [](const Call&) { throw std::invalid_argument("bad prompt"); };
  EXPECT_THROW(director("bailian").generate(Json::object(), cues_, template_, std::nullopt), std::invalid_argument);
  EXPECT_EQ(generator_->calls.size(), 1u);

  // A generator that refuses the purpose twice fails after two calls.
  generator_->calls.clear();
  // Only one retry is made. When the retry is also refused, its error propagates and no third call
  // happens.
  generator_->before = [](const Call&) { throw fx::PurposeNotSupportedError("purpose"); };
  EXPECT_THROW(director("bailian").generate(Json::object(), cues_, template_, std::nullopt),
               fx::PurposeNotSupportedError);
  EXPECT_EQ(generator_->calls.size(), 2u);
}

TEST_F(DirectorTest, BuildsItsOwnRewriteService) {
  // Without an injected generator the rewrite service of the settings is used: Bailian without a
  // key is not configured, and that error reaches the caller.
  const fx::SubtitleEffectDirector own(settings("bailian"), nullptr, [](const std::string&) { return Json(); });
  EXPECT_THROW(own.generate(Json::object(), cues_, template_, std::nullopt), tavirel_api::BailianConfigurationError);
}

}  // namespace

// The director through the real rewrite service, against a loopback stand-in for DeepSeek.
#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/ai_text/deepseek.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_director.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_prompts.hpp"

namespace {

using tavirel_api::Json;
using tavirel_api::SubtitleCue;
namespace fx = tavirel_api::subtitle_effects;

// A chat completion whose message is `content`, as DeepSeek answers.
std::string completion(const std::string& content) {
  return Json{{"id", "chat-1"}, {"choices", Json::array({Json{{"message", {{"content", content}}}}})}}.dump();
}

Json framework_contract() {
  return {{"version", 1},
          {"allowed_ai", {{"intensities", {"low", "medium", "high"}}, {"effects", {"inline_keyword_pop", "fade_in"}}}},
          {"architecture", "effect_library_template_framework"},
          {"ai_director_mode", "full_director"},
          {"effect_rules", Json::object()},
          {"director_policy", {{"preserve_all_effects", true}}}};
}

class DirectorOverHttp : public ::testing::Test {
 protected:
  // No generator is handed over: each call builds the rewrite service from these settings.
  fx::SubtitleEffectDirector director() {
    auto settings = tavirel_test::settings_in(dir_.path(), {{"TAVIREL_REWRITE_PROVIDER", "deepseek"},
                                                            {"DEEPSEEK_API_KEY", "sk-test"},
                                                            {"TAVIREL_DEEPSEEK_BASE_URL", server_.url()}});
    return fx::SubtitleEffectDirector(std::move(settings), nullptr,
                                      [contract = framework_contract()](const std::string&) { return contract; });
  }
  Json generate() { return director().generate({{"script_text", "原文"}}, cues_, template_, std::nullopt); }

  tavirel_test::TempDir dir_;
  tavirel_test::FakeHttpServer server_;
  const std::vector<SubtitleCue> cues_ = {{1, 0.0, 1.0, "未来会改变你"}, {2, 1.0, 2.0, "今天很开心"}};
  const Json template_ = {{"template_id", "ai_t"}, {"renderer", "html_canvas"}};
};

TEST_F(DirectorOverHttp, ValidFrameworkPlan) {
  server_.answer(200, completion(R"({"version": 1, "template_id": "ai_t", "cues": [
      {"index": 1, "effect_id": "inline_keyword_pop", "highlight_terms": ["改变"], "intensity": "high"},
      {"index": 2, "effect_id": "fade_in"}]})"));
  const Json result = generate();
  EXPECT_EQ(result["plan"].dump(),
            R"({"version":1,"template_id":"ai_t","cues":[)"
            R"({"index":1,"effect_id":"inline_keyword_pop","highlight_terms":["改变"],"intensity":"high"},)"
            R"({"index":2,"effect_id":"fade_in","highlight_terms":[],"intensity":"medium"}]})");
  EXPECT_EQ(result["warnings"], Json::array());
  // The prompt reached the provider as the user message.
  ASSERT_EQ(server_.count(), 1u);
  const auto request = server_.last();
  EXPECT_EQ(request.path, "/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(Json::parse(request.body)["messages"][1]["content"], result["prompt"]);
}

TEST_F(DirectorOverHttp, FencedHostileAnswerIsCleaned) {
  server_.answer(200, completion("好的，结果如下：\n```json\n" + std::string(R"({"version": 9, "template_id": "other",
      "cues": [
        {"index": "1", "effect_id": "inline_keyword_pop", "highlight_terms": ["改变", "毁灭"], "color": "#f00",
         "css": "x", "note": "n"},
        {"index": 7, "effect_id": "fade_in"},
        {"index": 2, "effect_id": "explode"},
        {"index": [1], "effect_id": "fade_in"},
        "not a cue"]})") + "\n```\n"));
  const Json result = generate();
  EXPECT_EQ(result["plan"].dump(),
            R"({"version":1,"template_id":"ai_t","cues":[)"
            R"({"index":1,"effect_id":"inline_keyword_pop","highlight_terms":["改变"],"intensity":"medium"}]})");
  EXPECT_EQ(result["warnings"], Json::array({"template_id corrected to selected template",
                                             "template_id corrected to selected template",
                                             "ignored visual fields for cue 1: color, css",
                                             "ignored missing highlight term for cue 1: 毁灭",
                                             "ignored unknown cue index: 7",
                                             "ignored cue 2: unsupported effect_id explode",
                                             "ignored cue with invalid index"}));
}

TEST_F(DirectorOverHttp, ProseWithoutJson) {
  server_.answer(200, completion("抱歉，这些字幕都不需要特效。"));
  const Json result = generate();
  EXPECT_EQ(result["raw_plan"], Json::object());
  EXPECT_EQ(result["plan"].dump(), R"({"version":1,"template_id":"ai_t","cues":[]})");
  EXPECT_EQ(result["warnings"], Json::array({"AI response did not contain a JSON object.",
                                             "template_id corrected to selected template",
                                             "template_id corrected to selected template"}));
}

TEST_F(DirectorOverHttp, ProviderFailureReachesTheCaller) {
  server_.answer(500, R"({"error":"overloaded"})");
  try {
    generate();
    FAIL() << "no error";
  } catch (const tavirel_api::DeepSeekRequestError& error) {
    EXPECT_STREQ(error.what(), R"(DeepSeek request failed with HTTP 500: {"error":"overloaded"})");
  }
  EXPECT_EQ(server_.count(), 1u);  // not asked again
}

}  // namespace

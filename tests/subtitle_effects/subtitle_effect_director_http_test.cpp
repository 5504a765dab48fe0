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
  // Wraps the text as the first choice's message content, the only part of the answer the director
  // reads here.
  return Json{{"id", "chat-1"}, {"choices", Json::array({Json{{"message", {{"content", content}}}}})}}.dump();
}

// Allows two effects and three intensities in full-director mode; tests change fields of this
// contract before calling generate.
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
    // The DeepSeek base URL points at the loopback server, so every request the director makes
    // goes there with the test key.
    auto settings = tavirel_test::settings_in(dir_.path(), {{"TAVIREL_REWRITE_PROVIDER", "deepseek"},
                                                            {"DEEPSEEK_API_KEY", "sk-test"},
                                                            {"TAVIREL_DEEPSEEK_BASE_URL", server_.url()}});
    return fx::SubtitleEffectDirector(std::move(settings), nullptr, lookup());
  }
  // Ignores the template id it is given, counts each call and returns the current contract_, so
  // changes a test makes to contract_ are seen.
  fx::TemplateContractLookup lookup() {
    return [this](const std::string&) {
      ++contract_lookups_;
      return contract_;
    };
  }
  // Runs the director on the fixture's script text, cues and template, with nothing passed as the
  // last argument.
  Json generate() { return director().generate({{"script_text", "原文"}}, cues_, template_, std::nullopt); }

  tavirel_test::TempDir dir_;
  tavirel_test::FakeHttpServer server_;
  // Each cue is an index, start and end seconds, and the line's text.
  std::vector<SubtitleCue> cues_ = {{1, 0.0, 1.0, "未来会改变你"}, {2, 1.0, 2.0, "今天很开心"}};
  Json template_ = {{"template_id", "ai_t"}, {"renderer", "html_canvas"}};
  Json contract_ = framework_contract();
  int contract_lookups_ = 0;
};

TEST_F(DirectorOverHttp, ValidFrameworkPlan) {
  server_.answer(200, completion(R"({"version": 1, "template_id": "ai_t", "cues": [
      {"index": 1, "effect_id": "inline_keyword_pop", "highlight_terms": ["改变"], "intensity": "high"},
      {"index": 2, "effect_id": "fade_in"}]})"));
  const Json result = generate();
  // Fields the model left out are filled: fade_in gains empty highlight_terms and medium
  // intensity.
  EXPECT_EQ(result["plan"].dump(),
            R"({"version":1,"template_id":"ai_t","cues":[)"
            R"({"index":1,"effect_id":"inline_keyword_pop","highlight_terms":["改变"],"intensity":"high"},)"
            R"({"index":2,"effect_id":"fade_in","highlight_terms":[],"intensity":"medium"}]})");
  EXPECT_EQ(result["warnings"], Json::array());
  // The prompt reached the provider as the user message.
  ASSERT_EQ(server_.count(), 1u);
  const auto request = server_.last();
  // The request went to the chat completions path under the loopback URL, with the key as a bearer
  // token.
  EXPECT_EQ(request.path, "/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(Json::parse(request.body)["messages"][1]["content"], result["prompt"]);
}

TEST_F(DirectorOverHttp, FencedHostileAnswerIsCleaned) {
  // The JSON sits inside a fenced block after prose, and the director still finds it.
  server_.answer(200, completion("好的，结果如下：\n```json\n" + std::string(R"({"version": 9, "template_id": "other",
      "cues": [
        {"index": "1", "effect_id": "inline_keyword_pop", "highlight_terms": ["改变", "毁灭"], "color": "#f00",
         "css": "x", "note": "n"},
        {"index": 7, "effect_id": "fade_in"},
        {"index": 2, "effect_id": "explode"},
        {"index": [1], "effect_id": "fade_in"},
        "not a cue"]})") + "\n```\n"));
  const Json result = generate();
  // Of the five entries only cue 1 survives: its string index "1" is read as 1 and version 9
  // becomes 1.
  EXPECT_EQ(result["plan"].dump(),
            R"({"version":1,"template_id":"ai_t","cues":[)"
            R"({"index":1,"effect_id":"inline_keyword_pop","highlight_terms":["改变"],"intensity":"medium"}]})");
  // 毁灭 is not in cue 1's text and is dropped; color and css are reported while note goes without a
  // warning; index 7 matches no cue, explode is not allowed, [1] is no index, and the bare string
  // leaves no warning at all.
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
  // With no JSON object in the answer, the raw plan is empty and the plan has no cues.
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
    // The message carries the HTTP status and the body of the failed answer.
    EXPECT_STREQ(error.what(), R"(DeepSeek request failed with HTTP 500: {"error":"overloaded"})");
  }
  EXPECT_EQ(server_.count(), 1u);  // not asked again
}

TEST_F(DirectorOverHttp, AnswerOverTheLimitsIsTrimmed) {
  cues_.clear();
  // Ten cues of one second each, every line holding the term 重要.
  for (int i = 1; i <= 10; ++i) cues_.push_back({i, i - 1.0, i * 1.0, "第" + std::to_string(i) + "句很重要"});
  contract_["allowed_ai"]["effects"] = {"inline_keyword_pop", "keyword_hold", "fade_in"};
  // Only keyword_hold counts as strong: with a cooldown of one cue, the hold on cue 2 right after
  // cue 1 goes, and at most two entries of any one effect are kept.
  contract_["director_policy"] = {{"max_effect_ratio", 0.35},
                                  {"max_per_effect_id", 2},
                                  {"strong_effect_cooldown_cues", 1},
                                  {"max_consecutive_strong_effects", 1},
                                  {"strong_effect_ids", {"keyword_hold"}}};
  server_.answer(200, completion(R"({"version": 1, "template_id": "ai_t", "cues": [
      {"index": 1, "effect_id": "keyword_hold", "highlight_terms": ["重要"]},
      {"index": 2, "effect_id": "keyword_hold", "highlight_terms": ["重要"]},
      {"index": 3, "effect_id": "inline_keyword_pop", "highlight_terms": ["重要"]},
      {"index": 4, "effect_id": "inline_keyword_pop", "highlight_terms": ["重要"]},
      {"index": 5, "effect_id": "inline_keyword_pop", "highlight_terms": ["重要"]},
      {"index": 6, "effect_id": "fade_in"},
      {"index": 7, "effect_id": "fade_in"},
      {"index": 8, "effect_id": "fade_in"},
      {"index": 9, "effect_id": "keyword_hold", "highlight_terms": ["重要"], "intensity": "high"}]})"));
  const Json result = generate();
  // Cooldown drops cue 2, the repeat limit the third pop and the third fade; of the six left, ten
  // cues allow four: the strong holds and the pops with terms outrank the plain fades.
  std::vector<std::int64_t> kept;
  for (const Json& cue : result["plan"]["cues"]) kept.push_back(cue["index"].get<std::int64_t>());
  EXPECT_EQ(kept, (std::vector<std::int64_t>{1, 3, 4, 9}));
  // Cue 9 keeps the high intensity it asked for.
  EXPECT_EQ(result["plan"]["cues"][3].dump(),
            R"({"index":9,"effect_id":"keyword_hold","highlight_terms":["重要"],"intensity":"high"})");
  EXPECT_EQ(result["warnings"], Json::array({"trimmed strong effect cue 2 by cooldown policy for template ai_t",
                                             "trimmed repeated effect cue 5: inline_keyword_pop for template ai_t",
                                             "trimmed repeated effect cue 8: fade_in for template ai_t",
                                             "trimmed effect cues to 4 of 6 for template ai_t"}));
}

TEST_F(DirectorOverHttp, KeywordOnlyAnswerWithEffectFieldsGetsLocalEffects) {
  // In keyword_only mode the model only picks terms; the effect is chosen locally from the two
  // allowed effects.
  contract_["ai_director_mode"] = "keyword_only";
  contract_["allowed_ai"]["effects"] = {"inline_keyword_pop", "word_stagger_reveal"};
  // Cue 2 appears twice, once with the string index "2" and no terms, once with a term that is not
  // in its text.
  server_.answer(200, completion(R"({"template_id": "ai_t", "cues": [
      {"index": 1, "highlight_terms": ["改变"], "importance": "high", "effect_id": "keyword_hold", "variant": null,
       "motion": "pop"},
      {"index": "2", "highlight_terms": [], "importance": "medium", "effect_id": "fade_in"},
      {"index": 2, "highlight_terms": ["难过"], "importance": "low"}]})"));
  const Json result = generate();
  // The model's effects are ignored: terms give the keyword pop, a short line without terms the
  // word reveal, and every entry is of medium intensity.
  EXPECT_EQ(result["plan"].dump(),
            R"({"version":1,"template_id":"ai_t","cues":[)"
            R"({"index":1,"effect_id":"inline_keyword_pop","highlight_terms":["改变"],"intensity":"medium"},)"
            R"({"index":2,"effect_id":"word_stagger_reveal","highlight_terms":[],"intensity":"medium"}]})");
  // variant, importance and the term-less entry bring no warning; effect_id and motion are
  // reported for the cues that carry them.
  EXPECT_EQ(result["warnings"], Json::array({"ignored keyword-only effect fields for cue 1: effect_id, motion",
                                             "ignored keyword-only effect fields for cue 2: effect_id",
                                             "ignored missing highlight term for cue 2: 难过"}));
  // The prompt sent equals the one the prompt builder makes from the same script, cues, template
  // and contract lookup.
  EXPECT_EQ(result["prompt"], fx::build_subtitle_effect_director_prompt("原文", cues_, template_, lookup()));
}

TEST_F(DirectorOverHttp, VariantPlanForAnAssTemplate) {
  // A template drawn with the ass renderer, where cues carry a variant and motion instead of an
  // effect id.
  template_ = {{"template_id", "ass_pop"}, {"renderer", "ass"}};
  // The JSON is wrapped in prose before and after it.
  server_.answer(200, completion("方案：" + std::string(R"({"template_id": "ass_pop", "cues": [
      {"index": 2, "variant": "impact", "highlight_terms": ["开心", "开心", "伤心"], "motion": "shake",
       "intensity": "HIGH", "x": 0.3},
      {"index": "1", "variant": "keyword_highlight", "highlight_terms": ["明天"]},
      {"index": 1.0, "variant": "glow", "highlight_terms": [" 未来 "], "motion": "pulse", "intensity": "low"}]})") +
                                     "\n以上。"));
  const Json result = generate();
  // Cue 2 keeps 开心 once and drops 伤心, which its text lacks; shake becomes pop, and HIGH and x pass
  // with no warning, HIGH coming out as medium. The two entries for cue 1 come out as one, with "
  // 未来 " trimmed, keyword_highlight kept over glow, and the later entry's pulse and low.
  EXPECT_EQ(result["plan"].dump(),
            R"({"version":1,"template_id":"ass_pop","cues":[)"
            R"({"index":2,"variant":"impact","highlight_terms":["开心"],"motion":"pop","intensity":"medium"},)"
            R"({"index":1,"variant":"keyword_highlight","highlight_terms":["未来"],"motion":"pulse","intensity":"low"}]})");
  EXPECT_EQ(result["warnings"], Json::array({"ignored missing highlight term for cue 2: 伤心",
                                             "motion corrected for cue 2: shake",
                                             "ignored missing highlight term for cue 1: 明天",
                                             "variant corrected for cue 1: glow"}));
  // A template not drawn on the canvas has no contract to ask for.
  EXPECT_EQ(contract_lookups_, 0);
}

}  // namespace

// The effect director's local work on a 300-cue final video: cleaning a framework answer (term
// repairs, inference from short cues, unknown effects, visual fields, then the density limits)
// and building the prompt that asks for it.
#include <benchmark/benchmark.h>

#include "tavirel_api/subtitle_effects/subtitle_effect_prompts.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_sanitizers.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

using namespace tavirel_api;

namespace {

constexpr int CUES = 300;
constexpr const char* TEMPLATE_ID = "ai_framework_quote_finish_v1";
const char* const SENTENCES[] = {"今天我们来聊一聊人工智能的发展历史，它改变了我们的生活。",
                                 "很多人以为这只是一个工具，其实它正在重塑整个行业的格局！",
                                 "你吃饭了吗？我们一起去公园散步吧，天气真的很好。", "太棒了！"};

std::vector<SubtitleCue> cues() {
  std::vector<SubtitleCue> list;
  for (int i = 0; i < CUES; ++i)
    list.push_back({i + 1, i * 2.0, i * 2.0 + 2.0, SENTENCES[i % 4], std::nullopt});
  return list;
}

// A model's answer naming every cue: exact, near-miss, missing and absent terms; effects outside
// the template; keys the template owns; a few indexes that match no cue.
Json framework_answer() {
  const char* const effects[] = {"inline_keyword_pop", "underline_sweep", "quote_emphasis", "fade_in",
                                 "keyword_hold"};
  const char* const terms[] = {"人工智能", "人工 智能的", "重塑", "散步吧天气", "不存在的词"};
  Json list = Json::array();
  for (int i = 1; i <= CUES + 5; ++i) {
    Json cue = {{"index", i % 7 == 0 ? Json(std::to_string(i)) : Json(i)}, {"effect_id", effects[i % 5]},
                {"intensity", i % 3 == 0 ? "high" : "medium"}};
    if (i % 4 != 0) cue["highlight_terms"] = Json::array({terms[i % 5], terms[(i + 2) % 5]});
    if (i % 11 == 0) cue["color"] = "#FF0000";
    list.push_back(std::move(cue));
  }
  return Json{{"version", 1}, {"template_id", TEMPLATE_ID}, {"cues", std::move(list)}};
}

void BM_SanitizeFrameworkPlan300Cues(benchmark::State& state) {
  subtitle_templates::load_subtitle_templates();
  const Json definition = subtitle_templates::canvas_subtitle_template(TEMPLATE_ID);
  const auto contracts = subtitle_templates::canvas_template_contracts();
  const std::vector<SubtitleCue> shown = cues();
  const Json answer = framework_answer();
  std::size_t kept = 0;
  for (auto _ : state) {
    const subtitle_effects::SanitizedEffectPlan result =
        subtitle_effects::sanitize_subtitle_effect_plan(answer, shown, definition, contracts);
    kept = result.plan.at("cues").size();
    benchmark::DoNotOptimize(result.warnings.data());
  }
  state.counters["cues_kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_SanitizeFrameworkPlan300Cues)->Unit(benchmark::kMillisecond);

void BM_FrameworkDirectorPrompt300Cues(benchmark::State& state) {
  subtitle_templates::load_subtitle_templates();
  const Json definition = subtitle_templates::canvas_subtitle_template(TEMPLATE_ID);
  const auto contracts = subtitle_templates::canvas_template_contracts();
  const std::vector<SubtitleCue> shown = cues();
  std::string script;
  for (const SubtitleCue& cue : shown) script += cue.text;
  std::size_t length = 0;
  for (auto _ : state) {
    const std::string prompt = subtitle_effects::build_subtitle_effect_director_prompt(script, shown, definition, contracts);
    length = prompt.size();
    benchmark::DoNotOptimize(prompt.data());
  }
  state.counters["prompt_bytes"] = static_cast<double>(length);
}
BENCHMARK(BM_FrameworkDirectorPrompt300Cues)->Unit(benchmark::kMillisecond);

}  // namespace

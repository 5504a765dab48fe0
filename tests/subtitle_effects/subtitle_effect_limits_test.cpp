/*
 * Tests the limits that trim an AI effect plan for a template.
 * limit_effect_library_framework_density runs the strong-effect cooldown and the per-id repeat
 * limit before its density cap. The cap allows a number of entries derived from the cue total and
 * max_effect_ratio. It picks entries by the keys of effect_density_priority and returns them in
 * list order. Each trim appends a warning naming the template, and a boolean true
 * preserve_all_effects skips every limit.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_effects/subtitle_effect_limits.hpp"

namespace {

using tavirel_api::Json;
namespace fx = tavirel_api::subtitle_effects;
using Texts = std::vector<std::string>;
using Indexes = std::vector<std::int64_t>;

// highlight_terms is always an array, and it is empty unless terms are given.
Json entry(std::int64_t index, const std::string& effect_id, Texts terms = {}) {
  Json terms_json = Json::array();
  for (const auto& t : terms) terms_json.push_back(t);
  return {{"index", index}, {"effect_id", effect_id}, {"highlight_terms", terms_json}, {"intensity", "medium"}};
}

Indexes indexes(const Json& entries) {
  Indexes out;
  for (const Json& e : entries) out.push_back(e["index"].get<std::int64_t>());
  return out;
}

TEST(EffectLimits, PreserveAllEffects) {
  Json entries = Json::array();
  // Thirty strong entries with indexes cycling 2 to 10 then 1.
  for (int i = 1; i <= 30; ++i) entries.push_back(entry(i % 10 + 1, "keyword_hold", {"x"}));
  const Json policy = {{"preserve_all_effects", true}, {"strong_effect_ids", {"keyword_hold"}}};
  fx::Warnings warnings;
  EXPECT_EQ(fx::limit_effect_library_framework_density(entries, 10, "t", policy, warnings), entries);
  EXPECT_TRUE(warnings.empty());

  // Only the boolean itself preserves: the text "true" applies all three limits.
  const Json text_true = {{"preserve_all_effects", "true"}, {"strong_effect_ids", {"keyword_hold"}}};
  const Json kept = fx::limit_effect_library_framework_density(entries, 10, "t", text_true, warnings);
  // The repeat limit alone leaves at most two keyword_hold entries.
  EXPECT_LE(kept.size(), 2u);
  EXPECT_FALSE(warnings.empty());
}

TEST(EffectLimits, NothingToTrim) {
  fx::Warnings warnings;
  const Json five = Json::array({entry(1, "a"), entry(2, "b"), entry(3, "c"), entry(4, "d"), entry(5, "e")});
  // A cue total of 0 disables the cap.
  EXPECT_EQ(fx::limit_effect_library_framework_density(five, 0, "t", Json::object(), warnings), five);
  EXPECT_EQ(fx::limit_effect_library_framework_density(Json::array(), 10, "t", Json::object(), warnings),
            Json::array());
  EXPECT_TRUE(warnings.empty());
}

TEST(EffectLimits, DensityMaximum) {
  const Json five = Json::array({entry(1, "fade_in", {"a"}), entry(2, "slide_up", {"b"}), entry(3, "typewriter"),
                                 entry(4, "keyword_pulse", {"c"}), entry(5, "color_sweep", {"d"})});
  fx::Warnings warnings;
  // A policy that is not an object counts as empty, and ten cues allow four entries.
  const Json kept = fx::limit_effect_library_framework_density(five, 10, "ai_t", "not a map", warnings);
  EXPECT_EQ(indexes(kept), (Indexes{2, 3, 4, 5}));  // fade_in with terms scores lowest (30)
  EXPECT_EQ(warnings, (Texts{"trimmed effect cues to 4 of 5 for template ai_t"}));

  // Cue total, policy and kept count for thirty weak entries. 20 cues allow 7, 21 allow 8 and 3
  // allow 2. A ratio of 0.18 lowers 20 to 4 (3.6 rounded up) and 0.01 still allows 1. A ratio of
  // 0.9 stays at 7, and a non-numeric ratio is ignored.
  const std::tuple<std::int64_t, Json, std::size_t> maxima[] = {
      {20, Json::object(), 7}, {3, Json::object(), 2}, {1, Json::object(), 1}, {21, Json::object(), 8},
      {20, {{"max_effect_ratio", 0.9}}, 7}, {20, {{"max_effect_ratio", 0.01}}, 1},
      {20, {{"max_effect_ratio", "abc"}}, 7}, {20, {{"max_effect_ratio", 0.18}}, 4},
  };
  Json many = Json::array();
  for (int i = 1; i <= 30; ++i) many.push_back(entry(i, "e" + std::to_string(i)));
  for (const auto& [total, policy, expected] : maxima) {
    warnings.clear();
    EXPECT_EQ(fx::limit_effect_library_framework_density(many, total, "t", policy, warnings).size(), expected)
        << total << " " << policy.dump();
  }
}

TEST(EffectLimits, DensityRanking) {
  fx::Warnings warnings;
  const Json policy = {{"max_effect_ratio", 0.05}};
  const Json entries = Json::array({entry(2, "inline_keyword_pop", {"a"}), entry(18, "inline_keyword_pop", {"b"}),
                                    entry(19, "keyword_hold")});
  // 0.05 of 20 allows one entry. Cue 18 ties cue 2 on score 94 but wins with tenth 9 against 0.
  // Cue 19 loses on score.
  EXPECT_EQ(indexes(fx::limit_effect_library_framework_density(entries, 20, "t", policy, warnings)), (Indexes{18}));

  // Equal score and tenth: the higher cue number wins.
  const Json close = Json::array({entry(12, "keyword_pulse", {"a"}), entry(13, "keyword_pulse", {"b"})});
  EXPECT_EQ(indexes(fx::limit_effect_library_framework_density(close, 20, "t", policy, warnings)), (Indexes{13}));
  // Equal keys keep their list order.
  const Json same = Json::array({entry(3, "x"), entry(3, "y")});
  // Only one entry fits, and the stable ranking keeps the earlier x.
  EXPECT_EQ(fx::limit_effect_library_framework_density(same, 20, "t", policy, warnings)[0]["effect_id"], "x");

  // Weak effects without terms never displace priority entries; the earliest fill free places.
  const Json mixed = Json::array({entry(1, "fade_in"), entry(2, "keyword_hold"), entry(3, "slide_up"),
                                  entry(4, "fade_in"), entry(5, "quote_emphasis"), entry(6, "slide_up")});
  warnings.clear();
  // Ten cues allow four. The priority entries 2 and 5 stay first, the earliest weak ones, 1 and 3,
  // fill the rest, and list order is kept.
  EXPECT_EQ(indexes(fx::limit_effect_library_framework_density(mixed, 10, "t", Json::object(), warnings)),
            (Indexes{1, 2, 3, 5}));
  EXPECT_EQ(warnings, (Texts{"trimmed effect cues to 4 of 6 for template t"}));
}

TEST(EffectLimits, DensityKeys) {
  // Keys are score, tenth, index and negated index. The tenth is index times 10 over the total,
  // rounded down, so cue 19 of 20 gives 9.
  EXPECT_EQ(fx::effect_density_priority(entry(1, "inline_keyword_pop", {"a"}), 20),
            (std::array<std::int64_t, 4>{94, 0, 1, -1}));
  EXPECT_EQ(fx::effect_density_priority(entry(19, "keyword_hold"), 20), (std::array<std::int64_t, 4>{86, 9, 19, -19}));
  EXPECT_EQ(fx::effect_density_priority(entry(20, "animate_bounce"), 20), (std::array<std::int64_t, 4>{0, 10, 20, -20}));
  // With a total of 0 the tenth is 0, and a missing index counts as 0. A string in place of a term
  // list scores 10, against 30 for fade_in with a term.
  EXPECT_EQ(fx::effect_density_priority({{"effect_id", "fade_in"}, {"highlight_terms", "x"}}, 0),
            (std::array<std::int64_t, 4>{10, 0, 0, 0}));
  EXPECT_TRUE(fx::is_density_priority_effect(entry(1, "fade_in", {"a"})));
  EXPECT_FALSE(fx::is_density_priority_effect(entry(1, "slide_up")));
  // An entry without effect_id counts as a priority entry.
  EXPECT_TRUE(fx::is_density_priority_effect({{"index", 1}}));
}

TEST(EffectLimits, StrongEffectCooldown) {
  fx::Warnings warnings;
  const Json hold = {{"strong_effect_ids", {"keyword_hold"}}};
  const Json three = Json::array({entry(3, "keyword_hold"), entry(4, "keyword_hold"), entry(6, "keyword_hold")});
  // With the default cooldown, cue 4 is too close to the kept cue 3, while cue 6 is far enough.
  EXPECT_EQ(indexes(fx::apply_framework_strong_effect_cooldown(three, "ai_t", hold, warnings)), (Indexes{3, 6}));
  EXPECT_EQ(warnings, (Texts{"trimmed strong effect cue 4 by cooldown policy for template ai_t"}));

  warnings.clear();
  const Json wide = {{"strong_effect_ids", {"keyword_hold"}}, {"strong_effect_cooldown_cues", 2}};
  const Json spaced = Json::array({entry(3, "keyword_hold"), entry(5, "keyword_hold"), entry(6, "keyword_hold")});
  // A cooldown of 2 drops cue 5. Cue 6 is then measured from cue 3.
  EXPECT_EQ(indexes(fx::apply_framework_strong_effect_cooldown(spaced, "t", wide, warnings)), (Indexes{3, 6}));

  // Out of order and dropped entries: a lower number is always too close, a dropped one never counts.
  warnings.clear();
  const Json mixed = Json::array({entry(5, "keyword_hold"), entry(6, "inline_keyword_pop"), entry(2, "keyword_hold"),
                                  entry(6, "keyword_hold"), entry(7, "keyword_hold"), entry(8, "quote_emphasis")});
  // Non-strong entries 6 and 8 always pass. Cue 2 is lower than 5 and cue 6 directly follows 5, so
  // both drop. Cue 7 is two after 5 and stays.
  EXPECT_EQ(indexes(fx::apply_framework_strong_effect_cooldown(mixed, "t", hold, warnings)), (Indexes{5, 6, 7, 8}));
  EXPECT_EQ(warnings.size(), 2u);

  // No strong effects: nothing happens.
  warnings.clear();
  EXPECT_EQ(fx::apply_framework_strong_effect_cooldown(three, "t", {{"strong_effect_ids", Json::array()}}, warnings),
            three);
  EXPECT_TRUE(warnings.empty());
}

TEST(EffectLimits, RepeatLimit) {
  fx::Warnings warnings;
  Json entries = Json::array();
  for (int i = 1; i <= 4; ++i) entries.push_back(entry(i, "inline_keyword_pop"));
  for (int i = 5; i <= 8; ++i) entries.push_back({{"index", i}, {"effect_id", nullptr}});
  const Json kept = fx::limit_repeated_framework_effect_ids(entries, "ai_t", Json::object(), warnings);
  // By default two entries per id survive, and each dropped cue gets its own warning. Null effect
  // ids are never counted.
  EXPECT_EQ(indexes(kept), (Indexes{1, 2, 5, 6, 7, 8}));
  EXPECT_EQ(warnings, (Texts{"trimmed repeated effect cue 3: inline_keyword_pop for template ai_t",
                             "trimmed repeated effect cue 4: inline_keyword_pop for template ai_t"}));
  warnings.clear();
  EXPECT_EQ(fx::limit_repeated_framework_effect_ids(entries, "t", {{"max_per_effect_id", 9}}, warnings).size(), 8u);
  // A limit of 0 still keeps one entry of the id, which gives five.
  EXPECT_EQ(fx::limit_repeated_framework_effect_ids(entries, "t", {{"max_per_effect_id", 0}}, warnings).size(), 5u);
}

TEST(EffectLimits, DensityCountsAfterOtherLimits) {
  fx::Warnings warnings;
  const Json policy = {{"strong_effect_ids", {"keyword_hold"}}};
  const Json entries = Json::array({entry(1, "keyword_hold"), entry(2, "keyword_hold"), entry(4, "a"), entry(5, "b"),
                                    entry(6, "c"), entry(7, "d")});
  const Json kept = fx::limit_effect_library_framework_density(entries, 10, "t", policy, warnings);
  // The cooldown first drops cue 2, so the density trim counts from the five left, and its warning
  // follows the cooldown warning.
  EXPECT_EQ(kept.size(), 4u);
  EXPECT_EQ(warnings, (Texts{"trimmed strong effect cue 2 by cooldown policy for template t",
                             "trimmed effect cues to 4 of 5 for template t"}));
}

}  // namespace

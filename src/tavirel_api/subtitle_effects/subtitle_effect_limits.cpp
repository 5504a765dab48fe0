/*
 * Thins out the effect cues of a director answer in three passes run in a fixed order: strong
 * effects too close to the last kept strong one are dropped, then each effect id is held to a
 * per-id count, then the whole list is cut to a share of the video's cues. Each pass reads its
 * limits from the director policy map and returns a new array in the original cue order. The first
 * two passes add a warning per dropped cue, the last one warning for its trim. The last pass ranks
 * cues by a four-part key built from effect weight, highlight terms and position.
 */
#include "tavirel_api/subtitle_effects/subtitle_effect_limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "tavirel_api/subtitle_effects/value_reads.hpp"

namespace tavirel_api::subtitle_effects {
namespace {

// A row of the weight table, which effect_weight searches linearly by effect_id.
struct EffectWeight {
  std::string_view effect_id;
  int weight;
};

// How telling an effect is when cue entries must go; unlisted effects weigh 0.
constexpr EffectWeight kEffectWeights[] = {
    {"quote_emphasis", 90},      {"keyword_hold", 86},       {"line_hold_bridge", 82},
    {"char_stagger_reveal", 78}, {"step_badge_reveal", 76},  {"inline_keyword_pop", 74},
    {"keyword_pulse", 72},       {"color_sweep", 68},        {"underline_sweep", 64},
    {"word_stagger_reveal", 46}, {"typewriter", 42},         {"slide_up", 36},
    {"fade_in", 10},
};
// Added to an effect's weight when the cue carries highlight terms, so a highlighted keyword_hold
// scores 86 + 20 = 106.
constexpr int kHighlightBonus = 20;

int effect_weight(std::string_view effect_id) {
  for (const EffectWeight& row : kEffectWeights)
    if (row.effect_id == effect_id) return row.weight;
  return 0;
}

std::string effect_id_of(const Json& cue) { return text_or(member(cue, "effect_id"), ""); }

// Only a non-empty array counts; a missing member, a string or a map does not.
bool has_highlight(const Json& cue) {
  const Json& terms = member(cue, "highlight_terms");
  return terms.is_array() && !terms.empty();
}

// Any non-map policy is swapped for a shared empty map, so each member read below finds nothing
// and falls back to its default.
const Json& policy_map(const Json& director_policy) {
  static const Json empty = Json::object();
  return director_policy.is_object() ? director_policy : empty;
}

}  // namespace

Json limit_effect_library_framework_density(const Json& cues, std::int64_t total_cues, std::string_view template_id,
                                            const Json& director_policy, Warnings& warnings) {
  if (total_cues <= 0 || !cues.is_array() || cues.empty()) return cues;
  const Json& policy = policy_map(director_policy);
  const Json& preserve = member(policy, "preserve_all_effects");
  if (preserve.is_boolean() && preserve.get<bool>()) return cues;

  // Cooldown runs before the per-id cap, so cues dropped for being too close do not use up their
  // effect id's count.
  const Json limited = limit_repeated_framework_effect_ids(
      apply_framework_strong_effect_cooldown(cues, template_id, policy, warnings), template_id, policy, warnings);

  const double ratio = float_policy_value(member(policy, "max_effect_ratio"), 0.35, 0.05, 0.35);
  // At least one cue always survives; 20 cues at ratio 0.35 give ceil(7.0) = 7, and 3 cues give
  // ceil(1.05) = 2.
  const auto most = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(static_cast<double>(total_cues) * ratio)));
  if (static_cast<std::int64_t>(limited.size()) <= most) return limited;
  const auto keep_count = static_cast<std::size_t>(most);

  std::vector<std::size_t> ranked;
  // Keys are filled in only for ranked cues; the others keep all-zero keys that are never
  // compared.
  std::vector<std::array<std::int64_t, 4>> keys(limited.size());
  for (std::size_t i = 0; i < limited.size(); ++i) {
    if (!is_density_priority_effect(limited[i])) continue;
    keys[i] = effect_density_priority(limited[i], total_cues);
    ranked.push_back(i);
  }
  // Keys compare element by element, larger first: higher score, then a later tenth of the video,
  // then a higher index; stable_sort keeps answer order for equal keys.
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  std::vector<bool> kept(limited.size(), false);
  std::size_t held = 0;
  // Priority cues take slots first; only if slots remain do fade_in and slide_up cues without
  // highlights fill them, earliest first.
  for (std::size_t i = 0; i < ranked.size() && held < keep_count; ++i, ++held) kept[ranked[i]] = true;
  for (std::size_t i = 0; i < limited.size() && held < keep_count; ++i)
    if (!kept[i]) kept[i] = true, ++held;

  // Rebuilt by walking the cues in their original order, so trimming never reorders them.
  Json result = Json::array();
  for (std::size_t i = 0; i < limited.size(); ++i)
    if (kept[i]) result.push_back(limited[i]);
  warnings.push_back("trimmed effect cues to " + std::to_string(result.size()) + " of " +
                     std::to_string(limited.size()) + " for template " + std::string(template_id));
  return result;
}

Json apply_framework_strong_effect_cooldown(const Json& cues, std::string_view template_id,
                                            const Json& director_policy, Warnings& warnings) {
  const Json& policy = policy_map(director_policy);
  const std::vector<std::string> strong_list = string_list(member(policy, "strong_effect_ids"));
  if (strong_list.empty() || !cues.is_array()) return cues;
  const std::unordered_set<std::string> strong(strong_list.begin(), strong_list.end());
  const std::int64_t cooldown = int_policy_value(member(policy, "strong_effect_cooldown_cues"), 1, 1, 4);
  const std::int64_t max_run = int_policy_value(member(policy, "max_consecutive_strong_effects"), 1, 1, 2);

  Json kept = Json::array();
  // Index of the last kept strong cue; a dropped strong cue does not move it.
  std::optional<std::int64_t> last_strong;
  std::int64_t run = 0;
  for (const Json& cue : cues) {
    if (!strong.contains(effect_id_of(cue))) {
      kept.push_back(cue);
      run = 0;
      continue;
    }
    const std::int64_t index = cue_index_value(cue);
    // Differences in 128 bits: indexes come from the answer and may lie far apart.
    const __int128 distance = last_strong ? static_cast<__int128>(index) - *last_strong : 0;
    // A distance of zero or below, from a repeated or earlier index, also counts as too close.
    // With cooldown 2 and strong cues at 3, 5 and 6: 3 is kept, 5 is dropped (distance 2), 6 is
    // kept (distance 3 from 3).
    const bool too_close = last_strong && distance <= cooldown;
    if (last_strong && distance > 1) run = 0;
    if (too_close || run >= max_run) {
      warnings.push_back("trimmed strong effect cue " + std::to_string(index) + " by cooldown policy for template " +
                         std::string(template_id));
      continue;
    }
    kept.push_back(cue);
    last_strong = index;
    ++run;
  }
  return kept;
}

Json limit_repeated_framework_effect_ids(const Json& cues, std::string_view template_id, const Json& director_policy,
                                         Warnings& warnings) {
  if (!cues.is_array()) return cues;
  const std::int64_t most = int_policy_value(member(policy_map(director_policy), "max_per_effect_id"), 2, 1, 4);
  std::unordered_map<std::string, std::int64_t> uses;
  Json kept = Json::array();
  for (const Json& cue : cues) {
    const std::string effect_id = effect_id_of(cue);
    // Counted even for an empty effect_id, but only non-empty ids are ever trimmed.
    const std::int64_t next = uses[effect_id] + 1;
    if (!effect_id.empty() && next > most) {
      warnings.push_back("trimmed repeated effect cue " + std::to_string(cue_index_value(cue)) + ": " + effect_id +
                         " for template " + std::string(template_id));
      continue;
    }
    uses[effect_id] = next;
    kept.push_back(cue);
  }
  return kept;
}

bool is_density_priority_effect(const Json& cue) {
  if (has_highlight(cue)) return true;
  const std::string effect_id = effect_id_of(cue);
  // A cue with no effect_id also counts as a priority cue.
  return effect_id != "fade_in" && effect_id != "slide_up";
}

std::array<std::int64_t, 4> effect_density_priority(const Json& cue, std::int64_t total_cues) {
  const std::int64_t index = cue_index_value(cue);
  const std::int64_t score = effect_weight(effect_id_of(cue)) + (has_highlight(cue) ? kHighlightBonus : 0);
  // The cue's position in tenths of the video: index 7 of 20 cues gives 3.5, truncated to bucket
  // 3.
  const double share = static_cast<double>(index) / static_cast<double>(std::max<std::int64_t>(total_cues, 1)) * 10.0;
  // Truncated toward zero; only indexes far outside the video reach the clamp.
  const double bounded = std::clamp(std::trunc(share), -9.0e18, 9.0e18);
  // Negating the lowest int64 would overflow, so that index maps to the highest value instead.
  const std::int64_t negated = index == std::numeric_limits<std::int64_t>::min()
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : -index;
  return {score, static_cast<std::int64_t>(bounded), index, negated};
}

}  // namespace tavirel_api::subtitle_effects

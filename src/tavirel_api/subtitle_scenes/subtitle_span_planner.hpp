#pragma once
// Splits a subtitle line into base and highlight spans, finds the highlight ranges of a cue's
// effect, and reads the effect and template switches that decide which layers a line gets.
// Ranges and offsets count Unicode code points.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavirel_api/core/json.hpp"

namespace tavirel_api::subtitle_scenes {

// [start, end) in code points.
struct HighlightRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const HighlightRange&) const = default;
};

// The `spans` array of a text layer: an effect naming a library effect takes the library's span
// mode; otherwise the template's highlight colours, unless its keyword layer suppresses them.
Json spans_for_cue(std::string_view text, const Json& effect, const Json& style, const Json& template_config);
// First occurrence of each highlight term, sorted; overlapping ranges merged, touching kept apart.
std::vector<HighlightRange> highlight_ranges(std::string_view text, const Json& effect);
bool suppresses_text_highlight(const Json& template_config, const Json& effect);
// The effect's `variant` / `effect_id` as text; empty when unset or when the effect is not an object.
std::string effect_variant(const Json& effect);
std::string framework_effect_id(const Json& effect);
// Text forms of `template_config[layer_key].enabled_variants`; empty when not an array.
std::set<std::string> enabled_variants(const Json& template_config, std::string_view layer_key);
// Text forms of `layer_config.disabled_variants`. Throws when `layer_config` is not an object.
std::set<std::string> disabled_variants(const Json& layer_config);
// The library definition's render profile (reveal, span_mode), read in place from the shared
// catalogue; an empty object for an unknown id.
const Json& effect_render_profile(std::string_view effect_id);
// The same questions for one variant, read in place.
bool variant_enabled(const Json& template_config, std::string_view layer_key, std::string_view variant);
bool variant_disabled(const Json& layer_config, std::string_view variant);

namespace span_planner {
using AnimationFactory = std::function<Json(std::int64_t)>;
using FillFactory = std::function<Json(std::int64_t)>;

// Spans of an effect naming a library effect, chosen by its render profile's `span_mode`.
Json framework_spans_for_cue(std::string_view text, const Json& effect, const Json& style,
                             const Json& template_config);
// Base spans around the given sorted, non-overlapping ranges, highlight spans over them.
Json spans_from_ranges(std::u32string_view text, const std::vector<HighlightRange>& ranges, const Json& style,
                       const std::vector<std::string>& colors, double font_scale,
                       const AnimationFactory& animation_factory,
                       const AnimationFactory& support_animation_factory = nullptr,
                       const FillFactory& fill_factory = nullptr);
Json base_span(std::u32string_view text, const Json& style);
Json base_span_for_range(std::int64_t start, std::int64_t end, const Json& style);
}  // namespace span_planner

}  // namespace tavirel_api::subtitle_scenes

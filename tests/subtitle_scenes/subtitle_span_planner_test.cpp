/*
 * Checks the subtitle span planner: highlight_ranges finds where an effect's highlight terms first
 * occur in a cue, the effect readers pull variants, ids and variant sets out of loosely typed
 * JSON, and spans_for_cue turns text, effect, base style and template into ordered spans that each
 * carry a range, a role and a style. Without an effect_id the template path applies, cycling
 * highlight colours and adding a pop animation. A keyword layer can suppress that path for enabled
 * variants, while an effect_id selects a library mode with its own colours, scales and animations.
 * Most checks compare a compact outline of the spans; a few compare whole styles.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_scene_plan.hpp"
#include "tavirel_api/subtitle_scenes/subtitle_span_planner.hpp"

namespace {

using tavirel_api::Json;
namespace scenes = tavirel_api::subtitle_scenes;
using scenes::HighlightRange;

// Base style passed to every call: its fill is what base spans show, and its stroke is copied into
// every highlight style.
const Json STYLE = {{"fill", "#FFFFFF"}, {"stroke", "#000000"}};
// An empty template, so every highlight setting falls back to its default.
const Json NO_TEMPLATE = Json::object();

// Wraps a list as an effect's highlight_terms; given a string instead of a list, the effect yields
// no ranges.
Json terms(Json list) { return Json{{"highlight_terms", std::move(list)}}; }

// [start, end, role, fill] of each span.
std::vector<std::tuple<int, int, std::string, std::string>> outline(const Json& spans) {
  std::vector<std::tuple<int, int, std::string, std::string>> out;
  for (const Json& span : spans) {
    out.emplace_back(span["range"][0].get<int>(), span["range"][1].get<int>(), span["role"].get<std::string>(),
                     span["style"]["fill"].get<std::string>());
  }
  return out;
}

// Ranges count code points, not bytes: the four CJK characters give {2, 4}. Matching is
// case-sensitive, non-string and empty terms are skipped, and results are sorted by start whatever
// the term order. Overlapping ranges merge ({0,2} and {1,3} become {0,3}) and a term inside
// another collapses into it.
TEST(HighlightRanges, FirstOccurrenceSortedAndMerged) {
  struct Case {
    std::string text;
    Json effect;
    std::vector<HighlightRange> ranges;
  };
  const Case cases[] = {
      {"AB", terms({"A", "B"}), {{0, 1}, {1, 2}}},  // touching ranges stay apart
      {"ABC", terms({"AB", "BC"}), {{0, 3}}},
      {"AB", terms({"B", "A"}), {{0, 1}, {1, 2}}},
      {"A A", terms({"A", "A"}), {{0, 1}}},  // first occurrence, one range for a repeated term
      {"ai AI", terms({"AI"}), {{3, 5}}},
      {"a b", terms({" "}), {{1, 2}}},
      {"year 2024", terms({2024, nullptr, false, "", 0}), {{5, 9}}},
      {"你好世界", terms({"世界"}), {{2, 4}}},
      {"abcdef", terms({"cd", "abcdef", "x"}), {{0, 6}}},
      {"abc", terms("abc"), {}},
      {"abc", Json("abc"), {}},
      {"abc", nullptr, {}},
  };
  // The cue text and effect are streamed so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(scenes::highlight_ranges(c.text, c.effect), c.ranges) << c.text << c.effect;
}

// effect_variant gives "" for a non-string variant or a null effect. framework_effect_id keeps
// surrounding spaces and gives "" when the effect is not an object.
TEST(EffectReaders, VariantsAndIds) {
  EXPECT_EQ(scenes::effect_variant(Json{{"variant", "impact"}}), "impact");
  EXPECT_EQ(scenes::effect_variant(Json{{"variant", 0}}), "");
  EXPECT_EQ(scenes::effect_variant(nullptr), "");
  EXPECT_EQ(scenes::framework_effect_id(Json{{"effect_id", " fade_in"}}), " fade_in");
  EXPECT_EQ(scenes::framework_effect_id(Json("fade_in")), "");

  // Three shapes of entry: a list with mixed values, a bare string instead of a list, and a string
  // instead of an object.
  const Json config = {{"accent_text", {{"enabled_variants", {"impact", 3, ""}}}},
                       {"emphasis_badge", {{"enabled_variants", "impact"}}},
                       {"accent_marker", "x"}};
  // Non-string entries are stringified (3 becomes "3") and the empty string is kept as a member.
  EXPECT_EQ(scenes::enabled_variants(config, "accent_text"), (std::set<std::string>{"impact", "3", ""}));
  EXPECT_TRUE(scenes::enabled_variants(config, "emphasis_badge").empty());
  EXPECT_TRUE(scenes::enabled_variants(config, "accent_marker").empty());
  EXPECT_TRUE(scenes::enabled_variants(config, "missing").empty());
  // A null config throws, while an unknown key only gives an empty set.
  EXPECT_THROW(scenes::enabled_variants(nullptr, "accent_text"), std::invalid_argument);
  // A number such as 1.5 is stringified as "1.5"; an array in place of the effect object throws.
  EXPECT_EQ(scenes::disabled_variants(Json{{"disabled_variants", {"a", 1.5}}}), (std::set<std::string>{"a", "1.5"}));
  EXPECT_TRUE(scenes::disabled_variants(Json::object()).empty());
  EXPECT_THROW(scenes::disabled_variants(Json::array()), std::invalid_argument);
}

TEST(SpansForCue, TemplateHighlightPath) {
  // No effect, empty text: the one base span [0, 0].
  EXPECT_EQ(scenes::spans_for_cue("", nullptr, STYLE, NO_TEMPLATE),
            Json::parse(R"([{"range": [0, 0], "role": "base",
                            "style": {"fill": "#FFFFFF", "stroke": "#000000", "font_scale": 1.0}}])"));
  // The whole text as the only term: one highlight span.
  EXPECT_EQ(outline(scenes::spans_for_cue("AB", terms({"AB"}), STYLE, NO_TEMPLATE)),
            (decltype(outline(Json())){{0, 2, "highlight", "#FF3B30"}}));
  // Colours follow the sorted ranges, not the term order: range {0,1} takes the first default
  // "#FF3B30" and {1,2} the second, "#FFFFFF".
  EXPECT_EQ(outline(scenes::spans_for_cue("AB", terms({"B", "A"}), STYLE, NO_TEMPLATE)),
            (decltype(outline(Json())){{0, 1, "highlight", "#FF3B30"}, {1, 2, "highlight", "#FFFFFF"}}));
  // Only the first "A" is highlighted; the second stays inside the base span {2, 5} that runs to
  // the end of the text.
  EXPECT_EQ(outline(scenes::spans_for_cue("xAyAz", terms({"A"}), STYLE, NO_TEMPLATE)),
            (decltype(outline(Json())){{0, 1, "base", "#FFFFFF"}, {1, 2, "highlight", "#FF3B30"},
                                       {2, 5, "base", "#FFFFFF"}}));

  // Four ranges against three default colours: the fourth fill wraps back to the first, as the
  // expected fills show.
  const Json four = scenes::spans_for_cue("a b c d", terms({"a", "b", "c", "d"}), STYLE, NO_TEMPLATE);
  std::vector<std::string> fills;
  for (const Json& span : four) {
    if (span["role"] != "highlight") continue;
    fills.push_back(span["style"]["fill"]);
    // Every template highlight gets font scale 1.28 and a 220 ms pop to scale 1.16, and keeps the
    // base stroke.
    EXPECT_EQ(span["style"]["font_scale"], 1.28);
    EXPECT_EQ(span["style"]["animation"], Json::parse(R"({"type": "pop", "scale": 1.16, "duration_ms": 220})"));
    EXPECT_EQ(span["style"]["stroke"], "#000000");
  }
  EXPECT_EQ(fills, (std::vector<std::string>{"#FF3B30", "#FFFFFF", "#FACC15", "#FF3B30"}));
}

// Each call highlights "A" in "AB", so span 0 is the highlight whose style is read back.
TEST(SpansForCue, TemplateHighlightSettings) {
  const auto highlight_style = [](const Json& highlight_spans) {
    const Json spans = scenes::spans_for_cue("AB", terms({"A"}), STYLE, Json{{"highlight_spans", highlight_spans}});
    return spans[0]["style"];
  };
  // colors counts only as a non-empty list; an empty list or a bare string keeps the default first
  // colour.
  EXPECT_EQ(highlight_style(Json{{"colors", Json::array()}})["fill"], "#FF3B30");
  EXPECT_EQ(highlight_style(Json{{"colors", "#123456"}})["fill"], "#FF3B30");
  EXPECT_EQ(highlight_style(Json{{"colors", {"#123456"}}})["fill"], "#123456");
  // A zero font_scale keeps the default 1.28, while the numeric string "1.5" is parsed.
  EXPECT_EQ(highlight_style(Json{{"font_scale", 0}})["font_scale"], 1.28);
  EXPECT_EQ(highlight_style(Json{{"font_scale", "1.5"}})["font_scale"], 1.5);
  // The duration is truncated (180.9 gives 180) and an integer pop_scale of 1 is stored as the
  // float 1.0.
  EXPECT_EQ(highlight_style(Json{{"pop_duration_ms", 180.9}, {"pop_scale", 1}})["animation"],
            Json::parse(R"({"type": "pop", "scale": 1.0, "duration_ms": 180})"));
  EXPECT_TRUE(highlight_style(Json{{"pop_scale", 1}})["animation"]["scale"].is_number_float());
  // A duration string that is not an integer, or a font_scale that is not numeric, throws
  // ScenePlanValueError rather than falling back.
  EXPECT_THROW(highlight_style(Json{{"pop_duration_ms", "180.5"}}), scenes::ScenePlanValueError);
  EXPECT_THROW(highlight_style(Json{{"font_scale", "big"}}), scenes::ScenePlanValueError);
  // A style without a stroke cannot carry a highlight.
  EXPECT_THROW(scenes::spans_for_cue("AB", terms({"A"}), Json{{"fill", "#FFF"}}, NO_TEMPLATE), std::out_of_range);
}

// Suppression needs both the variant listed in keyword_layer's enabled_variants and
// suppress_text_highlight set; the whole text then becomes one base span.
TEST(SpansForCue, KeywordLayerSuppressesTemplateHighlights) {
  const Json config = {{"keyword_layer", {{"enabled_variants", {"impact"}}, {"suppress_text_highlight", true}}}};
  Json effect = terms({"A"});
  effect["variant"] = "impact";
  EXPECT_TRUE(scenes::suppresses_text_highlight(config, effect));
  EXPECT_EQ(outline(scenes::spans_for_cue("AB", effect, STYLE, config)),
            (decltype(outline(Json())){{0, 2, "base", "#FFFFFF"}}));
  // A variant the layer does not enable keeps the template highlight.
  effect["variant"] = "normal";
  EXPECT_FALSE(scenes::suppresses_text_highlight(config, effect));
  EXPECT_EQ(scenes::spans_for_cue("AB", effect, STYLE, config)[0]["role"], "highlight");
  // A library effect takes its own path whatever the template suppresses.
  effect["variant"] = "impact";
  effect["effect_id"] = "inline_keyword_pop";
  EXPECT_EQ(scenes::spans_for_cue("AB", effect, STYLE, config)[0]["role"], "highlight");
  // The empty variant is enabled only when listed.
  const Json empty_listed = {{"keyword_layer", {{"enabled_variants", {""}}, {"suppress_text_highlight", 1}}}};
  // suppress_text_highlight of 1 counts as set, and a null effect reads as the empty variant,
  // which is listed here.
  EXPECT_TRUE(scenes::suppresses_text_highlight(empty_listed, nullptr));
}

// Every call plans "ABC" with "B" as the default term, so span 1 is the highlighted "B".
TEST(SpansForCue, EffectLibraryModes) {
  const auto spans = [](const std::string& effect_id, const Json& config, Json list = {"B"}) {
    Json effect = terms(std::move(list));
    effect["effect_id"] = effect_id;
    return scenes::spans_for_cue("ABC", effect, STYLE, config);
  };
  // "none" modes and unknown effects: one base span.
  for (const char* id : {"fade_in", "keyword_hold", "animate_bounce", "no_such_effect"}) {
    // These ids, and an id the library lacks, highlight nothing: one base span covers all three
    // characters.
    EXPECT_EQ(outline(spans(id, NO_TEMPLATE)), (decltype(outline(Json())){{0, 3, "base", "#FFFFFF"}})) << id;
  }

  // The pop mode starts its colours at "#FFFFFF" then "#FACC15", unlike the template path, and
  // uses scale 1.16 with a 180 ms pop to 1.12.
  const Json pop = spans("inline_keyword_pop", NO_TEMPLATE, {"B", "C"});
  EXPECT_EQ(outline(pop), (decltype(outline(Json())){{0, 1, "base", "#FFFFFF"}, {1, 2, "highlight", "#FFFFFF"},
                                                     {2, 3, "highlight", "#FACC15"}}));
  EXPECT_EQ(pop[1]["style"],
            Json::parse(R"({"fill": "#FFFFFF", "stroke": "#000000", "font_scale": 1.16,
                            "animation": {"type": "pop", "scale": 1.12, "duration_ms": 180}})"));

  // color_sweep keeps the base fill and animates from it to the template's first colour over 420
  // ms.
  const Json sweep = spans("color_sweep", Json{{"highlight_spans", {{"colors", {"#F97316"}}}}});
  EXPECT_EQ(sweep[1]["style"],
            Json::parse(R"({"fill": "#FFFFFF", "stroke": "#000000", "font_scale": 1.16,
                            "animation": {"type": "color_sweep", "from_fill": "#FFFFFF", "to_fill": "#F97316",
                                          "duration_ms": 420}})"));

  // The expected style keeps 180 ms despite sweep_duration_ms 999, and places it under
  // support_animation rather than animation.
  const Json underline = spans("underline_sweep", Json{{"highlight_spans", {{"sweep_duration_ms", 999}}}});
  EXPECT_EQ(underline[1]["style"],
            Json::parse(R"({"fill": "#FFFFFF", "stroke": "#000000", "font_scale": 1.16,
                            "support_animation": {"type": "underline_sweep", "duration_ms": 180}})"));

  // word_stagger_reveal adds no animation but takes the template's font_scale of 1.3.
  const Json stagger = spans("word_stagger_reveal", Json{{"highlight_spans", {{"font_scale", 1.3}}}});
  EXPECT_EQ(stagger[1]["style"], Json::parse(R"({"fill": "#FFFFFF", "stroke": "#000000", "font_scale": 1.3})"));

  // A zero pop duration falls back to 180 ms.
  const Json defaults = spans("inline_keyword_pop", Json{{"highlight_spans", {{"pop_duration_ms", 0}}}});
  EXPECT_EQ(defaults[1]["style"]["animation"]["duration_ms"], 180);
  // Terms that do not occur: one base span.
  EXPECT_EQ(spans("inline_keyword_pop", NO_TEMPLATE, {"Z"}).size(), 1u);
}

// spans_from_ranges fills each gap before a range with a base span; when the last range reaches
// the end of the text no trailing base span follows.
TEST(SpanBuilders, RangesCoverTheTextInOrder) {
  namespace sp = scenes::span_planner;
  const std::u32string text = U"abcdef";
  const Json spans = sp::spans_from_ranges(text, {{1, 2}, {4, 6}}, STYLE, {"#111"}, 2.0, nullptr);
  EXPECT_EQ(outline(spans), (decltype(outline(Json())){{0, 1, "base", "#FFFFFF"}, {1, 2, "highlight", "#111"},
                                                       {2, 4, "base", "#FFFFFF"}, {4, 6, "highlight", "#111"}}));
  EXPECT_FALSE(spans[1]["style"].contains("animation"));
  // The last argument builds an animation from a number; a null builder or one returning an empty
  // object leaves the animation key out.
  const Json empty_animation = sp::spans_from_ranges(text, {{0, 1}}, STYLE, {"#111"}, 1.0,
                                                     [](std::int64_t) { return Json::object(); });
  EXPECT_FALSE(empty_animation[0]["style"].contains("animation"));
  // base_span_for_range writes its two bounds as the span's range array.
  EXPECT_EQ(sp::base_span_for_range(2, 5, STYLE)["range"], Json::array({2, 5}));
}

}  // namespace

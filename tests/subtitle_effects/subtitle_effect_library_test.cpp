/*
 * Tests the subtitle effect catalogue and the template checks built on it. The catalogue is a
 * fixed ordered list of 103 definitions: fade_in through underline_sweep first, then from index 13
 * entries such as animate_bounce that adapt Animate.css names. Adapted entries use their own key
 * order and carry extra source fields. The prompt catalogue merges per-template rules into a few
 * descriptive fields. Contract and style-frame checks throw TemplateValidationError with fixed
 * messages that list the offending items in order.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"

namespace {

using tavirel_api::Json;
namespace fx = tavirel_api::subtitle_effects;

// Adapted entries combine these texts. Their avoid_for is kBase then kCrowded, with kDisabled
// between the two for effects that are disabled by default.
const std::string kBase = "长句、多行字幕、连续密集字幕、每句都使用。";
const std::string kDisabled = "普通字幕模板默认不要使用，避免字幕提前消失或干扰阅读。";
const std::string kCrowded = "底部空间紧张、字号很大、画面已有多个动态层时不要使用。";
const std::string kStageBest = "强风格模板中的短标题、短金句或单独舞台字幕。";

// Keeps iteration order, so tests can assert the field order of entries.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

TEST(SubtitleEffectLibrary, CatalogueOrderAndAliases) {
  const Json library = fx::subtitle_effect_library();
  // Exact count and boundaries: index 12 ends the first block and index 13 starts the adapted one.
  ASSERT_EQ(library.size(), 103u);
  EXPECT_EQ(library[0]["effect_id"], "fade_in");
  EXPECT_EQ(library[12]["effect_id"], "underline_sweep");
  EXPECT_EQ(library[13]["effect_id"], "animate_bounce");
  EXPECT_EQ(library[102]["effect_id"], "animate_slide_out_up");
  // No entry imported through the canvas adapter may use, as its first source alias, a name that
  // built-in effects already alias.
  for (const char* alias : {"fadeIn", "fadeInUp", "slideInUp", "bounceIn", "zoomIn", "pulse", "heartBeat"}) {
    for (const Json& effect : library) {
      if (effect.value("import_mode", "") == "tavirel_canvas_adapter") {
        EXPECT_NE(effect["source_aliases"][0], alias);
      }
    }
  }

  const Json fade_in = library[0];
  // In a built-in entry, render_profile precedes the source fields and import_mode comes last.
  EXPECT_EQ(keys_of(fade_in), (std::vector<std::string>{"effect_id", "name", "category", "placement", "best_for",
                                                         "avoid_for", "constraints", "render_profile", "source_family",
                                                         "source_aliases", "import_mode"}));
  EXPECT_EQ(fade_in["source_aliases"], Json::array({"fadeIn"}));
  EXPECT_EQ(fade_in["import_mode"], "alias_existing_effect");
  const Json by_id = fx::subtitle_effect_by_id();
  EXPECT_EQ(by_id["slide_up"]["source_aliases"], Json::array({"fadeInUp", "slideInUp"}));
  EXPECT_EQ(by_id["quote_emphasis"]["source_aliases"], Json::array({"bounceIn", "zoomIn"}));
  EXPECT_EQ(by_id["keyword_pulse"]["source_aliases"], Json::array({"pulse", "heartBeat"}));
  int aliased = 0;
  // Only four of the first 13 entries carry source_family.
  for (int i = 0; i < 13; ++i) aliased += library[i].contains("source_family");
  EXPECT_EQ(aliased, 4);
  // The catalogue text keeps int and float apart.
  EXPECT_EQ(by_id["word_stagger_reveal"]["render_profile"].dump(),
            R"({"reveal":{"type":"word_stagger","word_delay_ms":160,"duration_ms":180,"word_from_y_px":16,)"
            R"("word_scale_peak":1.06},"span_mode":"highlight"})");
  EXPECT_EQ(by_id["step_badge_reveal"]["constraints"].dump(),
            R"({"max_chars":18,"max_terms":1,"max_term_chars":4,"requires_exact_text":true})");
  EXPECT_EQ(fx::list_subtitle_effects_payload(), (Json{{"effects", library}}));
}

TEST(SubtitleEffectLibrary, AdaptedEffects) {
  const Json by_id = fx::subtitle_effect_by_id();
  const Json light = by_id["animate_light_speed_in_right"];
  // In adapted entries, constraints come before the source fields, source_category is added and
  // render_profile comes last.
  EXPECT_EQ(keys_of(light), (std::vector<std::string>{"effect_id", "name", "category", "placement", "best_for",
                                                       "avoid_for", "constraints", "source_family", "source_aliases",
                                                       "source_category", "import_mode", "render_profile"}));
  EXPECT_EQ(light["name"], "Animate.css · Light Speed In Right");
  EXPECT_EQ(light["constraints"],
            (Json{{"max_chars", 12}, {"can_stack", false}, {"safe_level", "cautious"}, {"source", "animate_css"}}));
  // The reveal keeps the camelCase Animate.css name, while family holds a snake_case group.
  EXPECT_EQ(light["render_profile"], (Json{{"reveal",
                                            {{"type", "animate_css"},
                                             {"name", "lightSpeedInRight"},
                                             {"family", "light_speed"},
                                             {"duration_ms", 300}}},
                                           {"span_mode", "none"}}));
  // A stage-only effect, so its avoid_for leaves out kDisabled.
  EXPECT_EQ(light["best_for"], kStageBest);
  EXPECT_EQ(light["avoid_for"], kBase + kCrowded);

  const Json bounce = by_id["animate_bounce"];
  // Source category attention maps to category emphasis, and source_category keeps the source
  // value.
  EXPECT_EQ(bounce["category"], "emphasis");
  EXPECT_EQ(bounce["source_category"], "attention");
  EXPECT_EQ(bounce["render_profile"]["reveal"]["duration_ms"], 520);
  EXPECT_EQ(bounce["constraints"]["max_chars"], 16);

  // An exit effect that is disabled by default, so kDisabled appears in its avoid_for.
  const Json hinge = by_id["animate_hinge"];
  EXPECT_EQ(hinge["category"], "exit");
  EXPECT_EQ(hinge["render_profile"]["reveal"]["duration_ms"], 220);
  EXPECT_EQ(hinge["best_for"], "特殊退场、转场收尾、模板明确需要退场动作时使用；默认不开放给普通 AI 模板。");
  EXPECT_EQ(hinge["avoid_for"], kBase + kDisabled + kCrowded);

  const Json fade_down = by_id["animate_fade_in_down"];
  EXPECT_EQ(fade_down["constraints"]["safe_level"], "recommended");
  EXPECT_EQ(fade_down["constraints"]["max_chars"], 16);
  EXPECT_EQ(fade_down["render_profile"]["reveal"]["duration_ms"], 240);
  EXPECT_EQ(fade_down["best_for"], "短句入场和模板控制下的节奏变化。");

  EXPECT_EQ(by_id["animate_flip"]["category"], "emphasis");
  EXPECT_EQ(by_id["animate_flip"]["render_profile"]["reveal"]["duration_ms"], 420);
  EXPECT_EQ(by_id["animate_flip"]["constraints"]["max_chars"], 12);
  EXPECT_EQ(by_id["animate_zoom_in_down"]["render_profile"]["reveal"]["duration_ms"], 240);
  EXPECT_EQ(by_id["animate_zoom_in_down"]["best_for"], "开头钩子、短金句、段落开始、需要明显入场节奏的短字幕。");
  EXPECT_EQ(by_id["animate_back_in_down"]["render_profile"]["reveal"]["duration_ms"], 360);
  EXPECT_EQ(by_id["animate_fade_in_down_big"]["render_profile"]["reveal"]["duration_ms"], 300);
}

TEST(SubtitleEffectLibrary, NameAdaptation) {
  // A lowercase letter or a digit followed by a capital gets an underscore (fooBAR gives foo_bar,
  // a2B gives a2_b). A leading capital run is not split (ABCdef gives abcdef). An existing
  // underscore is not doubled.
  const std::pair<const char*, const char*> snake[] = {
      {"rubberBand", "rubber_band"},          {"shakeX", "shake_x"},
      {"jackInTheBox", "jack_in_the_box"},    {"fadeInTopLeft", "fade_in_top_left"},
      {"lightSpeedInRight", "light_speed_in_right"}, {"ABCdef", "abcdef"}, {"fooBAR", "foo_bar"},
      {"a2B", "a2_b"},                        {"x_Y", "x_y"},
  };
  for (const auto& [name, expected] : snake) EXPECT_EQ(fx::snake_case(name), expected) << name;
  EXPECT_EQ(fx::animate_css_display_name("rubberBand"), "Rubber Band");
  EXPECT_EQ(fx::animate_css_display_name("shakeX"), "Shake X");
  EXPECT_EQ(fx::animate_css_display_name("jackInTheBox"), "Jack In The Box");
}

TEST(SubtitleEffectLibrary, LookupsAreCopies) {
  // Edits to returned values must not reach later lookups, so each call hands out a fresh copy.
  Json library = fx::subtitle_effect_library();
  library[0]["name"] = "changed";
  Json profile = fx::subtitle_effect_render_profile("fade_in");
  profile["span_mode"] = "changed";
  EXPECT_EQ(fx::subtitle_effect_library()[0]["name"], "淡入");
  EXPECT_EQ(fx::subtitle_effect_render_profile("fade_in")["span_mode"], "none");

  // Unknown and empty ids give an empty profile, while an unknown definition gives null.
  EXPECT_EQ(fx::subtitle_effect_render_profile("inline_keyword_pop"), (Json{{"span_mode", "highlight_pop"}}));
  EXPECT_EQ(fx::subtitle_effect_render_profile("no_such_effect"), Json::object());
  EXPECT_EQ(fx::subtitle_effect_render_profile(""), Json::object());
  EXPECT_TRUE(fx::subtitle_effect_definition("no_such_effect").is_null());
  EXPECT_EQ(fx::subtitle_effect_definition("typewriter")["name"], "打字机");
}

TEST(SubtitleEffectPromptCatalog, EntriesAndRules) {
  // Unknown ids are skipped and duplicates kept, so three ids give two equal entries. The entries
  // hold only seven descriptive fields.
  const Json twice = fx::subtitle_effect_prompt_catalog({"slide_up", "nope", "slide_up"});
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0], twice[1]);
  EXPECT_EQ(keys_of(twice[0]), (std::vector<std::string>{"effect_id", "name", "category", "placement", "best_for",
                                                          "avoid_for", "constraints"}));
  EXPECT_EQ(twice[0]["constraints"], (Json{{"max_chars", 18}, {"can_stack", false}}));

  // These rules show how merging behaves. A null max_chars replaces the value, an empty placement
  // is ignored and best_for is replaced. fade_in's safe_level and name change nothing. can_stack
  // is replaced and max_terms is appended. A rule that is not an object is ignored.
  const Json rules = {{"slide_up", {{"max_chars", nullptr}, {"placement", ""}, {"best_for", "规则用途"}}},
                      {"fade_in", {{"safe_level", "x"}, {"name", "别名"}}},
                      {"typewriter", {{"max_terms", false}, {"can_stack", true}}},
                      {"color_sweep", "not a map"}};
  const Json entries =
      fx::subtitle_effect_prompt_catalog({"slide_up", "fade_in", "typewriter", "color_sweep"}, rules);
  EXPECT_TRUE(entries[0]["constraints"]["max_chars"].is_null());
  EXPECT_EQ(entries[0]["placement"], "line");
  EXPECT_EQ(entries[0]["best_for"], "规则用途");
  EXPECT_EQ(entries[1], fx::subtitle_effect_prompt_catalog({"fade_in"})[0]);
  EXPECT_EQ(entries[1]["name"], "淡入");
  // A rule key the definition lacks comes after the definition's own constraints.
  EXPECT_EQ(entries[2]["constraints"].dump(), R"({"max_chars":16,"can_stack":true,"max_terms":false})");
  EXPECT_EQ(entries[3], fx::subtitle_effect_prompt_catalog({"color_sweep"})[0]);

  // Rules given as an array instead of an object are ignored entirely.
  EXPECT_EQ(fx::subtitle_effect_prompt_catalog({"slide_up"}, Json::array({rules})),
            fx::subtitle_effect_prompt_catalog({"slide_up"}));
  const Json adapted = fx::subtitle_effect_prompt_catalog({"animate_hinge"});
  EXPECT_EQ(adapted[0]["constraints"]["safe_level"], "disabled_by_default");
  EXPECT_EQ(adapted[0]["constraints"]["source"], "animate_css");
}

TEST(TemplateEffectContract, AcceptsCatalogueEffects) {
  const Json rules = {{"keyword_pulse", {{"max_terms", 1}}}};
  // The edit below checks that the returned rules are a copy of the input.
  Json contract = fx::validated_template_effect_contract("t1", {"slide_up", "keyword_pulse"}, rules);
  EXPECT_EQ(contract, (Json{{"effects", {"slide_up", "keyword_pulse"}}, {"effect_rules", rules}}));
  contract["effect_rules"]["keyword_pulse"]["max_terms"] = 3;
  EXPECT_EQ(rules["keyword_pulse"]["max_terms"], 1);

  // Duplicates are kept, and adapted ids, including one disabled by default, are accepted.
  EXPECT_EQ(fx::validated_template_effect_contract("t", {"animate_bounce", "animate_hinge", "animate_bounce"},
                                                   Json::object())["effects"],
            Json::array({"animate_bounce", "animate_hinge", "animate_bounce"}));
  EXPECT_EQ(fx::validated_template_effect_contract("t", {}, Json::object()),
            (Json{{"effects", Json::array()}, {"effect_rules", Json::object()}}));
}

// Returns the TemplateValidationError message, or a marker when nothing is thrown. Other
// exceptions pass through.
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const fx::TemplateValidationError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(TemplateEffectContract, FixedMessages) {
  // Unknown ids are matched case-sensitively and listed with their duplicates. This check runs
  // first, so the unknown rule key is not reported.
  EXPECT_EQ(failure([] {
              fx::validated_template_effect_contract("ai_x", {"fade_in", "bogus", "Fade_In", "bogus"},
                                                     {{"also_bogus", Json::object()}});
            }),
            "Subtitle template ai_x references unknown effects: bogus, Fade_In, bogus");
  // Unknown rule keys come next, in the order given. Rule values such as 1 or null are not checked
  // here.
  EXPECT_EQ(failure([] {
              fx::validated_template_effect_contract("ai_x", {"fade_in"},
                                                     {{"bogus", Json::object()}, {"slide_up", 1}, {"b2", nullptr}});
            }),
            "Subtitle template ai_x defines rules for unknown effects: bogus, b2");
  // Last come rules for known effects outside allowed_effects. A rule for an allowed effect
  // passes.
  EXPECT_EQ(failure([] {
              fx::validated_template_effect_contract("ai_x", {"fade_in"},
                                                     {{"slide_up", Json::object()}, {"fade_in", Json::object()},
                                                      {"typewriter", Json::object()}});
            }),
            "Subtitle template ai_x defines rules for effects outside allowed_effects: slide_up, typewriter");
}

TEST(TemplateStyleFrame, RequiredFields) {
  // One blank item beside a real one still satisfies best_for, and extra fields such as
  // primary_fill are kept.
  const Json good = {{"tone", "phrase_focus"},
                     {"layout", "lower_third_center"},
                     {"rhythm", 5},
                     {"best_for", {" ", "短句"}},
                     {"avoid_for", {"长句"}},
                     {"primary_fill", "#FFFFFF"}};
  EXPECT_EQ(fx::validated_template_style_frame("t", good), good);

  // Missing fields are listed in a fixed order. Whitespace, including an ideographic space, counts
  // as blank, null counts as missing, and a plain string is not an acceptable best_for.
  EXPECT_EQ(failure([] {
              fx::validated_template_style_frame(
                  "ai_y", {{"tone", " \u3000"}, {"layout", nullptr}, {"best_for", "短句"}, {"avoid_for", {"x"}}});
            }),
            "Subtitle template ai_y style_frame missing required fields: tone, layout, rhythm, best_for");
  // Rhythm 0, a list of only blank strings and an object in place of a list each count as missing.
  EXPECT_EQ(failure([] {
              fx::validated_template_style_frame("ai_y", {{"tone", "a"},
                                                          {"layout", "b"},
                                                          {"rhythm", 0},
                                                          {"best_for", {"", "  "}},
                                                          {"avoid_for", Json::object()}});
            }),
            "Subtitle template ai_y style_frame missing required fields: rhythm, best_for, avoid_for");
  EXPECT_EQ(failure([] { fx::validated_template_style_frame("ai_y", Json::object()); }),
            "Subtitle template ai_y style_frame missing required fields: tone, layout, rhythm, best_for, avoid_for");
}

TEST(TemplateStyleFrame, NonEmptyStringList) {
  // Items are trimmed and empty ones dropped. Other values become 3, None, False and ['x'], and
  // input that is not an array gives an empty list.
  EXPECT_EQ(fx::non_empty_string_list(Json::array({" a ", "", 3, nullptr, false, Json::array({"x"})})),
            (std::vector<std::string>{"a", "3", "None", "False", "['x']"}));
  EXPECT_TRUE(fx::non_empty_string_list("text").empty());
  EXPECT_TRUE(fx::non_empty_string_list(Json::object()).empty());
}

}  // namespace

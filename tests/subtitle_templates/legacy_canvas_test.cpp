// The marker-aware deep merge and the legacy stack templates derived with it.
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_templates/legacy_canvas.hpp"

using namespace tavirel_api;
using namespace tavirel_api::subtitle_templates;

namespace {

// Keys in iteration order, so the checks can assert where merged keys land.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Built once on first use and shared by every test here.
const Json& legacy_canvas_templates() {
  static const Json built = build_legacy_canvas_templates();
  return built;
}

// Uses at, so an unknown template id throws instead of adding an entry.
const Json& legacy(const char* template_id) { return legacy_canvas_templates().at(template_id); }

}  // namespace

TEST(DeepUpdate, MergeRules) {
  struct Case {
    const char* what;
    const char* target;
    const char* updates;
    const char* expected;
  };
  const Case cases[] = {
      {"maps merge recursively, existing keys keep their place, new ones follow",
       R"({"a": {"x": 1, "y": {"p": 1, "q": 2}}, "b": 2})", R"({"a": {"z": 3, "y": {"q": 9, "r": 1}, "x": 0}})",
       R"({"a": {"x": 0, "y": {"p": 1, "q": 9, "r": 1}, "z": 3}, "b": 2})"},
      {"the marker replaces the entry whole and disappears",
       R"({"a": {"x": 1, "y": 2}})", R"({"a": {"__replace__": true, "z": 3}})", R"({"a": {"z": 3}})"},
      {"the marker on a key the target lacks", R"({})", R"({"a": {"z": 3, "__replace__": true}})",
       R"({"a": {"z": 3}})"},
      {"only the boolean true counts as the marker", R"({"a": {"x": 1}, "b": {"x": 1}})",
       R"({"a": {"__replace__": 1, "y": 2}, "b": {"__replace__": "true"}})",
       R"({"a": {"x": 1, "__replace__": 1, "y": 2}, "b": {"x": 1, "__replace__": "true"}})"},
      {"a list replaces a list whole", R"({"a": [1, 2, 3, 4]})", R"({"a": [5]})", R"({"a": [5]})"},
      {"a map over a number takes the map, nested markers and all", R"({"a": 1})",
       R"({"a": {"b": {"__replace__": true, "c": 1}}})", R"({"a": {"b": {"__replace__": true, "c": 1}}})"},
      {"scalars replace maps", R"({"a": {"x": 1}})", R"({"a": null})", R"({"a": null})"},
  };
  // Each case checks the merged value and, separately, its key order against the expected
  // document.
  for (const auto& c : cases) {
    Json target = parse_json(c.target);
    deep_update(target, parse_json(c.updates));
    EXPECT_EQ(target, parse_json(c.expected)) << c.what;
    EXPECT_EQ(keys(target), keys(parse_json(c.expected))) << c.what;
  }
}

// The plain template keeps exactly its four written keys, and the base stack has none of the keys
// variants add.
TEST(LegacyTemplates, PlainAndBaseAreAsWritten) {
  const Json& plain = legacy("canvas_plain");
  EXPECT_EQ(keys(plain), (std::vector<std::string>{"template_id", "name", "renderer", "director_prompt"}));
  EXPECT_EQ(plain.at("renderer"), "html_canvas");
  const Json& base = legacy("viral_stagger_stack");
  EXPECT_EQ(base.at("template_id"), "viral_stagger_stack");
  EXPECT_FALSE(base.at("stack_group").contains("cycle_size"));
  EXPECT_FALSE(base.contains("position_base_y"));
  EXPECT_FALSE(base.contains("base_style"));
  // The registry lists the templates in this order, base before the variants built from it.
  EXPECT_EQ(keys(legacy_canvas_templates()),
            (std::vector<std::string>{"canvas_plain", "viral_stagger_stack", "canvas_impact_stack",
                                      "canvas_knowledge_cards", "canvas_social_pop_stack", "canvas_hook_flash_stack",
                                      "canvas_quote_punch_stack", "canvas_dialogue_barrage", "canvas_numbered_steps",
                                      "canvas_emotion_burst"}));
  // Each entry's template_id equals its key and every renderer is html_canvas.
  for (const auto& [template_id, template_] : legacy_canvas_templates().items()) {
    EXPECT_EQ(template_.at("template_id"), template_id);
    EXPECT_EQ(template_.at("renderer"), "html_canvas");
  }
}

TEST(LegacyTemplates, VariantsMergeOverTheBase) {
  // A reveal override without the marker keeps the base slot's other fields.
  EXPECT_EQ(legacy("canvas_hook_flash_stack").at("reveals").at("slot_3").dump(),
            R"({"type":"impact","delay_ms":90,"duration_ms":160,"from_y_px":-18,"scale":1.12})");
  EXPECT_EQ(legacy("canvas_hook_flash_stack").at("keyword_layer").at("motion_reveals").at("impact").dump(),
            R"({"type":"char_stagger","delay_ms":72,"duration_ms":125,"char_from_y_px":-34,"char_scale_peak":1.32})");
  // With the marker nothing of the base survives, also for a slot the base lacks.
  const Json& barrage = legacy("canvas_dialogue_barrage");
  const Json typewriter = {{"type", "typewriter"}, {"char_interval_ms", 52}, {"initial_chars", 1}};
  EXPECT_EQ(barrage.at("reveals").at("slot_0"), typewriter);
  EXPECT_EQ(barrage.at("reveals").at("slot_4"), typewriter);
  EXPECT_EQ(barrage.at("reveals").at("motion_pop").dump(),
            R"({"type":"pop_fade","delay_ms":70,"duration_ms":180,"scale":1.12})");
  // Existing reveal keys keep their place and slot_4, new to the base, follows default.
  EXPECT_EQ(keys(barrage.at("reveals")),
            (std::vector<std::string>{"slot_0", "slot_1", "slot_2", "slot_3", "motion_pop", "default", "slot_4"}));
  // The marker replaces one motion reveal while the others merge.
  const Json& social = legacy("canvas_social_pop_stack");
  // impact was replaced by marker and lost from_y_px, while slide_up merged and kept 34.
  const Json& motions = social.at("keyword_layer").at("motion_reveals");
  EXPECT_FALSE(motions.at("impact").contains("from_y_px"));
  EXPECT_EQ(motions.at("slide_up").at("from_y_px"), 34);
  // Lists replace lists; new keys follow the base's keys.
  EXPECT_EQ(social.at("positions").size(), 5u);
  EXPECT_EQ(social.at("slot_roles").size(), 5u);
  EXPECT_FALSE(social.at("reveals").contains("slot_4"));
  const auto social_keys = keys(social);
  // Keys the variant adds come after all the base's keys.
  EXPECT_EQ(std::vector<std::string>(social_keys.end() - 2, social_keys.end()),
            (std::vector<std::string>{"position_base_y", "base_style"}));
  // Only the named fields change.
  EXPECT_EQ(legacy("canvas_knowledge_cards").at("background_box").dump(),
            R"({"enabled":true,"fill":"#000000","opacity":0.34,"radius_scale":0.2,"min_radius_px":10,)"
            R"("padding_x_scale":0.44,"min_padding_x_px":20,"padding_y_scale":0.28,"min_padding_y_px":12})");
  // Existing keys keep their order and the added delay_ms comes last.
  EXPECT_EQ(legacy("canvas_emotion_burst").at("keyword_layer").at("reveal").dump(),
            R"({"type":"char_stagger","duration_ms":135,"scale":1.18,"delay_ms":82})");
  EXPECT_EQ(legacy("canvas_emotion_burst").at("keyword_layer").at("motion_reveals").at("impact").dump(),
            R"({"type":"char_stagger","delay_ms":82,"duration_ms":135})");
  // Numbered steps leave the base's reveals unchanged and add no cycle_size.
  const Json& steps = legacy("canvas_numbered_steps");
  EXPECT_FALSE(steps.at("stack_group").contains("cycle_size"));
  EXPECT_EQ(steps.at("reveals"), legacy("viral_stagger_stack").at("reveals"));
  EXPECT_EQ(steps.at("keyword_layer").at("motion_reveals").at("impact").dump(),
            R"({"type":"impact","from_y_px":-16,"duration_ms":170})");
  // Sections a variant does not name stay equal to the base's.
  EXPECT_EQ(legacy("canvas_quote_punch_stack").at("underline_sweep"), legacy("viral_stagger_stack").at("underline_sweep"));
  EXPECT_EQ(legacy("canvas_impact_stack").at("stack_group"), legacy("viral_stagger_stack").at("stack_group"));
  EXPECT_EQ(legacy("canvas_impact_stack").at("positions"), legacy("viral_stagger_stack").at("positions"));
}

// Walks every nested value with an explicit stack and checks that no object still holds the
// replace marker.
TEST(LegacyTemplates, NoMarkerSurvivesAnywhere) {
  std::vector<const Json*> pending;
  for (const auto& [template_id, template_] : legacy_canvas_templates().items()) pending.push_back(&template_);
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      EXPECT_FALSE(value->contains(REPLACE_MARKER));
    }
    if (value->is_structured()) {
      for (const auto& child : *value) pending.push_back(&child);
    }
  }
}

// variant works on a copy: the base stays equal to the registry entry after deriving.
TEST(LegacyTemplates, VariantLeavesItsBaseAlone) {
  const Json base = legacy("viral_stagger_stack");
  const Json derived = variant(base, "x", "名字", "提示", parse_json(R"({"reveals": {"slot_0": {"__replace__": true}}})"));
  EXPECT_EQ(base, legacy("viral_stagger_stack"));
  // A marker with no sibling keys replaces slot_0 with an empty object.
  EXPECT_EQ(derived.at("reveals").at("slot_0"), Json::object());
  // The new template_id is placed as the first key.
  EXPECT_EQ(keys(derived)[0], "template_id");
  EXPECT_EQ(derived.at("template_id"), "x");
}

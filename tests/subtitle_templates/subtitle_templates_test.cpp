// The template registry, its look-up, and the contract built from each template.
#include <gtest/gtest.h>

#include <optional>

#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

using namespace tavirel_api;
using namespace tavirel_api::subtitle_templates;

namespace {

using Strings = std::vector<std::string>;

// Checks the subtitle template registry: look-up by id, the id lists, the contract built from a
// template, and the framework profile and director policy contracts. ROWS records, in registry
// order, what each template states about itself. The first test walks ROWS, checking each template
// and then its contract, and applies the extra framework checks only to framework rows. The
// remaining tests cover fallback to canvas_plain, that each look-up returns an independent copy,
// selected derived keys, tolerant parsing of odd values, clamping of policy numbers, the
// strong-effect rule and the public list payload.
Strings keys(const Json& object) {
  Strings out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Each item must be a string; get throws on any other type, so a wrongly typed entry fails the
// test with an exception.
Strings texts(const Json& list) {
  Strings out;
  for (const auto& item : list) out.push_back(item.get<std::string>());
  return out;
}

// Kind picks the checks that apply. Plain and legacy rows are checked only for the absence of
// framework keys, while framework rows also get the key-order, contract-tail and policy checks.
enum class Kind { plain, framework, legacy };

// What the templates state about themselves, one row per registered template in registry order.
struct Row {
  const char* id;
  Kind kind;
  bool is_public;
  std::optional<double> base_y;      // absent: the reader's default applies
  std::optional<double> bottom_limit;
  std::size_t slots;                 // positions
  const char* layout_slot;           // the stack group's, or nullptr without one
  // Expected scene_policy size, compared only when layout_slot is set.
  std::int64_t stack_size;
  // framework templates only
  const char* director_mode;
  // Expected values of the contract's director_policy, read only for framework rows.
  bool preserve_all_effects;
  double max_effect_ratio;
  Strings strong_effect_ids;
};

// The order here must equal canvas_subtitle_template_ids, and the rows marked public, in order,
// must equal public_canvas_subtitle_template_ids. A new template therefore needs a row in its
// registry position. Seven rows are public, the count the copy and payload tests expect.
const Row ROWS[] = {
    {"canvas_plain", Kind::plain, true, {}, {}, 0, nullptr, 0, nullptr, false, 0, {}},
    {"ai_framework_social_caption", Kind::framework, false, 0.78, 0.78, 1, nullptr, 0, "full_director", false, 0.35,
     {"char_stagger_reveal"}},
    {"ai_framework_viral_focus", Kind::framework, false, 0.78, 0.78, 1, nullptr, 0, "full_director", false, 0.35,
     {"char_stagger_reveal", "line_hold_bridge", "keyword_hold"}},
    {"ai_framework_clean_knowledge", Kind::framework, false, 0.78, 0.78, 1, nullptr, 0, "full_director", false, 0.35, {}},
    {"ai_framework_quote_punch", Kind::framework, false, 0.78, 0.78, 1, nullptr, 0, "full_director", false, 0.35,
     {"quote_emphasis", "line_hold_bridge", "keyword_hold"}},
    {"ai_framework_phrase_focus_v1", Kind::framework, true, 0.72, 0.84, 1, nullptr, 0, "full_director", false, 0.2,
     {"char_stagger_reveal"}},
    {"ai_framework_big_caption_v1", Kind::framework, true, 0.67, 0.84, 5, "big_caption_triplet", 3, "full_director",
     true, 0.32, {"word_stagger_reveal", "keyword_hold", "animate_zoom_in_up"}},
    {"ai_framework_clean_explain_v1", Kind::framework, false, 0.7, 0.84, 1, nullptr, 0, "full_director", false, 0.2, {}},
    {"ai_framework_quote_finish_v1", Kind::framework, false, 0.72, 0.84, 1, nullptr, 0, "full_director", false, 0.2,
     {"quote_emphasis"}},
    {"ai_framework_emotion_hook_v1", Kind::framework, false, 0.72, 0.84, 1, nullptr, 0, "full_director", false, 0.25,
     {"char_stagger_reveal", "keyword_hold"}},
    {"ai_framework_step_list_v1", Kind::framework, false, 0.7, 0.84, 1, nullptr, 0, "full_director", false, 0.3,
     {"step_badge_reveal", "line_hold_bridge"}},
    {"ai_framework_rose_brown_v1", Kind::framework, true, 0.62, 0.82, 10, "rose_brown_stagger_pair", 2, "keyword_only",
     true, 0.3, {"word_stagger_reveal", "keyword_hold", "animate_zoom_in_up"}},
    {"ai_framework_replica_1_v1", Kind::framework, true, 0.74, 0.86, 2, "replica_1_formula_pair", 2, "keyword_only",
     true, 0.28, {"animate_bounce_in_up"}},
    {"ai_framework_replica_2_v1", Kind::framework, true, 0.7254431407, 0.88, 2, nullptr, 0, "keyword_only", true, 0.18,
     {}},
    {"ai_framework_black_white_big_caption_v1", Kind::framework, true, 0.72, 0.86, 2,
     "black_white_big_caption_formula", 2, "keyword_only", true, 0.24, {"animate_bounce_in_up"}},
    {"viral_stagger_stack", Kind::legacy, false, {}, 0.78, 4, "left_right_pair", 2, nullptr, false, 0, {}},
    {"canvas_impact_stack", Kind::legacy, false, {}, 0.78, 4, "left_right_pair", 2, nullptr, false, 0, {}},
    {"canvas_knowledge_cards", Kind::legacy, false, {}, 0.78, 4, "left_right_pair", 2, nullptr, false, 0, {}},
    {"canvas_social_pop_stack", Kind::legacy, false, 0.64, 0.72, 5, "social_platform_triplet", 3, nullptr, false, 0, {}},
    {"canvas_hook_flash_stack", Kind::legacy, false, {}, 0.78, 5, "hook_flash_triplet", 3, nullptr, false, 0, {}},
    {"canvas_quote_punch_stack", Kind::legacy, false, {}, 0.78, 5, "quote_punch_triplet", 3, nullptr, false, 0, {}},
    {"canvas_dialogue_barrage", Kind::legacy, false, 0.58, 0.68, 5, "dialogue_barrage_triplet", 3, nullptr, false, 0, {}},
    {"canvas_numbered_steps", Kind::legacy, false, {}, 0.78, 4, "numbered_step_pair", 2, nullptr, false, 0, {}},
    {"canvas_emotion_burst", Kind::legacy, false, {}, 0.78, 5, "emotion_burst_triplet", 3, nullptr, false, 0, {}},
};

// The last six keys of every framework contract, in this order.
const Strings FRAMEWORK_TAIL = {"architecture", "ai_director_mode", "effect_rules",
                                "style_frame",  "framework_profile", "director_policy"};

// Wraps a layer under "keyword_layer", the key template_contract reads it from.
Json with_keyword_layer(const Json& keyword_layer) { return Json{{"keyword_layer", keyword_layer}}; }

}  // namespace

TEST(TemplateRegistry, EveryTemplateAsItStates) {
  load_subtitle_templates();
  Strings registered;
  Strings expected_public;
  for (const auto& row : ROWS) {
    // Tags every failure inside this iteration with the template id.
    SCOPED_TRACE(row.id);
    registered.push_back(row.id);
    if (row.is_public) expected_public.push_back(row.id);

    const Json template_ = canvas_subtitle_template(row.id);
    EXPECT_EQ(template_.at("template_id"), row.id);
    EXPECT_EQ(template_.at("renderer"), "html_canvas");
    // value with a null default turns an absent key into null, so an absent optional in the row
    // means the template must not have that key.
    EXPECT_EQ(template_.value("position_base_y", Json()), row.base_y ? Json(*row.base_y) : Json());
    EXPECT_EQ(template_.value("position_bottom_limit", Json()), row.bottom_limit ? Json(*row.bottom_limit) : Json());
    // positions and slot_roles must both have exactly the row's slot count; a template lacking
    // either key counts as zero.
    EXPECT_EQ(template_.value("positions", Json::array()).size(), row.slots);
    EXPECT_EQ(template_.value("slot_roles", Json::array()).size(), row.slots);

    const Json contract = canvas_subtitle_template_contract(row.id);
    EXPECT_EQ(contract.at("version"), 1);
    EXPECT_EQ(contract.at("template_id"), row.id);
    EXPECT_EQ(contract.at("slots").size(), row.slots);
    const Json& scene = contract.at("scene_policy");
    // A row with a layout slot expects a stack_group scene; every other row expects a single cue.
    if (row.layout_slot) {
      EXPECT_EQ(scene.at("type"), "stack_group");
      EXPECT_EQ(scene.at("layout_slot"), row.layout_slot);
      EXPECT_EQ(scene.at("size"), row.stack_size);
    } else {
      EXPECT_EQ(scene.at("type"), "single_cue");
    }

    const Strings contract_keys = keys(contract);
    // Plain and legacy templates must have no framework architecture and no AI effect list.
    // Nothing further is checked for them.
    if (row.kind != Kind::framework) {
      EXPECT_FALSE(contract.contains("architecture"));
      EXPECT_FALSE(contract.at("allowed_ai").contains("effects"));
      continue;
    }
    // Only the trailing six keys are compared, so keys earlier in the contract may vary between
    // templates.
    EXPECT_EQ(Strings(contract_keys.end() - 6, contract_keys.end()), FRAMEWORK_TAIL);
    // A derived template keeps the base's key order; its own keys follow.
    const Strings base_keys = keys(canvas_subtitle_template("ai_framework_social_caption"));
    const Strings own_keys = keys(template_);
    ASSERT_GE(own_keys.size(), base_keys.size());
    EXPECT_EQ(Strings(own_keys.begin(), own_keys.begin() + base_keys.size()), base_keys);
    EXPECT_EQ(contract.at("ai_director_mode"), row.director_mode);
    // The template itself stores a director mode only when it is keyword_only. full_director
    // appears in the contract alone, which is consistent with a variant getting the key only when
    // its args set it.
    EXPECT_EQ(template_.contains("ai_director_mode"), std::string(row.director_mode) == "keyword_only");
    EXPECT_EQ(contract.at("allowed_ai").at("effects"), template_.at("allowed_effects"));
    EXPECT_EQ(contract.at("framework_profile").at("allowed_effects"), template_.at("allowed_effects"));
    EXPECT_EQ(contract.at("template_recipe"), template_.at("template_recipe"));
    const Json& policy = contract.at("director_policy");
    EXPECT_EQ(policy.at("preserve_all_effects"), row.preserve_all_effects);
    EXPECT_EQ(policy.at("max_effect_ratio"), row.max_effect_ratio);
    // These three policy numbers are the same for every framework row, whatever the template
    // states.
    EXPECT_EQ(policy.at("max_per_effect_id"), 2);
    EXPECT_EQ(policy.at("strong_effect_cooldown_cues"), 1);
    EXPECT_EQ(policy.at("max_consecutive_strong_effects"), 1);
    EXPECT_EQ(texts(policy.at("strong_effect_ids")), row.strong_effect_ids);
    // Every allowed effect has exactly one rule.
    EXPECT_EQ(keys(template_.at("effect_rules")), texts(template_.at("allowed_effects")));
  }
  // The whole registry and the public subset, both in registry order.
  EXPECT_EQ(canvas_subtitle_template_ids(), registered);
  EXPECT_EQ(public_canvas_subtitle_template_ids(), expected_public);
}

TEST(TemplateRegistry, LookUpFallsBackToThePlainTemplate) {
  // The fallback template carries only these four keys.
  const Json plain = canvas_subtitle_template("canvas_plain");
  EXPECT_EQ(keys(plain), (Strings{"template_id", "name", "renderer", "director_prompt"}));
  // Look-up is exact: extra spaces, a different letter case and a shortened name all miss and fall
  // back to canvas_plain, for the template and for its contract alike.
  for (const char* unknown : {"no_such_template", "", " canvas_plain", "CANVAS_PLAIN", "Ai_framework_replica_1_v1",
                              "ai_framework_replica_1_v1 ", "plain"}) {
    EXPECT_EQ(canvas_subtitle_template(unknown), plain) << unknown;
    EXPECT_EQ(canvas_subtitle_template_contract(unknown), canvas_subtitle_template_contract("canvas_plain")) << unknown;
  }
}

TEST(TemplateRegistry, LookUpsHandOutCopies) {
  Json first = canvas_subtitle_template("ai_framework_big_caption_v1");
  // The changes, including one to a nested reveal, must not reach the registry; the next look-up
  // below shows the stored values.
  first["positions"] = Json::array();
  first["reveals"]["slot_0"]["type"] = "changed";
  const Json again = canvas_subtitle_template("ai_framework_big_caption_v1");
  EXPECT_EQ(again.at("positions").size(), 5u);
  EXPECT_EQ(again.at("reveals").at("slot_0").at("type"), "char_stagger");

  // The id list is likewise a fresh copy; clearing it leaves the registry's list intact.
  auto ids = public_canvas_subtitle_template_ids();
  ids.clear();
  EXPECT_EQ(public_canvas_subtitle_template_ids().size(), 7u);

  // Contracts are rebuilt or copied per call; changing one leaves the next with the recipe's three
  // slot families and four allowed effects.
  Json contract = canvas_subtitle_template_contract("ai_framework_replica_1_v1");
  contract["template_recipe"] = Json{{"version", 2}};
  contract["allowed_ai"]["effects"].clear();
  const Json fresh = canvas_subtitle_template_contract("ai_framework_replica_1_v1");
  EXPECT_EQ(fresh.at("template_recipe").at("slot_families").size(), 3u);
  EXPECT_EQ(fresh.at("allowed_ai").at("effects").size(), 4u);
}

TEST(FrameworkTemplates, RepresentativeDerivedKeys) {
  const Json viral = canvas_subtitle_template("ai_framework_viral_focus");
  // The template has no policy of its own, yet its contract carries one: its row expects a ratio
  // of 0.35, the same value the default policy test gets from an empty policy.
  EXPECT_FALSE(viral.contains("director_policy"));
  EXPECT_EQ(viral.at("framework_keyword_layer").at("position").at("y"), 0.58);
  EXPECT_EQ(viral.at("framework_keyword_layer").at("size_scale"), 1.42);
  EXPECT_EQ(viral.at("base_style").dump(), R"({"fill":"#FACC15","stroke":"#000000","stroke_width_scale":1.04})");

  const Json hook = canvas_subtitle_template("ai_framework_emotion_hook_v1");
  // Neither key is present in this template's keyword layer.
  EXPECT_FALSE(hook.at("framework_keyword_layer").contains("remove_highlight_from_base_text"));
  EXPECT_FALSE(hook.at("framework_keyword_layer").contains("detached_keyword_safety"));
  EXPECT_EQ(canvas_subtitle_template("ai_framework_step_list_v1").at("framework_line_hold").at("hold_after_seconds"), 0.42);
  // This policy omits max_per_effect_id, yet its contract still reports 2 in the registry test, so
  // the contract fills a default.
  EXPECT_FALSE(canvas_subtitle_template("ai_framework_clean_explain_v1").at("director_policy").contains("max_per_effect_id"));

  const Json big = canvas_subtitle_template("ai_framework_big_caption_v1");
  // Five slot reveals for the five positions, with "default" after slot_0 and motion_pop last.
  EXPECT_EQ(keys(big.at("reveals")),
            (Strings{"slot_0", "default", "slot_1", "slot_2", "slot_3", "slot_4", "motion_pop"}));
  EXPECT_EQ(big.at("framework_keyword_layer").at("detached_keyword_safety").at("fallback_effect_id"),
            "inline_keyword_pop");
  EXPECT_EQ(big.at("accent_marker").at("enabled_variants"), Json::array({"impact"}));

  const Json rose = canvas_subtitle_template("ai_framework_rose_brown_v1");
  // The rose brown template has ten slots; slot_9 shares slot_1's reveal.
  EXPECT_EQ(texts(rose.at("slot_roles"))[7], "rose_stagger_upper");
  EXPECT_EQ(rose.at("positions")[8].at("align"), "right");
  EXPECT_EQ(rose.at("reveals").at("slot_9"), rose.at("reveals").at("slot_1"));
  EXPECT_FALSE(rose.contains("slot_style_overrides"));
  // Of the templates carrying an architecture key, only rose brown is exempt from this check on
  // sweep_duration_ms.
  for (const auto& id : canvas_subtitle_template_ids()) {
    const Json template_ = canvas_subtitle_template(id);
    if (id != "ai_framework_rose_brown_v1" && template_.contains("architecture")) {
      EXPECT_FALSE(template_.at("highlight_spans").contains("sweep_duration_ms")) << id;
    }
  }

  const Json replica_2 = canvas_subtitle_template("ai_framework_replica_2_v1");
  // A null stack_group, which matches the single-cue scene its row expects. Its two positions are
  // identical.
  EXPECT_TRUE(replica_2.at("stack_group").is_null());
  EXPECT_EQ(replica_2.at("positions")[0], replica_2.at("positions")[1]);
  // All three reveals are the same 160 ms fade, with keys in slot_0, default, slot_1 order.
  EXPECT_EQ(replica_2.at("reveals").dump(),
            R"({"slot_0":{"type":"fade","duration_ms":160},"default":{"type":"fade","duration_ms":160},)"
            R"("slot_1":{"type":"fade","duration_ms":160}})");

  const Json black_white = canvas_subtitle_template("ai_framework_black_white_big_caption_v1");
  EXPECT_EQ(texts(black_white.at("slot_roles")), (Strings{"black_white_upper", "black_white_lower"}));
  // The full style is compared as a dump, so both the values and the key order are fixed.
  EXPECT_EQ(black_white.at("base_style").dump(),
            R"({"fill":"#FFFFFF","stroke":"#000000","stroke_width_scale":0.24,)"
            R"j("font":"MaoKenWangYanBoSong-B, Microsoft YaHei, sans-serif","shadow_color":"rgba(27,20,19,1)",)j"
            R"("shadow_blur_px":2.4,"shadow_offset_x_px":2,"shadow_offset_y_px":3,"outer_glow_color":"#FF0000",)"
            R"("outer_glow_width_px":1.0,"outer_glow_alpha":0.55})");
  // The lower role's override lists these sixteen keys in exactly this order.
  EXPECT_EQ(keys(black_white.at("slot_style_overrides").at("black_white_lower")),
            (Strings{"fill", "stroke", "stroke_width_scale", "size_scale", "font_style", "font_weight",
                     "letter_spacing_px", "fill_type", "fill_gradient", "shadow_color", "shadow_blur_px",
                     "shadow_offset_x_px", "shadow_offset_y_px", "outer_glow_color", "outer_glow_width_px",
                     "outer_glow_alpha"}));
  // The two upper recipe slots share one position.
  EXPECT_EQ(black_white.at("template_recipe").at("layout").at("slots").at("upper_yellow").at("position"),
            black_white.at("template_recipe").at("layout").at("slots").at("upper_white").at("position"));
  // These two templates use the same font faces.
  EXPECT_EQ(black_white.at("font_faces"), canvas_subtitle_template("ai_framework_replica_1_v1").at("font_faces"));
  EXPECT_EQ(canvas_subtitle_template("ai_framework_replica_1_v1")
                .at("template_recipe").at("layout").at("slots").at("center_white").at("position").at("y"),
            0.7337);
}

TEST(TemplateContract, PlainTemplate) {
  // The contract built for canvas_plain: no slots, single-cue scene, default layers with rising
  // z_index, and the default AI variants, motions, intensities and four highlight terms.
  EXPECT_EQ(canvas_subtitle_template_contract("canvas_plain"), parse_json(R"({
    "version": 1, "template_id": "canvas_plain", "renderer": "html_canvas",
    "scene_policy": {"type": "single_cue", "layout_slot": "single_lower_third", "hold_previous_cue": false},
    "cue_roles": {}, "layout_policy": {}, "order_policy": {}, "emphasis_policy": {}, "overflow_policy": {},
    "slots": [],
    "layers": {
      "subtitle": {"role": "subtitle", "z_index": 100},
      "accent": {"role": "accent", "z_index": 110, "enabled_variants": []},
      "keyword": {"role": "keyword", "z_index": 130, "enabled_variants": [], "position_mode": "target_offset",
                  "lifecycle": {"hold_scope": "cue"}, "suppress_text_highlight": false},
      "top_subtitle": {"role": "top_subtitle", "z_index": 190},
      "title": {"role": "title", "z_index": 200}
    },
    "allowed_ai": {"variants": ["normal", "keyword_highlight", "impact"], "motions": ["none", "pop"],
                   "intensities": ["low", "medium", "high"], "max_highlight_terms": 4},
    "reserved_region_policy": {"title_roles": ["title", "top_subtitle"], "avoid_for_roles": ["subtitle", "keyword"]}
  })"));
}

TEST(TemplateContract, LegacyStackTemplate) {
  // A legacy stack template states a two-cue stack starting at slot 1 that holds the previous cue
  // until the scene ends.
  const Json contract = canvas_subtitle_template_contract("viral_stagger_stack");
  EXPECT_EQ(contract.at("scene_policy"), parse_json(R"({
    "type": "stack_group", "start_slot": 1, "size": 2, "layout_slot": "left_right_pair", "hold_previous_cue": true,
    "lifecycle": {"type": "hold_response", "hold_scope": "scene", "response_enters_at": "response_cue_start",
                  "exit_at": "scene_end"}})"));
  // Each slot takes its name from slot_roles, its place from positions and its reveal type from
  // reveals.
  EXPECT_EQ(contract.at("slots"), parse_json(R"([
    {"name": "center_reveal", "x": 0.5, "y_offset": 0.0, "align": "center", "reveal": "char_stagger"},
    {"name": "left_hold", "x": 0.33, "y_offset": 0.0, "align": "left", "reveal": "slide_fade"},
    {"name": "right_response", "x": 0.67, "y_offset": 0.07, "align": "right", "reveal": "rise_fade"},
    {"name": "center_return", "x": 0.5, "y_offset": 0.0, "align": "center", "reveal": "char_stagger"}])"));
  // This template adds pulse, slide_up and impact to the default motions none and pop.
  EXPECT_EQ(texts(contract.at("allowed_ai").at("motions")), (Strings{"none", "pop", "pulse", "slide_up", "impact"}));
  EXPECT_EQ(contract.at("layers").at("accent").at("enabled_variants"), Json::array({"impact"}));
  // In this template the keyword layer lasts for the whole scene rather than a single cue.
  const Json social = canvas_subtitle_template_contract("canvas_social_pop_stack");
  EXPECT_EQ(social.at("layers").at("keyword").at("lifecycle"), parse_json(R"({"hold_scope": "scene",
    "enter_at": "cue_start", "hold_until": "scene_end", "exit_at": "scene_end", "exit_mode": "scene_end"})"));
  EXPECT_EQ(social.at("slots")[4].at("reveal"), "fade");  // no "slot_4" reveal
}

TEST(TemplateContract, ReadsTemplateValuesTolerantly) {
  // Scene policy numbers.
  auto scene = [](const Json& stack_group) {
    // Builds a contract from a template holding nothing but the given stack_group.
    return template_contract(Json{{"stack_group", stack_group}}, "t").at("scene_policy");
  };
  // An empty map, or a value that is not a map, gives a single-cue scene.
  EXPECT_EQ(scene(Json::object()).at("type"), "single_cue");
  EXPECT_EQ(scene(Json::array({1})).at("type"), "single_cue");
  // start_slot is clamped to 0..999; null and non-numeric strings give 1; a numeric string is
  // trimmed and parsed, so " 3 " gives 3.
  EXPECT_EQ(scene(Json{{"start_slot", -5}}).at("start_slot"), 0);
  EXPECT_EQ(scene(Json{{"start_slot", 1500}}).at("start_slot"), 999);
  EXPECT_EQ(scene(Json{{"start_slot", nullptr}}).at("start_slot"), 1);
  EXPECT_EQ(scene(Json{{"start_slot", "two"}}).at("start_slot"), 1);
  EXPECT_EQ(scene(Json{{"start_slot", " 3 "}}).at("start_slot"), 3);
  // A size of 0 or null gives 2; other keys such as cycle_size are not copied.
  EXPECT_EQ(scene(Json{{"size", 0}}).at("size"), 2);
  EXPECT_EQ(scene(Json{{"size", nullptr}}).at("size"), 2);
  EXPECT_EQ(scene(Json{{"size", 5}}).at("size"), 5);
  EXPECT_FALSE(scene(Json{{"size", 5}, {"cycle_size", 7}}).contains("cycle_size"));

  // Slots: entries that are not maps keep their index; defaults for empty values.
  const Json slots = template_contract(parse_json(R"({
    "positions": [{"x": null, "y_offset": null}, "skip", {"x": 0, "align": ""}],
    "slot_roles": [7, "second"],
    "reveals": {"slot_0": "fade_in", "slot_2": {"duration_ms": 100}}})"), "t").at("slots");
  // "skip" is dropped but still uses index 1, so the third position is named slot_2 because there
  // is no role at index 2. Role 7 becomes the name "7". A null x becomes 0.5, while an x of 0 is
  // kept. An empty align becomes center. A string reveal and a reveal map without a type both give
  // fade.
  EXPECT_EQ(slots, parse_json(R"([
    {"name": "7", "x": 0.5, "y_offset": 0.0, "align": "center", "reveal": "fade"},
    {"name": "slot_2", "x": 0.0, "y_offset": 0.0, "align": "center", "reveal": "fade"}])"));
  // Unlike start_slot, a non-numeric x or size is not replaced by a default: it throws.
  EXPECT_THROW(template_contract(Json{{"positions", {Json{{"x", "left"}}}}}, "t"), std::invalid_argument);
  EXPECT_THROW(template_contract(Json{{"stack_group", {{"size", "three"}}}}, "t"), std::invalid_argument);

  // Keyword layer: motions without repeats, lifecycle scopes, the suppression flag.
  auto keyword = [](const Json& layer) { return template_contract(with_keyword_layer(layer), "t"); };
  // Motion reveal keys are appended after none and pop, and pop is not listed twice.
  EXPECT_EQ(texts(keyword(Json{{"motion_reveals", {{"pop", 1}, {"pulse", 2}}}}).at("allowed_ai").at("motions")),
            (Strings{"none", "pop", "pulse"}));
  // A blank, unrecognised, non-string or null hold_scope reduces the lifecycle to a cue scope.
  for (const Json& scope : {Json(""), Json("time"), Json(3), Json()}) {
    EXPECT_EQ(keyword(Json{{"lifecycle", {{"hold_scope", scope}}}}).at("layers").at("keyword").at("lifecycle"),
              (Json{{"hold_scope", "cue"}}));
  }
  // The flag is read by truthiness: a non-empty string or a non-zero number gives true, and 0 or
  // "" gives false.
  for (const Json& flag : {Json("yes"), Json(1)}) {
    EXPECT_EQ(keyword(Json{{"suppress_text_highlight", flag}}).at("layers").at("keyword").at("suppress_text_highlight"), true);
  }
  for (const Json& flag : {Json(0), Json("")}) {
    EXPECT_EQ(keyword(Json{{"suppress_text_highlight", flag}}).at("layers").at("keyword").at("suppress_text_highlight"), false);
  }

  // Font faces: blank family or source dropped, slashes turned, defaults filled in.
  const Json faces = template_contract(parse_json(R"({"font_faces": [
    {"family": " Face ", "source": "assets\\fonts\\face.ttf"},
    {"family": "  ", "source": "assets/fonts/x.ttf"},
    {"family": "NoSource"},
    "not a face",
    {"family": "Named", "display_name": "显示", "source": "a.otf", "weight": "800", "style": "italic"}]})"), "t");
  // Only the first and last faces survive. The blank family, the face with no source and the
  // non-map entry are dropped. The family is trimmed, display_name defaults to it, backslashes
  // become slashes, and weight and style default to "700" and "normal".
  EXPECT_EQ(faces.at("font_faces"), parse_json(R"([
    {"family": "Face", "display_name": "Face", "source": "assets/fonts/face.ttf", "weight": "700", "style": "normal"},
    {"family": "Named", "display_name": "显示", "source": "a.otf", "weight": "800", "style": "italic"}])"));
  // When no face survives, the contract has no font_faces key at all.
  EXPECT_FALSE(template_contract(Json{{"font_faces", {Json{{"family", "x"}}}}}, "t").contains("font_faces"));
  // The template id comes from the argument when the template has none.
  EXPECT_EQ(template_contract(Json::object(), "asked").at("template_id"), "asked");
  // An empty recipe is left out of the contract.
  EXPECT_FALSE(template_contract(Json{{"template_recipe", Json::object()}}, "t").contains("template_recipe"));
}

TEST(TemplateContract, FrameworkTemplateFailsLikeItsValidators) {
  // A framework template fails contract building as std::invalid_argument, both for an unknown
  // effect and, with ai_director_mode removed, for a style_frame that lacks tone.
  Json template_ = canvas_subtitle_template("ai_framework_phrase_focus_v1");
  template_["allowed_effects"].push_back("no_such_effect");
  EXPECT_THROW(template_contract(template_, "x"), std::invalid_argument);
  template_ = canvas_subtitle_template("ai_framework_phrase_focus_v1");
  template_.erase("ai_director_mode");
  template_["style_frame"].erase("tone");
  EXPECT_THROW(template_contract(template_, "x"), std::invalid_argument);
}

TEST(FrameworkProfile, GroupsAllowedEffectsByCategory) {
  // The numeric best_for entry becomes "1", the non-list avoid_for becomes [], and missing fills
  // become "". Each allowed effect lands in exactly one effect_mix category; the unknown effect
  // falls into support.
  const Json profile = framework_profile_contract(
      Json{{"tone", "t"}, {"layout", "l"}, {"rhythm", "r"}, {"best_for", {"a", 1}}, {"avoid_for", "not a list"}},
      {"fade_in", "char_stagger_reveal", "inline_keyword_pop", "keyword_hold", "animate_bounce", "animate_hinge",
       "unknown_effect"});
  EXPECT_EQ(profile, parse_json(R"({
    "tone": "t", "layout": "l", "rhythm": "r", "primary_fill": "", "secondary_fill": "", "stroke": "",
    "best_for": ["a", "1"], "avoid_for": [],
    "allowed_effects": ["fade_in", "char_stagger_reveal", "inline_keyword_pop", "keyword_hold", "animate_bounce",
                        "animate_hinge", "unknown_effect"],
    "effect_mix": {"entrance": ["fade_in", "char_stagger_reveal"], "emphasis": ["inline_keyword_pop", "animate_bounce"],
                   "structure": ["keyword_hold"], "support": ["animate_hinge", "unknown_effect"]}})"));
}

TEST(DirectorPolicy, NumbersAreClampedAndStrongEffectsRestricted) {
  const Strings allowed = {"fade_in", "char_stagger_reveal", "inline_keyword_pop", "keyword_hold",
                           "word_stagger_reveal", "animate_zoom_in_up"};
  auto policy = [&](const Json& raw) { return director_policy_contract(Json{{"director_policy", raw}}, allowed); };
  // From an empty policy, the defaults apply, and the strong ids are the allowed effects the
  // strong rule selects: here char_stagger_reveal and keyword_hold.
  EXPECT_EQ(director_policy_contract(Json::object(), allowed), parse_json(R"({
    "preserve_all_effects": false, "max_effect_ratio": 0.35, "max_per_effect_id": 2, "strong_effect_cooldown_cues": 1,
    "max_consecutive_strong_effects": 1, "strong_effect_ids": ["char_stagger_reveal", "keyword_hold"]})"));
  struct Case {
    Json value;
    double ratio;
  };
  // The ratio is clamped to 0.05..0.35: 0.5 gives 0.35 and 0.01 gives 0.05. Numeric strings are
  // parsed, while null, words and "nan" fall back to 0.35.
  for (const auto& [value, ratio] : {Case{0.5, 0.35}, Case{0.01, 0.05}, Case{0.2, 0.2}, Case{"0.2", 0.2},
                                     Case{"dense", 0.35}, Case{nullptr, 0.35}, Case{"nan", 0.35}}) {
    EXPECT_EQ(policy(Json{{"max_effect_ratio", value}}).at("max_effect_ratio"), ratio) << value.dump();
  }
  // max_per_effect_id is clamped to 1..4 and truncated toward zero: 2.9 and "2.5" both give 2.
  EXPECT_EQ(policy(Json{{"max_per_effect_id", 0}}).at("max_per_effect_id"), 1);
  EXPECT_EQ(policy(Json{{"max_per_effect_id", 9}}).at("max_per_effect_id"), 4);
  EXPECT_EQ(policy(Json{{"max_per_effect_id", 2.9}}).at("max_per_effect_id"), 2);
  EXPECT_EQ(policy(Json{{"max_per_effect_id", "3"}}).at("max_per_effect_id"), 3);
  EXPECT_EQ(policy(Json{{"max_per_effect_id", "2.5"}}).at("max_per_effect_id"), 2);
  // The cooldown is clamped to 1..4, and consecutive strong effects are capped at 2.
  EXPECT_EQ(policy(Json{{"strong_effect_cooldown_cues", 0}}).at("strong_effect_cooldown_cues"), 1);
  EXPECT_EQ(policy(Json{{"strong_effect_cooldown_cues", 6}}).at("strong_effect_cooldown_cues"), 4);
  EXPECT_EQ(policy(Json{{"max_consecutive_strong_effects", 3}}).at("max_consecutive_strong_effects"), 2);
  // Only a JSON boolean true sets preserve_all_effects; truthy numbers and strings do not.
  for (const Json& preserve : {Json(1), Json("true")}) {
    EXPECT_EQ(policy(Json{{"preserve_all_effects", preserve}}).at("preserve_all_effects"), false);
  }
  EXPECT_EQ(policy(Json{{"preserve_all_effects", true}}).at("preserve_all_effects"), true);

  auto strong = [&](const Json& ids) { return texts(policy(Json{{"strong_effect_ids", ids}}).at("strong_effect_ids")); };
  // An empty list or a non-list falls back to the rule. A given list keeps only allowed ids, even
  // when none survive, and keeps duplicates and their order.
  EXPECT_EQ(strong(Json::array()), (Strings{"char_stagger_reveal", "keyword_hold"}));
  EXPECT_EQ(strong(Json::array({"quote_emphasis", "step_badge_reveal"})), Strings{});
  EXPECT_EQ(strong(Json::array({"word_stagger_reveal", "keyword_hold", "word_stagger_reveal"})),
            (Strings{"word_stagger_reveal", "keyword_hold", "word_stagger_reveal"}));
  EXPECT_EQ(strong("keyword_hold"), (Strings{"char_stagger_reveal", "keyword_hold"}));  // not a list: the rule
}

TEST(DirectorPolicy, StrongByRule) {
  // quote_emphasis is strong by name alone. Otherwise the category must be exactly "structure"
  // (case matters) or the placement "detached_keyword"; an entrance effect is not strong.
  EXPECT_TRUE(is_strong_template_effect("quote_emphasis", Json::object()));
  EXPECT_TRUE(is_strong_template_effect("anything", Json{{"category", "structure"}}));
  EXPECT_TRUE(is_strong_template_effect("anything", Json{{"placement", "detached_keyword"}}));
  EXPECT_FALSE(is_strong_template_effect("anything", Json{{"category", "Structure"}, {"placement", "line"}}));
  EXPECT_FALSE(is_strong_template_effect("animate_zoom_in_up", Json{{"category", "entrance"}}));
}

TEST(TemplateList, PayloadListsThePublicTemplates) {
  // The payload has a single key, templates, listing the seven public templates in public id
  // order. Each item holds an id, name, renderer and the full contract.
  const Json payload = list_subtitle_templates_payload();
  ASSERT_EQ(keys(payload), Strings{"templates"});
  const Json& items = payload.at("templates");
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(keys(items[0]), (Strings{"template_id", "name", "renderer", "contract"}));
  EXPECT_EQ(items[0].at("template_id"), "canvas_plain");
  EXPECT_EQ(items[0].at("name"), "普通 Canvas 字幕");
  EXPECT_EQ(items[0].at("renderer"), "html_canvas");
  EXPECT_EQ(items[0].at("contract"), canvas_subtitle_template_contract("canvas_plain"));
  Strings ids;
  for (const auto& item : items) ids.push_back(item.at("template_id").get<std::string>());
  EXPECT_EQ(ids, public_canvas_subtitle_template_ids());
  EXPECT_EQ(items[6].at("name"), "黑白大字幕");
}

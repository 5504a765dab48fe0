/*
 * Checks the order in which reveal_for_effect picks a layer's reveal. It tries a library reveal
 * tied to the effect id, then the stack-group slot reveal chosen by offset, then the motion entry
 * of the template's reveals table (with a built-in for impact), then the default entry, and
 * finally a built-in fade. It also pins framework_reveal_for_effect_id's per-effect profiles and
 * its line-hold lookup.
 */
#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_reveal_planner.hpp"

namespace {

using tavirel_api::Json;
namespace scenes = tavirel_api::subtitle_scenes;

// FADE is returned when neither the effect nor the template supplies a reveal. CHAR_STAGGER is the
// built-in for impact motion, and SLIDE_UP is the line_hold_bridge fallback.
const Json FADE = Json::parse(R"({"type": "fade", "duration_ms": 180})");
const Json CHAR_STAGGER = Json::parse(R"({"type": "char_stagger", "delay_ms": 70, "duration_ms": 140})");
const Json SLIDE_UP = Json::parse(R"({"type": "slide_up", "from_y_px": 18, "duration_ms": 170})");

Json reveal(std::string_view tag) { return Json{{"type", tag}}; }

// A stack-group template with five slots and reveals for slots 0..3, the pop motion and the default.
Json stack_template() {
  Json reveals = {{"motion_pop", reveal("pop")}, {"default", reveal("default")}};
  for (int i = 0; i < 4; ++i) reveals["slot_" + std::to_string(i)] = reveal("slot_" + std::to_string(i));
  return Json{{"stack_group", Json::object()},
              {"positions", Json::array({Json::object(), Json::object(), Json::object(), Json::object(),
                                         Json::object()})},
              {"reveals", reveals}};
}

TEST(RevealForEffect, SourcesInOrder) {
  const Json stack = stack_template();
  // plain has no stack_group, so no offset ever selects a slot reveal from it.
  const Json plain = {{"reveals", {{"motion_pop", reveal("pop")}, {"default", reveal("default")},
                                   {"slot_0", reveal("slot_0")}}}};
  // offset is the layer's place in the stack group and chooses which slot_N entry is read.
  struct Case {
    const char* name;
    Json effect;
    Json config;
    std::int64_t offset;
    Json expected;
  };
  // With five positions, the slot is the offset modulo 5, kept non-negative: 6 → slot 1, −1 → slot
  // 4 (which has no reveal, so the default is used), −2 → slot 3. For line_hold_bridge, an empty
  // reveal object counts as missing.
  const Case cases[] = {
      {"nothing at all", nullptr, nullptr, 0, FADE},
      {"library reveal wins over the table", Json{{"effect_id", "fade_in"}, {"motion", "pop"}}, stack, 0,
       Json::parse(R"({"type": "fade", "duration_ms": 160})")},
      {"library effect without a reveal falls through", Json{{"effect_id", "inline_keyword_pop"}}, stack, 1,
       reveal("slot_1")},
      {"unknown effect id falls through", Json{{"effect_id", "nope"}}, plain, 0, reveal("default")},
      {"slot 4 has no reveal", Json{{"motion", "fade"}}, stack, 4, reveal("default")},
      {"slot 6 is slot 1", nullptr, stack, 6, reveal("slot_1")},
      {"negative offsets wrap", nullptr, stack, -1, reveal("default")},
      {"negative offsets wrap to slot 3", nullptr, stack, -2, reveal("slot_3")},
      {"no slots without a stack group", Json{{"motion", "pop"}}, plain, 0, reveal("pop")},
      {"impact without motion_pop", Json{{"motion", "impact"}}, Json{{"reveals", {{"default", reveal("d")}}}}, 0,
       CHAR_STAGGER},
      {"empty motion uses default", Json{{"motion", ""}}, plain, 0, reveal("default")},
      {"reveals not an object", nullptr, Json{{"reveals", "x"}}, 0, FADE},
      {"line hold bridge without a block", Json{{"effect_id", "line_hold_bridge"}}, stack, 0, SLIDE_UP},
      {"line hold bridge with an empty reveal", Json{{"effect_id", "line_hold_bridge"}},
       Json{{"framework_line_hold", {{"reveal", Json::object()}}}}, 0, SLIDE_UP},
      {"line hold bridge reveal", Json{{"effect_id", "line_hold_bridge"}},
       Json{{"framework_line_hold", {{"reveal", reveal("hold")}}}}, 0, reveal("hold")},
  };
  for (const auto& c : cases) EXPECT_EQ(scenes::reveal_for_effect(c.effect, c.config, c.offset), c.expected) << c.name;
}

TEST(RevealForEffect, SlotEdgeCases) {
  // No positions: one slot, so every offset reads slot_0.
  const Json one_slot = {{"stack_group", {{"size", 2}}}, {"reveals", {{"slot_0", reveal("zero")}}}};
  // A stack_group with a size but no positions still has one slot, so offset 7 maps to slot_0.
  EXPECT_EQ(scenes::reveal_for_effect(nullptr, one_slot, 7), reveal("zero"));
  // An empty slot object is a reveal; a text slot is skipped.
  Json stack = stack_template();
  stack["reveals"]["slot_0"] = Json::object();
  stack["reveals"]["slot_1"] = "fast";
  // An empty object is accepted as a slot reveal, unlike line hold's empty reveal. A non-object
  // slot is ignored and the default entry is used.
  EXPECT_EQ(scenes::reveal_for_effect(nullptr, stack, 0), Json::object());
  EXPECT_EQ(scenes::reveal_for_effect(nullptr, stack, 1), reveal("default"));
}

TEST(FrameworkRevealForEffectId, LibraryProfiles) {
  namespace rp = scenes::reveal_planner;
  // char_stagger_reveal has its own built-in timings, keyword_hold has no reveal (null), and
  // animate_bounce maps to the animate_css type.
  EXPECT_EQ(rp::framework_reveal_for_effect_id("char_stagger_reveal", Json::object()),
            Json::parse(R"({"type": "char_stagger", "delay_ms": 82, "duration_ms": 135})"));
  EXPECT_TRUE(rp::framework_reveal_for_effect_id("keyword_hold", Json::object()).is_null());
  EXPECT_EQ(rp::framework_reveal_for_effect_id("animate_bounce", Json::object())["type"], "animate_css");
  // Line hold's reveal does not depend on the block's enabled effects.
  const Json config = {{"framework_line_hold", {{"enabled_effects", Json::array()}, {"reveal", reveal("r")}}}};
  // The reveal is read from framework_line_hold even though enabled_effects is empty.
  EXPECT_EQ(rp::framework_reveal_for_effect_id("line_hold_bridge", config), reveal("r"));
}

}  // namespace

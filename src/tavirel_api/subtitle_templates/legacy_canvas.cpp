/*
 * Turns the built-in legacy canvas subtitle templates, stored as embedded JSON text, into one
 * object keyed by template_id. VIRAL_STAGGER_STACK is the base. Each LEGACY_VARIANTS entry becomes
 * a copy of that base with its id, name and director prompt set, then its override JSON merged in
 * by deep_update, so a variant lists only the keys it changes. deep_update recurses into nested
 * objects, replaces scalars and arrays whole, and treats an object carrying REPLACE_MARKER set to
 * true as a full replacement. legacy_canvas_templates builds the collection once into a
 * function-local static and returns it by const reference.
 */
#include "tavirel_api/subtitle_templates/legacy_canvas.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

// Base template text, parsed by parse_json when the collection is first built, so it must stay
// valid JSON. Its four slot_roles line up with the four positions and with reveals slot_0 to
// slot_3. stack_group start_slot 1 with size 2 spans the indices of left_hold and right_response.
// Every variant starts from this object, so a key added here reaches every variant that does not
// override it.
const char* const VIRAL_STAGGER_STACK = R"json({
  "template_id": "viral_stagger_stack",
  "name": "分层渐现爆款字幕",
  "renderer": "html_canvas",
  "director_prompt": "选择少量强记忆点做分层字幕：重点字逐字渐现、关键词放大，允许上一句短暂停留和下一句形成上下层关系。",
  "stack_group": {"start_slot": 1, "size": 2, "layout_slot": "left_right_pair"},
  "slot_roles": ["center_reveal", "left_hold", "right_response", "center_return"],
  "positions": [
    {"x": 0.5, "y_offset": 0.0, "align": "center"},
    {"x": 0.33, "y_offset": 0.0, "align": "left"},
    {"x": 0.67, "y_offset": 0.07, "align": "right"},
    {"x": 0.5, "y_offset": 0.0, "align": "center"}
  ],
  "position_bottom_limit": 0.78,
  "reveals": {
    "slot_0": {"type": "char_stagger", "delay_ms": 90, "duration_ms": 160},
    "slot_1": {"type": "slide_fade", "from_x_px": -36, "from_y_px": 0, "duration_ms": 220},
    "slot_2": {"type": "rise_fade", "from_x_px": 0, "from_y_px": 28, "duration_ms": 220},
    "slot_3": {"type": "char_stagger", "delay_ms": 90, "duration_ms": 160},
    "motion_pop": {"type": "char_stagger", "delay_ms": 70, "duration_ms": 140},
    "default": {"type": "fade", "duration_ms": 180}
  },
  "background_box": {
    "enabled": true, "fill": "#000000", "opacity": 0.42, "radius_scale": 0.28, "min_radius_px": 10,
    "padding_x_scale": 0.52, "min_padding_x_px": 20, "padding_y_scale": 0.28, "min_padding_y_px": 12
  },
  "accent_marker": {
    "enabled_variants": ["impact"], "shape": "spark", "fill": "#FF3B30", "secondary_fill": "#FFFFFF",
    "size_scale": 0.44, "min_size_px": 18, "offset_x_scale": -2.64, "min_abs_offset_x_px": 86,
    "offset_y_scale": -0.68, "min_abs_offset_y_px": 24, "opacity": 0.95
  },
  "underline_sweep": {
    "enabled_variants": ["impact"], "fill": "#FACC15", "height_scale": 0.14, "min_height_px": 6,
    "offset_y_scale": 0.72, "opacity": 0.92, "reveal": {"type": "sweep", "duration_ms": 220}
  },
  "emphasis_badge": {
    "enabled_variants": ["impact"], "text": "HOT", "fill": "#FF2D55", "text_fill": "#FFFFFF", "size_scale": 0.44,
    "min_size_px": 18, "padding_x_scale": 0.2, "padding_y_scale": 0.1, "offset_x_scale": -0.12,
    "offset_y_scale": -1.04, "opacity": 0.96, "reveal": {"type": "pop_fade", "duration_ms": 160, "scale": 1.12}
  },
  "highlight_spans": {"colors": ["#FF3B30", "#FFFFFF", "#FACC15"], "font_scale": 1.28, "pop_scale": 1.16, "pop_duration_ms": 220},
  "keyword_layer": {
    "enabled_variants": ["keyword_highlight", "impact"], "fill": "#FACC15", "size_scale": 1.28, "min_size_add_px": 10,
    "stroke_width_scale": 1.2, "min_stroke_width_add_px": 1, "offset_x_scale": 0.68, "offset_y_scale": -0.84,
    "reveal": {"type": "pop_fade", "duration_ms": 220, "scale": 1.18},
    "exit": {"type": "fade", "duration_ms": 120},
    "motion_reveals": {
      "pulse": {"type": "pulse", "duration_ms": 420, "scale": 1.14, "loop": true, "loop_period_ms": 620},
      "slide_up": {"type": "slide_up", "from_y_px": 28, "duration_ms": 240, "scale": 1.0},
      "impact": {"type": "impact", "from_y_px": -16, "duration_ms": 180}
    },
    "intensity": {
      "low": {"size_multiplier": 0.86, "offset_multiplier": 0.84, "reveal_scale": 1.1},
      "medium": {"size_multiplier": 1.0, "offset_multiplier": 1.0},
      "high": {"size_multiplier": 1.12, "offset_multiplier": 1.2, "reveal_scale": 1.28}
    }
  }
})json";

// One derived template. All four fields point at string literals with static lifetime, so nothing
// is owned or freed. overrides is JSON text that is parsed and merged over the base by variant.
struct LegacyVariant {
  const char* template_id;
  const char* name;
  const char* director_prompt;
  const char* overrides;
};

// Override semantics follow deep_update. Arrays replace the base array whole:
// canvas_social_pop_stack's five positions and slot_roles replace the base's four. An empty
// enabled_variants array clears the list while the rest of that block is inherited. Objects merge
// key by key: canvas_knowledge_cards changes only three background_box fields and keeps enabled
// and fill from the base. With __replace__ true the object is swapped outright:
// canvas_social_pop_stack's impact reveal drops the base from_y_px -16, and
// canvas_dialogue_barrage's slot reveals lose the base delay_ms.
const LegacyVariant LEGACY_VARIANTS[] = {
    {"canvas_impact_stack", "冲击层叠字幕",
     "选择情绪冲击词、反转词和结论词。画面节奏要更强，允许关键词以独立大字层弹出，上一句可保留形成压迫感。",
     R"json({
  "accent_marker": {"fill": "#FF3B30", "secondary_fill": "#FFFFFF", "opacity": 1.0},
  "highlight_spans": {"colors": ["#FFFFFF", "#FF3B30", "#FACC15"], "font_scale": 1.34, "pop_scale": 1.2},
  "keyword_layer": {
    "fill": "#FFFFFF", "size_scale": 1.42, "offset_x_scale": 0.52, "offset_y_scale": -1.0,
    "reveal": {"type": "pop_fade", "duration_ms": 180, "scale": 1.28},
    "motion_reveals": {
      "pulse": {"type": "pulse", "duration_ms": 420, "scale": 1.22, "loop": true, "loop_period_ms": 620},
      "slide_up": {"type": "slide_up", "from_y_px": 32, "duration_ms": 240, "scale": 1.0},
      "impact": {"type": "impact", "from_y_px": -18, "duration_ms": 180}
    },
    "intensity": {
      "low": {"size_multiplier": 0.86, "offset_multiplier": 0.84, "reveal_scale": 1.12},
      "medium": {"size_multiplier": 1.0, "offset_multiplier": 1.0},
      "high": {"size_multiplier": 1.12, "offset_multiplier": 1.2, "reveal_scale": 1.36}
    }
  }
})json"},
    {"canvas_knowledge_cards", "知识卡片字幕",
     "选择概念词、步骤词、因果关系和结论词。节奏更克制，像知识卡片一样清晰分层，关键词突出但不要过度爆炸。",
     R"json({
  "background_box": {"opacity": 0.34, "radius_scale": 0.2, "padding_x_scale": 0.44},
  "accent_marker": {"fill": "#22D3EE", "secondary_fill": "#FFFFFF", "opacity": 0.82},
  "highlight_spans": {"colors": ["#22D3EE", "#FFFFFF", "#FACC15"], "font_scale": 1.18, "pop_scale": 1.08},
  "keyword_layer": {
    "fill": "#22D3EE", "size_scale": 1.22, "offset_x_scale": 0.4, "offset_y_scale": -0.72,
    "reveal": {"type": "pop_fade", "duration_ms": 260, "scale": 1.1}
  }
})json"},
    {"canvas_social_pop_stack", "平台叠层字幕",
     "模仿短视频平台的丰富字幕节奏：中心句每个字渐现，第二三句可上一句保留并左右错位叠层，关键词用独立大字层突出。优先选择情绪词、结果词、动作词和反差词，不要让每句都爆炸。",
     R"json({
  "stack_group": {"start_slot": 1, "size": 3, "cycle_size": 5, "layout_slot": "social_platform_triplet"},
  "slot_roles": ["center_reveal", "left_hold", "middle_bridge", "right_response", "center_return"],
  "positions": [
    {"x": 0.5, "y_offset": 0.0, "align": "center"},
    {"x": 0.24, "y_offset": 0.0, "align": "left"},
    {"x": 0.5, "y_offset": -0.05, "align": "center"},
    {"x": 0.76, "y_offset": 0.065, "align": "right"},
    {"x": 0.5, "y_offset": 0.0, "align": "center"}
  ],
  "position_base_y": 0.64,
  "position_bottom_limit": 0.72,
  "base_style": {
    "fill": "#FACC15", "size_scale": 1.04, "stroke": "#000000", "stroke_width_scale": 1.0,
    "shadow_color": "rgba(0,0,0,0.58)", "shadow_blur_px": 10, "shadow_offset_y_px": 3
  },
  "reveals": {
    "slot_0": {"type": "char_stagger", "delay_ms": 105, "duration_ms": 150, "char_from_y_px": 20, "char_scale_peak": 1.12},
    "slot_1": {"type": "slide_fade", "from_x_px": -42, "from_y_px": 0, "duration_ms": 200},
    "slot_2": {"type": "slide_fade", "from_x_px": 42, "from_y_px": 12, "duration_ms": 220},
    "slot_3": {"type": "char_stagger", "delay_ms": 105, "duration_ms": 150, "char_from_y_px": 20, "char_scale_peak": 1.12},
    "motion_pop": {"type": "char_stagger", "delay_ms": 70, "duration_ms": 140, "char_from_y_px": 18, "char_scale_peak": 1.14},
    "default": {"type": "fade", "duration_ms": 160}
  },
  "background_box": {"enabled": false},
  "accent_marker": {
    "enabled_variants": ["impact"], "shape": "dot_pair", "fill": "#FACC15", "secondary_fill": "#FFFFFF",
    "size_scale": 0.34, "offset_x_scale": -1.72, "min_abs_offset_x_px": 58, "offset_y_scale": -0.52, "opacity": 0.86
  },
  "underline_sweep": {"enabled_variants": ["impact"], "fill": "#FACC15", "opacity": 0.9},
  "emphasis_badge": {"enabled_variants": []},
  "highlight_spans": {"colors": ["#FACC15", "#FFFFFF", "#FF3B30"], "font_scale": 1.34, "pop_scale": 1.2, "pop_duration_ms": 220},
  "keyword_layer": {
    "fill": "#FACC15", "position_mode": "stage", "suppress_text_highlight": true,
    "stage_position": {"x": 0.6, "y": 0.64, "align": "center"},
    "multi_keyword_stack": {"direction": "down", "y_step": 0.058},
    "entry_sequence": {"delay_seconds": 0.16},
    "layout_constraints": {"avoid_roles": ["subtitle"], "min_gap_y": 0.11, "strategy": "above_text_layers"},
    "lifecycle": {"hold_scope": "scene", "hold_after_seconds": 0.18},
    "size_scale": 1.5, "shadow_color": "rgba(0,0,0,0.62)", "shadow_blur_px": 16, "shadow_offset_y_px": 4,
    "offset_x_scale": 0.46, "offset_y_scale": -0.72,
    "reveal": {"type": "char_stagger", "delay_ms": 78, "duration_ms": 140, "char_from_y_px": 26, "char_scale_peak": 1.18},
    "motion_reveals": {
      "pulse": {"type": "pulse", "duration_ms": 360, "scale": 1.2, "loop": true, "loop_period_ms": 580},
      "slide_up": {"type": "slide_up", "from_y_px": 34, "duration_ms": 220, "scale": 1.0},
      "impact": {"__replace__": true, "type": "char_stagger", "delay_ms": 64, "duration_ms": 120, "char_from_y_px": -22, "char_scale_peak": 1.28}
    },
    "intensity": {
      "low": {"size_multiplier": 0.84, "offset_multiplier": 0.82, "reveal_scale": 1.12},
      "medium": {"size_multiplier": 1.0, "offset_multiplier": 1.0},
      "high": {"size_multiplier": 1.16, "offset_multiplier": 1.2, "reveal_scale": 1.38}
    }
  }
})json"},
    {"canvas_hook_flash_stack", "开场钩子闪字幕",
     "适合短视频前三秒强钩子：第一句中心逐字出现，核心词独立大字闪出并短暂停留，第二三句形成左右叠层推进。优先选择引人停留的结果词、反差词、承诺词。",
     R"json({
  "stack_group": {"start_slot": 1, "size": 3, "cycle_size": 5, "layout_slot": "hook_flash_triplet"},
  "slot_roles": ["hook_center", "proof_left_hold", "proof_middle_snap", "proof_right_response", "hook_return"],
  "positions": [
    {"x": 0.5, "y_offset": -0.025, "align": "center"},
    {"x": 0.24, "y_offset": 0.02, "align": "left"},
    {"x": 0.5, "y_offset": 0.07, "align": "center"},
    {"x": 0.76, "y_offset": 0.12, "align": "right"},
    {"x": 0.5, "y_offset": -0.015, "align": "center"}
  ],
  "base_style": {
    "fill": "#FFFFFF", "stroke": "#FF2D55", "stroke_width_scale": 1.08,
    "shadow_color": "rgba(255,45,85,0.5)", "shadow_blur_px": 14, "shadow_offset_y_px": 2
  },
  "subtitle_layer_overrides": {
    "impact": {"opacity": 0.58, "size_scale": 0.9, "position": {"x": 0.5, "y": 0.635, "align": "center"}}
  },
  "reveals": {
    "slot_0": {"type": "char_stagger", "delay_ms": 72, "duration_ms": 120, "char_from_y_px": -18, "char_scale_peak": 1.14},
    "slot_1": {"type": "slide_fade", "from_x_px": -48, "from_y_px": 0, "duration_ms": 180},
    "slot_2": {"type": "pop_fade", "from_x_px": 0, "from_y_px": 16, "duration_ms": 160, "scale": 1.1},
    "slot_3": {"type": "impact", "from_y_px": -18, "duration_ms": 160, "scale": 1.12},
    "slot_4": {"type": "char_stagger", "delay_ms": 80, "duration_ms": 130, "char_from_y_px": -18, "char_scale_peak": 1.14},
    "motion_pop": {"type": "impact", "from_y_px": -18, "duration_ms": 160, "scale": 1.18},
    "default": {"type": "fade", "duration_ms": 140}
  },
  "background_box": {"enabled": false},
  "accent_marker": {
    "enabled_variants": ["impact"], "shape": "flash_burst", "fill": "#FF2D55", "secondary_fill": "#FFFFFF",
    "size_scale": 0.56, "offset_x_scale": -1.9, "min_abs_offset_x_px": 70, "offset_y_scale": -0.82, "opacity": 1.0
  },
  "underline_sweep": {"enabled_variants": []},
  "emphasis_badge": {
    "enabled_variants": ["impact"], "target_layer_type": "accent_text", "text": "HOOK", "fill": "#FF2D55",
    "text_fill": "#FFFFFF", "size_scale": 0.36, "padding_x_scale": 0.24, "padding_y_scale": 0.08,
    "offset_x_scale": -0.72, "offset_y_scale": -0.18, "z_index": 154,
    "reveal": {"type": "impact", "from_y_px": -10, "duration_ms": 140, "scale": 1.18}
  },
  "accent_text": {
    "enabled_variants": ["impact"], "text_source": "cue_text_without_first_highlight", "max_terms": 1,
    "position": {"x": 0.5, "y": 0.545, "align": "center"}, "size_scale": 1.72, "fill": "#FACC15",
    "stroke": "#111827", "stroke_width_scale": 1.28, "opacity": 0.92, "shadow_color": "rgba(255,45,85,0.58)",
    "shadow_blur_px": 18, "shadow_offset_y_px": 3, "z_index": 146,
    "reveal": {"type": "char_stagger", "delay_ms": 58, "duration_ms": 118, "char_from_y_px": -30, "char_scale_peak": 1.28},
    "exit": {"type": "fade", "duration_ms": 90}
  },
  "highlight_spans": {"colors": ["#FACC15", "#FFFFFF", "#FF2D55"], "font_scale": 1.38, "pop_scale": 1.24, "pop_duration_ms": 180},
  "keyword_layer": {
    "fill": "#FFFFFF", "position_mode": "stage", "suppress_text_highlight": true,
    "stage_position": {"x": 0.6, "y": 0.57, "align": "center"},
    "multi_keyword_stack": {"direction": "down", "y_step": 0.06},
    "entry_sequence": {"delay_seconds": 0.14},
    "lifecycle": {"hold_scope": "scene", "hold_after_seconds": 0.16},
    "size_scale": 1.62, "shadow_color": "rgba(255,45,85,0.65)", "shadow_blur_px": 20, "shadow_offset_y_px": 2,
    "offset_x_scale": 0.0, "offset_y_scale": 0.0,
    "reveal": {"type": "char_stagger", "delay_ms": 88, "duration_ms": 145, "char_from_y_px": -28, "char_scale_peak": 1.22},
    "exit": {"type": "fade", "duration_ms": 100},
    "backdrop": {
      "enabled": true, "shape": "flash_plate", "fill": "#FF2D55", "secondary_fill": "#FFFFFF", "opacity": 0.24,
      "padding_x_scale": 0.46, "padding_y_scale": 0.24, "radius_scale": 0.22, "z_index": 124
    },
    "motion_reveals": {
      "pulse": {"type": "pulse", "duration_ms": 300, "scale": 1.24, "loop": true, "loop_period_ms": 520},
      "slide_up": {"type": "slide_up", "from_y_px": 34, "duration_ms": 190, "scale": 1.0},
      "impact": {"__replace__": true, "type": "char_stagger", "delay_ms": 72, "duration_ms": 125, "char_from_y_px": -34, "char_scale_peak": 1.32}
    },
    "intensity": {
      "low": {"size_multiplier": 0.86, "offset_multiplier": 1.0, "reveal_scale": 1.18},
      "medium": {"size_multiplier": 1.0, "offset_multiplier": 1.0},
      "high": {"size_multiplier": 1.18, "offset_multiplier": 1.0, "reveal_scale": 1.5}
    }
  }
})json"},
    {"canvas_quote_punch_stack", "金句冲击字幕",
     "适合国学、情感和观点类金句：短句居中，结论词或转折词用独立关键词层突出，左右叠层保持克制但有压迫感。优先选择结论词、价值判断词和反问词。",
     R"json({
  "stack_group": {"start_slot": 1, "size": 3, "cycle_size": 5, "layout_slot": "quote_punch_triplet"},
  "slot_roles": ["quote_center", "premise_left_hold", "quote_mid_card", "punch_right_response", "quote_return"],
  "positions": [
    {"x": 0.5, "y_offset": 0.0, "align": "center"},
    {"x": 0.3, "y_offset": -0.005, "align": "left"},
    {"x": 0.5, "y_offset": 0.055, "align": "center"},
    {"x": 0.7, "y_offset": 0.115, "align": "right"},
    {"x": 0.5, "y_offset": 0.0, "align": "center"}
  ],
  "base_style": {
    "fill": "#FDE68A", "stroke": "#3A2207", "stroke_width_add_px": 1,
    "shadow_color": "rgba(42,26,5,0.55)", "shadow_blur_px": 12, "shadow_offset_y_px": 3
  },
  "subtitle_layer_overrides": {
    "impact": {"opacity": 0.0, "size_scale": 0.9, "position": {"x": 0.5, "y": 0.64, "align": "center"}}
  },
  "reveals": {
    "slot_0": {"type": "char_stagger", "delay_ms": 96, "duration_ms": 150, "char_from_y_px": 18, "char_scale_peak": 1.1},
    "slot_1": {"type": "slide_fade", "from_x_px": -34, "from_y_px": 0, "duration_ms": 220},
    "slot_2": {"type": "float_wave", "from_x_px": 0, "from_y_px": 18, "duration_ms": 220, "wave_px": 3, "loop_period_ms": 900},
    "slot_3": {"type": "impact", "from_y_px": -14, "duration_ms": 170, "scale": 1.12},
    "slot_4": {"type": "char_stagger", "delay_ms": 96, "duration_ms": 150, "char_from_y_px": 18, "char_scale_peak": 1.1},
    "motion_pop": {"type": "impact", "from_y_px": -14, "duration_ms": 170, "scale": 1.14},
    "default": {"type": "fade", "duration_ms": 160}
  },
  "background_box": {
    "enabled": true, "disabled_variants": ["impact"], "fill": "#2A1A05", "opacity": 0.58, "stroke": "#FACC15",
    "stroke_width_px": 2, "stroke_opacity": 0.68, "shadow_color": "rgba(42,26,5,0.48)", "shadow_blur_px": 18,
    "shadow_offset_y_px": 4, "radius_scale": 0.14, "padding_x_scale": 0.46
  },
  "accent_marker": {
    "enabled_variants": ["impact"], "shape": "quote_corner", "fill": "#FACC15", "secondary_fill": "#FFFFFF",
    "size_scale": 0.48, "offset_x_scale": -2.1, "min_abs_offset_x_px": 78, "offset_y_scale": -0.74, "opacity": 0.94
  },
  "emphasis_badge": {
    "enabled_variants": ["impact"], "target_layer_type": "accent_text", "text": "金句", "fill": "#FACC15",
    "text_fill": "#2A1A05", "size_scale": 0.38, "padding_x_scale": 0.22, "padding_y_scale": 0.08,
    "offset_x_scale": -0.78, "offset_y_scale": -0.18, "z_index": 154
  },
  "accent_text": {
    "enabled_variants": ["impact"], "text_source": "cue_text_without_first_highlight", "max_terms": 1,
    "position": {"x": 0.5, "y": 0.56, "align": "center"}, "size_scale": 1.62, "fill": "#FDE68A",
    "stroke": "#2A1A05", "stroke_width_scale": 1.28, "opacity": 0.92, "shadow_color": "rgba(42,26,5,0.62)",
    "shadow_blur_px": 20, "shadow_offset_y_px": 4, "z_index": 146,
    "reveal": {"type": "char_stagger", "delay_ms": 80, "duration_ms": 130, "char_from_y_px": 22, "char_scale_peak": 1.18},
    "exit": {"type": "fade", "duration_ms": 100}
  },
  "highlight_spans": {"colors": ["#FACC15", "#FFFFFF", "#EF4444"], "font_scale": 1.26, "pop_scale": 1.12},
  "keyword_layer": {
    "fill": "#FACC15", "position_mode": "stage", "suppress_text_highlight": true,
    "stage_position": {"x": 0.5, "y": 0.59, "align": "center"},
    "multi_keyword_stack": {"direction": "down", "y_step": 0.058},
    "entry_sequence": {"delay_seconds": 0.18},
    "lifecycle": {"hold_scope": "scene", "hold_after_seconds": 0.25},
    "size_scale": 1.42, "shadow_color": "rgba(42,26,5,0.55)", "shadow_blur_px": 16, "shadow_offset_y_px": 3,
    "offset_x_scale": 0.0, "offset_y_scale": 0.0,
    "reveal": {"type": "char_stagger", "delay_ms": 105, "duration_ms": 160, "char_from_y_px": 20, "char_scale_peak": 1.14},
    "backdrop": {
      "enabled": true, "disabled_variants": ["impact"], "shape": "quote_plate", "fill": "#2A1A05",
      "secondary_fill": "#FACC15", "opacity": 0.72, "stroke": "#FDE68A", "stroke_width_px": 2,
      "shadow_color": "rgba(42,26,5,0.45)", "shadow_blur_px": 18, "shadow_offset_y_px": 3,
      "padding_x_scale": 0.5, "padding_y_scale": 0.28, "radius_scale": 0.12, "z_index": 124
    },
    "motion_reveals": {
      "pulse": {"type": "pulse", "duration_ms": 460, "scale": 1.14, "loop": true, "loop_period_ms": 720},
      "slide_up": {"type": "slide_up", "from_y_px": 24, "duration_ms": 240, "scale": 1.0},
      "impact": {"__replace__": true, "type": "char_stagger", "delay_ms": 92, "duration_ms": 145, "char_from_y_px": -20, "char_scale_peak": 1.26}
    },
    "intensity": {
      "low": {"size_multiplier": 0.9, "offset_multiplier": 1.0, "reveal_scale": 1.08},
      "medium": {"size_multiplier": 1.0, "offset_multiplier": 1.0},
      "high": {"size_multiplier": 1.12, "offset_multiplier": 1.0, "reveal_scale": 1.3}
    }
  }
})json"},
    {"canvas_dialogue_barrage", "弹幕对话字幕",
     "适合评论感、问答感、吐槽感文案：短句像屏幕下方的对话弹幕一样左右错位出现，关键词以小幅弹出强调，不要过度遮挡主体。优先选择口语反应词、态度词和评论感短句。",
     R"json({
  "stack_group": {"start_slot": 1, "size": 3, "cycle_size": 5, "layout_slot": "dialogue_barrage_triplet"},
  "slot_roles": ["dialogue_center", "comment_left_hold", "comment_mid_float", "reply_right_response", "dialogue_return"],
  "positions": [
    {"x": 0.5, "y_offset": 0.0, "align": "center"},
    {"x": 0.17, "y_offset": -0.015, "align": "left"},
    {"x": 0.5, "y_offset": 0.025, "align": "center"},
    {"x": 0.83, "y_offset": 0.085, "align": "right"},
    {"x": 0.5, "y_offset": 0.015, "align": "center"}
  ],
  "position_base_y": 0.58,
  "position_bottom_limit": 0.68,
  "base_style": {
    "fill": "#E0F2FE", "size_scale": 0.88, "stroke": "#020617", "stroke_width_scale": 0.9,
    "shadow_color": "rgba(2,6,23,0.42)", "shadow_blur_px": 10, "shadow_offset_y_px": 2
  },
  "reveals": {
    "slot_0": {"__replace__": true, "type": "typewriter", "char_interval_ms": 52, "initial_chars": 1},
    "slot_1": {"__replace__": true, "type": "typewriter", "char_interval_ms": 44, "initial_chars": 1},
    "slot_2": {"__replace__": true, "type": "typewriter", "char_interval_ms": 48, "initial_chars": 1},
    "slot_3": {"__replace__": true, "type": "typewriter", "char_interval_ms": 44, "initial_chars": 1},
    "slot_4": {"__replace__": true, "type": "typewriter", "char_interval_ms": 52, "initial_chars": 1},
    "motion_pop": {"type": "pop_fade", "duration_ms": 180, "scale": 1.12},
    "default": {"type": "fade", "duration_ms": 150}
  },
  "background_box": {
    "enabled": true, "fill": "#020617", "opacity": 0.62, "stroke": "#38BDF8", "stroke_width_px": 1,
    "stroke_opacity": 0.5, "shadow_color": "rgba(2,6,23,0.34)", "shadow_blur_px": 12, "shadow_offset_y_px": 3,
    "radius_scale": 0.3, "padding_x_scale": 0.46, "padding_y_scale": 0.24
  },
  "accent_marker": {
    "enabled_variants": ["impact"], "shape": "chat_dot", "fill": "#38BDF8", "secondary_fill": "#E0F2FE",
    "size_scale": 0.3, "offset_x_scale": -1.28, "min_abs_offset_x_px": 44, "offset_y_scale": -0.48, "opacity": 0.88
  },
  "underline_sweep": {"enabled_variants": []},
  "emphasis_badge": {"enabled_variants": []},
  "highlight_spans": {"colors": ["#38BDF8", "#FACC15", "#FFFFFF"], "font_scale": 1.18, "pop_scale": 1.1},
  "keyword_layer": {
    "fill": "#FFFFFF", "position_mode": "target_offset", "suppress_text_highlight": true,
    "hide_base_when_highlighted": true, "hide_base_when_full_highlight": true,
    "lifecycle": {"hold_scope": "cue"},
    "size_scale": 1.28, "offset_x_scale": -0.28, "offset_y_scale": -0.86,
    "reveal": {"type": "pop_fade", "duration_ms": 180, "scale": 1.16},
    "backdrop": {
      "enabled": true, "shape": "chat_bubble", "fill": "#0EA5E9", "secondary_fill": "#E0F2FE", "opacity": 0.72,
      "stroke": "#E0F2FE", "stroke_width_px": 1, "shadow_color": "rgba(14,165,233,0.42)", "shadow_blur_px": 18,
      "shadow_offset_y_px": 3, "padding_x_scale": 0.42, "padding_y_scale": 0.22, "radius_scale": 0.28, "z_index": 124
    },
    "motion_reveals": {
      "pulse": {"type": "pulse", "duration_ms": 380, "scale": 1.1, "loop": true, "loop_period_ms": 620},
      "slide_up": {"type": "slide_up", "from_y_px": 20, "duration_ms": 200, "scale": 1.0},
      "impact": {"type": "impact", "from_y_px": -12, "duration_ms": 160}
    },
    "intensity": {
      "low": {"size_multiplier": 0.9, "offset_multiplier": 1.0, "reveal_scale": 1.08},
      "medium": {"size_multiplier": 1.0, "offset_multiplier": 1.0},
      "high": {"size_multiplier": 1.1, "offset_multiplier": 1.0, "reveal_scale": 1.24}
    }
  }
})json"},
    {"canvas_numbered_steps", "数字清单字幕",
     "适合第一、第二、第三这类清单或方法论文案：中心句清晰出现，步骤词和数字词突出，左右叠层表达前后步骤。优先选择数字、顺序词、动作词和方法关键词。",
     R"json({
  "stack_group": {"start_slot": 1, "size": 2, "layout_slot": "numbered_step_pair"},
  "slot_roles": ["step_center", "step_left_hold", "step_right_response", "step_return"],
  "positions": [
    {"x": 0.25, "y_offset": -0.04, "align": "left"},
    {"x": 0.25, "y_offset": -0.04, "align": "left"},
    {"x": 0.25, "y_offset": 0.08, "align": "left"},
    {"x": 0.25, "y_offset": -0.04, "align": "left"}
  ],
  "base_style": {"fill": "#FFFFFF", "stroke": "#0F172A", "stroke_width_scale": 1.08},
  "subtitle_layer_overrides": {
    "keyword_highlight": {"opacity": 0.0, "size_scale": 0.88},
    "impact": {"opacity": 0.0, "size_scale": 0.88, "position": {"x": 0.5, "y": 0.64, "align": "center"}}
  },
  "background_box": {"enabled": true, "fill": "#0F172A", "opacity": 0.46, "radius_scale": 0.18, "padding_x_scale": 0.38},
  "accent_marker": {
    "enabled_variants": ["impact"], "shape": "step_chip", "fill": "#22D3EE", "secondary_fill": "#0F172A",
    "size_scale": 0.52, "offset_x_scale": -2.24, "min_abs_offset_x_px": 82, "offset_y_scale": -0.5, "opacity": 0.96
  },
  "underline_sweep": {"enabled_variants": []},
  "emphasis_badge": {
    "enabled_variants": ["impact"], "target_layer_type": "accent_text", "text": "STEP", "fill": "#22D3EE",
    "text_fill": "#0F172A", "size_scale": 0.36, "padding_x_scale": 0.22, "padding_y_scale": 0.08,
    "offset_x_scale": -1.0, "offset_y_scale": -0.18, "z_index": 154
  },
  "accent_text": {
    "enabled_variants": ["keyword_highlight", "impact"], "text_source": "cue_text_without_first_highlight",
    "max_terms": 1, "position_mode": "target_offset", "position": {"x": 0.56, "y": 0.57, "align": "center"},
    "offset_x_scale": 1.64, "offset_y_scale": 0.0, "size_scale": 1.42, "fill": "#FFFFFF", "stroke": "#0F172A",
    "stroke_width_scale": 1.24, "opacity": 0.92, "shadow_color": "rgba(15,23,42,0.55)", "shadow_blur_px": 18,
    "shadow_offset_y_px": 3, "z_index": 146,
    "reveal": {"type": "slide_up", "from_y_px": 24, "duration_ms": 220, "scale": 1.0},
    "exit": {"type": "fade", "duration_ms": 100}
  },
  "highlight_spans": {"colors": ["#FACC15", "#22D3EE", "#FFFFFF"], "font_scale": 1.24, "pop_scale": 1.12},
  "keyword_layer": {
    "fill": "#FACC15", "position_mode": "target_offset", "suppress_text_highlight": true,
    "multi_keyword_stack": {"direction": "down", "y_step": 0.055},
    "entry_sequence": {"delay_seconds": 0.15},
    "lifecycle": {"hold_scope": "scene", "hold_after_seconds": 0.16},
    "size_scale": 1.36, "offset_x_scale": -0.08, "offset_y_scale": -0.84,
    "reveal": {"type": "slide_up", "from_y_px": 24, "duration_ms": 220, "scale": 1.0},
    "backdrop": {
      "enabled": true, "shape": "step_plate", "fill": "#0F172A", "secondary_fill": "#22D3EE", "opacity": 0.68,
      "padding_x_scale": 0.42, "padding_y_scale": 0.22, "radius_scale": 0.16, "z_index": 124
    },
    "motion_reveals": {
      "pulse": {"type": "pulse", "duration_ms": 420, "scale": 1.12, "loop": true, "loop_period_ms": 680},
      "slide_up": {"type": "slide_up", "from_y_px": 24, "duration_ms": 220, "scale": 1.0},
      "impact": {"type": "impact", "from_y_px": -16, "duration_ms": 170}
    },
    "intensity": {
      "low": {"size_multiplier": 0.88, "offset_multiplier": 1.0, "reveal_scale": 1.08},
      "medium": {"size_multiplier": 1.0, "offset_multiplier": 1.0},
      "high": {"size_multiplier": 1.14, "offset_multiplier": 1.0, "reveal_scale": 1.3}
    }
  }
})json"},
    {"canvas_emotion_burst", "情绪爆点字幕",
     "适合强情绪、反转、悬念和共鸣文案：关键词冲击更强，背景更少，让情绪爆点词成为视觉中心。优先选择害怕、后悔、真相、福气、反转等情绪爆点词。",
     R"json({
  "stack_group": {"start_slot": 1, "size": 3, "cycle_size": 5, "layout_slot": "emotion_burst_triplet"},
  "slot_roles": ["emotion_center", "tension_left_hold", "tension_mid_rise", "burst_right_response", "emotion_return"],
  "positions": [
    {"x": 0.5, "y_offset": -0.02, "align": "center"},
    {"x": 0.22, "y_offset": 0.025, "align": "left"},
    {"x": 0.5, "y_offset": 0.055, "align": "center"},
    {"x": 0.78, "y_offset": 0.12, "align": "right"},
    {"x": 0.5, "y_offset": -0.01, "align": "center"}
  ],
  "base_style": {
    "fill": "#FFFFFF", "stroke": "#7F1D1D", "stroke_width_scale": 1.12,
    "shadow_color": "rgba(239,68,68,0.55)", "shadow_blur_px": 16, "shadow_offset_y_px": 2
  },
  "subtitle_layer_overrides": {
    "impact": {"opacity": 0.58, "size_scale": 0.9, "position": {"x": 0.5, "y": 0.625, "align": "center"}}
  },
  "reveals": {
    "slot_0": {"type": "impact", "from_y_px": -18, "duration_ms": 170, "scale": 1.12},
    "slot_1": {"type": "slide_fade", "from_x_px": -42, "from_y_px": 0, "duration_ms": 180},
    "slot_2": {"type": "float_wave", "from_x_px": 0, "from_y_px": 20, "duration_ms": 180, "wave_px": 5, "loop_period_ms": 720},
    "slot_3": {"type": "impact", "from_y_px": -20, "duration_ms": 150, "scale": 1.16},
    "slot_4": {"type": "char_stagger", "delay_ms": 80, "duration_ms": 120, "char_from_y_px": -16, "char_scale_peak": 1.14},
    "motion_pop": {"type": "impact", "from_y_px": -20, "duration_ms": 150, "scale": 1.2},
    "default": {"type": "fade", "duration_ms": 130}
  },
  "background_box": {"enabled": false},
  "accent_marker": {
    "enabled_variants": ["impact"], "shape": "burst_ring", "fill": "#EF4444", "secondary_fill": "#FACC15",
    "size_scale": 0.72, "offset_x_scale": -0.08, "min_abs_offset_x_px": 0, "offset_y_scale": -1.18,
    "min_abs_offset_y_px": 38, "opacity": 0.9
  },
  "underline_sweep": {
    "enabled_variants": ["impact"], "fill": "#EF4444", "height_scale": 0.2, "min_height_px": 8,
    "offset_y_scale": 0.84, "opacity": 0.86, "reveal": {"type": "sweep", "duration_ms": 160}
  },
  "emphasis_badge": {"enabled_variants": []},
  "accent_text": {
    "enabled_variants": ["impact"], "text_source": "cue_text_without_first_highlight", "max_terms": 1,
    "position": {"x": 0.5, "y": 0.49, "align": "center"}, "size_scale": 1.86, "fill": "#FACC15",
    "stroke": "#7F1D1D", "stroke_width_scale": 1.34, "opacity": 0.9, "shadow_color": "rgba(239,68,68,0.72)",
    "shadow_blur_px": 24, "shadow_offset_y_px": 3, "z_index": 146,
    "reveal": {"type": "char_stagger", "delay_ms": 66, "duration_ms": 118, "char_from_y_px": -34, "char_scale_peak": 1.32},
    "exit": {"type": "fade", "duration_ms": 90}
  },
  "highlight_spans": {"colors": ["#EF4444", "#FACC15", "#FFFFFF"], "font_scale": 1.32, "pop_scale": 1.2},
  "keyword_layer": {
    "fill": "#EF4444", "position_mode": "stage", "suppress_text_highlight": true,
    "stage_position": {"x": 0.5, "y": 0.54, "align": "center"},
    "multi_keyword_stack": {"direction": "down", "y_step": 0.06},
    "entry_sequence": {"delay_seconds": 0.13},
    "lifecycle": {"hold_scope": "scene", "hold_after_seconds": 0.2},
    "size_scale": 1.58, "shadow_color": "rgba(239,68,68,0.72)", "shadow_blur_px": 22, "shadow_offset_y_px": 2,
    "offset_x_scale": 0.0, "offset_y_scale": 0.0,
    "reveal": {"type": "char_stagger", "delay_ms": 82, "duration_ms": 135},
    "backdrop": {
      "enabled": true, "shape": "burst_glow", "fill": "#EF4444", "secondary_fill": "#FACC15", "opacity": 0.34,
      "padding_x_scale": 0.6, "padding_y_scale": 0.36, "radius_scale": 0.5, "z_index": 124
    },
    "motion_reveals": {
      "pulse": {"type": "pulse", "duration_ms": 320, "scale": 1.22, "loop": true, "loop_period_ms": 520},
      "slide_up": {"type": "slide_up", "from_y_px": 30, "duration_ms": 200, "scale": 1.0},
      "impact": {"__replace__": true, "type": "char_stagger", "delay_ms": 82, "duration_ms": 135}
    },
    "intensity": {
      "low": {"size_multiplier": 0.86, "offset_multiplier": 1.0, "reveal_scale": 1.16},
      "medium": {"size_multiplier": 1.0, "offset_multiplier": 1.0},
      "high": {"size_multiplier": 1.18, "offset_multiplier": 1.0, "reveal_scale": 1.48}
    }
  }
})json"},
};

// Builds the full collection: canvas_plain, the base under its own id, and one entry per
// LEGACY_VARIANTS element, ten templates in all. Each variant is derived from the untouched base,
// never from an earlier variant.
Json build_legacy_canvas_templates() {
  // Parsed once and kept const, so each variant call copies it and no variant can alter what the
  // next one starts from.
  const Json base = parse_json(VIRAL_STAGGER_STACK);
  Json templates = Json::object();
  // canvas_plain is written out directly and does not inherit the base's slots, reveals or layers;
  // it carries only identity, renderer and prompt.
  templates["canvas_plain"] = Json{{"template_id", "canvas_plain"},
                                   {"name", "普通 Canvas 字幕"},
                                   {"renderer", "html_canvas"},
                                   {"director_prompt", "普通字幕渲染，不做 AI 特效标注。"}};
  // Stored as a copy, so the collection holds the base unchanged under viral_stagger_stack.
  templates["viral_stagger_stack"] = base;
  // Entries are inserted in array order, so a template_id repeated later in the array would
  // overwrite the earlier entry. The eight ids shown are distinct from one another and from the
  // two keys above.
  for (const auto& v : LEGACY_VARIANTS) {
    // Each override string is parsed here; the result is merged into a fresh copy of base by
    // variant.
    templates[v.template_id] = variant(base, v.template_id, v.name, v.director_prompt, parse_json(v.overrides));
  }
  return templates;
}

}  // namespace

// Merges updates into target in place. An update that is not an object is ignored. Nested objects
// are merged recursively when target already holds an object under that key. An object whose
// REPLACE_MARKER is boolean true replaces the target value whole, minus the marker. Every other
// value (scalar, array, null, or an object with no object to merge into) is assigned directly.
// Example: merging {"a":{"b":1}} into {"a":{"b":0,"c":2}} gives {"a":{"b":1,"c":2}}.
void deep_update(Json& target, const Json& updates) {
  // Guards items() below; a scalar, array or null update leaves target untouched.
  if (!updates.is_object()) return;
  for (const auto& [key, value] : updates.items()) {
    // Only object values get the replace or merge treatment; everything else falls through to the
    // plain assignment at the end.
    if (value.is_object()) {
      const auto marker = value.find(REPLACE_MARKER);
      // The marker must be a boolean true. For "__replace__": false or a non-boolean marker the
      // object merges normally, and the marker key is then copied into target as an ordinary
      // field.
      if (marker != value.end() && marker->is_boolean() && marker->get<bool>()) {
        // The replacement copies every key except the marker, so the marker never reaches output
        // at this level. Nested objects inside it are copied as-is, with any markers they contain
        // left unprocessed. Example: canvas_dialogue_barrage slot_0 becomes
        // {"type":"typewriter","char_interval_ms":52,"initial_chars":1} with no base delay_ms or
        // duration_ms.
        Json replacement = Json::object();
        for (const auto& [inner_key, inner_value] : value.items()) {
          if (inner_key != REPLACE_MARKER) replacement[inner_key] = inner_value;
        }
        // Creates the key if missing or overwrites whatever type was there.
        target[key] = std::move(replacement);
        // Skips the merge and assignment paths, which would otherwise reintroduce the marker key.
        continue;
      }
      // Lookup of the existing value under this key.
      const auto current = target.find(key);
      // Recursion happens only when both sides are objects. When the target lacks the key or holds
      // a non-object, the update object is assigned whole below. This is how accent_text, absent
      // from the base, enters hook_flash.
      if (current != target.end() && current->is_object()) {
        // Built-in override data only, a few levels deep.
        deep_update(*current, value);
        // The recursive call has already merged this key, so assigning it again would throw away
        // the target's other fields.
        continue;
      }
    }
    // Arrays are replaced entirely, not appended to or merged by index. A JSON null sets the key
    // to null rather than removing it.
    target[key] = value;
  }
}

// Returns a new template and never touches base. Identity fields are written before the overrides
// are merged, so an override that contained template_id, name or director_prompt would win over
// the parameters. None of the shown overrides do.
Json variant(const Json& base, const std::string& template_id, const std::string& name,
             const std::string& director_prompt, const Json& overrides) {
  // Full copy of base, so the deep_update calls on result cannot reach the shared base object.
  Json result = base;
  // These three keys are always set from the parameters, whatever the base held for them.
  result["template_id"] = template_id;
  result["name"] = name;
  result["director_prompt"] = director_prompt;
  // Applies the variant's changes using the merge, replace and assign rules of deep_update.
  deep_update(result, overrides);
  return result;
}

// Callers get a const reference into a static object, valid until program exit. They must copy it
// to obtain a modifiable template.
const Json& legacy_canvas_templates() {
  // Built on the first call only. C++11 function-local static initialization runs once even when
  // several threads make that first call at the same time.
  static const Json templates = build_legacy_canvas_templates();
  return templates;
}

}  // namespace tavirel_api::subtitle_templates

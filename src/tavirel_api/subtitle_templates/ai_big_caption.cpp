/*
 * Defines the big-caption AI framework template as one JSON argument block and derives the final
 * template from it once. The block holds the director prompt and style frame, and the allowed
 * effects with per-effect limits. It also holds an overrides object that sets a five-slot stacking
 * layout, per-slot styles and reveals, and the accent, underline, badge and keyword layers.
 * ai_framework_big_caption_v1 parses the text and passes it to derive_ai_framework_template on
 * first use, then keeps returning that same object.
 */
#include "tavirel_api/subtitle_templates/ai_templates.hpp"

namespace tavirel_api::subtitle_templates {

namespace {

// The sixteen allowed_effects match the sixteen effect_rules keys one for one, and all three
// strong_effect_ids are among them. In overrides, slot_roles, positions and slot_style_overrides
// line up index for index over five slots; for example, big_middle_bridge goes with x 0.5,
// y_offset 0.03 and the red fill. Read by stack_group_settings, the group gives start_slot 1, size
// 3, cycle_size 5 and an empty size_pattern. highlight_spans sets three colours, and font_scale
// 1.3 replaces both span paths' defaults. The accent, underline and badge layers list only the
// variant "impact".
const char* const ARGUMENTS = R"json({
  "template_id": "ai_framework_big_caption_v1",
  "name": "AI 框架 v1：大字幕",
  "director_prompt": "大字幕场景公式模板。适合短视频里层级分明、像第三方字幕模板那样有舞台感的口播字幕；把一级内容当作主句居中呈现，把二级内容当作承接句或左右错位句，把三级内容当作最强关键词或收束词。只选择模板允许的字幕效果，不要输出坐标、字号、颜色或 CSS。优先让主句、承接句、关键词之间形成清晰节奏，强关键词可独立停留，长句则优先做均衡分段。",
  "style_frame": {
    "tone": "big_caption", "primary_fill": "#FFFFFF", "secondary_fill": "#FCE918", "stroke": "#111111",
    "layout": "lower_middle_center_and_staggered_pair", "rhythm": "recipe_driven_three_level_caption",
    "best_for": ["口播大字幕", "情绪独白", "剧情感旁白", "层级金句", "带舞台感的字幕"],
    "avoid_for": ["纯说明文", "高密度表格信息", "连续多句每句都强动效", "超长解释段"]
  },
  "cue_roles": {"primary": "center_cue", "secondary": "stagger_pair", "keyword": "detached_keyword", "fallback": "center_cue"},
  "layout_policy": {"single_cue": "center", "paired_cue": "split_left_right", "overflow": "balanced_split_with_jieba"},
  "order_policy": {"single_cue_order": "chronological", "paired_cue_order": "upper_left_first", "stack_pair_order": "top_then_bottom"},
  "emphasis_policy": {"hide_duplicate_keyword": true, "prefer_keyword_hold_for_short_terms": true, "prefer_inline_keyword_for_normal_terms": true},
  "overflow_policy": {"max_lines": 2, "prefer_center_fallback": true, "prefer_balanced_split": true, "use_jieba_balance_split": true},
  "base_style": {
    "fill": "#FFFFFF", "stroke": "#111111", "stroke_width_scale": 1.04,
    "shadow_color": "rgba(17,17,17,0.58)", "shadow_blur_px": 12, "shadow_offset_x_px": 2, "shadow_offset_y_px": 3
  },
  "highlight_spans": {"colors": ["#FFFFFF", "#FCE918", "#D62224"], "font_scale": 1.3, "pop_scale": 1.16, "pop_duration_ms": 180},
  "director_policy": {
    "preserve_all_effects": true, "max_effect_ratio": 0.32, "max_per_effect_id": 2, "strong_effect_cooldown_cues": 1,
    "max_consecutive_strong_effects": 1, "strong_effect_ids": ["word_stagger_reveal", "keyword_hold", "animate_zoom_in_up"]
  },
  "effect_rules": {
    "fade_in": {"max_chars": 22, "best_for": "普通主句、过渡句、需要稳定呈现的开场字幕。", "avoid_for": "强关键词、需要明显节奏变化的短词。"},
    "word_stagger_reveal": {"max_chars": 16, "best_for": "一级主句、层级里最重要的短句、需要按词组渐进出现的内容。", "avoid_for": "超长解释句、快速密集字幕、连续多句都用。"},
    "inline_keyword_pop": {"max_terms": 2, "max_term_chars": 5, "best_for": "二级承接词、结果词、短情绪词。", "avoid_for": "整句高亮、长词、普通连接词。"},
    "keyword_hold": {"max_terms": 1, "max_term_chars": 5, "best_for": "三级强关键词、收束词、需要独立停留的词。", "avoid_for": "长词、普通连接词、连续多句都独立大字。"},
    "animate_fade_in_left": {"max_chars": 14, "best_for": "二级左侧承接句、上句铺垫句。", "avoid_for": "连续多句都从左入场、长解释句。"},
    "animate_fade_in_right": {"max_chars": 14, "best_for": "二级右侧响应句、下句承接句。", "avoid_for": "连续多句都从右入场、长解释句。"},
    "animate_zoom_in_up": {"max_chars": 10, "best_for": "三级强关键词、短金句、需要像大字卡点一样冒出来的内容。", "avoid_for": "长句、连续多句重复使用、信息密集段。"},
    "animate_back_in_left": {"max_chars": 12, "best_for": "左侧承接短句、带一点舞台弹性的铺垫句。", "avoid_for": "长句、多行字幕、连续左右来回弹入。"},
    "animate_back_in_right": {"max_chars": 12, "best_for": "右侧响应短句、结果句、反差句。", "avoid_for": "长句、多行字幕、连续左右来回弹入。"},
    "animate_bounce_in_up": {"max_chars": 10, "best_for": "短结论、祝福词、强情绪收束句。", "avoid_for": "严肃解释句、连续使用、节奏很快的长字幕。"},
    "animate_flip_in_x": {"max_chars": 8, "best_for": "非常短的金句、反转词、需要一瞬间翻入的标题感字幕。", "avoid_for": "长句、多行字幕、画面已经有多个动态层。"},
    "animate_light_speed_in_left": {"max_chars": 10, "best_for": "快节奏左侧短句、突然转折句。", "avoid_for": "慢节奏情绪句、长句、连续使用。"},
    "animate_light_speed_in_right": {"max_chars": 10, "best_for": "快节奏右侧回应句、短反差句。", "avoid_for": "慢节奏情绪句、长句、连续使用。"},
    "animate_jack_in_the_box": {"max_chars": 8, "best_for": "偶发的强钩子短词、惊讶感标题词。", "avoid_for": "普通铺垫句、每段都用、画面严肃时。"},
    "animate_slide_in_left": {"max_chars": 14, "best_for": "左侧上句、铺垫句、稳定进入的承接句。", "avoid_for": "连续多句同方向滑入。"},
    "animate_slide_in_right": {"max_chars": 14, "best_for": "右侧下句、回应句、稳定进入的结果句。", "avoid_for": "连续多句同方向滑入。"}
  },
  "allowed_effects": [
    "fade_in", "word_stagger_reveal", "inline_keyword_pop", "keyword_hold", "animate_fade_in_left",
    "animate_fade_in_right", "animate_zoom_in_up", "animate_back_in_left", "animate_back_in_right",
    "animate_bounce_in_up", "animate_flip_in_x", "animate_light_speed_in_left", "animate_light_speed_in_right",
    "animate_jack_in_the_box", "animate_slide_in_left", "animate_slide_in_right"
  ],
  "overrides": {
    "stack_group": {"start_slot": 1, "size": 3, "cycle_size": 5, "layout_slot": "big_caption_triplet"},
    "slot_roles": ["big_center", "big_left_hold", "big_middle_bridge", "big_right_response", "big_center_return"],
    "position_base_y": 0.67,
    "position_bottom_limit": 0.84,
    "background_box": {"enabled": false},
    "positions": [
      {"x": 0.5, "y_offset": 0.0, "align": "center"},
      {"x": 0.24, "y_offset": -0.02, "align": "left"},
      {"x": 0.5, "y_offset": 0.03, "align": "center"},
      {"x": 0.76, "y_offset": 0.08, "align": "right"},
      {"x": 0.5, "y_offset": 0.0, "align": "center"}
    ],
    "slot_style_overrides": {
      "big_center": {"fill": "#FFFFFF", "stroke": "#000000", "shadow_color": "rgba(27,20,19,0.78)", "shadow_blur_px": 2.1, "shadow_offset_x_px": 2, "shadow_offset_y_px": 3},
      "big_left_hold": {"fill": "#FFF9A5", "stroke": "#000000", "size_scale": 1.06, "shadow_color": "rgba(27,20,19,0.78)", "shadow_blur_px": 2.1, "shadow_offset_x_px": 2, "shadow_offset_y_px": 3},
      "big_middle_bridge": {"fill": "#D62224", "stroke": "#000000", "stroke_width_scale": 1.08, "size_scale": 1.1, "shadow_color": "rgba(0,0,0,0.82)", "shadow_blur_px": 2.4, "shadow_offset_x_px": 2, "shadow_offset_y_px": 2},
      "big_right_response": {"fill": "#FCE918", "stroke": "#000000", "stroke_width_scale": 1.12, "size_scale": 1.12, "shadow_color": "rgba(0,0,0,0.86)", "shadow_blur_px": 4.2, "shadow_offset_x_px": 3, "shadow_offset_y_px": 4},
      "big_center_return": {"fill": "#FFEE92", "stroke": "#000000", "shadow_color": "rgba(27,20,19,0.78)", "shadow_blur_px": 2.1, "shadow_offset_x_px": 2, "shadow_offset_y_px": 3}
    },
    "reveals": {
      "slot_0": {"type": "char_stagger", "delay_ms": 92, "duration_ms": 160},
      "slot_1": {"type": "animate_css", "name": "fadeInLeft", "family": "fade", "duration_ms": 260},
      "slot_2": {"type": "fade", "duration_ms": 170},
      "slot_3": {"type": "animate_css", "name": "fadeInRight", "family": "fade", "duration_ms": 260},
      "slot_4": {"type": "char_stagger", "delay_ms": 92, "duration_ms": 160},
      "motion_pop": {"type": "char_stagger", "delay_ms": 72, "duration_ms": 140},
      "default": {"type": "fade", "duration_ms": 170}
    },
    "accent_marker": {
      "enabled_variants": ["impact"], "shape": "spark", "fill": "#D62224", "secondary_fill": "#FCE918",
      "size_scale": 0.48, "min_size_px": 18, "offset_x_scale": -2.1, "min_abs_offset_x_px": 70,
      "offset_y_scale": -0.74, "min_abs_offset_y_px": 22, "opacity": 0.96
    },
    "underline_sweep": {
      "enabled_variants": ["impact"], "fill": "#FCE918", "height_scale": 0.16, "min_height_px": 6,
      "offset_y_scale": 0.78, "opacity": 0.92, "reveal": {"type": "sweep", "duration_ms": 200}
    },
    "emphasis_badge": {
      "enabled_variants": ["impact"], "text": "BIG", "fill": "#D62224", "text_fill": "#FFFFFF", "size_scale": 0.38,
      "min_size_px": 18, "padding_x_scale": 0.22, "padding_y_scale": 0.1, "offset_x_scale": -0.58,
      "offset_y_scale": -0.2, "opacity": 0.96, "reveal": {"type": "pop_fade", "duration_ms": 150, "scale": 1.1}
    },
    "framework_keyword_layer": {
      "enabled_effects": ["keyword_hold"],
      "position_mode": "stage",
      "remove_highlight_from_base_text": true,
      "detached_keyword_safety": {
        "enabled": true, "fallback_effect_id": "inline_keyword_pop", "allow_prefix_phrases": false,
        "allow_suffix_phrases": true, "min_full_term_chars": 2, "min_suffix_term_chars": 4
      },
      "position": {"x": 0.5, "y": 0.54, "align": "center"},
      "fill": "#D62224",
      "size_scale": 1.56,
      "stroke_width_scale": 1.24,
      "min_size_add_px": 12,
      "shadow_color": "rgba(17,17,17,0.62)",
      "shadow_blur_px": 16,
      "shadow_offset_x_px": 2,
      "shadow_offset_y_px": 3,
      "lifecycle": {"hold_scope": "time", "hold_after_seconds": 0.34},
      "reveal": {"type": "animate_css", "name": "zoomInUp", "family": "zoom", "duration_ms": 280},
      "exit": {"type": "fade", "duration_ms": 110}
    }
  }
})json";

}  // namespace

// Returns a const reference to a function-local static, so every call yields the same object, and
// it stays valid for the rest of the program.
const Json& ai_framework_big_caption_v1() {
  // Initialised on the first call only, under the language's thread-safe guarantee for local
  // statics. If parsing or derivation throws, the exception leaves that call and the next call
  // tries again.
  static const Json template_ = derive_ai_framework_template(parse_json(ARGUMENTS));
  return template_;
}

}  // namespace tavirel_api::subtitle_templates

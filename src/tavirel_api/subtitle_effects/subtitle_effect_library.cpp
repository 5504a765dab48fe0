/*
 * Builds, once per process, the catalogue of subtitle effects: the native definitions in table
 * order, then one adapted effect for each remaining Animate.css animation row. Lookups go through
 * an index from effect_id to position, and a second map keyed by effect_id is made lazily from the
 * same list. The rest of the file reads that catalogue. It serves definitions and render profiles,
 * builds the effect list shown to the model with a template's rule overrides, and checks template
 * effect contracts and style frames. Failed checks throw TemplateValidationError naming every
 * offending item.
 */
#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"

#include <cctype>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "tavirel_api/core/json_table.hpp"
#include "tavirel_api/core/text.hpp"
#include "tavirel_api/subtitle_effects/value_reads.hpp"

namespace tavirel_api::subtitle_effects {
namespace {

using namespace json_table;

// The native effects in catalogue order; the keys of constraints and render_profile differ from
// effect to effect.
constexpr Node NATIVE_EFFECTS[] = {
  arr(),
    obj(),
      val("effect_id", "fade_in"),
      val("name", "淡入"),
      val("category", "entrance"),
      val("placement", "line"),
      val("best_for", "普通口播句、过渡句、需要克制出现的字幕。"),
      val("avoid_for", "强情绪爆点或需要明显节奏变化的关键词。"),
      obj("constraints"), val("max_chars", 22), val("can_stack", true), end(),
      obj("render_profile"),
        obj("reveal"), val("type", "fade"), val("duration_ms", 160), end(),
        val("span_mode", "none"),
      end(),
    end(),
    obj(),
      val("effect_id", "slide_up"),
      val("name", "上滑入场"),
      val("category", "entrance"),
      val("placement", "line"),
      val("best_for", "新观点、新段落开始、轻微转场句。"),
      val("avoid_for", "连续高频短字幕，避免画面一直跳动。"),
      obj("constraints"), val("max_chars", 18), val("can_stack", false), end(),
      obj("render_profile"),
        obj("reveal"), val("type", "slide_up"), val("from_y_px", 24), val("duration_ms", 180), end(),
        val("span_mode", "none"),
      end(),
    end(),
    obj(),
      val("effect_id", "char_stagger_reveal"),
      val("name", "逐字渐现"),
      val("category", "entrance"),
      val("placement", "line"),
      val("best_for", "开头钩子、悬念句、短金句。"),
      val("avoid_for", "超过 12 个字的长句和快速连续字幕。"),
      obj("constraints"), val("max_chars", 12), val("can_stack", false), end(),
      obj("render_profile"),
        obj("reveal"), val("type", "char_stagger"), val("delay_ms", 82), val("duration_ms", 135), end(),
        val("span_mode", "none"),
      end(),
    end(),
    obj(),
      val("effect_id", "typewriter"),
      val("name", "打字机"),
      val("category", "entrance"),
      val("placement", "line"),
      val("best_for", "悬念、叙述感、慢节奏知识点。"),
      val("avoid_for", "快节奏口播、每秒字数较多的长句。"),
      obj("constraints"), val("max_chars", 16), val("can_stack", false), end(),
      obj("render_profile"),
        obj("reveal"), val("type", "typewriter"), val("delay_ms", 58), val("duration_ms", 110), end(),
        val("span_mode", "none"),
      end(),
    end(),
    obj(),
      val("effect_id", "word_stagger_reveal"),
      val("name", "逐词渐现"),
      val("category", "entrance"),
      val("placement", "line"),
      val("best_for", "中文短语、知识点短句、需要按词组自然出现的解释型字幕。"),
      val("avoid_for", "需要逐字吊胃口的钩子句、超长句、快节奏密集字幕。"),
      obj("constraints"), val("max_chars", 16), val("can_stack", false), end(),
      obj("render_profile"),
        obj("reveal"),
          val("type", "word_stagger"),
          val("word_delay_ms", 160),
          val("duration_ms", 180),
          val("word_from_y_px", 16),
          val("word_scale_peak", 1.06),
        end(),
        val("span_mode", "highlight"),
      end(),
    end(),
    obj(),
      val("effect_id", "inline_keyword_pop"),
      val("name", "关键词原位弹出"),
      val("category", "emphasis"),
      val("placement", "inline_replace"),
      val("best_for", "1-4 个字的关键词、结果词、情绪词、数字词。"),
      val("avoid_for", "整句高亮、多个相邻长词、需要独立舞台大字的标题词。"),
      obj("constraints"), val("max_terms", 2), val("max_term_chars", 4), val("requires_exact_text", true), end(),
      obj("render_profile"), val("span_mode", "highlight_pop"), end(),
    end(),
    obj(),
      val("effect_id", "keyword_pulse"),
      val("name", "关键词脉冲"),
      val("category", "emphasis"),
      val("placement", "inline_replace"),
      val("best_for", "情绪词、悬念词、好运福气类关键词、短反转词。通过小幅脉冲让词有呼吸感。"),
      val("avoid_for", "整句高亮、连续多句重复使用、超过 4 个字的长词。"),
      obj("constraints"), val("max_terms", 1), val("max_term_chars", 4), val("requires_exact_text", true), end(),
      obj("render_profile"), val("span_mode", "highlight_pop"), end(),
    end(),
    obj(),
      val("effect_id", "color_sweep"),
      val("name", "关键词扫光"),
      val("category", "emphasis"),
      val("placement", "inline_replace"),
      val("best_for", "1-4 个字的爆点词、结果词、金句关键词和术语短词。通过短暂扫光提高注意力但不改变布局。"),
      val("avoid_for", "整句扫光、连续多句重复使用、长词和相邻多个关键词同时扫光。"),
      obj("constraints"), val("max_terms", 1), val("max_term_chars", 4), val("requires_exact_text", true), end(),
      obj("render_profile"), val("span_mode", "color_sweep"), end(),
    end(),
    obj(),
      val("effect_id", "keyword_hold"),
      val("name", "关键词独立停留"),
      val("category", "structure"),
      val("placement", "detached_keyword"),
      val("best_for", "1-4 个字的核心记忆点、结果词、反差词。把关键词抽成独立层短暂停留，和下一句形成节奏承接。"),
      val("avoid_for", "长词、普通连接词、每句都使用、画面已有多个独立大字层时继续叠加。"),
      obj("constraints"), val("max_terms", 1), val("max_term_chars", 4), val("requires_exact_text", true), end(),
      obj("render_profile"), val("span_mode", "none"), end(),
    end(),
    obj(),
      val("effect_id", "line_hold_bridge"),
      val("name", "整行桥接停留"),
      val("category", "structure"),
      val("placement", "line"),
      val("best_for", "上一句需要短暂停留，与下一句形成承接、对照或补充关系的口播字幕。"),
      val("avoid_for", "连续多句重复使用、快速口播密集段、句子太长或画面已经有多层字幕时。"),
      obj("constraints"), val("max_chars", 14), val("can_stack", false), end(),
      obj("render_profile"), val("span_mode", "none"), end(),
    end(),
    obj(),
      val("effect_id", "quote_emphasis"),
      val("name", "金句冲击"),
      val("category", "emphasis"),
      val("placement", "line"),
      val("best_for", "结论金句、价值判断词、反问收束、祝福收束短句。"),
      val("avoid_for", "普通铺垫句、解释性长句、连续多句冲击。"),
      obj("constraints"), val("max_chars", 16), val("can_stack", false), end(),
      obj("render_profile"),
        obj("reveal"), val("type", "impact"), val("duration_ms", 240), val("scale", 1.14), end(),
        val("span_mode", "none"),
      end(),
    end(),
    obj(),
      val("effect_id", "step_badge_reveal"),
      val("name", "步骤标记入场"),
      val("category", "structure"),
      val("placement", "line"),
      val("best_for", "第一、第二、第三、步骤、方法、要点等清单步骤词。用于明确结构化段落。"),
      val("avoid_for", "非清单文案、普通铺垫句、没有步骤词的情绪句。"),
      obj("constraints"),
        val("max_chars", 18),
        val("max_terms", 1),
        val("max_term_chars", 4),
        val("requires_exact_text", true),
      end(),
      obj("render_profile"),
        obj("reveal"), val("type", "slide_up"), val("from_y_px", 18), val("duration_ms", 170), end(),
        val("span_mode", "highlight_pop"),
      end(),
    end(),
    obj(),
      val("effect_id", "underline_sweep"),
      val("name", "下划线扫过"),
      val("category", "emphasis"),
      val("placement", "inline_support"),
      val("best_for", "结论词、重点短语、需要但不想放大文字的强调。"),
      val("avoid_for", "多行字幕、底部空间不足的字幕。"),
      obj("constraints"), val("max_terms", 1), val("requires_exact_text", true), end(),
      obj("render_profile"), val("span_mode", "underline_sweep"), end(),
    end(),
  end(),
};

// Animate.css names that a native effect already stands for; they never become adapted effects.
struct AliasRow {
  const char* effect_id;
  std::vector<const char*> names;
};

// Names listed here are never turned into adapted effects; when the native effect exists it gains
// them as source_aliases.
const AliasRow kExistingEffectAliases[] = {
    {"fade_in", {"fadeIn"}},
    {"slide_up", {"fadeInUp", "slideInUp"}},
    {"quote_emphasis", {"bounceIn", "zoomIn"}},
    {"keyword_pulse", {"pulse", "heartBeat"}},
};

// One Animate.css animation: family selects the texts and the duration, category is entrance,
// emphasis or exit in the rows shown, and safe_level decides the character limit.
struct AnimationRow {
  const char* family;
  const char* name;
  const char* category;
  const char* safe_level;
};

// Table order is the order the adapted effects take in the catalogue, after the native ones.
constexpr AnimationRow kAnimationRows[] = {
    {"attention", "bounce", "emphasis", "template_only"},
    {"attention", "flash", "emphasis", "template_only"},
    {"attention", "rubberBand", "emphasis", "template_only"},
    {"attention", "shakeX", "emphasis", "template_only"},
    {"attention", "shakeY", "emphasis", "cautious"},
    {"attention", "headShake", "emphasis", "template_only"},
    {"attention", "swing", "emphasis", "cautious"},
    {"attention", "tada", "emphasis", "template_only"},
    {"attention", "wobble", "emphasis", "cautious"},
    {"attention", "jello", "emphasis", "cautious"},
    {"back", "backInDown", "entrance", "cautious"},
    {"back", "backInLeft", "entrance", "template_only"},
    {"back", "backInRight", "entrance", "template_only"},
    {"back", "backInUp", "entrance", "template_only"},
    {"back", "backOutDown", "exit", "disabled_by_default"},
    {"back", "backOutLeft", "exit", "disabled_by_default"},
    {"back", "backOutRight", "exit", "disabled_by_default"},
    {"back", "backOutUp", "exit", "disabled_by_default"},
    {"bounce", "bounceInDown", "entrance", "cautious"},
    {"bounce", "bounceInLeft", "entrance", "template_only"},
    {"bounce", "bounceInRight", "entrance", "template_only"},
    {"bounce", "bounceInUp", "entrance", "template_only"},
    {"bounce", "bounceOut", "exit", "disabled_by_default"},
    {"bounce", "bounceOutDown", "exit", "disabled_by_default"},
    {"bounce", "bounceOutLeft", "exit", "disabled_by_default"},
    {"bounce", "bounceOutRight", "exit", "disabled_by_default"},
    {"bounce", "bounceOutUp", "exit", "disabled_by_default"},
    {"fade", "fadeInDown", "entrance", "recommended"},
    {"fade", "fadeInDownBig", "entrance", "cautious"},
    {"fade", "fadeInLeft", "entrance", "recommended"},
    {"fade", "fadeInLeftBig", "entrance", "cautious"},
    {"fade", "fadeInRight", "entrance", "recommended"},
    {"fade", "fadeInRightBig", "entrance", "cautious"},
    {"fade", "fadeInUpBig", "entrance", "cautious"},
    {"fade", "fadeInTopLeft", "entrance", "cautious"},
    {"fade", "fadeInTopRight", "entrance", "cautious"},
    {"fade", "fadeInBottomLeft", "entrance", "cautious"},
    {"fade", "fadeInBottomRight", "entrance", "cautious"},
    {"fade", "fadeOut", "exit", "disabled_by_default"},
    {"fade", "fadeOutDown", "exit", "disabled_by_default"},
    {"fade", "fadeOutDownBig", "exit", "disabled_by_default"},
    {"fade", "fadeOutLeft", "exit", "disabled_by_default"},
    {"fade", "fadeOutLeftBig", "exit", "disabled_by_default"},
    {"fade", "fadeOutRight", "exit", "disabled_by_default"},
    {"fade", "fadeOutRightBig", "exit", "disabled_by_default"},
    {"fade", "fadeOutUp", "exit", "disabled_by_default"},
    {"fade", "fadeOutUpBig", "exit", "disabled_by_default"},
    {"fade", "fadeOutTopLeft", "exit", "disabled_by_default"},
    {"fade", "fadeOutTopRight", "exit", "disabled_by_default"},
    {"fade", "fadeOutBottomRight", "exit", "disabled_by_default"},
    {"fade", "fadeOutBottomLeft", "exit", "disabled_by_default"},
    {"flip", "flip", "emphasis", "cautious"},
    {"flip", "flipInX", "entrance", "template_only"},
    {"flip", "flipInY", "entrance", "template_only"},
    {"flip", "flipOutX", "exit", "disabled_by_default"},
    {"flip", "flipOutY", "exit", "disabled_by_default"},
    {"light_speed", "lightSpeedInRight", "entrance", "cautious"},
    {"light_speed", "lightSpeedInLeft", "entrance", "cautious"},
    {"light_speed", "lightSpeedOutRight", "exit", "disabled_by_default"},
    {"light_speed", "lightSpeedOutLeft", "exit", "disabled_by_default"},
    {"rotate", "rotateIn", "entrance", "cautious"},
    {"rotate", "rotateInDownLeft", "entrance", "cautious"},
    {"rotate", "rotateInDownRight", "entrance", "cautious"},
    {"rotate", "rotateInUpLeft", "entrance", "cautious"},
    {"rotate", "rotateInUpRight", "entrance", "cautious"},
    {"rotate", "rotateOut", "exit", "disabled_by_default"},
    {"rotate", "rotateOutDownLeft", "exit", "disabled_by_default"},
    {"rotate", "rotateOutDownRight", "exit", "disabled_by_default"},
    {"rotate", "rotateOutUpLeft", "exit", "disabled_by_default"},
    {"rotate", "rotateOutUpRight", "exit", "disabled_by_default"},
    {"special", "hinge", "exit", "disabled_by_default"},
    {"special", "jackInTheBox", "entrance", "template_only"},
    {"special", "rollIn", "entrance", "cautious"},
    {"special", "rollOut", "exit", "disabled_by_default"},
    {"zoom", "zoomInDown", "entrance", "template_only"},
    {"zoom", "zoomInLeft", "entrance", "template_only"},
    {"zoom", "zoomInRight", "entrance", "template_only"},
    {"zoom", "zoomInUp", "entrance", "template_only"},
    {"zoom", "zoomOut", "exit", "disabled_by_default"},
    {"zoom", "zoomOutDown", "exit", "disabled_by_default"},
    {"zoom", "zoomOutLeft", "exit", "disabled_by_default"},
    {"zoom", "zoomOutRight", "exit", "disabled_by_default"},
    {"zoom", "zoomOutUp", "exit", "disabled_by_default"},
    {"slide", "slideInDown", "entrance", "cautious"},
    {"slide", "slideInLeft", "entrance", "template_only"},
    {"slide", "slideInRight", "entrance", "template_only"},
    {"slide", "slideOutDown", "exit", "disabled_by_default"},
    {"slide", "slideOutLeft", "exit", "disabled_by_default"},
    {"slide", "slideOutRight", "exit", "disabled_by_default"},
    {"slide", "slideOutUp", "exit", "disabled_by_default"},
};

// Exact comparison against a small fixed set of family names.
bool is_one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  for (std::string_view option : options)
    if (value == option) return true;
  return false;
}

// Checks run in order and the first match wins, so an exit animation of any family gets the exit
// text.
std::string animate_css_best_for(std::string_view category, std::string_view family, std::string_view) {
  if (category == "exit") return "特殊退场、转场收尾、模板明确需要退场动作时使用；默认不开放给普通 AI 模板。";
  if (family == "attention") return "短关键词、强情绪词、反转词、祝福词等需要短促强调的位置。";
  if (is_one_of(family, {"bounce", "back", "slide", "zoom"}))
    return "开头钩子、短金句、段落开始、需要明显入场节奏的短字幕。";
  if (is_one_of(family, {"rotate", "light_speed", "flip", "special"}))
    return "强风格模板中的短标题、短金句或单独舞台字幕。";
  return "短句入场和模板控制下的节奏变化。";
}

// Texts accumulate: the base text always, a second for exit or disabled_by_default rows, and a
// third for the rotate, light_speed, flip and special families.
std::string animate_css_avoid_for(std::string_view category, std::string_view family, std::string_view safe_level) {
  std::string out = "长句、多行字幕、连续密集字幕、每句都使用。";
  if (category == "exit" || safe_level == "disabled_by_default")
    out += "普通字幕模板默认不要使用，避免字幕提前消失或干扰阅读。";
  if (is_one_of(family, {"rotate", "light_speed", "flip", "special"}))
    out += "底部空间紧张、字号很大、画面已有多个动态层时不要使用。";
  return out;
}

// First match wins: any exit is 220 ms; otherwise attention is 520, bounce or back 360, rotate,
// flip or special 420, then cautious 300, else 240. Example: fadeInDownBig, fade family and
// cautious, gives 300; fadeInDown, recommended, gives 240.
int animate_css_duration_ms(std::string_view category, std::string_view family, std::string_view safe_level) {
  if (category == "exit") return 220;
  if (family == "attention") return 520;
  if (family == "bounce" || family == "back") return 360;
  if (is_one_of(family, {"rotate", "flip", "special"})) return 420;
  if (safe_level == "cautious") return 300;
  return 240;
}

// A text of the animation table, or `fallback` when it is missing or empty.
std::string row_text(const char* value, const char* fallback) {
  return value && *value ? std::string(value) : std::string(fallback);
}

// One member added to an object sized for all its members.
Json& add(Json::object_t& object, const char* key, Json value) {
  // emplace keeps an existing member, so adding a key twice leaves the first value in place.
  return object.emplace(key, std::move(value)).first->second;
}

// An empty object with room reserved for `members` entries.
Json sized_object(std::size_t members) {
  Json value = Json::object();
  value.get_ptr<Json::object_t*>()->reserve(members);
  return value;
}

// Example: row {fade, fadeInDown, entrance, recommended} gives effect_id animate_fade_in_down,
// name "Animate.css · Fade In Down", max_chars 16 and a reveal of 240 ms.
Json animate_css_effect(const AnimationRow& row) {
  const std::string name = row_text(row.name, "");
  const std::string category = row_text(row.category, "entrance");
  // Missing row texts fall back to entrance, template_only and animate; rows with an empty name
  // are skipped by build_catalogue before this runs.
  const std::string safe_level = row_text(row.safe_level, "template_only");
  const std::string family = row_text(row.family, "animate");
  // Cautious and disabled_by_default rows get the tighter 12-character limit; recommended and
  // template_only rows get 16.
  const bool narrow = safe_level == "cautious" || safe_level == "disabled_by_default";

  Json effect = sized_object(12);
  Json::object_t& members = *effect.get_ptr<Json::object_t*>();
  add(members, "effect_id", "animate_" + snake_case(name));
  add(members, "name", "Animate.css · " + animate_css_display_name(name));
  add(members, "category", category);
  add(members, "placement", "line");
  add(members, "best_for", animate_css_best_for(category, family, safe_level));
  add(members, "avoid_for", animate_css_avoid_for(category, family, safe_level));
  // The reference is taken from the member just inserted, so constraints are filled in place
  // inside the effect.
  Json::object_t& constraints = *add(members, "constraints", sized_object(4)).get_ptr<Json::object_t*>();
  add(constraints, "max_chars", narrow ? 12 : 16);
  add(constraints, "can_stack", false);
  add(constraints, "safe_level", safe_level);
  add(constraints, "source", "animate_css");
  add(members, "source_family", "animate_css");
  // The original camel-case name is kept both as the only alias and as reveal.name.
  add(members, "source_aliases", Json::array({name}));
  add(members, "source_category", family);
  add(members, "import_mode", "tavirel_canvas_adapter");
  Json::object_t& profile = *add(members, "render_profile", sized_object(2)).get_ptr<Json::object_t*>();
  Json::object_t& reveal = *add(profile, "reveal", sized_object(4)).get_ptr<Json::object_t*>();
  add(reveal, "type", "animate_css");
  add(reveal, "name", name);
  add(reveal, "family", family);
  add(reveal, "duration_ms", animate_css_duration_ms(category, family, safe_level));
  add(profile, "span_mode", "none");
  return effect;
}

struct Catalogue {
  Json list = Json::array();
  // Indices rather than pointers, so growing `list` cannot leave an entry dangling.
  std::unordered_map<std::string, std::size_t> positions;  // effect_id -> place in `list`
};

// The catalogue order is the native table first, then adapted rows in table order; natives named
// by alias rows are changed in place, not moved.
Catalogue build_catalogue() {
  Catalogue c;
  c.list = json_table::build(NATIVE_EFFECTS);
  // Upper bound: every native effect plus every animation row; reserving keeps the appends below
  // from reallocating.
  const std::size_t most = c.list.size() + std::size(kAnimationRows);
  c.list.get_ptr<Json::array_t*>()->reserve(most);
  c.positions.reserve(most);
  for (std::size_t i = 0; i < c.list.size(); ++i) {
    const Json& id = member(c.list[i], "effect_id");
    // emplace keeps the first position when two native entries share an effect_id; entries without
    // a truthy effect_id are not indexed.
    if (json_truthy(id)) c.positions.emplace(value_text(id), i);
  }
  std::unordered_set<std::string> used_names;
  // Alias rows mark their native effect as an Animate.css alias, replacing any source fields it
  // had, and reserve their names so no adapted duplicate is made.
  for (const AliasRow& row : kExistingEffectAliases) {
    auto it = c.positions.find(row.effect_id);
    if (it != c.positions.end()) {
      Json& effect = c.list[it->second];
      effect["source_family"] = "animate_css";
      Json aliases = Json::array();
      for (const char* name : row.names) aliases.push_back(name);
      effect["source_aliases"] = std::move(aliases);
      // Separates natives standing for Animate.css names from adapted effects, whose import_mode
      // is tavirel_canvas_adapter.
      effect["import_mode"] = "alias_existing_effect";
    }
    for (const char* name : row.names) used_names.insert(name);
  }
  for (const AnimationRow& row : kAnimationRows) {
    const std::string name = row_text(row.name, "");
    // Rows with no name or an already taken name are skipped; a row whose derived effect_id
    // already exists is also skipped, and its name is then not reserved.
    if (name.empty() || used_names.contains(name)) continue;
    Json effect = animate_css_effect(row);
    // Reads the id just set by animate_css_effect: animate_ followed by the snake-cased name.
    std::string id = value_text(effect["effect_id"]);
    if (c.positions.contains(id)) continue;
    // The position is recorded before the push, so it equals the new element's index.
    c.positions.emplace(std::move(id), c.list.size());
    c.list.push_back(std::move(effect));
    used_names.insert(name);
  }
  return c;
}

const Catalogue& catalogue() {
  // Built on the first call; a function-local static is initialised once even under concurrent
  // first calls.
  static const Catalogue built = build_catalogue();
  return built;
}

// The map by effect_id is a second copy of every definition: made on its first use, not at start-up.
const Json& by_id() {
  // Keys repeated in the list resolve to the later entry here, whereas find_subtitle_effect
  // returns the first.
  static const Json built = [] {
    Json map = Json::object();
    for (const Json& effect : catalogue().list)
      if (json_truthy(effect["effect_id"])) map[value_text(effect["effect_id"])] = effect;
    return map;
  }();
  return built;
}

const Json* find_definition(std::string_view effect_id) { return find_subtitle_effect(effect_id); }

// Items joined with `separator` between them; an empty list gives an empty text.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// Message form: "Subtitle template <id> <problem>: a, b".
[[noreturn]] void fail(std::string_view template_id, std::string_view problem, const std::vector<std::string>& names) {
  throw TemplateValidationError("Subtitle template " + std::string(template_id) + " " + std::string(problem) + ": " +
                                join(names, ", "));
}

}  // namespace

// Forces the catalogue to be built now rather than on the first lookup.
void load_subtitle_effect_library() { (void)catalogue(); }

// Returns a copy of the whole list; callers that only read can use find_subtitle_effect instead.
Json subtitle_effect_library() { return catalogue().list; }

// A copy of the by-id map; subtitle_effect_by_id_shared returns the same map by reference without
// copying.
Json subtitle_effect_by_id() { return by_id(); }

const Json& subtitle_effect_by_id_shared() { return by_id(); }

// The pointer refers into the static catalogue and stays valid for the rest of the program; an
// unknown id gives nullptr.
const Json* find_subtitle_effect(std::string_view effect_id) {
  const Catalogue& c = catalogue();
  // A std::string is built for each lookup because the map is keyed by std::string.
  auto it = c.positions.find(std::string(effect_id));
  return it == c.positions.end() ? nullptr : &c.list[it->second];
}

// An unknown id yields a null Json, not an empty object.
Json subtitle_effect_definition(std::string_view effect_id) {
  const Json* definition = find_definition(effect_id);
  return definition ? *definition : Json();
}

// Unknown ids and definitions without an object render_profile both give {}.
Json subtitle_effect_render_profile(std::string_view effect_id) {
  const Json* definition = find_definition(effect_id);
  if (!definition) return Json::object();
  const Json& profile = member(*definition, "render_profile");
  return profile.is_object() ? profile : Json::object();
}

// Entries follow the order of `effect_ids`; ids the library does not know are left out silently.
Json subtitle_effect_prompt_catalog(const std::vector<std::string>& effect_ids, const Json& effect_rules) {
  static constexpr const char* kRuleConstraints[] = {"max_chars", "max_terms", "max_term_chars", "requires_exact_text",
                                                     "can_stack"};
  const Json no_rules = Json::object();
  const Json& rules = effect_rules.is_object() ? effect_rules : no_rules;
  Json entries = Json::array();
  for (const std::string& effect_id : effect_ids) {
    const Json* definition = find_definition(effect_id);
    if (!definition || !definition->is_object()) continue;
    const Json& found_rule = member(rules, effect_id);
    const Json rule = found_rule.is_object() ? found_rule : Json::object();
    Json constraints = member(*definition, "constraints");
    // A definition whose constraints are not an object starts from {} and receives only the rule
    // overrides.
    if (!constraints.is_object()) constraints = Json::object();
    // For these five keys a rule's value replaces the definition's, even a null or false one,
    // since only presence is tested.
    for (const char* key : kRuleConstraints)
      if (rule.contains(key)) constraints[key] = rule[key];
    // Text fields prefer a truthy rule value over the definition; name and category always come
    // from the definition.
    const auto rule_or_definition = [&](const char* key) {
      const Json& from_rule = member(rule, key);
      if (json_truthy(from_rule)) return value_text(from_rule);
      return text_or(member(*definition, key), "");
    };
    Json entry = Json::object();
    entry["effect_id"] = effect_id;
    entry["name"] = text_or(member(*definition, "name"), "");
    entry["category"] = text_or(member(*definition, "category"), "");
    entry["placement"] = rule_or_definition("placement");
    entry["best_for"] = rule_or_definition("best_for");
    entry["avoid_for"] = rule_or_definition("avoid_for");
    entry["constraints"] = std::move(constraints);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The whole catalogue under one "effects" member.
Json list_subtitle_effects_payload() { return Json{{"effects", subtitle_effect_library()}}; }

// Three checks, each throwing on its first failure with all offending ids: allowed effects the
// library lacks, rules for effects the library lacks, and rules for effects outside the allowed
// list.
void check_template_effect_contract(std::string_view template_id, const std::vector<std::string>& allowed_effects,
                                    const Json& effect_rules) {
  std::vector<std::string> unknown;
  for (const std::string& id : allowed_effects)
    if (!find_definition(id)) unknown.push_back(id);
  // Checked before the rules, so a contract failing both reports only its unknown allowed effects.
  if (!unknown.empty()) fail(template_id, "references unknown effects", unknown);

  const Json no_rules = Json::object();
  const Json& rules = effect_rules.is_object() ? effect_rules : no_rules;
  // `unknown` is empty here, since a non-empty list threw above.
  for (const auto& [id, rule] : rules.items())
    if (!find_definition(id)) unknown.push_back(id);
  if (!unknown.empty()) fail(template_id, "defines rules for unknown effects", unknown);

  const std::unordered_set<std::string> allowed(allowed_effects.begin(), allowed_effects.end());
  std::vector<std::string> stray;
  for (const auto& [id, rule] : rules.items())
    if (!allowed.contains(id)) stray.push_back(id);
  // A rule may only tune an effect the template allows.
  if (!stray.empty()) fail(template_id, "defines rules for effects outside allowed_effects", stray);
}

Json validated_template_effect_contract(std::string_view template_id, const std::vector<std::string>& allowed_effects,
                                        const Json& effect_rules) {
  // Returns the allowed ids in their given order and the rules, or {} when the rules are not an
  // object.
  check_template_effect_contract(template_id, allowed_effects, effect_rules);
  Json effects = Json::array();
  for (const std::string& id : allowed_effects) effects.push_back(id);
  // A non-object rules value passes the checks and is normalised to {} in the result.
  return Json{{"effects", std::move(effects)}, {"effect_rules", effect_rules.is_object() ? effect_rules : Json::object()}};
}

// tone, layout and rhythm each need a present, non-blank value; best_for and avoid_for each need
// at least one non-blank list item. All missing fields are named in one error.
void check_template_style_frame(std::string_view template_id, const Json& style_frame) {
  std::vector<std::string> missing;
  for (const char* field : {"tone", "layout", "rhythm"}) {
    const Json& value = member(style_frame, field);
    // A falsy value, or one whose text is blank, counts as missing.
    if (!json_truthy(value) || text::is_blank(value_text(value))) missing.push_back(field);
  }
  for (const char* field : {"best_for", "avoid_for"})
    if (non_empty_string_list(member(style_frame, field)).empty()) missing.push_back(field);
  if (!missing.empty()) fail(template_id, "style_frame missing required fields", missing);
}

Json validated_template_style_frame(std::string_view template_id, const Json& style_frame) {
  check_template_style_frame(template_id, style_frame);
  // The frame is returned unchanged once every required field is present.
  return style_frame;
}

// Items are rendered as text and trimmed; blank ones are dropped, and a non-array gives an empty
// list.
std::vector<std::string> non_empty_string_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    std::string s = text::trim(value_text(item));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// An underscore goes before an uppercase ASCII letter that follows a non-uppercase character, then
// every letter is lower-cased. Example: fadeInDown gives fade_in_down and shakeX gives shake_x; a
// run of capitals gets an underscore only before its first letter.
std::string snake_case(std::string_view value) {
  const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::string joined;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Only A to Z trigger an underscore.
    if (is_upper(c) && i > 0 && !is_upper(value[i - 1])) joined += '_';
    joined += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Collapses the doubled underscore made when an underscore already precedes a capital: a_B
  // becomes a__b and then a_b.
  return text::replace_all(joined, "__", "_");
}

// Underscores become spaces, and each letter is upper-cased only when it follows a non-letter, so
// fadeInDown reads Fade In Down and shakeX reads Shake X.
std::string animate_css_display_name(std::string_view value) {
  std::string words = snake_case(value);
  bool after_letter = false;
  for (char& c : words) {
    if (c == '_') c = ' ';
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    // Capitalisation follows isalpha, so after a digit or a space the next letter is upper-cased.
    if (letter)
      c = static_cast<char>(after_letter ? std::tolower(static_cast<unsigned char>(c))
                                         : std::toupper(static_cast<unsigned char>(c)));
    after_letter = letter;
  }
  return words;
}

}  // namespace tavirel_api::subtitle_effects

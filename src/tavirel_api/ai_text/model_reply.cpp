// The rewrite prompt and the tolerant reading of a model's answer.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "tavirel_api/ai_text/bailian.hpp"
#include "tavirel_api/core/text.hpp"

namespace tavirel_api {
namespace {

// The instruction asks the model for a JSON object with the keys rewritten_text, work_title,
// cover_title, sub_title and hashtags, which parse_rewrite_generation reads first. The two line
// feeds separate it from the script appended by build_rewrite_prompt.
constexpr std::string_view REWRITE_INSTRUCTION =
    R"PROMPT(请将下面的文案进行语义级改写，要求适合 AI 数字人口播，保留核心事实，表达更自然、更有节奏，不要添加无法确认的信息。同时生成作品标题、抖音短视频封面标题、一个可选封面副标题、3-6 个热门相关话题。封面标题要求：主标题 6-12 个汉字，最多不超过 16 个汉字；副标题 4-10 个汉字，可为空；适合竖屏小图一眼看懂，必须像短视频封面钩子，不要像文章标题；优先使用冲突、反差、结论、提醒类表达；不要使用夸张承诺、绝对化收益、医疗金融保证类表达；不要标点堆砌，主标题最多使用 1 个标点。请只返回 JSON，格式为：{"rewritten_text":"改写文案","work_title":"作品标题","cover_title":"封面标题","sub_title":"副标题，可为空","hashtags":["话题1","话题2","话题3"]}。)PROMPT"
    "\n\n";

// , ， . 。 ! ！ ? ？ ; ； 、 : ：
bool is_punctuation(char32_t cp) {
  // These marks split cover texts into segments and count against the one-mark allowance of a
  // cover title.
  switch (cp) {
    case U',': case U'，': case U'.': case U'。': case U'!': case U'！': case U'?': case U'？':
    case U';': case U'；': case U'、': case U':': case U'：':
      return true;
    default:
      return false;
  }
}
// " ' “ ” ‘ ’ 【 】 （ ） ( ) 《 》
bool is_quote_or_bracket(char32_t cp) {
  // Quotes and brackets are only trimmed from segment ends and never split a segment, so a bracket
  // inside one stays.
  switch (cp) {
    case U'"': case U'\'': case U'“': case U'”': case U'‘': case U'’': case U'【': case U'】':
    case U'（': case U'）': case U'(': case U')': case U'《': case U'》':
      return true;
    default:
      return false;
  }
}
bool is_white(char32_t cp) {
  // In ASCII, tab through carriage return and 0x1C to space count as white. Other code points are
  // left to text::is_space.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return text::is_space(cp);
}
bool is_separator(char32_t cp) { return is_white(cp) || is_punctuation(cp); }
bool is_edge(char32_t cp) { return is_separator(cp) || is_quote_or_bracket(cp); }
bool is_ascii_alnum(char32_t cp) {
  return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
}

// The cover length, counted no further than `cap + 1`: fitting only asks whether a text is
// within its bounds, so a long text costs no more than a short one.
std::size_t length_of(std::u32string_view s, std::size_t cap = SIZE_MAX - 1) {
  // Each white character adds nothing, each run of ASCII letters and digits adds one, and every
  // other code point adds one. For example, "AI数字人 2024" counts 1+3+0+1 = 5. The loop stops once n
  // passes cap, so the result is at most cap+1. The default cap of SIZE_MAX-1 keeps that from
  // overflowing.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size() && n <= cap;) {
    const char32_t cp = s[i];
    if (is_ascii_alnum(cp)) {
      while (i < s.size() && is_ascii_alnum(s[i])) ++i;
      ++n;
      continue;
    }
    if (!is_white(cp)) ++n;  // a Han character or any other visible character
    ++i;
  }
  return n;
}

// Separators, quotes and brackets are all trimmed from both ends, while inner ones stay.
std::u32string_view strip_edges(std::u32string_view s) {
  while (!s.empty() && is_edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_edge(s.back())) s.remove_suffix(1);
  return s;
}

// Words separated by white space, joined with single blanks.
std::u32string join_words(std::u32string_view s) {
  // A blank is emitted only before a following visible character and only once out has content. So
  // "  a \t b  " becomes "a b", with no leading or trailing blank.
  std::u32string out;
  bool pending_blank = false;
  for (char32_t cp : s) {
    if (is_white(cp)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += U' ';
    pending_blank = false;
    out += cp;
  }
  return out;
}

// The extra pass at i == size flushes the last piece. Because blanks are separators too, "Stop
// now, sleep" gives three segments: "Stop", "now" and "sleep". Pieces left empty by adjacent
// separators are dropped.
std::vector<std::u32string_view> segments_of(std::u32string_view s) {
  std::vector<std::u32string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && !is_separator(s[i])) continue;
    const std::u32string_view piece = strip_edges(s.substr(start, i - start));
    if (!piece.empty()) out.push_back(piece);
    start = i + 1;
  }
  return out;
}

// The cut counts code points, not cover-length units, so an ASCII word is cut letter by letter.
std::string head(std::u32string_view s, std::size_t max_chars) { return text::encode_utf8(s.substr(0, max_chars)); }

// The value of the first key whose value is present (truthy), else null.
const Json& first_present(const Json& object, std::initializer_list<const char*> keys) {
  // The static null lets the function return a reference even when no key matches. A key whose
  // value json_truthy rejects is skipped in favour of the next alias.
  static const Json null_value;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && json_truthy(*it)) return *it;
  }
  return null_value;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string build_rewrite_prompt(std::string_view script_text) {
  std::string prompt(REWRITE_INSTRUCTION);
  prompt += script_text;
  return prompt;
}

// "output"."text" is preferred, and a top-level "output_text" is used only when the first is
// missing or blank. Both are trimmed.
std::string extract_rewritten_text(const Json& response) {
  if (response.is_object()) {
    auto output = response.find("output");
    if (output != response.end())
      if (auto t = normalized_member(*output, "text")) return *t;
    if (auto t = normalized_member(response, "output_text")) return *t;
  }
  throw BailianRequestError("Bailian response did not contain rewritten text");
}

std::optional<Json> parse_json_object(std::string_view answer) {
  // For a fenced answer, every backtick is cut from both ends, then a leading "json" tag in any
  // case. "```json\n{...}\n```" thereby becomes "{...}".
  std::string s = text::trim(answer);
  if (s.starts_with("```")) {
    const std::size_t first = s.find_first_not_of('`');
    if (first == std::string::npos) {
      s.clear();
    } else {
      s = text::trim(std::string_view(s).substr(first, s.find_last_not_of('`') - first + 1));
    }
    if (text::ascii_lower(std::string_view(s).substr(0, 4)) == "json") s = text::trim(std::string_view(s).substr(4));
  }
  // Only the span from the first '{' to the last '}' is parsed, so prose around one object is
  // ignored. Two separate objects in one answer make the span unparseable, which gives none.
  const std::size_t open = s.find('{');
  const std::size_t close = s.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close <= open) return std::nullopt;
  std::optional<Json> value = try_parse_json(std::string_view(s).substr(open, close - open + 1));
  // An array or a scalar within the braces span is not accepted.
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> normalized_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string s = text::trim(value.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> normalized_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  return it == object.end() ? std::nullopt : normalized_text(*it);
}

// A single value is treated as a one-item list. Non-text and blank items are skipped, and
// duplicates after trimming keep their first place, so ["a"," a ",3,"b"] gives ["a","b"].
std::vector<std::string> normalize_text_list(const Json& value) {
  std::vector<std::string> out;
  const auto take = [&out](const Json& item) {
    auto t = normalized_text(item);
    if (t && !contains(out, *t)) out.push_back(std::move(*t));
  };
  if (value.is_array()) {
    for (const Json& item : value) take(item);
  } else {
    take(value);
  }
  return out;
}

// Any mix of leading "#" and "＃" is removed before trimming, and duplicates are checked again
// after that. So ["#旅行","旅行","##美食"] gives ["旅行","美食"], and collection stops at MAX_HASHTAGS.
std::vector<std::string> normalize_hashtags(const Json& value) {
  std::vector<std::string> tags;
  for (const std::string& item : normalize_text_list(value)) {
    std::string_view rest = item;
    while (true) {
      if (rest.starts_with("#")) rest.remove_prefix(1);
      else if (rest.starts_with("＃")) rest.remove_prefix(std::string_view("＃").size());
      else break;
    }
    std::string tag = text::trim(rest);
    if (tag.empty() || contains(tags, tag)) continue;
    tags.push_back(std::move(tag));
    if (tags.size() == MAX_HASHTAGS) break;
  }
  return tags;
}

std::size_t cover_text_length(std::string_view value) { return length_of(text::decode_utf8(value)); }

std::optional<std::string> fit_cover_text(const std::optional<std::string>& value, std::size_t min_chars,
                                          std::size_t max_chars, bool allow_one_punctuation) {
  if (!value) return std::nullopt;
  // Joining the words also strips both ends.
  const std::u32string joined = join_words(text::decode_utf8(*value));
  const std::u32string_view cleaned = strip_edges(joined);
  if (cleaned.empty()) return std::nullopt;

  const std::size_t marks = static_cast<std::size_t>(std::count_if(cleaned.begin(), cleaned.end(), is_punctuation));
  // The whole cleaned text is kept only when its length fits and its punctuation count is within
  // the allowance, and inner marks count too. For a subtitle (4 to 10, no marks), "别熬夜，早点睡觉吧" is 9
  // long but has one mark, so it is segmented.
  if (length_of(cleaned, max_chars) <= max_chars && marks <= (allow_one_punctuation ? 1u : 0u))
    return text::encode_utf8(cleaned);

  const std::vector<std::u32string_view> segments = segments_of(cleaned);
  // The first segment whose length is within [min, max] wins. In the example, "别熬夜" (3) is too
  // short, so "早点睡觉吧" (5) is returned.
  for (auto segment : segments) {
    const std::size_t n = length_of(segment, max_chars);
    if (n >= min_chars && n <= max_chars) return text::encode_utf8(segment);
  }
  // If no segment fits, the first one that is too long is cut to max_chars code points. Failing
  // that, the first segment is returned even though it is shorter than min_chars.
  for (auto segment : segments)
    if (length_of(segment, max_chars) > max_chars) return head(segment, max_chars);
  if (!segments.empty()) return text::encode_utf8(segments.front());
  return head(cleaned, max_chars);
}

std::optional<std::string> normalize_cover_title(const std::optional<std::string>& value) {
  // Cover titles are 6 to 16 long and may keep one punctuation mark.
  return fit_cover_text(value, COVER_TITLE_MIN_CHARS, COVER_TITLE_MAX_CHARS, true);
}

std::optional<std::string> normalize_cover_subtitle(const std::optional<std::string>& value) {
  // Subtitles are 4 to 10 long and may keep no punctuation.
  return fit_cover_text(value, COVER_SUBTITLE_MIN_CHARS, COVER_SUBTITLE_MAX_CHARS, false);
}

// request_id, session_id and usage are left empty, and each provider fills them from its own
// reply.
RewriteResponse rewrite_response_of(RewriteProvider provider, const std::string& source_text,
                                    RewriteGeneration structured) {
  RewriteResponse r;
  r.provider = provider;
  r.source_text = source_text;
  r.rewritten_text = std::move(structured.rewritten_text);
  r.work_title = std::move(structured.work_title);
  r.cover_title = std::move(structured.cover_title);
  r.title = std::move(structured.title);
  r.title_candidates = std::move(structured.title_candidates);
  r.sub_title = std::move(structured.sub_title);
  r.hashtags = std::move(structured.hashtags);
  return r;
}

RewriteGeneration parse_rewrite_generation(std::string_view answer) {
  RewriteGeneration g;
  const std::optional<Json> payload = parse_json_object(answer);
  // When there is no object, or it is empty, the whole trimmed answer becomes the rewritten text
  // and every other field stays empty.
  if (!payload || payload->empty()) {
    g.rewritten_text = text::trim(answer);
    return g;
  }
  const Json& p = *payload;

  const std::optional<std::string> rewritten =
      normalized_text(first_present(p, {"rewritten_text", "rewrite_text", "script_text", "content"}));
  std::vector<std::string> candidates =
      normalize_text_list(first_present(p, {"title_candidates", "titles", "title_options"}));
  const std::optional<std::string> single_title = normalized_text(first_present(p, {"title", "main_title", "mainTitle"}));
  // An explicit single title goes to the front of the candidates unless it is already among them.
  if (single_title && !contains(candidates, *single_title)) candidates.insert(candidates.begin(), *single_title);
  // The cap is applied before the work and cover titles are merged in, and again afterwards.
  if (candidates.size() > MAX_TITLE_CANDIDATES) candidates.resize(MAX_TITLE_CANDIDATES);

  std::optional<std::string> work_title = normalized_text(first_present(p, {"work_title", "workTitle", "作品标题"}));
  std::optional<std::string> cover_title = normalized_text(first_present(p, {"cover_title", "coverTitle", "封面标题"}));
  // The work title falls back to the single title, then to the first candidate.
  if (!work_title) {
    if (single_title) work_title = single_title;
    else if (!candidates.empty()) work_title = candidates.front();
  }
  // Without an explicit cover title, the second candidate is used when at least two exist, else
  // the work title. For example, candidates ["A","B"] give "B", which is then fitted.
  if (!cover_title) cover_title = candidates.size() > 1 ? std::optional<std::string>(candidates[1]) : work_title;
  // Every cover title is fitted, whatever its source, and one that strips to nothing becomes none.
  cover_title = normalize_cover_title(cover_title);

  if (work_title && !contains(candidates, *work_title)) candidates.insert(candidates.begin(), *work_title);
  // The cover title is appended last, so with four candidates already present the resize below
  // drops it from the list. It still stays in cover_title.
  if (cover_title && !contains(candidates, *cover_title)) candidates.push_back(*cover_title);
  if (candidates.size() > MAX_TITLE_CANDIDATES) candidates.resize(MAX_TITLE_CANDIDATES);

  // A missing rewrite key makes the whole trimmed answer, braces included, the rewritten text.
  g.rewritten_text = rewritten ? *rewritten : text::trim(answer);
  g.work_title = work_title;
  g.cover_title = cover_title;
  // When no work title exists, the candidates can only hold the cover title. A reply with only
  // "cover_title" therefore gets that fitted text as its title.
  g.title = work_title ? work_title : (candidates.empty() ? std::nullopt : std::optional<std::string>(candidates[0]));
  g.title_candidates = std::move(candidates);
  g.sub_title = normalize_cover_subtitle(normalized_text(first_present(p, {"sub_title", "subtitle", "subTitle"})));
  g.hashtags = normalize_hashtags(first_present(p, {"hashtags", "topics"}));
  return g;
}

}  // namespace tavirel_api

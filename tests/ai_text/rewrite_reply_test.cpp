// The rewrite prompt and the tolerant reading of a model's answer into rewrite fields.
#include <gtest/gtest.h>

#include "tavirel_api/ai_text/bailian.hpp"

using namespace tavirel_api;

namespace {

using Opt = std::optional<std::string>;
using List = std::vector<std::string>;

// Builds the expected result for an answer read as plain prose. Only rewritten_text is set and
// every other field keeps its default, so comparing against it also shows that no title, subtitle
// or hashtag was filled in.
RewriteGeneration only_text(std::string text) {
  RewriteGeneration g;
  g.rewritten_text = std::move(text);
  return g;
}

}  // namespace

TEST(RewritePrompt, InstructionThenScriptUnchanged) {
  const std::string prompt = build_rewrite_prompt("  原文\n第二行 ");
  EXPECT_TRUE(prompt.starts_with("请将下面的文案进行语义级改写，要求适合 AI 数字人口播，"));
  EXPECT_NE(prompt.find("请只返回 JSON，格式为：{\"rewritten_text\":\"改写文案\",\"work_title\":\"作品标题\","
                        "\"cover_title\":\"封面标题\",\"sub_title\":\"副标题，可为空\","
                        "\"hashtags\":[\"话题1\",\"话题2\",\"话题3\"]}。\n\n  原文\n第二行 "),
            std::string::npos);
  // The first line break in the prompt is the one that opens the blank line before the script. The
  // instruction is therefore a single line, and the script follows it untrimmed, keeping its
  // leading spaces and its inner break.
  EXPECT_EQ(prompt.find('\n'), prompt.size() - std::string("\n\n  原文\n第二行 ").size());
}

TEST(RewriteReply, BailianTextComesFromOutputThenOutputText) {
  EXPECT_EQ(extract_rewritten_text(parse_json(R"({"output":{"text":"  结果 \n"}})")), "结果");
  // A blank output.text counts as absent, so output_text is tried next. In the line after this
  // one, output is a string rather than an object and is passed over in the same way.
  EXPECT_EQ(extract_rewritten_text(parse_json(R"({"output":{"text":"  "},"output_text":"结果"})")), "结果");
  EXPECT_EQ(extract_rewritten_text(parse_json(R"({"output":"x","output_text":" 结果"})")), "结果");
  // An empty object, a non-string text and a text of only U+3000 all end in the same error, so
  // trimming treats the ideographic space as whitespace and a value left empty counts as missing.
  for (const char* reply : {R"({})", R"({"output":{"text":5}})", R"({"output_text":"\u3000"})"}) {
    try {
      extract_rewritten_text(parse_json(reply));
      FAIL() << reply;
    } catch (const BailianRequestError& e) {
      EXPECT_STREQ(e.what(), "Bailian response did not contain rewritten text");
    }
  }
}

TEST(RewriteReply, JsonObjectInsideAnAnswer) {
  const Json object = {{"a", 1}};
  // Each answer is paired with the object expected from it, or nullopt. Fences are stripped
  // whatever the case of the tag, prose around the braces is skipped, and a one-element array
  // yields its element while a two-element one yields nothing. A raw line break inside a string
  // makes the object unreadable, and a repeated key keeps its last value.
  const std::pair<const char*, std::optional<Json>> cases[] = {
      {"```json\n{\"a\":1}\n```", object},
      {"```JSON\n{\"a\":1}\n```", object},
      {"好的，以下是结果：{\"a\":1} 希望有帮助", object},
      {"[{\"a\":1}]", object},
      {"[{\"a\":1},{\"b\":2}]", std::nullopt},
      {"{\"a\":\"raw\nbreak\"}", std::nullopt},
      {"} before {", std::nullopt},
      {"no object", std::nullopt},
      {"{\"a\":1,\"a\":2}", Json{{"a", 2}}},
      {"``` {\"a\":1} ```", object},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(parse_json_object(answer), expected) << answer;
}

TEST(RewriteReply, AnswersWithoutAUsableObjectBecomeTheText) {
  EXPECT_EQ(parse_rewrite_generation("  just prose \n"), only_text("just prose"));
  EXPECT_EQ(parse_rewrite_generation("{}"), only_text("{}"));
  // The raw line break makes the object unreadable, so the whole answer becomes the text untouched
  // and its hashtags are never read.
  EXPECT_EQ(parse_rewrite_generation("{\"rewritten_text\":\"a\nb\",\"hashtags\":[\"x\"]}"),
            only_text("{\"rewritten_text\":\"a\nb\",\"hashtags\":[\"x\"]}"));
  // An empty answer gives an empty text rather than an error.
  EXPECT_EQ(parse_rewrite_generation(""), only_text(""));
}

TEST(RewriteReply, FieldsByFirstPresentKey) {
  EXPECT_EQ(parse_rewrite_generation(R"({"content":"  正文 "})").rewritten_text, "正文");
  // A present but unusable value is not replaced by a later key's.
  const std::string numeric = R"({"rewritten_text":5,"content":"正文"})";
  // The numeric rewritten_text still claims the field, so content is ignored and the whole answer
  // falls back to being the text.
  EXPECT_EQ(parse_rewrite_generation(numeric).rewritten_text, numeric);

  // A lone string under titles becomes a one-element candidate list, and that title fills
  // work_title, cover_title and title as well.
  RewriteGeneration g = parse_rewrite_generation(R"({"titles":"标题一"})");
  EXPECT_EQ(g.rewritten_text, R"({"titles":"标题一"})");
  EXPECT_EQ(g.title_candidates, List{"标题一"});
  EXPECT_EQ(g.work_title, "标题一");
  EXPECT_EQ(g.cover_title, "标题一");
  EXPECT_EQ(g.title, "标题一");

  g = parse_rewrite_generation(
      "```json\n{\"rewritten_text\":\"正文\",\"titles\":[\"标题一\",\"标题二\"],"
      "\"hashtags\":[\"#话题1\",\"话题1\",\"＃话题2\"]}\n```");
  // Fields in aggregate order are rewritten_text, work_title, cover_title, title,
  // title_candidates, sub_title and hashtags. "#话题1" and "话题1" reduce to the same tag and are kept
  // once, and the full-width ＃ is stripped too.
  EXPECT_EQ(g, (RewriteGeneration{"正文", "标题一", "标题二", "标题一", {"标题一", "标题二"}, std::nullopt,
                                  {"话题1", "话题2"}}));
}

TEST(RewriteReply, CandidatesKeepAtMostFour) {
  RewriteGeneration g =
      parse_rewrite_generation(R"({"title_candidates":["c1","c2","c3","c4","c5"],"title":"t"})");
  // The explicit title takes the first of four places, so only c1 to c3 fit and c4 and c5 are
  // dropped. cover_title then takes the second entry, c1.
  EXPECT_EQ(g.title_candidates, (List{"t", "c1", "c2", "c3"}));
  EXPECT_EQ(g.work_title, "t");
  EXPECT_EQ(g.cover_title, "c1");
  EXPECT_EQ(g.title, "t");

  g = parse_rewrite_generation(R"({"title_candidates":["c1","c2","c3","c4","c5"],"title":"t","work_title":"w"})");
  // work_title goes ahead of title, pushing one more candidate out: w, t, c1, c2. title then takes
  // the work title's value.
  EXPECT_EQ(g.title_candidates, (List{"w", "t", "c1", "c2"}));
  EXPECT_EQ(g.work_title, "w");
  EXPECT_EQ(g.title, "w");

  // A cover title of its own joins the end while there is room; the work title is never cut.
  g = parse_rewrite_generation(
      R"({"work_title":"一个非常非常非常长的作品标题不会被截短的哦","cover_title":"封面标题","sub_title":"你好，世界"})");
  EXPECT_EQ(g.work_title, "一个非常非常非常长的作品标题不会被截短的哦");
  EXPECT_EQ(g.title_candidates, (List{"一个非常非常非常长的作品标题不会被截短的哦", "封面标题"}));
  // The subtitle is cut at its first full-width comma.
  EXPECT_EQ(g.sub_title, "你好");
}

TEST(CoverText, LengthCountsHanCharactersAsciiRunsAndMarks) {
  // "AI" and "2024" each count as one run, and 数字人 and 最新玩法 count per character, giving 1+3+1+4 =
  // 9; spaces add nothing.
  EXPECT_EQ(cover_text_length("AI 数字人 2024 最新玩法"), 9u);
  // Full-width letters count one each rather than as a run: four letters, the mark and the emoji
  // make 6.
  EXPECT_EQ(cover_text_length("Ｆｕｌｌ！😀"), 6u);
  EXPECT_EQ(cover_text_length(" \u3000\n"), 0u);
}

TEST(CoverText, FittingTitlesAndSubtitles) {
  // Surrounding quotation marks and trailing marks are dropped, runs of whitespace become one
  // space, and text of only marks or blanks gives nullopt. Over-long text is cut to 16 characters,
  // as the 26-character line shows. The 36-character ASCII run counts as one, so that line fits
  // whole.
  const std::pair<Opt, Opt> titles[] = {
      {"打工人必看！月薪三千如何攒下第一个十万", "月薪三千如何攒下第一个十万"},
      {"“三个习惯让你更自律”", "三个习惯让你更自律"},
      {"真的？假的！", "真的？假的"},
      {"真的？假的？看完", "真的"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六", "一二三四五六七八九十一二三四五六"},
      {"《》！", std::nullopt},
      {"月薪  三千\n也能存钱", "月薪 三千 也能存钱"},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
      {"abcdefghijklmnopqrstuvwxyz0123456789，短", "abcdefghijklmnopqrstuvwxyz0123456789，短"},
      {"短，也短，还是短！长长长长长长长长长长长长长长长长长长长", "长长长长长长长长长长长长长长长长"},
  };
  for (const auto& [in, out] : titles) EXPECT_EQ(normalize_cover_title(in), out) << in.value_or("(none)");

  EXPECT_EQ(normalize_cover_subtitle("你好，世界"), "你好");
  EXPECT_EQ(normalize_cover_subtitle("一个方法，三步搞定，马上行动"), "一个方法");
  EXPECT_EQ(fit_cover_text(Opt("a，b"), 6, 16, true), "a，b");
}

TEST(CoverText, HashtagsAndTextLists) {
  // Leading # or ＃ and surrounding spaces are removed, and duplicates, empty strings and
  // non-strings are dropped. The list is capped at six, so "e" is lost.
  EXPECT_EQ(normalize_hashtags(parse_json(R"(["#减肥","减肥"," ＃ 健康 ","",3,"a","b","c","d","e"])")),
            (List{"减肥", "健康", "a", "b", "c", "d"}));
  // A single string becomes one tag. Only its leading mark is stripped and it is not split at the
  // second #.
  EXPECT_EQ(normalize_hashtags(Json("#减肥 #健康")), List{"减肥 #健康"});
  EXPECT_EQ(normalize_hashtags(Json(nullptr)), List{});
  // Items are trimmed and deduplicated, and null and object items are skipped; a non-array gives
  // an empty list.
  EXPECT_EQ(normalize_text_list(parse_json(R"([" a ","a",null,{"x":1},"b"])")), (List{"a", "b"}));
  EXPECT_EQ(normalize_text_list(Json(7)), List{});
  EXPECT_EQ(normalized_text(Json("\u3000x\u3000")), "x");
  EXPECT_EQ(normalized_text(Json(1)), std::nullopt);
}

// Rewrite and text generation records: trimming, limits counted before trimming, defaults.
#include <gtest/gtest.h>

#include <string>

#include "support/record_cases.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/rewrite.hpp"

using namespace tavirel_api;

namespace {

using tavirel_test::expect_refused;
using tavirel_test::Refused;

}  // namespace

// Checks the rewrite and text generation request and response records through rec::parse,
// rec::try_parse, rec::checked and rec::to_json. Requests trim their texts, but length limits are
// judged on the text as sent, so padding can push a value over a limit. Responses write every
// optional field with a default and give each record its own lists and usage object.
TEST(RewriteRequest, AcceptedInputs) {
  struct Case {
    Json input;
    const char* script_text;
    const char* provider;
    Json target_word_limit;
  };
  // Trimming removes newlines. provider defaults to tavirel. target_word_limit accepts 1 and
  // 10000, numeric text "300" becomes the integer 300, and null or absent is written as null.
  const Case cases[] = {
      {{{"script_text", " \n 今天 \n"}}, "今天", "tavirel", nullptr},
      {{{"script_text", "x"}, {"provider", "deepseek"}}, "x", "deepseek", nullptr},
      {{{"script_text", "x"}, {"target_word_limit", 1}}, "x", "tavirel", 1},
      {{{"script_text", "x"}, {"target_word_limit", 10000}}, "x", "tavirel", 10000},
      {{{"script_text", "x"}, {"target_word_limit", "300"}}, "x", "tavirel", 300},
      {{{"script_text", "x"}, {"target_word_limit", nullptr}}, "x", "tavirel", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const Json out = rec::to_json(rec::parse<RewriteRequest>(c.input, "body"));
    EXPECT_EQ(out, (Json{{"script_text", c.script_text}, {"provider", c.provider},
                         {"target_word_limit", c.target_word_limit}}));
  }
}

TEST(RewriteRequest, RefusedInputs) {
  // Blank text passes the length minimum and then fails the blank rule as value_error, while empty
  // text fails string_too_short. provider has a default but may not be null. 2.5 is refused as
  // int_from_float rather than rounded, and 0 and 10001 fall outside the range.
  const Refused cases[] = {
      {Json::object(), {"body", "script_text"}, "missing", "Field required"},
      {{{"script_text", "   "}}, {"body", "script_text"}, "value_error", "Value error, script_text must not be blank"},
      {{{"script_text", ""}}, {"body", "script_text"}, "string_too_short", nullptr},
      {{{"script_text", 5}}, {"body", "script_text"}, "string_type", nullptr},
      {{{"script_text", "x"}, {"provider", "openai"}}, {"body", "provider"}, "enum",
       "Input should be 'tavirel', 'bailian' or 'deepseek'"},
      {{{"script_text", "x"}, {"provider", nullptr}}, {"body", "provider"}, "enum", nullptr},
      {{{"script_text", "x"}, {"target_word_limit", 0}}, {"body", "target_word_limit"}, "greater_than_equal", nullptr},
      {{{"script_text", "x"}, {"target_word_limit", 10001}}, {"body", "target_word_limit"}, "less_than_equal", nullptr},
      {{{"script_text", "x"}, {"target_word_limit", 2.5}}, {"body", "target_word_limit"}, "int_from_float", nullptr},
  };
  for (const auto& c : cases) expect_refused<RewriteRequest>(c);
}

TEST(GenerateTextRequest, PurposeAndPrompt) {
  // prompt is trimmed, provider defaults to tavirel and purpose to generate_text. purpose is
  // trimmed too, and 64 characters are allowed.
  const auto plain = rec::parse<GenerateTextRequest>(Json{{"prompt", " hi "}}, "body");
  EXPECT_EQ(plain.prompt, "hi");
  EXPECT_EQ(plain.provider, RewriteProvider::tavirel);
  EXPECT_EQ(plain.purpose, "generate_text");
  EXPECT_EQ(rec::parse<GenerateTextRequest>(Json{{"prompt", "p"}, {"purpose", " title "}}).purpose, "title");
  EXPECT_EQ(rec::parse<GenerateTextRequest>(Json{{"prompt", "p"}, {"purpose", std::string(64, 'a')}}).purpose,
            std::string(64, 'a'));
  // 64 characters of three bytes each still fit.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "字";
  EXPECT_EQ(rec::parse<GenerateTextRequest>(Json{{"prompt", "p"}, {"purpose", wide}}).purpose, wide);

  // The 64 limit is checked before trimming: 64 letters plus one trailing space fail
  // string_too_long, though trimming would leave 64. A purpose with no prompt is reported as
  // prompt missing.
  const Refused cases[] = {
      {{{"prompt", "\t\n"}}, {"body", "prompt"}, "value_error", "Value error, value must not be blank"},
      {{{"prompt", ""}}, {"body", "prompt"}, "string_too_short", nullptr},
      {{{"purpose", "x"}}, {"body", "prompt"}, "missing", nullptr},
      {{{"prompt", "p"}, {"purpose", "  "}}, {"body", "purpose"}, "value_error", "Value error, value must not be blank"},
      {{{"prompt", "p"}, {"purpose", ""}}, {"body", "purpose"}, "string_too_short", nullptr},
      {{{"prompt", "p"}, {"purpose", std::string(65, 'a')}}, {"body", "purpose"}, "string_too_long", nullptr},
      {{{"prompt", "p"}, {"purpose", std::string(64, 'a') + " "}}, {"body", "purpose"}, "string_too_long", nullptr},
  };
  for (const auto& c : cases) expect_refused<GenerateTextRequest>(c);
}

TEST(RewriteResponse, MinimalRecordsWriteEveryFieldAndShareNothing) {
  const Json in = {{"provider", "bailian"}, {"source_text", "s"}, {"rewritten_text", "r"}};
  auto a = rec::parse<RewriteResponse>(in);
  const auto b = rec::parse<RewriteResponse>(in);
  // Every optional field is written: absent texts as null, lists as [] and usage as {}.
  EXPECT_EQ(dump_compact(rec::to_json(b)),
            R"({"provider":"bailian","source_text":"s","rewritten_text":"r","work_title":null,"cover_title":null,)"
            R"("title":null,"title_candidates":[],"sub_title":null,"hashtags":[],"request_id":null,"session_id":null,)"
            R"("usage":{}})");
  // Changing a's lists and usage leaves b untouched, so defaults are not shared between records.
  a.title_candidates.push_back("t");
  a.hashtags.push_back("#h");
  a.usage["total_tokens"] = 10;
  EXPECT_TRUE(b.title_candidates.empty());
  EXPECT_TRUE(b.hashtags.empty());
  EXPECT_EQ(b.usage, Json::object());

  // Built in code, the same checks hold; texts are kept exactly as given.
  RewriteResponse built;
  built.provider = RewriteProvider::deepseek;
  built.source_text = " s ";
  EXPECT_EQ(rec::checked(built), built);

  rec::Failures f;
  // try_parse collects both missing fields in field order rather than stopping at the first. With
  // no prefix, each location is just the field name.
  EXPECT_FALSE(rec::try_parse<RewriteResponse>(Json{{"source_text", "s"}}, f).has_value());
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].loc, Json::array({"provider"}));
  EXPECT_EQ(f[1].loc, Json::array({"rewritten_text"}));
}

TEST(GenerateTextResponse, UsageDefaultsToAnEmptyObject) {
  const auto r = rec::parse<GenerateTextResponse>(Json{{"provider", "tavirel"}, {"text", "t"}});
  EXPECT_EQ(dump_compact(rec::to_json(r)), R"({"provider":"tavirel","text":"t","usage":{}})");
  rec::Failures f;
  // usage must be an object, so the integer 3 fails dict_type.
  EXPECT_FALSE(rec::try_parse<GenerateTextResponse>(Json{{"provider", "tavirel"}, {"text", "t"}, {"usage", 3}}, f));
  EXPECT_EQ(f.at(0).type, "dict_type");
}

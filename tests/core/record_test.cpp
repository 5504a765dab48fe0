// The record layer: reading, checking and writing records as the API conventions say.
#include <gtest/gtest.h>

#include "support/record_cases.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/enums.hpp"

using namespace tavirel_api;

namespace {

// Nested record for Sample::items; its schema needs a non-empty label and keeps weight within 0 to
// 1.5, and the failure tests reach both limits through list indexes.
struct Item {
  std::string label;
  double weight = 1.0;
  static const rec::Schema<Item>& schema();
};

// Holds one field of each kind the record layer reads: text, integer, bool, optional text, two
// enumerations, a list, a JSON object, nested records, an optional date-time and a string map, so
// one schema exercises every reader.
struct Sample {
  std::string name;
  std::int64_t count = 0;
  bool flag = false;
  std::optional<std::string> note;
  WorkflowRunMode mode = WorkflowRunMode::auto_;
  JobStatus status = JobStatus::queued;
  std::vector<std::string> tags;
  Json extra = Json::object();
  std::vector<Item> items;
  std::optional<DateTime> when;
  rec::Map<std::string, std::string> labels;
  static const rec::Schema<Sample>& schema();
};

const rec::Schema<Item>& Item::schema() {
  // Built once on first call as a function-local static, so every parse shares one schema; the
  // lambda registers fields and their limits in the order given.
  static const rec::Schema<Item> s("Item", [](auto& s) {
    s.field("label", &Item::label).required().min_len(1);
    s.field("weight", &Item::weight).ge(0).le(1.5);
  });
  return s;
}

const rec::Schema<Sample>& Sample::schema() {
  // The order of these field calls is the order in which failures are reported and keys are
  // written, so count comes before status in a failure list.
  static const rec::Schema<Sample> s("Sample", [](auto& s) {
    // The length limit is checked on the text as given and the trim rule runs after it, so "  ab
    // " counts six characters and fails as too long although it trims to "ab".
    s.field("name", &Sample::name).required().max_len(5).rule(rec::trim_require("name must not be blank"));
    s.field("count", &Sample::count).ge(0).le(100);
    s.field("flag", &Sample::flag);
    // Blank notes become no value and others are trimmed, so " \t " reads as empty and " x y " as
    // "x y".
    s.field("note", &Sample::note).rule(rec::trim_or_null());
    s.field("mode", &Sample::mode);
    s.field("status", &Sample::status);
    s.field("tags", &Sample::tags).max_len(3);
    s.field("extra", &Sample::extra);
    s.field("items", &Sample::items);
    s.field("when", &Sample::when);
    s.field("labels", &Sample::labels);
    // Runs only after every field has passed; a thrown RuleError is reported at the record's own
    // location with "Value error, " before its text.
    s.record_rule([](Sample& r) {
      if (r.flag && !r.note) throw rec::RuleError("note is required when flag is set");
    });
  });
  return s;
}

rec::Failures failures_of(const Json& input) { return tavirel_test::failures_of<Sample>(input); }

// Uses "body" as the root location, so each failure path starts with "body" followed by the keys
// and list indexes down to the bad value.
Sample read(const Json& input) { return rec::parse<Sample>(input, "body"); }

}  // namespace

// Count accepts numeric text, whole floats and true as 1; flag accepts case-insensitive words such
// as "YES", "T" and "off" and the number 1. Cases that set flag also give a note, so the record
// rule does not fail.
TEST(RecordRead, AcceptedInputsPerFieldType) {
  struct Case {
    const char* input;
    std::int64_t count;
    bool flag;
  };
  const Case cases[] = {
      {R"({"name":"a","count":"5"})", 5, false},
      {R"({"name":"a","count":5.0})", 5, false},
      {R"({"name":"a","count":true})", 1, false},
      {R"({"name":"a","flag":"YES","note":"n"})", 0, true},
      {R"({"name":"a","flag":"off"})", 0, false},
      {R"({"name":"a","flag":1,"note":"n"})", 0, true},
      {R"({"name":"a","flag":"T","note":"n"})", 0, true},
  };
  for (const auto& c : cases) {
    Sample s = read(Json::parse(c.input));
    EXPECT_EQ(s.count, c.count) << c.input;
    EXPECT_EQ(s.flag, c.flag) << c.input;
  }
}

// Each refused input must give exactly one failure with its kind and path; the second item's empty
// label, for example, is reported at ["body","items",1,"label"].
TEST(RecordRead, RefusedInputsGiveTheirKindAndLocation) {
  struct Case {
    const char* input;
    const char* type;
    const char* loc;
  };
  const Case cases[] = {
      {R"({"name":5})", "string_type", R"(["body","name"])"},
      {R"({"name":"a","count":5.5})", "int_from_float", R"(["body","count"])"},
      {R"({"name":"a","count":"five"})", "int_parsing", R"(["body","count"])"},
      {R"({"name":"a","count":-1})", "greater_than_equal", R"(["body","count"])"},
      {R"({"name":"a","count":101})", "less_than_equal", R"(["body","count"])"},
      {R"({"name":"a","flag":"maybe"})", "bool_parsing", R"(["body","flag"])"},
      {R"({"name":"a","flag":2})", "bool_parsing", R"(["body","flag"])"},
      {R"({"name":"a","status":"Queued"})", "enum", R"(["body","status"])"},
      {R"({"name":"a","status":" queued"})", "enum", R"(["body","status"])"},
      {R"({"name":"a","mode":null})", "enum", R"(["body","mode"])"},
      {R"({"name":"a","tags":["a","b","c","d"]})", "too_long", R"(["body","tags"])"},
      {R"({"name":"a","tags":[1]})", "string_type", R"(["body","tags",0])"},
      {R"({"name":"a","extra":[]})", "dict_type", R"(["body","extra"])"},
      {R"({"name":"a","items":[{"label":"x"},{"label":""}]})", "string_too_short", R"(["body","items",1,"label"])"},
      {R"({"name":"a","items":[{"label":"x","weight":2}]})", "less_than_equal", R"(["body","items",0,"weight"])"},
      {R"({"name":"a","items":[{}]})", "missing", R"(["body","items",0,"label"])"},
      {R"({"name":"a","items":[3]})", "model_type", R"(["body","items",0])"},
      {R"({"name":"a","when":"2024-13-01"})", "datetime_from_date_parsing", R"(["body","when"])"},
      {R"({"name":"a","labels":{"k":1}})", "string_type", R"(["body","labels","k"])"},
      {R"({"name":"abcdef"})", "string_too_long", R"(["body","name"])"},
      {R"({})", "missing", R"(["body","name"])"},
      {R"([])", "model_type", R"(["body"])"},
      // Numbers too large for a double are the caller's error, whatever the field.
      {R"({"name":1e400})", "string_type", R"(["body","name"])"},
      {R"({"name":"a","count":1e400})", "finite_number", R"(["body","count"])"},
      {R"({"name":"a","items":[{"label":"x","weight":-1e400}]})", "finite_number", R"(["body","items",0,"weight"])"},
      {R"({"name":"a","when":1e400})", "datetime_type", R"(["body","when"])"},
  };
  for (const auto& c : cases) {
    auto f = failures_of(parse_json(c.input));
    // ASSERT ends the test on a wrong count, so f[0] is never read from an empty list.
    ASSERT_EQ(f.size(), 1u) << c.input;
    EXPECT_EQ(f[0].type, c.type) << c.input;
    EXPECT_EQ(f[0].loc.dump(), c.loc) << c.input;
  }
}

// A failure serialises as type, loc, msg, input and ctx in that order, and the enum failure lists
// every allowed text. For a missing field the input is the whole enclosing object, and no ctx key
// is written.
TEST(RecordRead, FailureEntriesCarryMessageInputAndContext) {
  auto f = failures_of(Json::parse(R"({"name":"a","status":"Queued","count":-1})"));
  ASSERT_EQ(f.size(), 2u);
  // Declared order: count before status.
  EXPECT_EQ(f[0].to_json().dump(),
            R"({"type":"greater_than_equal","loc":["body","count"],"msg":"Input should be greater than or equal to 0","input":-1,"ctx":{"ge":0}})");
  EXPECT_EQ(f[1].msg, "Input should be 'queued', 'running', 'succeeded' or 'failed'");
  EXPECT_EQ(f[1].ctx["expected"], "'queued', 'running', 'succeeded' or 'failed'");

  auto missing = failures_of(Json::parse(R"({"x":1})"));
  EXPECT_EQ(missing[0].to_json().dump(),
            R"({"type":"missing","loc":["body","name"],"msg":"Field required","input":{"x":1}})");
}

TEST(RecordRead, RulesTrimAndRefuseBlankText) {
  // Trimming removes U+3000 and U+00A0 as well as ASCII spaces, leaving "ab".
  EXPECT_EQ(read(Json::parse("{\"name\":\"\\u3000ab \\u00a0\"}")).name, "ab");
  EXPECT_FALSE(read(Json::parse(R"({"name":"a","note":" \t "})")).note.has_value());
  EXPECT_EQ(*read(Json::parse(R"({"name":"a","note":" x y "})")).note, "x y");

  // Three spaces pass the five-character limit, trim to nothing and then fail the blank rule as a
  // value_error whose ctx holds an empty error object.
  auto f = failures_of(Json::parse(R"({"name":"   "})"));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].type, "value_error");
  EXPECT_EQ(f[0].msg, "Value error, name must not be blank");
  EXPECT_EQ(f[0].ctx.dump(), R"({"error":{}})");
  // Limits count the text as given, before the rule trims it.
  EXPECT_EQ(failures_of(Json::parse(R"({"name":"  ab  "})"))[0].type, "string_too_long");
}

TEST(RecordRead, RecordRulesRunOnlyWhenEveryFieldPassed) {
  auto f = failures_of(Json::parse(R"({"name":"a","flag":true})"));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].msg, "Value error, note is required when flag is set");
  EXPECT_EQ(f[0].loc.dump(), R"(["body"])");

  // A failing field hides the record rule.
  auto g = failures_of(Json::parse(R"({"name":"a","flag":true,"count":-5})"));
  // The count failure keeps the record rule from running, so only one failure comes back even
  // though flag is set without a note.
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].type, "greater_than_equal");
}

// Each record gets its own default list and object, so changing a's tags and extra leaves b empty;
// the unknown key is dropped and never written back.
TEST(RecordRead, DefaultsAreFreshAndUnknownKeysIgnored) {
  Sample a = read(Json::parse(R"({"name":"a","unknown":{"deep":1}})"));
  Sample b = read(Json::parse(R"({"name":"b"})"));
  a.tags.push_back("x");
  a.extra["k"] = 1;
  EXPECT_TRUE(b.tags.empty());
  EXPECT_TRUE(b.extra.empty());
  EXPECT_EQ(b.mode, WorkflowRunMode::auto_);
  EXPECT_EQ(rec::to_json(b).dump().find("unknown"), std::string::npos);
}

TEST(RecordWrite, EveryFieldInDeclaredOrderWithNulls) {
  // Output keeps every field in declared order, with absent optionals as null. Map keys stay in
  // input order, and a zero UTC offset is written as Z with six fraction digits.
  Sample s = read(Json::parse(R"({"labels":{"b":"2","a":"1"},"name":"a","when":"2024-05-01T10:00:00.5+00:00"})"));
  EXPECT_EQ(dump_compact(rec::to_json(s)),
            R"({"name":"a","count":0,"flag":false,"note":null,"mode":"auto","status":"queued","tags":[],"extra":{},)"
            R"("items":[],"when":"2024-05-01T10:00:00.500000Z","labels":{"b":"2","a":"1"}})");
  EXPECT_EQ(dump_compact(rec::to_json(s, {.exclude_none = true})).find("null"), std::string::npos);
}

TEST(RecordWrite, DateTimeForms) {
  // Zero offsets become Z and other offsets are kept. Text without an offset stays without one,
  // missing seconds become :00, and a bare date becomes midnight.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00", "2024-05-01T10:00:00"},
      {"2024-05-01 10:00", "2024-05-01T10:00:00"},
      {"2024-05-01T10:00:00+08:00", "2024-05-01T10:00:00+08:00"},
      {"2024-05-01", "2024-05-01T00:00:00"},
  };
  for (const auto& [in, out] : cases) {
    Sample s = read(Json{{"name", "a"}, {"when", in}});
    EXPECT_EQ(rec::to_json(s)["when"], out) << in;
  }
  // 1700000000000 ms is 1700000000 s, which is written as 2023-11-14T22:13:20Z.
  Sample epoch = read(Json{{"name", "a"}, {"when", 1700000000000}});  // milliseconds
  EXPECT_EQ(rec::to_json(epoch)["when"], "2023-11-14T22:13:20Z");
}

// checked and parse_stored apply the same schema to records made in code or read from storage, and
// throw InternalValidationError on a breach: here count 500 over 100, and -1 under 0.
TEST(RecordBuild, RecordsBuiltInCodeAreCheckedAsInternalErrors) {
  Sample s;
  s.name = "a";
  EXPECT_NO_THROW(rec::checked(s));
  s.count = 500;
  EXPECT_THROW(rec::checked(s), rec::InternalValidationError);
  EXPECT_THROW(rec::parse_stored<Sample>(Json::parse(R"({"name":"a","count":-1})")), rec::InternalValidationError);
}

// Texts may use hyphens or underscores depending on the value. from_text is case-sensitive and
// returns an empty optional for unknown text, and expected_values quotes the texts and joins the
// last two with "or".
TEST(Enumerations, TextsRoundTrip) {
  EXPECT_EQ(rec::to_text(BrowserProvider::chrome_for_testing), "chrome-for-testing");
  EXPECT_EQ(rec::from_text<BrowserTaskStatus>("waiting_for_user"), BrowserTaskStatus::waiting_for_user);
  EXPECT_FALSE(rec::from_text<BrowserTaskStatus>("Waiting_for_user").has_value());
  EXPECT_EQ(rec::expected_values<PublishScheduleMode>(), "'now' or 'schedule'");
}

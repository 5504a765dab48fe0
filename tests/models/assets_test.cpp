// Asset and library records: the trimming rules of the library requests, fresh defaults and the
// written form of assets and items.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/record_cases.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/assets.hpp"

using namespace tavirel_api;

namespace {

using tavirel_test::expect_kept;
using tavirel_test::expect_refused;
using tavirel_test::Kept;
using tavirel_test::Refused;

Json asset_json() {
  return Json{{"asset_id", "asset_1"},   {"asset_type", "audio"},    {"original_name", "ref.wav"},
              {"stored_name", "x.wav"},  {"path", "/data/x.wav"},    {"size_bytes", 1024},
              {"created_at", "2024-03-04T05:06:07.000001+00:00"}};
}

const char* const kBlank = "Value error, value must not be blank";

}  // namespace

// Outer whitespace is trimmed and inner spaces are kept. The two refusals differ by input: an
// empty string fails the length check as string_too_short, while whitespace-only passes it and
// then fails the blank check as value_error, with a message that names the field.
TEST(LibraryCategoryRequest, Reading) {
  expect_kept<LibraryCategoryRequest>({{{"name", "  Voices  "}}, "name", "Voices"});
  expect_kept<LibraryCategoryRequest>({{{"name", "男声 旁白"}}, "name", "男声 旁白"});
  const Refused refused[] = {
      {{{"name", "   "}}, {"body", "name"}, "value_error", "Value error, name must not be blank"},
      {{{"name", ""}}, {"body", "name"}, "string_too_short", "String should have at least 1 character"},
      {Json::object(), {"body", "name"}, "missing", "Field required"},
      {{{"name", nullptr}}, {"body", "name"}, "string_type", nullptr},
  };
  // Each Refused row is input, expected failure location, failure type and message; the same
  // helper runs every row against LibraryCategoryRequest.
  for (const auto& c : refused) expect_refused<LibraryCategoryRequest>(c);
}

TEST(CreateLibraryItemRequest, Reading) {
  // base holds only the three required fields. The with lambda copies base and overrides one key,
  // so each case differs from a valid request in exactly one field.
  const Json base = {{"asset_id", "asset_1"}, {"name", "n"}, {"category", "c"}};
  auto with = [&](const char* key, Json value) {
    Json j = base;
    j[key] = std::move(value);
    return j;
  };
  // Tags are trimmed one by one and blank entries dropped, but duplicates stay: {" a ", "", "b", "
  // ", "a"} becomes {"a", "b", "a"}, and {" "} becomes []. Absent tags and metadata default to []
  // and {}, and metadata passes through unchanged. The name case strips U+3000 ideographic spaces,
  // so trimming covers more than ASCII whitespace.
  const Kept kept[] = {
      {with("asset_id", " asset_1 "), "asset_id", "asset_1"},
      {with("name", "\u3000旁白\u3000"), "name", "旁白"},
      {with("tags", {" a ", "", "b", "   ", "a"}), "tags", {"a", "b", "a"}},
      {with("tags", {" "}), "tags", Json::array()},
      {base, "tags", Json::array()},
      {base, "metadata", Json::object()},
      {with("metadata", {{"reference_text", "你好"}, {"n", 1}}), "metadata", {{"reference_text", "你好"}, {"n", 1}}},
  };
  for (const auto& c : kept) expect_kept<CreateLibraryItemRequest>(c);

  // A whitespace-only category fails with the generic kBlank message, not a field-named one. An
  // empty asset_id or name fails the length check first. Tags given as "a,b" are refused as
  // list_type rather than split. A null inside tags is located by its index, ("body", "tags", 1).
  const Refused refused[] = {
      {with("category", "\n\t"), {"body", "category"}, "value_error", kBlank},
      {with("asset_id", ""), {"body", "asset_id"}, "string_too_short", nullptr},
      {with("name", ""), {"body", "name"}, "string_too_short", nullptr},
      {with("tags", "a,b"), {"body", "tags"}, "list_type", nullptr},
      {with("tags", {"a", nullptr}), {"body", "tags", 1}, "string_type", nullptr},
      {with("metadata", "x"), {"body", "metadata"}, "dict_type", nullptr},
  };
  for (const auto& c : refused) expect_refused<CreateLibraryItemRequest>(c);
}

// try_parse gathers every failure instead of stopping at the first. Three blank fields give three
// failures, in the order the record declares them, each at its own location.
TEST(CreateLibraryItemRequest, EveryBlankFieldFails) {
  rec::Failures f;
  EXPECT_FALSE(rec::try_parse<CreateLibraryItemRequest>(
                   Json{{"asset_id", " "}, {"name", "\u3000"}, {"category", "\n\t"}}, f, "body")
                   .has_value());
  // ASSERT rather than EXPECT, so the indexed loop below never reads past the end of f when the
  // count is wrong.
  ASSERT_EQ(f.size(), 3u);
  const char* fields[] = {"asset_id", "name", "category"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f[i].loc, Json::array({"body", fields[i]}));
    EXPECT_EQ(f[i].type, "value_error");
    EXPECT_EQ(f[i].msg, kBlank);
    // A blank-field failure written as JSON carries a ctx object whose error member is an empty
    // object.
    EXPECT_EQ(f[i].to_json().at("ctx"), (Json{{"error", Json::object()}}));
  }
}

// Two records parsed from one input must not share default containers. Growing a's tags and
// metadata must leave b's tags empty and b's metadata {}.
TEST(CreateLibraryItemRequest, DefaultsAreFreshPerRecord) {
  const Json in = {{"asset_id", "a"}, {"name", "n"}, {"category", "c"}};
  auto a = rec::parse<CreateLibraryItemRequest>(in);
  const auto b = rec::parse<CreateLibraryItemRequest>(in);
  a.tags.push_back("x");
  a.metadata["k"] = 1;
  EXPECT_TRUE(b.tags.empty());
  EXPECT_EQ(b.metadata, Json::object());
}

// Every field is optional here. A name or category that is blank or empty after trimming becomes
// null instead of failing, as it would in the create request. A tag list of only blanks becomes
// [], while absent or null tags stay null, so [] and null remain distinct. Null values inside
// metadata are kept.
TEST(UpdateLibraryItemRequest, NullLeavesBlankTagsClear) {
  const Kept kept[] = {
      {{{"name", "\u3000\u3000"}}, "name", nullptr},
      {{{"name", " new "}}, "name", "new"},
      {{{"category", ""}}, "category", nullptr},
      {{{"category", nullptr}}, "category", nullptr},
      {{{"tags", {"", "  "}}}, "tags", Json::array()},
      {{{"tags", {" x ", "y"}}}, "tags", {"x", "y"}},
      {{{"tags", nullptr}}, "tags", nullptr},
      {Json::object(), "tags", nullptr},
      {{{"metadata", {{"a", nullptr}}}}, "metadata", {{"a", nullptr}}},
  };
  for (const auto& c : kept) expect_kept<UpdateLibraryItemRequest>(c);
  // An empty body writes every field, each as null, in declaration order.
  EXPECT_EQ(dump_compact(rec::to_json(rec::parse<UpdateLibraryItemRequest>(Json::object(), "body"))),
            R"({"name":null,"category":null,"tags":null,"metadata":null})");

  // A metadata array is refused as dict_type, and the number 1 is not turned into a string for
  // name.
  const Refused refused[] = {
      {{{"metadata", Json::array()}}, {"body", "metadata"}, "dict_type", nullptr},
      {{{"name", 1}}, {"body", "name"}, "string_type", nullptr},
  };
  for (const auto& c : refused) expect_refused<UpdateLibraryItemRequest>(c);
}

// Output keys follow the record's declaration order. The absent mime_type is written as null and
// the absent metadata as {}. The +00:00 offset in created_at is rewritten as Z, with the
// microseconds kept.
TEST(AssetRecord, WrittenForm) {
  const Json out = rec::to_json(rec::parse<AssetRecord>(asset_json(), "body"));
  EXPECT_EQ(dump_compact(out),
            R"({"asset_id":"asset_1","asset_type":"audio","original_name":"ref.wav","stored_name":"x.wav",)"
            R"("path":"/data/x.wav","size_bytes":1024,"mime_type":null,"metadata":{},)"
            R"("created_at":"2024-03-04T05:06:07.000001Z"})");

  // A temporary asset has no metadata; a stray key is dropped, not kept.
  Json temp = asset_json();
  // A temporary asset is keyed by temp_asset_id in place of asset_id.
  temp.erase("asset_id");
  temp["temp_asset_id"] = "tmp_1";
  temp["metadata"] = Json{{"x", 1}};
  // 5.0 has no fractional part and is read as the integer 5; 1.5 below is refused as
  // int_from_float.
  temp["size_bytes"] = 5.0;
  const Json temp_out = rec::to_json(rec::parse<TemporaryAssetRecord>(temp));
  EXPECT_FALSE(temp_out.contains("metadata"));
  EXPECT_EQ(temp_out.at("size_bytes"), 5);
  // temp_asset_id was appended last to the input yet is written first, so output key order comes
  // from the record, not the input.
  EXPECT_EQ(temp_out.begin().key(), "temp_asset_id");

  Json bad = asset_json();
  bad["size_bytes"] = 1.5;
  expect_refused<AssetRecord>({bad, {"body", "size_bytes"}, "int_from_float", nullptr});
  bad = asset_json();
  // Enum matching is case-sensitive: "Audio" is refused, and the message lists all six accepted
  // values.
  bad["asset_type"] = "Audio";
  expect_refused<AssetRecord>({bad, {"body", "asset_type"}, "enum",
                               "Input should be 'audio', 'video', 'image', 'subtitle', 'document' or 'other'"});
}

TEST(LibraryRecords, NestedAssetAndWrittenForm) {
  const Json item = {{"item_id", "item_1"},
                     {"library_type", "voice"},
                     {"asset_id", "asset_1"},
                     {"asset", asset_json()},
                     {"name", "n"},
                     {"category", "c"},
                     {"created_at", "2024-03-04T05:06:07"},
                     {"updated_at", "2024-03-04T05:06:08Z"}};
  // The nested asset is read as a full asset record. tags and metadata, absent from the input,
  // appear in the written keys with their defaults.
  const Json out = rec::to_json(rec::parse<LibraryItemRecord>(item, "body"));
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"item_id", "library_type", "asset_id", "asset", "name", "category",
                                            "tags", "metadata", "created_at", "updated_at"}));
  // A time without an offset is written without one, and a time given with Z keeps its Z.
  EXPECT_EQ(out.at("created_at"), "2024-03-04T05:06:07");
  EXPECT_EQ(out.at("updated_at"), "2024-03-04T05:06:08Z");
  // The nested asset gets its own fresh metadata default of {}.
  EXPECT_EQ(out.at("asset").at("metadata"), Json::object());

  Json bad = item;
  bad["asset"]["asset_type"] = "music";
  // Failure locations nest through the parent field: body, asset, asset_type.
  expect_refused<LibraryItemRecord>({bad, {"body", "asset", "asset_type"}, "enum", nullptr});
  bad = item;
  bad["asset"].erase("path");
  expect_refused<LibraryItemRecord>({bad, {"body", "asset", "path"}, "missing", "Field required"});
  bad = item;
  bad["library_type"] = "music";
  // library_type accepts only the two values listed in the message.
  expect_refused<LibraryItemRecord>({bad, {"body", "library_type"}, "enum", "Input should be 'voice' or 'avatar'"});

  const Json category = {{"library_type", "avatar"},
                         {"name", "主播"},
                         {"created_at", "2024-03-04T05:06:07+00:00"},
                         {"updated_at", "2024-03-04T13:06:07+08:00"}};
  // A +00:00 offset is rewritten as Z, but +08:00 is written as given and not converted to UTC, so
  // only a zero offset changes form.
  EXPECT_EQ(dump_compact(rec::to_json(rec::parse<LibraryCategoryRecord>(category))),
            R"({"library_type":"avatar","name":"主播","created_at":"2024-03-04T05:06:07Z",)"
            R"("updated_at":"2024-03-04T13:06:07+08:00"})");

  // The string "2" for deleted_library_items is read and written as the integer 2.
  EXPECT_EQ(dump_compact(rec::to_json(rec::parse<DeleteAssetResponse>(
                Json{{"deleted_asset", "asset_1"}, {"deleted_library_items", "2"}}))),
            R"({"deleted_asset":"asset_1","deleted_library_items":2})");
}

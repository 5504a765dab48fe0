/*
 * Tests the script extraction cache and the identifier helpers that its keys are built from.
 * stable_identifiers turns pasted text into "aweme:" and "url:" identifiers. make_keys prefixes
 * them with a trimmed, lowercased platform and drops repeats, and scoped_cache_keys puts an ASR
 * scope in front. CopyScriptExtractionCache stores one JSON file per key, named by the key's
 * SHA-256 hex, holding the key, a UTC timestamp and the response without assets. The file tests
 * check the layout, the round trip, which responses are skipped, that damaged files read as misses
 * and stay as they are, and that a failed write keeps the earlier entry.
 */
#include "tavirel_api/copy_extract/script_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/digest.hpp"

using namespace tavirel_api;
using tavirel_test::keys_of;
using tavirel_test::read_text;
using tavirel_test::TempDir;
using tavirel_test::write_text;
namespace fs = std::filesystem;

namespace {

using Ids = std::vector<std::string>;

// Builds a completed Douyin response with three of the four asset members filled, so tests can see
// that storing drops them; the script is a parameter so callers can make blank or distinguishable
// entries.
CopyScriptExtractResponse completed(const std::string& script = "这是文案") {
  CopyScriptExtractResponse r;
  r.source_platform = CopyResultPlatform::douyin;
  r.title = "标题";
  r.hashtags = {"旅行"};
  r.script_text = script;
  r.status = CopyScriptExtractStatus::completed;
  r.asr_engine = "funasr";
  r.warnings = {"注意"};
  // The diagnostics must survive a round trip unchanged, so the round-trip test compares them with
  // the original.
  r.diagnostics = Json::parse(R"({"pipeline":"copy_extract","cache_hit":false,"timings":{"total_ms":1.5}})");
  AssetRecord asset;
  asset.asset_id = "a1";
  asset.asset_type = AssetType::video;
  // The chained assignment gives the asset the same original and stored name.
  asset.original_name = asset.stored_name = "v.mp4";
  asset.path = "/x/v.mp4";
  r.media_asset = asset;
  r.audio_asset = asset;
  TemporaryAssetRecord temp;
  temp.temp_asset_id = "temp-1";
  r.media_temp_asset = temp;
  return r;
}

}  // namespace

// Each case pairs an input with the exact identifiers expected, in order. Ten digits give an
// "aweme:" identifier and nine give none. Links lose their scheme, query and trailing slash, their
// host is lowercased, and trailing ASCII punctuation such as "." or ";" is cut off.
TEST(StableIdentifiers, VideoNumbersLongNumbersAndLinks) {
  struct Case {
    std::optional<std::string> value;
    Ids ids;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {" \u3000 ", {}},
      {"https://www.douyin.com/video/7301234567890123456?x=1",
       {"aweme:7301234567890123456", "url:www.douyin.com/video/7301234567890123456"}},
      {"7301234567890123456", {"aweme:7301234567890123456"}},
      {"1234567890", {"aweme:1234567890"}},
      {"123456789", {}},
      // superscript and circled digits count for a whole number, not for a video path
      {"①②③④⑤⑥⑦⑧⑨¹", {"aweme:①②③④⑤⑥⑦⑧⑨¹"}},
      {"复制打开抖音 https://v.douyin.com/iRNBho6u/，看看", {"url:v.douyin.com/iRNBho6u"}},
      {"a https://A.com/p. b https://b.com/q;", {"url:a.com/p", "url:b.com/q"}},
      // a full-width bracket after a link stays part of it
      {"（https://c.com/x）", {"url:c.com/x）"}},
      {"https://x.com/a!https://y.com/b", {"url:x.com/a", "url:y.com/b"}},
      {"plain words only", {}},
      // no http run: the whole text is the candidate, any scheme with an authority counts
      {"ftp://files.example/a/", {"url:files.example/a"}},
      // user information and port belong to the authority
      {"https://User@Host.example:8080/P/", {"url:user@host.example:8080/P"}},
      // a malformed link gives no identifier, and no error
      {"http://[abc", {}},
      {"看 http://[abc/video/123 和 https://ok.example/v", {"aweme:123", "url:ok.example/v"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stable_identifiers(c.value), c.ids) << c.value.value_or("<none>");
}

// Every form differs from the plain address only in scheme, host case, trailing slashes, query,
// fragment or ";params", and each must give the plain address's identifiers.
TEST(StableIdentifiers, OneIdentifierForTheFormsOfOneAddress) {
  const auto plain = stable_identifiers(std::string("http://example.com/Path/x"));
  for (const char* form : {"HTTPS://EXAMPLE.COM/Path/x/", "https://example.com/Path/x?q=1#frag",
                           "https://example.com/Path/x;params", "http://example.com/Path/x///"})
    EXPECT_EQ(stable_identifiers(std::string(form)), plain) << form;
  // Path case is kept, so a lowercase path is a different identifier.
  EXPECT_NE(stable_identifiers(std::string("http://example.com/path/x")), plain);
  EXPECT_EQ(stable_identifier(std::string("words")), std::nullopt);
  // The null entry and the link-free text give nothing, so the first identifier comes from the
  // bare ten-digit number, ahead of the later link.
  EXPECT_EQ(first_stable_identifier({std::nullopt, "words", "1234567890", "http://a.b/c"}), "aweme:1234567890");
}

TEST(ScriptCacheKeys, PlatformNormalisedKeysWithoutRepeats) {
  // The directory does not exist, and key building never touches the disk.
  CopyScriptExtractionCache cache("/nonexistent");
  const std::string link = "https://www.douyin.com/video/42";
  // " Douyin " is trimmed and lowercased, the null entry is skipped, and the repeated link adds
  // its two identifiers only once.
  EXPECT_EQ(cache.make_keys(" Douyin ", {std::nullopt, link, link}),
            (Ids{"douyin:aweme:42", "douyin:url:www.douyin.com/video/42"}));
  // An empty platform still keeps the colon separator in front of the identifier.
  EXPECT_EQ(cache.make_keys("", {"1234567890"}), Ids{":aweme:1234567890"});
  EXPECT_TRUE(cache.make_keys("generic", {"no link", std::nullopt}).empty());
  EXPECT_EQ(cache.make_key("GENERIC", {"none", link}), "generic:aweme:42");
  EXPECT_EQ(cache.make_key("generic", {"none"}), std::nullopt);
  // The engine is trimmed and lowercased, and an empty language is written as "unknown" in the
  // scope.
  EXPECT_EQ(script_cache_scope(" FunASR ", ""), "asr:funasr:unknown:beam2");
  EXPECT_EQ(scoped_cache_keys(&cache, "asr:x:zh:beam2", "douyin", {"1234567890"}),
            Ids{"asr:x:zh:beam2:douyin:aweme:1234567890"});
  // Without a cache there are no keys at all, whatever the input.
  EXPECT_TRUE(scoped_cache_keys(nullptr, "s", "douyin", {"1234567890"}).empty());
}

// Each test gets a fresh temporary directory, and the cache folder two levels below it does not
// exist until something is stored.
class ScriptCacheFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp.path() / "cache" / "copy-script-extract";
  // Members are initialised in declaration order, so dir is already built when the cache is
  // constructed with it.
  CopyScriptExtractionCache cache{dir};
};

TEST_F(ScriptCacheFiles, EntryFileFormat) {
  const std::string key = "asr:funasr:zh:beam2:douyin:aweme:42";
  cache.put(key, completed());
  // The file name is the SHA-256 hex of the key plus ".json", so keys with any characters map to a
  // flat folder.
  const fs::path file = dir / (sha256_hex(key) + ".json");
  EXPECT_EQ(cache.path_for_key(key), file);
  const std::string text = read_text(file);
  ASSERT_FALSE(text.empty());
  // The document is written with a two-space indent and no final newline.
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"key\": "), std::string::npos);
  // Non-ASCII text is written as raw UTF-8 and not as escape sequences.
  EXPECT_NE(text.find("这是文案"), std::string::npos);  // raw UTF-8, no escapes
  const Json doc = Json::parse(text);
  // The top-level members appear in this fixed order.
  EXPECT_EQ(keys_of(doc), (Ids{"key", "cached_at", "response"}));
  EXPECT_EQ(doc["key"], key);
  const std::string cached_at = doc["cached_at"];
  // cached_at is an ISO timestamp in UTC, with an explicit "+00:00" offset.
  EXPECT_TRUE(cached_at.ends_with("+00:00")) << cached_at;
  EXPECT_TRUE(DateTime::from_isoformat(cached_at).has_offset());
  EXPECT_EQ(keys_of(doc["response"]),
            (Ids{"source_platform", "title", "hashtags", "script_text", "status", "media_asset", "audio_asset",
                 "media_temp_asset", "audio_temp_asset", "asr_engine", "warnings", "diagnostics"}));
  // The asset members are written as null even though completed() filled three of them.
  for (const char* member : {"media_asset", "audio_asset", "media_temp_asset", "audio_temp_asset"})
    EXPECT_TRUE(doc["response"][member].is_null()) << member;
  // The write goes through a sibling ".tmp" file, and no such file may remain after a put that
  // succeeded.
  EXPECT_FALSE(fs::exists(dir / (sha256_hex(key) + ".tmp")));
}

TEST_F(ScriptCacheFiles, RoundTripWithoutAssetsAndUnstorableResponsesSkipped) {
  const auto given = completed();
  // The repeated "k1" is written once, which the file count of 2 below confirms.
  cache.put_many({"k1", "k2", "k1"}, given);
  const auto back = cache.get("k2");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->script_text, "这是文案");
  EXPECT_FALSE(back->media_asset || back->audio_asset || back->media_temp_asset);
  EXPECT_EQ(back->diagnostics, given.diagnostics);
  // The asset stripping works on a copy, so the caller's response keeps its assets.
  EXPECT_TRUE(given.media_asset.has_value());  // the caller's response is unchanged
  // Each file records its own key, even though both hold the same response.
  EXPECT_NE(Json::parse(read_text(cache.path_for_key("k1")))["key"], Json::parse(read_text(cache.path_for_key("k2")))["key"]);

  // A partial status, a script made only of spaces, an ideographic space and a newline, a null key
  // and an empty key are each skipped without error.
  auto partial = completed("部分");
  partial.status = CopyScriptExtractStatus::partial;
  cache.put("p", partial);
  cache.put("blank", completed(" \u3000\n"));
  cache.put(std::nullopt, completed());
  cache.put("", completed());
  EXPECT_FALSE(fs::exists(cache.path_for_key("p")));
  EXPECT_FALSE(fs::exists(cache.path_for_key("blank")));
  // Only "k1" and "k2" are on disk.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(ScriptCacheFiles, RewriteRenewsTheEntry) {
  cache.put("k", completed("一"));
  const std::string first = Json::parse(read_text(cache.path_for_key("k")))["cached_at"];
  // The short pause makes sure the second write gets a different cached_at.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  cache.put("k", completed("二"));
  const Json doc = Json::parse(read_text(cache.path_for_key("k")));
  EXPECT_NE(doc["cached_at"], first);
  EXPECT_EQ(cache.get("k")->script_text, "二");
}

// Each damaged content must read as a miss, not an error: invalid JSON, an array, a missing or
// invalid response, bad UTF-8, and 100000 nested brackets.
TEST_F(ScriptCacheFiles, DamagedFilesAreMissesAndStay) {
  fs::create_directories(dir);
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"invalid", "{not json"},
      {"array", "[1, 2]"},
      {"no-response", R"({"key": "x"})"},
      {"bad-response", R"({"response": {"source_platform": "tiktok", "script_text": "x", "status": "completed"}})"},
      {"bad-utf8", "{\"response\": \"\xff\"}"},
      {"deep", std::string(100000, '[')},
  };
  for (const auto& [key, content] : damaged) {
    write_text(cache.path_for_key(key), content);
    EXPECT_EQ(cache.get(key), std::nullopt) << key;
    // A failed read neither deletes nor rewrites the file.
    EXPECT_EQ(read_text(cache.path_for_key(key)), content) << key;
  }
  // A folder where a file should be is no entry either.
  fs::create_directories(cache.path_for_key("folder"));
  EXPECT_EQ(cache.get("folder"), std::nullopt);
}

// A leading byte order mark is skipped, and the key stored inside the file is not compared with
// the key asked for.
TEST_F(ScriptCacheFiles, ByteOrderMarkAndForeignKeyAreRead) {
  Json doc = Json::object();
  doc["key"] = "someone else";
  doc["cached_at"] = "2020-01-01T00:00:00+00:00";
  doc["response"] = rec::to_json(completed("旧的"));
  // The prefix is the three-byte UTF-8 byte order mark.
  write_text(cache.path_for_key("mine"), "\xEF\xBB\xBF" + dump_indented(doc));
  ASSERT_TRUE(cache.get("mine"));
  EXPECT_EQ(cache.get("mine")->script_text, "旧的");
}

// get_any tries keys in order and returns the first hit; empty lists and empty keys give nothing.
TEST_F(ScriptCacheFiles, GetAnyStopsAtTheFirstHit) {
  EXPECT_EQ(cache.get_any({}), std::nullopt);
  EXPECT_EQ(cache.get_any({"", ""}), std::nullopt);
  // Look-ups never create the cache folder.
  EXPECT_FALSE(fs::exists(dir));
  cache.put("second", completed("二"));
  cache.put("third", completed("三"));
  // "first" misses, so the answer comes from "second" and "third" is never read.
  EXPECT_EQ(cache.get_any({"first", "second", "third"})->script_text, "二");
}

// Both branches make a put throw and then check that the old entry still reads back whole.
TEST_F(ScriptCacheFiles, AFailedWriteLeavesThePreviousEntryWhole) {
  // Root ignores permission bits, so this branch blocks the temporary name with a folder instead.
  if (geteuid() == 0) {
    // Root writes through permissions: make the temporary name a folder instead.
    cache.put("k", completed("旧"));
    auto tmp_path = cache.path_for_key("k");
    tmp_path.replace_extension(".tmp");
    fs::create_directories(tmp_path);
    EXPECT_ANY_THROW(cache.put("k", completed("新")));
    EXPECT_EQ(cache.get("k")->script_text, "旧");
    // put_many stops at the failing key.
    EXPECT_ANY_THROW(cache.put_many({"a", "k", "b"}, completed("新")));
    EXPECT_TRUE(cache.get("a"));
    EXPECT_FALSE(cache.get("b"));
    return;
  }
  cache.put("k", completed("旧"));
  // Without write permission on the folder, no temporary file can be created in it.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_ANY_THROW(cache.put("k", completed("新")));
  // Permissions are restored before reading, and so that TempDir can delete the folder.
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(cache.get("k")->script_text, "旧");
}

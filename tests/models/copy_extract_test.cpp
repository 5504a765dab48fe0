// Copy extraction, media download, audio extraction and transcription records: trimming rules,
// the web-address rule, the download-header rule and the written form of the results.
#include <gtest/gtest.h>

#include <string>

#include "support/record_cases.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/asr.hpp"
#include "tavirel_api/models/copy_extract.hpp"

using namespace tavirel_api;

namespace {

using tavirel_test::expect_kept;
using tavirel_test::expect_refused;
using tavirel_test::Kept;
using tavirel_test::Refused;

// A valid video asset row. id lets one test build two distinct assets. The +00:00 in created_at
// lets tests check that it is written as Z.
Json asset_json(const char* id = "a1") {
  return Json{{"asset_id", id},          {"asset_type", "video"}, {"original_name", "v.mp4"},
              {"stored_name", "s.mp4"},  {"path", "/d/s.mp4"},    {"size_bytes", 10},
              {"created_at", "2024-01-02T03:04:05+00:00"}};
}

// A temporary audio asset row keyed by temp_asset_id, with a naive created_at so tests can check
// that it is written back without an offset.
Json temp_asset_json() {
  return Json{{"temp_asset_id", "t1"}, {"asset_type", "audio"}, {"original_name", "a.wav"},
              {"stored_name", "a.wav"}, {"path", "/t/a.wav"},   {"size_bytes", 3},
              {"created_at", "2024-01-02T03:04:05"}};
}

}  // namespace

TEST(CopyExtractRequest, Reading) {
  // source_text is trimmed, including U+3000 and a trailing newline, with inner spaces kept.
  // source_platform defaults to "auto". An unknown key is ignored rather than refused.
  const Kept kept[] = {
      {{{"source_text", "  abc  "}}, "source_text", "abc"},
      {{{"source_text", "\u3000链接 https://v.douyin.com/x/\n"}}, "source_text", "链接 https://v.douyin.com/x/"},
      {{{"source_text", "x"}}, "source_platform", "auto"},
      {{{"source_text", "x"}, {"source_platform", "douyin"}}, "source_platform", "douyin"},
      {{{"source_text", "x"}, {"unknown", 1}}, "source_platform", "auto"},
  };
  for (const auto& c : kept) expect_kept<CopyExtractRequest>(c);

  // Platform matching is case-sensitive. A null source_platform fails as enum, unlike string
  // fields, where null fails as string_type.
  const Refused refused[] = {
      {{{"source_text", "   "}}, {"body", "source_text"}, "value_error", "Value error, source_text must not be blank"},
      {{{"source_text", ""}}, {"body", "source_text"}, "string_too_short", nullptr},
      {Json::object(), {"body", "source_text"}, "missing", "Field required"},
      {{{"source_text", "x"}, {"source_platform", "Douyin"}}, {"body", "source_platform"}, "enum",
       "Input should be 'auto', 'douyin' or 'generic'"},
      {{{"source_text", "x"}, {"source_platform", nullptr}}, {"body", "source_platform"}, "enum", nullptr},
  };
  for (const auto& c : refused) expect_refused<CopyExtractRequest>(c);
}

TEST(MediaDownloadRequest, WebAddressAndTitle) {
  const Kept kept[] = {
      {{{"media_url", "  https://cdn.example.com/v.mp4 \n"}}, "media_url", "https://cdn.example.com/v.mp4"},
      {{{"media_url", "http://"}}, "media_url", "http://"},
      {{{"media_url", "http://x"}}, "source_platform", "generic"},
      {{{"media_url", "http://x"}, {"source_title", "  "}}, "source_title", nullptr},
      {{{"media_url", "http://x"}, {"source_title", nullptr}}, "source_title", nullptr},
      {{{"media_url", "http://x"}, {"source_title", " 标题 "}}, "source_title", "标题"},
      {{{"media_url", "http://x"}}, "download_headers", nullptr},
  };
  for (const auto& c : kept) expect_kept<MediaDownloadRequest>(c);

  const char* scheme = "Value error, media_url must be an http or https URL";
  const Refused refused[] = {
      {{{"media_url", "HTTP://x"}}, {"body", "media_url"}, "value_error", scheme},
      {{{"media_url", "Https://x"}}, {"body", "media_url"}, "value_error", scheme},
      {{{"media_url", "ftp://x"}}, {"body", "media_url"}, "value_error", scheme},
      {{{"media_url", "file:///etc/passwd"}}, {"body", "media_url"}, "value_error", scheme},
      {{{"media_url", "javascript:alert(1)"}}, {"body", "media_url"}, "value_error", scheme},
      {{{"media_url", "//x/v.mp4"}}, {"body", "media_url"}, "value_error", scheme},
      {{{"media_url", " \t "}}, {"body", "media_url"}, "value_error", "Value error, media_url must not be blank"},
      {{{"media_url", ""}}, {"body", "media_url"}, "string_too_short", nullptr},
      {{{"media_url", "http://x"}, {"source_title", 5}}, {"body", "source_title"}, "string_type", nullptr},
  };
  for (const auto& c : refused) expect_refused<MediaDownloadRequest>(c);
}

TEST(SanitizeDownloadHeaders, KeepsOnlySafeHeaders) {
  // long_ascii is longer than the cap, and exact is exactly the cap, so it must come through
  // whole.
  const std::string long_ascii(1500, 'a');
  const std::string exact(MAX_DOWNLOAD_HEADER_VALUE_LENGTH, 'b');
  // Each "字" is one character but several bytes in UTF-8. cut_cjk has exactly the cap in
  // characters, and long_cjk is expected to be cut to it, so the limit counts characters, not
  // bytes.
  std::string long_cjk;
  for (int i = 0; i < 1500; ++i) long_cjk += "字";
  std::string cut_cjk;
  for (std::size_t i = 0; i < MAX_DOWNLOAD_HEADER_VALUE_LENGTH; ++i) cut_cjk += "字";

  struct Case {
    Json input;
    Json expected;
  };
  // Only referer and user-agent survive, with names trimmed and lowercased and values trimmed. A
  // non-object input, or one with nothing left, gives no headers rather than {}. A list value uses
  // its first element only: if that is blank the header is dropped, without falling through to
  // "b". When two names collide, a later non-blank value replaces the earlier one, but a later
  // blank value does not clear it. Numbers and booleans are turned into text, and true becomes
  // "True".
  const Case cases[] = {
      {{{"Referer", " a "}, {"Cookie", "x"}, {"User-Agent", {"b", "c"}}}, {{"referer", "a"}, {"user-agent", "b"}}},
      {Json::array({"referer", "a"}), nullptr},
      {"referer: a", nullptr},
      {5, nullptr},
      {nullptr, nullptr},
      {{{"Cookie", "x"}}, nullptr},
      {{{"Referer", ""}}, nullptr},
      {{{"Referer", Json::array()}}, nullptr},
      {{{"Referer", {" ", "b"}}}, nullptr},
      {{{"referer", "a"}, {"Referer", "b"}}, {{"referer", "b"}}},
      {{{"Referer", "b"}, {"referer", " "}}, {{"referer", "b"}}},
      {{{"  USER-AGENT\t", "ua"}}, {{"user-agent", "ua"}}},
      {{{"Referer", long_ascii}}, {{"referer", long_ascii.substr(0, MAX_DOWNLOAD_HEADER_VALUE_LENGTH)}}},
      {{{"Referer", exact}}, {{"referer", exact}}},
      {{{"Referer", long_cjk}}, {{"referer", cut_cjk}}},
      {{{"Referer", 5}}, {{"referer", "5"}}},
      {{{"Referer", true}}, {{"referer", "True"}}},
      {{{"Referer", {7, "x"}}}, {{"referer", "7"}}},
      // A line break or other control character inside a kept value would split the header line.
      {{{"Referer", "a\r\nX-Injected: 1"}}, nullptr},
      {{{"Referer", "a\nb"}, {"User-Agent", "ua"}}, {{"user-agent", "ua"}}},
      {{{"Referer", "ok"}, {"referer", "a\rb"}}, {{"referer", "ok"}}},
      {{{"User-Agent", std::string("a\0b", 3)}}, nullptr},
      {{{"User-Agent", "Mozilla/5.0\t(X11)"}}, {{"user-agent", "Mozilla/5.0\t(X11)"}}},
      {{{"Referer\r\nX", "a"}}, nullptr},
  };
  // SCOPED_TRACE prints the input of any case that fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const auto out = sanitize_download_headers(c.input);
    // A kept result is written through write_value; no result compares as JSON null.
    EXPECT_EQ(out ? rec::write_value(*out, {}) : Json(nullptr), c.expected);
  }
}

TEST(SanitizeDownloadHeaders, RunsOnTheRawFieldAndOnHeldHeaders) {
  // While the request is parsed, the raw download_headers field goes through the same sanitizing:
  // Cookie and Host are dropped, and Referer is trimmed and lowercased.
  const auto req = rec::parse<MediaDownloadRequest>(
      Json{{"media_url", "https://x"},
           {"download_headers", {{"Referer", " https://page "}, {"Cookie", "s=1"}, {"Host", "evil"}}}},
      "body");
  ASSERT_TRUE(req.download_headers.has_value());
  EXPECT_EQ(rec::to_json(req).at("download_headers"), (Json{{"referer", "https://page"}}));

  // Any value that sanitizes to nothing, whether a string, a number, an array or an object of only
  // dropped headers, leaves download_headers empty instead of failing the parse.
  for (const Json& odd : {Json("x"), Json(12), Json::array({1}), Json{{"Cookie", "x"}}}) {
    SCOPED_TRACE(odd.dump());
    const auto r = rec::parse<MediaDownloadRequest>(Json{{"media_url", "https://x"}, {"download_headers", odd}});
    EXPECT_FALSE(r.download_headers.has_value());
  }

  DownloadHeaders held;
  // Entries set directly on DownloadHeaders are sanitized again by the same rules: Authorization
  // is dropped, and user-agent is dropped for its line break.
  held.entries = {{"Referer", " r "}, {"Authorization", "Bearer k"}, {"user-agent", "u\nX: y"}};
  const auto again = sanitize_download_headers(std::optional<DownloadHeaders>(held));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(rec::write_value(*again, {}), (Json{{"referer", "r"}}));
  // An empty optional passed in comes back empty.
  EXPECT_FALSE(sanitize_download_headers(std::optional<DownloadHeaders>()).has_value());
}

TEST(AudioExtractionRequest, Reading) {
  // Trimming, the blank message naming the field, the empty-string length failure and the missing
  // field follow the same pattern as the other single-id requests.
  expect_kept<AudioExtractionRequest>({{{"source_asset_id", "  a1 "}}, "source_asset_id", "a1"});
  const Refused refused[] = {
      {{{"source_asset_id", "   "}}, {"body", "source_asset_id"}, "value_error",
       "Value error, source_asset_id must not be blank"},
      {{{"source_asset_id", ""}}, {"body", "source_asset_id"}, "string_too_short", nullptr},
      {Json::object(), {"body", "source_asset_id"}, "missing", "Field required"},
  };
  for (const auto& c : refused) expect_refused<AudioExtractionRequest>(c);
}

TEST(AsrTranscriptionRequest, DefaultsAndWrittenForm) {
  // With only the audio id given, the defaults are engine "stub", language "zh", no
  // transcript_hint, word_timestamps true and no beam_size; keys are written in declaration order.
  const auto r = rec::parse<AsrTranscriptionRequest>(Json{{"source_audio_asset_id", "a"}}, "body");
  EXPECT_EQ(dump_compact(rec::to_json(r)),
            R"({"source_audio_asset_id":"a","engine":"stub","language":"zh","transcript_hint":null,)"
            R"("word_timestamps":true,"beam_size":null})");
}

TEST(AsrTranscriptionRequest, Reading) {
  const Json base = {{"source_audio_asset_id", "a"}};
  auto with = [&](const char* key, Json value) {
    Json j = base;
    j[key] = std::move(value);
    return j;
  };
  // engine is trimmed but its case is kept. An empty or blank transcript_hint becomes null. "no"
  // is read as false. beam_size accepts 1 and 10 inclusive, null, 2.0 as 2 and the string "3" as
  // 3.
  const Kept kept[] = {
      {with("source_audio_asset_id", " a1\t"), "source_audio_asset_id", "a1"},
      {with("engine", "  whisper "), "engine", "whisper"},
      {with("engine", "WHISPER"), "engine", "WHISPER"},
      {with("language", " en "), "language", "en"},
      {with("transcript_hint", ""), "transcript_hint", nullptr},
      {with("transcript_hint", "   "), "transcript_hint", nullptr},
      {with("transcript_hint", " 你好 "), "transcript_hint", "你好"},
      {with("word_timestamps", "no"), "word_timestamps", false},
      {with("beam_size", 1), "beam_size", 1},
      {with("beam_size", 10), "beam_size", 10},
      {with("beam_size", nullptr), "beam_size", nullptr},
      {with("beam_size", 2.0), "beam_size", 2},
      {with("beam_size", "3"), "beam_size", 3},
  };
  for (const auto& c : kept) expect_kept<AsrTranscriptionRequest>(c);

  const char* blank = "Value error, value must not be blank";
  // An empty engine or language fails the blank check as value_error, not string_too_short, so
  // those two have no length check, unlike source_audio_asset_id. A null engine fails as
  // string_type. 0 and 11 are outside the 1 to 10 range, and 2.5 fails as int_from_float.
  const Refused refused[] = {
      {with("source_audio_asset_id", "  "), {"body", "source_audio_asset_id"}, "value_error", blank},
      {with("source_audio_asset_id", ""), {"body", "source_audio_asset_id"}, "string_too_short", nullptr},
      {with("engine", "  "), {"body", "engine"}, "value_error", blank},
      {with("engine", ""), {"body", "engine"}, "value_error", blank},
      {with("language", ""), {"body", "language"}, "value_error", blank},
      {with("engine", nullptr), {"body", "engine"}, "string_type", nullptr},
      {with("beam_size", 0), {"body", "beam_size"}, "greater_than_equal", "Input should be greater than or equal to 1"},
      {with("beam_size", 11), {"body", "beam_size"}, "less_than_equal", "Input should be less than or equal to 10"},
      {with("beam_size", 2.5), {"body", "beam_size"}, "int_from_float", nullptr},
  };
  for (const auto& c : refused) expect_refused<AsrTranscriptionRequest>(c);
}

TEST(AsrTranscriptionRequest, EveryBlankFieldFailsAtItsOwnLocation) {
  rec::Failures f;
  // A space, a newline and U+3000 all count as blank, and each field gets its own failure in
  // declaration order.
  EXPECT_FALSE(rec::try_parse<AsrTranscriptionRequest>(
                   Json{{"source_audio_asset_id", " "}, {"engine", "\n"}, {"language", "\u3000"}}, f, "body")
                   .has_value());
  ASSERT_EQ(f.size(), 3u);
  const char* fields[] = {"source_audio_asset_id", "engine", "language"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f[i].loc, Json::array({"body", fields[i]}));
    EXPECT_EQ(f[i].msg, "Value error, value must not be blank");
  }
}

TEST(AsrTranscriptionResponse, SegmentsAndStatus) {
  Json in = {{"status", "transcribed"},
             {"asr_status", "succeeded"},
             {"engine", "stub"},
             {"language", "zh"},
             {"source_audio_asset", asset_json()},
             {"transcript_text", "你好"},
             {"segments", {{{"start_seconds", 3.0}, {"end_seconds", 1}, {"text", "x"}}}}};
  // A segment whose end comes before its start is read as given, and the integer end 1 becomes the
  // double 1.0.
  const auto r = rec::parse<AsrTranscriptionResponse>(in, "body");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].start_seconds, 3.0);
  EXPECT_EQ(r.segments[0].end_seconds, 1.0);
  const Json out = rec::to_json(r);
  // warnings, absent from the input, defaults to [].
  EXPECT_EQ(out.at("warnings"), Json::array());
  // The nested asset's +00:00 created_at is written with Z.
  EXPECT_EQ(out.at("source_audio_asset").at("created_at"), "2024-01-02T03:04:05Z");

  Json bad_status = in;
  bad_status["status"] = "done";
  // status has a single allowed value here and fails as literal_error, not enum.
  expect_refused<AsrTranscriptionResponse>(
      {bad_status, {"body", "status"}, "literal_error", "Input should be 'transcribed'"});

  Json bad_segment = in;
  // The added segment lacks end_seconds, and the failure location carries its list index 1.
  bad_segment["segments"].push_back(Json{{"start_seconds", 1}, {"text", "y"}});
  expect_refused<AsrTranscriptionResponse>(
      {bad_segment, {"body", "segments", 1, "end_seconds"}, "missing", "Field required"});

  Json bad_asset = in;
  bad_asset["source_audio_asset"]["asset_type"] = "music";
  expect_refused<AsrTranscriptionResponse>({bad_asset, {"body", "source_audio_asset", "asset_type"}, "enum",
                                            "Input should be 'audio', 'video', 'image', 'subtitle', 'document' or "
                                            "'other'"});
}

TEST(AudioExtractionResponse, WrittenForm) {
  // status and asr_status are never set here; their defaults "audio_ready" and "pending" are
  // written.
  AudioExtractionResponse r;
  r.source_asset = rec::parse<AssetRecord>(asset_json("v"));
  r.audio_asset = rec::parse<AssetRecord>(asset_json("a"));
  r.ffmpeg_exe = "/usr/bin/ffmpeg";
  const Json out = rec::to_json(rec::checked(r));
  EXPECT_EQ(out.at("status"), "audio_ready");
  EXPECT_EQ(out.at("asr_status"), "pending");
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "asr_status", "source_asset", "audio_asset", "ffmpeg_exe"}));

  Json temp = {{"status", "audio_ready"},
               {"asr_status", "pending"},
               {"source_temp_asset", temp_asset_json()},
               {"audio_temp_asset", temp_asset_json()},
               {"ffmpeg_exe", "ffmpeg"}};
  // The temporary variant nests temporary assets, read with temp_asset_id.
  const Json temp_out = rec::to_json(rec::parse<TemporaryAudioExtractionResponse>(temp));
  // Written back without an offset, as given.
  EXPECT_EQ(temp_out.at("audio_temp_asset").at("created_at"), "2024-01-02T03:04:05");
  // Its single-valued status fails as enum, not literal_error as in the transcription response,
  // with only 'audio_ready' listed.
  temp["status"] = "pending";
  expect_refused<TemporaryAudioExtractionResponse>(
      {temp, {"body", "status"}, "enum", "Input should be 'audio_ready'"});
}

TEST(CopyExtractResponse, WrittenFormAndFreshDefaults) {
  const Json in = {{"source_platform", "generic"},
                   {"source_text", "hi"},
                   {"extracted_text", ""},
                   {"status", "metadata_only"}};
  // Two parses of one input get separate hashtags and warnings lists. Optional fields absent from
  // the input are written as null, and the empty extracted_text stays "".
  auto a = rec::parse<CopyExtractResponse>(in, "body");
  auto b = rec::parse<CopyExtractResponse>(in, "body");
  a.hashtags.push_back("x");
  a.warnings.push_back("No URL found in source text");
  EXPECT_TRUE(b.hashtags.empty());
  EXPECT_TRUE(b.warnings.empty());
  EXPECT_EQ(dump_compact(rec::to_json(b)),
            R"({"source_platform":"generic","source_text":"hi","share_url":null,"resolved_url":null,)"
            R"("aweme_id":null,"title":null,"hashtags":[],"extracted_text":"","status":"metadata_only",)"
            R"("warnings":[]})");

  Json auto_platform = in;
  auto_platform["source_platform"] = "auto";
  // "auto" is accepted in the request but refused in the response, which allows only the two
  // concrete platforms.
  expect_refused<CopyExtractResponse>(
      {auto_platform, {"body", "source_platform"}, "literal_error", "Input should be 'douyin' or 'generic'"});
}

TEST(CopyScriptExtractResponse, WrittenFormAndNestedFailures) {
  const Json in = {{"source_platform", "douyin"}, {"script_text", ""}, {"status", "failed"}};
  // Setting a key in a's diagnostics must leave b's at {}. All four asset slots and asr_engine
  // default to null.
  auto a = rec::parse<CopyScriptExtractResponse>(in);
  const auto b = rec::parse<CopyScriptExtractResponse>(in);
  a.diagnostics["pipeline"] = "copy_extract";
  EXPECT_EQ(b.diagnostics, Json::object());
  EXPECT_EQ(dump_compact(rec::to_json(b)),
            R"({"source_platform":"douyin","title":null,"hashtags":[],"script_text":"","status":"failed",)"
            R"("media_asset":null,"audio_asset":null,"media_temp_asset":null,"audio_temp_asset":null,)"
            R"("asr_engine":null,"warnings":[],"diagnostics":{}})");

  // A cached response keeps the diagnostics keys in their order and reads its assets back.
  Json cached = in;
  cached["diagnostics"] = Json{{"pipeline", "copy_extract"}, {"cache_hit", false}, {"asr_ms", 12}};
  cached["media_asset"] = asset_json();
  const Json hit = {{"hit", true}, {"result", cached}};
  // The nested result is read as a full script response, so its asset and diagnostics are checked
  // too; diagnostics keys keep the order cached, pipeline, cache_hit, asr_ms. A miss with no
  // result writes result as null.
  const auto lookup = rec::parse<CopyScriptCacheLookupResponse>(hit, "body");
  ASSERT_TRUE(lookup.result.has_value());
  EXPECT_EQ(rec::to_json(lookup).at("result").at("diagnostics"), cached["diagnostics"]);
  EXPECT_EQ(rec::to_json(rec::parse<CopyScriptCacheLookupResponse>(Json{{"hit", false}})),
            (Json{{"hit", false}, {"result", nullptr}}));

  Json bad = hit;
  bad["result"]["media_asset"]["size_bytes"] = "ten";
  // Failures deep inside the cached result carry the whole path. "ten" is not read as an integer,
  // an array is not accepted for diagnostics, and "succeeded" is not among the three script
  // statuses.
  expect_refused<CopyScriptCacheLookupResponse>(
      {bad, {"body", "result", "media_asset", "size_bytes"}, "int_parsing", nullptr});
  bad = hit;
  bad["result"]["diagnostics"] = Json::array();
  expect_refused<CopyScriptCacheLookupResponse>({bad, {"body", "result", "diagnostics"}, "dict_type", nullptr});
  bad = hit;
  bad["result"]["status"] = "succeeded";
  expect_refused<CopyScriptCacheLookupResponse>(
      {bad, {"body", "result", "status"}, "enum", "Input should be 'completed', 'partial' or 'failed'"});
}

TEST(MediaDownloadResponse, WrittenForm) {
  MediaDownloadResponse r;
  r.media_url = "https://x/v";
  r.final_url = "https://cdn/v.mp4";
  r.content_type = "video/mp4";
  r.asset = rec::parse<AssetRecord>(asset_json());
  // checked validates the hand-built response. status takes its default "downloaded", and the
  // nested asset's absent metadata is written as {}.
  const Json out = rec::to_json(rec::checked(r));
  EXPECT_EQ(out.at("status"), "downloaded");
  EXPECT_EQ(out.at("asset").at("metadata"), Json::object());

  TemporaryMediaDownloadResponse t;
  // The chained assignment gives both URL fields the same value; content_type is left unset.
  t.media_url = t.final_url = "https://x/v";
  t.temporary_asset = rec::parse<TemporaryAssetRecord>(temp_asset_json());
  const Json temp_out = rec::to_json(rec::checked(t));
  std::vector<std::string> keys;
  for (auto it = temp_out.begin(); it != temp_out.end(); ++it) keys.push_back(it.key());
  // The temporary response writes its keys in declaration order, with the unset content_type as
  // null.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "media_url", "final_url", "content_type", "temporary_asset"}));
  EXPECT_TRUE(temp_out.at("content_type").is_null());

  Json missing_path = {{"status", "downloaded"}, {"media_url", "u"}, {"final_url", "u"}, {"asset", asset_json()}};
  // Removing path from the nested asset gives a missing failure located under asset.
  missing_path["asset"].erase("path");
  expect_refused<MediaDownloadResponse>({missing_path, {"body", "asset", "path"}, "missing", "Field required"});
}

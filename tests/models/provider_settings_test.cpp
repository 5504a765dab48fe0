// Provider and model-engine settings records, the masked key preview and the `.env.local`
// entries an update writes.
#include <gtest/gtest.h>

#include <string>

#include "support/record_cases.hpp"
#include "tavirel_api/config/provider_env.hpp"
#include "tavirel_api/core/json.hpp"
#include "tavirel_api/core/record.hpp"
#include "tavirel_api/models/provider_settings.hpp"

using namespace tavirel_api;

namespace {

using tavirel_test::expect_refused;
using tavirel_test::Refused;

// Supplies the two fields the update request requires with no default. Each key in extra is then
// copied over, replacing a default of the same name.
Json bailian(Json extra) {
  Json in = {{"app_id", "app"}, {"base_url", "https://b.example/api/v1"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) in[it.key()] = it.value();
  return in;
}

}  // namespace

// mask_secret returns nullopt for null or empty input. Keys of 1 to 8 characters give
// "configured". Longer keys show the first four and last four characters around "...", so
// "sk-abcdefghijklmnop" gives "sk-a...mnop". Length counts characters, not bytes. Eight spaces are
// not trimmed away: they count as an eight-character key.
TEST(MaskSecret, PreviewByLength) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> preview;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"a", "configured"},
      {"12345678", "configured"},
      {"123456789", "1234...6789"},
      {"sk-abcdefghijklmnop", "sk-a...mnop"},
      // Characters, not bytes: eight Chinese characters are a short key, nine are not.
      {"密钥密钥密钥密钥", "configured"},
      {"一二三四五六七八九", "一二三四...六七八九"},
      {"        ", "configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("<null>"));
    EXPECT_EQ(mask_secret(c.key), c.preview);
  }
  // Four characters, three dots and four characters make 11.
  EXPECT_EQ(mask_secret("123456789")->size(), 11u);
}

// Default-constructed responses write the provider tag first without it being set. Unset app_id
// and api_key_preview are written as null, timeout_seconds as 0 and api_key_configured as false.
TEST(ProviderSettingsResponse, WrittenFormAndDefaults) {
  BailianSettingsResponse b;
  b.api_key_configured = true;
  b.api_key_preview = mask_secret("sk-0123456789");
  b.base_url = "https://b.example/api/v1";
  b.config_path = "/p/.env.local";
  EXPECT_EQ(dump_compact(rec::to_json(rec::checked(b))),
            R"({"provider":"bailian","api_key_configured":true,"api_key_preview":"sk-0...6789","app_id":null,)"
            R"("base_url":"https://b.example/api/v1","timeout_seconds":0,"config_path":"/p/.env.local"})");
  DeepSeekSettingsResponse d;
  d.base_url = "https://d.example";
  d.model = "m";
  d.timeout_seconds = 60;
  d.config_path = "/p/.env.local";
  EXPECT_EQ(dump_compact(rec::to_json(rec::checked(d))),
            R"({"provider":"deepseek","api_key_configured":false,"api_key_preview":null,)"
            R"("base_url":"https://d.example","model":"m","timeout_seconds":60,"config_path":"/p/.env.local"})");

  // Parsing an empty object reports one missing failure per required field, in declared order.
  // provider and api_key_preview are not among them, so both have defaults.
  rec::Failures f;
  EXPECT_FALSE(rec::try_parse<DeepSeekSettingsResponse>(Json::object(), f).has_value());
  std::vector<std::string> missing;
  for (const auto& e : f) missing.push_back(e.loc[0].get<std::string>());
  EXPECT_EQ(missing, (std::vector<std::string>{"api_key_configured", "base_url", "model", "timeout_seconds",
                                               "config_path"}));
}

// A null, empty or whitespace api_key all become nullopt instead of being refused. A given key is
// trimmed. timeout_seconds defaults to 60, and both 1 and 600 are accepted.
TEST(UpdateBailianSettingsRequest, ReadsAndTrims) {
  struct Case {
    Json input;
    std::optional<std::string> api_key;
    std::string app_id;
    std::int64_t timeout_seconds;
  };
  const Case cases[] = {
      {bailian(Json::object()), std::nullopt, "app", 60},
      {bailian({{"api_key", nullptr}}), std::nullopt, "app", 60},
      {bailian({{"api_key", ""}}), std::nullopt, "app", 60},
      {bailian({{"api_key", " \t\u3000"}}), std::nullopt, "app", 60},
      {bailian({{"api_key", "  sk-key \n"}}), "sk-key", "app", 60},
      {bailian({{"app_id", " a1 "}, {"timeout_seconds", 1}}), std::nullopt, "a1", 1},
      {bailian({{"timeout_seconds", 600}}), std::nullopt, "app", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    const auto r = rec::parse<UpdateBailianSettingsRequest>(c.input, "body");
    EXPECT_EQ(r.api_key, c.api_key);
    EXPECT_EQ(r.app_id, c.app_id);
    EXPECT_EQ(r.base_url, "https://b.example/api/v1");
    EXPECT_EQ(r.timeout_seconds, c.timeout_seconds);
  }
}

// The settings request takes timeout_seconds from 1 to 600 inclusive. A numeric api_key is refused
// as string_type, not converted. A blank app_id is refused, although a blank api_key becomes
// nullopt.
TEST(UpdateProviderSettingsRequest, RefusedInputs) {
  const Refused bailian_cases[] = {
      {{{"base_url", "u"}}, {"body", "app_id"}, "missing", "Field required"},
      {{{"app_id", "a"}}, {"body", "base_url"}, "missing", "Field required"},
      {bailian({{"app_id", "   "}}), {"body", "app_id"}, "value_error", "Value error, value must not be blank"},
      {bailian({{"base_url", ""}}), {"body", "base_url"}, "string_too_short", nullptr},
      {bailian({{"timeout_seconds", 0}}), {"body", "timeout_seconds"}, "greater_than_equal", nullptr},
      {bailian({{"timeout_seconds", 601}}), {"body", "timeout_seconds"}, "less_than_equal", nullptr},
      {bailian({{"api_key", 12345}}), {"body", "api_key"}, "string_type", nullptr},
  };
  for (const auto& c : bailian_cases) expect_refused<UpdateBailianSettingsRequest>(c);

  // Every field of this request has a default, so each body holds just the one bad field. U+00A0
  // alone counts as blank. A null model is refused as string_type instead of taking the default.
  const Refused deepseek_cases[] = {
      {{{"model", " \n"}}, {"body", "model"}, "value_error", "Value error, value must not be blank"},
      {{{"base_url", "\u00a0"}}, {"body", "base_url"}, "value_error", "Value error, value must not be blank"},
      {{{"model", ""}}, {"body", "model"}, "string_too_short", nullptr},
      {{{"model", nullptr}}, {"body", "model"}, "string_type", nullptr},
      {{{"timeout_seconds", 601}}, {"body", "timeout_seconds"}, "less_than_equal", nullptr},
  };
  for (const auto& c : deepseek_cases) expect_refused<UpdateDeepSeekSettingsRequest>(c);
}

// An empty body gives every default, with api_key null. Every given text field is trimmed.
TEST(UpdateDeepSeekSettingsRequest, EmptyBodyGivesDefaults) {
  const auto r = rec::parse<UpdateDeepSeekSettingsRequest>(Json::object(), "body");
  EXPECT_EQ(dump_compact(rec::to_json(r)),
            R"({"api_key":null,"base_url":"https://api.deepseek.com","model":"deepseek-v4-flash","timeout_seconds":60})");
  const auto t = rec::parse<UpdateDeepSeekSettingsRequest>(
      Json{{"api_key", " k "}, {"base_url", " https://x.example "}, {"model", " m "}}, "body");
  EXPECT_EQ(t.api_key, "k");
  EXPECT_EQ(t.base_url, "https://x.example");
  EXPECT_EQ(t.model, "m");
}

// An empty body yields every engine default, written in declared order.
TEST(UpdateModelEngineSettingsRequest, EmptyBodyGivesEveryDefault) {
  const auto r = rec::parse<UpdateModelEngineSettingsRequest>(Json::object(), "body");
  EXPECT_EQ(dump_compact(rec::to_json(r)),
            R"({"voice_engine":"index_tts1","voice_precision":"fp16","avatar_engine":"duix","asr_engine":"funasr",)"
            R"("asr_compute_type":"float16","asr_beam_size":5,"rewrite_provider":"tavirel",)"
            R"("cosyvoice3_reference_duration_seconds":10.0,"duix_render_profile":"auto","max_parallel_workflows":2,)"
            R"("gpu_heavy_concurrency":1,"ffmpeg_concurrency":2,"browser_concurrency":1})");
  // A body carrying fields the request doesn't have is read as if they were absent.
  EXPECT_EQ(rec::parse<UpdateModelEngineSettingsRequest>(Json{{"release_privacy", true}, {"config_path", "/x"}}), r);
}

// The cases pin the inclusive bounds: GPU and browser concurrency 1–4, parallel workflows 1–8,
// ffmpeg at most 8, beam size 1–10, reference duration 3.0–30.0. duix_render_profile is a literal
// set and refuses with literal_error, while the engines refuse with enum. Engine names are
// case-sensitive, and a null asr_engine is refused.
TEST(UpdateModelEngineSettingsRequest, BoundsAndValueSets) {
  struct Case {
    const char* field;
    Json value;
    const char* refused_as;  // null: accepted
  };
  const Case cases[] = {
      {"gpu_heavy_concurrency", 1, nullptr},
      {"gpu_heavy_concurrency", 4, nullptr},
      {"gpu_heavy_concurrency", 0, "greater_than_equal"},
      {"gpu_heavy_concurrency", 5, "less_than_equal"},
      {"browser_concurrency", 4, nullptr},
      {"browser_concurrency", 5, "less_than_equal"},
      {"max_parallel_workflows", 8, nullptr},
      {"max_parallel_workflows", 0, "greater_than_equal"},
      {"max_parallel_workflows", 9, "less_than_equal"},
      {"ffmpeg_concurrency", 1, nullptr},
      {"ffmpeg_concurrency", 9, "less_than_equal"},
      {"asr_beam_size", 1, nullptr},
      {"asr_beam_size", 10, nullptr},
      {"asr_beam_size", 11, "less_than_equal"},
      {"cosyvoice3_reference_duration_seconds", 3.0, nullptr},
      {"cosyvoice3_reference_duration_seconds", 30.0, nullptr},
      {"cosyvoice3_reference_duration_seconds", 3, nullptr},
      {"cosyvoice3_reference_duration_seconds", 2.9, "greater_than_equal"},
      {"cosyvoice3_reference_duration_seconds", 30.5, "less_than_equal"},
      {"duix_render_profile", "auto", nullptr},
      {"duix_render_profile", "speed", nullptr},
      {"duix_render_profile", "quality", nullptr},
      {"duix_render_profile", "fast", "literal_error"},
      {"avatar_engine", "duix", nullptr},
      {"avatar_engine", "wav2lip", "enum"},
      {"voice_engine", "index_tts2", nullptr},
      {"voice_engine", "Index_tts2", "enum"},
      {"voice_precision", "fp64", "enum"},
      {"asr_compute_type", "int8", nullptr},
      {"asr_engine", nullptr, "enum"},
      {"rewrite_provider", "bailian", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value.dump());
    const Json in = {{c.field, c.value}};
    rec::Failures f;
    const auto r = rec::try_parse<UpdateModelEngineSettingsRequest>(in, f, "body");
    if (!c.refused_as) {
      ASSERT_TRUE(r.has_value()) << rec::failures_to_json(f).dump();
      // An accepted value must appear unchanged under its field in the written form.
      EXPECT_EQ(rec::to_json(*r)[c.field], c.value);
      continue;
    }
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, c.refused_as);
    EXPECT_EQ(f[0].loc, Json::array({"body", c.field}));
  }
  // An integer duration is stored as a float and written as a float number.
  const auto three = rec::parse<UpdateModelEngineSettingsRequest>(Json{{"cosyvoice3_reference_duration_seconds", 3}});
  EXPECT_TRUE(rec::to_json(three)["cosyvoice3_reference_duration_seconds"].is_number_float());
}

// Seven fields have no default. The written response has 15 keys, including release_privacy, which
// the update request does not read. rec::checked applies the same concurrency bounds as the
// request, so 5 throws.
TEST(ModelEngineSettingsResponse, EnginesAndPathAreRequired) {
  rec::Failures f;
  EXPECT_FALSE(rec::try_parse<ModelEngineSettingsResponse>(Json::object(), f).has_value());
  std::vector<std::string> missing;
  for (const auto& e : f) missing.push_back(e.loc[0].get<std::string>());
  EXPECT_EQ(missing, (std::vector<std::string>{"voice_engine", "voice_precision", "avatar_engine", "asr_engine",
                                               "asr_compute_type", "rewrite_provider", "config_path"}));
  ModelEngineSettingsResponse built;
  built.voice_engine = VoiceEngine::cosyvoice3;
  built.release_privacy = true;
  built.config_path = "/p/.env.local";
  const Json out = rec::to_json(rec::checked(built));
  EXPECT_EQ(out["voice_engine"], "cosyvoice3");
  EXPECT_EQ(out["release_privacy"], true);
  EXPECT_EQ(out.size(), 15u);
  built.gpu_heavy_concurrency = 5;
  EXPECT_THROW(rec::checked(built), rec::InternalValidationError);
}

// The entries come out in one fixed order, whatever order the fields were given. Each
// USER_SELECTED marker "1" follows its engine key. The text "7" for beam size is parsed and
// written back as "7", and 12.5 is written as "12.5".
TEST(SettingsEnvEntries, KeysInWriterOrder) {
  const auto engine = rec::parse<UpdateModelEngineSettingsRequest>(
      Json{{"voice_engine", "cosyvoice3"}, {"cosyvoice3_reference_duration_seconds", 12.5}, {"asr_beam_size", "7"}});
  const EnvEntries expected_engine = {
      {"TAVIREL_VOICE_ENGINE", "cosyvoice3"},
      {"TAVIREL_VOICE_ENGINE_USER_SELECTED", "1"},
      {"TAVIREL_VOICE_PRECISION", "fp16"},
      {"TAVIREL_AVATAR_ENGINE", "duix"},
      {"TAVIREL_ASR_ENGINE", "funasr"},
      {"TAVIREL_ASR_ENGINE_USER_SELECTED", "1"},
      {"TAVIREL_ASR_COMPUTE_TYPE", "float16"},
      {"TAVIREL_ASR_BEAM_SIZE", "7"},
      {"TAVIREL_REWRITE_PROVIDER", "tavirel"},
      {"TAVIREL_COSYVOICE3_REFERENCE_DURATION_SECONDS", "12.5"},
      {"TAVIREL_DUIX_RENDER_PROFILE", "auto"},
      {"TAVIREL_MAX_PARALLEL_WORKFLOWS", "2"},
      {"TAVIREL_GPU_HEAVY_CONCURRENCY", "1"},
      {"TAVIREL_FFMPEG_CONCURRENCY", "2"},
      {"TAVIREL_BROWSER_CONCURRENCY", "1"},
  };
  EXPECT_EQ(model_engine_env_values(engine), expected_engine);
  // Index 9 is the reference-duration entry. The default 10 is written as "10.0", keeping one
  // decimal.
  EXPECT_EQ(model_engine_env_values(UpdateModelEngineSettingsRequest{})[9].second, "10.0");

  // The key to write is a separate argument, not taken from the request. The text timeout "90" is
  // read as the number 90.
  const auto b = rec::parse<UpdateBailianSettingsRequest>(bailian({{"timeout_seconds", "90"}}));
  EXPECT_EQ(bailian_env_values(b, "sk-stored"), (EnvEntries{{"TAVIREL_BAILIAN_API_KEY", "sk-stored"},
                                                          {"TAVIREL_BAILIAN_APP_ID", "app"},
                                                          {"TAVIREL_BAILIAN_BASE_URL", "https://b.example/api/v1"},
                                                          {"TAVIREL_BAILIAN_TIMEOUT_SECONDS", "90"}}));
  // An empty body writes the default base URL, model and 60-second timeout beside the given key.
  const auto d = rec::parse<UpdateDeepSeekSettingsRequest>(Json::object());
  EXPECT_EQ(deepseek_env_values(d, "sk-new"), (EnvEntries{{"TAVIREL_DEEPSEEK_API_KEY", "sk-new"},
                                                        {"TAVIREL_DEEPSEEK_BASE_URL", "https://api.deepseek.com"},
                                                        {"TAVIREL_DEEPSEEK_MODEL", "deepseek-v4-flash"},
                                                        {"TAVIREL_DEEPSEEK_TIMEOUT_SECONDS", "60"}}));
}

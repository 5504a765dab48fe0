// The AI routes of a running application against loopback stand-ins of the three providers:
// rewriting and text generation, provider errors, and the Bailian and DeepSeek settings pages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/ai_text/bailian.hpp"
#include "tavirel_api/app/ai_routes.hpp"
#include "tavirel_api/config/env_file.hpp"
#include "tavirel_api/http/server.hpp"

using namespace tavirel_api;
using tavirel_test::FakeHttpServer;
using tavirel_test::read_text;
using tavirel_test::ScopedEnv;
using tavirel_test::TempDir;
using tavirel_test::write_text;

namespace {

// Keys the process environment must not supply in these tests (it wins over ".env.local").
const char* PROVIDER_KEYS[] = {
    "TAVIREL_BAILIAN_API_KEY", "DASHSCOPE_API_KEY", "TAVIREL_BAILIAN_APP_ID", "TAVIREL_BAILIAN_BASE_URL",
    "TAVIREL_BAILIAN_TIMEOUT_SECONDS", "TAVIREL_DEEPSEEK_API_KEY", "DEEPSEEK_API_KEY", "TAVIREL_DEEPSEEK_BASE_URL",
    "TAVIREL_DEEPSEEK_MODEL", "TAVIREL_DEEPSEEK_TIMEOUT_SECONDS", "TAVIREL_AI_SERVER_URLS", "TAVIREL_AI_SERVER_URL",
    "TAVIREL_AI_TIMEOUT_SECONDS", "TAVIREL_AI_ACCESS_TOKEN", "TAVIREL_AI_ACTIVATION_ID", "TAVIREL_REWRITE_PROVIDER",
    "TAVIREL_DATA_DIR", "TAVIREL_RUNTIME_DIR"};

// Each test gets a fresh temporary project root and three loopback fakes. The environment keys
// listed above are held with no value for the fixture's lifetime, so ".env.local" alone configures
// the providers.
class AiRoutesTest : public ::testing::Test {
 protected:
  AiRoutesTest() {
    for (const char* key : PROVIDER_KEYS) cleared.push_back(std::make_unique<ScopedEnv>(key, std::nullopt));
  }

  // An application whose ".env.local" holds `env_local` (plus the cloud servers and token).
  std::unique_ptr<App> start(const std::string& env_local) {
    // The file is written before Settings is read. A second start on the same fixture overwrites
    // it, as the slow application does later.
    write_text(root / ".env.local", env_local);
    // The process environment is copied first, then the project root is pointed at the temporary
    // directory so ".env.local" is read from there.
    EnvMap env = process_environment();
    env["TAVIREL_PROJECT_ROOT"] = root.path().string();
    env["TAVIREL_PLATFORM"] = "macos";
    return create_app(Settings::from_env(env));
  }
  std::string all_providers() const {
    // Bailian's base URL carries "/api/v1", which reappears in the request path checked later.
    // DeepSeek's URL ends in a slash, and the cloud fake gets the access token.
    return "TAVIREL_BAILIAN_API_KEY=sk-bailian-0001\nTAVIREL_BAILIAN_APP_ID=app-1\nTAVIREL_BAILIAN_BASE_URL=" +
           bailian.url() + "/api/v1\nTAVIREL_DEEPSEEK_API_KEY=sk-deepseek-0001\nTAVIREL_DEEPSEEK_BASE_URL=" +
           deepseek.url() + "/\nTAVIREL_AI_SERVER_URLS=" + cloud.url() + "\nTAVIREL_AI_ACCESS_TOKEN=cloud-token\n";
  }

  // Each call builds a fresh http::Server on the app's router and CORS settings with empty
  // options. Only the providers are reached through the loopback fakes.
  http::Response call(App& app, const std::string& method, const std::string& path, std::string body = {}) {
    http::Request rq(method, path);
    rq.set_headers({{"Content-Type", "application/json"}});
    rq.set_body(std::move(body));
    http::Server server(app.router, app.cors, {});
    return tavirel_test::handle_request(server, rq);
  }
  // The total number of requests seen by all three fakes, used to prove that refused bodies
  // reached no provider.
  std::size_t provider_requests() const { return bailian.count() + deepseek.count() + cloud.count(); }

  TempDir root;
  FakeHttpServer bailian, deepseek, cloud;
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
};

// The answer wraps its JSON in prose, quotes the cover title, gives a subtitle with two commas and
// marks one hashtag with #, so every normalization shows up in MODEL_FIELDS.
const std::string MODEL_ANSWER =
    "好的：{\"rewritten_text\":\"改写后的正文\",\"work_title\":\"三个习惯\",\"cover_title\":\"“三个习惯让你更自律”\","
    "\"sub_title\":\"一个方法，三步搞定\",\"hashtags\":[\"#自律\",\"习惯\"]}";

// The expected fields after normalization: quotes gone, subtitle cut at the first comma, #
// stripped, title equal to work_title, and candidates made of the work title then the cover title.
// The trailing comma lets the string be spliced between other fields.
const char* MODEL_FIELDS =
    R"("rewritten_text":"改写后的正文","work_title":"三个习惯","cover_title":"三个习惯让你更自律","title":"三个习惯",)"
    R"("title_candidates":["三个习惯","三个习惯让你更自律"],"sub_title":"一个方法","hashtags":["自律","习惯"],)";

}  // namespace

TEST_F(AiRoutesTest, RewriteAndGenerateThroughEachProvider) {
  auto app = start(all_providers() + "TAVIREL_REWRITE_PROVIDER=bailian\n");
  // Bailian puts the text under output, next to session_id, and those values and usage are passed
  // through. DeepSeek puts it at choices[0].message.content, while the cloud fake answers with
  // ready-made fields.
  bailian.answer(200, dump_compact(Json{{"output", {{"text", MODEL_ANSWER}, {"session_id", "sess"}}},
                                        {"request_id", "req-b"}, {"usage", {{"input_tokens", 5}}}}));
  deepseek.answer(200, dump_compact(Json{{"id", "req-d"},
                                         {"choices", Json::array({Json{{"message", {{"content", MODEL_ANSWER}}}}})}}));
  cloud.answer(200, R"({"rewritten_text":"云端正文","title_candidates":["甲","乙"],"hashtags":["丙"],"request_id":"req-t"})");

  auto r = call(*app, "POST", "/api/rewrite/script", R"({"script_text":"  原始文案  ","provider":"bailian"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // source_text is the trimmed script, and request_id, session_id and usage come from the Bailian
  // reply.
  EXPECT_EQ(r.body, std::string(R"({"provider":"bailian","source_text":"原始文案",)") + MODEL_FIELDS +
                        R"("request_id":"req-b","session_id":"sess","usage":{"input_tokens":5}})");
  // The request path is the base URL followed by apps/<app id>/completion.
  EXPECT_EQ(bailian.last().path, "/api/v1/apps/app-1/completion");
  EXPECT_EQ(bailian.last().header("Authorization"), "Bearer sk-bailian-0001");

  r = call(*app, "POST", "/api/rewrite/script", R"({"script_text":"原始文案","provider":"deepseek","target_word_limit":300})");
  ASSERT_EQ(r.status, 200) << r.body;
  // target_word_limit is appended to the script as a requirement line. This combined text is what
  // source_text reports and what the prompt is built from.
  const std::string limited = "原始文案\n\n改写要求：改写后的正文请控制在 300 字以内。";
  EXPECT_EQ(r.body, R"({"provider":"deepseek","source_text":)" + dump_compact(Json(limited)) + "," + MODEL_FIELDS +
                        R"("request_id":"req-d","session_id":null,"usage":{}})");
  EXPECT_EQ(parse_json(deepseek.last().body)["messages"][1]["content"], build_rewrite_prompt(limited));

  // Without a provider the request goes to the cloud service, whatever the configured default.
  r = call(*app, "POST", "/api/rewrite/script", R"({"script_text":"原始文案"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The cloud reply has no titles, so those fields are null, while its own candidates and hashtags
  // pass through.
  EXPECT_EQ(r.body, R"({"provider":"tavirel","source_text":"原始文案","rewritten_text":"云端正文","work_title":null,)"
                    R"("cover_title":null,"title":null,"title_candidates":["甲","乙"],"sub_title":null,"hashtags":["丙"],)"
                    R"("request_id":"req-t","session_id":null,"usage":{}})");
  EXPECT_EQ(cloud.last().header("Authorization"), "Bearer cloud-token");
  EXPECT_EQ(parse_json(cloud.last().body)["script_text"], "原始文案");

  // For generate-text each provider's answer is trimmed and returned as text. Usage stays empty
  // even though Bailian sent some, and DeepSeek's JSON content is not parsed.
  bailian.answer(200, R"({"output":{"text":" 百炼 "},"usage":{"x":1}})");
  deepseek.answer(200, R"({"choices":[{"message":{"content":" {\"k\":1} "}}]})");
  cloud.answer(200, R"({"text":" 云端 "})");
  const std::pair<const char*, const char*> generated[] = {
      {"bailian", R"({"provider":"bailian","text":"百炼","usage":{}})"},
      {"deepseek", R"({"provider":"deepseek","text":"{\"k\":1}","usage":{}})"},
      {"tavirel", R"({"provider":"tavirel","text":"云端","usage":{}})"},
  };
  for (const auto& [provider, answer] : generated) {
    r = call(*app, "POST", "/api/ai/generate-text",
             std::string(R"({"prompt":" 写点什么 ","purpose":"subtitle_director","provider":")") + provider + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, answer);
  }
  // The prompt is trimmed before forwarding, and the cloud service also receives the purpose.
  EXPECT_EQ(parse_json(deepseek.last().body)["messages"][1]["content"], "写点什么");
  const Json cloud_body = parse_json(cloud.last().body);
  EXPECT_EQ(cloud_body["purpose"], "subtitle_director");
  EXPECT_EQ(cloud_body["prompt"], "写点什么");
}

TEST_F(AiRoutesTest, BadBodiesAreRefusedBeforeAnyProviderIsCalled) {
  auto app = start(all_providers());
  // Each body is refused with 422: a whitespace-only script, a word limit outside 1 to 10000, a
  // null or unknown provider, a missing script, a blank prompt, or a purpose of 65 characters.
  const std::pair<std::string, std::string> bad[] = {
      {"/api/rewrite/script", R"({"script_text":" \u3000\n"})"},
      {"/api/rewrite/script", R"({"script_text":"x","target_word_limit":0})"},
      {"/api/rewrite/script", R"({"script_text":"x","target_word_limit":10001})"},
      {"/api/rewrite/script", R"({"script_text":"x","provider":null})"},
      {"/api/rewrite/script", R"({"script_text":"x","provider":"openai"})"},
      {"/api/rewrite/script", R"({})"},
      {"/api/ai/generate-text", R"({"prompt":"  "})"},
      {"/api/ai/generate-text", R"({"prompt":"p","purpose":")" + std::string(65, 'p') + "\"}"},
  };
  for (const auto& [path, body] : bad) EXPECT_EQ(call(*app, "POST", path, body).status, 422) << body;
  bailian.answer(200, R"({"output":{"text":"ok"}})");
  // A purpose of exactly 64 characters is accepted.
  EXPECT_EQ(call(*app, "POST", "/api/ai/generate-text",
                 R"({"prompt":"p","provider":"bailian","purpose":")" + std::string(64, 'p') + "\"}")
                .status,
            200);
  // Only this accepted request reached a provider.
  EXPECT_EQ(provider_requests(), 1u);
}

TEST_F(AiRoutesTest, ProviderErrorsAnswer503And502) {
  tavirel_test::SilentServer silent;
  // No Bailian key and no cloud token are configured, which gives the two 503 answers below.
  auto app = start("TAVIREL_DEEPSEEK_API_KEY=sk-d\nTAVIREL_DEEPSEEK_BASE_URL=" + deepseek.url() +
                   "\nTAVIREL_AI_SERVER_URLS=" + cloud.url() + "\nTAVIREL_AI_TIMEOUT_SECONDS=1\n");
  const auto detail = [](const http::Response& r) { return parse_json(r.body)["detail"].get<std::string>(); };

  auto r = call(*app, "POST", "/api/rewrite/script", R"({"script_text":"x","provider":"bailian"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(detail(r), "Bailian credentials are not configured");
  r = call(*app, "POST", "/api/rewrite/script", R"({"script_text":"x"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(detail(r), "Tavirel cloud access token is not configured");

  // An HTTP error reports its status and body. A 2xx body that is not JSON, is not an object or
  // lacks text gives 502 with its own message. The codes 200, 201 and 202 serve as map keys that
  // pair each body with its message.
  const std::pair<int, std::string> failures[] = {
      {500, "DeepSeek request failed with HTTP 500: boom"},
      {429, R"(DeepSeek request failed with HTTP 429: {"error":{"message":"slow down"}})"},
      {200, "DeepSeek response was not valid JSON"},
      {201, "DeepSeek response JSON must be an object"},
      {202, "DeepSeek response did not contain rewritten text"},
  };
  const std::map<int, std::string> bodies = {
      {500, "boom"}, {429, R"({"error":{"message":"slow down"}})"}, {200, "```json"}, {201, "[{}]"}, {202, "{}"}};
  for (const auto& [status, message] : failures) {
    deepseek.answer(status, bodies.at(status));
    r = call(*app, "POST", "/api/rewrite/script", R"({"script_text":"x","provider":"deepseek"})");
    EXPECT_EQ(r.status, 502) << message;
    EXPECT_EQ(detail(r), message);
  }

  // A provider that never answers ends as a failed request too, not as a server error.
  auto slow = start("TAVIREL_DEEPSEEK_API_KEY=sk-d\nTAVIREL_DEEPSEEK_TIMEOUT_SECONDS=1\nTAVIREL_DEEPSEEK_BASE_URL=" +
                    silent.url() + "\nTAVIREL_DATA_DIR=" + (root / "second").string() + "\n");
  r = call(*slow, "POST", "/api/ai/generate-text", R"({"prompt":"p","provider":"deepseek"})");
  EXPECT_EQ(r.status, 502);
  // Only the prefix is fixed; the rest of the detail comes from the transport failure.
  EXPECT_TRUE(detail(r).starts_with("DeepSeek request failed: ")) << r.body;
}

TEST_F(AiRoutesTest, BailianSettingsAreWrittenAndAppliedAtOnce) {
  // The file starts with a comment line that must survive updates. Before any update, GET reports
  // no key and a timeout of 60.
  auto app = start("# mine\nTAVIREL_BAILIAN_BASE_URL=" + bailian.url() + "/api/v1\n");
  const std::string before = read_text(root / ".env.local");
  auto r = call(*app, "GET", "/api/settings/bailian");
  EXPECT_EQ(r.body, R"({"provider":"bailian","api_key_configured":false,"api_key_preview":null,"app_id":null,"base_url":")" +
                        bailian.url() + R"(/api/v1","timeout_seconds":60,"config_path":")" +
                        (root / ".env.local").string() + "\"}");

  // No key given and none configured: refused, nothing written.
  const std::string no_key = R"({"app_id":"app-1","base_url":")" + bailian.url() + R"(/api/v1","api_key":"  "})";
  r = call(*app, "POST", "/api/settings/bailian", no_key);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":"Bailian API Key is required"})");
  EXPECT_EQ(read_text(root / ".env.local"), before);
  // Requests missing app_id or base_url, with a blank app_id, or with a timeout of 0 or 601 get
  // 422; the 600 below is accepted.
  for (const char* bad : {R"({"api_key":"k"})", R"({"api_key":"k","app_id":" ","base_url":"u"})",
                          R"({"api_key":"k","app_id":"a","base_url":"u","timeout_seconds":0})",
                          R"({"api_key":"k","app_id":"a","base_url":"u","timeout_seconds":601})"})
    EXPECT_EQ(call(*app, "POST", "/api/settings/bailian", bad).status, 422) << bad;
  EXPECT_EQ(read_text(root / ".env.local"), before);

  r = call(*app, "POST", "/api/settings/bailian",
           R"({"api_key":" sk-new-key-123456 ","app_id":" app-1 ","base_url":")" + bailian.url() +
               R"(/api/v1","timeout_seconds":600})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The key is never echoed back. The preview keeps its first four and last four characters:
  // "sk-new-key-123456" becomes "sk-n...3456".
  EXPECT_EQ(r.body.find("sk-new-key-123456"), std::string::npos);
  const Json shown = parse_json(r.body);
  EXPECT_EQ(shown["api_key_configured"], true);
  EXPECT_EQ(shown["api_key_preview"], "sk-n...3456");
  EXPECT_EQ(shown["app_id"], "app-1");
  EXPECT_EQ(shown["timeout_seconds"], 600);
  // Existing lines keep their place and order. New keys are appended as key, app id, then timeout,
  // with their values trimmed.
  EXPECT_EQ(read_text(root / ".env.local"),
            "# mine\nTAVIREL_BAILIAN_BASE_URL=" + bailian.url() +
                "/api/v1\nTAVIREL_BAILIAN_API_KEY=sk-new-key-123456\nTAVIREL_BAILIAN_APP_ID=app-1\n"
                "TAVIREL_BAILIAN_TIMEOUT_SECONDS=600\n");
  // After the write the file is readable and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((root / ".env.local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next rewrite already uses the new key.
  bailian.answer(200, R"({"output":{"text":"好"}})");
  // The new key is used without restarting the application.
  EXPECT_EQ(call(*app, "POST", "/api/ai/generate-text", R"({"prompt":"p","provider":"bailian"})").status, 200);
  EXPECT_EQ(bailian.last().header("Authorization"), "Bearer sk-new-key-123456");

  // Without a key the one in force is kept, as long as it keeps going to the same server.
  r = call(*app, "POST", "/api/settings/bailian",
           R"({"app_id":"app-2","base_url":")" + bailian.url() + R"(/api/v2"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body)["api_key_preview"], "sk-n...3456");
  EXPECT_NE(read_text(root / ".env.local").find("TAVIREL_BAILIAN_API_KEY=sk-new-key-123456\n"), std::string::npos);
  const std::string kept = read_text(root / ".env.local");
  // A different host with no key gives 400, and the file is left as it was.
  r = call(*app, "POST", "/api/settings/bailian", R"({"app_id":"app-2","base_url":"https://other.example/api/v1"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(read_text(root / ".env.local"), kept);

  // A line break in a value is refused without naming the value; the file stays.
  r = call(*app, "POST", "/api/settings/bailian",
           R"({"api_key":"sk-a\nTAVIREL_X=1","app_id":"a","base_url":"https://b.example"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":"TAVIREL_BAILIAN_API_KEY must not contain a line break"})");
  EXPECT_EQ(read_text(root / ".env.local"), kept);
}

// Values from the process environment override the file even after a settings update.
TEST_F(AiRoutesTest, ProcessEnvironmentStillWinsAfterAnUpdate) {
  ScopedEnv key("DASHSCOPE_API_KEY", "sk-from-environment");
  ScopedEnv app_id("TAVIREL_BAILIAN_APP_ID", "env-app");
  auto app = start("");
  auto r = call(*app, "POST", "/api/settings/bailian",
                R"({"app_id":"file-app","base_url":"https://dashscope.aliyuncs.com/api/v1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse_json(r.body)["app_id"], "env-app");
  EXPECT_EQ(parse_json(r.body)["api_key_preview"], "sk-f...ment");
  // The key in force from DASHSCOPE_API_KEY is written under the TAVIREL name. The requested app
  // id is stored in the file, but the response and live settings keep the environment's value.
  EXPECT_EQ(read_text(root / ".env.local"),
            "TAVIREL_BAILIAN_API_KEY=sk-from-environment\nTAVIREL_BAILIAN_APP_ID=file-app\n"
            "TAVIREL_BAILIAN_BASE_URL=https://dashscope.aliyuncs.com/api/v1\nTAVIREL_BAILIAN_TIMEOUT_SECONDS=60\n");
  EXPECT_EQ(app->state.settings.get()->bailian_app_id, "env-app");
}

TEST_F(AiRoutesTest, DeepSeekSettingsWriteTheRequestDefaults) {
  // The key appears twice and the model and timeout differ from the defaults.
  auto app = start("TAVIREL_DEEPSEEK_MODEL=old-model\nTAVIREL_DEEPSEEK_TIMEOUT_SECONDS=30\n"
                   "TAVIREL_DEEPSEEK_API_KEY=old\nTAVIREL_DEEPSEEK_API_KEY=older\n");
  auto r = call(*app, "GET", "/api/settings/deepseek");
  // DeepSeek's preview is the word "configured" rather than a masked key.
  EXPECT_EQ(parse_json(r.body)["api_key_preview"], "configured");
  EXPECT_EQ(parse_json(r.body)["model"], "old-model");

  r = call(*app, "POST", "/api/settings/deepseek", R"({"api_key":"sk-1234"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A POST with only a key writes the default model, timeout and base URL, replacing the old
  // values in place.
  EXPECT_EQ(r.body, R"({"provider":"deepseek","api_key_configured":true,"api_key_preview":"configured",)"
                    R"("base_url":"https://api.deepseek.com","model":"deepseek-v4-flash","timeout_seconds":60,)"
                    R"("config_path":")" + (root / ".env.local").string() + "\"}");
  // Both lines of the repeated key hold the new key, so it is the one read back.
  EXPECT_EQ(read_text(root / ".env.local"),
            "TAVIREL_DEEPSEEK_MODEL=deepseek-v4-flash\nTAVIREL_DEEPSEEK_TIMEOUT_SECONDS=60\n"
            "TAVIREL_DEEPSEEK_API_KEY=sk-1234\nTAVIREL_DEEPSEEK_API_KEY=sk-1234\n"
            "TAVIREL_DEEPSEEK_BASE_URL=https://api.deepseek.com\n");
  EXPECT_EQ(app->state.settings.get()->deepseek_api_key, "sk-1234");

  // Pointing the stored key at a loopback stand-in needs the key again; then rewrites use it.
  r = call(*app, "POST", "/api/settings/deepseek", R"({"base_url":")" + deepseek.url() + "\"}");
  // Changing the base URL without the key is refused.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse_json(r.body)["detail"], "DeepSeek API Key is required");
  r = call(*app, "POST", "/api/settings/deepseek", R"({"api_key":"sk-5678","base_url":")" + deepseek.url() + "\"}");
  ASSERT_EQ(r.status, 200);
  // A choice with a plain text field is also accepted as the answer.
  deepseek.answer(200, R"({"choices":[{"text":"ok"}]})");
  EXPECT_EQ(call(*app, "POST", "/api/ai/generate-text", R"({"prompt":"p","provider":"deepseek"})").status, 200);
  EXPECT_EQ(deepseek.last().header("Authorization"), "Bearer sk-5678");
}

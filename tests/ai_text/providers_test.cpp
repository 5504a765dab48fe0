// The JSON POST transport and the three AI provider clients against loopback stand-ins of the
// providers, and the rewrite service that chooses between them.
#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/ai_text/rewrite.hpp"
#include "tavirel_api/core/datetime.hpp"
#include "tavirel_api/core/regex.hpp"
#include "tavirel_api/host/updates.hpp"

using namespace tavirel_api;
using tavirel_test::FakeHttpServer;
using tavirel_test::TempDir;

namespace {

// The message of the error `fn` throws as E, or a note that it threw nothing or something else.
template <class E, class Fn>
std::string error_of(Fn&& fn) {
  // E is caught first, so its message comes back bare; any other std::exception gets an "other
  // error: " prefix, and an exception not derived from std::exception is not caught.
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
  return "no error";
}

// An injected transport that records its calls and answers from a list.
struct RecordingPost {
  struct Call {
    std::string url;
    HttpHeaders headers;
    Json payload;
    std::int64_t timeout;
  };
  // Both vectors sit behind shared pointers, so the lambda from fn(), the struct and its copies
  // share them, and answers added after fn() still reach the transport.
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  std::shared_ptr<std::vector<std::function<Json()>>> answers = std::make_shared<std::vector<std::function<Json()>>>();

  PostJson fn() const {
    return [calls = calls, answers = answers](const std::string& url, const HttpHeaders& headers, const Json& payload,
                                             std::int64_t timeout) {
      calls->push_back({url, headers, payload, timeout});
      // The n-th call uses the n-th answer, and once calls outnumber answers the last answer
      // repeats: with 3 answers the 5th call takes min(5, 3) - 1 = 2. An answer must be queued
      // before the first call.
      const std::size_t i = std::min(calls->size(), answers->size()) - 1;
      return (*answers)[i]();
    };
  }
  void answer(Json reply) { answers->push_back([reply] { return reply; }); }
  template <class E>
  void fail(std::string message) {
    // The exception is built and thrown only when the transport is called, so the client sees it
    // as a transport failure.
    answers->push_back([message]() -> Json { throw E(message); });
  }
};

// The headers every client is expected to send: bearer authorisation and a JSON content type.
const HttpHeaders bearer(const std::string& key) {
  return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

}  // namespace

// ---- transport ------------------------------------------------------------------------------

TEST(PostJson, SendsUtf8JsonAndReturnsTheObject) {
  FakeHttpServer server;
  server.answer(200, R"({"ok":true,"text":"好"})");
  const Json payload = {{"input", {{"prompt", "改写“这段”文案"}}}, {"parameters", Json::object()}};
  EXPECT_EQ(default_post_json("Bailian", server.url() + "/api/v1/apps/x/completion", bearer("k"), payload, 5),
            parse_json(R"({"ok":true,"text":"好"})"));
  const auto rq = server.last();
  EXPECT_EQ(rq.method, "POST");
  EXPECT_EQ(rq.path, "/api/v1/apps/x/completion");
  EXPECT_EQ(rq.header("Authorization"), "Bearer k");
  EXPECT_EQ(rq.header("Content-Type"), "application/json");
  EXPECT_EQ(rq.body, R"({"input":{"prompt":"改写“这段”文案"},"parameters":{}})");
}

TEST(PostJson, EveryFailureIsARequestErrorWithAFixedShape) {
  FakeHttpServer server;
  const auto post = [&](std::int64_t timeout = 5) {
    return error_of<AiTransportError>([&] { default_post_json("Bailian", server.url() + "/p", {}, Json::object(), timeout); });
  };
  server.answer(401, "");
  EXPECT_EQ(post(), "Bailian request failed with HTTP 401: ");
  // Error bodies are decoded with replacement and quoted on one line.
  server.answer(500, "{\"error\":\n\t{\"message\":\"bad\\nthing\"}}\r\n\xff\x1b[31m");
  // Traced: the newline and tab and the CR LF each become one space, the 0xff byte becomes U+FFFD,
  // and the escape byte becomes a space before "[31m"; the escaped backslash-n inside the JSON
  // stays as two characters.
  EXPECT_EQ(post(), "Bailian request failed with HTTP 500: {\"error\":  {\"message\":\"bad\\nthing\"}}  \uFFFD [31m");
  server.answer(302, "moved");
  // A 302 is reported with its body in the same shape as the error statuses.
  EXPECT_EQ(post(), "Bailian request failed with HTTP 302: moved");
  server.answer(200, "[]");
  // A 200 whose JSON is an array fails; only an object is accepted.
  EXPECT_EQ(post(), "Bailian response JSON must be an object");
  server.answer(200, "");
  EXPECT_EQ(post(), "Bailian response was not valid JSON");
  // Invalid UTF-8 inside a string makes the reply invalid JSON.
  server.answer(200, "{\"text\":\"\xff\"}");
  EXPECT_EQ(post(), "Bailian response was not valid JSON");
  // A nesting depth of 1000 arrays is rejected as invalid JSON.
  server.answer(200, std::string(1000, '[') + std::string(1000, ']'));
  EXPECT_EQ(post(), "Bailian response was not valid JSON");

  // A refused connection has no status, so its message keeps the prefix but never contains "HTTP
  // ".
  const std::string refused = error_of<AiTransportError>(
      [&] { default_post_json("Bailian", tavirel_test::refused_url() + "/p", {}, Json::object(), 5); });
  EXPECT_TRUE(refused.starts_with("Bailian request failed: ")) << refused;
  EXPECT_EQ(refused.find("HTTP "), std::string::npos);

  // The silent server never answers, so the one-second timeout ends the call with the same prefix
  // as a refused connection.
  tavirel_test::SilentServer silent;
  const std::string timed_out =
      error_of<AiTransportError>([&] { default_post_json("Bailian", silent.url() + "/p", {}, Json::object(), 1); });
  EXPECT_TRUE(timed_out.starts_with("Bailian request failed: ")) << timed_out;
}

TEST(PostJson, CredentialsTravelOnlyOverHttpsOrToThisMachine) {
  for (const char* ok : {"https://dashscope.example/api/v1", "HTTPS://x", "http://127.0.0.1:9/x", "http://localhost/",
                         "http://[::1]:8/", "http://user@127.0.0.2"})
    EXPECT_TRUE(credential_may_travel_to(ok)) << ok;
  // Refused: plain http to other hosts, hosts that only begin with a loopback name, other schemes
  // and a URL without a scheme.
  for (const char* refused : {"http://example.com/api", "http://127.0.0.1.evil.example/", "ftp://127.0.0.1/",
                              "http://localhost.evil/", "dashscope.example"})
    EXPECT_FALSE(credential_may_travel_to(refused)) << refused;
}

// ---- Bailian --------------------------------------------------------------------------------

TEST(BailianClient, FromSettingsNeedsKeyAndApplicationId) {
  TempDir root;
  // Each of the four settings lacks the key or the app id; an empty app id counts as missing.
  for (const auto& extra : std::vector<std::map<std::string, std::string>>{
           {}, {{"TAVIREL_BAILIAN_API_KEY", "k"}}, {{"TAVIREL_BAILIAN_APP_ID", "app"}},
           {{"TAVIREL_BAILIAN_API_KEY", "k"}, {"TAVIREL_BAILIAN_APP_ID", ""}}}) {
    auto settings = tavirel_test::settings_in(root.path(), extra);
    EXPECT_EQ(error_of<BailianConfigurationError>([&] { BailianRewriteClient::from_settings(*settings); }),
              "Bailian credentials are not configured");
  }
  // DASHSCOPE_API_KEY serves as the key, and the trailing slashes of the base URL collapse, so
  // ".../api/v1///" gives ".../api/v1/apps/app/completion".
  auto settings = tavirel_test::settings_in(
      root.path(), {{"DASHSCOPE_API_KEY", "sk-d"}, {"TAVIREL_BAILIAN_APP_ID", "app"},
                    {"TAVIREL_BAILIAN_BASE_URL", "https://b.example/api/v1///"}, {"TAVIREL_BAILIAN_TIMEOUT_SECONDS", "7"}});
  const BailianRewriteClient client = BailianRewriteClient::from_settings(*settings);
  EXPECT_EQ(client.api_key, "sk-d");
  EXPECT_EQ(client.timeout_seconds, 7);
  EXPECT_EQ(client.completion_url(), "https://b.example/api/v1/apps/app/completion");
}

TEST(BailianClient, RewritesThroughTheApplicationCompletion) {
  FakeHttpServer server;
  const std::string answer =
      "```json\n{\"rewritten_text\":\"新文案\",\"work_title\":\"作品\",\"cover_title\":\"打工人必看！月薪三千如何攒下第一个十万\","
      "\"sub_title\":\"\",\"hashtags\":[\"#职场\",\"理财\"]}\n```";
  server.answer(200, dump_compact(Json{{"output", {{"text", answer}, {"session_id", "s-1"}}},
                                       {"request_id", ""},
                                       {"id", "r-1"},
                                       {"usage", {{"input_tokens", 10}}}}));
  // Fields in order: key, application id, base URL, timeout and transport; an empty transport
  // sends over real HTTP.
  const BailianRewriteClient client{"sk-key", "app-1", server.url() + "/api/v1/", 5, {}};
  const RewriteResponse r = client.rewrite_script("原始文案");
  // The empty request_id is passed over, so the id "r-1" becomes the request id.
  EXPECT_EQ(rec::to_json(r), parse_json(R"({"provider":"bailian","source_text":"原始文案","rewritten_text":"新文案",
      "work_title":"作品","cover_title":"月薪三千如何攒下第一个十万","title":"作品",
      "title_candidates":["作品","月薪三千如何攒下第一个十万"],"sub_title":null,"hashtags":["职场","理财"],
      "request_id":"r-1","session_id":"s-1","usage":{"input_tokens":10}})"));
  const auto rq = server.last();
  EXPECT_EQ(rq.path, "/api/v1/apps/app-1/completion");
  EXPECT_EQ(rq.header("Authorization"), "Bearer sk-key");
  // The prompt sent is build_rewrite_prompt of the source text, with empty parameters.
  EXPECT_EQ(rq.body, dump_compact(Json{{"input", {{"prompt", build_rewrite_prompt("原始文案")}}},
                                       {"parameters", Json::object()}}));

  // No object output: the text comes from output_text; no ids, no usage.
  server.answer(200, R"({"output":"x","output_text":" 纯文本 "})");
  const RewriteResponse plain = client.rewrite_script("s");
  EXPECT_EQ(plain.rewritten_text, "纯文本");
  EXPECT_EQ(plain.request_id, std::nullopt);
  EXPECT_EQ(plain.session_id, std::nullopt);
  EXPECT_EQ(plain.usage, Json::object());

  server.answer(200, R"({"output":{"text":"  {\"a\":1}  "}})");
  // generate_text returns the trimmed text as it is, without parsing it.
  EXPECT_EQ(client.generate_text("自己的提示"), "{\"a\":1}");
  EXPECT_EQ(server.last().body, R"({"input":{"prompt":"自己的提示"},"parameters":{}})");
  // An output object without text is a BailianRequestError.
  server.answer(200, R"({"output":{}})");
  EXPECT_EQ(error_of<BailianRequestError>([&] { client.generate_text("p"); }),
            "Bailian response did not contain rewritten text");
}

TEST(BailianClient, InjectedTransportAndPlainHttpRefusal) {
  RecordingPost post;
  post.answer(Json{{"output", {{"text", "好"}}}});
  // Through an injected transport the URL, headers, payload and timeout the client builds can be
  // read directly.
  const BailianRewriteClient client{"k", "a", "https://b.example/api/v1", 9, post.fn()};
  EXPECT_EQ(client.generate_text("p"), "好");
  ASSERT_EQ(post.calls->size(), 1u);
  const auto& call = post.calls->front();
  EXPECT_EQ(call.url, "https://b.example/api/v1/apps/a/completion");
  EXPECT_EQ(call.headers, bearer("k"));
  EXPECT_EQ(dump_compact(call.payload), R"({"input":{"prompt":"p"},"parameters":{}})");
  EXPECT_EQ(call.timeout, 9);

  // An error the transport throws itself reaches the caller unchanged.
  post.fail<BailianRequestError>("own failure");
  EXPECT_EQ(error_of<BailianRequestError>([&] { client.rewrite_script("s"); }), "own failure");

  // A plain-http base URL fails before the transport: the count stays at the two calls already
  // made.
  const BailianRewriteClient clear{"k", "a", "http://b.example/api/v1", 9, post.fn()};
  EXPECT_EQ(error_of<BailianConfigurationError>([&] { clear.generate_text("p"); }), "Bailian base URL must use https");
  EXPECT_EQ(post.calls->size(), 2u);
}

// ---- DeepSeek -------------------------------------------------------------------------------

TEST(DeepSeekClient, FromSettings) {
  TempDir root;
  EXPECT_EQ(error_of<DeepSeekConfigurationError>(
                [&] { DeepSeekRewriteClient::from_settings(*tavirel_test::settings_in(root.path())); }),
            "DeepSeek API Key is not configured");
  const auto client = DeepSeekRewriteClient::from_settings(
      *tavirel_test::settings_in(root.path(), {{"DEEPSEEK_API_KEY", "sk-own"}, {"TAVIREL_DEEPSEEK_BASE_URL", "https://d.example//"}}));
  EXPECT_EQ(client.api_key, "sk-own");
  // Without settings of its own the client uses model deepseek-v4-flash and a 60-second timeout.
  EXPECT_EQ(client.model, "deepseek-v4-flash");
  EXPECT_EQ(client.timeout_seconds, 60);
  // Trailing slashes of the base URL are dropped before "/chat/completions".
  EXPECT_EQ(client.completion_url(), "https://d.example/chat/completions");
}

TEST(DeepSeekClient, ChatCompletionInJsonMode) {
  FakeHttpServer server;
  // The JSON object is found inside surrounding text and blank lines; its titles fill work_title
  // then cover_title, and the reply's "id", not its "request_id", becomes the request id.
  server.answer(200, dump_compact(Json{
                         {"id", "chat-1"},
                         {"request_id", "ignored"},
                         {"choices", Json::array({Json{{"message", {{"content", "\n\n好的：{\"content\":\"正文\",\"titles\":[\"标题一\",\"标题二\"]}\n\n"}}}}})},
                         {"usage", {{"total_tokens", 3}}}}));
  const DeepSeekRewriteClient client{"sk-d", server.url(), "deepseek-v4-flash", 5, {}};
  const RewriteResponse r = client.rewrite_script("原文");
  EXPECT_EQ(rec::to_json(r), parse_json(R"({"provider":"deepseek","source_text":"原文","rewritten_text":"正文",
      "work_title":"标题一","cover_title":"标题二","title":"标题一","title_candidates":["标题一","标题二"],
      "sub_title":null,"hashtags":[],"request_id":"chat-1","session_id":null,"usage":{"total_tokens":3}})"));
  const auto rq = server.last();
  EXPECT_EQ(rq.path, "/chat/completions");
  EXPECT_EQ(rq.header("Authorization"), "Bearer sk-d");
  // Rewrites run in JSON mode with streaming off and the rewrite system prompt first.
  EXPECT_EQ(rq.body, dump_compact(Json{
                         {"model", "deepseek-v4-flash"},
                         {"messages", Json::array({Json{{"role", "system"}, {"content", DEEPSEEK_REWRITE_SYSTEM_PROMPT}},
                                                   Json{{"role", "user"}, {"content", build_rewrite_prompt("原文")}}})},
                         {"response_format", {{"type", "json_object"}}},
                         {"stream", false}}));

  // A blank message content falls back to the choice's "text", and generate_text uses its own
  // system prompt.
  server.answer(200, R"({"request_id":"r","choices":[{"message":{"content":" "},"text":" {\"a\":1} "}]})");
  EXPECT_EQ(client.generate_text("提示"), "{\"a\":1}");
  EXPECT_EQ(parse_json(server.last().body)["messages"],
            parse_json(dump_compact(Json::array({Json{{"role", "system"}, {"content", DEEPSEEK_GENERATE_SYSTEM_PROMPT}},
                                                 Json{{"role", "user"}, {"content", "提示"}}}))));
  // This reply has a request_id but no id, so the rewrite reports no request id.
  EXPECT_EQ(client.rewrite_script("x").request_id, std::nullopt);
}

TEST(DeepSeekClient, MissingTextAndTransportFailuresAreDeepSeekErrors) {
  // Every reply here lacks usable text; only the first choice is read, so text in a later choice
  // does not count.
  for (const char* reply : {R"({})", R"({"choices":{}})", R"({"choices":[]})", R"({"choices":["x"]})",
                            R"({"choices":[{"message":{"content":""}},{"text":"later"}]})"})
    EXPECT_EQ(error_of<DeepSeekRequestError>([&] { extract_deepseek_text(parse_json(reply)); }),
              "DeepSeek response did not contain rewritten text")
        << reply;

  FakeHttpServer server;
  const DeepSeekRewriteClient client{"sk-d", server.url(), "m", 5, {}};
  // The provider's own words stay as they are.
  server.answer(401, R"({"error":"Bailian-style key rejected"})");
  EXPECT_EQ(error_of<DeepSeekRequestError>([&] { client.generate_text("p"); }),
            R"(DeepSeek request failed with HTTP 401: {"error":"Bailian-style key rejected"})");
  server.answer(200, "not json");
  EXPECT_EQ(error_of<DeepSeekRequestError>([&] { client.generate_text("p"); }), "DeepSeek response was not valid JSON");
  // A bare number parses as JSON but is not an object.
  server.answer(200, "7");
  EXPECT_EQ(error_of<DeepSeekRequestError>([&] { client.generate_text("p"); }),
            "DeepSeek response JSON must be an object");
}

// ---- cloud service --------------------------------------------------------------------------

namespace {

// A client with a fixed identity; the token is read through a callable, so nullopt or an empty
// string stands for no token.
TavirelCloudRewriteClient cloud_client(std::vector<std::string> servers, std::optional<std::string> token = "tok") {
  TavirelCloudRewriteClient c;
  c.server_urls = std::move(servers);
  c.version = "1.2.3";
  c.channel = "beta";
  c.package_mode = "unknown";
  c.platform = "macos";
  c.arch = "x64";
  c.machine_id = std::string(64, 'a');
  c.activation_id = 42;
  c.timeout_seconds = 5;
  c.access_token = [token] { return token; };
  return c;
}

}  // namespace

TEST(CloudClient, FromSettingsDescribesTheInstallation) {
  TempDir root;
  // version.json in the settings root supplies the reported version and channel.
  tavirel_test::write_text(root / "version.json", R"({"version":"2.0.1","channel":"stable"})");
  auto settings = tavirel_test::settings_in(root.path(), {{"TAVIREL_AI_SERVER_URLS", "http://127.0.0.1:1/,http://127.0.0.1:2"},
                                                          {"TAVIREL_AI_TIMEOUT_SECONDS", "9"},
                                                          {"TAVIREL_AI_ACCESS_TOKEN", "tok"}});
  const auto c = TavirelCloudRewriteClient::from_settings(*settings);
  // The comma-separated servers are split and each loses its trailing slash.
  EXPECT_EQ(c.server_urls, (std::vector<std::string>{"http://127.0.0.1:1", "http://127.0.0.1:2"}));
  EXPECT_EQ(c.version, "2.0.1");
  EXPECT_EQ(c.channel, "stable");
  EXPECT_EQ(c.package_mode, "unknown");
  EXPECT_EQ(c.platform, "macos");
  EXPECT_EQ(c.machine_id, host_machine_id());
  EXPECT_EQ(c.activation_id, std::nullopt);
  EXPECT_EQ(c.timeout_seconds, 9);
  EXPECT_EQ(c.access_token(), "tok");

  // Without servers of its own the client tries the service's two default servers, in order.
  const auto defaults = TavirelCloudRewriteClient::from_settings(*tavirel_test::settings_in(root.path()));
  EXPECT_EQ(defaults.server_urls, std::vector<std::string>(DEFAULT_AI_SERVER_URLS.begin(), DEFAULT_AI_SERVER_URLS.end()));
  EXPECT_EQ(defaults.server_urls.size(), 2u);
}

TEST(CloudClient, CredentialAndServersAreCheckedBeforeAnyRequest) {
  // The token is checked before the server list, and an http server is named in its error; all
  // four fail before any request.
  EXPECT_EQ(error_of<TavirelCloudConfigurationError>([] { cloud_client({}, std::nullopt).rewrite_script("s"); }),
            "Tavirel cloud access token is not configured");
  EXPECT_EQ(error_of<TavirelCloudConfigurationError>([] { cloud_client({"https://x"}, "").rewrite_script("s"); }),
            "Tavirel cloud access token is not configured");
  EXPECT_EQ(error_of<TavirelCloudConfigurationError>([] { cloud_client({}).rewrite_script("s"); }),
            "Tavirel cloud AI server is not configured");
  EXPECT_EQ(error_of<TavirelCloudConfigurationError>([] { cloud_client({"http://ai.example"}).rewrite_script("s"); }),
            "Tavirel cloud AI server must use https: http://ai.example");
}

TEST(CloudClient, RequestCarriesTheIdentityFields) {
  FakeHttpServer server;
  // Traced below: rewritten_text is trimmed; non-strings, blanks and repeats after trimming leave
  // title_candidates; a non-object usage becomes {}; source_text is taken from the server
  // untrimmed; a non-list hashtags becomes []; a title of only an ideographic space becomes null.
  server.answer(200, R"({"rewritten_text":" 新文案 ","title_candidates":["a"," a ","",3,"b"],"usage":[1],
                         "source_text":"  服务端原文 ","hashtags":"not a list","title":"\u3000"})");
  // Trailing slashes of a server URL do not reach the request path.
  const RewriteResponse r = cloud_client({server.url() + "//"}).rewrite_script("原文");
  EXPECT_EQ(rec::to_json(r), parse_json(R"({"provider":"tavirel","source_text":"  服务端原文 ","rewritten_text":"新文案",
      "work_title":null,"cover_title":null,"title":null,"title_candidates":["a","b"],"sub_title":null,"hashtags":[],
      "request_id":null,"session_id":null,"usage":{}})"));

  const auto rq = server.last();
  EXPECT_EQ(rq.path, "/api/client/ai/rewrite");
  EXPECT_EQ(rq.header("Authorization"), "Bearer tok");
  const Json body = parse_json(rq.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // The body's key order is fixed and checked exactly.
  EXPECT_EQ(keys, (std::vector<std::string>{"product", "client_version", "channel", "platform", "arch", "machine_id",
                                            "activation_id", "request_id", "client_time", "script_text"}));
  EXPECT_EQ(body["product"], "Tavirel");
  EXPECT_EQ(body["client_version"], "1.2.3");
  EXPECT_EQ(body["activation_id"], 42);
  EXPECT_EQ(body["script_text"], "原文");
  // The request id is a version-4 UUID and client_time is a UTC timestamp ending "+00:00" with
  // optional microseconds.
  EXPECT_TRUE(Regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
                  .full_match(body["request_id"].get<std::string>()));
  const std::string time = body["client_time"];
  EXPECT_TRUE(Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)").full_match(time)) << time;

  server.answer(200, R"({"text":"  生成的 "})");
  auto without_activation = cloud_client({server.url()});
  without_activation.activation_id.reset();
  EXPECT_EQ(without_activation.generate_text("提示", "subtitle_director"), "生成的");
  const Json gen = parse_json(server.last().body);
  EXPECT_EQ(server.last().path, "/api/client/ai/generate-text");
  // Without an activation the field is still sent, as null.
  EXPECT_EQ(gen["activation_id"], nullptr);
  EXPECT_EQ(dump_compact(Json{{"purpose", gen["purpose"]}, {"prompt", gen["prompt"]}, {"response_format", gen["response_format"]}}),
            R"({"purpose":"subtitle_director","prompt":"提示","response_format":"json_object"})");
  // response_format is the body's last key.
  EXPECT_EQ(std::prev(gen.end()).key(), "response_format");

  // A rewritten_text of only whitespace, the ideographic space included, counts as missing.
  server.answer(200, R"({"rewritten_text":"\u3000 "})");
  EXPECT_EQ(error_of<TavirelCloudRequestError>([&] { cloud_client({server.url()}).rewrite_script("原文"); }),
            "Tavirel AI response did not contain rewritten text");
  // A non-string text counts as missing.
  server.answer(200, R"({"text":5})");
  EXPECT_EQ(error_of<TavirelCloudRequestError>([&] { cloud_client({server.url()}).generate_text("p"); }),
            "Tavirel AI response did not contain text");
}

TEST(CloudClient, GatewayFailuresMoveToTheNextServerWithTheSameRequest) {
  FakeHttpServer first, second;
  first.answer(503, "busy");
  second.answer(200, R"({"rewritten_text":"来自第二台"})");
  EXPECT_EQ(cloud_client({first.url(), second.url()}).rewrite_script("原文").rewritten_text, "来自第二台");
  const Json a = parse_json(first.last().body), b = parse_json(second.last().body);
  // The second server gets the same body as the first, down to request_id and client_time.
  EXPECT_EQ(a["request_id"], b["request_id"]);
  EXPECT_EQ(a["client_time"], b["client_time"]);
  EXPECT_EQ(a, b);

  // Transient: 502/504, a body that is not JSON, an error object without a status, a refused
  // connection, a server that never answers.
  tavirel_test::SilentServer silent;
  first.answer(502, "");
  FakeHttpServer third, fourth, fifth;
  third.answer(504, "{}");
  fourth.answer(200, "<html>oops</html>");
  fifth.answer(200, R"({"error":{"message":"try elsewhere"}})");
  const std::vector<std::string> chain{first.url(), third.url(), fourth.url(), tavirel_test::refused_url(),
                                       silent.url(), fifth.url(), second.url()};
  auto slow = cloud_client(chain);
  // A one-second timeout keeps the silent server's turn in the chain short.
  slow.timeout_seconds = 1;
  EXPECT_EQ(slow.rewrite_script("x").rewritten_text, "来自第二台");

  // The last server's failure names the outcome.
  const auto failure = [](TavirelCloudRewriteClient c) {
    try {
      c.rewrite_script("x");
    } catch (const TavirelCloudRequestError& e) {
      return std::make_pair(std::string(e.what()), e.status_code);
    }
    return std::make_pair(std::string("no error"), std::optional<std::int64_t>());
  };
  // The error object in the last server's 200 reply supplies the message; it carries no status.
  auto [text, status] = failure(cloud_client({first.url(), fifth.url()}));
  EXPECT_EQ(text, "try elsewhere");
  EXPECT_EQ(status, std::nullopt);
  const std::string refused = tavirel_test::refused_url();
  std::tie(text, status) = failure(cloud_client({tavirel_test::refused_url(), refused}));
  EXPECT_TRUE(text.starts_with("Tavirel AI request failed: ")) << text;
  EXPECT_NE(text.find(refused.substr(17)), std::string::npos) << text;  // the second server's port
  EXPECT_EQ(status, std::nullopt);
}

TEST(CloudClient, OtherFailuresEndTheCallAtOnce) {
  FakeHttpServer first, second;
  second.answer(200, R"({"rewritten_text":"never"})");
  // Returns the caught error by value, so each case can read its fields.
  const auto fail = [&](int http_status, std::string body) {
    first.answer(http_status, std::move(body));
    try {
      cloud_client({first.url(), second.url()}).rewrite_script("x");
    } catch (const TavirelCloudRequestError& e) {
      return e;
    }
    return TavirelCloudRequestError("no error");
  };
  // A 500 ends the call at once and is not retryable.
  TavirelCloudRequestError e = fail(500, "internal");
  EXPECT_STREQ(e.what(), "Tavirel AI request failed with HTTP 500: internal");
  EXPECT_EQ(e.status_code, 500);
  EXPECT_FALSE(e.retryable());

  // The error object's message, code and request_id are trimmed and override the HTTP text.
  e = fail(429, R"({"request_id":" rq-9 ","error":{"code":"rate_limited","message":"  请稍后再试  "}})");
  EXPECT_STREQ(e.what(), "请稍后再试");
  EXPECT_EQ(e.status_code, 429);
  EXPECT_EQ(e.error_code, "rate_limited");
  EXPECT_EQ(e.request_id, "rq-9");

  // A status_code in the body of a 200 reply counts, and without a message the error code becomes
  // the text.
  e = fail(200, R"({"status_code":403,"error":{"code":"activation_revoked"}})");
  EXPECT_STREQ(e.what(), "activation_revoked");
  EXPECT_EQ(e.status_code, 403);

  e = fail(401, R"({"error":{"message":"   "}})");
  // A blank message falls back to the generic HTTP text.
  EXPECT_STREQ(e.what(), R"(Tavirel AI request failed with HTTP 401: {"error":{"message":"   "}})");
  // The second server was never called in any of the four cases.
  EXPECT_EQ(second.count(), 0u);
}

TEST(CloudClient, ErrorReading) {
  // The digits after "HTTP " are read whatever their count; a number past int64 saturates at its
  // maximum.
  EXPECT_EQ(http_status_from_message("x HTTP 503: y"), 503);
  EXPECT_EQ(http_status_from_message("HTTP x"), std::nullopt);
  EXPECT_EQ(http_status_from_message("HTTP 5034"), 5034);
  EXPECT_EQ(http_status_from_message("no status"), std::nullopt);
  EXPECT_EQ(http_status_from_message("HTTP 99999999999999999999999"), std::numeric_limits<std::int64_t>::max());
  // A status makes an error final, even an odd one like 5034; an error without status is
  // retryable.
  EXPECT_FALSE(TavirelCloudRequestError("m", 5034).retryable());
  EXPECT_TRUE(TavirelCloudRequestError("m").retryable());
  // The first object in the text is parsed and an array before it is skipped; "} then {" holds no
  // object.
  EXPECT_EQ(json_object_from_message("} then {"), std::nullopt);
  EXPECT_EQ(json_object_from_message("x [1] {\"a\":1} y"), parse_json(R"({"a":1})"));
  // An error that is a string, not an object, is not a cloud error.
  EXPECT_EQ(cloud_error_from_response(parse_json(R"({"error":"text"})")), std::nullopt);
  // A boolean status and an inner status 0 both give no status, and a numeric message is turned
  // into text.
  auto e = cloud_error_from_response(parse_json(R"({"status_code":true,"error":{"message":7,"status_code":0}})"));
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->what(), "7");
  EXPECT_EQ(e->status_code, std::nullopt);  // a boolean is not a status
  // An empty error object gets the generic text.
  EXPECT_STREQ(cloud_error_from_response(parse_json(R"({"error":{}})"))->what(), "Tavirel AI request failed");

  // An injected transport's own cloud error is kept when final, skipped when transient.
  RecordingPost post;
  post.fail<TavirelCloudRequestError>("transient");
  // This error carries a 504 in its message but comes from the last server, so it ends the call
  // and its text is kept.
  post.fail<DeepSeekRequestError>("DeepSeek request failed with HTTP 504: gone");
  auto c = cloud_client({"https://a", "https://b"});
  c.post_json = post.fn();
  EXPECT_EQ(error_of<TavirelCloudRequestError>([&] { c.rewrite_script("x"); }),
            "DeepSeek request failed with HTTP 504: gone");
  EXPECT_EQ(post.calls->size(), 2u);
  EXPECT_EQ(post.calls->front().headers, bearer("tok"));
  EXPECT_EQ(post.calls->front().url, "https://a/api/client/ai/rewrite");
}

// ---- the rewrite service ----------------------------------------------------------------------

namespace {

// Three recording transports with one canned answer each, one per provider.
struct Providers {
  RecordingPost bailian, deepseek, tavirel;
  // Each call builds fresh clients that share the same recording vectors.
  RewriteClients clients() const {
    RewriteClients c;
    c.bailian_client = BailianRewriteClient{"k", "a", "https://b.example", 5, bailian.fn()};
    c.deepseek_client = DeepSeekRewriteClient{"k", "https://d.example", "m", 5, deepseek.fn()};
    c.tavirel_client = cloud_client({"https://t.example"});
    c.tavirel_client->post_json = tavirel.fn();
    return c;
  }
  Providers() {
    bailian.answer(Json{{"output", {{"text", "b"}}}});
    deepseek.answer(Json{{"choices", Json::array({Json{{"text", "d"}}})}});
    tavirel.answer(Json{{"rewritten_text", "t"}, {"text", "t"}});
  }
};

}  // namespace

TEST(RewriteService, ChoosesTheProviderByArgumentElseSetting) {
  TempDir root;
  const Providers p;
  // The setting picks the default provider, and an argument overrides it for that call only.
  const RewriteService deepseek_default(tavirel_test::settings_in(root.path(), {{"TAVIREL_REWRITE_PROVIDER", "deepseek"}}),
                                        p.clients());
  EXPECT_EQ(deepseek_default.rewrite_script("s").provider, RewriteProvider::deepseek);
  EXPECT_EQ(deepseek_default.rewrite_script("s", RewriteProvider::bailian).provider, RewriteProvider::bailian);
  EXPECT_EQ(deepseek_default.rewrite_script("s", RewriteProvider::tavirel).provider, RewriteProvider::tavirel);
  EXPECT_EQ(deepseek_default.generate_text("p"), "d");

  // The purpose reaches only the cloud service.
  EXPECT_EQ(deepseek_default.generate_text("p", RewriteProvider::deepseek, "subtitle_director"), "d");
  EXPECT_EQ(deepseek_default.generate_text("p", RewriteProvider::tavirel, "subtitle_director"), "t");
  EXPECT_EQ(p.tavirel.calls->back().payload["purpose"], "subtitle_director");
  EXPECT_EQ(p.deepseek.calls->back().payload.contains("purpose"), false);

  // With no provider setting the cloud service is the default.
  const RewriteService cloud_default(tavirel_test::settings_in(root.path()), p.clients());
  EXPECT_EQ(cloud_default.rewrite_script("s").provider, RewriteProvider::tavirel);
}

TEST(RewriteService, ClientsAreBuiltPerCallSoOneMissingProviderFailsOnlyItsCalls) {
  TempDir root;
  FakeHttpServer bailian;
  bailian.answer(200, R"({"output":{"text":"好"}})");
  auto settings = tavirel_test::settings_in(
      root.path(), {{"TAVIREL_BAILIAN_API_KEY", "sk-b"}, {"TAVIREL_BAILIAN_APP_ID", "app"},
                    {"TAVIREL_BAILIAN_BASE_URL", bailian.url() + "/api/v1"}, {"TAVIREL_REWRITE_PROVIDER", "bailian"}});
  // Built from settings alone: a missing DeepSeek key fails only DeepSeek calls.
  const RewriteService service(settings);
  EXPECT_EQ(error_of<DeepSeekConfigurationError>([&] { service.generate_text("p", RewriteProvider::deepseek); }),
            "DeepSeek API Key is not configured");
  EXPECT_EQ(service.generate_text("p"), "好");
  EXPECT_EQ(bailian.last().header("Authorization"), "Bearer sk-b");

  // A handed-over Bailian client never consults the Bailian settings.
  const Providers p;
  const RewriteService injected(tavirel_test::settings_in(root.path(), {{"TAVIREL_REWRITE_PROVIDER", "bailian"}}),
                                p.clients());
  // The handed-over client answers although these settings hold no Bailian credentials.
  EXPECT_EQ(injected.generate_text("p"), "b");

  // Each cloud call builds its own client, so it reads the installation afresh.
  FakeHttpServer cloud;
  cloud.answer(200, R"({"rewritten_text":"t"})");
  const RewriteService service_of_cloud(tavirel_test::settings_in(
      root.path(), {{"TAVIREL_AI_SERVER_URL", cloud.url()}, {"TAVIREL_AI_ACCESS_TOKEN", "tok"}}));
  service_of_cloud.rewrite_script("a");
  tavirel_test::write_text(root / "version.json", R"({"version":"9.9.9"})");
  service_of_cloud.rewrite_script("b");
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Before version.json exists the request reports 0.1.0; after the file is written the next call
  // reports 9.9.9.
  EXPECT_EQ(parse_json(requests[0].body)["client_version"], "0.1.0");
  EXPECT_EQ(parse_json(requests[1].body)["client_version"], "9.9.9");
}

TEST(RewriteService, ProviderWrappersBuildTheirClientOnEveryCall) {
  TempDir root;
  // Without a held client each call reads the settings again, so the failure repeats on every
  // call.
  const BailianRewriteService bailian{tavirel_test::settings_in(root.path()), std::nullopt};
  EXPECT_EQ(error_of<BailianConfigurationError>([&] { bailian.rewrite_script("s"); }),
            "Bailian credentials are not configured");
  EXPECT_EQ(error_of<BailianConfigurationError>([&] { bailian.rewrite_script("s"); }),
            "Bailian credentials are not configured");
  const DeepSeekRewriteService deepseek{tavirel_test::settings_in(root.path()), std::nullopt};
  EXPECT_EQ(error_of<DeepSeekConfigurationError>([&] { deepseek.rewrite_script("s"); }),
            "DeepSeek API Key is not configured");

  const Providers p;
  // A held client is used in place of the settings.
  const BailianRewriteService held{tavirel_test::settings_in(root.path()), p.clients().bailian_client};
  EXPECT_EQ(held.rewrite_script("s").rewritten_text, "b");
  const DeepSeekRewriteService held_deepseek{tavirel_test::settings_in(root.path()), p.clients().deepseek_client};
  EXPECT_EQ(held_deepseek.rewrite_script("s").rewritten_text, "d");
}

// A provider's words that quote the configured key (or the cloud token) leave the client without it.
TEST(ProviderErrors, KeysQuotedByAProviderAreRemoved) {
  FakeHttpServer server;
  // The provider's text quotes the configured key; the client replaces it with ***.
  server.answer(401, R"({"error":"invalid key sk-secret-0123456789 for this account"})");
  const DeepSeekRewriteClient deepseek{"sk-secret-0123456789", server.url(), "m", 5, {}};
  EXPECT_EQ(error_of<DeepSeekRequestError>([&] { deepseek.generate_text("p"); }),
            R"(DeepSeek request failed with HTTP 401: {"error":"invalid key *** for this account"})");
  const BailianRewriteClient bailian{"sk-secret-0123456789", "app", server.url(), 5, {}};
  EXPECT_EQ(error_of<BailianRequestError>([&] { bailian.generate_text("p"); }),
            R"(Bailian request failed with HTTP 401: {"error":"invalid key *** for this account"})");

  server.answer(403, R"({"error":{"message":"token cloud-token-abcdef revoked"}})");
  const std::string cloud =
      error_of<TavirelCloudRequestError>([&] { cloud_client({server.url()}, "cloud-token-abcdef").rewrite_script("s"); });
  // The cloud token is removed the same way, and the error object's message stands alone as the
  // text.
  EXPECT_EQ(cloud, "token *** revoked");
}

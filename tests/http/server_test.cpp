// The HTTP layer: routing, request checks, the cross-origin rule and the loopback guard.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "tavirel_api/app/cli.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/http/message.hpp"
#include "tavirel_api/http/server.hpp"
#include "tavirel_api/models/enums.hpp"

using namespace tavirel_api;

namespace {

// Greeting is the body model for the greeting route. Its schema requires a name that is not blank
// once trimmed, and bounds times to 1..3 with a default of 1.
struct Greeting {
  std::string name;
  std::int64_t times = 1;
  static const rec::Schema<Greeting>& schema();
};

const rec::Schema<Greeting>& Greeting::schema() {
  static const rec::Schema<Greeting> s("Greeting", [](auto& s) {
    // The returned name in BodiesByContentType shows that surrounding spaces are stripped from the
    // stored value, not only checked.
    s.field("name", &Greeting::name).required().rule(rec::trim_require("name must not be blank"));
    s.field("times", &Greeting::times).ge(1).le(3);
  });
  return s;
}

class HttpTest : public ::testing::Test {
 protected:
  // Routes match in the order they are added, so the literal "/api/items/special" is added before
  // "{item_id}" to win over it.
  HttpTest() : cors(http::DESKTOP_ORIGIN_PATTERN) {
    router.get("/api/items/special", [](http::Request&) { return http::json_response("special"); });
    router.get("/api/items/{item_id}", [](http::Request& rq) {
      http::Checks chk(rq);
      // The checks gather failures from path, query and body. Per the tests, any failure answers
      // 422 with all of them, and the code after done() does not run.
      auto id = chk.path("item_id");
      // limit defaults to 20 and must lie in 1..50; the result is dereferenced only after done()
      // has passed.
      auto limit = chk.query_int("limit", 20, 1, 50);
      chk.done();
      return http::json_response(Json{{"id", id}, {"limit", *limit}});
    });
    router.del("/api/items/{item_id}", [](http::Request&) { return http::empty_response(204); });
    router.get("/api/libraries/{library_type}", [](http::Request& rq) {
      http::Checks chk(rq);
      // Only LibraryType names pass: "voice" is accepted, while "music" gives an enum error.
      auto type = chk.path_enum<LibraryType>("library_type");
      chk.done();
      return http::json_response(std::string(rec::to_text(type)));
    });
    router.post("/api/greetings", [this](http::Request& rq) {
      http::Checks chk(rq);
      auto limit = chk.query_int("limit", 1, 1, 5);
      auto body = chk.body<Greeting>();
      chk.done();
      // handled counts the handler runs that got past done(). Tests check it stays 0 when checks
      // or the guard refuse a request.
      ++handled;
      return http::json_response(Json{{"name", body.name}, {"times", body.times}, {"limit", *limit}}, 201);
    });
    // The message of an unhandled exception must not reach the client; the answer is a bare 500.
    router.post("/api/broken", [](http::Request&) -> http::Response { throw std::runtime_error("secret detail"); });
    router.post("/api/missing", [](http::Request&) -> http::Response { throw http::HttpError(404, "Item not found"); });
  }

  // Splits the target at '?' into path and parsed query, and adds a JSON Content-Type when a body
  // is given without one. It then answers through a fresh Server's handle, with no socket
  // involved.
  http::Response call(const std::string& method, const std::string& target, std::string body = {},
                      std::multimap<std::string, std::string> headers = {}) {
    std::string path = target;
    std::multimap<std::string, std::string> query;
    if (auto q = target.find('?'); q != std::string::npos) {
      path = target.substr(0, q);
      query = http::parse_query(target.substr(q + 1));
    }
    http::Request rq(method, path);
    // count looks for the exact key "Content-Type", so a header given in another case would still
    // get a second, JSON Content-Type.
    if (!headers.count("Content-Type") && !body.empty()) headers.emplace("Content-Type", "application/json");
    rq.set_headers(std::move(headers));
    rq.set_query(std::move(query));
    rq.set_body(std::move(body));
    http::Server server(router, cors, {});
    return server.handle(rq);
  }

  static Json detail(const http::Response& r) { return Json::parse(r.body)["detail"]; }

  // Returns the first header with exactly this name, or nullopt.
  static std::optional<std::string> header(const http::Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::nullopt;
  }

  http::Router router;
  http::CorsRule cors;
  int handled = 0;
};

}  // namespace

TEST_F(HttpTest, RoutingFirstMatchWinsAndUnknownPathsAre404) {
  EXPECT_EQ(call("GET", "/api/items/special").body, R"("special")");
  EXPECT_EQ(call("GET", "/api/items/7").body, R"({"id":"7","limit":20})");
  auto r = call("GET", "/api/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  // An empty path parameter does not match "{item_id}", so the answer is 404 and not a handler
  // call.
  EXPECT_EQ(call("GET", "/api/items/").status, 404);
}

TEST_F(HttpTest, OtherMethodOnAKnownPathIs405WithAllow) {
  auto r = call("PUT", "/api/items/7");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
  // A GET route also admits HEAD, which is why Allow lists both for the path.
  EXPECT_EQ(header(r, "Allow"), "GET, HEAD");
  EXPECT_EQ(call("DELETE", "/api/items/7").status, 204);
  EXPECT_TRUE(call("DELETE", "/api/items/7").body.empty());
}

TEST_F(HttpTest, ParameterAndBodyFailuresAre422BeforeTheHandler) {
  struct Case {
    std::string method, target, body;
    std::string loc;
    std::string type;
  };
  // Each case expects exactly one error, with the given loc and type. For example, a body of "[1]"
  // is JSON but not an object, so the type is model_type.
  const Case cases[] = {
      {"GET", "/api/items/1?limit=51", "", R"(["query","limit"])", "less_than_equal"},
      {"GET", "/api/items/1?limit=0", "", R"(["query","limit"])", "greater_than_equal"},
      {"GET", "/api/items/1?limit=x", "", R"(["query","limit"])", "int_parsing"},
      {"GET", "/api/libraries/music", "", R"(["path","library_type"])", "enum"},
      {"POST", "/api/greetings", "", R"(["body"])", "missing"},
      {"POST", "/api/greetings", "{", R"(["body",1])", "json_invalid"},
      {"POST", "/api/greetings", R"({"name":"  "})", R"(["body","name"])", "value_error"},
      {"POST", "/api/greetings", R"({"name":"a","times":4})", R"(["body","times"])", "less_than_equal"},
      {"POST", "/api/greetings", "[1]", R"(["body"])", "model_type"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    ASSERT_EQ(r.status, 422) << c.target << " " << c.body;
    auto d = detail(r);
    ASSERT_EQ(d.size(), 1u) << r.body;
    EXPECT_EQ(d[0]["loc"].dump(), c.loc) << r.body;
    EXPECT_EQ(d[0]["type"], c.type) << r.body;
  }
  // No case got past the checks into the handler.
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(call("GET", "/api/libraries/voice").body, R"("voice")");
}

TEST_F(HttpTest, QueryAndBodyFailuresAreReportedTogether) {
  auto r = call("POST", "/api/greetings?limit=9", R"({"times":0})");
  ASSERT_EQ(r.status, 422);
  auto d = detail(r);
  // The errors come in order: the query limit, then the body's missing name, then times at 0
  // (below its minimum of 1).
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0]["loc"].dump(), R"(["query","limit"])");
  EXPECT_EQ(d[1]["loc"].dump(), R"(["body","name"])");
  EXPECT_EQ(d[2]["loc"].dump(), R"(["body","times"])");
}

TEST_F(HttpTest, BodiesByContentType) {
  // The unknown "extra" field is ignored, the name is trimmed, and non-ASCII text is sent back
  // raw.
  auto ok = call("POST", "/api/greetings", R"({"name":" 张三 ","extra":1})");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, R"({"name":"张三","times":1,"limit":1})");  // UTF-8, not escaped

  // A text/plain body is not read as JSON at all, so it fails as model_attributes_type and not as
  // json_invalid.
  auto text = call("POST", "/api/greetings", R"({"name":"a"})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(text.status, 422);
  EXPECT_EQ(detail(text)[0]["type"], "model_attributes_type");

  // A vendor type ending in +json is read as JSON.
  auto vendor = call("POST", "/api/greetings", R"({"name":"a"})", {{"Content-Type", "application/vnd.x+json"}});
  EXPECT_EQ(vendor.status, 201);

  // A byte that is not valid UTF-8 gives 400 with a fixed message, not a 422 list.
  auto bad_utf8 = call("POST", "/api/greetings", "{\"name\":\"\xff\"}");
  EXPECT_EQ(bad_utf8.status, 400);
  EXPECT_EQ(bad_utf8.body, R"({"detail":"There was an error parsing the body"})");
}

TEST_F(HttpTest, HandlerErrorsAnswerTheirStatusAndUnhandledOnes500WithoutDetail) {
  auto missing = call("POST", "/api/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Item not found"})");
  auto broken = call("POST", "/api/broken");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "Internal Server Error");
}

TEST_F(HttpTest, CrossOriginRule) {
  const std::pair<const char*, bool> origins[] = {
      {"http://localhost:5173", true},  {"http://127.0.0.1:5189", true}, {"http://localhost:5180", true},
      {"http://localhost:5172", false}, {"http://localhost:5190", false}, {"https://localhost:5173", false},
      {"http://localhost:5173/", false}, {"http://[::1]:5173", false},  {"http://evil.test:5173", false},
  };
  for (const auto& [origin, admitted] : origins) {
    // A preflight is answered 200 "OK" or 400. Vary, Max-Age, Allow-Methods and the echoed
    // Allow-Headers are present either way, and Allow-Credentials never is.
    auto pre = call("OPTIONS", "/api/greetings", "",
                    {{"Origin", origin}, {"Access-Control-Request-Method", "POST"},
                     {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(pre.status, admitted ? 200 : 400) << origin;
    EXPECT_EQ(pre.body, admitted ? "OK" : "Disallowed CORS origin") << origin;
    EXPECT_EQ(header(pre, "Access-Control-Allow-Origin").has_value(), admitted) << origin;
    EXPECT_EQ(header(pre, "Vary"), "Origin");
    EXPECT_EQ(header(pre, "Access-Control-Max-Age"), "600");
    EXPECT_EQ(header(pre, "Access-Control-Allow-Methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    EXPECT_EQ(header(pre, "Access-Control-Allow-Headers"), "content-type");
    EXPECT_FALSE(header(pre, "Access-Control-Allow-Credentials").has_value());

    // A simple GET is served for any origin. Only the Access-Control-Allow-Origin header tells
    // admitted origins from the rest.
    auto simple = call("GET", "/api/items/special", "", {{"Origin", origin}});
    EXPECT_EQ(simple.status, 200);
    EXPECT_EQ(header(simple, "Access-Control-Allow-Origin").has_value(), admitted) << origin;
  }
  // With both the origin and the method refused, the body lists origin first, then method.
  auto both = call("OPTIONS", "/api/greetings", "",
                   {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "TRACE"}});
  EXPECT_EQ(both.body, "Disallowed CORS origin, method");
  auto method = call("OPTIONS", "/api/greetings", "",
                     {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "TRACE"}});
  EXPECT_EQ(method.status, 400);
  EXPECT_EQ(method.body, "Disallowed CORS method");
}

TEST_F(HttpTest, LoopbackGuardRefusesForeignHostsAndForeignStateChanges) {
  EXPECT_EQ(call("GET", "/api/items/special", "", {{"Host", "attacker.test:8001"}}).status, 403);
  EXPECT_EQ(call("GET", "/api/items/special", "", {{"Host", "127.0.0.1:8001"}}).status, 200);
  EXPECT_EQ(call("GET", "/api/items/special", "", {{"Host", "localhost"}}).status, 200);
  EXPECT_EQ(call("GET", "/api/items/special", "", {{"Host", "[::1]:8001"}}).status, 200);
  // A web page may read nothing and change nothing.
  auto post = call("POST", "/api/greetings", R"({"name":"a"})", {{"Origin", "http://evil.test"}});
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(call("POST", "/api/greetings", R"({"name":"a"})", {{"Origin", "http://localhost:5173"}}).status, 201);
  // A GET from a foreign origin is still served, but, as the CORS test shows, without
  // Access-Control-Allow-Origin.
  EXPECT_EQ(call("GET", "/api/items/special", "", {{"Origin", "http://evil.test"}}).status, 200);
}

TEST_F(HttpTest, RealSocketKeepAliveAndStreamedUpload) {
  std::size_t received = 0;
  std::string part_name, file_name;
  // Added after the fixture's routes. The sink counts the bytes of the single file part.
  router.post("/api/upload", [&](http::Request& rq) {
    rq.read_multipart([&](const http::MultipartPart& part) -> http::PartSink {
      part_name = part.name;
      file_name = part.filename;
      return [&](const char*, std::size_t n) {
        received += n;
        return true;
      };
    });
    return http::json_response(Json{{"bytes", received}}, 201);
  });
  // Port 0 lets bind pick a free port, which port() then reports.
  http::Server server(router, cors, {"127.0.0.1", 0, 8});
  ASSERT_TRUE(server.bind());
  // run blocks until stop, so it gets its own thread, which is joined after stop.
  std::thread t([&] { server.run(); });
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto r = client.Get("/api/items/3?limit=4");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"id":"3","limit":4})");
  }
  // 3 MiB is streamed through read_multipart on the same keep-alive connection. received must
  // equal the file size exactly, so no framing bytes reach the sink.
  std::string big(3 * 1024 * 1024, 'x');
  httplib::MultipartFormDataItems items = {{"file", big, "clip.wav", "audio/wav"}};
  auto up = client.Post("/api/upload", items);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 201);
  EXPECT_EQ(received, big.size());
  EXPECT_EQ(part_name, "file");
  EXPECT_EQ(file_name, "clip.wav");
  // The connection still serves JSON after the upload.
  auto post = client.Post("/api/greetings", R"({"name":"b"})", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 201);
  server.stop();
  t.join();
}

TEST(ServerArgs, CommandLine) {
  auto none = parse_args({});
  ASSERT_TRUE(none.args);
  EXPECT_EQ(none.args->host, "127.0.0.1");
  EXPECT_EQ(none.args->port, 8001);

  auto both = parse_args({"--host", "0.0.0.0", "--port", "9000"});
  EXPECT_EQ(both.args->host, "0.0.0.0");
  EXPECT_EQ(both.args->port, 9000);
  EXPECT_EQ(parse_args({"--port=9000"}).args->port, 9000);

  // A bad value, a missing value, an unknown flag and a stray word each exit 2, with the usage
  // line and an error.
  const std::vector<std::vector<std::string>> bad = {{"--port", "abc"}, {"--port"}, {"--verbose"}, {"extra"}};
  for (const auto& argv : bad) {
    auto r = parse_args(argv);
    EXPECT_FALSE(r.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.output.find("usage: brenvik"), std::string::npos);
    EXPECT_NE(r.output.find("error:"), std::string::npos);
  }
  auto help = parse_args({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("Run the Tavirel local API server."), std::string::npos);
}

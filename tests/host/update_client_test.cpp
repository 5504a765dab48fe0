// The update client against loopback update servers: the context it sends, the body's classic
// JSON form, the order of servers, what counts as a failed server or unrecognisable data, and the
// fixed answers without servers.
#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/process_fakes.hpp"
#include "support/test_support.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/host/updates.hpp"

using namespace tavirel_api;
using namespace tavirel_test;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh install folder with settings inside it. service() builds a
// LocalUpdateService for exactly the given URLs, with a fixed fingerprint, so the machine_id sent
// to servers does not depend on the host running the test.
struct Client {
  TempDir dir;
  std::shared_ptr<const Settings> settings = settings_in(dir.path());
  LocalUpdateService service(std::vector<std::string> urls) {
    LocalUpdateServiceOptions o;
    o.update_server_urls = std::move(urls);
    // A one-entry fingerprint keeps machine_id the same on every run, though the test only checks
    // its length.
    o.fingerprint = [] { return MachineFingerprint{{"machine", "m"}}; };
    return LocalUpdateService(settings, o);
  }
};

}  // namespace

TEST(UpdateClient, ContextFromLocalFilesAndNoServerAnswers) {
  Client c;
  // Both variables are unset so that the service built from settings alone has no servers and
  // takes the fixed no-server answers below.
  ScopedEnv a("TAVIREL_UPDATE_SERVER_URLS", std::nullopt), b("TAVIREL_UPDATE_SERVER_URL", std::nullopt);
  // The version string is kept with its blanks. A channel that is not a string falls back to
  // "alpha".
  write_text(c.dir / "version.json", R"({"version": " 1.2.0 ", "channel": 5})");
  write_text(c.dir / "release-manifest.json", R"({"package_mode": "portable"})");
  // Entries that are empty or not strings are dropped, and blanks around the others are kept,
  // which leaves ["base", " asr "].
  write_text(c.settings->data_dir / "updates/state.json",
             R"({"installed_package_ids": ["base", "", 3, " asr "]})");
  const LocalUpdateService service(c.settings);
  EXPECT_TRUE(service.update_server_urls().empty());
  const Json context = service.client_context();
  // The key order is pinned because the request body is compared as text.
  EXPECT_EQ(keys_of(context), (std::vector<std::string>{"product", "current_version", "channel", "package_mode", "platform",
                                                        "arch", "machine_id", "installed_package_ids", "repair_mode",
                                                        "client_time"}));
  EXPECT_EQ(context["current_version"], " 1.2.0 ");
  EXPECT_EQ(context["channel"], "alpha");
  EXPECT_EQ(context["package_mode"], "portable");
  EXPECT_EQ(context["installed_package_ids"], Json::array({"base", " asr "}));
  // 64 characters is the length of a hex-encoded SHA-256 digest.
  EXPECT_EQ(context["machine_id"].get<std::string>().size(), 64u);
  EXPECT_TRUE(context["client_time"].get<std::string>().ends_with("+00:00"));
  // With no servers, check() answers locally: nothing is available, and latest_version repeats the
  // current version as read, blanks included.
  EXPECT_EQ(dump_compact(service.check()),
            R"({"update_available":false,"current_version":" 1.2.0 ","latest_version":" 1.2.0 ","channel":"alpha","message":"当前已是最新版本。"})");
  // Without servers, report_event() returns ok false with a message instead of throwing.
  EXPECT_EQ(dump_compact(service.report_event(Json::object())), R"({"ok":false,"message":"更新服务器未配置。"})");
  // Files that are missing, start with a byte-order mark or are not UTF-8 count as absent.
  write_text(c.dir / "version.json", "\xEF\xBB\xBF{\"version\": \"9\"}");
  write_text(c.dir / "release-manifest.json", "{\"package_mode\": \"\xff\"}");
  // A state file whose top level is an array gives no installed ids.
  write_text(c.settings->data_dir / "updates/state.json", "[1]");
  const Json again = service.client_context();
  EXPECT_EQ(again["current_version"], "0.1.0");
  EXPECT_EQ(again["package_mode"], "unknown");
  EXPECT_EQ(again["installed_package_ids"], Json::array());
}

TEST(UpdateClient, ServerListFromTheEnvironment) {
  ScopedEnv a("TAVIREL_UPDATE_SERVER_URLS", " https://a/ ,, https://b ,https://a/");
  ScopedEnv b("TAVIREL_UPDATE_SERVER_URL", std::nullopt);
  EXPECT_EQ(server_urls_from_env("TAVIREL_UPDATE_SERVER_URLS", " https://b "),
            (std::vector<std::string>{"https://a/", "https://b"}));
  const std::string primary = default_update_server_urls()[0] + "/";
  EXPECT_EQ(server_urls_from_env("NOT_SET_ANYWHERE", primary),
            (std::vector<std::string>{primary, default_update_server_urls()[1]}));
  EXPECT_TRUE(server_urls_from_env("NOT_SET_ANYWHERE").empty());
}

TEST(UpdateClient, ServersInOrderUntilAnObject) {
  Client c;
  FakeHttpServer first, second;
  // A 500 from the first server counts as a failed server, so the second is asked. Its object is
  // returned unchanged, in its own key order.
  first.queue(500, "{}");
  second.queue(200, R"({"zeta": 1, "alpha": {"ok": false}})");
  // The doubled trailing slash on the first URL still yields a single-slash request path.
  const auto service = c.service({first.url() + "//", second.url()});
  EXPECT_EQ(dump_compact(service.check()), R"({"zeta":1,"alpha":{"ok":false}})");
  const auto sent = second.requests().at(0);
  EXPECT_EQ(sent.path, "/api/client/updates/check");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(first.requests().at(0).path, "/api/client/updates/check");
  // The body uses ", " and ": " separators. current_version is the "0.1.0" default because this
  // folder has no version.json.
  EXPECT_TRUE(sent.body.starts_with(R"({"product": "Tavirel", "current_version": "0.1.0", )")) << sent.body;

  // An array, then an object: the object. An event overrides the context but not client_time.
  first.queue(200, "[1]");
  second.queue(200, R"({"ok": true})");
  // machine_id from the event replaces the context's value, client_time is not replaced, and the
  // new key "event" comes last.
  const Json event = {{"machine_id", "mine"}, {"client_time", "never"}, {"event", "下载"}};
  EXPECT_EQ(dump_compact(service.report_event(event)), R"({"ok":true})");
  const std::string body = second.requests().back().body;
  EXPECT_EQ(second.requests().back().path, "/api/client/updates/events");
  EXPECT_NE(body.find(R"("machine_id": "mine")"), std::string::npos);
  EXPECT_EQ(body.find("never"), std::string::npos);
  EXPECT_TRUE(body.ends_with(R"(, "event": "\u4e0b\u8f7d"})")) << body;
  const Json parsed = parse_json(body);
  EXPECT_EQ(keys_of(parsed).back(), "event");
}

TEST(UpdateClient, UnrecognisableAnswersRedirectsAndUnreachableServers) {
  Client c;
  FakeHttpServer html, redirect;
  html.answer_with({200, "<html>", "text/html"});
  redirect.answer_with({302, "{}", "application/json"});
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
  // The html answer is unrecognisable, and that message is the one reported even though the later
  // server is unreachable.
  EXPECT_EQ(error_of<UpdateCheckError>([&] { c.service({html.url(), dead}).check(); }), "更新服务器返回了无法识别的数据。");
  EXPECT_EQ(error_of<UpdateCheckError>([&] { c.service({html.url()}).report_event(Json::object()); }),
            "更新服务器返回了无法识别的数据。");
  // A redirect counts as a failed server, not as unrecognisable data, so only the connection
  // message is left.
  EXPECT_EQ(error_of<UpdateCheckError>([&] { c.service({redirect.url(), dead}).check(); }), "无法连接更新服务器，请稍后重试。");
  // report_event() turns a connection failure into an ok false answer, where check() throws.
  EXPECT_EQ(dump_compact(c.service({dead}).report_event(Json::object())),
            R"({"ok":false,"message":"无法连接更新服务器，请稍后重试。"})");
  // Answers beyond 1 MiB are unrecognisable; an empty body too.
  FakeHttpServer big, empty;
  // The padding alone is MAX_UPDATE_ANSWER_BYTES long, so the whole body exceeds the limit.
  big.answer(200, "{\"pad\": \"" + std::string(MAX_UPDATE_ANSWER_BYTES, 'x') + "\"}");
  empty.answer(200, "");
  EXPECT_EQ(error_of<UpdateCheckError>([&] { c.service({big.url()}).check(); }), "更新服务器返回了无法识别的数据。");
  EXPECT_EQ(error_of<UpdateCheckError>([&] { c.service({empty.url()}).check(); }), "更新服务器返回了无法识别的数据。");
  // A URL without a scheme is a configuration error that ends the pass.
  FakeHttpServer good;
  good.answer(200, "{}");
  // rfind(prefix, 0) == 0 tests that the message starts with "update server URL".
  EXPECT_EQ(error_of<std::runtime_error>([&] { c.service({"127.0.0.1:9", good.url()}).check(); }).rfind("update server URL", 0), 0u);
  // The good server is never contacted, which shows the bad URL stops the pass before the next
  // server is tried.
  EXPECT_EQ(good.count(), 0u);
}

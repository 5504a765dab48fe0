// GET through our own redirect loop: which answers are followed, how chains end, what is never
// read, time-outs, body bounds and the refusal of public-to-private redirects.
#include <gtest/gtest.h>

#include "support/link_fakes.hpp"
#include "support/loopback_http.hpp"
#include "tavirel_api/core/http_client.hpp"

using namespace tavirel_api;
using tavirel_test::LinkSite;

namespace {

// Builds a GET with two distinctive headers, so tests can check that every hop of a redirect chain
// repeats them, plus a five-second time-out.
HttpGetRequest get(const std::string& url) {
  HttpGetRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "probe/1"}, {"Referer", "https://ref.example/"}};
  request.timeout = std::chrono::seconds(5);
  return request;
}

TEST(HttpGet, FollowsTheFourRedirectStatusesWithTheSameHeaders) {
  LinkSite site;
  site.redirect("/a", 301, "/b");
  site.redirect("/b", 302, site.url("/c"));
  // A Location without a leading slash resolves against /c, giving /d.
  site.redirect("/c", 303, "d");  // relative to /c
  site.redirect("/d", 307, "/final?x=1");
  site.serve("/final", "body", "video/mp4", {{"Content-Disposition", "inline"}});
  // The chain runs /a by 301, /b by 302 to an absolute URL, /c by 303, /d by 307, and ends at
  // /final?x=1 after five requests.
  const HttpGetResult r = http_get(get(site.url("/a")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.final_url, site.url("/final?x=1"));
  // header looks names up regardless of case.
  EXPECT_EQ(r.header("CONTENT-TYPE"), "video/mp4");
  EXPECT_EQ(r.header("content-disposition"), "inline");
  // Without on_body the final answer's body is not read, so body_bytes stays zero.
  EXPECT_EQ(r.body_bytes, 0u);  // nobody asked for the body
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("User-Agent"), "probe/1");
    EXPECT_EQ(request.header("Referer"), "https://ref.example/");
  }
}

TEST(HttpGet, OtherAnswersEndTheChainAsResults) {
  LinkSite site;
  site.redirect("/to404", 302, "/missing");
  site.redirect("/perm", 308, "/elsewhere");
  site.on("/bare302", [](const httplib::Request&, httplib::Response& rs) { rs.status = 302; });
  site.redirect("/ftp", 302, "ftp://127.0.0.1/file");
  site.redirect("/file", 301, "file:///etc/passwd");
  struct Case {
    const char* path;
    int status;
    const char* final_path;
    const char* reason_part;
  };
  // A 308 is not followed, a 302 without a Location stays the answer, and Locations with a
  // non-HTTP scheme are refused. In each case final_url is the last URL actually requested and
  // reason carries the status text or the refusal.
  const Case cases[] = {
      {"/to404", 404, "/missing", "Not Found"},
      {"/perm", 308, "/perm", "Permanent Redirect"},
      {"/bare302", 302, "/bare302", "Found"},
      {"/ftp", 302, "/ftp", "Redirection to url 'ftp://127.0.0.1/file' is not allowed"},
      {"/file", 301, "/file", "is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpGetResult r = http_get(get(site.url(c.path)));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.final_url, site.url(c.final_path));
    EXPECT_NE(r.reason.find(c.reason_part), std::string::npos) << r.reason;
  }
  // The 308 target was never requested.
  EXPECT_EQ(site.count("/elsewhere"), 0u);
}

TEST(HttpGet, LoopsAndLongChainsEndAsErrorAnswers) {
  LinkSite site;
  site.redirect("/ping", 302, "/pong");
  site.redirect("/pong", 302, "/ping");
  // The ping-pong pair ends as a 302 answer that reports the loop, after no more than eleven
  // requests.
  const HttpGetResult loop = http_get(get(site.url("/ping")));
  EXPECT_EQ(loop.status, 302);
  EXPECT_NE(loop.reason.find("infinite loop"), std::string::npos);
  EXPECT_LE(site.requests().size(), 11u);

  // Ten redirects are followed; an eleventh is the chain's answer.
  for (int i = 0; i < 10; ++i) site.redirect("/a" + std::to_string(i), 302, "/a" + std::to_string(i + 1));
  site.serve("/a10", "ok", "text/plain");
  // Chain a has ten hops and ends at a served page. Chain b needs eleven, so the redirect answered
  // at /b10 is returned and /b11 is never fetched.
  for (int i = 0; i < 11; ++i) site.redirect("/b" + std::to_string(i), 302, "/b" + std::to_string(i + 1));
  site.serve("/b11", "ok", "text/plain");
  EXPECT_EQ(http_get(get(site.url("/a0"))).status, 200);
  const HttpGetResult eleven = http_get(get(site.url("/b0")));
  EXPECT_EQ(eleven.status, 302);
  EXPECT_EQ(eleven.final_url, site.url("/b10"));
  EXPECT_EQ(site.count("/b11"), 0u);
}

TEST(HttpGet, NoAnswerIsAFailure) {
  // Refused connections, unresolvable hosts, malformed URLs and non-HTTP schemes given as the
  // starting URL throw HttpDeliveryError. A bad Location met partway through a chain instead ends
  // as an answer, as above.
  EXPECT_THROW(http_get(get(tavirel_test::refused_url() + "/x")), HttpDeliveryError);
  EXPECT_THROW(http_get(get("http://host.invalid/x")), HttpDeliveryError);
  for (const char* bad : {"http://[abc", "ftp://127.0.0.1/x", "file:///etc/passwd", "no scheme"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(http_get(get(bad)), HttpDeliveryError);
  }
  try {
    http_get(get("http://[abc"));
  } catch (const HttpDeliveryError& error) {
    // A bracketed host that never closes is reported with this exact message.
    EXPECT_STREQ(error.what(), "Invalid IPv6 URL");
  }

  tavirel_test::SilentServer silent;
  HttpGetRequest request = get(silent.url() + "/x");
  request.timeout = std::chrono::seconds(1);
  // A server that accepts but never answers ends in a reply error once the one-second time-out
  // passes.
  EXPECT_THROW(http_get(request), HttpReplyError);
}

TEST(HttpGet, BodiesAreReadOnlyWhenTakenAndOnlyOfSuccess) {
  LinkSite site;
  // /endless streams 4096-byte pieces with no end, and /stalled never finishes its body; both can
  // be fetched as long as nobody takes the body.
  site.trickle("/endless", 4096, std::chrono::milliseconds(1));
  site.hang_body("/stalled");
  site.on("/endless404", [&](const httplib::Request&, httplib::Response& rs) {
    rs.status = 404;
    rs.set_chunked_content_provider("text/html", [](std::size_t, httplib::DataSink& sink) {
      static const std::string piece(4096, 'y');
      return sink.write(piece.data(), piece.size());
    });
  });
  // Without a taker nothing of an endless body is read.
  EXPECT_EQ(http_get(get(site.url("/endless"))).status, 200);
  EXPECT_EQ(http_get(get(site.url("/stalled"))).status, 200);

  std::uint64_t taken = 0;
  HttpGetRequest capped = get(site.url("/endless"));
  capped.on_body = [&](std::string_view chunk) { taken += chunk.size(); };
  capped.max_body_bytes = 100000;
  // Reading stops with a reply error before more than max_body_bytes reach the taker.
  EXPECT_THROW(http_get(capped), HttpReplyError);
  EXPECT_LE(taken, 100000u);

  HttpGetRequest error_body = get(site.url("/endless404"));
  error_body.on_body = [&](std::string_view) { ADD_FAILURE() << "read an error answer's body"; };
  // The body of a non-success answer is never passed to on_body, even an endless one.
  EXPECT_EQ(http_get(error_body).status, 404);

  HttpGetRequest refusing = get(site.url("/endless"));
  refusing.on_body = [](std::string_view) { throw std::runtime_error("disk full"); };
  // An exception thrown by the taker propagates as the same type with its message intact.
  EXPECT_THROW(
      try { http_get(refusing); } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full");
        throw;
      },
      std::runtime_error);

  HttpGetRequest stalled = get(site.url("/stalled"));
  stalled.on_body = [](std::string_view) {};
  stalled.timeout = std::chrono::seconds(1);
  // With a taker the stalled body is read, so the time-out applies and ends the fetch as a reply
  // error.
  EXPECT_THROW(http_get(stalled), HttpReplyError);
}

TEST(HttpGet, APublicChainMayNotStepToAPrivateAddress) {
  LinkSite outside("127.0.0.2");  // stands for a machine on the internet
  LinkSite inside;
  outside.redirect("/in", 302, inside.url("/secret"));
  outside.redirect("/out", 302, outside.url("/page"));
  outside.serve("/page", "p", "text/html");
  inside.serve("/secret", "s", "text/plain");
  inside.redirect("/to-outside", 302, outside.url("/in"));
  inside.redirect("/local-hop", 302, "/secret");
  auto as_public = [](std::string_view ip) { return ip == "127.0.0.2"; };

  HttpGetRequest request = get(outside.url("/in"));
  request.is_public = as_public;
  // A step from a public host to a private one is refused before the request goes out, ending the
  // chain at /in as a 302 answer.
  const HttpGetResult refused = http_get(request);
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.final_url, outside.url("/in"));
  EXPECT_NE(refused.reason.find("private address is not allowed"), std::string::npos);
  EXPECT_EQ(inside.count("/secret"), 0u);  // not even the request went out

  // Inside to outside and back in: refused at the step back.
  request.url = inside.url("/to-outside");
  // The first hop, private to public, is allowed. The next, public back to private, is refused, so
  // the chain stops at the outside /in.
  EXPECT_EQ(http_get(request).final_url, outside.url("/in"));
  EXPECT_EQ(inside.count("/secret"), 0u);

  // Public to public and private to private are fine; so is the explicit allowance.
  request.url = outside.url("/out");
  EXPECT_EQ(http_get(request).status, 200);
  request.url = inside.url("/local-hop");
  EXPECT_EQ(http_get(request).status, 200);
  request.url = outside.url("/in");
  request.allow_redirect_to_private = true;
  // allow_redirect_to_private turns the check off, so the same chain now reaches /secret.
  EXPECT_EQ(http_get(request).status, 200);
}

TEST(IsPublicAddress, LoopbackPrivateAndLinkLocalAreNot) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},         {"172.32.0.1", true},     {"2001:4860::8888", true}, {"127.0.0.1", false},
      {"127.9.9.9", false},      {"10.1.2.3", false},      {"172.16.0.1", false},     {"172.31.255.255", false},
      {"192.168.1.1", false},    {"169.254.169.254", false}, {"0.0.0.0", false},      {"::1", false},
      {"::", false},             {"fe80::1%eth0", false},  {"fd00::1", false},        {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},  {"", false},              {"not an ip", false},
  };
  for (const auto& [ip, expected] : cases) EXPECT_EQ(is_public_address(ip), expected) << ip;
}

}  // namespace

// Share-link resolution against a loopback site: where chains end, what is sent, and which
// failures are "no answer".
#include <gtest/gtest.h>

#include <chrono>

#include "support/link_fakes.hpp"
#include "support/loopback_http.hpp"
#include "tavirel_api/copy_extract/resolver.hpp"
#include "tavirel_api/core/http_client.hpp"

using namespace tavirel_api;
using tavirel_test::LinkSite;

namespace {

// Tests UrlResolver against a loopback site. resolve follows redirects and returns the start URL,
// the URL of the last answer and that answer's status. Any failure to get an answer becomes a
// ResolveError prefixed "Failed to resolve URL: ". failure_of turns a call into that error text,
// or "no error", so each case is one string comparison.
std::string failure_of(UrlResolver& resolver, const std::string& url) {
  try {
    resolver.resolve(url);
  } catch (const ResolveError& error) {
    return error.what();
  }
  return "no error";
}

// 301 and 302 chains are followed to the end with the query kept, and a 404 at the end is
// returned, not thrown. A 308 is not followed, and a self-redirecting loop ends on a 302 without
// failing. Slowly served bodies are not read. Every request, hops included, carries
// RESOLVER_USER_AGENT and the fixed douyin Referer.
TEST(UrlResolver, ChainsEndWhereTheLastAnswerCameFrom) {
  LinkSite site;
  site.trickle("/page", 4096, std::chrono::milliseconds(1), "text/html");  // a body never read
  site.redirect("/short", 302, "/mid");
  site.redirect("/mid", 301, "/video/7301234567890123456?previous_page=app");
  site.trickle("/video/7301234567890123456", 4096, std::chrono::milliseconds(1), "text/html");
  site.redirect("/to-gone", 302, "/gone");
  site.redirect("/perm", 308, "/page");
  site.redirect("/loop", 302, "/loop");
  struct Case {
    const char* path;
    const char* resolved_path;
    int status;
  };
  const Case cases[] = {
      {"/page", "/page", 200},
      {"/short", "/video/7301234567890123456?previous_page=app", 200},
      {"/to-gone", "/gone", 404},
      {"/perm", "/perm", 308},
      {"/loop", "/loop", 302},
  };
  UrlResolver resolver;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RedirectResolution r = resolver.resolve(site.url(c.path));
    EXPECT_EQ(r, (RedirectResolution{site.url(c.path), site.url(c.resolved_path), c.status}));
  }
  for (const auto& request : site.requests()) {
    EXPECT_EQ(request.header("User-Agent"), RESOLVER_USER_AGENT);
    EXPECT_EQ(request.header("Referer"), "https://www.douyin.com/");
  }
}

// Refused connections and unknown hosts fail with a non-empty reason after the prefix, and the
// unclosed IPv6 link fails with "Invalid IPv6 URL". A one-second resolver gives up on a silent
// server, and the HttpDeliveryError stays nested inside the ResolveError.
TEST(UrlResolver, NoAnswerIsAResolveErrorWithTheReason) {
  UrlResolver resolver;
  for (const std::string& url : {tavirel_test::refused_url() + "/s", std::string("http://host.invalid/s")}) {
    SCOPED_TRACE(url);
    const std::string message = failure_of(resolver, url);
    EXPECT_EQ(message.rfind("Failed to resolve URL: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("Failed to resolve URL: ").size());
  }
  // A link the splitter rejects is a failed resolution, not a crash.
  EXPECT_EQ(failure_of(resolver, "http://[abc"), "Failed to resolve URL: Invalid IPv6 URL");

  // A server that takes the connection but never answers ends at the time-out.
  tavirel_test::SilentServer silent;
  UrlResolver quick(1);
  EXPECT_EQ(failure_of(quick, silent.url() + "/s").rfind("Failed to resolve URL: ", 0), 0u);

  try {
    resolver.resolve("http://[abc");
  } catch (const ResolveError& error) {
    EXPECT_THROW(std::rethrow_if_nested(error), HttpDeliveryError);
  }
}

}  // namespace

// The outbound HTTP client: what goes on the wire, what comes back, and how failures are told apart.
#include <gtest/gtest.h>

#include <future>

#include "support/loopback_http.hpp"
#include "tavirel_api/core/http_client.hpp"

using namespace tavirel_api;
using tavirel_test::FakeHttpServer;
using tavirel_test::SilentServer;

namespace {

// Accepts one connection, keeps the request's exact bytes and answers with scripted raw bytes.
class RawServer {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname reads back; a
  // background task then serves a single connection.
  explicit RawServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    captured_ = std::async(std::launch::async, [this, reply = std::move(reply)] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      std::string got;
      char buf[4096];
      // need stays npos until the end of the headers is seen, then becomes the header length plus
      // Content-Length, so the loop stops once the whole body has arrived instead of waiting for
      // the client to close.
      std::size_t need = std::string::npos;
      while (need == std::string::npos || got.size() < need) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = got.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          const std::size_t cl = got.find("Content-Length: ");
          // 16 is the length of "Content-Length: " with its space, and stoul stops at the CR. For
          // example, headers ending at index 96 with a length of 3035 give need = 96 + 4 + 3035 =
          // 3135.
          need = end + 4 + (cl < end ? std::stoul(got.substr(cl + 16)) : 0);
        }
      }
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_RDWR);
      ::close(conn);
      return got;
    });
  }
  ~RawServer() { ::close(fd_); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Blocks until the background task finishes; the future can be read only once.
  std::string request() { return captured_.get(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::future<std::string> captured_;
};

// A POST with a five-second read time-out, so a broken test fails instead of hanging.
HttpRequest post(const std::string& url, std::string body = "{}") {
  HttpRequest rq;
  rq.method = "POST";
  rq.url = url;
  rq.body = std::move(body);
  rq.read_timeout = std::chrono::seconds(5);
  return rq;
}

}  // namespace

TEST(HttpClient, SendsTheCallersHeadersInOrderAndTheBodyAsGiven) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Reply: yes\r\n\r\n{}");
  // Long enough that a client waiting for "100 Continue" would stall first.
  std::string body = "{\"prompt\":\"改写这段文案\",\"pad\":\"" + std::string(3000, 'x') + "\"}";
  HttpRequest rq = post(server.url("/apps/a1/completion?x=1"), body);
  rq.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}, {"X-Trace", "t"}};
  const HttpResponse reply = http_send(rq);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{}");
  // Reply headers come back in the order the server sent them, without the status line.
  EXPECT_EQ(reply.headers, (HttpHeaders{{"Content-Length", "2"}, {"X-Reply", "yes"}}));

  const std::string wire = server.request();
  const std::string head = wire.substr(0, wire.find("\r\n\r\n") + 4);
  const std::string port = rq.url.substr(17, rq.url.find('/', 17) - 17);
  // Host comes first, then the caller's headers in the given order, then a Content-Length the
  // client computes from the body. No Expect header is sent, so the body follows the head
  // directly.
  EXPECT_EQ(head, "POST /apps/a1/completion?x=1 HTTP/1.1\r\n"
                  "Host: 127.0.0.1:" + port + "\r\n"
                  "Authorization: Bearer k\r\n"
                  "Content-Type: application/json\r\n"
                  "X-Trace: t\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(wire.substr(head.size()), body);
}

TEST(HttpClient, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  FakeHttpServer server;
  server.queue(503, "busy");
  HttpResponse reply = http_send(post(server.url() + "/x"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "busy");

  // The redirect points at the first server; its count staying at 1 shows the Location was not
  // fetched.
  RawServer redirect("HTTP/1.1 302 Found\r\nLocation: " + server.url() + "/elsewhere\r\nContent-Length: 0\r\n\r\n");
  reply = http_send(post(redirect.url("/")));
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(server.count(), 1u);
}

TEST(HttpClient, FailuresBeforeTheRequestWentOutAreDeliveryErrors) {
  // A refused port, non-HTTP schemes and unparsable text all fail before anything is sent.
  for (const std::string& url : {tavirel_test::refused_url() + "/x", std::string("file:///etc/passwd"),
                                std::string("ftp://127.0.0.1/x"), std::string("not a url")}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(http_send(post(url)), HttpDeliveryError);
  }
}

// Each of these fails after the request went out, as HttpReplyError: silence until the time-out, a
// body cut short of its Content-Length, a reply that is not HTTP, a connection closed with no
// bytes, and a body over the set limit.
TEST(HttpClient, FailuresAfterTheRequestWentOutAreReplyErrors) {
  {
    SilentServer silent;  // never answers: the read time-out ends the wait
    HttpRequest rq = post(silent.url() + "/x");
    rq.read_timeout = std::chrono::milliseconds(200);
    EXPECT_THROW(http_send(rq), HttpReplyError);
  }
  {
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":");
    EXPECT_THROW(http_send(post(cut.url("/"))), HttpReplyError);
  }
  {
    RawServer garbage("SMTP ready\r\n\r\n");
    EXPECT_THROW(http_send(post(garbage.url("/"))), HttpReplyError);
  }
  {
    RawServer nothing("");
    EXPECT_THROW(http_send(post(nothing.url("/"))), HttpReplyError);
  }
  {
    FakeHttpServer big;
    big.answer(200, std::string(5000, 'x'));
    HttpRequest rq = post(big.url() + "/x");
    rq.max_body_bytes = 4096;
    try {
      http_send(rq);
      FAIL() << "an oversized body was accepted";
    } catch (const HttpReplyError& e) {
      // The message carries the configured limit.
      EXPECT_STREQ(e.what(), "reply body exceeds 4096 bytes");
    }
  }
}

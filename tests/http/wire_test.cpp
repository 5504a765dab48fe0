// The server on real sockets: binding, body limits, pipelining, ranges, deadlines and many
// connections at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/test_support.hpp"
#include "tavirel_api/http/checks.hpp"
#include "tavirel_api/http/server.hpp"

using namespace tavirel_api;
using tavirel_test::TempDir;

namespace {

// A client that writes raw bytes and reads answers one by one.
class RawClient {
 public:
  // Header names are lower-cased and a repeated header keeps its last value. header() returns an
  // empty string for an absent one.
  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& name) const {
      const auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  // Connects to loopback and records whether that worked. The 30-second send and receive timeouts
  // make a silent server fail the call instead of hanging the test.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // No test waits forever on a server that does not answer.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Loops over partial sends. MSG_NOSIGNAL makes writing to a closed peer return an error instead
  // of raising SIGPIPE in the test process.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // The next answer, or none when the connection ended first. `head`: an answer without a body.
  std::optional<Answer> answer(bool head = false) {
    // Reads until the blank line. The status is the three characters at offset 9 of "HTTP/1.1 200
    // ...", and each value starts two characters after the colon. Bytes past this answer stay in
    // pending_ for the next call, which is how pipelined answers are told apart.
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Answer out;
    std::istringstream lines(pending_.substr(0, end));
    std::string line;
    std::getline(lines, line);
    out.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = line.substr(colon + 2);
    }
    pending_.erase(0, end + 4);
    // The body length comes only from Content-Length and is 0 without it. A HEAD answer reads no
    // body even when it states a length.
    const std::size_t length = head || out.header("content-length").empty() ? 0 : std::stoull(out.header("content-length"));
    while (pending_.size() < length)
      if (!fill()) return std::nullopt;
    out.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return out;
  }

  // True when the server ends the connection (whatever it still sends is dropped).
  bool closed_by_server() {
    while (fill()) pending_.clear();
    return eof_;
  }
  // True when the server has ended the connection by now, without waiting.
  bool ended_now() {
    // A zero-timeout poll: the socket counts as closed only if it is readable and a one-byte peek
    // returns 0 or an error. Pending data means still open.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  // Reads at most 64 KiB per call. eof_ is set only when recv returns 0.
  bool fill() {
    char data[64 * 1024];
    const ssize_t n = ::recv(fd_, data, sizeof data, 0);
    if (n > 0) pending_.append(data, static_cast<std::size_t>(n));
    eof_ = n == 0;
    return n > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

// extra must be whole header lines, each ending in CRLF; they go before the blank line.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Content-Length is the exact byte count of the body.
std::string post_json(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class WireTest : public ::testing::Test {
 protected:
  // /api/wait blocks on the shared release future until the test or the destructor sets released.
  WireTest() : cors(http::DESKTOP_ORIGIN_PATTERN) {
    tavirel_test::write_text(dir / "hello.txt", "hello");
    router.get("/api/health", [](http::Request&) { return http::json_response(Json{{"status", "ok"}}); });
    router.post("/api/echo", [](http::Request& rq) {
      http::Checks chk(rq);
      Json body = chk.body_object();
      chk.done();
      return http::json_response(body);
    });
    router.get("/api/file", [this](http::Request&) { return http::file_response(dir / "hello.txt"); });
    router.post("/api/upload", [](http::Request& rq) {
      std::size_t bytes = 0, parts = 0;
      rq.read_multipart([&](const http::MultipartPart&) -> http::PartSink {
        ++parts;
        return [&bytes](const char*, std::size_t n) {
          bytes += n;
          return true;
        };
      });
      return http::json_response(Json{{"parts", parts}, {"bytes", bytes}}, 201);
    });
    router.get("/api/wait", [this](http::Request&) {
      release.wait();
      return http::json_response("done");
    });
  }
  // Only a started fixture has a server to stop. set_value throws future_error if the test already
  // set it, and that is swallowed, so stop always runs before the join.
  ~WireTest() override {
    if (!server) return;
    try {
      released.set_value();  // a failed test may have left a handler waiting
    } catch (const std::future_error&) {
    }
    server->stop();
    thread.join();
  }

  // Whatever options are passed, the server binds loopback on a port the kernel picks.
  void start(http::ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    server = std::make_unique<http::Server>(router, cors, options);
    ASSERT_TRUE(server->bind());
    thread = std::thread([this] { server->run(); });
  }
  int port() const { return server->port(); }

  TempDir dir;
  http::Router router;
  http::CorsRule cors;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  std::promise<void> released;
  // released is declared before release, so it is constructed first; release depends on that
  // order.
  std::shared_future<void> release = released.get_future().share();
};

Json detail_of(const RawClient::Answer& answer) { return Json::parse(answer.body)["detail"]; }

}  // namespace

TEST_F(WireTest, ASecondServerCannotBindTheSamePort) {
  start();
  // The second server binds the same port and must fail, while the first keeps answering.
  http::Server second(router, cors, {"127.0.0.1", port()});
  EXPECT_FALSE(second.bind());
  RawClient client(port());
  ASSERT_TRUE(client.send(get("/api/health")));
  EXPECT_EQ(client.answer()->status, 200);
}

TEST_F(WireTest, BodiesOverTheirLimitAre413AsSoonAsTheirLengthIsKnown) {
  start();
  struct Case {
    std::string what, request;
  };
  const std::string head = "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Only headers are sent, each with a length one byte past its limit: the JSON limit, the
  // separate upload limit for multipart, and one that waits for 100-continue. Each must get 413
  // and a close without the body.
  const Case cases[] = {
      // Only the headers are sent: the answer comes without the body.
      {"json length", head + "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(http::MAX_BODY_BYTES + 1) + "\r\n\r\n"},
      {"upload length", "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                        "boundary=b\r\nContent-Length: " + std::to_string(http::MAX_UPLOAD_BYTES + 1) + "\r\n\r\n"},
      {"json length, expecting 100-continue", head + "Expect: 100-continue\r\nContent-Length: " +
                                                  std::to_string(http::MAX_BODY_BYTES + 1) + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(port());
    ASSERT_TRUE(client.send(c.request));
    const auto answer = client.answer();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, 413) << c.what;
    EXPECT_EQ(detail_of(*answer), "Request body too large") << c.what;
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(client.closed_by_server()) << c.what;
  }

  // Chunked: refused once the chunks pass the limit, long before the client is done.
  RawClient chunked(port());
  ASSERT_TRUE(chunked.send(head + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // The chunk size "100000" is hexadecimal for 1 << 20, matching the 1 MiB of spaces that follow.
  const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  // Sends 1 MiB chunks until the total passes MAX_BODY_BYTES, and never sends the final zero
  // chunk.
  for (std::uint64_t sent = 0; sent <= http::MAX_BODY_BYTES; sent += 1 << 20) ASSERT_TRUE(chunked.send(chunk));
  const auto refused = chunked.answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);

  // Under the limit, chunked or not, the body arrives whole.
  RawClient ok(port());
  // Two chunks of 4 and 3 bytes, then the zero chunk, rebuild {"a":1}. A plain-length request then
  // follows on the same connection.
  ASSERT_TRUE(ok.send(head + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n"));
  EXPECT_EQ(ok.answer()->body, R"({"a":1})");
  ASSERT_TRUE(ok.send(post_json("/api/echo", R"({"b":2})")));
  EXPECT_EQ(ok.answer()->body, R"({"b":2})");
}

TEST_F(WireTest, ARequestWithoutLengthHasNoBodyAndAHalfClosedClientGetsItsAnswer) {
  start();
  RawClient client(port());
  // Neither Content-Length nor chunked: the body is empty, which fails the body check with 422,
  // and the connection stays open.
  ASSERT_TRUE(client.send("POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n"));
  const auto missing = client.answer();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
  EXPECT_EQ(detail_of(*missing)[0]["type"], "missing");
  EXPECT_EQ(detail_of(*missing)[0]["loc"], Json::array({"body"}));

  // The same connection carries on.
  ASSERT_TRUE(client.send(post_json("/api/echo", R"({"x":1})")));
  EXPECT_EQ(client.answer()->body, R"({"x":1})");

  RawClient half(port());
  // Both requests are sent, then the write side is closed. The server must still answer each one
  // before it closes.
  ASSERT_TRUE(half.send(post_json("/api/echo", R"({"y":2})") + get("/api/health")));
  half.shutdown_write();
  const auto echoed = half.answer();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, R"({"y":2})");
  EXPECT_EQ(half.answer()->status, 200);
  EXPECT_TRUE(half.closed_by_server());
}

TEST_F(WireTest, AnUploadRefusedByTheGuardIs403) {
  start();
  httplib::Client client("127.0.0.1", port());
  const httplib::MultipartFormDataItems items = {{"file", std::string(100000, 'x'), "a.wav", "audio/wav"}};
  const httplib::Headers foreign = {{"Origin", "http://evil.test"}};
  // The foreign upload is refused 403 with "Origin not allowed", even though its body was sent.
  const auto refused = client.Post("/api/upload", foreign, items);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(Json::parse(refused->body)["detail"], "Origin not allowed");
  const auto ok = client.Post("/api/upload", items);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201);
  EXPECT_EQ(ok->body, R"({"parts":1,"bytes":100000})");

  // A client that waits for "100 Continue" gets the refusal without sending its body.
  RawClient waiting(port());
  // The client waits for 100 Continue and never sends its body. The 403 must come straight away,
  // followed by a close.
  ASSERT_TRUE(waiting.send("POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.test\r\n"
                           "Content-Type: multipart/form-data; boundary=b\r\nExpect: 100-continue\r\n"
                           "Content-Length: 1000000\r\n\r\n"));
  const auto answer = waiting.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_TRUE(waiting.closed_by_server());
}

TEST_F(WireTest, RangesOfAFile) {
  start();
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  const Case cases[] = {
      {"", 200, "hello", ""},
      {"bytes=0-1", 206, "he", "bytes 0-1/5"},
      {"bytes=3-", 206, "lo", "bytes 3-4/5"},
      {"bytes=-2", 206, "lo", "bytes 3-4/5"},
      {"bytes=1-99", 206, "ello", "bytes 1-4/5"},
      {"bytes=5-", 416, "", "bytes */5"},
      {"bytes=99999999999-", 416, "", "bytes */5"},
      {"bytes=0-0,2-3", 200, "hello", ""},
      {"bytes=x", 200, "hello", ""},
  };
  // All on one connection, each range request followed at once by a plain one in the same packet:
  // no answer may spill into the next.
  RawClient client(port());
  for (const auto& c : cases) {
    // The health answer must come second with its own body, which shows each file answer sent
    // exactly its stated length.
    ASSERT_TRUE(client.send(get("/api/file", c.range.empty() ? "" : "Range: " + c.range + "\r\n") + get("/api/health")));
    const auto answer = client.answer();
    ASSERT_TRUE(answer) << c.range;
    EXPECT_EQ(answer->status, c.status) << c.range;
    EXPECT_EQ(answer->header("content-range"), c.content_range) << c.range;
    if (c.status == 416) {
      EXPECT_EQ(detail_of(*answer), "Range Not Satisfiable");
    } else {
      EXPECT_EQ(answer->body, c.body) << c.range;
      EXPECT_EQ(answer->header("content-type"), "text/plain; charset=utf-8");
    }
    const auto next = client.answer();
    ASSERT_TRUE(next) << c.range;
    EXPECT_EQ(next->body, R"({"status":"ok"})") << c.range;
  }
  // HEAD states Content-Length 5 without a body. answer(true) skips it, so the following health
  // answer parses correctly.
  ASSERT_TRUE(client.send("HEAD /api/file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/api/health")));
  const auto head = client.answer(true);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), "5");
  EXPECT_EQ(head->header("accept-ranges"), "bytes");
  EXPECT_EQ(client.answer()->status, 200);
}

TEST_F(WireTest, PipelinedRequestsAreAllAnsweredInOrder) {
  start();
  RawClient client(port());
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += post_json("/api/echo", R"({"i":)" + std::to_string(i) + "}");
  // 20 echoes, the file, a 404, then a health request with Connection: close, followed by one more
  // request.
  burst += get("/api/file") + get("/api/nothing") + get("/api/health", "Connection: close\r\n") + get("/api/health");
  ASSERT_TRUE(client.send(burst));
  for (int i = 0; i < 20; ++i) {
    const auto answer = client.answer();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, R"({"i":)" + std::to_string(i) + "}");
  }
  EXPECT_EQ(client.answer()->body, "hello");
  EXPECT_EQ(client.answer()->status, 404);
  const auto last = client.answer();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_server());  // nothing after "Connection: close" is run
}

TEST_F(WireTest, ProtocolErrorsAnswerJsonAndClose) {
  start();
  // Cases: a garbage request line, a 70 KiB header, a non-numeric length, a bad chunk size, and
  // two different Content-Length values. Each must be answered with a JSON detail string and a
  // close.
  const std::pair<std::string, int> cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", 400},
      {"POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    RawClient client(port());
    ASSERT_TRUE(client.send(request));
    const auto answer = client.answer();
    ASSERT_TRUE(answer) << status;
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->header("content-type"), "application/json");
    EXPECT_TRUE(detail_of(*answer).is_string());
    EXPECT_TRUE(client.closed_by_server()) << status;
  }
}

TEST_F(WireTest, SlowHeadersAndIdleConnectionsAreClosed) {
  http::ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(300);
  options.keep_alive_timeout = std::chrono::milliseconds(300);
  start(options);

  // Bytes keep coming, each well within the deadline, yet the header as a whole runs out of time.
  RawClient slow(port());
  ASSERT_TRUE(slow.send("GET /api/health HTTP/1.1\r\n"));
  bool ended = false;
  // One more byte every 50 ms, up to 400 times (20 s). The header counts as ended once the peer
  // has closed or a send fails.
  for (int i = 0; i < 400 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = slow.ended_now() || !slow.send("X");
  }
  EXPECT_TRUE(ended);

  // After one answer, the connection sits idle past the 300 ms keep-alive timeout and must be
  // closed by the server.
  RawClient idle(port());
  ASSERT_TRUE(idle.send(get("/api/health")));
  EXPECT_EQ(idle.answer()->status, 200);
  EXPECT_TRUE(idle.closed_by_server());
}

TEST_F(WireTest, LongHandlersAndManyConnectionsDoNotHoldUpOthers) {
  http::raise_open_file_limit();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // This process holds both ends of every connection. 1000 idle, 100 slow, one busy and one fresh
  // client make 1102 connections, or about 2204 descriptors, so 2600 leaves room.
  if (files.rlim_cur < 2600) GTEST_SKIP() << "needs 2,600 open files";
  start();

  // A handler that runs until released.
  RawClient busy(port());
  // This request occupies a handler until released is set.
  ASSERT_TRUE(busy.send(get("/api/wait")));

  std::vector<std::unique_ptr<RawClient>> idle, slow;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(idle.back()->send(get("/api/health")));
  }
  // All 1000 answers arrive while /api/wait is still blocked.
  for (auto& client : idle) ASSERT_EQ(client->answer()->status, 200);
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawClient>(port()));
    // Each slow client stops partway through its Host header and then sends nothing more.
    ASSERT_TRUE(slow.back()->send("GET /api/health HTTP/1.1\r\nHost: 12"));
  }

  for (int i = 0; i < 3; ++i) {
    RawClient fresh(port());
    ASSERT_TRUE(fresh.send(get("/api/health")));
    const auto answer = fresh.answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  // The first idle connection still serves a second request.
  ASSERT_TRUE(idle.front()->send(get("/api/health")));
  EXPECT_EQ(idle.front()->answer()->status, 200);

  released.set_value();
  EXPECT_EQ(busy.answer()->body, R"("done")");
  // Stopping with 1,100 connections open is prompt: the fixture joins the server.
}

// Large bodies wait for room in the server's budget before they are read: their handlers never
// hold more than the budget at once, every one is answered, and small requests don't wait.
TEST_F(WireTest, LargeBodiesAreHeldWithinTheBudget) {
  // inside counts handlers running now, and most keeps the largest count seen.
  // compare_exchange_weak reloads seen on failure, so the loop retries only while now is still
  // larger.
  std::atomic<int> inside{0}, most{0};
  router.post("/api/large", [&](http::Request& rq) {
    const int now = inside.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The pause makes handlers admitted at the same time overlap, so most shows real concurrency.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    const std::size_t size = rq.body().size();
    inside.fetch_sub(1);
    return http::json_response(Json{{"bytes", size}});
  });
  start();
  // Eight senders each post 12 MiB (12 << 20 bytes) at once.
  const std::string body(12u << 20, 'x');
  const std::string request = "POST /api/large HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<int> statuses(8, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&, i] {
      RawClient client(port());
      if (!client.send(request)) return;
      if (auto answer = client.answer()) statuses[static_cast<std::size_t>(i)] = answer->status;
    });
  // A small JSON post must be answered while the large bodies are running or waiting.
  RawClient small(port());
  ASSERT_TRUE(small.send(post_json("/api/echo", R"({"a":1})")));
  EXPECT_EQ(small.answer()->status, 200);
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(statuses, std::vector<int>(8, 200));
  // At least two large handlers overlap, but never more than the number of whole 12 MiB bodies
  // that fit in LARGE_BODY_BUDGET_BYTES.
  EXPECT_GE(most.load(), 2);
  EXPECT_LE(most.load(), int(http::LARGE_BODY_BUDGET_BYTES / body.size()));
}

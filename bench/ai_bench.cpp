// Reading a model's reply, fitting a cover title, and what the JSON POST transport adds to a
// loopback server's own answer time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tavirel_api/ai_text/bailian.hpp"
#include "tavirel_api/core/text.hpp"

using namespace tavirel_api;

namespace {

// About `chars` code points of Chinese prose with the usual punctuation.
std::string prose(std::size_t chars) {
  const std::u32string sentence = U"今天我们来聊一聊如何用三分钟做出一条口播视频，先写好脚本，再录好声音！";
  std::u32string out;
  while (out.size() + sentence.size() <= chars) out += sentence;
  out.append(chars - out.size(), U'字');
  return text::encode_utf8(out);
}

// A 20,000-character answer as models give it: a fenced object after a line of prose.
std::string fenced_reply(std::size_t chars) {
  Json object = {{"rewritten_text", ""},
                 {"work_title", "三分钟做出一条口播视频"},
                 {"cover_title", "打工人必看！月薪三千如何攒下第一个十万"},
                 {"sub_title", "一个方法，三步搞定，马上行动"},
                 {"titles", {"标题一", "标题二", "标题三", "标题四", "标题五"}},
                 {"hashtags", {"#口播", "＃短视频", "口播", "#脚本", "#声音", "#剪辑", "#爆款"}}};
  const std::size_t frame = text::length("好的，以下是结果：\n```json\n" + dump_compact(object) + "\n```");
  object["rewritten_text"] = prose(chars - frame);
  return "好的，以下是结果：\n```json\n" + dump_compact(object) + "\n```";
}

void BM_ParseRewriteGeneration(benchmark::State& state) {
  const std::string reply = fenced_reply(20000);
  for (auto _ : state) benchmark::DoNotOptimize(parse_rewrite_generation(reply));
  state.SetLabel(std::to_string(text::length(reply)) + " chars, " + std::to_string(reply.size()) + " bytes");
}
BENCHMARK(BM_ParseRewriteGeneration)->Unit(benchmark::kMicrosecond);

// An answer that holds no object: the whole text is the result.
void BM_ParseRewriteGenerationProse(benchmark::State& state) {
  const std::string reply = prose(20000);
  for (auto _ : state) benchmark::DoNotOptimize(parse_rewrite_generation(reply));
}
BENCHMARK(BM_ParseRewriteGenerationProse)->Unit(benchmark::kMicrosecond);

// The whole reply offered as a cover title: every separator-delimited segment is measured.
void BM_FitCoverTitle(benchmark::State& state) {
  const std::optional<std::string> title = prose(20000);
  for (auto _ : state) benchmark::DoNotOptimize(normalize_cover_title(title));
}
BENCHMARK(BM_FitCoverTitle)->Unit(benchmark::kMicrosecond);

// One loopback server for both transport measurements.
class Loopback {
 public:
  Loopback() {
    server_.Post("/api/v1/apps/app/completion", [](const httplib::Request&, httplib::Response& rs) {
      rs.set_content(R"({"output":{"text":"好的"},"request_id":"r"})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Loopback() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

Loopback& loopback() {
  static Loopback server;
  return server;
}

const Json& payload() {
  static const Json p = {{"input", {{"prompt", prose(300)}}}, {"parameters", Json::object()}};
  return p;
}

// The server's own answer time: the same request written by hand on a fresh connection and the
// reply read to its end, with no client library at all.
void BM_LoopbackServerAnswer(benchmark::State& state) {
  const int port = loopback().port();
  const std::string body = dump_compact(payload());
  const std::string request = "POST /api/v1/apps/app/completion HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer k\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buf[4096];
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_LoopbackServerAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same exchange through default_post_json: serialise, send with libcurl, parse the reply.
void BM_DefaultPostJson(benchmark::State& state) {
  const std::string url = "http://127.0.0.1:" + std::to_string(loopback().port()) + "/api/v1/apps/app/completion";
  const HttpHeaders headers{{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  for (auto _ : state) benchmark::DoNotOptimize(default_post_json("Bailian", url, headers, payload(), 60));
}
BENCHMARK(BM_DefaultPostJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

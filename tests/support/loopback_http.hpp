#pragma once
// Loopback stand-ins for remote HTTP services: a cpp-httplib server that records each request
// and answers with scripted replies, a listener that never answers, and a port that refuses.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavirel_test {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeHttpServer {
 public:
  FakeHttpServer() {
    auto handler = [this](const httplib::Request& rq, httplib::Response& rs) {
      ScriptedReply reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({rq.method, rq.path, rq.headers, rq.body});
        if (!queued_.empty()) {
          reply = queued_.front();
          queued_.pop_front();
        } else {
          reply = default_;
        }
      }
      rs.status = reply.status;
      rs.set_content(reply.body, reply.content_type.c_str());
    };
    server_.Post(".*", handler);
    server_.Get(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeHttpServer() {
    server_.stop();
    thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The reply to every request that finds no queued one.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    default_ = {status, std::move(body)};
  }
  void answer_with(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    default_ = std::move(reply);
  }
  // Replies for the next requests, in order.
  void queue(int status, std::string body) {
    std::lock_guard lock(mutex_);
    queued_.push_back({status, std::move(body)});
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  RecordedRequest last() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) throw std::runtime_error("no request reached the fake server");
    return requests_.back();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  ScriptedReply default_{200, "{}"};
  std::deque<ScriptedReply> queued_;
  std::vector<RecordedRequest> requests_;
};

// A loopback socket that listens but never accepts: connections complete in the kernel's
// backlog and the request is sent, yet no reply ever comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot open a silent loopback listener");
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port nobody listens on once this returns: one the OS just handed out and took back.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot find a free loopback port");
  return ntohs(addr.sin_port);
}

// A loopback address where nothing listens.
inline std::string refused_url() { return "http://127.0.0.1:" + std::to_string(free_port()); }

}  // namespace tavirel_test

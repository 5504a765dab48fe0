#pragma once
// The HTTP server: cpp-httplib underneath, every request through the router.
#include <atomic>
#include <memory>
#include <string>

#include "tavirel_api/http/cors.hpp"
#include "tavirel_api/http/router.hpp"

namespace httplib {
class Server;
}

namespace tavirel_api::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8001;  // 0: any free port (tests)
  std::size_t threads = 64;  // some routes run a whole pipeline on their request thread
};

class Server {
 public:
  // `router` and `cors` must outlive the server.
  Server(const Router& router, const CorsRule& cors, ServerOptions options);
  ~Server();

  bool bind();           // false when the address or port can't be bound
  int port() const;      // the bound port
  void run();            // serves until stop()
  void stop();
  bool running() const;

  // Answers one request without sockets (used by tests and the fuzzer).
  Response handle(Request& request) const;

 private:
  const Router& router_;
  const CorsRule& cors_;
  ServerOptions options_;
  bool loopback_;
  int bound_port_ = -1;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace tavirel_api::http

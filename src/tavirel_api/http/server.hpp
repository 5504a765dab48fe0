#pragma once
// The HTTP/1.1 server: a few threads move bytes for every connection without blocking, a pool of
// request threads runs the handlers, and every request goes through the router.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tavirel_api/http/cors.hpp"
#include "tavirel_api/http/router.hpp"

namespace tavirel_api::http {

// Bodies read whole from this size on count against the server's budget of large bodies.
inline constexpr std::uint64_t LARGE_BODY_BYTES = 1ull << 20;
// Large bodies being read or handled at once, in bytes: a parsed JSON body can take ten times its
// size, so 64 bodies of 16 MiB at once would otherwise need gigabytes.
inline constexpr std::uint64_t LARGE_BODY_BUDGET_BYTES = 64ull << 20;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8001;  // 0: any free port (tests)
  // Request threads: handlers may wait on the disk, an upload or a short FFmpeg run; job
  // pipelines run on threads of their own.
  std::size_t threads = 64;
  std::size_t io_threads = 4;
  // An idle keep-alive connection is closed after this.
  std::chrono::milliseconds keep_alive_timeout = std::chrono::seconds(15);
  // A request's headers must be complete this long after its first byte.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Longest wait for the next piece of a body, or for the client to take the next piece of an answer.
  std::chrono::milliseconds transfer_timeout = std::chrono::seconds(60);
};

class Server {
 public:
  // `router` and `cors` must outlive the server.
  Server(const Router& router, const CorsRule& cors, ServerOptions options);
  ~Server();

  bool bind();           // false when the address or port can't be bound
  int port() const;      // the bound port
  void run();            // serves until stop(); returns once every request thread has finished
  // From any thread, also before run(): no new connection is taken and idle ones are closed;
  // a connection that waits for its answer gets it, then closes.
  void stop_accepting();
  // stop_accepting(), then up to `grace` for the answers still owed, then every connection closes.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  bool running() const;

  // Answers one request without sockets (used by tests and the fuzzer).
  Response handle(Request& request) const;

  struct Impl;

 private:
  const Router& router_;
  const CorsRule& cors_;
  bool loopback_;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open files to the hard limit, so many connections can be open at once.
void raise_open_file_limit();

}  // namespace tavirel_api::http

#pragma once
// One client connection: reads requests one after another (pipelined ones included), hands each
// to a request thread, writes the answers in order. Only the server includes this.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavirel_api/http/router.hpp"
#include "tavirel_api/http/server.hpp"

namespace tavirel_api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

class Connection;

// Completion of a detached coroutine: logs what escaped it (an escaping exception would end the server).
void log_failure(std::exception_ptr failure);

// What a connection needs of its server.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual const ServerOptions& options() const = 0;
  virtual bool stopping() const = 0;
  // Runs `task` on a request thread.
  virtual void submit(std::function<void()> task) = 0;
  // The answer to a request (never throws); called on a request thread, or on the connection's
  // own thread when the request's route is immediate. An answer may come later (Response::later).
  virtual Response answer(Request& request) = 0;
  virtual bool immediate(const Request& request) const = 0;
  virtual void forget(Connection& connection) = 0;
  // Calls `grant` (from any thread) once `bytes` of large bodies may be held in memory; bytes given
  // back with release_body_bytes. Bounds what many large bodies and their parsed forms take at once.
  virtual void reserve_body_bytes(std::uint64_t bytes, std::function<void()> grant) = 0;
  virtual void release_body_bytes(std::uint64_t bytes) = 0;
};


class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, ConnectionOwner& owner);

  void start();
  // From any thread: closes the socket, which ends every wait of this connection.
  void close();
  // Between reading a request and writing its answer.
  bool busy() const { return busy_.load(); }

 private:
  using Parser = beast::http::request_parser<beast::http::buffer_body>;
  using Sink = std::function<bool(const char*, std::size_t)>;

  // Some body bytes, the end of the body, or why it broke off.
  struct Piece {
    beast::error_code error;
    std::size_t size = 0;
    bool done = false;
  };
  enum class BodyRead { complete, too_large, malformed, broken };

  asio::awaitable<void> serve(std::shared_ptr<Connection> self);
  asio::awaitable<bool> wait_for_request();
  asio::awaitable<void> refuse_unreadable(beast::error_code error);
  asio::awaitable<BodyRead> read_whole_body(std::string& body);
  // Waits until `bytes` fit in the server's budget of large bodies.
  asio::awaitable<void> reserve_body_bytes(std::uint64_t bytes);
  asio::awaitable<Piece> read_piece(char* data, std::size_t size);
  asio::awaitable<bool> send_continue();
  asio::awaitable<Response> run_handler(Request& request);
  // `request` is null for an answer to a request that could not be read.
  asio::awaitable<bool> write_answer(const Request* request, Response& answer, bool keep_alive);
  asio::awaitable<bool> write_file_answer(const Request& request, Response& answer, bool keep_alive);
  asio::awaitable<bool> drain_body();
  // Answers {"detail": detail} and closes.
  asio::awaitable<void> refuse(int status, std::string_view detail);
  asio::awaitable<void> close_gracefully();

  // On a request thread: hands the rest of the body to `sink`.
  bool stream_body(const Sink& sink);

  Request make_request() const;
  std::string answer_head(int status, const std::vector<std::pair<std::string, std::string>>& headers) const;
  void end_head(std::string& head, bool keep_alive) const;

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  ConnectionOwner& owner_;
  unsigned version_ = 11;         // of the request being answered
  bool continue_pending_ = false;  // the client waits for "100 Continue" before it sends the body
  std::atomic<bool> busy_{false};
};

}  // namespace tavirel_api::http
